#include "kestrix.h"

#include "ciphersettings.h"
#include "decryptedfile.h"
#include "filetree.h"
#include "progress.h"
#include "userpaths.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const QString PySuffix = QStringLiteral(".py");
const QString EpySuffix = QStringLiteral(".epy");

// The permission bits of a file as the system keeps them (not what this process may do).
const QFileDevice::Permissions ModeBits =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// A refusal because of what a tree holds (names, links, files in the way): its files are
// named as the user's own when the tree is a working copy or an unpacked package.
Kestrix::PackagingException refusal(const QString &message)
{
    return Kestrix::PackagingException(UserPaths::apply(message));
}

// What a walk does in one directory: the files whose names end in one of the suffixes it
// asked for, and the subdirectories, both in name order without regard to letter case.
struct WalkListing
{
    QFileInfoList files;
    QFileInfoList subdirectories;
};

// Lists `path` for a walk: regular files ending in one of `suffixes` (letter case ignored)
// and real subdirectories; links, hidden entries, FIFOs, sockets and devices are left alone.
// The directory is read with the system's own listing, so that a Python file or directory
// whose name is not valid text cannot stay unconverted unnoticed: the walk fails on it, as
// it does on a directory it cannot read.
WalkListing listForWalk(const QString &path, const QStringList &suffixes)
{
    QVector<FileTree::Entry> entries;
    QString error;
    if (!FileTree::listEntries(path, &entries, &error))
        throw Kestrix::PackagingException(error);

    const QDir dir(path);
    QStringList files;
    QStringList dirs;
    for (const FileTree::Entry &entry : entries) {
        if (FileTree::isHiddenName(entry.rawName))
            continue;
        bool wanted = entry.type == FileTree::Directory;
        if (entry.type == FileTree::RegularFile) {
            const QByteArray lowerName = entry.rawName.toLower();
            for (const QString &suffix : suffixes)
                wanted = wanted || lowerName.endsWith(suffix.toLatin1());
        }
        if (!wanted)
            continue;
        if (!entry.validName)
            throw refusal(FileTree::invalidNameMessage(path, entry.rawName));
        (entry.type == FileTree::Directory ? dirs : files).append(entry.name);
    }

    const auto byName = [](const QString &a, const QString &b) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    };
    std::sort(files.begin(), files.end(), byName);
    std::sort(dirs.begin(), dirs.end(), byName);
    WalkListing listing;
    for (const QString &name : files)
        listing.files.append(QFileInfo(dir.absoluteFilePath(name)));
    for (const QString &name : dirs)
        listing.subdirectories.append(QFileInfo(dir.absoluteFilePath(name)));
    return listing;
}

QFileInfoList withSuffix(const QFileInfoList &files, const QString &suffix)
{
    QFileInfoList matching;
    for (const QFileInfo &info : files) {
        if (info.fileName().endsWith(suffix, Qt::CaseInsensitive))
            matching.append(info);
    }
    return matching;
}

// The converted file's path: the source's base name (up to its first ".") and `suffix`,
// in the source's directory.
QString convertedPath(const QFileInfo &source, const QString &suffix)
{
    return source.absoluteDir().absoluteFilePath(source.baseName() + suffix);
}

// Two sources of one directory that would be converted to the same file (a.b.py and a.c.py
// both to a.epy) would overwrite each other's result after the first source is gone, so
// the whole directory is refused before anything in it is converted.
void refuseCollisions(const QFileInfoList &sources, const QString &suffix, const QString &verb)
{
    QHash<QString, QString> sourceOf;
    for (const QFileInfo &source : sources) {
        const QString target = convertedPath(source, suffix);
        const auto earlier = sourceOf.constFind(target);
        if (earlier != sourceOf.constEnd()) {
            throw refusal(QStringLiteral("Could not %1 %2 and %3: both would become %4")
                              .arg(verb, earlier.value(), source.absoluteFilePath(), target));
        }
        sourceOf.insert(target, source.absoluteFilePath());
    }
}

// The converted file is only ever written into a new file beside its final place, and moved
// there when complete, so nothing is written through a link. A link or a directory at the
// final place is refused.
void refuseUnusableTarget(const QFileInfo &source, const QString &target, const QString &verb)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isSymLink()) {
        throw refusal(QStringLiteral("Could not %1 %2: %3 is a link")
                          .arg(verb, source.absoluteFilePath(), target));
    }
    if (targetInfo.isDir()) {
        throw refusal(
            verb == QLatin1String("encrypt")
                ? QStringLiteral("Could not open destination file %1 to encrypt.").arg(target)
                : QStringLiteral("Could not open destination %1 file to decrypt.").arg(target));
    }
    if (targetInfo.exists() && !targetInfo.isFile()) {
        throw refusal(QStringLiteral("Could not %1 %2: %3 is not a regular file")
                          .arg(verb, source.absoluteFilePath(), target));
    }
}

// The key under which an engine remembers a file it has written: the real path of its
// directory, so that two spellings of one directory are one.
QString writtenKey(const QString &path)
{
    const QFileInfo info(path);
    const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (directory.isEmpty() ? info.absolutePath() : directory) + QLatin1Char('/')
           + info.fileName();
}

// Makes sure the converted file is completely on disk before it takes its place.
void finishWriting(QFile &output, const QString &target)
{
    const bool flushed = output.flush();
    output.close();
    if (!flushed || output.error() != QFileDevice::NoError) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not finish writing %1: %2").arg(target, output.errorString()));
    }
}

// Converts `source` into `target`: written under a hidden temporary name beside the target
// (never seen half-written; removed again when anything fails), given the source's
// permission bits, and then renamed into place.
void writeConverted(Kestrix &engine, QFile &source, const QString &target, bool encrypting,
                    bool durable)
{
    const QFileInfo targetInfo(target);
    QTemporaryFile temporary(targetInfo.absolutePath() + QStringLiteral("/.")
                             + targetInfo.fileName() + QStringLiteral(".XXXXXX"));
    if (!temporary.open()) {
        throw Kestrix::PackagingException(
            encrypting
                ? QStringLiteral("Could not open destination file %1 to encrypt.").arg(target)
                : QStringLiteral("Could not open destination %1 file to decrypt.").arg(target));
    }
    if (encrypting)
        engine.encryptFile(source, temporary);
    else
        engine.decryptFile(source, temporary);
    temporary.setPermissions(QFileInfo(source.fileName()).permissions() & ModeBits);
    // Run by root on another user's files, the new file is the owner's, as the one it
    // replaces was: a root-owned .epy of a 0600 source would be unreadable to its owner.
    struct stat sourceInfo;
    if (::geteuid() == 0 && ::stat(QFile::encodeName(source.fileName()).constData(), &sourceInfo) == 0
        && ::fchown(temporary.handle(), sourceInfo.st_uid, sourceInfo.st_gid) != 0) {
        throw Kestrix::PackagingException(QStringLiteral("Could not write %1: %2")
                                              .arg(target, qt_error_string(errno)));
    }
    finishWriting(temporary, target);

    QString error;
    if (!FileTree::replaceFile(temporary.fileName(), target, &error, durable)) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not write %1: %2").arg(target, error));
    }
    temporary.setAutoRemove(false);
}

} // namespace

QStringList Kestrix::judgePyDirectory(const QString &path, const QStringList &files,
                                      const QStringList &subdirectories,
                                      const std::function<QString(const QString &)> &contentOf,
                                      bool forPackage)
{
    const QDir dir(path);
    QFileInfoList sources;
    for (const QString &name : files) {
        if (name.endsWith(PySuffix, Qt::CaseInsensitive))
            sources.append(QFileInfo(dir.absoluteFilePath(name)));
    }
    refuseCollisions(sources, EpySuffix, QStringLiteral("encrypt"));

    QStringList targets;
    for (const QFileInfo &source : qAsConst(sources)) {
        const QString targetName = source.baseName() + EpySuffix;
        const QString target = dir.absoluteFilePath(targetName);
        targets.append(targetName);
        if (subdirectories.contains(targetName)) {
            throw refusal(
                QStringLiteral("Could not open destination file %1 to encrypt.").arg(target));
        }
        // An .epy of the user's is replaced only by the encryption of its own source (main.py
        // for main.epy); a.b.py would replace a.epy, which may hold the encryption of a.py.
        if (files.contains(targetName) && source.completeBaseName() != source.baseName()) {
            throw refusal(QStringLiteral("Could not encrypt %1: %2 already exists")
                              .arg(source.absoluteFilePath(), target));
        }
    }

    // An .epy that no source replaces goes into the package as it is, and unpackaging will
    // decrypt it: it must be a source encrypted with the key in use, whole padding and all,
    // or it would come back as garbage (the last padding byte alone lets one file in sixteen
    // through).
    CipherSettings settings;
    bool settingsLoaded = false;
    for (const QString &name : files) {
        if (!forPackage)
            break;
        if (!name.endsWith(EpySuffix, Qt::CaseInsensitive) || targets.contains(name))
            continue;
        if (!settingsLoaded) {
            QString settingsError;
            if (!settings.load(&settingsError))
                throw PackagingException(settingsError);
            settingsLoaded = true;
        }
        DecryptedFile encrypted(contentOf(name), settings.iv, settings.key,
                                DecryptedFile::Padding::Whole);
        if (!encrypted.open(QIODevice::ReadOnly)) {
            throw refusal(QStringLiteral("Could not package %1: %2; an .epy file in a Python "
                                         "app must be a source encrypted with that key")
                              .arg(dir.absoluteFilePath(name), encrypted.errorString()));
        }
    }

    QStringList names;
    for (const QFileInfo &source : qAsConst(sources))
        names.append(source.fileName());
    return names;
}

void Kestrix::encryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    const Progress::PhaseScope phase(Progress::EncryptingSources);
    const Progress::Step step;

    const WalkListing listing =
        listForWalk(path, {PySuffix, QStringLiteral(".pyc"), EpySuffix});
    QStringList files;
    for (const QFileInfo &info : listing.files)
        files.append(info.fileName());
    QStringList subdirectories;
    for (const QFileInfo &info : listing.subdirectories)
        subdirectories.append(info.fileName());
    const QDir dir(path);
    // A working copy in the run's scratch directory is an app being packaged.
    const QStringList sourceNames = judgePyDirectory(
        path, files, subdirectories,
        [&dir](const QString &name) { return dir.absoluteFilePath(name); }, m_inScratch);
    QFileInfoList sources;
    for (const QString &name : sourceNames)
        sources.append(QFileInfo(dir.absoluteFilePath(name)));
    for (const QFileInfo &info : qAsConst(sources))
        checkEncryptionTarget(info);
    // Compiled files never reach a package.
    const QFileInfoList compiled = withSuffix(listing.files, QStringLiteral(".pyc"));
    for (const QFileInfo &info : compiled)
        QFile::remove(info.absoluteFilePath());

    for (const QFileInfo &info : qAsConst(sources)) {
        QFile source(info.absoluteFilePath());
        encryptPyFile(source);
    }

    for (const QFileInfo &info : listing.subdirectories)
        encryptPyFiles(info.absoluteFilePath());
}

void Kestrix::checkEncryptionTarget(const QFileInfo &source)
{
    const QString sourcePath = source.absoluteFilePath();
    // A link named as a source is not ours to convert (its target may lie anywhere), and a
    // hidden file is no source of the app: the walks leave both alone, and so does this.
    if (source.isSymLink()) {
        throw refusal(QStringLiteral("Could not encrypt %1: it is a link").arg(sourcePath));
    }
    if (source.isHidden()) {
        throw refusal(QStringLiteral("Could not encrypt %1: it is hidden").arg(sourcePath));
    }

    const QString target = convertedPath(source, EpySuffix);
    refuseUnusableTarget(source, target, QStringLiteral("encrypt"));

    // Two sources that become one .epy lose the first one's content: whether they were named
    // one by one or met in a walk, the second is refused.
    const auto earlier = m_encryptedSources.constFind(writtenKey(target));
    if (earlier != m_encryptedSources.constEnd() && earlier.value() != sourcePath) {
        throw refusal(QStringLiteral("Could not %1 %2 and %3: both would become %4")
                          .arg(QStringLiteral("encrypt"), earlier.value(), sourcePath, target));
    }
    // An .epy of the user's is replaced only by the encryption of its own source (main.py
    // for main.epy); a.b.py would replace a.epy, which may hold the encryption of a.py.
    if (earlier == m_encryptedSources.constEnd() && QFileInfo::exists(target)
        && source.completeBaseName() != source.baseName()) {
        throw refusal(
            QStringLiteral("Could not encrypt %1: %2 already exists").arg(sourcePath, target));
    }
}

void Kestrix::encryptPyFile(QFile &file)
{
    const Progress::PhaseScope phase(Progress::EncryptingSources);
    const QFileInfo info(file.fileName());
    checkEncryptionTarget(info);
    const QString target = convertedPath(info, EpySuffix);
    writeConverted(*this, file, target, true, !m_inScratch);
    m_encryptedSources.insert(writtenKey(target), info.absoluteFilePath());

    // Only now that the encrypted file is complete may the source go.
    if (!file.remove())
        qWarning() << "could not remove" << info.absoluteFilePath();
}

void Kestrix::decryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    const Progress::Step step;

    const WalkListing listing = listForWalk(path, {EpySuffix});
    const QFileInfoList sources = listing.files;
    refuseCollisions(sources, PySuffix, QStringLiteral("decrypt"));
    for (const QFileInfo &info : sources) {
        // A package holding both a source and its encrypted form is ambiguous: which of the
        // two is the app's is anybody's guess, and neither is dropped silently.
        const QString target = convertedPath(info, PySuffix);
        const QFileInfo targetInfo(target);
        if (targetInfo.isFile() && !targetInfo.isSymLink()) {
            throw refusal(QStringLiteral("Could not decrypt %1: %2 is there too, so it is not "
                                         "known which of the two is the app's source.")
                              .arg(info.absoluteFilePath(), target));
        }
        refuseUnusableTarget(info, target, QStringLiteral("decrypt"));
    }

    for (const QFileInfo &info : sources) {
        QFile input(info.absoluteFilePath());
        writeConverted(*this, input, convertedPath(info, PySuffix), false, !m_inScratch);

        // Only now that the decrypted file is complete may the encrypted one go. "couldn't",
        // unlike the encrypting side's "could not": the wording is part of the program's
        // published messages and is matched exactly.
        if (!input.remove())
            qWarning() << "couldn't remove" << input.fileName();
    }

    for (const QFileInfo &info : listing.subdirectories)
        decryptPyFiles(info.absoluteFilePath());
}
