#include "terminalprogress.h"

#include <QFileInfo>
#include <QRecursiveMutex>
#include <QStringList>

#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// At most ten drawings a second.
constexpr int RedrawIntervalMs = 100;
// A rate is shown once the step has run this long, so that it means something.
constexpr qint64 RateAfterMs = 500;
// When the terminal does not say how wide it is.
constexpr int DefaultWidth = 80;

// Guards the line against the other writers to the terminal, on whichever thread they write.
QRecursiveMutex lineMutex;
bool lineShown = false;
bool lineWanted = false;

void writeToTerminal(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size_t(left));
        if (written <= 0)
            return; // a terminal that is gone takes nothing more; the work goes on
        data += written;
        left -= written;
    }
}

// Takes the line off the screen; the cursor stays at the start of its row.
void clearShownLine()
{
    if (!lineShown)
        return;
    writeToTerminal("\r\033[K");
    lineShown = false;
}

int terminalWidth()
{
    winsize size = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultWidth;
}

} // namespace

TerminalProgress::TerminalProgress(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(RedrawIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &TerminalProgress::redraw);
    const QMutexLocker locker(&lineMutex);
    lineWanted = true;
}

TerminalProgress::~TerminalProgress()
{
    const QMutexLocker locker(&lineMutex);
    clearShownLine();
    lineWanted = false;
}

bool TerminalProgress::isWanted()
{
    if (!::isatty(STDERR_FILENO))
        return false;
    const char *term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

QString TerminalProgress::bytesText(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(bytes / 1e3, 0, 'f', 1);
    if (bytes < 1000 * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(bytes / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 2);
}

QString TerminalProgress::line(const Progress::State &state, double bytesPerSecond, int width)
{
    if (state.item.isEmpty())
        return QString();
    QStringList parts;
    const QString phase = Progress::phaseName(state.phase);
    if (!phase.isEmpty()) {
        parts << phase;
        if (state.total > 0) {
            const qint64 percent = qBound<qint64>(0, state.done * 100 / state.total, 100);
            parts << QStringLiteral("%1%").arg(percent)
                  << QStringLiteral("%1 of %2").arg(bytesText(state.done), bytesText(state.total));
        } else if (state.done > 0) {
            parts << bytesText(state.done);
        }
        // A step that counts no bytes (an archive tool at work) has no rate either.
        if (bytesPerSecond >= 0 && state.done > 0)
            parts << bytesText(qint64(bytesPerSecond)) + QStringLiteral("/s");
    }
    parts << QFileInfo(state.item).fileName();
    QString text = parts.join(QStringLiteral("  "));
    // The last column is left free: a terminal that wraps there would break the redrawing.
    if (text.size() > width - 1)
        text.truncate(qMax(0, width - 1));
    return text;
}

TerminalProgress::Writing::Writing()
{
    lineMutex.lock();
    clearShownLine();
}

TerminalProgress::Writing::~Writing()
{
    lineMutex.unlock();
}

void TerminalProgress::setActive(bool active)
{
    if (active) {
        m_step = 0;
        m_drawn.clear();
        m_timer.start();
        return;
    }
    m_timer.stop();
    const QMutexLocker locker(&lineMutex);
    clearShownLine();
    m_drawn.clear();
}

void TerminalProgress::redraw()
{
    const Progress::State state = Progress::state();
    if (state.step != m_step) {
        m_step = state.step;
        m_stepClock.start();
        m_stepStartBytes = state.done;
    }
    double rate = -1;
    const qint64 elapsed = m_stepClock.elapsed();
    if (state.phase != Progress::NoPhase && elapsed >= RateAfterMs)
        rate = double(state.done - m_stepStartBytes) * 1000.0 / double(elapsed);
    const QString text = line(state, rate, terminalWidth());

    const QMutexLocker locker(&lineMutex);
    if (text.isEmpty()) {
        clearShownLine();
        m_drawn.clear();
        return;
    }
    if (text == m_drawn && lineShown)
        return;
    writeToTerminal("\r" + text.toLocal8Bit() + "\033[K");
    lineShown = true;
    m_drawn = text;
}
