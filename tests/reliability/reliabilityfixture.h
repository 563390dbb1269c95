#pragma once

#include "packagefixture.h"
#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Real files, real archives, real packages and runs of the real program for the reliability
// tests. Everything works on paths the caller gives (each test has its own QTemporaryDir).
class ReliabilityFixture
{
public:
    // One entry of an archive built entry by entry: a file with its bytes, a directory, or a
    // symbolic link whose target is `data`.
    struct ZipEntry
    {
        enum Kind { File, Directory, Link };
        QString name;
        Kind kind;
        QByteArray data;
        // The permission bits stored for the entry; -1 for the usual ones (0644, 0755, 0777).
        int mode = -1;
    };

    // Everything below `root` with the permissions of its files and directories: two equal
    // snapshots mean a tree unchanged byte for byte and mode for mode.
    static QMap<QString, QByteArray> snapshot(const QString &root)
    {
        return ::snapshot(root, true);
    }

    // The differences of two snapshots, one line per path, for a readable failure.
    static QStringList differences(const QMap<QString, QByteArray> &before,
                                   const QMap<QString, QByteArray> &after)
    {
        QStringList lines;
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            if (!after.contains(it.key()))
                lines << QStringLiteral("gone: ") + it.key();
            else if (after.value(it.key()) != it.value())
                lines << QStringLiteral("changed: ") + it.key();
        }
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            if (!before.contains(it.key()))
                lines << QStringLiteral("new: ") + it.key();
        }
        return lines;
    }

    // Removes `path` with everything below it, following no link.
    static bool removeTree(const QString &path)
    {
        return QDir(path).removeRecursively();
    }

    // Runs `program` and answers its exit code, or -1 when it did not end normally. Standard
    // output and error go to *out and *err when given.
    static int run(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory, QByteArray *out = nullptr,
                   QByteArray *err = nullptr,
                   const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        ProcessOptions options;
        options.workingDirectory = workingDirectory;
        options.environment = environment;
        const ProcessResult result = runProcess(program, arguments, options);
        if (out)
            *out = result.out;
        if (err)
            *err = result.err;
        return result.code();
    }

    // Runs the built program, headless, in `workingDirectory`.
    static int runKestrix(const QStringList &arguments, const QString &workingDirectory,
                          QByteArray *out = nullptr, QByteArray *err = nullptr)
    {
        return run(kestrixProgram(), arguments, workingDirectory, out, err,
                   headlessEnvironment());
    }

    // The system's Python first: a version manager's wrapper on the path costs a second a run.
    static QString python()
    {
        const QString system = QStringLiteral("/usr/bin/python3");
        if (QFileInfo(system).isExecutable())
            return system;
        return QStandardPaths::findExecutable(QStringLiteral("python3"));
    }

    // Writes a zip archive entry by entry, with Python's zipfile module: it stores names
    // exactly as given ("../x", "/abs/x") and links as Unix symbolic links, which the zip
    // program would refuse or change. False when Python is missing or failed.
    static bool craftZip(const QString &archivePath, const QList<ZipEntry> &entries)
    {
        QJsonArray spec;
        for (const ZipEntry &entry : entries) {
            spec.append(QJsonArray{entry.name, int(entry.kind),
                                   QString::fromLatin1(entry.data.toHex()), entry.mode});
        }
        static const char script[] =
            "import sys, json, zipfile\n"
            "out = sys.argv[1]\n"
            "spec = json.loads(sys.stdin.read())\n"
            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for name, kind, data, mode in spec:\n"
            "        info = zipfile.ZipInfo(name)\n"
            "        info.create_system = 3\n"
            "        if kind == 2:\n"
            "            info.external_attr = (0o120000 | (0o777 if mode < 0 else mode)) << 16\n"
            "        elif kind == 1:\n"
            "            info.external_attr = ((0o40000 | (0o755 if mode < 0 else mode)) << 16) | 0x10\n"
            "        else:\n"
            "            info.external_attr = (0o100000 | (0o644 if mode < 0 else mode)) << 16\n"
            "        z.writestr(info, bytes.fromhex(data))\n";
        const QString interpreter = python();
        if (interpreter.isEmpty())
            return false;
        ProcessOptions options;
        options.input = QJsonDocument(spec).toJson(QJsonDocument::Compact);
        options.timeoutMs = 60000;
        return runProcess(interpreter, {QStringLiteral("-c"), QString::fromLatin1(script),
                                        archivePath},
                          options)
                       .code()
                   == 0
               && QFileInfo(archivePath).isFile();
    }

    // Every original source of the tree (relative path -> content) is either still there,
    // unchanged, or gone with a complete .epy beside it that decrypts to it. Answers what is
    // wrong, empty when all is well. *converted, when given, counts the sources replaced by
    // their .epy. Sources in *checked were found converted correctly before and are not
    // decrypted again (once a source is gone no later run touches its .epy); those found so
    // now are added.
    static QString pyTreeFaults(const QMap<QString, QByteArray> &originals, const QString &root,
                                int *converted = nullptr, QSet<QString> *checked = nullptr)
    {
        QStringList faults;
        QTemporaryDir scratch;
        const QString plain = scratch.filePath(QStringLiteral("plain"));
        if (converted)
            *converted = 0;
        for (auto it = originals.constBegin(); it != originals.constEnd(); ++it) {
            const QString source = root + QLatin1Char('/') + it.key();
            if (QFileInfo::exists(source)) {
                if (readFile(source) != it.value())
                    faults << QStringLiteral("changed source: ") + it.key();
                continue;
            }
            if (converted)
                ++*converted;
            if (checked && checked->contains(it.key()))
                continue;
            const QString encrypted = source.left(source.size() - 3) + QStringLiteral(".epy");
            QFile::remove(plain);
            if (!PackageFixture::decryptInto(encrypted, plain))
                faults << QStringLiteral("source gone, its .epy does not decrypt: ") + it.key();
            else if (readFile(plain) != it.value())
                faults << QStringLiteral("source gone, its .epy decrypts to other bytes: ")
                              + it.key();
            else if (checked)
                checked->insert(it.key());
        }
        return faults.join(QLatin1Char('\n'));
    }

    // A place where the program runs as the unprivileged user "nobody" (permissions do not
    // bind root): a directory every user can enter, with a copy of the program, its tools and
    // its settings that nobody can run. Skips the test where that cannot be had.
    struct Unprivileged
    {
        QTemporaryDir temp{QDir::tempPath() + QStringLiteral("/kestrix-nobody-XXXXXX")};
        QString setpriv;
        QString bin;
        QString skipReason;

        Unprivileged()
        {
            setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty() || ReliabilityFixture::run(setpriv, arguments({"true"}), "/") != 0) {
                skipReason = QStringLiteral("setpriv cannot switch to nobody:nogroup here "
                                            "(that needs root)");
                return;
            }
            const QFileDevice::Permissions open =
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                | QFileDevice::ExeOther;
            QFile::setPermissions(temp.path(), open);
            bin = temp.path() + QStringLiteral("/bin");
            QDir().mkdir(bin);
            for (const char *name : {"kestrix", "zip", "unzip", "kestrix.ini"}) {
                const QString copy = bin + QLatin1Char('/') + QLatin1String(name);
                if (!QFile::copy(buildDir() + QLatin1Char('/') + QLatin1String(name), copy)
                    || !QFile::setPermissions(copy, open)) {
                    skipReason = QStringLiteral("could not copy the program for nobody");
                }
            }
        }

        // A directory below the place that belongs to nobody.
        QString ownDirectory(const QString &name) const
        {
            const QString path = temp.path() + QLatin1Char('/') + name;
            QDir().mkpath(path);
            ReliabilityFixture::run(QStringLiteral("chown"),
                                    {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), path},
                                    temp.path());
            return path;
        }

        QStringList arguments(const QStringList &command) const
        {
            return QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                               QStringLiteral("--clear-groups")}
                   + command;
        }

        // Runs the program's copy as nobody; answers its exit code, standard error in *err.
        int runKestrix(const QStringList &programArguments, const QString &workingDirectory,
                       QByteArray *err = nullptr) const
        {
            QProcessEnvironment environment = headlessEnvironment();
            environment.insert(QStringLiteral("HOME"), workingDirectory);
            return ReliabilityFixture::run(
                setpriv, arguments(QStringList{bin + QStringLiteral("/kestrix")} + programArguments),
                workingDirectory, nullptr, err, environment);
        }
    };

    // `text` as a regular expression that matches it literally.
    static QString esc(const QString &text) { return QRegularExpression::escape(text); }

    // Whether a whole line of `text` matches `pattern`.
    static bool matches(const QString &pattern, const QString &text)
    {
        return QRegularExpression(QStringLiteral("^(") + pattern + QStringLiteral(")$"),
                                  QRegularExpression::MultilineOption)
            .match(text)
            .hasMatch();
    }

};
