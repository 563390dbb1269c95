#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

// How far the work in hand has come, for whoever shows it (the window's progress bar, the
// progress line on a terminal): the item being handled (an app folder or a package), the
// phase of its handling, and the bytes done of the current step of that phase, out of a
// total where one is known. Each thread that does work keeps an account of its own (the batch
// packages several apps at once, one on each of its threads), which it writes as it goes;
// readers on other threads take a copy (state(), states()) whenever they redraw. Counting
// bytes costs one atomic addition, so the engine counts every chunk it copies, encrypts,
// decrypts or compares.
//
// Phases and steps are scopes that nest: verification unpacks a package, and the Python walk
// encrypts one file after the other. The outermost phase of a thread names the phase, and the
// outermost step owns the count, to which inner steps add their bytes.
class Progress
{
public:
    enum Phase {
        NoPhase,
        Copying,
        EncryptingSources,
        Zipping,
        Encrypting,
        Verifying,
        Unpacking,
    };

    // A copy of the account at one moment.
    struct State
    {
        QString item; // empty while no item is handled
        Phase phase = NoPhase;
        qint64 done = 0; // bytes of the current step
        qint64 total = 0; // 0 while the step's total is not known
        // Changes with every new step, so that a reader can tell a new count from the last one.
        quint64 step = 0;
    };

    // Names the item (its path) whose handling begins; an empty text ends it.
    static void setItem(const QString &item);

    // The account as it stands: that of the first thread at work on a phase, else that of
    // the first that counts a step, else that of the first that names an item.
    static State state();

    // The accounts of every thread that names an item, works on a phase or counts a step, in
    // the order the threads first reported.
    static QVector<State> states();

    // The phase as users read it ("encrypting sources"); empty for NoPhase.
    static QString phaseName(Phase phase);

    // Adds bytes to the current step.
    static void advance(qint64 bytes);

    // Sets the current step's count as a tool reports it: `done` bytes of `total` (0: not
    // known). The archive tools' own progress reports come in here.
    static void setBytes(qint64 done, qint64 total);

    // Marks a phase of the calling thread for as long as it lives.
    class PhaseScope
    {
    public:
        explicit PhaseScope(Phase phase);
        ~PhaseScope();
        PhaseScope(const PhaseScope &) = delete;
        PhaseScope &operator=(const PhaseScope &) = delete;

    private:
        bool m_outermost;
    };

    // A step of the calling thread counted in bytes, for as long as it lives; `total` 0 when
    // it is not known. The outermost step starts the count afresh.
    class Step
    {
    public:
        explicit Step(qint64 total = 0);
        ~Step();
        Step(const Step &) = delete;
        Step &operator=(const Step &) = delete;

    private:
        bool m_outermost;
    };
};
