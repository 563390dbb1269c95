#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

// Runs one external command-line tool (the archive programs) to its end and judges the run.
// A run succeeds only when the program started, exited normally with code 0, never stayed
// silent for longer than the silence limit and was not interrupted. A tool is silent while it
// neither prints anything (on either channel) nor, where the system shows it (Linux's
// /proc/<pid>/io), reads or writes anything: any of these restarts the silence clock, so a
// tool that keeps working on a large tree or a large file may run as long as it needs. A
// silent tool, and the tool of a run that is interrupted (Interruption), is stopped: asked
// to terminate, given a short grace period, then killed. On Linux the tool is also killed
// by the system when this program ends, however it ends. run() judges the run;
// exitMessage() words the judgement, in one place. A tool that reports its progress (the
// zip program's "progress <done> <total>" lines) has these lines taken out of its output and
// handed to a callback as they come.
class ToolRunner
{
public:
    // How long a stopped tool gets to end by itself before it is killed.
    static constexpr int TerminateGraceMs = 2000;
    // How much of a tool's output a failure text quotes (its last characters).
    static constexpr int QuotedOutputLimit = 2000;
    // How often a running tool is looked at (interruption, reads and writes).
    static constexpr int CheckIntervalMs = 50;

    // How a run ended.
    enum Outcome {
        Finished, // exited normally with code 0: the only success
        ProgramMissing, // nothing at the program's path; never started
        WorkingDirectoryMissing, // no directory at the working directory's path; never started
        FailedToStart, // the system could not start the program
        Crashed, // the program ended abnormally (a signal)
        NonZeroExit, // the program exited normally with a code other than 0
        StoppedAfterSilence, // the program stayed silent for too long and was stopped
        Interrupted, // the run was interrupted: never started, or stopped
    };

    // What was run and how it ended.
    struct Result
    {
        QString program;
        QString workingDirectory;
        int silenceLimitMs = 0;

        Outcome outcome = Finished;
        int exitCode = 0; // for NonZeroExit
        // For FailedToStart the call that failed and the system's reason ("execve:
        // Permission denied"); for Crashed the crash as one short text.
        QString processError;
        // Both channels merged, without the progress lines that went to a callback; only the
        // last part of a long output.
        QByteArray output;

        bool succeeded() const { return outcome == Finished; }
    };

    // Receives the bytes done and the bytes in total of a tool's progress line.
    using Progress = std::function<void(qint64 done, qint64 total)>;

    // Runs `program` with `arguments` (each passed on its own, no shell involved) in
    // `workingDirectory` with `environment` and judges the run. With `progress` set, each
    // whole line "progress <done> <total>" (two decimal numbers) that the tool prints goes to
    // it, on the calling thread while the tool runs, instead of into the output; every other
    // line stays in the output.
    static Result run(const QString &program, const QStringList &arguments,
                      const QString &workingDirectory, int silenceLimitMs,
                      const QProcessEnvironment &environment
                      = QProcessEnvironment::systemEnvironment(),
                      const Progress &progress = Progress());

    // One sentence for a failed run naming the program, what went wrong and the tool's own
    // output (its lines trimmed and joined, cut to the last QuotedOutputLimit characters);
    // empty for a successful one.
    static QString exitMessage(const Result &result);
};
