// A stand-in for an archive tool, for testing how tool runs are judged. The first argument
// picks what it does:
//   exit CODE [OUT [ERR]]    prints OUT on standard output, ERR on standard error, exits CODE
//   flood COUNT              prints COUNT "x" characters, then "END", and exits with 1
//   crash                    prints a line and aborts
//   hang [OUT]               prints OUT if given, then sleeps silently for good
//   hang-stubborn PIDFILE    writes its process id to PIDFILE, ignores termination requests
//                            and sleeps silently for good
//   chatter COUNT INTERVAL   prints a line every INTERVAL milliseconds, COUNT times, exits 0
//   progress COUNT INTERVAL  prints "progress <i> <COUNT>" for i = 1 to COUNT, one line every
//                            INTERVAL milliseconds and nothing else, exits 0
//   pieces INTERVAL TEXT...  prints each TEXT as it is, without a line break of its own,
//                            INTERVAL milliseconds apart, and exits 0
//   record FILE ARGS...      writes its working directory and then each of ARGS, one a line,
//                            to FILE (relative to the working directory) and exits 0
//   write-quietly MS FILE    appends to FILE every 20 milliseconds for MS milliseconds,
//                            printing nothing, and exits 0
//   read-quietly MS FILE     reads FILE again every 20 milliseconds for MS milliseconds,
//                            printing nothing, and exits 0
//   environment FILE NAMES.. writes NAME=value for each of NAMES that is set, one a line, to
//                            FILE and exits 0
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

[[noreturn]] void sleepForGood()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Calls `step` every 20 milliseconds for `ms` milliseconds; false as soon as a step fails.
template <typename Step>
bool repeatFor(int ms, Step step)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!step())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 100;
    const std::string mode = argv[1];

    if (mode == "exit" && argc >= 3) {
        if (argc >= 4) {
            std::fputs(argv[3], stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
        }
        if (argc >= 5) {
            std::fputs(argv[4], stderr);
            std::fputs("\n", stderr);
            std::fflush(stderr);
        }
        return std::atoi(argv[2]);
    }
    if (mode == "flood" && argc >= 3) {
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i)
            std::fputc('x', stdout);
        std::fputs("END\n", stdout);
        return 1;
    }
    if (mode == "crash") {
        std::fputs("about to crash\n", stdout);
        std::fflush(stdout);
        std::abort();
    }
    if (mode == "hang") {
        if (argc >= 3) {
            std::fputs(argv[2], stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
        }
        sleepForGood();
    }
    if (mode == "hang-stubborn" && argc >= 3) {
        std::signal(SIGTERM, SIG_IGN);
        std::ofstream(argv[2]) << getpid() << "\n";
        sleepForGood();
    }
    if (mode == "chatter" && argc >= 4) {
        const int count = std::atoi(argv[2]);
        const int interval = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            std::printf("working %d\n", i);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        }
        return 0;
    }
    if (mode == "progress" && argc >= 4) {
        const int count = std::atoi(argv[2]);
        const int interval = std::atoi(argv[3]);
        for (int i = 1; i <= count; ++i) {
            std::printf("progress %d %d\n", i, count);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        }
        return 0;
    }
    if (mode == "pieces" && argc >= 3) {
        const int interval = std::atoi(argv[2]);
        for (int i = 3; i < argc; ++i) {
            if (i > 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            std::fputs(argv[i], stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "record" && argc >= 3) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return 101;
        std::ofstream out(argv[2]);
        out << cwd << "\n";
        for (int i = 3; i < argc; ++i)
            out << argv[i] << "\n";
        return out ? 0 : 102;
    }
    if (mode == "write-quietly" && argc >= 4) {
        std::FILE *file = std::fopen(argv[3], "ab");
        if (!file)
            return 103;
        const std::string block(4096, 'w');
        const bool written = repeatFor(std::atoi(argv[2]), [&] {
            return std::fwrite(block.data(), 1, block.size(), file) == block.size()
                && std::fflush(file) == 0;
        });
        return std::fclose(file) == 0 && written ? 0 : 104;
    }
    if (mode == "read-quietly" && argc >= 4) {
        const bool read = repeatFor(std::atoi(argv[2]), [&] {
            std::FILE *file = std::fopen(argv[3], "rb");
            if (!file)
                return false;
            char buffer[4096];
            const bool some = std::fread(buffer, 1, sizeof buffer, file) > 0;
            std::fclose(file);
            return some;
        });
        return read ? 0 : 105;
    }
    if (mode == "environment" && argc >= 3) {
        std::ofstream out(argv[2]);
        for (int i = 3; i < argc; ++i) {
            if (const char *value = std::getenv(argv[i]))
                out << argv[i] << "=" << value << "\n";
        }
        return out ? 0 : 106;
    }
    return 100;
}
