// A zip that lies: installed under the name "zip" beside a copy of the program, it changes one
// file of the directory it is given, runs the real zip with the same arguments, and puts the
// file back as it was. The archive then differs from what was packaged, which verification
// must notice.
//   KESTRIX_TEST_REAL_ZIP   the zip program to run
//   KESTRIX_TEST_ALTER      the file to change, relative to the zipped directory
//   KESTRIX_TEST_HOW        "bytes" (the default): one byte of the file changes;
//                           "mode": the owner's execute permission of the file flips;
//                           "extra": the file is made (it must not exist) and removed again
// The zipped directory is the last argument, relative to the working directory.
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
    const char *howSetting = std::getenv("KESTRIX_TEST_HOW");
    const std::string how = howSetting ? howSetting : "bytes";
    std::string original;
    struct stat info;
    if (how == "extra") {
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

    const bool restored = how == "extra"  ? std::remove(target.c_str()) == 0
                          : how == "mode" ? chmod(target.c_str(), info.st_mode) == 0
                                          : writeAll(target, original);
    if (!restored)
        return 96;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 95;
}
