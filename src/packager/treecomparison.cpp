#include "treecomparison.h"

#include "interruption.h"
#include "progress.h"
#include "retried.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifdef Q_OS_UNIX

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

#else

std::vector<LevelEntry> listLevel(const QByteArray &dir)
{
    const QFileInfoList infos = QDir(QFile::decodeName(dir))
                                    .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                       | QDir::NoDotAndDotDot,
                                                   QDir::NoSort);
    std::vector<LevelEntry> entries;
    for (const QFileInfo &info : infos) {
        LevelEntry entry;
        entry.name = info.fileName();
        entry.path = QFile::encodeName(info.absoluteFilePath());
        if (info.isSymLink()) {
            entry.kind = Kind::SymLink;
        } else {
            entry.kind = info.isDir() ? Kind::Directory : info.isFile() ? Kind::File : Kind::Special;
            entry.mode = int(info.permissions()) & ModeMask;
            entry.size = info.size();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

class InputFile
{
public:
    bool open(const QByteArray &path)
    {
        m_file.setFileName(QFile::decodeName(path));
        return m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 read(char *buffer, qint64 max) { return m_file.read(buffer, max); }
    QString errorString() const { return m_file.errorString(); }

private:
    QFile m_file;
};

#endif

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

// The comparison of the files' contents, on helper threads while the calling thread walks
// the trees, and on the calling thread too once it has walked them. The files are numbered
// in the walk's order and taken in that order; only the difference with the lowest number
// counts, so a file after one already found different is not compared to its end, and the
// walk stops there. At most QueueLimit files wait, and each thread reads with two buffers of
// ChunkSize bytes.
class ContentComparison
{
public:
    static constexpr size_t QueueLimit = 8192;

    ContentComparison()
    {
        const int threads = qBound(1, QThread::idealThreadCount(), MaxThreads);
        // Made here, before any thread starts, so that no thread ever fails to get its memory.
        m_buffers.emplace_back(new char[2 * ChunkSize]);
        try {
            while (m_buffers.size() < size_t(threads))
                m_buffers.emplace_back(new char[2 * ChunkSize]);
        } catch (const std::bad_alloc &) {
            // Fewer threads than hoped for: the ones there are compare every file.
        }
        try {
            for (size_t i = 1; i < m_buffers.size(); ++i)
                m_helpers.emplace_back([this, i] { work(i); });
        } catch (const std::system_error &) {
        }
    }

    // Waits for the helpers; when the comparison did not finish, they leave the rest.
    ~ContentComparison()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_closed)
                m_first = 0;
            m_closed = true;
        }
        m_wake.notify_all();
        for (std::thread &helper : m_helpers)
            helper.join();
    }

    ContentComparison(const ContentComparison &) = delete;
    ContentComparison &operator=(const ContentComparison &) = delete;

    // Adds the next file of the walk; false once a difference has been found, after which
    // no further file is wanted. While QueueLimit files wait, the calling thread compares
    // the first of them itself.
    bool add(FilePair &&pair)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_first != NoDifference)
            return false;
        m_queue.push_back(Item{m_added++, std::move(pair)});
        lock.unlock();
        m_wake.notify_one();
        while (takeAndCompare(0, QueueLimit)) {
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_first == NoDifference;
    }

    // Compares what is left, with the helpers, and answers the first difference as
    // "path: what differs"; an empty text when every file holds the same bytes.
    QString finish()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_wake.notify_all();
        while (takeAndCompare(0, 0)) {
        }
        for (std::thread &helper : m_helpers)
            helper.join();
        m_helpers.clear();
        if (m_failure)
            std::rethrow_exception(m_failure);
        return m_firstDifference;
    }

private:
    static constexpr size_t NoDifference = std::numeric_limits<size_t>::max();

    struct Item
    {
        size_t index;
        FilePair pair;
    };

    // A helper's loop: compares files as they come until the walk has ended and nothing is
    // left.
    void work(size_t thread)
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_closed; });
                if (m_queue.empty())
                    return;
            }
            takeAndCompare(thread, 0);
        }
    }

    // Takes the first waiting file when more than `waiting` files wait, and compares it with
    // the buffers of `thread`; false when none was taken.
    bool takeAndCompare(size_t thread, size_t waiting)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_queue.size() <= waiting)
            return false;
        const Item item = std::move(m_queue.front());
        m_queue.pop_front();
        if (item.index > m_first)
            return true;
        lock.unlock();

        const auto abandoned = [&] {
            const std::lock_guard<std::mutex> guard(m_mutex);
            return m_first < item.index;
        };
        QString difference;
        try {
            char *buffer = m_buffers[thread].get();
            difference = contentDifference(item.pair, buffer, buffer + ChunkSize, abandoned);
            if (!difference.isEmpty())
                difference = item.pair.path + QStringLiteral(": ") + difference;
        } catch (...) {
            // (Out of memory.) No answer can be given: everything else stops too.
            lock.lock();
            if (!m_failure)
                m_failure = std::current_exception();
            m_first = 0;
            return true;
        }
        if (!difference.isEmpty()) {
            lock.lock();
            if (item.index < m_first) {
                m_first = item.index;
                m_firstDifference = std::move(difference);
            }
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    size_t m_added = 0;
    bool m_closed = false;
    size_t m_first = NoDifference; // the number of the first file found different
    QString m_firstDifference;
    std::exception_ptr m_failure;
    std::vector<std::unique_ptr<char[]>> m_buffers;
    std::vector<std::thread> m_helpers;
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
