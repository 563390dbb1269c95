#include "treecomparison.h"

#include "interruption.h"
#include "progress.h"
#include "retried.h"
#include "workerpool.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permission bits that a package carries, as Qt's permission flags: read, write and
// execute for owner, group and others (the "user" bits of Qt only mirror one of these for
// whoever runs the program).
constexpr int ModeMask = 0x7077;

// How much of a file is read and compared at a time, per thread and side.
constexpr qint64 ChunkSize = 1 << 20;

// Content is read on at most this many threads, the calling one included.
constexpr int MaxThreads = 4;

enum class Kind { SymLink, Directory, File, Special };

QString kindText(Kind kind)
{
    switch (kind) {
    case Kind::SymLink:
        return QStringLiteral("a symbolic link");
    case Kind::Directory:
        return QStringLiteral("a directory");
    case Kind::File:
        return QStringLiteral("a file");
    case Kind::Special:
        break;
    }
    return QStringLiteral("a special file");
}

// One entry of a directory level: what it is, links not followed, and its permission bits.
struct LevelEntry
{
    QString name;
    QByteArray path; // the entry's path as the file system spells it
    Kind kind = Kind::Special;
    int mode = 0; // Qt's permission flags, within ModeMask; 0 for a link
    qint64 size = 0; // a file's size
};

// A file on both sides, and its path inside the package.
struct FilePair
{
    QByteArray expected;
    QByteArray actual;
    qint64 expectedSize;
    qint64 actualSize;
    QString path;
};

// Every entry of the directory `dir`, hidden ones included; nothing when it cannot be read.
std::vector<LevelEntry> listLevel(const QByteArray &dir)
{
    std::vector<LevelEntry> entries;
    DIR *stream = ::opendir(dir.constData());
    if (!stream)
        return entries;
    const int fd = ::dirfd(stream);
    while (const dirent *found = ::readdir(stream)) {
        const char *raw = found->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        LevelEntry entry;
        const QByteArray rawName(raw);
        entry.name = QFile::decodeName(rawName);
        entry.path = dir + '/' + rawName;
        struct stat info;
        // An entry that vanished or cannot be looked at is neither a file nor a directory.
        if (::fstatat(fd, raw, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) {
                entry.kind = Kind::SymLink;
            } else {
                entry.size = info.st_size;
                entry.kind = S_ISDIR(info.st_mode)   ? Kind::Directory
                             : S_ISREG(info.st_mode) ? Kind::File
                                                     : Kind::Special;
                const mode_t mode = info.st_mode;
                entry.mode = ((mode & S_IRUSR) ? int(QFileDevice::ReadOwner) : 0)
                             | ((mode & S_IWUSR) ? int(QFileDevice::WriteOwner) : 0)
                             | ((mode & S_IXUSR) ? int(QFileDevice::ExeOwner) : 0)
                             | ((mode & S_IRGRP) ? int(QFileDevice::ReadGroup) : 0)
                             | ((mode & S_IWGRP) ? int(QFileDevice::WriteGroup) : 0)
                             | ((mode & S_IXGRP) ? int(QFileDevice::ExeGroup) : 0)
                             | ((mode & S_IROTH) ? int(QFileDevice::ReadOther) : 0)
                             | ((mode & S_IWOTH) ? int(QFileDevice::WriteOther) : 0)
                             | ((mode & S_IXOTH) ? int(QFileDevice::ExeOther) : 0);
            }
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(stream);
    return entries;
}

// A file opened for reading, with the results and texts of QFile: the system's reason as
// Qt words it. (Its size is the one the walk saw a moment before.)
class InputFile
{
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const QByteArray &path)
    {
        m_fd = retried([&] { return ::open(path.constData(), O_RDONLY | O_CLOEXEC); });
        if (m_fd < 0) {
            m_errorString = qt_error_string(errno);
            return false;
        }
        return true;
    }

    // Reads up to `max` bytes, fewer only at the end of the file or on an error; -1 when an
    // error came before anything was read.
    qint64 read(char *buffer, qint64 max)
    {
        qint64 done = 0;
        while (done < max) {
            const ssize_t count = ::read(m_fd, buffer + done, size_t(max - done));
            if (count > 0) {
                done += count;
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                m_errorString = qt_error_string(errno);
                return done > 0 ? done : -1;
            }
        }
        return done;
    }

    QString errorString() const { return m_errorString; }

private:
    int m_fd = -1;
    QString m_errorString;
};


// How a walk over the two trees ended.
struct WalkEnd
{
    QString difference; // the first difference of structure, if the walk came to one
    bool stopped = false; // when the walk was told to stop, or came to a difference
};

// Walks one level of the two trees and descends, depth first in the order of the names,
// handing every file found on both sides to `file` in that order, up to the first
// difference of structure or until `file` answers false.
template <typename FileSink>
WalkEnd walkLevel(const QByteArray &expectedDir, const QByteArray &actualDir,
                  const QString &relative, FileSink &file)
{
    const auto byName = [](const LevelEntry &x, const LevelEntry &y) { return x.name < y.name; };
    std::vector<LevelEntry> expected = listLevel(expectedDir);
    std::vector<LevelEntry> actual = listLevel(actualDir);
    std::sort(expected.begin(), expected.end(), byName);
    std::sort(actual.begin(), actual.end(), byName);
    const auto stop = [](const QString &difference) { return WalkEnd{difference, true}; };

    size_t e = 0;
    size_t a = 0;
    while (e < expected.size() || a < actual.size()) {
        const bool takeExpected =
            a >= actual.size() || (e < expected.size() && expected[e].name < actual[a].name);
        const bool takeActual =
            e >= expected.size() || (a < actual.size() && actual[a].name < expected[e].name);
        if (takeExpected) {
            return stop(QStringLiteral("%1/%2 was packaged but is missing from the package")
                            .arg(relative, expected[e].name));
        }
        if (takeActual) {
            return stop(QStringLiteral("%1/%2 is in the package but was not packaged")
                            .arg(relative, actual[a].name));
        }

        const LevelEntry &want = expected[e++];
        const LevelEntry &got = actual[a++];
        const QString path = relative + QLatin1Char('/') + got.name;
        if (want.kind != got.kind) {
            return stop(QStringLiteral("%1 is %2 in the package but %3 was packaged")
                            .arg(path, kindText(got.kind), kindText(want.kind)));
        }
        if (want.kind != Kind::SymLink && want.mode != got.mode) {
            return stop(
                QStringLiteral("%1 has the permissions %2 in the package but %3 was packaged")
                    .arg(path, QString::number(got.mode, 16), QString::number(want.mode, 16)));
        }
        if (want.kind == Kind::Directory) {
            WalkEnd below = walkLevel(want.path, got.path, path, file);
            if (below.stopped)
                return below;
        } else if (want.kind == Kind::File) {
            if (!file(FilePair{want.path, got.path, want.size, got.size, path}))
                return WalkEnd{QString(), true};
        }
    }
    return WalkEnd();
}

// Answers an empty text when the two files hold the same bytes, else what differs. Gives up,
// with an empty text, once `abandoned` says that the answer is no longer wanted.
template <typename Abandoned>
QString contentDifference(const FilePair &pair, char *want, char *got, const Abandoned &abandoned)
{
    InputFile expected;
    InputFile actual;
    if (!expected.open(pair.expected))
        return QStringLiteral("the packaged file cannot be read (%1)").arg(expected.errorString());
    if (!actual.open(pair.actual))
        return QStringLiteral("it cannot be read (%1)").arg(actual.errorString());
    if (pair.expectedSize != pair.actualSize) {
        return QStringLiteral("it holds %1 bytes where %2 were packaged")
            .arg(pair.actualSize)
            .arg(pair.expectedSize);
    }
    qint64 offset = 0;
    while (offset < pair.expectedSize) {
        // An interrupted run stops within a large file, too.
        if (Interruption::isRequested())
            return Interruption::message();
        if (abandoned())
            return QString();
        // Never more than the size: a file that has been read to its end is not read again
        // to learn that it ends.
        const qint64 wantSize =
            expected.read(want, std::min(ChunkSize, pair.expectedSize - offset));
        if (wantSize < 0)
            return QStringLiteral("the packaged file cannot be read (%1)").arg(expected.errorString());
        if (wantSize == 0)
            break;
        const qint64 gotSize = std::max<qint64>(actual.read(got, wantSize), 0);
        if (gotSize != wantSize || std::memcmp(want, got, size_t(wantSize)) != 0) {
            qint64 at = 0;
            while (at < gotSize && got[at] == want[at])
                ++at;
            return QStringLiteral("its content differs from the packaged file at byte %1")
                .arg(offset + at);
        }
        offset += wantSize;
        Progress::advance(wantSize);
    }
    return QString();
}

// The comparison of the files' contents, on the threads of a WorkerPool while the calling
// thread walks the trees, and on the calling thread too. Only the difference with the lowest
// number in the walk's order counts, so a file after one already found different is not
// compared to its end, and the walk stops there. At most QueueLimit files wait, and each
// worker reads with two buffers of ChunkSize bytes.
class ContentComparison
{
public:
    static constexpr size_t QueueLimit = 8192;

    ContentComparison()
        : m_buffers(makeBuffers()), m_pool(unsigned(m_buffers.size() - 1), QueueLimit)
    {
    }

    // Adds the next file of the walk; false once a difference has been found, after which
    // no further file is wanted.
    bool add(FilePair &&pair)
    {
        return m_pool.add([this, pair = std::move(pair)](const WorkerPool::Context &context) {
            char *buffer = m_buffers[context.worker].get();
            const QString difference = contentDifference(pair, buffer, buffer + ChunkSize,
                                                         [&] { return context.abandoned(); });
            return difference.isEmpty() ? difference : pair.path + QStringLiteral(": ") + difference;
        });
    }

    // Compares what is left and answers the first difference as "path: what differs"; an
    // empty text when every file holds the same bytes.
    QString finish() { return m_pool.finish(); }

private:
    // Made before any thread starts, so that no thread ever fails to get its memory; fewer
    // than hoped for when memory is short, and then fewer threads compare every file.
    static std::vector<std::unique_ptr<char[]>> makeBuffers()
    {
        const int threads = qBound(1, QThread::idealThreadCount(), MaxThreads);
        std::vector<std::unique_ptr<char[]>> buffers;
        buffers.emplace_back(new char[2 * ChunkSize]);
        try {
            while (buffers.size() < size_t(threads))
                buffers.emplace_back(new char[2 * ChunkSize]);
        } catch (const std::bad_alloc &) {
        }
        return buffers;
    }

    const std::vector<std::unique_ptr<char[]>> m_buffers;
    WorkerPool m_pool;
};

} // namespace

QString TreeComparison::firstDifference(const QString &expectedDir, const QString &actualDir,
                                        const QString &relative)
{
    ContentComparison contents;
    const auto file = [&contents](FilePair &&pair) { return contents.add(std::move(pair)); };
    const WalkEnd end = walkLevel(QFile::encodeName(expectedDir), QFile::encodeName(actualDir),
                                  relative, file);
    // Every file handed over lies before where the walk ended: a difference in one of them
    // comes first.
    const QString content = contents.finish();
    return content.isEmpty() ? end.difference : content;
}
