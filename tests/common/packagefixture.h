#pragma once

#include "assetchecksum.h"
#include "kestrix.h"
#include "processrunner.h"
#include "testfiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

// Real archives and real packages, made with the zip of the build directory and the real
// cipher; for the tests of the engine and of every layer above it (they link the packager).
// Files and trees come from testfiles.h.
class PackageFixture
{
public:
    // Runs a program of the build directory (zip, unzip) and answers its exit code, or -1
    // when it did not run to a normal end. Its output, both channels, goes to *output when
    // given.
    static int runTool(const QString &tool, const QStringList &arguments,
                       const QString &workingDirectory, QByteArray *output = nullptr)
    {
        ProcessOptions options;
        options.workingDirectory = workingDirectory;
        options.channels = QProcess::MergedChannels;
        options.timeoutMs = 60000;
        const ProcessResult result =
            runProcess(buildDir() + QLatin1Char('/') + tool, arguments, options);
        if (output)
            *output = result.out;
        return result.code();
    }

    // The entry names of a zip archive, as the real unzip lists them.
    static QStringList zipEntries(const QString &archive)
    {
        QByteArray output;
        if (runTool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive},
                    QFileInfo(archive).absolutePath(), &output) != 0) {
            return {QStringLiteral("<unzip -Z1 failed>")};
        }
        QStringList entries = QString::fromUtf8(output).split(QLatin1Char('\n'),
                                                              Qt::SkipEmptyParts);
        entries.sort();
        return entries;
    }

    // Replaces every occurrence of `from` in the file by `to` (same length), as a way to give
    // an archive made by the real zip entry names that zip itself would never write.
    static bool patchFile(const QString &path, const QByteArray &from, const QByteArray &to)
    {
        if (from.size() != to.size())
            return false;
        QByteArray content = readFile(path);
        if (!content.contains(from))
            return false;
        content.replace(from, to);
        return writeFile(path, content);
    }

    // Runs the real zip in `workDir` on `names`, with "-y" (links stored as links) when asked.
    static bool zipInto(const QString &workDir, const QString &archivePath,
                        const QStringList &names, bool storeLinks = false)
    {
        QStringList arguments{QStringLiteral("-r")};
        if (storeLinks)
            arguments.append(QStringLiteral("-y"));
        arguments.append(archivePath);
        arguments.append(names);
        return runTool(QStringLiteral("zip"), arguments, workDir) == 0;
    }

    // `content` with the checksum trailer that image assets carry after it.
    static QByteArray withChecksum(const QByteArray &content)
    {
        QByteArray data = content;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QByteArray trailer(4, '\0');
        qToLittleEndian(calculateCrc(&buffer), trailer.data());
        return content + trailer;
    }

    // A package as the engine writes one: the directory workDir/appName zipped by the real
    // zip (entries below appName/) and encrypted by the real cipher into `packagePath`.
    static bool makePackage(const QString &workDir, const QString &appName,
                            const QString &packagePath)
    {
        const QString archive = workDir + QStringLiteral("/.fixture-archive.zip");
        const bool made = QDir().mkpath(QFileInfo(packagePath).absolutePath())
                          && zipInto(workDir, archive, {QStringLiteral("./") + appName})
                          && encryptInto(archive, packagePath);
        QFile::remove(archive);
        return made;
    }

    // Encrypts `plainPath` with the real cipher into the package file `packagePath`.
    static bool encryptInto(const QString &plainPath, const QString &packagePath)
    {
        Kestrix engine;
        QFile plain(plainPath);
        QFile package(packagePath);
        try {
            return engine.encryptFile(plain, package);
        } catch (const VellException &) {
            return false;
        }
    }

    // Decrypts `encryptedPath` with the real cipher into `plainPath`. False, with the
    // engine's message in *message when given, when it does not decrypt.
    static bool decryptInto(const QString &encryptedPath, const QString &plainPath,
                            QString *message = nullptr)
    {
        Kestrix engine;
        QFile source(encryptedPath);
        QFile plain(plainPath);
        try {
            engine.decryptFile(source, plain);
        } catch (const VellException &e) {
            if (message)
                *message = e.message();
            return false;
        }
        return plain.flush();
    }

    // The plaintext of an encrypted file through the real cipher, or "<message>" when it does
    // not decrypt.
    static QByteArray decrypted(const QString &encryptedPath)
    {
        QTemporaryDir scratch;
        const QString plain = scratch.filePath(QStringLiteral("plain"));
        QString message;
        if (!decryptInto(encryptedPath, plain, &message))
            return "<" + message.toUtf8() + ">";
        return readFile(plain);
    }
};
