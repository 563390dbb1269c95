#include "kestrix.h"
#include "reliabilityfixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using Fx = ReliabilityFixture;

// The program killed (SIGKILL, nothing runs on the way out) at random moments, and killed or
// sent a termination signal (SIGINT, SIGTERM, SIGHUP: it cancels its work) while an archive
// tool runs. Whatever the moment, no source of the user's is lost: a Python source is either still
// there or has a complete .epy that decrypts to it, and an app being packaged is never
// changed. A terminated program removes its scratch directories, leaves no tool running and
// exits with 128 + the signal; a killed one leaves no tool running either. A run after the
// kills finishes the job.
class TestInterruptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pyFilesOnlyKilled();
    void packagingKilled_data();
    void packagingKilled();
    void unpackagingKilled();
    void signalWhileToolRuns_data();
    void signalWhileToolRuns();
    void toolDiesWithKilledProgram_data();
    void toolDiesWithKilledProgram();

private:
    // How a run that was sent a signal ended.
    struct SignalledRun
    {
        bool signalled = false; // still running when the signal was sent
        bool endedNormally = false;
        int exitCode = -1;
        pid_t toolPid = 0; // the archive tool seen running, when waited for
        QList<pid_t> toolPids; // every one of them, when several were waited for
        QByteArray output;
    };
    // Starts the program and sends it `signal` as soon as the program runs `tool` ("zip" or
    // "unzip"), `tools` of them at once, each stopped (SIGSTOP) as soon as it is seen, so that
    // it cannot end by itself; then waits for the program's end.
    static SignalledRun runAndSignal(const QStringList &arguments,
                                     const QString &workingDirectory,
                                     const QProcessEnvironment &environment, int signal,
                                     const QString &tool, int tools = 1);
    // The process ids of the children of `parent` whose command name is `name`.
    static QList<pid_t> childrenNamed(pid_t parent, const QString &name);
    // Waits a while for the process `pid` to show as stopped; false when it ended instead.
    static bool isStopped(pid_t pid);
    // Why a run was not signalled: the tool was never seen, and what the program did instead.
    static QString neverSeen(const QString &tool, const SignalledRun &run);
    // A Python app big enough to keep zip and unzip busy for a while; answers its path.
    static QString makeBigApp(const QString &root);

    // Starts the program and kills it after `delayMs`; answers whether it was still running.
    static bool runAndKill(const QStringList &arguments, const QString &workingDirectory,
                           int delayMs, const QProcessEnvironment &environment);
    static qint64 timedRun(const QStringList &arguments, const QString &workingDirectory,
                           const QProcessEnvironment &environment);
    static QMap<QString, QByteArray> makePyTree(const QString &root, int count);
};

void TestInterruptions::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(),
             qPrintable(QStringLiteral("the program is missing at ") + kestrixProgram()));
    // Orphans of a killed program come to this process instead of init.
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
}

bool TestInterruptions::runAndKill(const QStringList &arguments, const QString &workingDirectory,
                                   int delayMs, const QProcessEnvironment &environment)
{
    // Killed by SIGKILL when its time is up.
    ProcessOptions options;
    options.workingDirectory = workingDirectory;
    options.environment = environment;
    options.timeoutMs = delayMs;
    const ProcessResult result = runProcess(kestrixProgram(), arguments, options);
    // An archive tool the program had started is orphaned by the kill and, this test being
    // their subreaper, handed to it: wait until it has ended too, so that the next run does
    // not meet it still writing.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return result.timedOut;
}

TestInterruptions::SignalledRun
TestInterruptions::runAndSignal(const QStringList &arguments, const QString &workingDirectory,
                                const QProcessEnvironment &environment, int signal,
                                const QString &tool, int tools)
{
    SignalledRun run;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kestrixProgram(), arguments);
    if (!process.waitForStarted())
        return run;
    const pid_t pid = pid_t(process.processId());
    QList<pid_t> passing;
    QElapsedTimer timer;
    timer.start();
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 120000) {
        // Frozen first: whatever ends the tool now is the program's doing (or the system's,
        // for a killed program).
        for (const pid_t child : childrenNamed(pid, tool)) {
            if (!run.toolPids.contains(child) && !passing.contains(child)) {
                ::kill(child, SIGSTOP);
                // A tool caught as it ends does not stop, and the program may finish its run
                // meanwhile: it counts only once it is seen stopped.
                if (isStopped(child))
                    run.toolPids << child;
                else
                    passing << child;
            }
        }
        if (run.toolPids.size() >= tools)
            break;
        process.waitForFinished(2);
    }
    run.toolPid = run.toolPids.value(0);
    run.signalled = run.toolPids.size() >= tools && process.state() != QProcess::NotRunning;
    if (run.signalled)
        ::kill(pid, signal);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(-1);
        return run;
    }
    run.endedNormally = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = process.readAll();
    return run;
}

QString TestInterruptions::neverSeen(const QString &tool, const SignalledRun &run)
{
    return QStringLiteral("%1 was never seen running; the program %2 and printed: %3")
        .arg(tool,
             run.endedNormally ? QStringLiteral("exited with code %1").arg(run.exitCode)
                               : QStringLiteral("did not end normally"),
             QString::fromLocal8Bit(run.output));
}

bool TestInterruptions::isStopped(pid_t pid)
{
    QElapsedTimer waited;
    waited.start();
    do {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0 || close + 2 >= text.size())
            return false;
        const char state = text.at(close + 2);
        if (state == 'T' || state == 't')
            return true;
        if (state == 'Z' || state == 'X')
            return false;
        QThread::msleep(1);
    } while (waited.elapsed() < 2000);
    return false;
}

QList<pid_t> TestInterruptions::childrenNamed(pid_t parent, const QString &name)
{
    QList<pid_t> children;
    // /proc/<pid>/stat: "pid (name) state ppid ...".
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : pids) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == parent
            && text.mid(open + 1, close - open - 1) == name.toUtf8()) {
            children << pid;
        }
    }
    return children;
}

QString TestInterruptions::makeBigApp(const QString &root)
{
    const QString app = makePythonApp(root, QStringLiteral("cube"));
    QRandomGenerator random(11);
    for (int i = 0; i < 1500; ++i) {
        writeFile(app + QStringLiteral("/lib/m%1/module%2.py").arg(i % 8).arg(i),
                  "x = " + QByteArray::number(i) + "\n" + QByteArray(i % 300, '#') + "\n");
        writeFile(app + QStringLiteral("/assets/d%1/blob%2.bin").arg(i % 10).arg(i),
                  randomBytes(16 << 10, random));
    }
    return app;
}

qint64 TestInterruptions::timedRun(const QStringList &arguments, const QString &workingDirectory,
                                   const QProcessEnvironment &environment)
{
    QElapsedTimer timer;
    timer.start();
    const int code = Fx::run(kestrixProgram(), arguments, workingDirectory, nullptr, nullptr,
                             environment);
    return code == 0 ? timer.elapsed() : -1;
}

// `count` Python sources spread over a few levels of directories; answers relative path ->
// content.
QMap<QString, QByteArray> TestInterruptions::makePyTree(const QString &root, int count)
{
    QMap<QString, QByteArray> originals;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("pkg%1/sub%2/module%3.py").arg(i % 10).arg(i % 7).arg(i);
        QByteArray content = "# module " + QByteArray::number(i) + "\n";
        content += QByteArray("value = ") + QByteArray::number(i * 7919) + "\n";
        content += QByteArray(i % 500, char('a' + i % 26)) + "\n";
        writeFile(root + QLatin1Char('/') + name, content);
        originals.insert(name, content);
    }
    return originals;
}

void TestInterruptions::pyFilesOnlyKilled()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const int count = 2000;
    const QProcessEnvironment environment = headlessEnvironment();

    // How long a whole run takes here decides the range of the moments to kill at.
    const QString probe = temp.path() + QStringLiteral("/probe");
    makePyTree(probe, count);
    const qint64 whole = timedRun({QStringLiteral("-py-files-only"), probe}, temp.path(), environment);
    QVERIFY2(whole >= 0, "the uninterrupted run failed");

    QVERIFY(Fx::removeTree(probe));

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const QString root = temp.path() + QStringLiteral("/tree");
    QMap<QString, QByteArray> originals = makePyTree(root, count);
    QSet<QString> checked;
    int kills = 0;
    // Sixteen rounds, and more while few of them caught the program at work (a run may take
    // less time than the first one did, when the machine is less busy).
    for (int round = 0; round < 16 || (kills < 4 && round < 64); ++round) {
        const int delay = random.bounded(int(whole) + 20);
        const bool killed = runAndKill({QStringLiteral("-py-files-only"), root}, temp.path(),
                                       delay, environment);
        if (killed)
            ++kills;
        int converted = 0;
        const QString faults = Fx::pyTreeFaults(originals, root, &converted, &checked);
        QVERIFY2(faults.isEmpty(),
                 qPrintable(QStringLiteral("seed %1, round %2, killed after %3 ms:\n%4")
                                .arg(seed)
                                .arg(round)
                                .arg(delay)
                                .arg(faults)));
        // A tree done completely starts again from fresh sources.
        if (converted == count) {
            QVERIFY(Fx::removeTree(root));
            originals = makePyTree(root, count);
            checked.clear();
        }
    }
    QVERIFY2(kills > 0, "the program always finished before it could be killed");

    // An uninterrupted run finishes what the killed ones left.
    QCOMPARE(Fx::runKestrix({QStringLiteral("-py-files-only"), root}, temp.path()), 0);
    int converted = 0;
    QCOMPARE(Fx::pyTreeFaults(originals, root, &converted), QString());
    QCOMPARE(converted, count);
}

void TestInterruptions::packagingKilled_data()
{
    QTest::addColumn<bool>("batch");
    QTest::newRow("directory of apps") << true;
    QTest::newRow("single app through the pipeline") << false;
}

void TestInterruptions::packagingKilled()
{
    QFETCH(bool, batch);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString apps = temp.path() + QStringLiteral("/apps");
    const QString app = makePythonApp(apps, QStringLiteral("cube"));
    for (int i = 0; i < 200; ++i) {
        writeFile(app + QStringLiteral("/lib/m%1/module%2.py").arg(i % 8).arg(i),
                      "x = " + QByteArray::number(i) + "\n" + QByteArray(i * 3, '#') + "\n");
    }
    QByteArray big(512 << 10, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
    writeFile(app + QStringLiteral("/assets/data.bin"), big);
    const auto before = Fx::snapshot(app);

    // The pipeline works in the temporary directory: one of the test's own.
    const QString tempDir = temp.path() + QStringLiteral("/tmp");
    QDir().mkpath(tempDir);
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    const QStringList arguments{batch ? apps : app};
    const QString package = apps + QStringLiteral("/cube.vellapp");

    const qint64 whole = timedRun(arguments, temp.path(), environment);
    QVERIFY2(whole >= 0, "the uninterrupted run failed");

    QVERIFY(QFile::remove(package));
    QCOMPARE(Fx::snapshot(app), before);

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    int kills = 0;
    for (int round = 0; round < 8; ++round) {
        const int delay = random.bounded(int(whole) + 20);
        if (runAndKill(arguments, temp.path(), delay, environment))
            ++kills;
        const auto after = Fx::snapshot(app);
        QVERIFY2(before == after,
                 qPrintable(QStringLiteral("seed %1, round %2, killed after %3 ms:\n%4")
                                .arg(seed)
                                .arg(round)
                                .arg(delay)
                                .arg(Fx::differences(before, after).join('\n'))));
        // Each round starts without a package: a finished run leaves one, which the next would
        // replace.
        QFile::remove(package);
    }
    QVERIFY2(kills > 0, "the program always finished before it could be killed");

    // Whatever the killed runs left behind, the next run packages the app.
    QCOMPARE(Fx::run(kestrixProgram(), arguments, temp.path(), nullptr, nullptr, environment), 0);
    QCOMPARE(Fx::runKestrix({QStringLiteral("-verify"), package}, temp.path()), 0);
    QCOMPARE(Fx::snapshot(app), before);
    // The scratch directories the killed runs left behind went with that run.
    QCOMPARE(entriesIn(apps), (QStringList{"cube", "cube.vellapp"}));
    QCOMPARE(entriesIn(tempDir), QStringList());
}

void TestInterruptions::unpackagingKilled()
{
    // Unpackaging decrypts the Python sources in its scratch directory and moves the app into
    // place last: whatever the moment of the kill, there is either no app at all or the whole
    // decrypted app, and the next run clears what the killed ones left.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString apps = temp.path() + QStringLiteral("/apps");
    const QString app = makePythonApp(apps, QStringLiteral("cube"));
    const QMap<QString, QByteArray> sources = makePyTree(app + QStringLiteral("/lib"), 1500);
    const QString target = temp.path() + QStringLiteral("/dl");
    const QString package = target + QStringLiteral("/cube.vellapp");
    {
        Kestrix engine;
        engine.package(QDir(app));
    }
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::rename(apps + QStringLiteral("/cube.vellapp"), package));
    const QProcessEnvironment environment = headlessEnvironment();
    const QString unpacked = target + QStringLiteral("/cube");
    const auto complete = [&] {
        for (auto it = sources.constBegin(); it != sources.constEnd(); ++it) {
            if (readFile(unpacked + QStringLiteral("/lib/") + it.key()) != it.value())
                return false;
        }
        return true;
    };

    const qint64 whole = timedRun({package}, temp.path(), environment);
    QVERIFY2(whole >= 0, "the uninterrupted run failed");
    QVERIFY(complete());
    QVERIFY(Fx::removeTree(unpacked));

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    int kills = 0;
    for (int round = 0; round < 8; ++round) {
        const int delay = random.bounded(int(whole) + 20);
        if (runAndKill({package}, temp.path(), delay, environment))
            ++kills;
        if (QFileInfo::exists(unpacked)) {
            QVERIFY2(complete(), qPrintable(QStringLiteral("seed %1, round %2, killed after %3 ms: "
                                                           "a half-made app")
                                                .arg(seed)
                                                .arg(round)
                                                .arg(delay)));
            QVERIFY(Fx::removeTree(unpacked));
        }
    }
    QVERIFY2(kills > 0, "the program always finished before it could be killed");

    QCOMPARE(Fx::run(kestrixProgram(), {package}, temp.path(), nullptr, nullptr, environment), 0);
    QVERIFY(complete());
    QCOMPARE(entriesIn(target), (QStringList{"cube", "cube.vellapp"}));
}

void TestInterruptions::signalWhileToolRuns_data()
{
    // What the program is doing, the archive tool it is sent the signal in, and the signal.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("signal");
    QTest::newRow("single app, zip, SIGINT") << "pipeline" << "zip" << int(SIGINT);
    QTest::newRow("single app, zip, SIGHUP") << "pipeline" << "zip" << int(SIGHUP);
    // Two workers, each with its zip running.
    QTest::newRow("batch of two, zip on both, SIGTERM") << "batch" << "zip" << int(SIGTERM);
    // (Verification reads packages in memory and runs no tool.)
    QTest::newRow("unpackaging, unzip, SIGTERM") << "unpackage" << "unzip" << int(SIGTERM);
    QTest::newRow("unpackaging, unzip, SIGHUP") << "unpackage" << "unzip" << int(SIGHUP);
    // Ctrl+\ cancels as SIGTERM does, rather than dump a core beside the decrypted archive.
    QTest::newRow("batch of two, zip on both, SIGQUIT") << "batch" << "zip" << int(SIGQUIT);
    QTest::newRow("unpackaging, unzip, SIGQUIT") << "unpackage" << "unzip" << int(SIGQUIT);
}

void TestInterruptions::signalWhileToolRuns()
{
    QFETCH(QString, operation);
    QFETCH(QString, tool);
    QFETCH(int, signal);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString apps = temp.path() + QStringLiteral("/apps");
    const QString app = makeBigApp(apps);
    const QString packages = temp.path() + QStringLiteral("/packages");
    const QString tempDir = temp.path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(packages));
    QVERIFY(QDir().mkpath(tempDir));
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    if (operation == QLatin1String("unpackage")) {
        QCOMPARE(Fx::run(kestrixProgram(), {app}, temp.path(), nullptr, nullptr, environment),
                 0);
        QVERIFY(QFile::rename(apps + QStringLiteral("/cube.vellapp"),
                              packages + QStringLiteral("/cube.vellapp")));
    }
    const QString package = packages + QStringLiteral("/cube.vellapp");
    const bool batch = operation == QLatin1String("batch");
    if (batch) {
        QVERIFY(!makeBigApp(apps + QStringLiteral("/more")).isEmpty());
        environment.insert(QStringLiteral("KESTRIX_JOBS"), QStringLiteral("2"));
    }
    QStringList arguments;
    if (operation == QLatin1String("pipeline"))
        arguments = QStringList{app};
    else if (batch)
        arguments = QStringList{apps};
    else
        arguments = QStringList{package, apps}; // the second path is never handled

    // Everything in the test's directory, the temporary directory included, is the user's.
    const auto before = Fx::snapshot(temp.path());
    const SignalledRun run =
        runAndSignal(arguments, temp.path(), environment, signal, tool, batch ? 2 : 1);
    QVERIFY2(run.signalled, qPrintable(neverSeen(tool, run)));
    QVERIFY2(run.endedNormally, "the program did not end by itself");
    QCOMPARE(run.exitCode, 128 + signal);

    // Every tool was stopped and waited for by the program itself.
    for (const pid_t toolPid : run.toolPids) {
        errno = 0;
        QCOMPARE(::kill(toolPid, 0), -1);
        QCOMPARE(errno, ESRCH);
    }
    // The failure says so, naming the tool that was stopped.
    QVERIFY2(QString::fromLocal8Bit(run.output)
                 .contains(QStringLiteral("/%1 was stopped: The run was interrupted.").arg(tool)),
             run.output.constData());
    // No scratch directory, no package, no app folder, nothing of the user's changed.
    const auto after = Fx::snapshot(temp.path());
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestInterruptions::toolDiesWithKilledProgram_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("tool");
    QTest::newRow("zip of the pipeline") << "pipeline" << "zip";
    // Started by the batch's two workers, each on a thread of its own.
    QTest::newRow("zips of a batch of two") << "batch" << "zip";
    QTest::newRow("unzip of unpackaging") << "unpackage" << "unzip";
}

void TestInterruptions::toolDiesWithKilledProgram()
{
    QFETCH(QString, operation);
    QFETCH(QString, tool);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString apps = temp.path() + QStringLiteral("/apps");
    const QString app = makeBigApp(apps);
    const QString tempDir = temp.path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(tempDir));
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    QString path = app;
    if (operation == QLatin1String("unpackage")) {
        QCOMPARE(Fx::run(kestrixProgram(), {app}, temp.path(), nullptr, nullptr, environment),
                 0);
        QVERIFY(Fx::removeTree(app));
        path = apps + QStringLiteral("/cube.vellapp");
    }
    const bool batch = operation == QLatin1String("batch");
    if (batch) {
        QVERIFY(!makeBigApp(apps + QStringLiteral("/more")).isEmpty());
        environment.insert(QStringLiteral("KESTRIX_JOBS"), QStringLiteral("2"));
        path = apps;
    }

    const SignalledRun run =
        runAndSignal({path}, temp.path(), environment, SIGKILL, tool, batch ? 2 : 1);
    QVERIFY2(run.signalled, qPrintable(neverSeen(tool, run)));
    QVERIFY(!run.endedNormally);
    // The orphaned tools come to this test (its subreaper): they must have been killed with
    // the program, not left to run on.
    for (const pid_t toolPid : run.toolPids) {
        int status = 0;
        pid_t waited = 0;
        QElapsedTimer timer;
        timer.start();
        while ((waited = ::waitpid(toolPid, &status, WNOHANG)) == 0 && timer.elapsed() < 5000)
            QTest::qSleep(10);
        if (waited != toolPid) {
            // Frozen and left behind: ended here, so that it does not outlive the test.
            for (const pid_t other : run.toolPids) {
                ::kill(other, SIGKILL);
                ::waitpid(other, nullptr, 0);
            }
        }
        QCOMPARE(waited, toolPid);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);
    }
}

QTEST_GUILESS_MAIN(TestInterruptions)

#include "tst_interruptions.moc"
