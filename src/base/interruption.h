#pragma once

#include <QString>

// The one request, for the whole process, to stop the work in hand: a termination signal
// (SIGINT, SIGTERM, SIGHUP) or the user. Nothing is stopped from outside: the long-running
// parts of the engine look at isRequested() as they go (the archive tool runs while they
// wait for the tool; copying, encryption, decryption and comparison between files and between
// the chunks of a large file) and fail with message() when it is set, so that every scratch
// directory is removed on the way out as on any other failure. After a signal the program's
// top level ends with exitCode() instead of going on with the next path; after the user's
// request (Cancel in the window) it drops the paths still waiting and clears the request.
class Interruption
{
public:
    // Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT request an interruption (those that were
    // ignored at the start stay ignored) and ignores SIGPIPE and SIGXFSZ, whose failed writes
    // are reported as errors. Each signal requests once: the
    // same signal a second time ends the program the system's way, for a user who does not
    // want to wait for the clean-up.
    static void installSignalHandlers();

    // Asks the work in hand to stop. `signal` is the signal that asked, 0 for the user; the
    // first request is the one kept, but a signal replaces a request of the user's. Safe to
    // call from a signal handler.
    static void request(int signal);

    // True once an interruption has been requested (and not cleared).
    static bool isRequested();

    // The signal that asked for the interruption; 0 for the user or when none was asked for.
    static int signal();

    // The exit code of a program ended by the interruption: 128 + the signal number (130 for
    // SIGINT), as a shell reports a program that a signal ended.
    static int exitCode();

    // Forgets the request, so that the next piece of work runs again.
    static void clear();

    // A descriptor that becomes readable when an interruption is requested, so that an event
    // loop with nothing else to do learns of it; -1 where there is none (before
    // installSignalHandlers(), or on systems without signals). Reading it is the watcher's
    // business.
    static int notificationDescriptor();

    // The failure text of work stopped by an interruption.
    static QString message();
};
