// Preloaded into a program that starts tools (LD_PRELOAD), this library stands where a
// sanitizer's runtime stands: in front of the C library, with functions of the C library's
// names that do their own work before they call the C library's. Its work is to write down
// each call that would let such a wrapper run in a tool's child while the child still shares
// the program's memory: any call of clone, fork or vfork, and any call of the other functions
// below made in another process than the one that loaded the library. One line each, to the
// file named by KESTRIX_WRAPPED_CALLS_LOG, after a line "loaded" from each process that loads
// the library (the program, and each tool it starts).
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The process that loaded the library. A child that shares the memory reads the same value.
long loadedBy = 0;

void record(const char *line)
{
    const char *path = getenv("KESTRIX_WRAPPED_CALLS_LOG");
    if (!path)
        return;
    // The kernel's calls only: this may run in a child that shares the program's memory.
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                            0600);
    if (fd < 0)
        return;
    syscall(SYS_write, fd, line, strlen(line));
    syscall(SYS_write, fd, "\n", 1);
    syscall(SYS_close, fd);
}

void recordInChild(const char *name)
{
    if (syscall(SYS_getpid) != loadedBy)
        record(name);
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void loaded()
{
    loadedBy = syscall(SYS_getpid);
    record("loaded");
}

} // namespace

extern "C" {

int clone(int (*function)(void *), void *stack, int flags, void *argument, ...) noexcept
{
    record("clone");
    va_list more;
    va_start(more, argument);
    pid_t *parentTid = va_arg(more, pid_t *);
    void *tls = va_arg(more, void *);
    pid_t *childTid = va_arg(more, pid_t *);
    va_end(more);
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    return next<Clone>("clone")(function, stack, flags, argument, parentTid, tls, childTid);
}

pid_t fork() noexcept
{
    record("fork");
    return next<pid_t (*)()>("fork")();
}

pid_t vfork() noexcept
{
    record("vfork");
    // The child of a real vfork would return into this frame; a fork keeps it apart.
    return next<pid_t (*)()>("fork")();
}

int sigaction(int signalNumber, const struct sigaction *action, struct sigaction *old) noexcept
{
    recordInChild("sigaction");
    using Sigaction = int (*)(int, const struct sigaction *, struct sigaction *);
    return next<Sigaction>("sigaction")(signalNumber, action, old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    recordInChild("sigprocmask");
    return next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask")(how, set, old);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept
{
    recordInChild("pthread_sigmask");
    return next<int (*)(int, const sigset_t *, sigset_t *)>("pthread_sigmask")(how, set, old);
}

int prctl(int option, ...) noexcept
{
    recordInChild("prctl");
    va_list more;
    va_start(more, option);
    const unsigned long a = va_arg(more, unsigned long);
    const unsigned long b = va_arg(more, unsigned long);
    const unsigned long c = va_arg(more, unsigned long);
    const unsigned long d = va_arg(more, unsigned long);
    va_end(more);
    using Prctl = int (*)(int, ...);
    return next<Prctl>("prctl")(option, a, b, c, d);
}

pid_t getppid() noexcept
{
    recordInChild("getppid");
    return next<pid_t (*)()>("getppid")();
}

int dup2(int from, int to) noexcept
{
    recordInChild("dup2");
    return next<int (*)(int, int)>("dup2")(from, to);
}

int dup3(int from, int to, int flags) noexcept
{
    recordInChild("dup3");
    return next<int (*)(int, int, int)>("dup3")(from, to, flags);
}

int chdir(const char *path) noexcept
{
    recordInChild("chdir");
    return next<int (*)(const char *)>("chdir")(path);
}

int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    recordInChild("execve");
    using Execve = int (*)(const char *, char *const[], char *const[]);
    return next<Execve>("execve")(path, argv, envp);
}

void _exit(int code)
{
    recordInChild("_exit");
    next<void (*)(int)>("_exit")(code);
    __builtin_unreachable();
}

} // extern "C"
