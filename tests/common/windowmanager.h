#pragma once

// A window manager on a test's own X server (openbox, which scripts/install-deps installs),
// so that windows get frames, focus and placement as on a user's desktop; stopped again with
// the test. Qt Core only.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

class WindowManager
{
public:
    ~WindowManager()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Starts the window manager on the display; false when it is not installed or did not
    // keep running.
    bool start(const QByteArray &display)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (program.isEmpty())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromUtf8(display));
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(program, QStringList{QStringLiteral("--sm-disable")});
        if (!m_process.waitForStarted(10000))
            return false;
        // It has taken over the screen once it is still there a moment later.
        QThread::msleep(500);
        return m_process.state() == QProcess::Running;
    }

private:
    QProcess m_process;
};
