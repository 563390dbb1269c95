/*
 * Runs a small helper program through ToolRunner::run() and checks what comes back: outcome, exit
 * code, kept output, progress reports and the message that exitMessage() makes of them. Qt Test
 * repeats a slot for each row of its _data table and calls cleanup() after every row, because a
 * received signal is remembered for the whole process. Two tests use a second thread to stop the
 * tool or signal this process while run() blocks; it is joined before the first check, since a
 * failed check returns at once. The time limits are real, so delays must keep their distance from
 * them.
 */
#include "interruption.h"
#include "toolrunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>
#include <atomic>

#include <chrono>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

// Lets an outcome be a column of the test tables: addColumn() and QFETCH work on metatypes.
Q_DECLARE_METATYPE(ToolRunner::Outcome)

using Report = QPair<qint64, qint64>;
using Reports = QList<Report>;

// How tool runs are judged, against a stand-in tool built with the tests.
class TestToolRunner : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void failedRuns_data();
    void failedRuns();
    void successfulRunsLeaveNoError_data();
    void successfulRunsLeaveNoError();
    void outputKeepsTheToolAlive();
    void stoppedTimeIsNoSilence();
    void stubbornToolIsKilled();
    void argumentsAndWorkingDirectoryReachTheTool();
    void longOutputIsCut();
    void programThatCannotStart_data();
    void programThatCannotStart();
    void childCallsNoWrappedFunction_data();
    void childCallsNoWrappedFunction();
    void missingWorkingDirectory();
    void exitMessages_data();
    void exitMessages();
    void quietWork_data();
    void quietWork();
    void interruptedRuns_data();
    void interruptedRuns();
    void environmentReachesTheTool();
    void progressLines_data();
    void progressLines();
    void progressKeepsTheToolAlive();

private:
    // The helper is looked for beside the test program, so both must be built into the same
    // directory. Its first argument picks what it does.
    static QString helper()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrix_tooltesthelper");
    }

    // A file of text named like a tool, with `permissions`: the system cannot start it.
    // Empty when it could not be written.
    static QString notAProgram(const QString &directory, QFileDevice::Permissions permissions)
    {
        const QString path = directory + QStringLiteral("/zip");
        QFile file(path);
        // The file is closed when this function returns, before a caller tries to start it. That
        // matters for the executable variant: Linux refuses to execute a file that is still open
        // for writing, with ETXTBSY instead of the error the tests expect.
        if (!file.open(QIODevice::WriteOnly) || file.write("just text\n") < 0
            || !file.setPermissions(permissions)) {
            return QString();
        }
        return path;
    }
};

void TestToolRunner::cleanup()
{
    // Without this, the signal left by a row of interruptedRuns() would make the next run end as
    // interrupted before it starts, as the row "before the start" shows.
    Interruption::clear();
}

void TestToolRunner::failedRuns_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<ToolRunner::Outcome>("outcome");
    // Compared in every row, so outcomes other than NonZeroExit have to leave it at 0, a crash
    // included.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // %1: the program

    const QString missing =
        QCoreApplication::applicationDirPath() + QStringLiteral("/no-such-tool");
    QTest::newRow("missing program")
        << missing << QStringList() << 5000 << ToolRunner::ProgramMissing << 0
        << QStringLiteral("Could not run %1: the program does not exist.");
    // The helper's exit mode takes the code, then the text for standard output, then the text for
    // standard error. The message quotes both channels, their lines joined with a space.
    QTest::newRow("exit code with output on both channels")
        << helper() << QStringList{"exit", "12", "zip error: Nothing to do!", "on stderr"} << 5000
        << ToolRunner::NonZeroExit << 12
        << QStringLiteral("%1 failed with exit code 12; its output: "
                          "zip error: Nothing to do! on stderr");
    // The two spaces after "warning:" must survive: lines are trimmed at their ends, not squeezed
    // inside.
    QTest::newRow("warning exit code 1 only on stderr")
        << helper() << QStringList{"exit", "1", "", "warning:  skipped \"../\" path component"}
        << 5000 << ToolRunner::NonZeroExit << 1
        << QStringLiteral("%1 failed with exit code 1; its output: "
                          "warning:  skipped \"../\" path component");
    QTest::newRow("exit code without output")
        << helper() << QStringList{"exit", "7"} << 5000 << ToolRunner::NonZeroExit << 7
        << QStringLiteral("%1 failed with exit code 7 and printed nothing.");
    QTest::newRow("crash")
        << helper() << QStringList{"crash"} << 5000 << ToolRunner::Crashed << 0
        << QStringLiteral("%1 crashed (Process crashed); its output: about to crash");
    QTest::newRow("silent hang")
        << helper() << QStringList{"hang"} << 500 << ToolRunner::StoppedAfterSilence << 0
        << QStringLiteral("%1 was stopped after 0.5 seconds without any output and printed "
                          "nothing.");
    // What the tool printed before it fell silent is still quoted, and the 500 ms limit is worded
    // as 0.5 seconds.
    QTest::newRow("hang after some output")
        << helper() << QStringList{"hang", "adding: a/"} << 500
        << ToolRunner::StoppedAfterSilence << 0
        << QStringLiteral("%1 was stopped after 0.5 seconds without any output; its output: "
                          "adding: a/");
}

void TestToolRunner::failedRuns()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, limitMs);
    QFETCH(ToolRunner::Outcome, outcome);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);

    // A working directory that exists, so that a row fails for its own reason and not for a
    // missing directory.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ToolRunner::Result result = ToolRunner::run(program, arguments, dir.path(), limitMs);
    QVERIFY(!result.succeeded());
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(ToolRunner::exitMessage(result), expected.arg(program));
}

void TestToolRunner::successfulRunsLeaveNoError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("quiet") << QStringList{"exit", "0"} << QByteArray();
    // Both channels end up in one output, each text with its line end. The output of a successful
    // run is kept in the result, though exitMessage() stays empty.
    QTest::newRow("talkative") << QStringList{"exit", "0", "adding: a/", "note on stderr"}
                               << QByteArray("adding: a/\nnote on stderr\n");
}

void TestToolRunner::successfulRunsLeaveNoError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ToolRunner::Result result = ToolRunner::run(helper(), arguments, dir.path(), 5000);
    QCOMPARE(result.outcome, ToolRunner::Finished);
    QVERIFY(result.succeeded());
    QCOMPARE(result.output, output);
    QVERIFY(ToolRunner::exitMessage(result).isEmpty());
}

void TestToolRunner::outputKeepsTheToolAlive()
{
    // Runs for about 2 seconds, printing every 100 ms: far longer than the limit in total,
    // but never silent for long.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ToolRunner::Result result =
        ToolRunner::run(helper(), {"chatter", "20", "100"}, dir.path(), 1000);
    QVERIFY2(result.succeeded(), qPrintable(ToolRunner::exitMessage(result)));
}

void TestToolRunner::stoppedTimeIsNoSilence()
{
    // The tool is stopped (as Ctrl+Z stops it) for longer than the silence limit, then goes
    // on: the time it was stopped is not its silence.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::atomic<bool> stopped{false};
    // run() blocks the test's own thread, so the tool has to be found and stopped from another
    // one.
    std::thread stopper([&stopped] {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(::getpid());
        // Looks for the tool at most 200 times with 10 ms in between, so the thread ends after
        // some two seconds even if no child ever appears.
        for (int i = 0; i < 200 && !stopped; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Linux lists children under the thread that started them. Going through all threads
            // finds the tool whichever one started it.
            for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile children(tasks + "/" + task + "/children");
                if (!children.open(QIODevice::ReadOnly))
                    continue;
                // An empty list of children gives one empty piece, which converts to 0 and is
                // skipped below.
                const pid_t child = pid_t(children.readAll().trimmed().split(' ').first().toLongLong());
                // Must come before the signals: kill() with 0 would stop this test's whole process
                // group, and with -1 every process it may signal.
                if (child <= 0)
                    continue;
                // Gives the tool time to start and print a little. It chatters for about 1 second
                // (10 times 100 ms), so after 200 ms it is still running when it gets stopped.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::kill(child, SIGSTOP);
                stopped = true;
                // Two and a half times the silence limit of 1000 ms, so a runner that counted this
                // time as silence would end the tool.
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                ::kill(child, SIGCONT);
                // Leaves the loop over the threads; the outer loop then ends because stopped is
                // set.
                break;
            }
        }
    });
    const ToolRunner::Result result =
        ToolRunner::run(helper(), {"chatter", "10", "100"}, dir.path(), 1000);
    // Has to come before the checks: they return from the function when they fail, and destroying
    // a thread that is still joinable ends the program.
    stopper.join();
    // If the tool was never found, the run would succeed without having tested anything.
    QVERIFY(stopped);
    QVERIFY2(result.succeeded(), qPrintable(ToolRunner::exitMessage(result)));
}

void TestToolRunner::stubbornToolIsKilled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The helper writes its process id here, which is how the test can ask after the process once
    // run() has returned.
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const ToolRunner::Result result =
        ToolRunner::run(helper(), {"hang-stubborn", pidFile}, dir.path(), 500);
    QCOMPARE(result.outcome, ToolRunner::StoppedAfterSilence);
    QCOMPARE(ToolRunner::exitMessage(result),
             QStringLiteral("%1 was stopped after 0.5 seconds without any output and "
                            "printed nothing.")
                 .arg(helper()));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
    // Text that is no number converts to 0, and kill() with 0 would ask about this process group
    // instead of the tool.
    QVERIFY(pid > 0);
    // Cleared so that an ESRCH left by an earlier call cannot pass for this one. Signal 0 sends
    // nothing and merely asks whether the process exists; a dead child that nobody has waited for
    // still exists, so ESRCH shows that it was also reaped.
    errno = 0;
    QCOMPARE(::kill(pid, 0), -1); // gone, and reaped
    QCOMPARE(errno, ESRCH);
}

void TestToolRunner::argumentsAndWorkingDirectoryReachTheTool()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("work dir ü")));
    const QString work = dir.filePath(QStringLiteral("work dir ü"));
    // Arguments that a shell would split, expand or unquote. They must arrive exactly as they are,
    // which holds as long as no shell stands between the runner and the tool.
    const QStringList passed{"with space", "-x", "--", "*", "$HOME", "a\"b", "ü", ""};

    // The name record.txt is relative, so finding the file in the work directory below already
    // shows where the tool ran.
    QVERIFY(ToolRunner::run(helper(), QStringList{"record", "record.txt"} + passed, work, 5000)
                .succeeded());

    QFile record(work + QStringLiteral("/record.txt"));
    QVERIFY(record.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLocal8Bit(record.readAll()).split(QLatin1Char('\n'));
    // The first line is the tool's working directory. It is compared in canonical form because the
    // temporary directory may be reached through a symbolic link.
    QCOMPARE(lines.value(0), QFileInfo(work).canonicalFilePath());
    // One argument per line follows; mid() also cuts off the empty piece that the last line end
    // leaves behind.
    QCOMPARE(lines.mid(1, passed.size()), passed);
}

void TestToolRunner::longOutputIsCut()
{
    // One line of a million characters: also when progress lines are looked for in it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const bool withProgress : {false, true}) {
        bool reported = false;
        const ToolRunner::Progress progress = [&](qint64, qint64) { reported = true; };
        const QString error = ToolRunner::exitMessage(
            ToolRunner::run(helper(), {"flood", "1000000"}, dir.path(), 5000,
                            QProcessEnvironment::systemEnvironment(),
                            withProgress ? progress : ToolRunner::Progress()));
        // The dots stand for the part that was cut. After them come exactly QuotedOutputLimit
        // characters, taken from the end of the output, where a tool usually says why it failed;
        // hence the check for END.
        const QString start =
            QStringLiteral("%1 failed with exit code 1; its output: ...").arg(helper());
        QVERIFY(error.startsWith(start));
        QCOMPARE(error.size(), start.size() + ToolRunner::QuotedOutputLimit);
        QVERIFY(error.endsWith(QStringLiteral("xxxEND")));
        // In the second pass a callback is set, and a long line that is no progress line must not
        // reach it.
        QVERIFY(!reported);
    }
}

void TestToolRunner::programThatCannotStart_data()
{
    QTest::addColumn<int>("permissions");
    QTest::addColumn<int>("reason"); // what execve says

    // With no execute bit set for anybody, execve refuses the file with EACCES, even for root.
    QTest::newRow("not executable")
        << int(QFileDevice::ReadOwner | QFileDevice::WriteOwner) << EACCES;
    // The execute bit is set, but the text is neither a binary nor starts with #!, so the kernel
    // answers ENOEXEC. A runner using execvp would not show this error, as that function hands
    // such a file to the shell.
    QTest::newRow("executable, but no program")
        << int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        << ENOEXEC;
}

void TestToolRunner::programThatCannotStart()
{
    QFETCH(int, permissions);
    QFETCH(int, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = notAProgram(dir.path(), QFileDevice::Permissions(permissions));
    QVERIFY(!program.isEmpty());

    const ToolRunner::Result result = ToolRunner::run(program, {}, dir.path(), 5000);
    // FailedToStart differs from ProgramMissing: here the file exists, and the failure shows
    // itself at the execve in the child.
    QCOMPARE(result.outcome, ToolRunner::FailedToStart);
    // The text names the call that failed, in the child, and the system's reason.
    QCOMPARE(ToolRunner::exitMessage(result),
             QStringLiteral("Could not start %1: execve: %2.")
                 .arg(program, QString::fromLocal8Bit(std::strerror(reason))));
}

void TestToolRunner::childCallsNoWrappedFunction_data()
{
    QTest::addColumn<bool>("runs"); // the stand-in tool, or a file that cannot be started
    QTest::addColumn<QStringList>("loads"); // the processes that loaded the wrappers

    // One line comes from the starter and one from the tool, which inherits the preload. A tool
    // that cannot start never runs the library's constructor, so the other row expects a single
    // line.
    QTest::newRow("a tool that runs") << true << QStringList{"loaded", "loaded"};
    QTest::newRow("a tool that cannot start") << false << QStringList{"loaded"};
}

void TestToolRunner::childCallsNoWrappedFunction()
{
    // A program that runs a tool with a library in front of the C library, as a sanitizer's
    // runtime stands there: the library notes every clone and every call of its functions
    // made in the child while that shares the program's memory. Only the kernel's calls
    // may run there.
    QFETCH(bool, runs);
    QFETCH(QStringList, loads);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tool = runs ? helper()
                              : notAProgram(dir.path(), QFileDevice::ReadOwner
                                                            | QFileDevice::WriteOwner);
    QVERIFY(!tool.isEmpty());
    const QString log = dir.filePath(QStringLiteral("wrapped-calls"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString here = QCoreApplication::applicationDirPath();
    // Set in the environment of the starter and not in this process, so the calls this test makes
    // itself do not get into the log.
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       here + QStringLiteral("/kestrix_wrappedcalls.so"));
    environment.insert(QStringLiteral("KESTRIX_WRAPPED_CALLS_LOG"), log);
    // AddressSanitizer's runtime (in a sanitizer build) wants to be the first library.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":verify_asan_link_order=0"));
    const QStringList arguments = runs ? QStringList{tool, "exit", "0"} : QStringList{tool};

    // Two runs are nested: this one starts the starter program, which in turn runs the tool given
    // as its first argument. The inner run is the one under test.
    const ToolRunner::Result result = ToolRunner::run(
        here + QStringLiteral("/kestrix_toolstarter"), arguments, dir.path(), 30000, environment);
    // When the tool cannot start, the starter itself still runs; it reports the failure by a
    // nonzero exit code and by printing the message checked below.
    QCOMPARE(result.outcome, runs ? ToolRunner::Finished : ToolRunner::NonZeroExit);
    const QString expected =
        runs ? QString()
             : QStringLiteral("Could not start %1: execve: %2.")
                   .arg(tool, QString::fromLocal8Bit(std::strerror(EACCES)));
    QCOMPARE(QString::fromLocal8Bit(result.output).trimmed(), expected);
    QFile file(log);
    // The library creates the log with its first line, so this fails if it was not loaded at all.
    QVERIFY(file.open(QIODevice::ReadOnly));
    // An exact match: for a tool that runs, the log must be "loaded" twice and nothing else. A
    // line such as "fork" or "dup2" names the wrapped function that was called.
    QCOMPARE(QString::fromLatin1(file.readAll()),
             loads.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void TestToolRunner::missingWorkingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Never created. The helper itself exists, so the directory is the one thing wrong with this
    // run.
    const QString missing = dir.filePath(QStringLiteral("gone"));
    const ToolRunner::Result result = ToolRunner::run(helper(), {"exit", "0"}, missing, 5000);
    QCOMPARE(result.outcome, ToolRunner::WorkingDirectoryMissing);
    QCOMPARE(ToolRunner::exitMessage(result),
             QStringLiteral("Could not run %1: the working directory %2 does not exist.")
                 .arg(helper(), missing));
}

void TestToolRunner::exitMessages_data()
{
    // The wording of each outcome, without running anything.
    QTest::addColumn<ToolRunner::Outcome>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("processError");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("expected");

    // A finished run has no message, even if there is output that could be quoted.
    QTest::newRow("finished, whatever it printed")
        << ToolRunner::Finished << 0 << QString() << 1000 << QByteArray("adding: a/\n")
        << QString();
    QTest::newRow("failed to start")
        << ToolRunner::FailedToStart << 0 << QStringLiteral("Permission denied") << 1000
        << QByteArray() << QStringLiteral("Could not start /t/zip: Permission denied.");
    // Of the four lines the second is empty and the third holds just a tab, so both vanish. The
    // first loses its outer spaces and the last its carriage return, and the two are joined with
    // one space.
    QTest::newRow("output lines trimmed and joined, blank ones dropped")
        << ToolRunner::NonZeroExit << 18 << QString() << 1000
        << QByteArray("  zip warning: name not matched: a \n\n\t\nzip error: Nothing to do!\r\n")
        << QStringLiteral("/t/zip failed with exit code 18; its output: zip warning: name not "
                          "matched: a zip error: Nothing to do!");
    QTest::newRow("only blank output counts as nothing")
        << ToolRunner::Crashed << 0 << QStringLiteral("Process crashed") << 1000
        << QByteArray(" \n\n")
        << QStringLiteral("/t/zip crashed (Process crashed) and printed nothing.");
    // The limit of 1000 ms must give the singular "1 second"; 500 ms gives "0.5 seconds" in
    // failedRuns_data().
    QTest::newRow("one second")
        << ToolRunner::StoppedAfterSilence << 0 << QString() << 1000 << QByteArray()
        << QStringLiteral("/t/zip was stopped after 1 second without any output and printed "
                          "nothing.");
    // The message ends with the quoted output and adds no full stop of its own; the one expected
    // here is the tool's.
    QTest::newRow("thirty seconds")
        << ToolRunner::StoppedAfterSilence << 0 << QString() << 30000 << QByteArray(".")
        << QStringLiteral("/t/zip was stopped after 30 seconds without any output; its "
                          "output: .");
}

void TestToolRunner::exitMessages()
{
    QFETCH(ToolRunner::Outcome, outcome);
    QFETCH(int, exitCode);
    QFETCH(QString, processError);
    QFETCH(int, limitMs);
    QFETCH(QByteArray, output);
    QFETCH(QString, expected);

    // Filled by hand with what run() would otherwise supply, so the wording can be checked for
    // outcomes that are awkward to provoke.
    ToolRunner::Result result;
    result.program = QStringLiteral("/t/zip");
    result.workingDirectory = QStringLiteral("/t/work");
    result.silenceLimitMs = limitMs;
    result.outcome = outcome;
    result.exitCode = exitCode;
    result.processError = processError;
    result.output = output;
    QCOMPARE(result.succeeded(), outcome == ToolRunner::Finished);
    QCOMPARE(ToolRunner::exitMessage(result), expected);
}

void TestToolRunner::quietWork_data()
{
    // Each tool runs for 1.5 seconds without printing a byte, against a limit of 0.4 seconds.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<ToolRunner::Outcome>("outcome");
    // Reading or writing a file counts as a sign of life, just as output does; the last row shows
    // that a tool doing neither is still stopped.
    QTest::newRow("writing a file") << QStringLiteral("write-quietly") << ToolRunner::Finished;
    QTest::newRow("reading a file") << QStringLiteral("read-quietly") << ToolRunner::Finished;
    QTest::newRow("doing nothing") << QStringLiteral("hang") << ToolRunner::StoppedAfterSilence;
}

void TestToolRunner::quietWork()
{
    QFETCH(QString, mode);
    QFETCH(ToolRunner::Outcome, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("data"));
    QFile data(file);
    QVERIFY(data.open(QIODevice::WriteOnly));
    QVERIFY(data.write(QByteArray(8192, 'd')) == 8192);
    // Closing writes out the buffered bytes, so the tool finds all 8192 of them when it opens the
    // file.
    data.close();

    // The hang mode prints any further argument, as failedRuns_data() uses it, so passing more
    // here would break the check for empty output.
    const QStringList arguments = mode == QLatin1String("hang")
        ? QStringList{mode}
        : QStringList{mode, QStringLiteral("1500"), file};
    QElapsedTimer timer;
    timer.start();
    const ToolRunner::Result result = ToolRunner::run(helper(), arguments, dir.path(), 400);
    QVERIFY2(result.outcome == outcome, qPrintable(ToolRunner::exitMessage(result)));
    QVERIFY(result.output.isEmpty());
    // Shows that the tool really ran past the 400 ms limit and did not just end early.
    if (outcome == ToolRunner::Finished)
        QVERIFY(timer.elapsed() >= 1500);
}

void TestToolRunner::interruptedRuns_data()
{
    // A signal of the three that the program handles, sent to this process after `delayMs`
    // (-1: before the run), to a run whose silence limit is far away.
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QString>("mode");
    // The record mode would write its file as soon as it ran, so a missing file proves that the
    // tool was never started.
    QTest::newRow("before the start") << int(SIGTERM) << -1 << QStringLiteral("record");
    QTest::newRow("silent tool") << int(SIGINT) << 300 << QStringLiteral("hang");
    QTest::newRow("busy tool") << int(SIGHUP) << 300 << QStringLiteral("chatter");
    QTest::newRow("tool that ignores termination")
        << int(SIGTERM) << 300 << QStringLiteral("hang-stubborn");
}

void TestToolRunner::interruptedRuns()
{
    QFETCH(int, signal);
    QFETCH(int, delayMs);
    QFETCH(QString, mode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("written-by-the-tool"));
    QStringList arguments{mode};
    if (mode == QLatin1String("record") || mode == QLatin1String("hang-stubborn"))
        arguments << file;
    else if (mode == QLatin1String("chatter"))
        arguments << QStringLiteral("1000") << QStringLiteral("20");

    // Has to happen before any signal is sent: by default each of the three would end the test
    // program itself.
    Interruption::installSignalHandlers();
    // raise() returns after the handler has run, so the signal is already noted when run() begins.
    if (delayMs < 0)
        QCOMPARE(::raise(signal), 0);
    // Started for every row, so that join() below needs no condition; with a delay of -1 it
    // returns at once.
    std::thread sender([signal, delayMs] {
        if (delayMs < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(::getpid(), signal);
    });
    QElapsedTimer timer;
    timer.start();
    const ToolRunner::Result result = ToolRunner::run(helper(), arguments, dir.path(), 60000);
    // Read before the join, so that it measures the run alone. With a delay of 300 ms it may reach
    // 300 plus the grace period plus 2000 ms of slack, which is meant to stay far below the
    // silence limit of 60000 ms.
    const qint64 elapsed = timer.elapsed();
    sender.join();

    // The signal is still on record after the run; cleanup() removes it before the next row.
    QCOMPARE(Interruption::signal(), signal);
    QCOMPARE(result.outcome, ToolRunner::Interrupted);
    QCOMPARE(ToolRunner::exitMessage(result),
             QStringLiteral("%1 was stopped: The run was interrupted.").arg(helper()));
    // Stopped within the grace period that a stubborn tool gets, not at the silence limit.
    QVERIFY2(elapsed < delayMs + ToolRunner::TerminateGraceMs + 2000,
             qPrintable(QString::number(elapsed)));
    if (mode == QLatin1String("record")) {
        QVERIFY(!QFileInfo::exists(file)); // never started
    } else if (mode == QLatin1String("hang-stubborn")) {
        QFile pidFile(file);
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toLongLong());
        QVERIFY(pid > 0);
        errno = 0;
        // As in stubbornToolIsKilled(), ESRCH means that not even an unreaped process is left.
        QCOMPARE(::kill(pid, 0), -1); // killed and reaped
        QCOMPARE(errno, ESRCH);
    }
}

void TestToolRunner::environmentReachesTheTool()
{
    // The tool gets the environment it is given, not this process's.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRIX_GIVEN"), QStringLiteral("yes"));
    // Taken out of the copy in case this process inherited it, and set in the process only after
    // the copy was made. The two environments therefore differ in exactly the variables the tool
    // is asked about.
    environment.remove(QStringLiteral("KESTRIX_TAKEN"));
    qputenv("KESTRIX_TAKEN", "no");
    const ToolRunner::Result result = ToolRunner::run(
        helper(), {"environment", "env.txt", "KESTRIX_GIVEN", "KESTRIX_TAKEN"}, dir.path(),
        5000, environment);
    // Undone before the checks, which may leave the function early and would pass the variable on
    // to later tests.
    qunsetenv("KESTRIX_TAKEN");
    QVERIFY2(result.succeeded(), qPrintable(ToolRunner::exitMessage(result)));
    QFile record(dir.filePath(QStringLiteral("env.txt")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // The tool writes a line for a variable it finds; KESTRIX_TAKEN=no would appear here if it had
    // got this process's environment.
    QCOMPARE(record.readAll(), QByteArray("KESTRIX_GIVEN=yes\n"));
}

void TestToolRunner::progressLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("withCallback");
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("message"); // %1: the program; empty for a successful run

    QTest::newRow("progress only")
        << QStringList{"exit", "0", "progress 0 100\nprogress 100 100"} << true
        << Reports{{0, 100}, {100, 100}} << QByteArray() << QString();
    // The progress line is reported and taken out, while the warning right after it in the same
    // text stays in the output and in the message.
    QTest::newRow("progress amid a failure's output")
        << QStringList{"exit", "12", "progress 5 10\nzip warning: name not matched: x",
                       "zip error: Nothing to do!"}
        << true << Reports{{5, 10}}
        << QByteArray("zip warning: name not matched: x\nzip error: Nothing to do!\n")
        << QStringLiteral("%1 failed with exit code 12; its output: zip warning: name not "
                          "matched: x zip error: Nothing to do!");
    // A progress line is the word at the very start, then two unsigned numbers, each after a
    // single space, and nothing more. The first six lines each break one of these rules and stay
    // in the output; only the seventh is reported, as 1 of 2.
    QTest::newRow("lines that only look like progress")
        << QStringList{"exit", "0",
                       "progress 5\nprogress a 10\n progress 1 2\nprogress 1 2 3\n"
                       "progress -1 2\nprogress 1  2\nprogress 1 2"}
        << true << Reports{{1, 2}}
        << QByteArray("progress 5\nprogress a 10\n progress 1 2\nprogress 1 2 3\n"
                      "progress -1 2\nprogress 1  2\n")
        << QString();
    // The pieces "prog" and "ress 3 4" must be put together before the line is judged. "progress 5
    // 5" is given without a line end and still counts, so what is left over when the output ends
    // has to be looked at too.
    QTest::newRow("lines arriving in pieces")
        << QStringList{"pieces", "100", "prog", "ress 3 4\nnote\npro", "gress 4 4\n",
                       "progress 5 5"}
        << true << Reports{{3, 4}, {4, 4}, {5, 5}} << QByteArray("note\n") << QString();
    // Progress lines are taken out of the output only for a caller that wants them; otherwise they
    // are quoted like any other text.
    QTest::newRow("without a callback, progress is output")
        << QStringList{"exit", "3", "progress 1 2"} << false << Reports()
        << QByteArray("progress 1 2\n")
        << QStringLiteral("%1 failed with exit code 3; its output: progress 1 2");
}

void TestToolRunner::progressLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, withCallback);
    QFETCH(Reports, reports);
    QFETCH(QByteArray, output);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Reports received;
    const ToolRunner::Progress progress = [&](qint64 done, qint64 total) {
        received.append({done, total});
    };
    const ToolRunner::Result result =
        ToolRunner::run(helper(), arguments, dir.path(), 5000,
                        QProcessEnvironment::systemEnvironment(),
                        withCallback ? progress : ToolRunner::Progress());
    // Compares the order as well as the values, so a report that is lost, doubled or late fails
    // the row.
    QCOMPARE(received, reports);
    QCOMPARE(result.output, output);
    // An empty message is left alone because arg() warns when the text has no %1 to replace.
    QCOMPARE(ToolRunner::exitMessage(result), message.isEmpty() ? message : message.arg(helper()));
}

void TestToolRunner::progressKeepsTheToolAlive()
{
    // Twenty progress lines 100 ms apart, against a limit of 1 second: each line is a sign of
    // life, though none of them is kept as output.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Reports received;
    const ToolRunner::Result result =
        ToolRunner::run(helper(), {"progress", "20", "100"}, dir.path(), 1000,
                        QProcessEnvironment::systemEnvironment(),
                        [&](qint64 done, qint64 total) { received.append({done, total}); });
    QVERIFY2(result.succeeded(), qPrintable(ToolRunner::exitMessage(result)));
    QVERIFY(result.output.isEmpty());
    // The helper counts from 1 to its total, so the reports must run from 1 of 20 to 20 of 20
    // without a gap.
    Reports expected;
    for (int i = 1; i <= 20; ++i)
        expected.append({i, 20});
    QCOMPARE(received, expected);
}

// Creates a QCoreApplication, which applicationDirPath() needs, without requiring a display.
QTEST_GUILESS_MAIN(TestToolRunner)
#include "tst_toolrunner.moc"
