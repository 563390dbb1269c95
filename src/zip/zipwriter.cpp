// The zip records are written here rather than through a zip library. minizip, the one at
// hand, can store data compressed elsewhere through its raw calls, but it takes one entry at
// a time from one thread, goes back over every local header to patch it, and decides itself
// about zip64 records and extra fields, which a reproducible archive must control; the few
// records of a plain archive (local header, central directory entry, end records, zip64 where
// sizes or counts need it) are short. Every local header carries the CRC and both sizes (no
// data descriptors): small files are compressed in memory on worker threads before their
// turn (or by the writer itself when there are only a few); a large file is read by the writer and deflated in pieces by helper threads, and the
// writer then goes back to complete its local header.

#include "zipwriter.h"

#include "ziperror.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t zip64Tag = 0x0001;
constexpr std::uint16_t timestampTag = 0x5455;
constexpr std::uint32_t max32 = 0xffffffffu;
constexpr std::uint16_t max16 = 0xffffu;
// Made by Unix (3), format version 3.0, as Info-ZIP's zip says.
constexpr std::uint16_t madeBy = (3u << 8) | 30u;
constexpr std::uint16_t utf8Flag = 1u << 11;
constexpr std::size_t chunkSize = 1u << 20;
// Small files to read and deflate for each further compressing thread.
constexpr std::uint64_t bytesPerThread = 512u * 1024;

const char *const builtInStoredSuffixes[] = {
    ".epy", ".vellapp", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".ogg", ".mp3",
    ".mp4", ".m4a", ".zip", ".gz",  ".xz",  ".bz2",  ".7z",  ".zst"};

void le16(std::vector<unsigned char> &out, std::uint16_t value)
{
    out.push_back(value & 0xff);
    out.push_back(value >> 8);
}

void le32(std::vector<unsigned char> &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((value >> (8 * i)) & 0xff);
}

void le64(std::vector<unsigned char> &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back((value >> (8 * i)) & 0xff);
}

bool validUtf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = text[i];
        int more = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            more = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= text.size())
            return false;
        for (int k = 1; k <= more; ++k) {
            const unsigned char next = text[i + k];
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += more + 1;
    }
    return true;
}

// MS-DOS date and time, as Info-ZIP's zip stores them: odd seconds rounded up, years outside
// 1980 to 2107 clamped. In local time, as Info-ZIP does, or in UTC, which gives the same
// bytes in every time zone.
std::uint32_t dosDateTime(std::int64_t seconds, bool utc)
{
    const time_t even = time_t((seconds + 1) & ~std::int64_t(1));
    struct tm local;
    if (!(utc ? gmtime_r(&even, &local) : localtime_r(&even, &local)) || local.tm_year < 80)
        return (1u << 21) | (1u << 16);
    if (local.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (std::uint32_t(local.tm_year - 80) << 25) | (std::uint32_t(local.tm_mon + 1) << 21)
           | (std::uint32_t(local.tm_mday) << 16) | (std::uint32_t(local.tm_hour) << 11)
           | (std::uint32_t(local.tm_min) << 5) | (std::uint32_t(local.tm_sec) >> 1);
}

std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

// Reads exactly `size` bytes from `fd` into `buffer` (a file that is shorter or longer than
// it was when listed is an error); returns 0 or the errno of the failure.
int readWhole(int fd, unsigned char *buffer, std::uint64_t size)
{
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, std::min<std::uint64_t>(size - done, 1u << 30));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return -1;
        done += std::uint64_t(n);
    }
    unsigned char extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    return n == 0 ? 0 : -1;
}

std::string readFailure(const std::string &path, int error)
{
    if (error < 0)
        return "file changed size while being zipped: " + path;
    return "could not read: " + systemReason(path, error);
}

// Bytes that are written over before they are read: unlike a vector's, they are not zeroed
// first.
class Buffer
{
public:
    Buffer() = default;
    explicit Buffer(std::size_t size)
        : m_bytes(size > 0 ? new unsigned char[size] : nullptr), m_size(size), m_capacity(size)
    {
    }

    unsigned char *data() { return m_bytes.get(); }
    const unsigned char *data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }

    // At least `size` bytes, the earlier content not kept; the memory is reused when it is
    // large enough.
    void makeRoom(std::size_t size)
    {
        if (size > m_capacity) {
            m_bytes.reset(new unsigned char[size]);
            m_capacity = size;
        }
        m_size = size;
    }

    // A buffer holding exactly the first `size` bytes of this one.
    Buffer copy(std::size_t size) const
    {
        Buffer result(size);
        if (size > 0)
            std::memcpy(result.data(), data(), size);
        return result;
    }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// One file compressed (or kept as it is) in memory, waiting for its turn.
struct Compressed
{
    bool ready = false;
    Buffer data;
    std::uint32_t crc = 0;
    bool deflated = false;
    // Bytes of the memory budget this result still holds.
    std::uint64_t held = 0;
    std::string error;
};

// What one compressing thread keeps from file to file: libdeflate's compressor, made when the
// first file is to be deflated, and the room for the deflated bytes.
class CompressorState
{
public:
    explicit CompressorState(int level) : m_level(level) {}
    ~CompressorState()
    {
        if (m_compressor)
            libdeflate_free_compressor(m_compressor);
    }
    CompressorState(const CompressorState &) = delete;
    CompressorState &operator=(const CompressorState &) = delete;

    // Null when the level stores everything (or there was no memory for a compressor: the
    // files are stored then).
    libdeflate_compressor *compressor()
    {
        if (!m_made && m_level > 0) {
            m_made = true;
            m_compressor = libdeflate_alloc_compressor(m_level);
        }
        return m_compressor;
    }

    Buffer &output() { return m_output; }

private:
    const int m_level;
    libdeflate_compressor *m_compressor = nullptr;
    bool m_made = false;
    Buffer m_output;
};

// Compresses the small files in the listing's order, within the memory budget; the writer
// takes the results in that same order. With more than one thread, the files are compressed
// on worker threads ahead of the writer; with one, each is compressed by the writer itself
// when its turn comes, which for an app of a few small files costs no thread start at all.
class CompressorPool
{
public:
    CompressorPool(const std::vector<ZipEntry> &entries, const std::vector<std::size_t> &jobs,
                   const std::vector<bool> &store, int level, unsigned threads,
                   std::atomic<std::uint64_t> &done)
        : m_entries(entries), m_jobs(jobs), m_store(store), m_level(level), m_done(done),
          m_results(entries.size()), m_writerState(level)
    {
        threads = std::min<unsigned>(threads, unsigned(jobs.size()));
        if (threads <= 1)
            return;
        for (unsigned i = 0; i < threads; ++i) {
            // The system may refuse a thread (a process limit, no memory for its stack): the
            // threads there are do the work, or the writer itself when there are none.
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                break;
            }
        }
    }

    ~CompressorPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (auto &thread : m_threads)
            thread.join();
    }

    // Waits for entry `index` and hands its result over; the caller releases it with done().
    Compressed take(std::size_t index)
    {
        if (m_threads.empty())
            return compressGuarded(index, m_writerState);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_results[index].ready; });
        Compressed result = std::move(m_results[index]);
        m_results[index] = Compressed();
        return result;
    }

    void release(std::uint64_t bytes)
    {
        if (m_threads.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inUse -= bytes;
        }
        m_changed.notify_all();
    }

private:
    std::uint64_t need(std::size_t index) const
    {
        const std::uint64_t size = m_entries[index].size;
        return m_store[index] || size == 0 ? size : 2 * size;
    }

    void work()
    {
        CompressorState state(m_level);
        for (;;) {
            std::size_t index;
            std::uint64_t reserved;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Jobs are taken in order, so the one the writer waits for always finds the
                // budget empty: every result before it has been written and released.
                m_changed.wait(lock, [&] {
                    return m_stop || m_next == m_jobs.size() || m_inUse == 0
                           || m_inUse + need(m_jobs[m_next]) <= ZipWriter::memoryBudget;
                });
                if (m_stop || m_next == m_jobs.size())
                    return;
                index = m_jobs[m_next++];
                reserved = need(index);
                m_inUse += reserved;
            }
            Compressed result = compressGuarded(index, state);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                result.held = result.data.size();
                m_inUse -= reserved - result.held;
                result.ready = true;
                m_results[index] = std::move(result);
            }
            m_changed.notify_all();
        }
    }

    Compressed compressGuarded(std::size_t index, CompressorState &state)
    {
        try {
            return compress(index, state);
        } catch (const std::bad_alloc &) {
            Compressed result;
            result.error = "out of memory while compressing " + m_entries[index].path;
            return result;
        }
    }

    Compressed compress(std::size_t index, CompressorState &state)
    {
        const ZipEntry &entry = m_entries[index];
        Compressed result;
        if (entry.link) {
            result.data = Buffer(entry.linkTarget.size());
            if (!entry.linkTarget.empty())
                std::memcpy(result.data.data(), entry.linkTarget.data(), entry.linkTarget.size());
            result.crc = libdeflate_crc32(0, result.data.data(), result.data.size());
            return result;
        }
        const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result.error = "could not open for reading: " + systemReason(entry.path, errno);
            return result;
        }
        Buffer raw(entry.size);
        const int error = readWhole(fd, raw.data(), entry.size);
        ::close(fd);
        if (error != 0) {
            result.error = readFailure(entry.path, error);
            return result;
        }
        result.crc = libdeflate_crc32(0, raw.data(), raw.size());
        m_done += entry.size;
        if (!m_store[index] && entry.size > 1) {
            if (libdeflate_compressor *compressor = state.compressor()) {
                // Output that would not be smaller than the file does not fit: stored then.
                Buffer &out = state.output();
                out.makeRoom(entry.size - 1);
                const std::size_t size = libdeflate_deflate_compress(
                    compressor, raw.data(), raw.size(), out.data(), out.size());
                if (size > 0) {
                    result.data = out.copy(size);
                    result.deflated = true;
                    return result;
                }
            }
        }
        result.data = std::move(raw);
        return result;
    }

    const std::vector<ZipEntry> &m_entries;
    const std::vector<std::size_t> &m_jobs;
    const std::vector<bool> &m_store;
    const int m_level;
    std::atomic<std::uint64_t> &m_done;
    std::vector<Compressed> m_results;
    // The writer's own, when it compresses the files itself.
    CompressorState m_writerState;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    std::uint64_t m_inUse = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Prints "progress <done> <total>" lines and Info-ZIP's dots while the archive is written.
class ProgressTicker
{
public:
    ProgressTicker(const ZipOptions &options, std::atomic<std::uint64_t> &done,
                   std::uint64_t total, std::mutex &output)
        : m_options(options), m_done(done), m_total(total), m_output(output)
    {
        if (!wanted())
            return;
        // Without a thread of its own (the system refused one) only the last line comes.
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
        }
    }

    ~ProgressTicker() { stop(); }

    // The last line, once everything is written.
    void finish()
    {
        stop();
        if (!wanted())
            return;
        std::lock_guard<std::mutex> lock(m_output);
        tick(true);
    }

private:
    bool wanted() const { return m_options.progress || (m_options.dots && !m_options.quiet); }

    // Ends the ticking thread; false when there was none.
    bool stop()
    {
        if (!m_thread.joinable())
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        return true;
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(400), [&] { return m_stop; })) {
            std::lock_guard<std::mutex> output(m_output);
            tick(false);
        }
    }

    void tick(bool last)
    {
        const std::uint64_t done = m_done.load();
        if (m_options.dots && !m_options.quiet) {
            const std::uint64_t dots = done / m_options.dotSize;
            for (; m_dots < dots; ++m_dots)
                std::fputc('.', stdout);
            if (last && m_dots > 0)
                std::fputc('\n', stdout);
        }
        if (m_options.progress)
            std::printf("progress %llu %llu\n", static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(m_total));
        std::fflush(stdout);
    }

    const ZipOptions &m_options;
    std::atomic<std::uint64_t> &m_done;
    const std::uint64_t m_total;
    std::mutex &m_output;
    std::uint64_t m_dots = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

ZipWriter::ZipWriter(const ZipOptions &options, int fd, const std::string &path)
    : m_options(options), m_fd(fd), m_path(path)
{
    // The buffer grows to at most chunkSize as the archive needs it: an app of a few small
    // files never maps (and unmaps) a whole chunk.
}

bool ZipWriter::storedBySuffix(const std::string &name, const std::vector<std::string> &extra)
{
    const std::string lowerName = lower(name);
    auto endsWith = [&](const std::string &suffix) {
        const std::string lowerSuffix = lower(suffix);
        return lowerName.size() >= lowerSuffix.size()
               && lowerName.compare(lowerName.size() - lowerSuffix.size(), lowerSuffix.size(),
                                    lowerSuffix) == 0;
    };
    for (const char *suffix : builtInStoredSuffixes) {
        if (endsWith(suffix))
            return true;
    }
    return std::any_of(extra.begin(), extra.end(), endsWith);
}

void ZipWriter::put(const void *data, std::size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    m_offset += size;
    if (m_buffer.size() + size > chunkSize) {
        flush();
        if (size >= chunkSize) {
            std::size_t done = 0;
            while (done < size) {
                const ssize_t n = ::write(m_fd, bytes + done, size - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw ZipError(ZipExit::CannotWrite, "could not write " + systemReason(m_path, errno));
                done += std::size_t(n);
            }
            return;
        }
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + size);
}

void ZipWriter::flush()
{
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ZipError(ZipExit::CannotWrite, "could not write " + systemReason(m_path, errno));
        done += std::size_t(n);
    }
    m_buffer.clear();
}

void ZipWriter::seekTo(std::uint64_t offset)
{
    flush();
    if (::lseek(m_fd, off_t(offset), SEEK_SET) < 0)
        throw ZipError(ZipExit::CannotWrite, "could not seek in " + systemReason(m_path, errno));
    m_offset = offset;
}

std::int64_t ZipWriter::storedTime(const ZipEntry &entry) const
{
    if (m_options.sourceDateEpoch)
        return std::min(entry.mtime, *m_options.sourceDateEpoch);
    return entry.mtime;
}

std::uint32_t ZipWriter::dosTime(const ZipEntry &entry) const
{
    // A reproducible archive must not depend on the time zone it was made in; its readers
    // take the exact time from the extra field.
    return dosDateTime(storedTime(entry), m_options.sourceDateEpoch.has_value());
}

void ZipWriter::appendTimeExtra(std::vector<unsigned char> &extra, const ZipEntry &entry) const
{
    // The modification time in seconds since 1970 (UTC), where it fits in 32 bits: unzip
    // restores it exactly, in any time zone.
    const std::int64_t time = storedTime(entry);
    if (m_options.noExtras || time < INT32_MIN || time > INT32_MAX)
        return;
    le16(extra, timestampTag);
    le16(extra, 5);
    extra.push_back(1);
    le32(extra, std::uint32_t(std::int32_t(time)));
}

std::uint16_t ZipWriter::flagsFor(const ZipEntry &entry, std::uint16_t method) const
{
    std::uint16_t flags = validUtf8(entry.name) ? utf8Flag : 0;
    // Deflate's option bits, as Info-ZIP sets them for its levels.
    if (method == 8) {
        if (m_options.level >= 8)
            flags |= 2;
        else if (m_options.level == 2)
            flags |= 4;
        else if (m_options.level == 1)
            flags |= 6;
    }
    return flags;
}

std::vector<unsigned char> ZipWriter::localHeader(const ZipEntry &entry, const Written &written,
                                                  bool zip64) const
{
    std::vector<unsigned char> extra;
    if (zip64) {
        // In a local header the zip64 field holds both sizes.
        le16(extra, zip64Tag);
        le16(extra, 16);
        le64(extra, written.size);
        le64(extra, written.compressedSize);
    }
    appendTimeExtra(extra, entry);
    std::vector<unsigned char> header;
    le32(header, localSignature);
    le16(header, written.versionNeeded);
    le16(header, written.flags);
    le16(header, written.method);
    le32(header, dosTime(entry));
    le32(header, written.crc);
    le32(header, zip64 ? max32 : std::uint32_t(written.compressedSize));
    le32(header, zip64 ? max32 : std::uint32_t(written.size));
    le16(header, std::uint16_t(entry.name.size()));
    le16(header, std::uint16_t(extra.size()));
    header.insert(header.end(), entry.name.begin(), entry.name.end());
    header.insert(header.end(), extra.begin(), extra.end());
    return header;
}

void ZipWriter::announce(const ZipEntry &entry, const Written &written)
{
    if (m_options.quiet)
        return;
    const unsigned percent =
        written.size == 0 || written.compressedSize >= written.size
            ? 0
            : unsigned((100 * (written.size - written.compressedSize) + written.size / 2)
                       / written.size);
    std::printf("  adding: %s (%s %u%%)\n", entry.name.c_str(),
                written.method == 8 ? "deflated" : "stored", percent);
}

std::uint64_t ZipWriter::streamFile(const ZipEntry &entry, bool compress, bool count,
                                    std::uint32_t &crc)
{
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ZipError(ZipExit::CannotRead,
                       "could not open for reading: " + systemReason(entry.path, errno));
    std::unique_ptr<int, void (*)(int *)> closer(new int(fd), [](int *f) {
        ::close(*f);
        delete f;
    });
    if (compress)
        return deflateInParallel(fd, entry, count, crc);
    std::vector<unsigned char> in(chunkSize);
    const std::uint64_t start = m_offset;
    std::uint64_t done = 0;
    crc = 0;
    while (done < entry.size) {
        const std::uint64_t want = std::min<std::uint64_t>(chunkSize, entry.size - done);
        std::uint64_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, in.data() + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw ZipError(ZipExit::CannotRead, readFailure(entry.path, n < 0 ? errno : -1));
            got += std::uint64_t(n);
        }
        done += got;
        crc = libdeflate_crc32(crc, in.data(), got);
        if (count && m_done)
            *m_done += got;
        put(in.data(), got);
    }
    unsigned char extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0)
        throw ZipError(ZipExit::CannotRead, readFailure(entry.path, n < 0 ? errno : -1));
    return m_offset - start;
}

namespace {

// Large files are deflated in pieces of 1 MiB on up to 8 threads, with zlib (libdeflate has
// no dictionary to chain pieces with). One piece of a large file, deflated on its own thread into a part of the file's single
// deflate stream: it starts from the last 32 KiB before it as its dictionary and ends on a
// byte boundary (sync flush), or ends the stream when it is the last piece.
struct Piece
{
    std::vector<unsigned char> in;
    std::vector<unsigned char> dictionary;
    std::vector<unsigned char> out;
    bool last = false;
    bool ok = false;
};

void deflatePiece(Piece &piece, int level)
{
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    if (!piece.dictionary.empty())
        deflateSetDictionary(&stream, piece.dictionary.data(), uInt(piece.dictionary.size()));
    piece.out.resize(deflateBound(&stream, uLong(piece.in.size())) + 64);
    stream.next_in = piece.in.data();
    stream.avail_in = uInt(piece.in.size());
    std::size_t produced = 0;
    int status;
    for (;;) {
        stream.next_out = piece.out.data() + produced;
        stream.avail_out = uInt(piece.out.size() - produced);
        status = deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
        produced = piece.out.size() - stream.avail_out;
        if (status == Z_STREAM_ERROR || (piece.last && status == Z_STREAM_END)
            || (!piece.last && stream.avail_out > 0))
            break;
        piece.out.resize(piece.out.size() * 2);
    }
    piece.out.resize(produced);
    piece.ok = status != Z_STREAM_ERROR && stream.avail_in == 0;
    deflateEnd(&stream);
}

} // namespace

std::uint64_t ZipWriter::deflateInParallel(int fd, const ZipEntry &entry, bool count,
                                           std::uint32_t &crc)
{
    constexpr std::size_t window = 32 * 1024;
    // Pieces of a fixed size, each deflated the same way whatever the number of threads: the
    // archive's bytes do not depend on it.
    const std::size_t width = std::max(1u, std::min(m_streamThreads, 8u));
    std::vector<Piece> current(width);
    std::vector<Piece> next(width);
    std::vector<unsigned char> tail;
    std::uint64_t done = 0;
    crc = 0;
    // Reads the next pieces of the file (at most `width`); returns how many.
    auto readPieces = [&](std::vector<Piece> &pieces) {
        std::size_t n = 0;
        for (; n < pieces.size() && done < entry.size; ++n) {
            Piece &piece = pieces[n];
            piece.in.resize(std::min<std::uint64_t>(chunkSize, entry.size - done));
            std::size_t got = 0;
            while (got < piece.in.size()) {
                const ssize_t r = ::read(fd, piece.in.data() + got, piece.in.size() - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    throw ZipError(ZipExit::CannotRead, readFailure(entry.path, r < 0 ? errno : -1));
                got += std::size_t(r);
            }
            done += got;
            piece.last = done == entry.size;
            if (piece.last) {
                unsigned char extra;
                ssize_t r;
                do {
                    r = ::read(fd, &extra, 1);
                } while (r < 0 && errno == EINTR);
                if (r != 0)
                    throw ZipError(ZipExit::CannotRead, readFailure(entry.path, r < 0 ? errno : -1));
            }
            piece.dictionary = tail;
            tail.assign(piece.in.end() - std::ptrdiff_t(std::min(window, piece.in.size())),
                        piece.in.end());
            crc = libdeflate_crc32(crc, piece.in.data(), piece.in.size());
            if (count && m_done)
                *m_done += got;
        }
        return n;
    };
    const std::uint64_t start = m_offset;
    std::size_t n = readPieces(current);
    while (n > 0) {
        std::vector<std::thread> threads;
        struct Joiner
        {
            std::vector<std::thread> &threads;
            ~Joiner()
            {
                for (auto &thread : threads)
                    thread.join();
            }
        } joiner{threads};
        for (std::size_t i = 0; i < n; ++i) {
            // A piece whose thread the system refuses is deflated here.
            try {
                threads.emplace_back(deflatePiece, std::ref(current[i]), m_options.level);
            } catch (const std::system_error &) {
                deflatePiece(current[i], m_options.level);
            }
        }
        // The next pieces are read while these are deflated.
        const std::size_t following = readPieces(next);
        for (auto &thread : threads)
            thread.join();
        threads.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!current[i].ok)
                throw ZipError(ZipExit::CannotWrite, "could not compress " + entry.path);
            put(current[i].out.data(), current[i].out.size());
        }
        std::swap(current, next);
        n = following;
    }
    return m_offset - start;
}

void ZipWriter::writeStreamed(const ZipEntry &entry, Written &written)
{
    const bool zip64 = entry.size >= max32;
    bool compress = m_options.level > 0 && !storedBySuffix(entry.name, m_options.storedSuffixes);
    written.size = entry.size;
    written.method = compress ? 8 : 0;
    written.versionNeeded = zip64 || written.offset >= max32 ? 45 : compress ? 20 : 10;
    written.flags = flagsFor(entry, written.method);
    const std::vector<unsigned char> placeholder = localHeader(entry, written, zip64);
    put(placeholder.data(), placeholder.size());
    const std::uint64_t dataStart = m_offset;
    written.compressedSize = streamFile(entry, compress, true, written.crc);
    if (compress && written.compressedSize >= written.size) {
        // Deflate did not make it smaller: the file is stored instead.
        seekTo(dataStart);
        compress = false;
        written.method = 0;
        written.versionNeeded = zip64 || written.offset >= max32 ? 45 : 10;
        written.flags = flagsFor(entry, 0);
        written.compressedSize = streamFile(entry, false, false, written.crc);
    }
    const std::vector<unsigned char> header = localHeader(entry, written, zip64);
    flush();
    std::size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ::pwrite(m_fd, header.data() + done, header.size() - done,
                                   off_t(written.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ZipError(ZipExit::CannotWrite, "could not write " + systemReason(m_path, errno));
        done += std::size_t(n);
    }
}

void ZipWriter::write(const std::vector<ZipEntry> &entries)
{
    std::uint64_t total = 0;
    std::uint64_t jobBytes = 0;
    std::vector<std::size_t> jobs;
    std::vector<bool> store(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries[i];
        if (entry.directory)
            continue;
        total += entry.size;
        store[i] = m_options.level == 0 || storedBySuffix(entry.name, m_options.storedSuffixes);
        if (entry.size <= m_options.streamThreshold || entry.link) {
            jobs.push_back(i);
            jobBytes += entry.size;
        }
    }
    unsigned threads = m_options.threads;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    m_streamThreads = threads;
    // Unless told how many, the small files get no more threads than they give work: starting
    // a thread with its compressor costs about as much as deflating tens of kilobytes, and an
    // app of a few small files is zipped soonest by the writer alone.
    if (m_options.threads == 0)
        threads = unsigned(std::min<std::uint64_t>(threads, 1 + jobBytes / bytesPerThread));

    std::atomic<std::uint64_t> done{0};
    std::mutex output;
    ProgressTicker ticker(m_options, done, total, output);
    CompressorPool pool(entries, jobs, store, m_options.level, threads, done);
    // The streamed files count their bytes into the same total.
    m_done = &done;

    std::vector<Written> written(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries[i];
        Written &record = written[i];
        record.offset = m_offset;
        if (entry.directory) {
            record.versionNeeded = record.offset >= max32 ? 45 : 20;
            record.flags = flagsFor(entry, 0);
            const auto header = localHeader(entry, record, false);
            put(header.data(), header.size());
        } else if (entry.size > m_options.streamThreshold && !entry.link) {
            writeStreamed(entry, record);
        } else {
            Compressed result = pool.take(i);
            if (!result.error.empty())
                throw ZipError(ZipExit::CannotRead, result.error);
            record.crc = result.crc;
            record.size = entry.size;
            record.compressedSize = result.data.size();
            record.method = result.deflated ? 8 : 0;
            record.versionNeeded = record.offset >= max32 ? 45 : result.deflated ? 20 : 10;
            record.flags = flagsFor(entry, record.method);
            const auto header = localHeader(entry, record, false);
            put(header.data(), header.size());
            put(result.data.data(), result.data.size());
            const std::uint64_t held = result.held;
            result = Compressed();
            pool.release(held);
        }
        if (!m_options.quiet) {
            std::lock_guard<std::mutex> lock(output);
            announce(entry, record);
        }
    }
    writeCentralDirectory(entries, written);
    flush();
    if (::ftruncate(m_fd, off_t(m_offset)) != 0)
        throw ZipError(ZipExit::CannotWrite, "could not write " + systemReason(m_path, errno));
    ticker.finish();
}

void ZipWriter::writeCentralDirectory(const std::vector<ZipEntry> &entries,
                                      const std::vector<Written> &written)
{
    const std::uint64_t centralStart = m_offset;
    std::vector<unsigned char> record;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries[i];
        const Written &w = written[i];
        std::vector<unsigned char> extra;
        std::vector<unsigned char> zip64;
        if (w.size >= max32)
            le64(zip64, w.size);
        if (w.compressedSize >= max32)
            le64(zip64, w.compressedSize);
        if (w.offset >= max32)
            le64(zip64, w.offset);
        if (!zip64.empty()) {
            le16(extra, zip64Tag);
            le16(extra, std::uint16_t(zip64.size()));
            extra.insert(extra.end(), zip64.begin(), zip64.end());
        }
        appendTimeExtra(extra, entry);
        record.clear();
        le32(record, centralSignature);
        le16(record, madeBy);
        le16(record, w.versionNeeded);
        le16(record, w.flags);
        le16(record, w.method);
        le32(record, dosTime(entry));
        le32(record, w.crc);
        le32(record, std::uint32_t(std::min<std::uint64_t>(w.compressedSize, max32)));
        le32(record, std::uint32_t(std::min<std::uint64_t>(w.size, max32)));
        le16(record, std::uint16_t(entry.name.size()));
        le16(record, std::uint16_t(extra.size()));
        le16(record, 0); // comment
        le16(record, 0); // disk
        le16(record, 0); // internal attributes
        le32(record, (std::uint32_t(entry.mode & 0xffff) << 16) | (entry.directory ? 0x10 : 0));
        le32(record, std::uint32_t(std::min<std::uint64_t>(w.offset, max32)));
        record.insert(record.end(), entry.name.begin(), entry.name.end());
        record.insert(record.end(), extra.begin(), extra.end());
        put(record.data(), record.size());
    }
    const std::uint64_t centralSize = m_offset - centralStart;
    const std::uint64_t count = entries.size();
    record.clear();
    if (count >= max16 || centralSize >= max32 || centralStart >= max32) {
        const std::uint64_t zip64End = m_offset;
        le32(record, zip64EndSignature);
        le64(record, 44);
        le16(record, madeBy);
        le16(record, 45);
        le32(record, 0);
        le32(record, 0);
        le64(record, count);
        le64(record, count);
        le64(record, centralSize);
        le64(record, centralStart);
        le32(record, zip64LocatorSignature);
        le32(record, 0);
        le64(record, zip64End);
        le32(record, 1);
    }
    le32(record, endSignature);
    le16(record, 0);
    le16(record, 0);
    le16(record, std::uint16_t(std::min<std::uint64_t>(count, max16)));
    le16(record, std::uint16_t(std::min<std::uint64_t>(count, max16)));
    le32(record, std::uint32_t(std::min<std::uint64_t>(centralSize, max32)));
    le32(record, std::uint32_t(std::min<std::uint64_t>(centralStart, max32)));
    le16(record, 0); // comment
    put(record.data(), record.size());
}
