#pragma once

// Writes a zip archive of listed entries into an open, seekable file: files are compressed on
// several threads and written in the listing's order by the calling thread.

#include "ziplisting.h"
#include "zipoptions.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ZipWriter
{
public:
    // `fd` is the archive being written, `path` its name for messages.
    ZipWriter(const ZipOptions &options, int fd, const std::string &path);

    // Writes every entry and the central directory; throws ZipError (18: a file could not be
    // read, 15: the archive could not be written).
    void write(const std::vector<ZipEntry> &entries);

    // Whether a file of this name is stored without trying to compress it.
    static bool storedBySuffix(const std::string &name, const std::vector<std::string> &extra);

    // How much finished, compressed data may wait for its turn at the writer.
    static constexpr std::uint64_t memoryBudget = 64u * 1024 * 1024;

private:
    struct Written
    {
        std::uint64_t offset = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::uint16_t method = 0;
        std::uint16_t versionNeeded = 0;
        std::uint16_t flags = 0;
    };

    void put(const void *data, std::size_t size);
    void flush();
    void seekTo(std::uint64_t offset);
    std::vector<unsigned char> localHeader(const ZipEntry &entry, const Written &written,
                                           bool zip64) const;
    void writeStreamed(const ZipEntry &entry, Written &written);
    std::uint64_t deflateInParallel(int fd, const ZipEntry &entry, bool count, std::uint32_t &crc);
    std::uint64_t streamFile(const ZipEntry &entry, bool compress, bool count, std::uint32_t &crc);
    void writeCentralDirectory(const std::vector<ZipEntry> &entries,
                               const std::vector<Written> &written);
    void announce(const ZipEntry &entry, const Written &written);
    std::int64_t storedTime(const ZipEntry &entry) const;
    std::uint32_t dosTime(const ZipEntry &entry) const;
    void appendTimeExtra(std::vector<unsigned char> &extra, const ZipEntry &entry) const;
    std::uint16_t flagsFor(const ZipEntry &entry, std::uint16_t method) const;

    const ZipOptions &m_options;
    int m_fd;
    std::string m_path;
    std::vector<unsigned char> m_buffer;
    std::uint64_t m_offset = 0;
    // Threads that deflate the pieces of a large file.
    unsigned m_streamThreads = 1;
    // Bytes of the files read so far, for the progress lines.
    std::atomic<std::uint64_t> *m_done = nullptr;
};
