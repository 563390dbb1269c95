#pragma once

#include "kestrix.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// File trees, real archives and real packages for the engine tests.
class PackageFixture
{
public:
    // Writes `content` to `path`, creating the missing directories on the way.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write(content) == content.size();
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Everything below `root`, hidden entries included, links not followed: relative path ->
    // "dir", "link -> target" or the file's bytes. Two equal snapshots mean an unchanged tree.
    static QMap<QString, QByteArray> snapshot(const QString &root)
    {
        QMap<QString, QByteArray> result;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        const QDir base(root);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            const QString relative = base.relativeFilePath(it.filePath());
            if (info.isSymLink())
                result.insert(relative, "link -> " + info.symLinkTarget().toUtf8());
            else if (info.isDir())
                result.insert(relative, "dir");
            else
                result.insert(relative, readFile(it.filePath()));
        }
        return result;
    }

    // Runs a program of the build directory (zip, unzip) and answers its exit code, or -1
    // when it did not run to a normal end. Its output goes to *output when given.
    static int runTool(const QString &tool, const QStringList &arguments,
                       const QString &workingDirectory, QByteArray *output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(workingDirectory);
        process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + tool, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        if (output)
            *output = process.readAll();
        return process.exitCode();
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
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write(content) == content.size();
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
};
