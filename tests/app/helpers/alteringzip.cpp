// A zip that lies: installed under the name "zip" beside a copy of the program, it changes one
// file of the directory it is given, runs the real zip with the same arguments, and puts the
// file back as it was. The archive then differs from what was packaged, which verification
// must notice.
//   KESTRIX_TEST_REAL_ZIP   the zip program to run
//   KESTRIX_TEST_ALTER      the file to change, relative to the zipped directory
//   KESTRIX_TEST_HOW        "bytes" (the default): one byte of the file changes;
//                           "kept": one byte changes and stays changed, so that the working
//                           copy holds what was zipped (an encrypted source that no longer
//                           decrypts to its source);
//                           "mode": the owner's execute permission of the file flips;
//                           "extra": the file is made (it must not exist) and removed again;
//                           "missing": the file is moved out of the directory while zip runs;
//                           or the archive itself is damaged after zip wrote it, in the
//                           file's entry: "archive-data" (a byte of its data), "archive-crc"
//                           (its CRC, in both headers), "archive-local-crc" and
//                           "archive-central-crc" (in one header), "archive-name" (the last
//                           byte of its name, in both headers), "archive-local-name" and
//                           "archive-central-name" (in one header), "archive-mode" (the
//                           owner's execute bit in its attributes), "archive-type" (a bit of
//                           its file type, making a plain file a symbolic link), "truncate"
//                           (the archive ends halfway through its data), "archive-unlisted"
//                           (its record leaves the central directory, its data stays) and
//                           "archive-twice" (the central directory lists it twice)
// The zipped directory is the last argument, relative to the working directory, and the
// archive the one before it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool readAll(const std::string &path, std::string &content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeAll(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out.flush());
}

uint32_t u32(const std::string &bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8
           | uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

unsigned u16(const std::string &bytes, size_t at)
{
    return unsigned(uint8_t(bytes[at])) | unsigned(uint8_t(bytes[at + 1])) << 8;
}

void setU16(std::string &bytes, size_t at, unsigned value)
{
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char((value >> 8) & 0xff);
}

// Changes the counts and the size of the central directory in the end record (an archive
// without zip64 records) by `entries` and `bytes`; false when the archive has no such record.
bool changeDirectory(std::string &archive, int entries, long bytes)
{
    const size_t end = archive.rfind("PK\5\6");
    if (end == std::string::npos || end + 22 > archive.size() || end < 20
        || archive.compare(end - 20, 4, "PK\6\7") == 0) {
        return false;
    }
    setU16(archive, end + 8, unsigned(int(u16(archive, end + 8)) + entries));
    setU16(archive, end + 10, unsigned(int(u16(archive, end + 10)) + entries));
    const uint32_t size = uint32_t(long(u32(archive, end + 12)) + bytes);
    setU16(archive, end + 12, size & 0xffff);
    setU16(archive, end + 14, size >> 16);
    return true;
}

// Damages the entry `name` of the archive at `path` as `how` says; false when the archive has
// no such entry or cannot be rewritten.
bool damageArchive(const std::string &path, const std::string &name, const std::string &how)
{
    std::string archive;
    if (!readAll(path, archive))
        return false;
    for (size_t at = 0; at + 46 <= archive.size(); ++at) {
        if (archive.compare(at, 4, "PK\1\2") != 0)
            continue;
        const unsigned nameLength = u16(archive, at + 28);
        if (archive.compare(at + 46, nameLength, name) != 0 || nameLength != name.size())
            continue;
        const size_t local = u32(archive, at + 42);
        const size_t data = local + 30 + u16(archive, local + 26) + u16(archive, local + 28);
        const size_t compressed = u32(archive, at + 20);
        const size_t record = 46 + nameLength + u16(archive, at + 30) + u16(archive, at + 32);
        if (how == "archive-data") {
            archive[data + compressed / 2] ^= 0x20;
        } else if (how == "archive-crc") {
            archive[at + 16] ^= 0x01;
            archive[local + 14] ^= 0x01;
        } else if (how == "archive-local-crc") {
            archive[local + 14] ^= 0x01;
        } else if (how == "archive-central-crc") {
            archive[at + 16] ^= 0x01;
        } else if (how == "archive-name") {
            archive[at + 46 + nameLength - 1] ^= 0x01;
            archive[local + 30 + nameLength - 1] ^= 0x01;
        } else if (how == "archive-local-name") {
            archive[local + 30 + nameLength - 1] ^= 0x01;
        } else if (how == "archive-central-name") {
            archive[at + 46 + nameLength - 1] ^= 0x01;
        } else if (how == "archive-unlisted") {
            archive.erase(at, record);
            if (!changeDirectory(archive, -1, -long(record)))
                return false;
        } else if (how == "archive-twice") {
            archive.insert(at, archive.substr(at, record));
            if (!changeDirectory(archive, 1, long(record)))
                return false;
        } else if (how == "archive-mode") {
            archive[at + 40] ^= 0x40; // S_IXUSR in the Unix mode of the external attributes
        } else if (how == "archive-type") {
            archive[at + 41] ^= 0x20; // S_IFREG (0100000) becomes S_IFLNK (0120000)
        } else if (how == "truncate") {
            archive.resize(data + compressed / 2);
        } else {
            return false;
        }
        return writeAll(path, archive);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const char *realZip = std::getenv("KESTRIX_TEST_REAL_ZIP");
    const char *alter = std::getenv("KESTRIX_TEST_ALTER");
    if (realZip == nullptr || alter == nullptr || argc < 2) {
        std::fprintf(stderr, "alteringzip: KESTRIX_TEST_REAL_ZIP and KESTRIX_TEST_ALTER "
                             "must be set\n");
        return 99;
    }

    const std::string target = std::string(argv[argc - 1]) + "/" + alter;
    // Beside the zipped directory, outside what zip reads.
    const std::string aside = std::string(argv[argc - 1]) + ".aside";
    const char *howSetting = std::getenv("KESTRIX_TEST_HOW");
    const std::string how = howSetting ? howSetting : "bytes";
    std::string original;
    struct stat info;
    const bool damagesArchive = how.compare(0, 8, "archive-") == 0 || how == "truncate";
    if (damagesArchive) {
        // The archive is damaged once zip has written it.
    } else if (how == "missing") {
        if (std::rename(target.c_str(), aside.c_str()) != 0)
            return 98;
    } else if (how == "extra") {
        if (!writeAll(target, "not packaged\n"))
            return 98;
    } else if (how == "mode") {
        if (stat(target.c_str(), &info) != 0 || chmod(target.c_str(), info.st_mode ^ S_IXUSR) != 0)
            return 98;
    } else {
        if (!readAll(target, original) || original.empty()) {
            std::fprintf(stderr, "alteringzip: cannot read %s\n", target.c_str());
            return 98;
        }
        std::string altered = original;
        altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 0x20);
        if (!writeAll(target, altered))
            return 97;
    }

    int status = 0;
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> arguments(argv, argv + argc);
        arguments[0] = const_cast<char *>(realZip);
        arguments.push_back(nullptr);
        execv(realZip, arguments.data());
        _exit(127);
    }
    if (child < 0 || waitpid(child, &status, 0) != child)
        status = 1 << 8;

    if (damagesArchive) {
        std::string directory = argv[argc - 1];
        while (directory.compare(0, 2, "./") == 0)
            directory.erase(0, 2);
        if (status == 0 && !damageArchive(argv[argc - 2], directory + "/" + alter, how)) {
            std::fprintf(stderr, "alteringzip: cannot damage %s in %s\n", alter, argv[argc - 2]);
            return 94;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 95;
    }
    const bool restored = how == "kept"      ? true
                          : how == "extra"   ? std::remove(target.c_str()) == 0
                          : how == "missing" ? std::rename(aside.c_str(), target.c_str()) == 0
                          : how == "mode"    ? chmod(target.c_str(), info.st_mode) == 0
                                             : writeAll(target, original);
    if (!restored)
        return 96;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 95;
}
