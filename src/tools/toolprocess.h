#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

// One run of an external tool as ToolRunner drives it: both output channels on one stream,
// an empty standard input, its own working directory and environment. toolprocess_linux.cpp
// starts it without copying this program's memory (a copy of a large program costs more than
// a small tool's whole run) and has the system kill it when the starting thread ends.
class ToolProcess
{
public:
    ToolProcess();
    // A tool that still runs is killed, and waited for.
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    // Starts `program`. False when the system could not start it, with `error` set to the
    // call that failed and the system's reason ("execve: Permission denied").
    bool start(const QString &program, const QStringList &arguments,
               const QString &workingDirectory, const QProcessEnvironment &environment,
               QString *error);

    qint64 processId() const;

    // Whether the tool has not ended yet.
    bool isRunning();

    // Waits up to `ms` for output; true when there is output to read. False at once when the
    // tool closed its output.
    bool waitForOutput(int ms);

    // Waits up to `ms` for the tool to end (its output meanwhile kept for readAll); true
    // when it has ended.
    bool waitForFinished(int ms);

    // Everything the tool printed that has not been read yet.
    QByteArray readAll();

    // Asks the tool to end.
    void terminate();
    // Ends the tool at once.
    void kill();

    // Once ended: whether the tool ended abnormally (a signal), and its exit code otherwise.
    bool crashed() const;
    int exitCode() const;

    // The reason for a crash, as one short text.
    static QString crashText();

private:
    class Private;
    std::unique_ptr<Private> d;
};
