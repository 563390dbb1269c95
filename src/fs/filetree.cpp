// The rules of the tree operations, the same on every system. The per-system parts
// (copyFile, the removal) are in filetree_linux.cpp.

#include "filetree.h"

#include "directoryhandle.h"
#include "filecopier.h"

#include "interruption.h"
#include "progress.h"
#include "retried.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTextCodec>

#include <algorithm>

#include <filesystem>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::filesystem::path fileSystemPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

bool FileTree::copyTree(const QString &from, const QString &to, QString *error)
{
    // The bytes copied are counted as the copy goes; the total is not known beforehand.
    const Progress::Step step;
    // The walk lists, checks and makes the directories; the files are copied on a few
    // threads meanwhile. An interrupted run copies no further file.
    FileCopier copier(
        [](const QString &source, const QString &destination, QString *why) {
            if (Interruption::isRequested()) {
                *why = Interruption::message();
                return false;
            }
            return copyFile(source, destination, why);
        },
        FileCopier::defaultThreads());
    QStringList ancestors;
    QString cause;
    // A walk that stopped without a cause of its own stopped for a failed copy.
    if (!copyLevel(from, to, ancestors, copier, &cause) && !cause.isEmpty())
        copier.failWalk(cause);
    cause.clear();
    const bool copied = copier.finish(&cause);
    if (!copied && error)
        *error = cause;
    return copied;
}

namespace {

// The checks of a directory the copy (or its judgement) is about to enter: it must be one,
// and a directory link that leads back to a directory being copied would make the copy
// recurse without end, so the copy fails there. Sets `canonical` to its canonical path.
bool enterLevel(const QString &from, const QStringList &ancestors, QString *canonical,
                QString *error)
{
    const QFileInfo fromInfo(from);
    if (!fromInfo.isDir()) {
        *error = QStringLiteral("Could not copy %1: it is not a directory").arg(from);
        return false;
    }
    *canonical = fromInfo.canonicalFilePath();
    if (ancestors.contains(*canonical)) {
        *error = QStringLiteral("Could not copy %1: it leads back to %2, which is being copied")
                     .arg(from, *canonical);
        return false;
    }
    return true;
}

} // namespace

bool FileTree::copyLevel(const QString &from, const QString &to, QStringList &ancestors,
                         FileCopier &copier, QString *error)
{
    QString canonicalFrom;
    if (!enterLevel(from, ancestors, &canonicalFrom, error))
        return false;

    if (!QFileInfo::exists(to) && QDir().mkdir(to)) { // one level only
        copier.madeDirectory(to);
        // The copy keeps the folder's permission bits (a private folder stays private in the
        // package), with full access for the owner, who works in it, and never writable by
        // others (unpackaging would take that away).
        struct stat fromStat;
        if (::stat(QFile::encodeName(from).constData(), &fromStat) == 0) {
            ::chmod(QFile::encodeName(to).constData(),
                    (fromStat.st_mode & 0777 & ~S_IWOTH) | S_IRWXU);
        }
    }
    if (!QFileInfo(to).isDir()) {
        *error = QStringLiteral("Could not copy %1: could not make the directory %2")
                     .arg(from, to);
        return false;
    }

    QStringList files;
    QStringList dirs;
    if (!levelToCopy(from, &files, &dirs, error))
        return false;

    const QString separator = QDir::separator();
    for (const QString &name : files) {
        // An interrupted run stops before the next file.
        if (Interruption::isRequested()) {
            *error = Interruption::message();
            return false;
        }
        // A copy never overwrites: a file already at the destination fails the copy.
        if (!copier.add(from + separator + name, to + separator + name))
            return false;
    }

    ancestors.append(canonicalFrom);
    for (const QString &name : dirs) {
        if (!copyLevel(from + separator + name, to + separator + name, ancestors, copier,
                       error)) {
            return false;
        }
    }
    ancestors.removeLast();
    return true;
}

bool FileTree::levelToCopy(const QString &from, QStringList *files, QStringList *dirs,
                           QString *error)
{
    QVector<Entry> entries;
    if (!listEntries(from, &entries, error))
        return false;

    // Every entry is judged before anything of this level is copied.
    for (const Entry &entry : entries) {
        CopyAction action = LeaveOut;
        if (!judgeCopyEntry(from, entry, &action, error))
            return false;
        if (action == CopyAsFile)
            files->append(entry.name);
        else if (action == CopyAsDirectory)
            dirs->append(entry.name);
    }
    const auto byName = [](const QString &a, const QString &b) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    };
    std::sort(files->begin(), files->end(), byName);
    std::sort(dirs->begin(), dirs->end(), byName);
    return true;
}

bool FileTree::judgeCopyEntry(const QString &directory, const Entry &entry, CopyAction *action,
                              QString *error)
{
    // Links to files are copied as their content, links to directories as directories.
    // Hidden entries, dangling links and FIFOs, sockets and devices themselves are left out;
    // everything else is copied or fails the copy.
    *action = LeaveOut;
    if (isHiddenName(entry.rawName))
        return true;
    if (!entry.validName) {
        *error = invalidNameMessage(directory, entry.rawName);
        return false;
    }
    // A control character would not come back from the package under the same name (unzip
    // leaves it out), and makes a listing or a message unreadable.
    for (const char byte : entry.rawName) {
        if (uchar(byte) < 0x20 || uchar(byte) == 0x7f) {
            *error = QStringLiteral("The name %1 in %2 holds a control character, which a "
                                    "package cannot keep")
                         .arg(shownName(entry.rawName), directory);
            return false;
        }
    }
    const QString path = directory + QDir::separator() + entry.name;
    switch (entry.target) {
    case RegularFile:
        *action = CopyAsFile;
        break;
    case Directory:
        *action = CopyAsDirectory;
        break;
    case Special:
        if (entry.type == Link) {
            *error = QStringLiteral("Could not copy %1: it leads to a FIFO, socket or device")
                         .arg(path);
            return false;
        }
        break;
    case Unreachable:
        *error = QStringLiteral("Could not copy %1: %2").arg(path, entry.problem);
        return false;
    case Missing:
    case Link:
        break;
    }
    return true;
}

bool FileTree::judgeTree(const QString &from, QVector<CopiedEntry> *entries, QString *error)
{
    QStringList ancestors;
    entries->clear();
    return judgeLevel(from, QString(), ancestors, entries, error);
}

bool FileTree::judgeLevel(const QString &from, const QString &relative, QStringList &ancestors,
                          QVector<CopiedEntry> *entries, QString *error)
{
    QString canonicalFrom;
    if (!enterLevel(from, ancestors, &canonicalFrom, error))
        return false;
    QStringList files;
    QStringList dirs;
    if (!levelToCopy(from, &files, &dirs, error))
        return false;

    const QString prefix = relative.isEmpty() ? QString() : relative + QLatin1Char('/');
    for (const QString &name : qAsConst(files)) {
        if (Interruption::isRequested()) {
            *error = Interruption::message();
            return false;
        }
        const QString path = from + QDir::separator() + name;
        // The copy opens every file to read it: one it cannot open fails it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("Could not copy %1: %2").arg(path, file.errorString());
            return false;
        }
        CopiedEntry entry;
        entry.relativePath = prefix + name;
        entry.sourcePath = path;
        entry.size = file.size();
        entries->append(entry);
    }
    ancestors.append(canonicalFrom);
    for (const QString &name : qAsConst(dirs)) {
        CopiedEntry entry;
        entry.relativePath = prefix + name;
        entry.sourcePath = from + QDir::separator() + name;
        entry.directory = true;
        entries->append(entry);
        if (!judgeLevel(entry.sourcePath, entry.relativePath, ancestors, entries, error))
            return false;
    }
    ancestors.removeLast();
    return true;
}

bool FileTree::isHiddenName(const QByteArray &rawName)
{
    return rawName.startsWith('.');
}

QString FileTree::escapedName(const QByteArray &rawName)
{
    // Each piece of the name is taken as the shortest run of bytes (at most four, the
    // longest character of a multi-byte encoding) that the local encoding reads as text and
    // writes back unchanged; a byte that starts no such run is written escaped.
    QTextCodec *codec = QTextCodec::codecForLocale();
    // Most names are printable ASCII, which every local encoding reads as itself: a
    // listing shows a name for each entry of a package, and this spares each the reading
    // piece by piece.
    if (std::all_of(rawName.cbegin(), rawName.cend(),
                    [](char byte) { return uchar(byte) >= 0x20 && uchar(byte) < 0x7f; })) {
        return QString::fromLatin1(rawName);
    }
    QString text;
    int at = 0;
    while (at < rawName.size()) {
        bool read = false;
        // Control characters are shown escaped too: a message holds them on one line.
        const uchar first = uchar(rawName.at(at));
        for (int length = 1; first >= 0x20 && first != 0x7f && length <= 4
                             && at + length <= rawName.size();
             ++length) {
            const QByteArray piece = rawName.mid(at, length);
            QTextCodec::ConverterState state;
            const QString decoded = codec->toUnicode(piece.constData(), length, &state);
            if (state.invalidChars == 0 && state.remainingChars == 0 && !decoded.isEmpty()
                && codec->fromUnicode(decoded) == piece) {
                text += decoded;
                at += length;
                read = true;
                break;
            }
        }
        if (!read) {
            text += QStringLiteral("\\x%1").arg(uint(uchar(rawName.at(at))), 2, 16,
                                                  QLatin1Char('0'));
            ++at;
        }
    }
    return text;
}

QString FileTree::shownName(const QByteArray &rawName)
{
    const QString text = escapedName(rawName);
    const auto control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    if (std::none_of(text.cbegin(), text.cend(), control))
        return text;
    QString shown;
    for (const QChar c : text) {
        if (control(c))
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

bool FileTree::isValidName(const QByteArray &rawName)
{
    return QFile::encodeName(QFile::decodeName(rawName)) == rawName;
}

QString FileTree::invalidNameMessage(const QString &directory, const QByteArray &rawName)
{
    return QStringLiteral("The name %1 in %2 is not valid text in the local encoding")
        .arg(escapedName(rawName), directory);
}

bool FileTree::removeTree(const QString &path, RemoveFlags flags)
{
    // The entry is removed relative to its parent as that is opened now.
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(cleaned);
    if (!info.exists() && !info.isSymLink())
        return true;
    QString error;
    const DirectoryHandle parent = DirectoryHandle::open(info.absolutePath(), &error);
    return parent.isOpen() && removeTree(parent, QFile::encodeName(info.fileName()), flags);
}

bool FileTree::isPlainFileOrFree(const QString &path)
{
    std::error_code code;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(fileSystemPath(path), code);
    return status.type() == std::filesystem::file_type::not_found
           || status.type() == std::filesystem::file_type::regular;
}

qint64 FileTree::treeBytes(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir() || info.isSymLink())
        return info.size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

bool FileTree::replaceFile(const QString &from, const QString &to, QString *error, bool durable)
{
    if (durable && !syncFile(from, error))
        return false;
    std::error_code code;
    std::filesystem::rename(fileSystemPath(from), fileSystemPath(to), code);
    if (code) {
        *error = QString::fromLocal8Bit(code.message().c_str());
        return false;
    }
    return !durable || syncParentDirectory(to, error);
}

namespace {

bool syncPath(const QByteArray &path, int flags, QString *error)
{
    const int fd = retried([&] { return ::open(path.constData(), flags | O_RDONLY | O_CLOEXEC); });
    if (fd < 0 || ::fsync(fd) != 0) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        *error = qt_error_string(code);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

bool FileTree::syncFile(const QString &path, QString *error)
{
    return syncPath(QFile::encodeName(path), O_NOFOLLOW | O_NONBLOCK, error);
}

bool FileTree::syncParentDirectory(const QString &path, QString *error)
{
    const QString parent = QFileInfo(path).absolutePath();
    return syncPath(QFile::encodeName(parent), O_DIRECTORY, error);
}
