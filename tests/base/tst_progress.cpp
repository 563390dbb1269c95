#include "filetree.h"
#include "interruption.h"
#include "kestrix.h"
#include "progress.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

// The account of the work in hand, as the engine keeps it while it copies, encrypts and
// decrypts a large file, and the interruption that stops that work within the file.
class TestProgress : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void largeFileStopsWithinTheFile_data();
    void largeFileStopsWithinTheFile();
    void phasesNest();
    void threadsKeepAccountsOfTheirOwn();
    void helperCountsForTheOnlyStep();
};

namespace {

constexpr int LargeFileMiB = 256;
constexpr qint64 LargeFileBytes = qint64(LargeFileMiB) << 20;

enum Operation { Encrypt, Decrypt, Copy };

// Watches the account from a thread of its own, as the window does, and asks for an
// interruption once the work has got under way in the file: some bytes done, none of its end.
class Watcher
{
public:
    Watcher()
        : m_thread([this] {
            while (!m_stop.load()) {
                const Progress::State state = Progress::state();
                if (state.done > 0 && !Interruption::isRequested()) {
                    m_seen = state;
                    Interruption::request(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    ~Watcher() { stop(); }

    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // The account as the watcher saw it when it asked; valid after stop().
    Progress::State seen() const { return m_seen; }

private:
    std::atomic<bool> m_stop{false};
    Progress::State m_seen;
    std::thread m_thread;
};

} // namespace

void TestProgress::cleanup()
{
    Interruption::clear();
}

void TestProgress::largeFileStopsWithinTheFile_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("totalKnown");
    QTest::newRow("encryption") << int(Encrypt) << int(Progress::Encrypting) << true;
    // Decryption belongs to unpackaging or verification, which name the phase.
    QTest::newRow("decryption") << int(Decrypt) << int(Progress::NoPhase) << true;
    QTest::newRow("copy") << int(Copy) << int(Progress::Copying) << false;
}

// A cancel must take effect at once even inside a large file: each of these stops within
// the file, fails with the interruption's text and leaves no complete result.
void TestProgress::largeFileStopsWithinTheFile()
{
    QFETCH(int, operation);
    QFETCH(int, phase);
    QFETCH(bool, totalKnown);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString plain = dir.filePath("tree/large.bin");
    QVERIFY(writeLargeFile(plain, LargeFileMiB, 5));
    Kestrix engine;
    QString source = plain;
    if (operation == Decrypt) {
        source = dir.filePath("large.enc");
        QFile in(plain);
        QFile out(source);
        QVERIFY(engine.encryptFile(in, out));
    }
    const QString destination = dir.filePath(operation == Copy ? "copy" : "result.bin");

    QString failure;
    bool copied = false;
    Watcher watcher;
    if (operation == Copy) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Could not copy %1 to %2: %3")
                                                          .arg(plain, destination + "/large.bin",
                                                               Interruption::message())));
        copied = Kestrix::copyDir(dir.filePath("tree"), destination);
    } else {
        QFile in(source);
        QFile out(destination);
        try {
            if (operation == Encrypt)
                engine.encryptFile(in, out);
            else
                engine.decryptFile(in, out);
        } catch (const Kestrix::PackagingException &e) {
            failure = e.message();
        }
    }
    watcher.stop();
    const Progress::State seen = watcher.seen();

    QVERIFY(Interruption::isRequested());
    QCOMPARE(int(seen.phase), phase);
    QCOMPARE(seen.total, totalKnown ? QFileInfo(source).size() : 0);
    if (operation == Copy) {
        if (copied)
            QSKIP("the file system shares extents: the copy took no time to interrupt");
        // The copy removes its incomplete file.
        QVERIFY(!QFileInfo::exists(destination + "/large.bin"));
    } else {
        QCOMPARE(failure, QStringLiteral("Could not %1 %2: %3")
                              .arg(operation == Encrypt ? "encrypt file" : "decrypt",
                                   QFileInfo(source).absoluteFilePath(),
                                   Interruption::message()));
        QVERIFY2(QFileInfo(destination).size() < LargeFileBytes,
                 qPrintable(QString::number(QFileInfo(destination).size())));
    }
    // Once the work has ended, the account holds no step any more.
    QCOMPARE(Progress::state().done, 0);
    QCOMPARE(int(Progress::state().phase), int(Progress::NoPhase));
}

// Verification unpacks a package, and the Python walk encrypts file after file: the outer
// phase is the one shown, and the outer step counts what the inner ones do.
void TestProgress::phasesNest()
{
    {
        const Progress::PhaseScope verifying(Progress::Verifying);
        const Progress::Step outer(0);
        const quint64 step = Progress::state().step;
        {
            const Progress::PhaseScope unpacking(Progress::Unpacking);
            const Progress::Step inner(100);
            Progress::advance(40);
            QCOMPARE(int(Progress::state().phase), int(Progress::Verifying));
            QCOMPARE(Progress::state().step, step);
        }
        Progress::advance(2);
        QCOMPARE(Progress::state().done, 42);
        QCOMPARE(Progress::state().total, 0);
        QCOMPARE(int(Progress::state().phase), int(Progress::Verifying));
    }
    QCOMPARE(int(Progress::state().phase), int(Progress::NoPhase));
    QCOMPARE(Progress::state().done, 0);
}

namespace {

// A thread that works on an item in a phase and a step, and does what it is told between.
class Worker
{
public:
    Worker(const QString &item, Progress::Phase phase, qint64 total)
        : m_thread([=] {
            Progress::setItem(item);
            const Progress::PhaseScope scope(phase);
            {
                const Progress::Step step(total);
                Progress::advance(10);
                m_ready.store(1);
                waitFor(1);
            }
            // A new step of this thread's own.
            const Progress::Step next(total * 2);
            m_ready.store(2);
            waitFor(2);
        })
    {
    }
    ~Worker()
    {
        m_go.store(2);
        m_thread.join();
    }
    void waitUntilReady(int stage)
    {
        while (m_ready.load() < stage)
            std::this_thread::yield();
    }
    void go(int stage) { m_go.store(stage); }

private:
    void waitFor(int stage)
    {
        while (m_go.load() < stage)
            std::this_thread::yield();
    }

    std::atomic<int> m_ready{0};
    std::atomic<int> m_go{0};
    std::thread m_thread;
};

Progress::State stateOf(const QString &item)
{
    for (const Progress::State &state : Progress::states()) {
        if (state.item == item)
            return state;
    }
    return Progress::State();
}

} // namespace

// The batch packages apps on several threads: a step that begins on one thread leaves the
// phase and the count of every other thread as they are.
void TestProgress::threadsKeepAccountsOfTheirOwn()
{
    Worker copying("/apps/one", Progress::Copying, 100);
    Worker zipping("/apps/two", Progress::Zipping, 300);
    copying.waitUntilReady(1);
    zipping.waitUntilReady(1);
    QCOMPARE(Progress::states().size(), 2);

    zipping.go(1);
    zipping.waitUntilReady(2);
    const Progress::State one = stateOf("/apps/one");
    QCOMPARE(int(one.phase), int(Progress::Copying));
    QCOMPARE(one.done, 10);
    QCOMPARE(one.total, 100);
    const Progress::State two = stateOf("/apps/two");
    QCOMPARE(int(two.phase), int(Progress::Zipping));
    QCOMPARE(two.done, 0);
    QCOMPARE(two.total, 600);
    QVERIFY(one.step != two.step);
    copying.go(2);
    zipping.go(2);
}

// The threads that copy a tree's files or read a package's entries for the thread at work
// count its bytes when its step is the only one running; with two, a helper's bytes go to
// neither.
void TestProgress::helperCountsForTheOnlyStep()
{
    Worker worker("/apps/one", Progress::Copying, 100);
    worker.waitUntilReady(1);
    std::thread([] { Progress::advance(5); }).join();
    QCOMPARE(stateOf("/apps/one").done, 15);

    Worker other("/apps/two", Progress::Copying, 100);
    other.waitUntilReady(1);
    std::thread([] { Progress::advance(5); }).join();
    QCOMPARE(stateOf("/apps/one").done, 15);
    QCOMPARE(stateOf("/apps/two").done, 10);
    worker.go(2);
    other.go(2);
}

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
