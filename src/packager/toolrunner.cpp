#include "toolrunner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

namespace {

// How much of a tool's output is kept while it runs (its last bytes).
constexpr int KeptOutputBytes = 64 * 1024;

// How long the output of a running tool may gather before it is read.
constexpr int OutputGatheringMs = 10;

// The tool's output as one line of text: the lines it printed, trimmed and joined, cut to
// the last QuotedOutputLimit characters so that a chatty tool cannot flood a message box.
QString quotedOutput(const QByteArray &output)
{
    QStringList lines;
    const QStringList rawLines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
    for (const QString &line : rawLines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    QString text = lines.join(QLatin1Char(' '));
    if (text.size() > ToolRunner::QuotedOutputLimit)
        text = QStringLiteral("...") + text.right(ToolRunner::QuotedOutputLimit);
    return text;
}

QString withOutput(const QString &sentence, const QByteArray &output)
{
    const QString text = quotedOutput(output);
    if (text.isEmpty())
        return sentence + QStringLiteral(" and printed nothing.");
    return sentence + QStringLiteral("; its output: ") + text;
}

} // namespace

ToolRunner::Result ToolRunner::run(const QString &program, const QStringList &arguments,
                                   const QString &workingDirectory, int silenceLimitMs)
{
    Result result;
    result.program = program;
    result.workingDirectory = workingDirectory;
    result.silenceLimitMs = silenceLimitMs;

    if (!QFileInfo::exists(program)) {
        result.outcome = ProgramMissing;
        return result;
    }
    if (!QFileInfo(workingDirectory).isDir()) {
        result.outcome = WorkingDirectoryMissing;
        return result;
    }

    QProcess process;
    // Both channels in one stream: Info-ZIP reports its errors on standard output, and
    // output on either channel shows that the tool is still at work.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(silenceLimitMs)) {
        result.outcome = FailedToStart;
        result.processError = process.errorString();
        process.kill();
        process.waitForFinished(TerminateGraceMs);
        return result;
    }
    // The tools never read their standard input; a closed one cannot make them wait.
    process.closeWriteChannel();

    QByteArray &output = result.output;
    QElapsedTimer silence;
    silence.start();
    bool silentTooLong = false;
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = silenceLimitMs - silence.elapsed();
        if (left <= 0) {
            silentTooLong = true;
            break;
        }
        if (process.waitForReadyRead(int(left))) {
            output += process.readAll();
            // Only the end is ever quoted; a tool listing a large tree need not fill memory.
            if (output.size() > 4 * KeptOutputBytes)
                output = output.right(KeptOutputBytes);
            silence.restart();
            // The tools print a line per file; reading each line as it comes would cost a
            // wake-up per file. A short wait lets the output gather into larger pieces, and
            // ends at once when the tool does, so a short run is not held up.
            process.waitForFinished(OutputGatheringMs);
        } else if (process.state() != QProcess::NotRunning) {
            // A tool that closed its output answers every wait for it at once; wait for
            // its end instead, within what is left of the limit.
            const qint64 rest = silenceLimitMs - silence.elapsed();
            if (rest > 0)
                process.waitForFinished(int(rest));
        }
    }
    if (silentTooLong) {
        process.terminate();
        if (!process.waitForFinished(TerminateGraceMs)) {
            process.kill();
            process.waitForFinished(TerminateGraceMs);
        }
        output += process.readAll();
        result.outcome = StoppedAfterSilence;
        return result;
    }
    output += process.readAll();

    if (process.exitStatus() != QProcess::NormalExit) {
        result.outcome = Crashed;
        result.processError = process.errorString();
    } else if (process.exitCode() != 0) {
        result.outcome = NonZeroExit;
        result.exitCode = process.exitCode();
    }
    return result;
}

QString ToolRunner::exitMessage(const Result &result)
{
    const QString &program = result.program;
    switch (result.outcome) {
    case Finished:
        return QString();
    case ProgramMissing:
        return QStringLiteral("Could not run %1: the program does not exist.").arg(program);
    case WorkingDirectoryMissing:
        return QStringLiteral("Could not run %1: the working directory %2 does not exist.")
            .arg(program, result.workingDirectory);
    case FailedToStart:
        return QStringLiteral("Could not start %1: %2.").arg(program, result.processError);
    case Crashed:
        return withOutput(QStringLiteral("%1 crashed (%2)").arg(program, result.processError),
                          result.output);
    case NonZeroExit:
        return withOutput(
            QStringLiteral("%1 failed with exit code %2").arg(program).arg(result.exitCode),
            result.output);
    case StoppedAfterSilence:
        return withOutput(QStringLiteral("%1 was stopped after %2 %3 without any output")
                              .arg(program, QString::number(result.silenceLimitMs / 1000.0),
                                   result.silenceLimitMs == 1000 ? QStringLiteral("second")
                                                                 : QStringLiteral("seconds")),
                          result.output);
    }
    return QString();
}
