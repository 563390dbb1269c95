/*
 * Checks how ToolRunner::run() classifies a tool run and how exitMessage() puts the result into
 * one sentence. Tests that start the helper program give it a verb such as exit, hang or flood and
 * compare the Result that comes back. The limit passed to run() is in milliseconds and concerns
 * silence, not total running time. The last table has its Result filled in by hand, so the wording
 * can be checked without a process. The tests share no state, so their order does not matter.
 */
#include "toolrunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

Q_DECLARE_METATYPE(ToolRunner::Outcome)

// How tool runs are judged, against a stand-in tool built with the tests.
class TestToolRunner : public QObject
{
    Q_OBJECT

private slots:
    void failedRuns_data();
    void failedRuns();
    void successfulRunsLeaveNoError_data();
    void successfulRunsLeaveNoError();
    void outputKeepsTheToolAlive();
    void stubbornToolIsKilled();
    void argumentsAndWorkingDirectoryReachTheTool();
    void longOutputIsCut();
    void programThatCannotStart();
    void missingWorkingDirectory();
    void exitMessages_data();
    void exitMessages();

private:
    static QString helper()
    {
        // The helper must sit beside the test executable. applicationDirPath() needs a live
        // application object, which the main macro at the end creates.
        return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrix_tooltesthelper");
    }
};

void TestToolRunner::failedRuns_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<ToolRunner::Outcome>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // %1: the program

    const QString missing =
        QCoreApplication::applicationDirPath() + QStringLiteral("/no-such-tool");
    QTest::newRow("missing program")
        << missing << QStringList() << 5000 << ToolRunner::ProgramMissing << 0
        << QStringLiteral("Could not run %1: the program does not exist.");
    // After the code come the text for standard output and the text for standard error. The
    // message holds both, with the line break between them turned into a space.
    QTest::newRow("exit code with output on both channels")
        << helper() << QStringList{"exit", "12", "zip error: Nothing to do!", "on stderr"} << 5000
        << ToolRunner::NonZeroExit << 12
        << QStringLiteral("%1 failed with exit code 12; its output: "
                          "zip error: Nothing to do! on stderr");
    // The empty text for standard output leaves no trace in the message. The two spaces after
    // "warning:" survive, so inner spacing is not collapsed, and even exit code 1 counts as a
    // failure.
    QTest::newRow("warning exit code 1 only on stderr")
        << helper() << QStringList{"exit", "1", "", "warning:  skipped \"../\" path component"}
        << 5000 << ToolRunner::NonZeroExit << 1
        << QStringLiteral("%1 failed with exit code 1; its output: "
                          "warning:  skipped \"../\" path component");
    QTest::newRow("exit code without output")
        << helper() << QStringList{"exit", "7"} << 5000 << ToolRunner::NonZeroExit << 7
        << QStringLiteral("%1 failed with exit code 7 and printed nothing.");
    // The exit code must read 0 for a crash, as for the other outcomes here that are not
    // NonZeroExit. The text in brackets is QProcess's error string.
    QTest::newRow("crash")
        << helper() << QStringList{"crash"} << 5000 << ToolRunner::Crashed << 0
        << QStringLiteral("%1 crashed (Process crashed); its output: about to crash");
    QTest::newRow("silent hang")
        << helper() << QStringList{"hang"} << 500 << ToolRunner::StoppedAfterSilence << 0
        << QStringLiteral("%1 was stopped after 0.5 seconds without any output and printed "
                          "nothing.");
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
    // The lines of both channels must come back in the order written and with their line breaks:
    // result.output is raw, and joining lines is left to exitMessage().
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
    // Twenty pauses of 100 ms make 2000 ms against a limit of 1000 ms. A limit on total time would
    // stop the tool about halfway, while one that restarts with new output has 900 ms to spare at
    // each pause.
    const ToolRunner::Result result =
        ToolRunner::run(helper(), {"chatter", "20", "100"}, dir.path(), 1000);
    QVERIFY2(result.succeeded(), qPrintable(ToolRunner::exitMessage(result)));
}

void TestToolRunner::stubbornToolIsKilled()
{
#ifndef Q_OS_UNIX
    QSKIP("termination requests are a Unix matter");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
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
    // toLongLong() gives 0 for text that is no number, and kill() with 0 or a negative id
    // addresses process groups, so this check must come first.
    QVERIFY(pid > 0);
    errno = 0;
    // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
    // has waited for still exists in this sense. The errno check is needed too, because kill()
    // also returns -1, with EPERM, for a live process that may not be signalled.
    QCOMPARE(::kill(pid, 0), -1); // gone, and reaped
    QCOMPARE(errno, ESRCH);
#endif
}

void TestToolRunner::argumentsAndWorkingDirectoryReachTheTool()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("work dir ü")));
    const QString work = dir.filePath(QStringLiteral("work dir ü"));
    // Several of these would change if a shell came between: the space would split, * and $HOME
    // would expand, the quote would vanish and the empty last argument would be lost.
    const QStringList passed{"with space", "-x", "--", "*", "$HOME", "a\"b", "ü", ""};

    QVERIFY(ToolRunner::run(helper(), QStringList{"record", "record.txt"} + passed, work, 5000)
                .succeeded());

    QFile record(work + QStringLiteral("/record.txt"));
    QVERIFY(record.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLocal8Bit(record.readAll()).split(QLatin1Char('\n'));
    // The temporary directory may be reached through a symbolic link while the tool reports the
    // resolved path, so the expected path is made canonical.
    QCOMPARE(lines.value(0), QFileInfo(work).canonicalFilePath());
    QCOMPARE(lines.mid(1, passed.size()), passed);
}

void TestToolRunner::longOutputIsCut()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString error =
        ToolRunner::exitMessage(ToolRunner::run(helper(), {"flood", "1000000"}, dir.path(), 5000));
    const QString start =
        QStringLiteral("%1 failed with exit code 1; its output: ...").arg(helper());
    QVERIFY(error.startsWith(start));
    // The dots belong to start and do not count towards the limit. What is kept is the end of the
    // output, as the closing END shows.
    QCOMPARE(error.size(), start.size() + ToolRunner::QuotedOutputLimit);
    QVERIFY(error.endsWith(QStringLiteral("xxxEND")));
}

void TestToolRunner::programThatCannotStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString notAProgram = dir.filePath(QStringLiteral("zip"));
    QFile file(notAProgram);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("just text\n");
    file.close();
    // Without execute permission the file exists but cannot be started, which must be told apart
    // from ProgramMissing.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const ToolRunner::Result result = ToolRunner::run(notAProgram, {}, dir.path(), 5000);
    QCOMPARE(result.outcome, ToolRunner::FailedToStart);
    const QString error = ToolRunner::exitMessage(result);
    QVERIFY2(error.startsWith(QStringLiteral("Could not start %1: ").arg(notAProgram)),
             qPrintable(error));
    QVERIFY(error.endsWith(QLatin1Char('.')));
}

void TestToolRunner::missingWorkingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("gone"));
    const ToolRunner::Result result = ToolRunner::run(helper(), {"exit", "0"}, missing, 5000);
    QCOMPARE(result.outcome, ToolRunner::WorkingDirectoryMissing);
    // arg() with two strings fills %1 and %2 in one pass, so a percent sign in the first path
    // cannot be taken for a place marker.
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

    QTest::newRow("finished, whatever it printed")
        << ToolRunner::Finished << 0 << QString() << 1000 << QByteArray("adding: a/\n")
        << QString();
    QTest::newRow("failed to start")
        << ToolRunner::FailedToStart << 0 << QStringLiteral("Permission denied") << 1000
        << QByteArray() << QStringLiteral("Could not start /t/zip: Permission denied.");
    // The first line loses its outer spaces, the empty line and the one with just a tab are
    // dropped, and the last loses its carriage return. One space then joins the two that remain.
    QTest::newRow("output lines trimmed and joined, blank ones dropped")
        << ToolRunner::NonZeroExit << 18 << QString() << 1000
        << QByteArray("  zip warning: name not matched: a \n\n\t\nzip error: Nothing to do!\r\n")
        << QStringLiteral("/t/zip failed with exit code 18; its output: zip warning: name not "
                          "matched: a zip error: Nothing to do!");
    QTest::newRow("only blank output counts as nothing")
        << ToolRunner::Crashed << 0 << QStringLiteral("Process crashed") << 1000
        << QByteArray(" \n\n")
        << QStringLiteral("/t/zip crashed (Process crashed) and printed nothing.");
    QTest::newRow("one second")
        << ToolRunner::StoppedAfterSilence << 0 << QString() << 1000 << QByteArray()
        << QStringLiteral("/t/zip was stopped after 1 second without any output and printed "
                          "nothing.");
    // Quoted output gets no full stop after it: the final dot here is the tool's own.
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

    // exitMessage() has to manage with these fields alone; the silence limit travels in the Result
    // so that the message can state it.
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

QTEST_GUILESS_MAIN(TestToolRunner)
#include "tst_toolrunner.moc"
