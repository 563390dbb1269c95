/*
 * Drives PackagingPipelineTask with scripted steps in a temporary tree and checks what is left on
 * disk, which signals came out and where the chain stopped. A typical test lays out directories
 * with makePlaces(), adds FakeStep objects, attaches signal spies and calls run() directly. A step
 * reports a path, which becomes the next step's input, or an error code, which ends the chain. The
 * checks follow as soon as run() returns, so the chain has to be finished by then. Other tests
 * cover directories left by earlier runs and the meta-object data behind connections made by name.
 */
#include "packagingpipelinetask.h"
#include "packagingtask.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Paths in the tables below are written relative to the places of one test case:
// "A" is the app directory, "S/..." lies in the scratch directory, "O/..." lies outside it
// (beside the app directory, where a real pipeline puts the package).
struct Places
{
    QString app;
    QString scratch;
    QString outside;

    // mid(1) drops the letter and keeps the slash, so "S/copy" becomes the scratch path followed
    // by "/copy". Other text comes back unchanged, without an error.
    QString resolve(const QString &relative) const
    {
        if (relative == QLatin1String("A"))
            return app;
        if (relative.startsWith(QLatin1String("S/")))
            return scratch + relative.mid(1);
        if (relative.startsWith(QLatin1String("O/")))
            return outside + relative.mid(1);
        return relative;
    }
};

// A step whose behaviour is given by a short instruction:
//   "dir:S/x"   creates the directory x (with a file inside) and reports it,
//   "file:O/x"  creates the file x and reports it,
//   "same"      reports its own input path,
//   "litter:S/x" creates the file x without reporting it, then reports its own input path,
//   "fail:N"    leaves the file "S/failed-N" behind and fails with code N.
class FakeStep : public PackagingTask
{
public:
    FakeStep(const QString &instruction, const Places &places)
        : m_instruction(instruction)
        , m_places(places)
    {
    }

    void run() override
    {
        ++runs;
        inputAtRun = inputPath();

        const QString verb = m_instruction.section(QLatin1Char(':'), 0, 0);
        // "dir:S/copy" gives "dir" and "S/copy"; everything after the first colon belongs to the
        // argument. "same" has no colon and gives an empty argument.
        const QString argument = m_instruction.section(QLatin1Char(':'), 1);
        if (verb == QLatin1String("dir")) {
            const QString path = m_places.resolve(argument);
            QDir().mkdir(path);
            writeFile(path + QStringLiteral("/content.txt"), "content");
            emit done(path);
        } else if (verb == QLatin1String("file")) {
            const QString path = m_places.resolve(argument);
            writeFile(path, "file");
            emit done(path);
        } else if (verb == QLatin1String("same")) {
            emit done(inputPath());
        } else if (verb == QLatin1String("litter")) {
            writeFile(m_places.resolve(argument), "litter");
            emit done(inputPath());
        } else if (verb == QLatin1String("fail")) {
            // N must be a number other than 0: toUInt() turns unreadable text into 0, and
            // chainCleansUp() takes an error code of 0 as success.
            const quint32 code = argument.toUInt();
            writeFile(m_places.scratch + QStringLiteral("/failed-%1").arg(code), "partial");
            // Code and text are stored before the signal goes out, because a directly connected
            // receiver runs inside the emit and may read them there.
            setError(code, QStringLiteral("step failed with %1").arg(code));
            emit error(code);
        }
    }

    int runs = 0;
    QString inputAtRun;

private:
    QString m_instruction;
    Places m_places;
};

// Shows the pipeline's chain state to the tests.
class InspectablePipeline : public PackagingPipelineTask
{
public:
    using PackagingPipelineTask::PackagingPipelineTask;

    QStringList reportedOutputs() const { return outputs; }
    // Stays at the failing step after an error and equals the number of steps after a full run.
    int nextIndex() const { return currentIndex; }
    // Empty until the pipeline runs. It is then the app directory until a step reports, and after
    // that the path reported last, even if clean-up has removed it.
    QString pathInHand() const { return currentPath; }
    int stepCount() const { return tasks.size(); }
};

} // namespace

// An object that has an error signal of the same shape but is no packaging task.
class ForeignReporter : public QObject
{
    Q_OBJECT

signals:
    void error(quint32 code);
};

class TestPackagingPipelineTask : public QObject
{
    Q_OBJECT

private slots:
    void defaultTaskState();
    void emptyPipelineFailsWithoutTouchingDisk();
    void chainCleansUp_data();
    void chainCleansUp();
    void addTaskSetsOutputDirAndOwnsStep();
    void errorFromForeignObjectIsIgnored();
    void scratchDirectoryIsMadeAfresh_data();
    void scratchDirectoryIsMadeAfresh();
    void metaObjects();

private:
    static Places makePlaces(const QTemporaryDir &tmp);
};

// Makes apps/myapp with a manifest in it under the temporary directory. The scratch directory is
// named but not created, since making it is the pipeline's job and tests check for its absence.
// The result holds nothing but paths, so tmp must outlive their use.
Places TestPackagingPipelineTask::makePlaces(const QTemporaryDir &tmp)
{
    Places places;
    places.outside = tmp.path() + QStringLiteral("/apps");
    places.app = places.outside + QStringLiteral("/myapp");
    places.scratch = tmp.path() + QStringLiteral("/MirvexPackaging-test");
    QDir().mkpath(places.app);
    writeFile(places.app + QStringLiteral("/manifest.json"), "{\"app\": {\"title\": \"x\"}}");
    return places;
}

void TestPackagingPipelineTask::defaultTaskState()
{
    FakeStep step(QStringLiteral("same"), Places());
    QCOMPARE(step.inputPath(), QString());
    QCOMPARE(step.outputDir(), QDir(QString()));
    QCOMPARE(step.errorCode(), quint32(0));
    QCOMPARE(step.errorString(), QString());
    // This is QRunnable's default: a thread pool would delete the task after running it. The tests
    // call run() themselves, so no pool deletes their objects on the stack.
    QVERIFY(step.autoDelete());

    step.setInputPath(QStringLiteral("/some/where"));
    step.setOutputDir(QDir(QStringLiteral("/else/where")));
    QCOMPARE(step.inputPath(), QStringLiteral("/some/where"));
    QCOMPARE(step.outputDir().absolutePath(), QStringLiteral("/else/where"));
}

void TestPackagingPipelineTask::emptyPipelineFailsWithoutTouchingDisk()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Places places = makePlaces(tmp);

    InspectablePipeline pipeline{QDir(places.app), QDir(places.scratch)};
    QCOMPARE(pipeline.inputPath(), places.app);
    QSignalSpy doneSpy(&pipeline, &PackagingTask::done);
    QSignalSpy errorSpy(&pipeline, &PackagingTask::error);

    pipeline.run();

    QCOMPARE(pipeline.errorCode(), quint32(PackagingTask::NoTasks));
    // The bare number is checked as well as the name, so that renumbering the enumerators is
    // noticed.
    QCOMPARE(pipeline.errorCode(), quint32(5));
    QCOMPARE(pipeline.errorString(), QStringLiteral("No tasks in pipeline."));
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(errorSpy.at(0).at(0).value<quint32>(), quint32(5));
    QCOMPARE(doneSpy.count(), 0);
    // The check for an empty chain has to come before the scratch directory is made.
    QVERIFY(!QFileInfo::exists(places.scratch));
    QVERIFY(QFileInfo::exists(places.app + QStringLiteral("/manifest.json")));
}

void TestPackagingPipelineTask::chainCleansUp_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<bool>("scratchKept");
    QTest::addColumn<quint32>("code");
    // On success the path done() carries, on failure the path the pipeline stops at.
    QTest::addColumn<QString>("finalPath");

    // The second step reports S/myapp again, so clean-up has to cope with a path that is listed
    // twice. With the intermediate results removed, the scratch directory is empty and goes too.
    QTest::newRow("all five succeed, one in place")
        << QStringList{"dir:S/myapp", "same", "file:S/myapp.zip", "file:S/myapp.vellapp",
                       "file:O/myapp.vellapp"}
        << QStringList{"O/myapp.vellapp", "A"}
        << QStringList{"S/myapp", "S/myapp.zip", "S/myapp.vellapp"}
        << false << quint32(0) << "O/myapp.vellapp";
    // The app directory is itself among the reported outputs here, so clean-up must not simply
    // remove every output before the last.
    QTest::newRow("a step reporting the app directory leaves it alone")
        << QStringList{"same", "dir:S/copy", "file:O/result"}
        << QStringList{"A", "O/result"}
        << QStringList{"S/copy"}
        << false << quint32(0) << "O/result";
    QTest::newRow("last output in the scratch directory keeps it")
        << QStringList{"dir:S/copy", "file:S/copy.zip"}
        << QStringList{"S/copy.zip"}
        << QStringList{"S/copy"}
        << true << quint32(0) << "S/copy.zip";
    // S/stray was never reported, and a successful run must not delete what it was not told about,
    // so the directory holding it stays.
    QTest::newRow("unreported leftover keeps the scratch directory")
        << QStringList{"dir:S/copy", "litter:S/stray", "file:O/result"}
        << QStringList{"S/stray", "O/result"}
        << QStringList{"S/copy"}
        << true << quint32(0) << "O/result";
    // A failed run leaves nothing: its scratch directory, which holds the app's sources in
    // plain text, goes with everything in it.
    QTest::newRow("third of five fails")
        << QStringList{"dir:S/copy", "file:S/copy.zip", "fail:3", "file:S/never",
                       "file:O/never"}
        << QStringList{"A"}
        << QStringList{"S/copy", "S/copy.zip", "S/failed-3", "S/never", "O/never"}
        << false << quint32(3) << "S/copy.zip";
    // No step has reported anything yet, so the path in hand is still the app directory, which a
    // failure must leave in place.
    QTest::newRow("first fails")
        << QStringList{"fail:2", "dir:S/never"}
        << QStringList{"A"}
        << QStringList{"S/failed-2", "S/never"}
        << false << quint32(2) << "A";
    // S/copy is reported twice before the failure and remains the path in hand, although the
    // directory itself is gone by the end.
    QTest::newRow("last fails after an in-place step")
        << QStringList{"dir:S/copy", "same", "fail:4"}
        << QStringList{"A"}
        << QStringList{"S/copy", "S/failed-4"}
        << false << quint32(4) << "S/copy";
}

void TestPackagingPipelineTask::chainCleansUp()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, gone);
    QFETCH(bool, scratchKept);
    QFETCH(quint32, code);
    QFETCH(QString, finalPath);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Places places = makePlaces(tmp);

    InspectablePipeline pipeline{QDir(places.app), QDir(places.scratch)};
    // The pipeline owns the steps and deletes them when it goes. These pointers are for looking at
    // the steps afterwards and hold while the pipeline lives.
    QList<FakeStep *> fakes;
    for (const QString &instruction : steps) {
        auto *fake = new FakeStep(instruction, places);
        fakes.append(fake);
        pipeline.addTask(fake);
    }
    QSignalSpy doneSpy(&pipeline, &PackagingTask::done);
    QSignalSpy errorSpy(&pipeline, &PackagingTask::error);

    pipeline.run();

    for (const QString &path : kept)
        QVERIFY2(QFileInfo::exists(places.resolve(path)), qPrintable(path));
    for (const QString &path : gone)
        QVERIFY2(!QFileInfo::exists(places.resolve(path)), qPrintable(path));
    QVERIFY(QFileInfo::exists(places.app + QStringLiteral("/manifest.json")));
    QCOMPARE(QFileInfo::exists(places.scratch), scratchKept);

    QCOMPARE(pipeline.errorCode(), code);
    QCOMPARE(pipeline.pathInHand(), places.resolve(finalPath));
    if (code == 0) {
        QCOMPARE(pipeline.errorString(), QString());
        QCOMPARE(errorSpy.count(), 0);
        QCOMPARE(doneSpy.count(), 1);
        QCOMPARE(doneSpy.at(0).at(0).toString(), places.resolve(finalPath));
    } else {
        // The step's own text must come through unchanged.
        QCOMPARE(pipeline.errorString(), QStringLiteral("step failed with %1").arg(code));
        QCOMPARE(doneSpy.count(), 0);
        QCOMPARE(errorSpy.count(), 1);
        QCOMPARE(errorSpy.at(0).at(0).value<quint32>(), code);
    }

    // Each step ran once on the output of the step before, the first on the app directory;
    // nothing ran after a failure. Every report is kept in order, duplicates included.
    QString expectedInput = places.app;
    QStringList expectedOutputs;
    bool failed = false;
    for (int i = 0; i < fakes.size(); ++i) {
        FakeStep *fake = fakes.at(i);
        if (failed) {
            QCOMPARE(fake->runs, 0);
            continue;
        }
        QCOMPARE(fake->runs, 1);
        QCOMPARE(fake->inputAtRun, expectedInput);
        QCOMPARE(fake->outputDir().absolutePath(), places.scratch);
        // A failing step reports no path, so nothing is added to the expected outputs, and the
        // index stays on that step: 2 when the third of five fails.
        if (fake->errorCode() != 0) {
            failed = true;
            QCOMPARE(pipeline.nextIndex(), i);
            continue;
        }
        const QString instruction = steps.at(i);
        // For "litter:S/stray" the argument names the unreported file, so the expected output is
        // the step's input, as for "same".
        const bool reportsInput = instruction == QLatin1String("same")
            || instruction.startsWith(QLatin1String("litter:"));
        const QString output = reportsInput
            ? expectedInput
            : places.resolve(instruction.section(QLatin1Char(':'), 1));
        expectedOutputs.append(output);
        expectedInput = output;
    }
    if (!failed)
        QCOMPARE(pipeline.nextIndex(), steps.size());
    QCOMPARE(pipeline.reportedOutputs(), expectedOutputs);
}

void TestPackagingPipelineTask::addTaskSetsOutputDirAndOwnsStep()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Places places = makePlaces(tmp);

    // QPointer becomes null when the object is destroyed, which lets the last check see the
    // deletion without touching freed memory.
    QPointer<FakeStep> step = new FakeStep(QStringLiteral("same"), places);
    step->setOutputDir(QDir(QStringLiteral("/elsewhere")));
    {
        InspectablePipeline pipeline{QDir(places.app), QDir(places.scratch)};
        QCOMPARE(pipeline.outputDir().absolutePath(), places.scratch);
        QCOMPARE(pipeline.nextIndex(), 0);
        QCOMPARE(pipeline.pathInHand(), QString());
        QCOMPARE(pipeline.reportedOutputs(), QStringList());

        pipeline.addTask(step);
        QCOMPARE(pipeline.stepCount(), 1);
        QCOMPARE(step->outputDir().absolutePath(), places.scratch);
        // Without a QObject parent the step is not deleted through the object tree; the pipeline
        // has to do it itself when the inner scope ends.
        QCOMPARE(step->parent(), nullptr);
    }
    QVERIFY(step.isNull());
}

void TestPackagingPipelineTask::errorFromForeignObjectIsIgnored()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Places places = makePlaces(tmp);

    InspectablePipeline pipeline{QDir(places.app), QDir(places.scratch)};
    auto *fake = new FakeStep(QStringLiteral("dir:S/copy"), places);
    pipeline.addTask(fake);
    QSignalSpy doneSpy(&pipeline, &PackagingTask::done);
    QSignalSpy errorSpy(&pipeline, &PackagingTask::error);

    ForeignReporter foreign;
    // onError() is a private slot, so the connection is made by name. Such a connection is checked
    // at run time, not by the compiler, hence the QVERIFY.
    QVERIFY(QObject::connect(&foreign, SIGNAL(error(quint32)), &pipeline, SLOT(onError(quint32))));
    // 3 is a code a real step could send (ZipFailed), so the pipeline has to judge by the sender
    // and not by the number.
    emit foreign.error(3);

    // Not started: no report, no error stored, no scratch directory made.
    QCOMPARE(pipeline.errorCode(), quint32(0));
    QCOMPARE(pipeline.errorString(), QString());
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 0);
    QVERIFY(!QFileInfo::exists(places.scratch));

    // The pipeline still runs normally afterwards.
    pipeline.run();
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), places.scratch + QStringLiteral("/copy"));
}

void TestPackagingPipelineTask::scratchDirectoryIsMadeAfresh_data()
{
    // What is already in the temporary directory: a name and its marker ("" for none).
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<bool>("stays");

    // The rows for this process fill in %1 and leave %2 to scratchDirectoryIsMadeAfresh(), which
    // puts in this machine's name.
    const QString dead = QStringLiteral("kestrix scratch directory\npid %1\nhost %2\n");
    QTest::newRow("the scratch directory's own name, without a marker")
        << "MirvexPackaging-test" << "" << false << true;
    QTest::newRow("the scratch directory's own name, with a marker of this process")
        << "MirvexPackaging-test" << dead.arg(QCoreApplication::applicationPid()) << false << true;
    // Without a marker nothing shows that an earlier run made the directory, so it is kept despite
    // its name.
    QTest::newRow("another one without a marker") << "MirvexPackaging-other" << "" << true << true;
    QTest::newRow("another one of a process that still runs")
        << "MirvexPackaging-other" << dead.arg(QCoreApplication::applicationPid()) << true << true;
    // A process id means nothing on another machine, so this marker cannot show whether its run
    // has ended.
    QTest::newRow("another one of a process of another host")
        << "MirvexPackaging-other" << dead.arg(QStringLiteral("2"), QStringLiteral("elsewhere.invalid"))
        << true << true;
    // "ENDED" is a cue for the test function: the marker needs the id of a process that has really
    // ended, and the function gets one by running a child.
    QTest::newRow("another one of a process that has ended")
        << "MirvexPackaging-other" << "ENDED" << true << false;
}

void TestPackagingPipelineTask::scratchDirectoryIsMadeAfresh()
{
    // The pipeline works only in a directory it made itself; one that is already there is
    // never worked in, and of the others only the leftovers of ended runs of this host go.
    QFETCH(QString, name);
    QFETCH(QString, marker);
    QFETCH(bool, runs);
    QFETCH(bool, stays);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Places places = makePlaces(tmp);
    const QString present = tmp.path() + QLatin1Char('/') + name;
    if (marker == QLatin1String("ENDED")) {
        QProcess child;
        child.start(QStringLiteral("true"), QStringList());
        QVERIFY(child.waitForStarted());
        // The id is read before waitForFinished(), because processId() gives 0 once QProcess has
        // seen the child end. Waiting afterwards also collects the child, so that it no longer
        // counts as an existing process.
        marker = QStringLiteral("kestrix scratch directory\npid %1\nhost %2\n")
                     .arg(child.processId())
                     .arg(QSysInfo::machineHostName());
        QVERIFY(child.waitForFinished());
    }
    marker.replace(QStringLiteral("%2"), QSysInfo::machineHostName());
    QVERIFY(writeFile(present + QStringLiteral("/content.txt"), "someone's"));
    if (!marker.isEmpty())
        QVERIFY(writeFile(present + QStringLiteral("/.kestrix-scratch"), marker.toUtf8()));

    InspectablePipeline pipeline{QDir(places.app), QDir(places.scratch)};
    pipeline.addTask(new FakeStep(QStringLiteral("file:O/result"), places));
    // Has to be registered before run(). The expected warning is then kept out of the log, and the
    // test fails if it does not come.
    if (!runs) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^Could not create the scratch directory")));
    }
    pipeline.run();

    QCOMPARE(pipeline.errorCode(), runs ? quint32(0) : quint32(PackagingTask::CopyFailed));
    QCOMPARE(QFileInfo::exists(present), stays);
    if (stays)
        QCOMPARE(readFile(present + QStringLiteral("/content.txt")), QByteArray("someone's"));
    QCOMPARE(QFileInfo::exists(places.outside + QStringLiteral("/result")), runs);
    // A refused run leaves the directory that was already there under this name, so absence is
    // checked just for runs that went through.
    if (runs)
        QVERIFY(!QFileInfo::exists(places.scratch));
}

void TestPackagingPipelineTask::metaObjects()
{
    const QMetaObject &task = PackagingTask::staticMetaObject;
    QCOMPARE(task.className(), "PackagingTask");
    QCOMPARE(task.superClass(), &QObject::staticMetaObject);
    // methodOffset() is the index of the first method the class adds itself, so the difference
    // leaves out those of QObject. moc lists signals before slots, each in order of declaration.
    QCOMPARE(task.methodCount() - task.methodOffset(), 2);
    QCOMPARE(task.method(task.methodOffset()).methodSignature(), QByteArray("done(QString)"));
    QCOMPARE(task.method(task.methodOffset()).methodType(), QMetaMethod::Signal);
    // The meta-object spells quint32 as uint.
    QCOMPARE(task.method(task.methodOffset() + 1).methodSignature(),
             QByteArray("error(uint)"));
    QCOMPARE(task.method(task.methodOffset() + 1).methodType(), QMetaMethod::Signal);

    const QMetaEnum codes = task.enumerator(task.indexOfEnumerator("ErrorCode"));
    QVERIFY(codes.isValid());
    QCOMPARE(codes.keyCount(), 6);
    const char *names[] = {"EncryptPyFilesFailed", "CopyFailed", "ZipFailed", "EncryptFailed",
                           "NoTasks", "VerificationFailed"};
    // Values run from 1 to 6 while the array starts at 0, so 5 is compared with names[4],
    // "NoTasks". 0 stays free to mean no error.
    for (int value = 1; value <= 6; ++value)
        QCOMPARE(codes.valueToKey(value), names[value - 1]);

    const QMetaObject &pipelineMeta = PackagingPipelineTask::staticMetaObject;
    QCOMPARE(pipelineMeta.className(), "PackagingPipelineTask");
    QCOMPARE(pipelineMeta.superClass(), &PackagingTask::staticMetaObject);
    QCOMPARE(pipelineMeta.methodCount() - pipelineMeta.methodOffset(), 2);
    const QMetaMethod onDone = pipelineMeta.method(pipelineMeta.methodOffset());
    const QMetaMethod onError = pipelineMeta.method(pipelineMeta.methodOffset() + 1);
    QCOMPARE(onDone.methodSignature(), QByteArray("onDone(QString)"));
    QCOMPARE(onError.methodSignature(), QByteArray("onError(uint)"));
    QCOMPARE(onDone.methodType(), QMetaMethod::Slot);
    QCOMPARE(onDone.access(), QMetaMethod::Private);
    QCOMPARE(onError.access(), QMetaMethod::Private);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    PackagingPipelineTask pipeline{QDir(tmp.path()), QDir(tmp.path())};
    QRunnable *runnable = &pipeline;
    // The QRunnable base lies at another address than the QObject base, and qt_metacast() returns
    // a void pointer, so it must adjust the address itself before the cast back is valid.
    QCOMPARE(static_cast<QRunnable *>(pipeline.qt_metacast("QRunnable")), runnable);
    QCOMPARE(pipeline.qt_metacast("PackagingTask"),
             static_cast<void *>(static_cast<PackagingTask *>(&pipeline)));
}

QTEST_GUILESS_MAIN(TestPackagingPipelineTask)
#include "tst_packagingpipelinetask.moc"
