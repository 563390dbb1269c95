#pragma once

// Runs another program to its end (the built kestrix, its zip and unzip, a system tool, a
// second copy of the test itself) and keeps how it ended and what it wrote; Qt Core only.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// How one run of a program ended and what it wrote.
struct ProcessResult
{
    bool started = false;
    // Still running when the time allowed was up, and killed.
    bool timedOut = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    // Standard output; both channels when they were merged.
    QByteArray out;
    QByteArray err;
    // Why it did not start, when it did not.
    QString errorString;

    // The program ran to a normal end, whatever its exit code.
    bool endedNormally() const
    {
        return started && !timedOut && exitStatus == QProcess::NormalExit;
    }
    // The exit code of a normal end, -1 for every other end.
    int code() const { return endedNormally() ? exitCode : -1; }

    QStringList outLines() const { return QString::fromUtf8(out).split(QLatin1Char('\n')); }
    QStringList errLines() const { return QString::fromUtf8(err).split(QLatin1Char('\n')); }
};

struct ProcessOptions
{
    // Empty: the test's own working directory.
    QString workingDirectory;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    // Written to standard input, which is closed afterwards either way.
    QByteArray input;
    // After this long the program is killed; -1 waits for ever.
    int timeoutMs = 120000;
};

// What a program writes as these whole lines: each ended by a line break, nothing for none.
inline QString wholeLines(const QStringList &lines)
{
    return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Runs `program` with `arguments` until it ends or its time is up.
inline ProcessResult runProcess(const QString &program, const QStringList &arguments,
                                const ProcessOptions &options = ProcessOptions())
{
    QProcess process;
    process.setProcessEnvironment(options.environment);
    process.setProcessChannelMode(options.channels);
    if (!options.workingDirectory.isEmpty())
        process.setWorkingDirectory(options.workingDirectory);
    process.start(program, arguments);

    ProcessResult result;
    result.started = process.waitForStarted();
    if (!result.started) {
        result.errorString = process.errorString();
        return result;
    }
    if (!options.input.isEmpty())
        process.write(options.input);
    process.closeWriteChannel();
    if (!process.waitForFinished(options.timeoutMs)) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(-1);
    }
    result.exitStatus = process.exitStatus();
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The directory of the test programs, where the build puts kestrix, zip, unzip and
// kestrix.ini too.
inline QString buildDir()
{
    return QCoreApplication::applicationDirPath();
}

// The built program.
inline QString kestrixProgram()
{
    return buildDir() + QStringLiteral("/kestrix");
}

// The environment for a run of the program as from a shell without a display: the offscreen
// platform, the cipher of kestrix.ini rather than one the developer's shell sets, a UTF-8
// locale and a runtime directory of its own, so that Qt neither complains nor makes one in
// a temporary directory a test looks at.
inline QProcessEnvironment headlessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("KESTRIX_CIPHER_KEY"));
    environment.remove(QStringLiteral("KESTRIX_CIPHER_IV"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    static QTemporaryDir runtime;
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return environment;
}
