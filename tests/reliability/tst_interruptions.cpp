#include "kestrix.h"
#include "reliabilityfixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>
#include <sys/wait.h>

using Fx = ReliabilityFixture;

// The program killed (SIGKILL, nothing runs on the way out) at random moments. Whatever the
// moment, no source of the user's is lost: a Python source is either still there or has a
// complete .epy that decrypts to it, and an app being packaged is never changed. A run after
// the kills finishes the job.
class TestInterruptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pyFilesOnlyKilled();
    void packagingKilled_data();
    void packagingKilled();
    void unpackagingKilled();

private:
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
    for (int round = 0; round < 16; ++round) {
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
        // The pipeline refuses to replace a package already beside the app; a finished run
        // leaves one.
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

QTEST_GUILESS_MAIN(TestInterruptions)

#include "tst_interruptions.moc"
