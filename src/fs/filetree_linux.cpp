// The tree operations with the kernel's own calls (Linux).

#include "filetree.h"

#include "interruption.h"
#include "progress.h"
#include "retried.h"
#include "workerpool.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
        while (from < end) {
            char buffer[256 * 1024];
            const ssize_t wanted = ssize_t(std::min<off_t>(end - from, off_t(sizeof buffer)));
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
            char buffer[256 * 1024];
            copied = retried([&] { return ::read(in, buffer, sizeof buffer); });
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

// Removes the real directory `path` with everything below it, as FileTree::removeDirectory
// says. Only the names are read from the directory (raw, as the file system spells them);
// a type is looked up only where the listing does not give it.
bool removeRealDirectory(const QByteArray &path)
{
    std::vector<RemovalEntry> entries;
    if (DIR *dir = ::opendir(path.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const char *raw = entry->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
                continue;
            const QByteArray rawName(raw);
            const QByteArray entryPath = path + '/' + rawName;
            unsigned char type = entry->d_type;
            struct stat info;
            if (type == DT_UNKNOWN && ::lstat(entryPath.constData(), &info) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            bool sortsAsDirectory = type == DT_DIR;
            if (type == DT_LNK)
                sortsAsDirectory =
                    ::stat(entryPath.constData(), &info) == 0 && S_ISDIR(info.st_mode);
            entries.push_back(
                {rawName, QFile::decodeName(rawName), type == DT_DIR, sortsAsDirectory});
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), [](const RemovalEntry &a, const RemovalEntry &b) {
        if (a.sortsAsDirectory != b.sortsAsDirectory)
            return a.sortsAsDirectory;
        return a.name.compare(b.name) < 0;
    });

    for (const RemovalEntry &entry : entries) {
        const QByteArray entryPath = path + '/' + entry.rawName;
        const bool removed = entry.directory ? removeRealDirectory(entryPath)
                                             : ::unlink(entryPath.constData()) == 0;
        if (!removed)
            return false;
    }
    return ::rmdir(path.constData()) == 0;
}

// The system's reason for the last failed call, as text.
QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

bool FileTree::listEntries(const QString &path, QVector<Entry> *entries, QString *error)
{
    const QByteArray directory = QFile::encodeName(path);
    DIR *dir = ::opendir(directory.constData());
    if (!dir) {
        *error = QStringLiteral("Could not read the directory %1: %2").arg(path, systemError(errno));
        return false;
    }
    entries->clear();
    errno = 0;
    while (const dirent *found = ::readdir(dir)) {
        const char *raw = found->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        Entry entry;
        entry.rawName = QByteArray(raw);
        entry.name = QFile::decodeName(entry.rawName);
        entry.validName = QFile::encodeName(entry.name) == entry.rawName;
        const QByteArray entryPath = directory + '/' + entry.rawName;

        const auto typeOf = [](mode_t mode) {
            return S_ISREG(mode) ? RegularFile
                   : S_ISDIR(mode) ? Directory
                   : S_ISLNK(mode) ? Link
                                   : Special;
        };
        struct stat info;
        switch (found->d_type) {
        case DT_REG:
            entry.type = RegularFile;
            break;
        case DT_DIR:
            entry.type = Directory;
            break;
        case DT_LNK:
            entry.type = Link;
            break;
        case DT_UNKNOWN:
            if (::lstat(entryPath.constData(), &info) == 0) {
                entry.type = typeOf(info.st_mode);
            } else {
                entry.type = Unreachable;
                entry.problem = systemError(errno);
            }
            break;
        default:
            entry.type = Special;
            break;
        }
        entry.target = entry.type;
        if (entry.type == Link) {
            // Only looked at, never opened: a link may lead to a FIFO or a device.
            if (::stat(entryPath.constData(), &info) == 0) {
                entry.target = typeOf(info.st_mode);
            } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                entry.target = Missing;
            } else {
                entry.target = Unreachable;
                entry.problem = systemError(errno);
            }
        }
        entries->append(entry);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        *error = QStringLiteral("Could not read the directory %1: %2").arg(path, systemError(readError));
        return false;
    }
    return true;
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

bool FileTree::removeDirectory(const QString &path)
{
    return removeRealDirectory(QFile::encodeName(path));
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
