#include "kestrix.h"

#include "ciphersettings.h"
#include "decryptedfile.h"
#include "directoryhandle.h"
#include "filetree.h"
#include "openedfile.h"
#include "progress.h"
#include "userpaths.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const QString PySuffix = QStringLiteral(".py");
const QString EpySuffix = QStringLiteral(".epy");

// A refusal because of what a tree holds (names, links, files in the way): its files are
// named as the user's own when the tree is a working copy or an unpacked package.
Kestrix::PackagingException refusal(const QString &message)
{
    return Kestrix::PackagingException(UserPaths::apply(message));
}

// What a walk does in one directory: the names of the files that end in one of the suffixes
// it asked for, and of the subdirectories, both in name order without regard to letter case.
struct WalkListing
{
    QStringList files;
    QStringList subdirectories;
};

// Lists `dir` for a walk: regular files ending in one of `suffixes` (letter case ignored) and
// real subdirectories; links, hidden entries, FIFOs, sockets and devices are left alone. The
// directory is read with the system's own listing, so that a Python file or directory whose
// name is not valid text cannot stay unconverted unnoticed: the walk fails on it, as it does
// on a directory it cannot read.
WalkListing listForWalk(const DirectoryHandle &dir, const QStringList &suffixes)
{
    QVector<FileTree::Entry> entries;
    QString error;
    if (!dir.list(&entries, &error))
        throw Kestrix::PackagingException(error);

    WalkListing listing;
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
            throw refusal(FileTree::invalidNameMessage(dir.path(), entry.rawName));
        (entry.type == FileTree::Directory ? listing.subdirectories : listing.files)
            .append(entry.name);
    }

    const auto byName = [](const QString &a, const QString &b) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    };
    std::sort(listing.files.begin(), listing.files.end(), byName);
    std::sort(listing.subdirectories.begin(), listing.subdirectories.end(), byName);
    return listing;
}

QStringList withSuffix(const QStringList &names, const QString &suffix)
{
    QStringList matching;
    for (const QString &name : names) {
        if (name.endsWith(suffix, Qt::CaseInsensitive))
            matching.append(name);
    }
    return matching;
}

// The converted file's name: the source's base name (up to its first ".") and `suffix`.
QString convertedName(const QString &sourceName, const QString &suffix)
{
    return sourceName.left(sourceName.indexOf(QLatin1Char('.'))) + suffix;
}

// Whether the source's base name is all of its name but the last suffix (main.py, not a.b.py).
bool namedAfterItsBase(const QString &sourceName)
{
    return sourceName.indexOf(QLatin1Char('.')) == sourceName.lastIndexOf(QLatin1Char('.'));
}

// Two sources of the directory `directory` that would be converted to the same file (a.b.py
// and a.c.py both to a.epy) would overwrite each other's result after the first source is
// gone, so the whole directory is refused before anything in it is converted.
void refuseCollisions(const QDir &directory, const QStringList &sources, const QString &suffix,
                      const QString &verb)
{
    QHash<QString, QString> sourceOf;
    for (const QString &source : sources) {
        const QString target = convertedName(source, suffix);
        const auto earlier = sourceOf.constFind(target);
        if (earlier != sourceOf.constEnd()) {
            throw refusal(QStringLiteral("Could not %1 %2 and %3: both would become %4")
                              .arg(verb, directory.absoluteFilePath(earlier.value()),
                                   directory.absoluteFilePath(source),
                                   directory.absoluteFilePath(target)));
        }
        sourceOf.insert(target, source);
    }
}

// The converted file is only ever written into a new file beside its final place, and moved
// there when complete, so nothing is written through a link. A link or a directory at the
// final place is refused.
void refuseUnusableTarget(const DirectoryHandle &dir, const QString &source,
                          const QString &target, const QString &verb)
{
    struct stat info;
    if (!dir.entryStatus(QFile::encodeName(target), &info))
        return;
    const QString sourcePath = dir.filePath(source);
    const QString targetPath = dir.filePath(target);
    if (S_ISLNK(info.st_mode)) {
        throw refusal(
            QStringLiteral("Could not %1 %2: %3 is a link").arg(verb, sourcePath, targetPath));
    }
    if (S_ISDIR(info.st_mode)) {
        throw refusal(
            verb == QLatin1String("encrypt")
                ? QStringLiteral("Could not open destination file %1 to encrypt.").arg(targetPath)
                : QStringLiteral("Could not open destination %1 file to decrypt.").arg(targetPath));
    }
    if (!S_ISREG(info.st_mode)) {
        throw refusal(QStringLiteral("Could not %1 %2: %3 is not a regular file")
                          .arg(verb, sourcePath, targetPath));
    }
}

// The key under which an engine remembers a file it has written: the real path of its
// opened directory, so that two spellings of one directory are one. (Not the directory's
// inode: a scratch directory removed after one app may give its inode to the next.)
QString writtenKey(const DirectoryHandle &dir, const QString &name)
{
    const QString real =
        QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(dir.descriptor())).symLinkTarget();
    return (real.isEmpty() ? dir.path() : real) + QLatin1Char('/') + name;
}

// Converts the file `sourceName` of `dir` into `targetName` beside it: written under a hidden
// temporary name (never seen half-written; removed again when anything fails), given the
// source's permission bits (and, run by root, its owner and group), flushed to disk when
// `durable`, and then renamed into place, after which the directory is flushed too. Every
// step names the file relative to the opened directory and never follows a link. Answers
// what the source was when it was read, so that only that file is removed after it.
struct stat writeConverted(Kestrix &engine, const DirectoryHandle &dir, const QString &sourceName,
                           const QString &targetName, bool encrypting, bool durable)
{
    const QString sourcePath = dir.filePath(sourceName);
    const QString targetPath = dir.filePath(targetName);
    QString why;
    const int in = dir.openFileForReading(QFile::encodeName(sourceName), &why);
    struct stat sourceInfo;
    if (in < 0 || ::fstat(in, &sourceInfo) != 0) {
        if (in >= 0) {
            why = qt_error_string(errno);
            ::close(in);
        }
        qWarning().noquote() << QStringLiteral("Could not open %1: %2").arg(sourcePath, why);
        throw Kestrix::PackagingException(
            (encrypting ? QStringLiteral("Could not open source file %1 to encrypt.")
                        : QStringLiteral("Could not open source file %1 to decrypt."))
                .arg(UserPaths::apply(sourcePath)));
    }
    OpenedFile source(in, QIODevice::ReadOnly, sourcePath);

    QByteArray temporaryName;
    const int out = dir.createTemporary(QFile::encodeName(targetName), &temporaryName, &why);
    if (out < 0) {
        qWarning().noquote() << QStringLiteral("Could not open %1: %2").arg(targetPath, why);
        throw Kestrix::PackagingException(
            encrypting
                ? QStringLiteral("Could not open destination file %1 to encrypt.").arg(targetPath)
                : QStringLiteral("Could not open destination %1 file to decrypt.").arg(targetPath));
    }
    OpenedFile destination(out, QIODevice::WriteOnly,
                           dir.filePath(QFile::decodeName(temporaryName)));
    auto removeTemporary = qScopeGuard([&] {
        destination.close();
        QString ignored;
        dir.remove(temporaryName, &ignored);
    });
    if (encrypting)
        engine.encryptFile(source, destination);
    else
        engine.decryptFile(source, destination);

    const auto fail = [&](const QString &reason) {
        return Kestrix::PackagingException(
            QStringLiteral("Could not write %1: %2").arg(targetPath, reason));
    };
    // Run by root on another user's files, the new file is the owner's, as the one it
    // replaces was: a root-owned .epy of a 0600 source would be unreadable to its owner.
    if (::geteuid() == 0 && ::fchown(out, sourceInfo.st_uid, sourceInfo.st_gid) != 0)
        throw fail(qt_error_string(errno));
    if (::fchmod(out, sourceInfo.st_mode & 0777) != 0)
        throw fail(qt_error_string(errno));
    if (!destination.flush()) {
        throw Kestrix::PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                              .arg(targetPath, destination.errorString()));
    }
    if (durable && ::fsync(out) != 0) {
        throw Kestrix::PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                              .arg(targetPath, qt_error_string(errno)));
    }
    destination.close();
    if (destination.error() != QFileDevice::NoError) {
        throw Kestrix::PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                              .arg(targetPath, destination.errorString()));
    }
    if (!dir.move(temporaryName, dir, QFile::encodeName(targetName), false, &why))
        throw fail(why);
    removeTemporary.dismiss();
    if (durable && !dir.sync(&why))
        throw fail(why);
    return sourceInfo;
}

// Removes the converted source `name` of `dir`, once its converted file is in place; only the
// file that was read goes (should another have taken its name meanwhile, it stays). A
// removal that fails is a warning, `warning` and the path, and the walk goes on.
void removeConverted(const DirectoryHandle &dir, const QString &name, const struct stat &read,
                     const char *warning)
{
    const QByteArray rawName = QFile::encodeName(name);
    struct stat now;
    QString ignored;
    if (!dir.entryStatus(rawName, &now) || now.st_dev != read.st_dev || now.st_ino != read.st_ino
        || !dir.remove(rawName, &ignored)) {
        qWarning() << warning << dir.filePath(name);
    }
}

// Opens the subdirectory `name` of `dir` for the walk, never through a link.
DirectoryHandle enter(const DirectoryHandle &dir, const QString &name)
{
    QString error;
    DirectoryHandle subdirectory = dir.subdirectory(QFile::encodeName(name), &error);
    if (!subdirectory.isOpen())
        throw refusal(error);
    return subdirectory;
}

// Opens the directory `path` where a walk begins.
DirectoryHandle openTop(const QString &path)
{
    QString error;
    DirectoryHandle top = DirectoryHandle::open(path, &error);
    if (!top.isOpen())
        throw Kestrix::PackagingException(error);
    return top;
}

} // namespace

QStringList Kestrix::judgePyDirectory(const QString &path, const QStringList &files,
                                      const QStringList &subdirectories,
                                      const std::function<QString(const QString &)> &contentOf,
                                      bool forPackage)
{
    const QDir dir(path);
    const QStringList sources = withSuffix(files, PySuffix);
    refuseCollisions(dir, sources, EpySuffix, QStringLiteral("encrypt"));

    QStringList targets;
    for (const QString &source : sources) {
        const QString targetName = convertedName(source, EpySuffix);
        const QString target = dir.absoluteFilePath(targetName);
        targets.append(targetName);
        if (subdirectories.contains(targetName)) {
            throw refusal(
                QStringLiteral("Could not open destination file %1 to encrypt.").arg(target));
        }
        // An .epy of the user's is replaced only by the encryption of its own source (main.py
        // for main.epy); a.b.py would replace a.epy, which may hold the encryption of a.py.
        if (files.contains(targetName) && !namedAfterItsBase(source)) {
            throw refusal(QStringLiteral("Could not encrypt %1: %2 already exists")
                              .arg(dir.absoluteFilePath(source), target));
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
    return sources;
}

void Kestrix::encryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    encryptPyDirectory(openTop(QDir(path).absolutePath()));
}

void Kestrix::encryptPyDirectory(const DirectoryHandle &dir)
{
    const Progress::PhaseScope phase(Progress::EncryptingSources);
    const Progress::Step step;

    const WalkListing listing =
        listForWalk(dir, {PySuffix, QStringLiteral(".pyc"), EpySuffix});
    // A working copy in the run's scratch directory is an app being packaged.
    const QStringList sources = judgePyDirectory(
        dir.path(), listing.files, listing.subdirectories,
        [&dir](const QString &name) { return dir.filePath(name); }, m_inScratch);
    for (const QString &name : sources)
        checkEncryptionTarget(dir, name);
    // Compiled files never reach a package.
    for (const QString &name : withSuffix(listing.files, QStringLiteral(".pyc"))) {
        QString ignored;
        dir.remove(QFile::encodeName(name), &ignored);
    }

    for (const QString &name : sources)
        encryptSource(dir, name);

    for (const QString &name : listing.subdirectories)
        encryptPyDirectory(enter(dir, name));
}

void Kestrix::checkEncryptionTarget(const DirectoryHandle &dir, const QString &sourceName)
{
    const QString sourcePath = dir.filePath(sourceName);
    // A link named as a source is not ours to convert (its target may lie anywhere), and a
    // hidden file is no source of the app: the walks leave both alone, and so does this.
    struct stat info;
    if (dir.entryStatus(QFile::encodeName(sourceName), &info) && S_ISLNK(info.st_mode))
        throw refusal(QStringLiteral("Could not encrypt %1: it is a link").arg(sourcePath));
    if (FileTree::isHiddenName(QFile::encodeName(sourceName)))
        throw refusal(QStringLiteral("Could not encrypt %1: it is hidden").arg(sourcePath));

    const QString target = convertedName(sourceName, EpySuffix);
    refuseUnusableTarget(dir, sourceName, target, QStringLiteral("encrypt"));

    // Two sources that become one .epy lose the first one's content: whether they were named
    // one by one or met in a walk, the second is refused.
    const auto earlier = m_encryptedSources.constFind(writtenKey(dir, target));
    if (earlier != m_encryptedSources.constEnd() && earlier.value() != sourcePath) {
        throw refusal(QStringLiteral("Could not %1 %2 and %3: both would become %4")
                          .arg(QStringLiteral("encrypt"), earlier.value(), sourcePath,
                               dir.filePath(target)));
    }
    // An .epy of the user's is replaced only by the encryption of its own source (main.py
    // for main.epy); a.b.py would replace a.epy, which may hold the encryption of a.py.
    if (earlier == m_encryptedSources.constEnd()
        && dir.entryStatus(QFile::encodeName(target), &info) && !namedAfterItsBase(sourceName)) {
        throw refusal(QStringLiteral("Could not encrypt %1: %2 already exists")
                          .arg(sourcePath, dir.filePath(target)));
    }
}

void Kestrix::encryptPyFile(QFile &file)
{
    const QFileInfo info(file.fileName());
    encryptSource(openTop(info.absolutePath()), info.fileName());
}

void Kestrix::encryptSource(const DirectoryHandle &dir, const QString &sourceName)
{
    const Progress::PhaseScope phase(Progress::EncryptingSources);
    checkEncryptionTarget(dir, sourceName);
    const QString target = convertedName(sourceName, EpySuffix);
    const struct stat read = writeConverted(*this, dir, sourceName, target, true, !m_inScratch);
    m_encryptedSources.insert(writtenKey(dir, target), dir.filePath(sourceName));

    // Only now that the encrypted file is complete, and on disk, may the source go.
    removeConverted(dir, sourceName, read, "could not remove");
}

void Kestrix::decryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    decryptPyDirectory(openTop(QDir(path).absolutePath()));
}

void Kestrix::decryptPyDirectory(const DirectoryHandle &dir, bool convert)
{
    const Progress::Step step;

    const WalkListing listing = listForWalk(dir, {EpySuffix});
    if (convert)
        refuseCollisions(QDir(dir.path()), listing.files, PySuffix, QStringLiteral("decrypt"));
    for (const QString &name : listing.files) {
        // A package holding both a source and its encrypted form is ambiguous: which of the
        // two is the app's is anybody's guess, and neither is dropped silently.
        const QString target = convertedName(name, PySuffix);
        struct stat info;
        if (dir.entryStatus(QFile::encodeName(target), &info) && S_ISREG(info.st_mode)) {
            throw refusal(QStringLiteral("Could not decrypt %1: %2 is there too, so it is not "
                                         "known which of the two is the app's source.")
                              .arg(dir.filePath(name), dir.filePath(target)));
        }
        if (convert)
            refuseUnusableTarget(dir, name, target, QStringLiteral("decrypt"));
    }

    for (const QString &name : listing.files) {
        if (!convert)
            break;
        const struct stat read = writeConverted(*this, dir, name, convertedName(name, PySuffix),
                                                false, !m_inScratch);
        // Only now that the decrypted file is complete may the encrypted one go. "couldn't",
        // unlike the encrypting side's "could not": the wording is part of the program's
        // published messages and is matched exactly.
        removeConverted(dir, name, read, "couldn't remove");
    }

    for (const QString &name : listing.subdirectories)
        decryptPyDirectory(enter(dir, name), convert);
}
