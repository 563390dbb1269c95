#include "toolrunner.h"

#include "interruption.h"

#include "toolprocess.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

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

// Whether a running tool has read or written anything since the last look: the rchar and
// wchar counters of /proc/<pid>/io on Linux (every byte the process read or wrote, files and
// pipes alike). Where they cannot be read, only the tool's output shows that it works.
class ActivityProbe
{
public:
    explicit ActivityProbe(qint64 pid)
    {
        const QByteArray path = "/proc/" + QByteArray::number(pid) + "/io";
        m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        const QByteArray statPath = "/proc/" + QByteArray::number(pid) + "/stat";
        m_statFd = ::open(statPath.constData(), O_RDONLY | O_CLOEXEC);
        m_last = counters();
    }
    ~ActivityProbe()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_statFd >= 0)
            ::close(m_statFd);
    }

    // Whether the tool is stopped (Ctrl+Z, SIGSTOP, a debugger): silence then is not its own.
    bool isStopped() const
    {
        if (m_statFd < 0)
            return false;
        char buffer[512];
        const ssize_t size = ::pread(m_statFd, buffer, sizeof buffer - 1, 0);
        if (size <= 0)
            return false;
        // "pid (name) S ...": the state follows the last ")", as a name may hold one too.
        const QByteArray text(buffer, int(size));
        const int close = text.lastIndexOf(')');
        return close >= 0 && close + 2 < text.size()
               && (text.at(close + 2) == 'T' || text.at(close + 2) == 't');
    }
    ActivityProbe(const ActivityProbe &) = delete;
    ActivityProbe &operator=(const ActivityProbe &) = delete;

    // True when the counters moved since the last call (or since construction).
    bool sawActivity()
    {
        const QByteArray now = counters();
        if (now.isEmpty() || now == m_last)
            return false;
        m_last = now;
        return true;
    }

private:
    // The two counter lines, as the file shows them; empty when they cannot be read.
    QByteArray counters() const
    {
        if (m_fd < 0)
            return QByteArray();
        char buffer[512];
        const ssize_t size = ::pread(m_fd, buffer, sizeof buffer - 1, 0);
        if (size <= 0)
            return QByteArray();
        const QByteArray text(buffer, int(size));
        const QList<QByteArray> lines = text.split('\n');
        QByteArray result;
        for (const QByteArray &line : lines) {
            if (line.startsWith("rchar:") || line.startsWith("wchar:"))
                result += line + '\n';
        }
        return result;
    }

    int m_fd = -1;
    int m_statFd = -1;
    QByteArray m_last;
};

// A wait this much longer than it asked for was a stop of the whole program.
constexpr int StoppedGapMs = 2000;

// What a tool prints, as it comes: its last part is kept for the failure text and, when
// there is a progress callback, the progress lines go to the callback instead.
class ToolOutput
{
public:
    ToolOutput(QByteArray &kept, const ToolRunner::Progress &progress)
        : m_kept(kept)
        , m_progress(progress)
    {
    }

    void add(const QByteArray &bytes)
    {
        if (!m_progress) {
            keep(bytes);
            return;
        }
        int from = 0;
        while (from < bytes.size()) {
            const int newline = bytes.indexOf('\n', from);
            const int to = newline < 0 ? bytes.size() : newline + 1;
            m_line.append(bytes.constData() + from, to - from);
            from = to;
            if (newline >= 0) {
                endLine();
            } else if (m_line.size() > MaxProgressLine) {
                // Too long for a progress line: kept as it comes, however long it grows.
                keep(m_line);
                m_line.clear();
                m_longLine = true;
            }
        }
    }

    // The tool has ended: a last line without its line break counts too.
    void finish()
    {
        if (!m_line.isEmpty())
            endLine();
    }

private:
    // Longer than any progress line: "progress ", two numbers of up to 18 digits, a break.
    static constexpr int MaxProgressLine = 64;

    void keep(const QByteArray &bytes)
    {
        m_kept += bytes;
        // Only the end is ever quoted; a tool listing a large tree need not fill memory.
        if (m_kept.size() > 4 * KeptOutputBytes)
            m_kept = m_kept.right(KeptOutputBytes);
    }

    void endLine()
    {
        qint64 done = 0;
        qint64 total = 0;
        if (!m_longLine && parseProgress(m_line, &done, &total))
            m_progress(done, total);
        else
            keep(m_line);
        m_line.clear();
        m_longLine = false;
    }

    static bool isNumber(const QByteArray &text)
    {
        if (text.isEmpty() || text.size() > 18)
            return false;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }

    static bool parseProgress(QByteArray line, qint64 *done, qint64 *total)
    {
        if (line.endsWith('\n'))
            line.chop(1);
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 3 || words.at(0) != "progress" || !isNumber(words.at(1))
            || !isNumber(words.at(2))) {
            return false;
        }
        *done = words.at(1).toLongLong();
        *total = words.at(2).toLongLong();
        return true;
    }

    QByteArray &m_kept;
    const ToolRunner::Progress &m_progress;
    QByteArray m_line;
    bool m_longLine = false;
};

// Asks the tool to end, gives it a short while, then kills it; reads what it printed last.
void stop(ToolProcess &process, ToolOutput &output)
{
    process.terminate();
    if (!process.waitForFinished(ToolRunner::TerminateGraceMs)) {
        process.kill();
        process.waitForFinished(ToolRunner::TerminateGraceMs);
    }
    output.add(process.readAll());
    output.finish();
}

} // namespace

ToolRunner::Result ToolRunner::run(const QString &program, const QStringList &arguments,
                                   const QString &workingDirectory, int silenceLimitMs,
                                   const QProcessEnvironment &environment,
                                   const Progress &progress)
{
    Result result;
    result.program = program;
    result.workingDirectory = workingDirectory;
    result.silenceLimitMs = silenceLimitMs;

    if (Interruption::isRequested()) {
        result.outcome = Interrupted;
        return result;
    }
    if (!QFileInfo::exists(program)) {
        result.outcome = ProgramMissing;
        return result;
    }
    if (!QFileInfo(workingDirectory).isDir()) {
        result.outcome = WorkingDirectoryMissing;
        return result;
    }

    ToolProcess process;
    // Both channels in one stream: Info-ZIP reports its errors on standard output, and
    // output on either channel shows that the tool is still at work.
    if (!process.start(program, arguments, workingDirectory, environment,
                       &result.processError)) {
        result.outcome = FailedToStart;
        return result;
    }

    ToolOutput output(result.output, progress);
    ActivityProbe activity(process.processId());
    QElapsedTimer silence;
    silence.start();
    bool silentTooLong = false;
    bool interrupted = false;
    while (process.isRunning()) {
        // The tool is looked at every CheckIntervalMs at least, whatever it does.
        if (Interruption::isRequested()) {
            interrupted = true;
            break;
        }
        if (activity.sawActivity() || activity.isStopped())
            silence.restart();
        const qint64 left = silenceLimitMs - silence.elapsed();
        if (left <= 0) {
            silentTooLong = true;
            break;
        }
        const int step = int(qMin<qint64>(left, CheckIntervalMs));
        QElapsedTimer waited;
        waited.start();
        if (process.waitForOutput(step)) {
            output.add(process.readAll());
            silence.restart();
            // The tools print a line per file; reading each line as it comes would cost a
            // wake-up per file. A short wait lets the output gather into larger pieces, and
            // ends at once when the tool does, so a short run is not held up.
            process.waitForFinished(OutputGatheringMs);
        } else if (process.isRunning() && waited.elapsed() < step) {
            // A tool that closed its output answers every wait for it at once; wait for
            // its end instead, for what is left of this step.
            process.waitForFinished(int(step - waited.elapsed()));
        }
        // A wait that took far longer than asked means that this program was stopped
        // (Ctrl+Z, then fg): that time was nobody's silence.
        if (waited.elapsed() > step + StoppedGapMs)
            silence.restart();
    }
    if (interrupted || silentTooLong) {
        stop(process, output);
        result.outcome = interrupted ? Interrupted : StoppedAfterSilence;
        return result;
    }
    output.add(process.readAll());
    output.finish();

    if (Interruption::isRequested()) {
        // The tool ended by itself meanwhile, perhaps from the same signal (a terminal sends
        // it to the whole process group): the run is interrupted all the same.
        result.outcome = Interrupted;
    } else if (process.crashed()) {
        result.outcome = Crashed;
        result.processError = ToolProcess::crashText();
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
    case Interrupted:
        return QStringLiteral("%1 was stopped: %2").arg(program, Interruption::message());
    }
    return QString();
}
