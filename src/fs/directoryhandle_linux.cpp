// The opened directory with the kernel's *at calls (Linux).

#include "directoryhandle.h"

#include "retried.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Sockets, FIFOs and devices all fall through to Special.
FileTree::EntryType typeOf(mode_t mode)
{
    return S_ISREG(mode)   ? FileTree::RegularFile
           : S_ISDIR(mode) ? FileTree::Directory
           : S_ISLNK(mode) ? FileTree::Link
                           : FileTree::Special;
}

// The text for an entry that should have been a directory and is not (any more): a walk that
// listed a folder and then finds a link there saw the tree change under it.
QString notADirectory(const QString &path, int code)
{
    // With O_NOFOLLOW and O_DIRECTORY together a link can be refused with either code, and a plain
    // file gives ENOTDIR, so both lead to the same text.
    if (code == ELOOP || code == ENOTDIR) {
        return QStringLiteral("Could not read the directory %1: it is not a directory (a link or a "
                              "file took its place while the program worked there)")
            .arg(path);
    }
    return QStringLiteral("Could not read the directory %1: %2").arg(path, systemError(code));
}

} // namespace

DirectoryHandle::DirectoryHandle(int fd, const QString &path)
    : m_fd(fd), m_path(path)
{
}

DirectoryHandle::~DirectoryHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle &&other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path))
{
    // Ownership of the descriptor has moved; without this both destructors would close the same
    // number.
    other.m_fd = -1;
}

DirectoryHandle &DirectoryHandle::operator=(DirectoryHandle &&other) noexcept
{
    // Assigning a handle to itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

DirectoryHandle DirectoryHandle::open(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = retried(
        [&] { return ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        *error = QStringLiteral("Could not read the directory %1: %2").arg(path, systemError(errno));
        return DirectoryHandle();
    }
    return DirectoryHandle(fd, path);
}

// The lookup starts at m_fd, so it still reaches the right folder after a parent has been renamed.
// O_NOFOLLOW guards only the last component of a path, which is why `name` has to be a bare entry
// name without a slash.
DirectoryHandle DirectoryHandle::subdirectory(const QByteArray &name, QString *error) const
{
    const QString shown = filePath(QFile::decodeName(name));
    const int fd = retried([&] {
        return ::openat(m_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
        *error = notADirectory(shown, errno);
        return DirectoryHandle();
    }
    return DirectoryHandle(fd, shown);
}

QString DirectoryHandle::filePath(const QString &name) const
{
    // The root directory already ends in a slash: "/" and "etc" give "/etc", not "//etc".
    return m_path.endsWith(QLatin1Char('/')) ? m_path + name : m_path + QLatin1Char('/') + name;
}

bool DirectoryHandle::list(QVector<FileTree::Entry> *entries, QString *error) const
{
    // The listing reads its own descriptor, so that this one keeps its place for the *at calls.
    const int listed = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the stream owns the descriptor and closedir() closes it; on failure it still
    // belongs to this function, which closes it below.
    DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        // Saved first, since close() may change errno before the message is built.
        const int code = errno;
        if (listed >= 0)
            ::close(listed);
        *error = QStringLiteral("Could not read the directory %1: %2").arg(m_path, systemError(code));
        return false;
    }
    entries->clear();
    // readdir() answers null both at the end and on an error, and only errno tells them apart, so
    // it has to be zero before each call.
    errno = 0;
    while (const dirent *found = ::readdir(dir)) {
        const char *raw = found->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        FileTree::Entry entry;
        entry.rawName = QByteArray(raw);
        entry.name = QFile::decodeName(entry.rawName);
        entry.validName = FileTree::isValidName(entry.rawName);

        struct stat info;
        // The type stored in the directory saves a stat call per entry. Some file systems leave it
        // as DT_UNKNOWN, and only then is the entry itself examined.
        switch (found->d_type) {
        case DT_REG:
            entry.type = FileTree::RegularFile;
            break;
        case DT_DIR:
            entry.type = FileTree::Directory;
            break;
        case DT_LNK:
            entry.type = FileTree::Link;
            break;
        case DT_UNKNOWN:
            if (::fstatat(m_fd, raw, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.type = typeOf(info.st_mode);
            } else {
                entry.type = FileTree::Unreachable;
                entry.problem = systemError(errno);
            }
            break;
        default:
            entry.type = FileTree::Special;
            break;
        }
        // Type and target differ only for links, whose target is worked out next.
        entry.target = entry.type;
        if (entry.type == FileTree::Link) {
            // Only looked at, never opened: a link may lead to a FIFO or a device.
            if (::fstatat(m_fd, raw, &info, 0) == 0) {
                entry.target = typeOf(info.st_mode);
            } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                // A dangling link, a path that runs through a plain file and a loop of links all
                // count as Missing. Other failures, such as a denied permission, say nothing about
                // whether the target exists, so they become Unreachable with the reason kept.
                entry.target = FileTree::Missing;
            } else {
                entry.target = FileTree::Unreachable;
                entry.problem = systemError(errno);
            }
        }
        entries->append(entry);
        // The stat calls above may have left a code behind, such as ENOENT from a dangling link,
        // which would look like a failed read once the listing ends.
        errno = 0;
    }
    // Taken before closedir() can overwrite it. When it is not zero, the entries gathered so far
    // stay in the list although the answer is false.
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        *error = QStringLiteral("Could not read the directory %1: %2").arg(m_path, systemError(readError));
        return false;
    }
    return true;
}

bool DirectoryHandle::entryStatus(const QByteArray &name, struct stat *info) const
{
    return ::fstatat(m_fd, name.constData(), info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool DirectoryHandle::status(struct stat *info) const
{
    // Asks about the open descriptor, so the answer holds even if the directory has been renamed
    // since.
    return ::fstat(m_fd, info) == 0;
}

int DirectoryHandle::openFileForReading(const QByteArray &name, QString *error) const
{
    const int fd = retried([&] {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its type
        // could be checked.
        return ::openat(m_fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) {
        *error = errno == ELOOP ? QStringLiteral("it is a link") : systemError(errno);
        return -1;
    }
    struct stat info;
    // The check is made on the opened descriptor, not on the name, so the file examined is the
    // very one that will be read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("it is not a regular file");
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The descriptor is back in blocking mode by now, and closing it is up to the caller.
    return fd;
}

int DirectoryHandle::createTemporary(const QByteArray &name, QByteArray *createdName,
                                     QString *error) const
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // O_EXCL lets the kernel test for the name and create the file in one step, so a taken name
    // shows up as EEXIST and leads to another random try. Any other error ends the loop at once,
    // as a new name would not cure it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = '.' + name + '.';
        // The array's size of 63 includes the closing NUL; bounded(62) yields indexes 0 to 61, so
        // the NUL is never picked. For "a.txt" a candidate looks like ".a.txt.k3ZbQ9".
        for (int i = 0; i < 6; ++i)
            candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
        const int fd = retried([&] {
            return ::openat(m_fd, candidate.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        });
        if (fd >= 0) {
            *createdName = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            *error = systemError(errno);
            return -1;
        }
    }
    *error = systemError(EEXIST);
    return -1;
}

bool DirectoryHandle::move(const QByteArray &from, const DirectoryHandle &target,
                           const QByteArray &to, bool noReplace, QString *error) const
{
    // RENAME_NOREPLACE makes the kernel check and rename as one step, where a separate look
    // beforehand would leave a gap for another process to fill. A file system that lacks the flag
    // fails the call with EINVAL. Neither call moves between file systems; that fails with EXDEV.
    const int result = noReplace ? ::renameat2(m_fd, from.constData(), target.m_fd,
                                               to.constData(), RENAME_NOREPLACE)
                                 : ::renameat(m_fd, from.constData(), target.m_fd, to.constData());
    if (result != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool DirectoryHandle::remove(const QByteArray &name, QString *error) const
{
    // With flags of 0, without AT_REMOVEDIR, a directory is refused rather than removed.
    if (::unlinkat(m_fd, name.constData(), 0) != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool DirectoryHandle::sync(QString *error) const
{
    // This makes creations, renames and removals in the directory durable, not the contents of its
    // files, which need an fsync() of their own.
    if (::fsync(m_fd) != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool DirectoryHandle::syncFileSystem(QString *error) const
{
    if (::syncfs(m_fd) != 0) {
        *error = systemError(errno);
        return false;
    }
    return true;
}
