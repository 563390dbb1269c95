#include "batchpackager.h"
#include "envguard.h"
#include "filetree.h"
#include "interruption.h"
#include "testapps.h"
#include "testfiles.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <mutex>

namespace {

// Everything a batch reported, in one time line: its status texts and failures, and the
// warnings that reached the message handler, each with a mark when it came from another
// thread than the test's.
class BatchLog
{
public:
    explicit BatchLog(BatchPackager *batch)
    {
        s_current = this;
        m_previous = qInstallMessageHandler(record);
        QObject::connect(batch, &BatchPackager::statusChanged, batch,
                         [this](const QString &text) { add("status: " + text); });
        QObject::connect(batch, &BatchPackager::failed, batch,
                         [this](const QString &text) { add("failed: " + text); });
    }
    ~BatchLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    // The lines, with the random part of the scratch directories' names taken out.
    QStringList lines() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QStringList result = m_lines;
        result.replaceInStrings(QRegularExpression("\\._packaging-[-0-9a-f]{36}"),
                                "._packaging-ID");
        return result;
    }

private:
    void add(const QString &line)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(QThread::currentThread() == QCoreApplication::instance()->thread() ? line
                                                                  : "(other thread) " + line);
    }

    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtWarningMsg)
            s_current->add("warning: " + text);
    }

    inline static BatchLog *s_current = nullptr;
    QtMessageHandler m_previous;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace

// The batch on several workers: what it reports, in which order, and the settings that fail
// it before anything is written.
class TestBatchPackager : public QObject
{
    Q_OBJECT

private slots:
    void workerCount_data();
    void workerCount();
    void badSettingsWriteNothing_data();
    void badSettingsWriteNothing();
    void reportsAsOneWorkerDoes();
    void interruptionStartsNoFurtherApp_data();
    void interruptionStartsNoFurtherApp();

private:
    static QStringList runBatch(const QString &root);
};

void TestBatchPackager::workerCount_data()
{
    // A null value leaves the variable unset; -1 expects a failure.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("unset: the cores") << QByteArray() << QThread::idealThreadCount();
    QTest::newRow("one") << QByteArray("1") << 1;
    QTest::newRow("more than the cores") << QByteArray("16") << 16;
    QTest::newRow("leading zero") << QByteArray("03") << 3;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("empty") << QByteArray("") << -1;
    QTest::newRow("zero") << QByteArray("0") << -1;
    QTest::newRow("negative") << QByteArray("-2") << -1;
    QTest::newRow("plus sign") << QByteArray("+2") << -1;
    QTest::newRow("word") << QByteArray("many") << -1;
    QTest::newRow("fraction") << QByteArray("1.5") << -1;
    QTest::newRow("leading space") << QByteArray(" 2") << -1;
    QTest::newRow("trailing space") << QByteArray("2 ") << -1;
    QTest::newRow("hexadecimal") << QByteArray("0x4") << -1;
    QTest::newRow("too large") << QByteArray("2147483648") << -1;
    QTest::newRow("far too large") << QByteArray("99999999999999999999999") << -1;
}

void TestBatchPackager::workerCount()
{
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    const EnvGuard jobs("KESTRIX_JOBS", value);
    int count = 0;
    QString error;
    QCOMPARE(BatchPackager::workerCount(&count, &error), expected > 0);
    if (expected > 0) {
        QCOMPARE(count, expected);
        QCOMPARE(error, QString());
    } else {
        QCOMPARE(error, QStringLiteral("KESTRIX_JOBS is not a whole number from 1 to "
                                       "2147483647: \"%1\"")
                            .arg(QString::fromLatin1(value)));
    }
}

void TestBatchPackager::badSettingsWriteNothing_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("failure");
    const QString jobs = "KESTRIX_JOBS is not a whole number from 1 to 2147483647: \"%1\"";
    const QString epoch =
        "SOURCE_DATE_EPOCH is not a whole number from 0 to 9223372036854775807: \"%1\"";
    QTest::newRow("KESTRIX_JOBS zero") << QByteArray("KESTRIX_JOBS") << QByteArray("0")
                                       << jobs.arg("0");
    QTest::newRow("KESTRIX_JOBS empty") << QByteArray("KESTRIX_JOBS") << QByteArray("")
                                        << jobs.arg("");
    QTest::newRow("SOURCE_DATE_EPOCH negative")
        << QByteArray("SOURCE_DATE_EPOCH") << QByteArray("-1") << epoch.arg("-1");
    QTest::newRow("SOURCE_DATE_EPOCH too large")
        << QByteArray("SOURCE_DATE_EPOCH") << QByteArray("9223372036854775808")
        << epoch.arg("9223372036854775808");
}

void TestBatchPackager::badSettingsWriteNothing()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, failure);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    makePythonApp(tmp.path(), "pong");
    makeJavaScriptApp(tmp.path() + "/more", "clock");
    const QMap<QString, QByteArray> before = snapshot(tmp.path(), true);

    const EnvGuard setting(variable.constData(), value);
    BatchPackager batch;
    const BatchLog log(&batch);
    batch.run(QDir(tmp.path()));

    // One failure for the whole batch, no app begun, nothing written, not even a scratch
    // directory.
    QCOMPARE(log.lines(), QStringList{"failed: " + failure});
    QCOMPARE(snapshot(tmp.path(), true), before);
}

QStringList TestBatchPackager::runBatch(const QString &root)
{
    BatchPackager batch;
    const BatchLog log(&batch);
    batch.run(QDir(root));
    return log.lines();
}

void TestBatchPackager::reportsAsOneWorkerDoes()
{
    // Apps in the order the system lists them: the first one large, so that on several
    // workers the later ones finish long before it; two that fail, each with the warning
    // that says why.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const QStringList names{"a", "b", "c", "d", "e", "f"};
    for (const QString &name : names)
        QVERIFY(QDir().mkpath(root + "/" + name));
    QVector<FileTree::Entry> entries;
    QString error;
    QVERIFY2(FileTree::listEntries(root, &entries, &error), qPrintable(error));
    QStringList order;
    for (const FileTree::Entry &entry : entries)
        order << entry.name;
    QCOMPARE(order.size(), names.size());
    QVERIFY(!makeJavaScriptApp(root, order[0]).isEmpty());
    QRandomGenerator random(5);
    for (int i = 0; i < 12; ++i)
        QVERIFY(writeFile(root + "/" + order[0] + QString("/data/blob%1.bin").arg(i),
                          randomBytes(1 << 20, random)));
    QVERIFY(!makeUncopyableApp(root, order[1]).isEmpty());
    QVERIFY(!makePythonApp(root, order[2]).isEmpty());
    QVERIFY(!makeUncopyableApp(root, order[3]).isEmpty());
    QVERIFY(!makeJavaScriptApp(root, order[4]).isEmpty());
    // A folder of apps: searched in its turn.
    QVERIFY(!makePythonApp(root + "/" + order[5], "inner").isEmpty());

    QStringList oneWorker;
    {
        const EnvGuard jobs("KESTRIX_JOBS", "1");
        oneWorker = runBatch(root);
    }
    QStringList threeWorkers;
    {
        const EnvGuard jobs("KESTRIX_JOBS", "3");
        threeWorkers = runBatch(root);
    }

    // Each app whole, in the search's order, and everything on the calling thread.
    const QString scratch = root + "/._packaging-ID/";
    const auto failedCopy = [&](const QString &name) {
        return QStringList{
            "status: packaging " + root + "/" + name,
            "warning: Could not copy " + root + "/" + name + "/loop: it leads back to "
                + root + "/" + name + ", which is being copied",
            "failed: Could not copy source to working copy at " + scratch + name};
    };
    const QStringList expected =
        QStringList{"status: packaging " + root + "/" + order[0]} + failedCopy(order[1])
        + QStringList{"status: packaging " + root + "/" + order[2]} + failedCopy(order[3])
        + QStringList{"status: packaging " + root + "/" + order[4],
                      "status: packaging " + root + "/" + order[5] + "/inner"};
    QCOMPARE(oneWorker, expected);
    QCOMPARE(threeWorkers, expected);
    for (const QString &name : {order[0], order[2], order[4]})
        QVERIFY(QFileInfo(root + "/" + name + ".vellapp").isFile());
    QVERIFY(QFileInfo(root + "/" + order[5] + "/inner.vellapp").isFile());
    // No scratch directory stays.
    QCOMPARE(QDir(root).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(QRegularExpression("^\\.")),
             QStringList());
}

void TestBatchPackager::interruptionStartsNoFurtherApp_data()
{
    QTest::addColumn<int>("workers");
    QTest::newRow("one worker") << 1;
    QTest::newRow("two workers") << 2;
}

void TestBatchPackager::interruptionStartsNoFurtherApp()
{
    // The run is interrupted as soon as the first app is reported begun: the apps already
    // handed to the workers end (most likely failing as interrupted), no further one is
    // begun, and nothing of the run is left behind.
    QFETCH(int, workers);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const QStringList names{"a", "b", "c", "d", "e"};
    QRandomGenerator random(4);
    for (const QString &name : names) {
        const QString app = makeJavaScriptApp(root, name);
        for (int i = 0; i < 4; ++i)
            QVERIFY(writeFile(app + QString("/data/%1.bin").arg(i), randomBytes(1 << 20, random)));
    }
    QVector<FileTree::Entry> entries;
    QString error;
    QVERIFY2(FileTree::listEntries(root, &entries, &error), qPrintable(error));
    QStringList order;
    for (const FileTree::Entry &entry : entries)
        order << entry.name;

    const EnvGuard jobs("KESTRIX_JOBS", QByteArray::number(workers));
    const auto clear = qScopeGuard([] { Interruption::clear(); });
    BatchPackager batch;
    connect(&batch, &BatchPackager::statusChanged, this, [] { Interruption::request(0); });
    const BatchLog log(&batch);
    batch.run(QDir(root));

    // Only the apps handed out before the interruption appear, in order, each whole: its
    // status, the warnings of its work, and its failure, which says (or whose warnings say)
    // that the run was interrupted.
    const QStringList lines = log.lines();
    int line = 0;
    for (int i = 0; i < order.size(); ++i) {
        const QString package = root + "/" + order[i] + ".vellapp";
        if (line == lines.size()) {
            QVERIFY2(!QFileInfo::exists(package), qPrintable(package));
            continue;
        }
        QVERIFY2(i < workers, qPrintable(lines.join('\n')));
        QCOMPARE(lines[line++], "status: packaging " + root + "/" + order[i]);
        QString report;
        while (line < lines.size() && !lines[line].startsWith("status: ")) {
            report += lines[line] + '\n';
            if (lines[line++].startsWith("failed: "))
                break;
        }
        if (report.contains("failed: ")) {
            QVERIFY2(report.contains(Interruption::message()), qPrintable(report));
            QVERIFY(!QFileInfo::exists(package));
        } else {
            // Finished before it noticed.
            QVERIFY2(QFileInfo(package).isFile(), qPrintable(report));
        }
    }
    QVERIFY(!lines.isEmpty());
    QCOMPARE(line, lines.size());
    QCOMPARE(QDir(root).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(QRegularExpression("^\\.")),
             QStringList());
}

QTEST_GUILESS_MAIN(TestBatchPackager)

#include "tst_batchpackager.moc"
