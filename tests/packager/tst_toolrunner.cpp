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

private:
    static QString helper()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrix_tooltesthelper");
    }
};

void TestToolRunner::failedRuns_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QString>("expected"); // %1: the program

    const QString missing =
        QCoreApplication::applicationDirPath() + QStringLiteral("/no-such-tool");
    QTest::newRow("missing program")
        << missing << QStringList() << 5000
        << QStringLiteral("Could not run %1: the program does not exist.");
    QTest::newRow("exit code with output on both channels")
        << helper() << QStringList{"exit", "12", "zip error: Nothing to do!", "on stderr"} << 5000
        << QStringLiteral("%1 failed with exit code 12; its output: "
                          "zip error: Nothing to do! on stderr");
    QTest::newRow("warning exit code 1 only on stderr")
        << helper() << QStringList{"exit", "1", "", "warning:  skipped \"../\" path component"}
        << 5000
        << QStringLiteral("%1 failed with exit code 1; its output: "
                          "warning:  skipped \"../\" path component");
    QTest::newRow("exit code without output")
        << helper() << QStringList{"exit", "7"} << 5000
        << QStringLiteral("%1 failed with exit code 7 and printed nothing.");
    QTest::newRow("crash")
        << helper() << QStringList{"crash"} << 5000
        << QStringLiteral("%1 crashed (Process crashed); its output: about to crash");
    QTest::newRow("silent hang")
        << helper() << QStringList{"hang"} << 500
        << QStringLiteral("%1 was stopped after 0.5 seconds without any output and printed "
                          "nothing.");
    QTest::newRow("hang after some output")
        << helper() << QStringList{"hang", "adding: a/"} << 500
        << QStringLiteral("%1 was stopped after 0.5 seconds without any output; its output: "
                          "adding: a/");
}

void TestToolRunner::failedRuns()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, limitMs);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error = QStringLiteral("left from before");
    QVERIFY(!ToolRunner::run(program, arguments, dir.path(), limitMs, &error));
    QCOMPARE(error, expected.arg(program));
}

void TestToolRunner::successfulRunsLeaveNoError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("quiet") << QStringList{"exit", "0"};
    QTest::newRow("talkative") << QStringList{"exit", "0", "adding: a/", "note on stderr"};
}

void TestToolRunner::successfulRunsLeaveNoError()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error = QStringLiteral("left from an earlier failure");
    QVERIFY(ToolRunner::run(helper(), arguments, dir.path(), 5000, &error));
    QVERIFY(error.isEmpty());
    QVERIFY(ToolRunner::run(helper(), arguments, dir.path(), 5000)); // no error text wanted
}

void TestToolRunner::outputKeepsTheToolAlive()
{
    // Runs for about 2 seconds, printing every 100 ms: far longer than the limit in total,
    // but never silent for long.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    QVERIFY2(ToolRunner::run(helper(), {"chatter", "20", "100"}, dir.path(), 1000, &error),
             qPrintable(error));
}

void TestToolRunner::stubbornToolIsKilled()
{
#ifndef Q_OS_UNIX
    QSKIP("termination requests are a Unix matter");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    QString error;
    QVERIFY(!ToolRunner::run(helper(), {"hang-stubborn", pidFile}, dir.path(), 500, &error));
    QCOMPARE(error, QStringLiteral("%1 was stopped after 0.5 seconds without any output and "
                                   "printed nothing.").arg(helper()));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
    QVERIFY(pid > 0);
    errno = 0;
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
    const QStringList passed{"with space", "-x", "--", "*", "$HOME", "a\"b", "ü", ""};

    QVERIFY(ToolRunner::run(helper(), QStringList{"record", "record.txt"} + passed, work, 5000));

    QFile record(work + QStringLiteral("/record.txt"));
    QVERIFY(record.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLocal8Bit(record.readAll()).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QFileInfo(work).canonicalFilePath());
    QCOMPARE(lines.mid(1, passed.size()), passed);
}

void TestToolRunner::longOutputIsCut()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    QVERIFY(!ToolRunner::run(helper(), {"flood", "1000000"}, dir.path(), 5000, &error));
    const QString start =
        QStringLiteral("%1 failed with exit code 1; its output: ...").arg(helper());
    QVERIFY(error.startsWith(start));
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
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    QString error;
    QVERIFY(!ToolRunner::run(notAProgram, {}, dir.path(), 5000, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Could not start %1: ").arg(notAProgram)),
             qPrintable(error));
    QVERIFY(error.endsWith(QLatin1Char('.')));
}

void TestToolRunner::missingWorkingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("gone"));
    QString error;
    QVERIFY(!ToolRunner::run(helper(), {"exit", "0"}, missing, 5000, &error));
    QCOMPARE(error, QStringLiteral("Could not run %1: the working directory %2 does not exist.")
                        .arg(helper(), missing));
}

QTEST_GUILESS_MAIN(TestToolRunner)
#include "tst_toolrunner.moc"
