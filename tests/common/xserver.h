#pragma once

// An X server of a test's own (Xvfb on a free display), stopped again with the test; Qt Core
// only.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

class XServer
{
public:
    ~XServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Answers the display name, empty when the server could not be started.
    QByteArray start()
    {
        // -displayfd makes the server pick a free display and write its number to stdout.
        m_process.start("Xvfb", QStringList{"-displayfd", "1", "-screen", "0", "1024x768x24",
                                            "-nolisten", "tcp"});
        if (!m_process.waitForStarted(10000))
            return QByteArray();
        QByteArray number;
        while (!number.contains('\n')) {
            if (!m_process.waitForReadyRead(20000))
                return QByteArray();
            number += m_process.readAllStandardOutput();
        }
        return ':' + number.trimmed();
    }

private:
    QProcess m_process;
};
