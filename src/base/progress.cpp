#include "progress.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace {

// What changes seldom (item, phase, a new step) is guarded by the mutex; the count itself is
// atomic, so that adding to it never waits for a reader.
QMutex mutex;
QString currentItem;
Progress::Phase currentPhase = Progress::NoPhase;
quint64 stepSerial = 0;
std::atomic<qint64> bytesDone{0};
std::atomic<qint64> bytesTotal{0};

thread_local int phaseDepth = 0;
thread_local int stepDepth = 0;

void startCount(qint64 total)
{
    const QMutexLocker locker(&mutex);
    ++stepSerial;
    bytesDone.store(0);
    bytesTotal.store(total);
}

} // namespace

void Progress::setItem(const QString &item)
{
    const QMutexLocker locker(&mutex);
    currentItem = item;
}

Progress::State Progress::state()
{
    State state;
    const QMutexLocker locker(&mutex);
    state.item = currentItem;
    state.phase = currentPhase;
    state.step = stepSerial;
    state.done = bytesDone.load();
    state.total = bytesTotal.load();
    return state;
}

QString Progress::phaseName(Phase phase)
{
    switch (phase) {
    case NoPhase:
        return QString();
    case Copying:
        return QStringLiteral("copying");
    case EncryptingSources:
        return QStringLiteral("encrypting sources");
    case Zipping:
        return QStringLiteral("zipping");
    case Encrypting:
        return QStringLiteral("encrypting");
    case Verifying:
        return QStringLiteral("verifying");
    case Unpacking:
        return QStringLiteral("unpacking");
    }
    return QString();
}

void Progress::advance(qint64 bytes)
{
    bytesDone.fetch_add(bytes);
}

void Progress::setBytes(qint64 done, qint64 total)
{
    bytesTotal.store(total);
    bytesDone.store(done);
}

Progress::PhaseScope::PhaseScope(Phase phase)
    : m_outermost(phaseDepth++ == 0)
{
    if (m_outermost) {
        const QMutexLocker locker(&mutex);
        currentPhase = phase;
    }
}

Progress::PhaseScope::~PhaseScope()
{
    --phaseDepth;
    if (m_outermost) {
        const QMutexLocker locker(&mutex);
        currentPhase = NoPhase;
    }
}

Progress::Step::Step(qint64 total)
    : m_outermost(stepDepth++ == 0)
{
    if (m_outermost)
        startCount(total);
}

Progress::Step::~Step()
{
    --stepDepth;
    if (m_outermost)
        startCount(0);
}
