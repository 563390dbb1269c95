// A tool started with the kernel's own calls (Linux). A forked child is a copy of this
// program: copying the page tables of a program with a window, and the copy-on-write faults
// that every thread of it then takes, cost more than the whole run of zip or unzip on a small
// app, and grow with every worker of a batch. The child here shares this program's memory
// instead (as posix_spawn does), with the starting thread held until the tool's program has
// replaced it; unlike posix_spawn, it first asks the system to kill the tool when the thread
// that started it ends, so that a tool never outlives this program.

#include "toolprocess.h"

#include "retried.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// glibc's own name for clone(), which it exports beside it.
extern "C" int __clone(int (*function)(void *), void *stack, int flags, void *argument, ...);

namespace {

// What the child needs, prepared before it exists, and what it reports back: it shares this
// memory until its program has started.
struct ChildSetup
{
    const char *program;
    char *const *argv;
    char *const *envp;
    const char *workingDirectory;
    int input;
    int output;
    pid_t parent;
    sigset_t signalMask;
    // Set by the child when it could not start the program.
    int error;
    const char *failedCall;
};

// The kernel's form of a signal action, as x86-64 and arm64 share it: the handler, the flags,
// the restorer, then a mask of _NSIG / 8 bytes (the size the call is told). A reset to the
// default needs no restorer and no mask.
struct KernelSigaction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask[_NSIG / 8 / sizeof(unsigned long)];
};

// What the child calls, each the kernel's own call made through syscall(), which no library
// wraps. A sanitizer's runtime, or any library preloaded into this program, may replace the C
// library's functions of the same names (sigaction, prctl, dup2, _exit, ...) with wrappers of
// its own that keep books in this program's memory; in the child, which shares that memory
// with the program until the tool runs, a wrapper would keep them as the starting thread, on
// its state. glibc's posix_spawn runs its child on the kernel's calls for the same reason.
// None of these is instrumented by a sanitizer either.
#define KESTRIX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

KESTRIX_CHILD_CODE int rawSigaction(int signalNumber, const KernelSigaction *action,
                                    KernelSigaction *old)
{
    return int(::syscall(SYS_rt_sigaction, signalNumber, action, old, size_t(_NSIG / 8)));
}

// What dup2() does, on dup3, which every architecture has: a descriptor copied onto itself
// stays as it is. Answers the call that failed, or null.
KESTRIX_CHILD_CODE const char *rawDup2(int from, int to)
{
    if (from == to)
        return ::syscall(SYS_fcntl, from, F_GETFD) < 0 ? "fcntl" : nullptr;
    return ::syscall(SYS_dup3, from, to, 0) < 0 ? "dup3" : nullptr;
}

[[noreturn]] KESTRIX_CHILD_CODE void rawExit(int code)
{
    for (;;)
        ::syscall(SYS_exit_group, code);
}

// Runs in the child, on a stack of its own, in this program's memory: only the kernel's calls.
KESTRIX_CHILD_CODE int childMain(void *argument)
{
    ChildSetup &setup = *static_cast<ChildSetup *>(argument);
    // The program's signal handlers are this program's, not the tool's; a tool writing into a
    // closed pipe ends as it would anywhere else.
    bool ignoresInterrupts = false;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        KernelSigaction action;
        if (rawSigaction(signalNumber, nullptr, &action) != 0)
            continue;
        if (action.handler == SIG_IGN && (signalNumber == SIGINT || signalNumber == SIGTERM))
            ignoresInterrupts = true;
        if ((action.handler != SIG_IGN || signalNumber == SIGPIPE || signalNumber == SIGXFSZ)
            && action.handler != SIG_DFL) {
            KernelSigaction reset;
            reset.handler = SIG_DFL;
            reset.flags = 0;
            reset.restorer = nullptr;
            for (unsigned long &word : reset.mask)
                word = 0;
            rawSigaction(signalNumber, &reset, nullptr);
        }
    }
    // A program started with SIGINT or SIGTERM ignored keeps them ignored, and so does the
    // tool it inherits them from, unless the tool catches them anyway (Info-ZIP's unzip
    // does): such a tool runs in a process group of its own, which a signal sent to the
    // program's group does not reach. It still never outlives the program (below), and the
    // program stops it itself when it is interrupted.
    if (ignoresInterrupts)
        ::syscall(SYS_setpgid, 0, 0);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Had the program ended before the request took hold, the child now belongs to another
    // process and no death signal would ever come.
    if (pid_t(::syscall(SYS_getppid)) != setup.parent)
        rawExit(127);
    const int copies[][2] = {{setup.input, STDIN_FILENO},
                             {setup.output, STDOUT_FILENO},
                             {setup.output, STDERR_FILENO}};
    for (const auto &copy : copies) {
        if (const char *failed = rawDup2(copy[0], copy[1])) {
            setup.error = errno;
            setup.failedCall = failed;
            rawExit(127);
        }
    }
    if (::syscall(SYS_chdir, setup.workingDirectory) != 0) {
        setup.error = errno;
        setup.failedCall = "chdir";
        rawExit(127);
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &setup.signalMask, nullptr, size_t(_NSIG / 8));
    ::syscall(SYS_execve, setup.program, setup.argv, setup.envp);
    setup.error = errno;
    setup.failedCall = "execve";
    rawExit(127);
}

// A list of texts as the NULL-terminated array that execve takes.
class CStrings
{
public:
    void append(const QByteArray &text) { m_texts.push_back(text); }
    char *const *pointers()
    {
        m_pointers.clear();
        for (QByteArray &text : m_texts)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_texts;
    std::vector<char *> m_pointers;
};

} // namespace

class ToolProcess::Private
{
public:
    ~Private()
    {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            reap(true);
        }
        closeOutput();
        if (pidFd >= 0)
            ::close(pidFd);
    }

    // Collects the tool's end when it has come (or waits for it); true once it has ended.
    bool reap(bool wait)
    {
        if (ended)
            return true;
        int status = 0;
        const pid_t done = retried([&] { return ::waitpid(pid, &status, wait ? 0 : WNOHANG); });
        if (done != pid)
            return false;
        ended = true;
        crashed = WIFSIGNALED(status);
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        return true;
    }

    // Reads what the tool printed so far, without waiting; false once its output is closed.
    bool drain()
    {
        if (output < 0)
            return false;
        // Small enough for a stack that may not grow much further (ulimit -v).
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = retried([&] { return ::read(output, buffer, sizeof buffer); });
            if (n > 0) {
                pending.append(buffer, int(n));
                continue;
            }
            if (n == 0 || errno != EAGAIN)
                closeOutput();
            return output >= 0;
        }
    }

    void closeOutput()
    {
        if (output >= 0)
            ::close(output);
        output = -1;
    }

    // Waits up to `ms` for output or the tool's end, whichever comes first.
    void waitForEvent(int ms)
    {
        pollfd fds[2];
        int count = 0;
        if (output >= 0)
            fds[count++] = {output, POLLIN, 0};
        // Without a descriptor for the process (older kernels), its end is looked for in
        // short steps.
        if (pidFd >= 0)
            fds[count++] = {pidFd, POLLIN, 0};
        else if (ms > 10 || ms < 0)
            ms = 10;
        retried([&] { return ::poll(fds, nfds_t(count), ms); });
    }

    pid_t pid = -1;
    int pidFd = -1;
    int output = -1;
    bool ended = false;
    bool crashed = false;
    int exitCode = 0;
    QByteArray pending;
};

ToolProcess::ToolProcess()
    : d(new Private)
{
}

ToolProcess::~ToolProcess() = default;

bool ToolProcess::start(const QString &program, const QStringList &arguments,
                        const QString &workingDirectory, const QProcessEnvironment &environment,
                        QString *error)
{
    const auto fail = [&](const char *call, int code) {
        *error = QString::fromLatin1(call) + QStringLiteral(": ")
                 + QString::fromLocal8Bit(std::strerror(code));
        return false;
    };

    // A relative program path names a file from here, not from the tool's working directory.
    const QByteArray programPath = QFile::encodeName(QFileInfo(program).absoluteFilePath());
    const QByteArray directory = QFile::encodeName(workingDirectory);
    CStrings argv;
    argv.append(QFile::encodeName(program));
    for (const QString &argument : arguments)
        argv.append(QFile::encodeName(argument));
    // As with QProcess, an environment without any variable stands for this program's own.
    CStrings envp;
    const QStringList variables = environment.isEmpty()
                                      ? QProcessEnvironment::systemEnvironment().toStringList()
                                      : environment.toStringList();
    for (const QString &variable : variables)
        envp.append(variable.toLocal8Bit());

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail("pipe2", errno);
    // The tools never read their standard input: an empty one cannot make them wait.
    const int input = retried([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
    if (input < 0) {
        const int code = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return fail("open", code);
    }

    constexpr size_t StackSize = 256 * 1024;
    void *stack = ::mmap(nullptr, StackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int code = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::close(input);
        return fail("mmap", code);
    }

    ChildSetup setup{programPath.constData(), argv.pointers(), envp.pointers(),
                     directory.constData(), input, pipeFds[1], ::getpid(), sigset_t(), 0,
                     nullptr};
    // No signal handler of this program may run in the child while it shares this memory;
    // the child restores the mask before its program starts.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &setup.signalMask);
    // The C library's clone under the name that no sanitizer wraps: ThreadSanitizer's clone
    // runs its bookkeeping for a new process in the child, which here is still this memory.
    const pid_t pid = __clone(childMain, static_cast<char *>(stack) + StackSize,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &setup.signalMask, nullptr);
    ::munmap(stack, StackSize);
    ::close(pipeFds[1]);
    ::close(input);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return fail("clone", cloneError);
    }
    d->pid = pid;
    d->output = pipeFds[0];
    ::fcntl(d->output, F_SETFL, ::fcntl(d->output, F_GETFL) | O_NONBLOCK);
    if (setup.failedCall) {
        d->reap(true);
        d->closeOutput();
        return fail(setup.failedCall, setup.error);
    }
    d->pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

qint64 ToolProcess::processId() const
{
    return d->pid;
}

bool ToolProcess::isRunning()
{
    return d->pid > 0 && !d->reap(false);
}

bool ToolProcess::waitForOutput(int ms)
{
    if (!d->pending.isEmpty())
        return true;
    if (d->output < 0)
        return false;
    d->waitForEvent(ms);
    d->drain();
    return !d->pending.isEmpty();
}

bool ToolProcess::waitForFinished(int ms)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        d->drain();
        if (d->reap(false))
            return true;
        const qint64 left = ms - waited.elapsed();
        if (ms >= 0 && left <= 0)
            return false;
        d->waitForEvent(ms < 0 ? -1 : int(left));
    }
}

QByteArray ToolProcess::readAll()
{
    d->drain();
    QByteArray bytes;
    bytes.swap(d->pending);
    return bytes;
}

void ToolProcess::terminate()
{
    if (d->pid > 0 && !d->ended)
        ::kill(d->pid, SIGTERM);
}

void ToolProcess::kill()
{
    if (d->pid > 0 && !d->ended)
        ::kill(d->pid, SIGKILL);
}

bool ToolProcess::crashed() const
{
    return d->crashed;
}

int ToolProcess::exitCode() const
{
    return d->exitCode;
}

QString ToolProcess::crashText()
{
    return QCoreApplication::translate("QProcess", "Process crashed");
}
