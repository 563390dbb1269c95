// The tree operations with the kernel's own calls (Linux).

#include "filetree.h"

#include "directoryhandle.h"

#include "interruption.h"
#include "progress.h"
#include "retried.h"
#include "workerpool.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Moves the whole content of `in` to `out` with the kernel's own copy calls: a shared extent
// where the file system offers it, copy_file_range or sendfile otherwise, and plain reads and
// writes as the last resort. The bytes never pass through this process where avoidable.
// A file that reports no size (an empty one, or one whose content the system makes up as it
// is read) is read plainly to its end. `inDevice` and `outDevice` name the two file systems.
// The bytes go in pieces small enough that an interruption stops a large file at once
// (answering false with errno ECANCELED); each piece is counted for the progress shown.
// The buffer of plain reads and writes, one for each copying thread. It lives on the heap: a
// quarter of a megabyte on the stack can be more than the stack may grow by under a limit on
// memory (ulimit -v), which would end the program with a segmentation fault. Null, with errno
// ENOMEM, when there is no memory for it.
constexpr size_t CopyBufferSize = 256 * 1024;
char *copyBuffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer.reset(new (std::nothrow) char[CopyBufferSize]);
    if (!buffer)
        errno = ENOMEM;
    return buffer.get();
}

// Copies the data of a file that has holes, leaving the holes holes: a sparse file of
// gigabytes must not take gigabytes in the copy. False with errno set on failure.
bool copySparse(int in, int out, off_t size)
{
    off_t offset = 0;
    while (offset < size) {
        if (Interruption::isRequested()) {
            errno = ECANCELED;
            return false;
        }
        const off_t data = ::lseek(in, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // nothing but a hole up to the end
            return false;
        }
        off_t end = ::lseek(in, data, SEEK_HOLE);
        if (end < 0)
            return false;
        end = std::min(end, size);
        off_t from = data;
        char *buffer = copyBuffer();
        if (!buffer)
            return false;
        while (from < end) {
            const ssize_t wanted = ssize_t(std::min<off_t>(end - from, off_t(CopyBufferSize)));
            const ssize_t got = retried([&] { return ::pread(in, buffer, size_t(wanted), from); });
            if (got <= 0) {
                if (got == 0)
                    errno = EIO; // the file became shorter while it was copied
                return false;
            }
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = retried(
                    [&] { return ::pwrite(out, buffer + written, size_t(got - written), from + written); });
                if (put < 0)
                    return false;
                written += put;
            }
            from += got;
            Progress::advance(got);
        }
        offset = end;
    }
    return ::ftruncate(out, size) == 0;
}

bool copyContent(int in, int out, off_t size, dev_t inDevice, dev_t outDevice)
{
    // Most file systems cannot share extents; once one pair has refused, it is not asked again.
    thread_local dev_t refusedIn = 0;
    thread_local dev_t refusedOut = 0;
    thread_local bool refused = false;
    const bool knownRefused = refused && refusedIn == inDevice && refusedOut == outDevice;
    if (size > 0 && !knownRefused) {
        if (::ioctl(out, FICLONE, in) == 0) {
            Progress::advance(size);
            return true;
        }
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) {
            refused = true;
            refusedIn = inDevice;
            refusedOut = outDevice;
        }
    }

    // A file with fewer blocks than its size has holes.
    struct stat inStat;
    if (size > 0 && ::fstat(in, &inStat) == 0 && off_t(inStat.st_blocks) * 512 < size)
        return copySparse(in, out, size);

    bool rangeWorks = size > 0;
    bool sendfileWorks = size > 0;
    for (;;) {
        if (Interruption::isRequested()) {
            errno = ECANCELED;
            return false;
        }
        constexpr size_t Chunk = size_t(16) << 20;
        ssize_t copied = -1;
        if (rangeWorks) {
            copied = retried(
                [&] { return ::copy_file_range(in, nullptr, out, nullptr, Chunk, 0); });
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL
                               || errno == EOPNOTSUPP || errno == EBADF)) {
                rangeWorks = false;
                continue;
            }
        } else if (sendfileWorks) {
            copied = retried([&] { return ::sendfile(out, in, nullptr, Chunk); });
            if (copied < 0 && (errno == ENOSYS || errno == EINVAL)) {
                sendfileWorks = false;
                continue;
            }
        } else {
            char *buffer = copyBuffer();
            if (!buffer)
                return false;
            copied = retried([&] { return ::read(in, buffer, CopyBufferSize); });
            for (ssize_t written = 0; copied > 0 && written < copied;) {
                const ssize_t n = retried(
                    [&] { return ::write(out, buffer + written, size_t(copied - written)); });
                if (n <= 0)
                    return false;
                written += n;
            }
        }
        if (copied == 0)
            return true;
        if (copied < 0)
            return false;
        Progress::advance(copied);
    }
}

// One entry of a directory that is being removed.
struct RemovalEntry
{
    QByteArray rawName; // as the file system spells it, which a QString may not keep
    QString name; // for the order
    bool directory; // a real directory, emptied before it is removed
    bool sortsAsDirectory; // a directory or a link to one
};

// Calls `visit` with the name and type (DT_DIR, DT_LNK, DT_REG for anything else) of each
// entry of the opened directory `fd`, "." and ".." left out; a type that the listing does not
// give is looked up, without following a link. The entries are read into a small buffer on
// the stack, so that a listing needs no memory from the heap: a scratch folder can still be
// removed when memory has run out. False when the directory could not be read (to its end).
template <typename Visit>
bool forEachEntry(int fd, Visit visit)
{
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return false;
    alignas(dirent64) char buffer[4096];
    ssize_t got;
    while ((got = retried([&] { return ::getdents64(listed, buffer, sizeof buffer); })) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *raw = entry->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
                continue;
            unsigned char type = entry->d_type;
            struct stat info;
            if (type == DT_UNKNOWN && ::fstatat(fd, raw, &info, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            visit(raw, type == DT_DIR || type == DT_LNK ? type : static_cast<unsigned char>(DT_REG));
        }
    }
    ::close(listed);
    return got == 0;
}

// Opens the real directory `name` of `parent` for its removal; when it cannot be opened,
// answers -1 after removing what can be removed in its place: a link (as a link), or a
// directory that cannot be read but may be empty (*removed says whether that worked).
int openForRemoval(int parent, const char *name, bool *removed)
{
    const int fd = retried(
        [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        *removed = (errno == ELOOP || errno == ENOTDIR)
                       ? ::unlinkat(parent, name, 0) == 0
                       : ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
    }
    return fd;
}

// Removes the real directory `name` of `parent` as removeRealDirectory does, but in the order
// the directory lists its entries and without any memory from the heap: how a tree still goes
// when there is no memory left to sort its entries.
bool removeWithoutMemory(int parent, const char *name)
{
    bool removed = false;
    const int fd = openForRemoval(parent, name, &removed);
    if (fd < 0)
        return removed;
    // Entries removed while the directory is read may make the reading pass others over:
    // a few passes, until nothing is left.
    removed = false;
    for (int pass = 0; pass < 3 && !removed; ++pass) {
        bool emptied = true;
        forEachEntry(fd, [&](const char *raw, unsigned char type) {
            if (emptied) {
                emptied = type == DT_DIR ? removeWithoutMemory(fd, raw)
                                         : ::unlinkat(fd, raw, 0) == 0 || errno == ENOENT;
            }
        });
        removed = emptied && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
        if (!emptied)
            break;
    }
    ::close(fd);
    return removed;
}

// Removes the real directory `name` of the directory `parent` with everything below it, as
// FileTree::removeTree says. Every entry is named relative to its opened directory and no
// directory is entered through a link, so a folder swapped for a link meanwhile loses the
// link, never what it leads to. Only the names are read from the directory (raw, as the file
// system spells them); a type is looked up only where the listing does not give it.
bool removeRealDirectory(int parent, const QByteArray &name)
{
    bool removedInstead = false;
    const int fd = openForRemoval(parent, name.constData(), &removedInstead);
    if (fd < 0)
        return removedInstead;
    std::vector<RemovalEntry> entries;
    try {
        forEachEntry(fd, [&](const char *raw, unsigned char type) {
            const QByteArray rawName(raw);
            struct stat info;
            bool sortsAsDirectory = type == DT_DIR;
            if (type == DT_LNK)
                sortsAsDirectory = ::fstatat(fd, raw, &info, 0) == 0 && S_ISDIR(info.st_mode);
            entries.push_back(
                {rawName, QFile::decodeName(rawName), type == DT_DIR, sortsAsDirectory});
        });
        std::sort(entries.begin(), entries.end(), [](const RemovalEntry &a, const RemovalEntry &b) {
            if (a.sortsAsDirectory != b.sortsAsDirectory)
                return a.sortsAsDirectory;
            return a.name.compare(b.name) < 0;
        });
    } catch (const std::bad_alloc &) {
        entries.clear();
        ::close(fd);
        return removeWithoutMemory(parent, name.constData());
    }

    bool removed = true;
    for (const RemovalEntry &entry : entries) {
        removed = entry.directory ? removeRealDirectory(fd, entry.rawName)
                                  : ::unlinkat(fd, entry.rawName.constData(), 0) == 0;
        if (!removed)
            break;
    }
    ::close(fd);
    return removed && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

// Gives the owner full access to the real directory `name` of `parent` and to every real
// directory below it (links left alone, none followed), so that what an archive extracted
// read-only can be removed.
void makeRemovable(int parent, const QByteArray &name)
{
    // A directory without any permission for its owner can still be named by O_PATH.
    const int handle =
        ::openat(parent, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return;
    struct stat info;
    if (::fstat(handle, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(handle);
        ::chmod(self.constData(), (info.st_mode & 07777) | S_IRWXU);
    }
    const int fd = ::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(handle);
    if (fd < 0)
        return;
    // (Without memory for the names, the folders below keep their bits.)
    try {
        std::vector<QByteArray> directories;
        forEachEntry(fd, [&](const char *raw, unsigned char type) {
            if (type == DT_DIR)
                directories.push_back(QByteArray(raw));
        });
        for (const QByteArray &directory : directories)
            makeRemovable(fd, directory);
    } catch (const std::bad_alloc &) {
    }
    ::close(fd);
}

// The system's reason for the last failed call, as text.
QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

bool FileTree::listEntries(const QString &path, QVector<Entry> *entries, QString *error)
{
    const DirectoryHandle directory = DirectoryHandle::open(path, error);
    return directory.isOpen() && directory.list(entries, error);
}

bool FileTree::searchPassesOver(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    return ::access(name.constData(), R_OK | X_OK) != 0
           && (errno == EACCES || errno == ENOENT || errno == ENOTDIR);
}

bool FileTree::canWriteIn(const QString &path, QString *error)
{
    // The effective user's rights, as a mkdir would meet them; EROFS for read-only media.
    if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return true;
    *error = systemError(errno);
    return false;
}

// QFile::copy itself goes through a temporary file that it syncs to disk before renaming it:
// for a tree of thousands of small files those syncs cost far more than the copying, and a
// working copy is thrown away once packaged. So the file is copied here with the kernel's
// calls, to the same result.
bool FileTree::copyFile(const QString &from, const QString &to, QString *error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("Could not copy %1 to %2: %3").arg(from, to, why);
        return false;
    };

    // A FIFO would block the open, and a device would be read without end: only a regular
    // file is opened, and opened so that nothing can block, should the entry have been
    // replaced after it was looked at.
    struct stat sourceStat;
    if (::stat(source.constData(), &sourceStat) != 0)
        return fail(systemError(errno));
    if (!S_ISREG(sourceStat.st_mode))
        return fail(QStringLiteral("it is not a regular file"));
    const int in = retried(
        [&] { return ::open(source.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (in < 0)
        return fail(systemError(errno));
    if (::fstat(in, &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        ::close(in);
        return fail(QStringLiteral("it is not a regular file"));
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    const int out = retried([&] {
        return ::open(destination.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
    });
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return fail(systemError(code));
    }
    struct stat destinationStat;
    bool copied = ::fstat(out, &destinationStat) == 0
        && copyContent(in, out, sourceStat.st_size, sourceStat.st_dev, destinationStat.st_dev);
    int code = copied ? 0 : errno;
    ::close(in);
    if (copied) {
        // The permissions QFile::permissions reports for the source, as QFile::setPermissions
        // writes them: the owner's, group's and others' bits, and to the owner's bits those
        // that this process itself has on the source (for root: read and write always).
        mode_t mode = sourceStat.st_mode & 0777;
        const struct {
            mode_t bit;
            int access;
        } userBits[] = {{S_IRUSR, R_OK}, {S_IWUSR, W_OK}, {S_IXUSR, X_OK}};
        for (const auto &user : userBits) {
            if (!(mode & user.bit) && ::access(source.constData(), user.access) == 0)
                mode |= user.bit;
        }
        // Never writable by others: a package keeps the bits, and unpackaging would take
        // this one away.
        ::fchmod(out, mode & ~S_IWOTH);
    }
    if (::close(out) != 0 && copied) {
        copied = false;
        code = errno;
    }
    if (!copied) {
        ::unlink(destination.constData());
        if (code == ECANCELED)
            return fail(Interruption::message());
        return fail(code != 0 ? systemError(code) : QStringLiteral("the copy did not complete"));
    }
    return true;
}

bool FileTree::removeTree(const DirectoryHandle &parent, const QByteArray &name,
                          RemoveFlags flags)
{
    struct stat info;
    if (!parent.entryStatus(name, &info))
        return errno == ENOENT;
    const int at = parent.descriptor();
    // A link is removed as a link: what it points to is not ours to delete.
    if (S_ISLNK(info.st_mode))
        return ::unlinkat(at, name.constData(), 0) == 0;
    if (!S_ISDIR(info.st_mode))
        return flags.testFlag(RemoveFile) && ::unlinkat(at, name.constData(), 0) == 0;
    if (removeRealDirectory(at, name))
        return true;
    if (!flags.testFlag(MakeRemovable))
        return false;
    makeRemovable(at, name);
    return removeRealDirectory(at, name);
}

namespace {

// removeFilesBelow() for the directory `name` in the directory `parent` (a descriptor).
void removeFilesIn(int parent, const QByteArray &name, WorkerPool &pool)
{
    const int fd = retried([&] {
        return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<QByteArray> files;
    std::vector<QByteArray> folders;
    while (const dirent *entry = ::readdir(dir)) {
        const char *raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        bool folder = entry->d_type == DT_DIR;
        struct stat info;
        if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, raw, &info, AT_SYMLINK_NOFOLLOW) == 0)
            folder = S_ISDIR(info.st_mode);
        (folder ? folders : files).emplace_back(raw);
    }
    if (!files.empty()) {
        // The job has a descriptor of the folder of its own, the walk goes on with this one.
        const int jobFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (jobFd >= 0) {
            pool.add([jobFd, files = std::move(files)](const WorkerPool::Context &) {
                for (const QByteArray &file : files)
                    ::unlinkat(jobFd, file.constData(), 0);
                ::close(jobFd);
                return QString();
            });
        }
    }
    for (const QByteArray &folder : folders)
        removeFilesIn(fd, folder, pool);
    ::closedir(dir);
}

} // namespace

void FileTree::removeFilesBelow(const QString &path, WorkerPool &pool)
{
    removeFilesIn(AT_FDCWD, QFile::encodeName(path), pool);
}
