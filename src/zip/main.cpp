// kestrix-zip: writes a zip archive of files and directory trees, compressing on every core.
// Its command line is a subset of Info-ZIP's zip ("zip -r archive.zip dir", with -q, -0 to
// -9, -n, -X, -y, -dd and -ds), plus --threads N, --progress and --stream-threshold SIZE; exit
// codes keep Info-ZIP's meanings (12 nothing to do, 15 archive not written, 16 bad option,
// 18 a file could not be read). The archive is written under a temporary name beside its
// place and renamed into place when complete.

#include "ziperror.h"
#include "ziplisting.h"
#include "zipoptions.h"
#include "zipwriter.h"

#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary archive, removed when the run fails or is interrupted.
char g_temporary[4096];

void removeTemporaryAndDie(int signalNumber)
{
    if (g_temporary[0])
        ::unlink(g_temporary);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int run(const std::vector<std::string> &arguments)
{
    const ZipOptions options = parseZipOptions(arguments, std::getenv("SOURCE_DATE_EPOCH"));
    const ZipListing listing = listEntries(options.inputs, options.recurse, options.storeLinks,
                                            options.archive);
    for (const std::string &name : listing.unmatched)
        std::fprintf(stderr, "zip warning: name not matched: %s\n", name.c_str());
    for (const std::string &path : listing.skipped)
        std::fprintf(stderr, "zip warning: not a regular file or directory, left out: %s\n",
                     path.c_str());
    if (listing.entries.empty())
        throw ZipError(ZipExit::NothingToDo, "Nothing to do! (" + options.archive + ")");

    const std::string pattern = directoryOf(options.archive) + "/ziXXXXXX";
    if (pattern.size() >= sizeof g_temporary)
        throw ZipError(ZipExit::CannotWrite,
                       "could not create " + systemReason(options.archive, ENAMETOOLONG));
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw ZipError(ZipExit::CannotWrite,
                       "could not create " + systemReason(options.archive, errno));
    std::memcpy(g_temporary, name.data(), name.size());
    const std::string temporary = name.data();

    ZipWriter writer(options, fd, temporary);
    writer.write(listing.entries);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0 || ::close(fd) != 0)
        throw ZipError(ZipExit::CannotWrite, "could not write " + systemReason(temporary, errno));
    if (::rename(temporary.c_str(), options.archive.c_str()) != 0)
        throw ZipError(ZipExit::CannotWrite,
                       "could not write " + systemReason(options.archive, errno));
    g_temporary[0] = '\0';
    return ZipExit::Ok;
}

} // namespace

int main(int argc, char **argv)
{
    // File buffers (up to twice the streaming threshold) go straight back to the system when
    // freed, instead of staying in the allocator's per-thread pools: memory stays within the
    // writer's budget whatever the number of threads.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // A signal that was ignored when the program started (nohup, or a caller that ignores
    // it) stays ignored: a hangup that the caller survives must not end the archive under it.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old = {};
        if (::sigaction(signalNumber, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        std::signal(signalNumber, removeTemporaryAndDie);
    }
    // A file size limit (ulimit -f) fails the write, which is reported with its reason, rather
    // than killing the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    int code;
    try {
        code = run(arguments);
    } catch (const ZipError &error) {
        std::fflush(stdout);
        std::fprintf(stderr, "zip error: %s\n", error.what());
        code = error.exitCode();
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "zip error: out of memory\n");
        code = 4;
    } catch (const std::exception &error) {
        // Anything else the system refused (a thread, a lock) ends the run with its reason,
        // never with an abort.
        std::fflush(stdout);
        std::fprintf(stderr, "zip error: %s\n", error.what());
        code = 4;
    }
    if (code != ZipExit::Ok && g_temporary[0])
        ::unlink(g_temporary);
    std::fflush(stdout);
    return code;
}
