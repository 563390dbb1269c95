#pragma once

#include <QString>
#include <QStringList>

// Runs one external command-line tool (the archive programs) to its end and judges the run.
// A run succeeds only when the program started, exited normally with code 0 and never stayed
// silent for longer than the silence limit. Any output, on either channel, restarts the
// silence clock, so a tool that keeps reporting progress on a large tree may run as long as
// it needs. A silent tool is stopped: asked to terminate, given a short grace period, then
// killed.
class ToolRunner
{
public:
    // How long a stopped tool gets to end by itself before it is killed.
    static constexpr int TerminateGraceMs = 2000;
    // How much of a tool's output a failure text quotes (its last characters).
    static constexpr int QuotedOutputLimit = 2000;

    // Runs `program` with `arguments` (each passed on its own, no shell involved) in
    // `workingDirectory`. On failure answers false and, when errorText is given, sets it to
    // one sentence naming the program, what went wrong and the tool's own output. On
    // success errorText is left empty.
    static bool run(const QString &program, const QStringList &arguments,
                    const QString &workingDirectory, int silenceLimitMs,
                    QString *errorText = nullptr);
};
