#include "kestrix.h"

#include "assetchecksum.h"
#include "ciphersettings.h"
#include "decryptedfile.h"
#include "filetree.h"
#include "jsonfile.h"
#include "jsonreader.h"
#include "packagereader.h"
#include "zipentrynames.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

bool isObject(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantHash
        || value.userType() == QMetaType::QVariantMap;
}

// Whether unpackaging takes the .epy files of an app with this (decoded, not empty) manifest
// for its encrypted sources: by the rule of this release, which reads the "app" object, or by
// what packages of earlier releases were made by, their language probe.
bool epyDecryptedBy(const QHash<QString, QVariant> &manifest)
{
    const QVariant appMember = manifest.value(QStringLiteral("app"));
    if (isObject(appMember) && Kestrix::encryptsSources(appMember.toHash()))
        return true;
    return Kestrix::manifestLanguage(manifest) == Kestrix::LanguagePython;
}

// Whether the file at `path`, taken as a file in the encrypted format, ends in whole padding
// with the key in use, as verification reads an .epy of a package.
bool endsInWholePadding(const QString &path, const CipherSettings &settings)
{
    DecryptedFile file(path, settings.iv, settings.key, DecryptedFile::Padding::Whole);
    return file.open(QIODevice::ReadOnly);
}

} // namespace

Kestrix::AppCheck Kestrix::checkApp(const QString &appPath)
{
    const QString manifestPath = QDir(appPath).absoluteFilePath(QStringLiteral("manifest.json"));
    // Missing, not a regular file, too large or unreadable: the manifest cannot be opened.
    QByteArray manifestBytes;
    QString readProblem;
    const JsonFile::Status status = JsonFile::read(manifestPath, manifestBytes, &readProblem);
    if (status == JsonFile::Missing) {
        AppCheck check;
        check.problem = AppCheck::ManifestUnreadable;
        check.cause = QStringLiteral("%1: there is no such file").arg(manifestPath);
        return check;
    }
    if (status != JsonFile::Read) {
        AppCheck check;
        check.problem = AppCheck::ManifestUnreadable;
        check.cause = readProblem;
        return check;
    }
    return checkManifest(manifestBytes, manifestPath);
}

Kestrix::AppCheck Kestrix::checkManifest(const QByteArray &manifestBytes,
                                         const QString &manifestPath)
{
    AppCheck check;
    const auto refuse = [&check, &manifestPath](AppCheck::Problem problem, const QString &why) {
        check.problem = problem;
        check.cause = QStringLiteral("%1: %2").arg(manifestPath, why);
        return check;
    };

    // The manifest is data only: it is decoded, never run.
    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    if (manifest.isEmpty())
        return refuse(AppCheck::ManifestUnparsable, JsonReader::whyNoObject(manifestBytes));

    const QVariant appMember = manifest.value(QStringLiteral("app"));
    if (!manifest.contains(QStringLiteral("app")))
        return refuse(AppCheck::NoAppObject, QStringLiteral("it has no \"app\" member"));
    if (!isObject(appMember))
        return refuse(AppCheck::NoAppObject, QStringLiteral("its \"app\" member is not an object"));
    check.app = appMember.toHash();

    if (!check.app.contains(QStringLiteral("title"))) {
        return refuse(AppCheck::NoTitle, QStringLiteral("its \"app\" object has no \"title\" "
                                                        "member, which every app needs"));
    }
    check.kind = appKind(check.app);
    if (check.kind.isEmpty()) {
        return refuse(AppCheck::NoKind,
                      QStringLiteral("its \"app\" object names no kind of app (creationType, "
                                     "server, appModule with appClass, assembly, runtime or "
                                     "executable)"));
    }
    check.packaged = true;
    check.sourcesEncrypted = encryptsSources(check.app);
    check.epyDecrypted = epyDecryptedBy(manifest);
    return check;
}

Kestrix::PackagingCheck Kestrix::checkPackaging(const QString &path)
{
    PackagingCheck result;
    const QString appPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString name = QFileInfo(appPath).fileName();
    try {
        requireCipherSettings();
        requireSourceDateEpoch();
        if (!QFileInfo(appPath).isDir()) {
            throw PackagingException(
                QStringLiteral("Could not copy %1: it is not a directory").arg(appPath));
        }
        const AppCheck app = checkApp(appPath);
        if (!app.packaged)
            throw PackagingException(app.cause);
        const QString package = packagePath(appPath);
        requirePackagePath(package);
        // Every road writes the new package beside its place first (on read-only media it
        // cannot).
        const QString parentPath = QFileInfo(package).absolutePath();
        QString writeError;
        if (!FileTree::canWriteIn(parentPath, &writeError)) {
            throw PackagingException(QStringLiteral("Could not write the package %1: its folder "
                                                    "%2 cannot be written to (%3).")
                                         .arg(package, parentPath, writeError));
        }

        // The working copy as the copy would make it.
        QVector<FileTree::CopiedEntry> entries;
        QString copyError;
        if (!FileTree::judgeTree(appPath, &entries, &copyError))
            throw PackagingException(copyError);

        // Its folders as the Python walk would list them: files and folders by name, in the
        // copy's order.
        struct Folder
        {
            QStringList files;
            QStringList subdirectories;
            QHash<QString, QString> sources;
        };
        QMap<QString, Folder> folders;
        folders.insert(QString(), Folder());
        for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
            const int slash = entry.relativePath.lastIndexOf(QLatin1Char('/'));
            const QString parent = slash < 0 ? QString() : entry.relativePath.left(slash);
            const QString entryName = entry.relativePath.mid(slash + 1);
            Folder &folder = folders[parent];
            if (entry.directory) {
                folder.subdirectories.append(entryName);
                folders.insert(entry.relativePath, Folder());
            } else {
                folder.files.append(entryName);
                folder.sources.insert(entryName, entry.sourcePath);
            }
        }

        // The Python walk, folder by folder from the top as it goes: a folder before the
        // folders below it.
        QSet<QString> encrypted;
        QSet<QString> compiled;
        if (app.sourcesEncrypted) {
            std::function<void(const QString &)> walk = [&](const QString &relative) {
                const Folder &folder = folders[relative];
                const QString prefix = relative.isEmpty() ? QString() : relative + QLatin1Char('/');
                QStringList files;
                for (const QString &file : folder.files) {
                    const QString lower = file.toLower();
                    if (lower.endsWith(QLatin1String(".py")) || lower.endsWith(QLatin1String(".pyc"))
                        || lower.endsWith(QLatin1String(".epy"))) {
                        files.append(file);
                    }
                    if (lower.endsWith(QLatin1String(".pyc")))
                        compiled.insert(prefix + file);
                }
                const QString folderPath =
                    relative.isEmpty() ? appPath : appPath + QLatin1Char('/') + relative;
                const QStringList sources = judgePyDirectory(
                    folderPath, files, folder.subdirectories,
                    [&folder](const QString &file) { return folder.sources.value(file); });
                for (const QString &source : sources) {
                    encrypted.insert(prefix + source);
                    result.encryptedSources.append(prefix + source);
                }
                for (const QString &subdirectory : folder.subdirectories)
                    walk(prefix + subdirectory);
            };
            walk(QString());
        }

        // What unpackaging would meet: every name as unzip extracts it.
        for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
            const QString entryName = name + QLatin1Char('/') + entry.relativePath
                + (entry.directory ? QStringLiteral("/") : QString());
            const QString why = ZipEntryNames::nameProblem(QFile::encodeName(entryName));
            if (!why.isEmpty()) {
                throw PackagingException(QStringLiteral("Could not package %1: unpackaging "
                                                         "could not extract it under its own "
                                                         "name (%2)")
                                             .arg(entry.sourcePath, why));
            }
        }

        // What verification meets in a package that unpackaging reads as a Python app's (by
        // the rule above, or by the language probe of earlier releases, which takes an
        // executable app without a runtime for one): no source twice, and every .epy, the
        // app's own ones too, decrypting with whole padding.
        if (app.epyDecrypted) {
            // The .epy that each encrypted source becomes (a.b.py gives a.epy), in place of
            // any that was there.
            QSet<QString> written;
            for (const QString &source : qAsConst(encrypted)) {
                const int slash = source.lastIndexOf(QLatin1Char('/'));
                written.insert(source.left(slash + 1) + QFileInfo(source.mid(slash + 1)).baseName()
                               + QStringLiteral(".epy"));
            }
            std::vector<QByteArray> packaged;
            QVector<const FileTree::CopiedEntry *> epyFiles;
            for (const QString &path : qAsConst(written))
                packaged.push_back(QFile::encodeName(name + QLatin1Char('/') + path));
            for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
                const QString &path = entry.relativePath;
                if (entry.directory || compiled.contains(path) || encrypted.contains(path)
                    || written.contains(path)) {
                    continue;
                }
                if (path.endsWith(QLatin1String(".epy")))
                    epyFiles.append(&entry);
                packaged.push_back(QFile::encodeName(name + QLatin1Char('/') + path));
            }
            const QString twice = PackageReader::sourceHeldTwice(packaged);
            if (!twice.isEmpty()) {
                throw PackagingException(
                    QStringLiteral("Could not package %1: %2").arg(appPath, twice));
            }
            CipherSettings settings;
            QString settingsError;
            if (!epyFiles.isEmpty() && !settings.load(&settingsError))
                throw PackagingException(settingsError);
            for (const FileTree::CopiedEntry *entry : qAsConst(epyFiles)) {
                if (!endsInWholePadding(entry->sourcePath, settings)) {
                    throw PackagingException(
                        QStringLiteral("Could not decrypt %1").arg(entry->sourcePath));
                }
            }
        }

        // Verification's image check: the images of an app folder named "assets" must carry
        // their checksum.
        for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
            if (!PackageReader::isCheckedImage(
                    QFile::encodeName(name + QLatin1Char('/') + entry.relativePath))) {
                continue;
            }
            if (entry.directory || !fileCrcMatches(entry.sourcePath)) {
                throw PackagingException(
                    QStringLiteral("The image %1/%2 failed its checksum check.")
                        .arg(appPath, entry.relativePath));
            }
        }

        for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
            if (entry.directory) {
                ++result.folders;
                continue;
            }
            if (compiled.contains(entry.relativePath))
                continue;
            ++result.files;
            // An encrypted source: its bytes padded to the next whole 16-byte piece.
            result.bytes += encrypted.contains(entry.relativePath) ? (entry.size / 16 + 1) * 16
                                                                   : entry.size;
        }
    } catch (const VellException &e) {
        result.cause = e.message();
        return result;
    }
    result.packages = true;
    return result;
}

QString Kestrix::appKind(const QHash<QString, QVariant> &app)
{
    // In the order the app model tries them: the first kind whose keys are there wins.
    const auto has = [&app](const char *key) { return app.contains(QLatin1String(key)); };
    if (has("creationType"))
        return QStringLiteral("creation");
    if (has("server"))
        return QStringLiteral("network");
    if (has("appModule") && has("appClass"))
        return QStringLiteral("pythonqt");
    if (has("assembly"))
        return QStringLiteral("mono");
    if (has("runtime") || has("executable"))
        return QStringLiteral("executable");
    return QString();
}

bool Kestrix::encryptsSources(const QHash<QString, QVariant> &app)
{
    // A present member reads as its text: strings as they are, numbers in decimal, booleans
    // as "true" or "false", and null, objects and lists as the empty text. A runtime of no
    // text is none: the app model then runs the executable, as it does without a runtime.
    const QString runtime = app.value(QStringLiteral("runtime")).toString();
    // An executable app runs its .py files as programs: they stay as they are.
    if (runtime == QLatin1String("executable")
        || (app.contains(QStringLiteral("executable")) && runtime.isEmpty())) {
        return false;
    }
    if (app.contains(QStringLiteral("language"))) {
        return app.value(QStringLiteral("language")).toString().compare(QLatin1String("python"),
                                                                        Qt::CaseInsensitive)
            == 0;
    }
    // A pythonqt app, or one that names no language.
    return true;
}

bool Kestrix::hasPythonSources(QDir appDir)
{
    QByteArray manifestBytes;
    if (JsonFile::read(appDir.absoluteFilePath(QStringLiteral("manifest.json")), manifestBytes)
        != JsonFile::Read) {
        return false; // a folder without a readable manifest is not a Python app
    }
    return manifestHasPythonSources(manifestBytes);
}

bool Kestrix::manifestHasPythonSources(const QByteArray &manifestBytes)
{
    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    return !manifest.isEmpty() && epyDecryptedBy(manifest);
}
