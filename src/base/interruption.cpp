#include "interruption.h"

#include <QtGlobal>

#include <atomic>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// No request yet; otherwise the state holds the signal that asked (0: the user).
constexpr int NotRequested = -1;

std::atomic<int> state{NotRequested};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");

// The self-pipe that wakes an event loop: the handler writes one byte to its write end.
int notificationPipe[2] = {-1, -1};

void wakeWatcher()
{
    const int fd = notificationPipe[1];
    if (fd < 0)
        return;
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    errno = savedErrno;
}

extern "C" void onTerminationSignal(int number)
{
    Interruption::request(number);
}

} // namespace

void Interruption::installSignalHandlers()
{
    if (notificationPipe[0] < 0) {
        if (::pipe(notificationPipe) != 0) {
            notificationPipe[0] = notificationPipe[1] = -1;
        } else {
            for (const int fd : notificationPipe) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
    }

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: file operations that the signal meets go on rather than fail with EINTR;
    // the work stops at its next look at the flag. SA_RESETHAND: a second signal of the same
    // kind is not caught any more.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    // While one of them is handled, the others wait. SIGQUIT (Ctrl+\ at a terminal) cancels
    // as SIGTERM does: its default, a core dump, would leave the scratch directories (and the
    // decrypted archive in them) behind.
    const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int number : caught)
        sigaddset(&action.sa_mask, number);
    for (const int number : caught) {
        // A signal that was ignored when the program started (nohup) stays ignored.
        struct sigaction old = {};
        if (::sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &action, nullptr);
    }

    // A closed pipe or a file size limit ends a write with an error the program reports,
    // not the program: a reader that went away (| head) or `ulimit -f` must not leave
    // scratch directories behind.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void Interruption::request(int signal)
{
    // The first request is kept, except that a signal replaces the user's request: the user
    // who cancels and then presses Ctrl+C wants the program to end.
    int expected = NotRequested;
    while (!state.compare_exchange_weak(expected, signal)) {
        if (expected != 0 || signal == 0)
            break;
    }
    wakeWatcher();
}

bool Interruption::isRequested()
{
    return state.load() != NotRequested;
}

int Interruption::signal()
{
    const int value = state.load();
    return value == NotRequested ? 0 : value;
}

int Interruption::exitCode()
{
    return 128 + signal();
}

void Interruption::clear()
{
    state.store(NotRequested);
}

int Interruption::notificationDescriptor()
{
    return notificationPipe[0];
}

QString Interruption::message()
{
    return QStringLiteral("The run was interrupted.");
}
