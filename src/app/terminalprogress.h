#pragma once

#include "progress.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// The progress line on a terminal. When standard error is a terminal, one line there shows
// the work in hand: its phase, how far it has come (percent where the total is known, and
// bytes) and its rate, redrawn in place at most ten times a second and cleared when the work
// ends. Where standard error is a pipe or a file the program writes nothing of it, so scripts
// see the program's texts alone; standard output never carries it.
//
// Everything else that the program writes to standard output or standard error goes through
// a Writing guard, which clears the line first, so that no text ever lands on the line's
// remains.
class TerminalProgress : public QObject
{
    Q_OBJECT

public:
    // Sets up the line; it is drawn while active.
    explicit TerminalProgress(QObject *parent = nullptr);
    ~TerminalProgress() override;

    // True when standard error is a terminal that can take the line (not a "dumb" one).
    static bool isWanted();

    // The line for `state`, at most `width` characters long; `bytesPerSecond` below 0 when no
    // rate is known yet. Empty while no item is in hand.
    static QString line(const Progress::State &state, double bytesPerSecond, int width);

    // A byte count as users read it: "512 bytes", "1.5 kB", "12.3 MB", "1.07 GB".
    static QString bytesText(qint64 bytes);

    // Held while the program writes anything else to the terminal: the line is cleared
    // first and not drawn again before the guard goes.
    class Writing
    {
    public:
        Writing();
        ~Writing();
        Writing(const Writing &) = delete;
        Writing &operator=(const Writing &) = delete;
    };

public slots:
    // Draws the line while work runs (true); clears it when the work has ended (false).
    void setActive(bool active);

private slots:
    void redraw();

private:
    QTimer m_timer;
    QElapsedTimer m_stepClock;
    quint64 m_step = 0;
    qint64 m_stepStartBytes = 0;
    QString m_drawn;
};
