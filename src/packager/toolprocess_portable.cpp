// A tool run through QProcess (every system but Linux).

#include "toolprocess.h"

#include <QProcess>

// Runs a tool through one QProcess that lives as long as its owner, with both output channels
// merged into one stream. start() comes first; the caller then alternates waiting and reading, and
// asks for the exit status once the process has ended.
class ToolProcess::Private
{
public:
    QProcess process;
};

ToolProcess::ToolProcess()
    : d(new Private)
{
}

ToolProcess::~ToolProcess()
{
    // Covers an owner that leaves early: kill() only requests the end, so the unlimited wait keeps
    // the QProcess from being destroyed while its child runs.
    if (d->process.state() != QProcess::NotRunning) {
        d->process.kill();
        d->process.waitForFinished(-1);
    }
}

bool ToolProcess::start(const QString &program, const QStringList &arguments,
                        const QString &workingDirectory, const QProcessEnvironment &environment,
                        QString *error)
{
    QProcess &process = d->process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessEnvironment(environment);
    process.start(program, arguments, QIODevice::ReadWrite);
    // With -1 there is no timeout, so false means the start itself failed.
    if (!process.waitForStarted(-1)) {
        *error = process.errorString();
        return false;
    }
    // The tools never read their standard input; a closed one cannot make them wait.
    process.closeWriteChannel();
    return true;
}

qint64 ToolProcess::processId() const
{
    return d->process.processId();
}

bool ToolProcess::isRunning()
{
    return d->process.state() != QProcess::NotRunning;
}

bool ToolProcess::waitForOutput(int ms)
{
    return d->process.waitForReadyRead(ms);
}

bool ToolProcess::waitForFinished(int ms)
{
    // QProcess answers false when the process has already ended; the state check turns that into
    // true, leaving false for a tool still running after ms.
    return d->process.waitForFinished(ms) || d->process.state() == QProcess::NotRunning;
}

QByteArray ToolProcess::readAll()
{
    return d->process.readAll();
}

void ToolProcess::terminate()
{
    d->process.terminate();
}

void ToolProcess::kill()
{
    d->process.kill();
}

bool ToolProcess::crashed() const
{
    return d->process.exitStatus() != QProcess::NormalExit;
}

int ToolProcess::exitCode() const
{
    return d->process.exitCode();
}

QString ToolProcess::crashText()
{
    return QProcess::tr("Process crashed");
}
