#include "workerpool.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>

// The pool that the tree copy and the tree comparison share: its results are those of a run
// one job after the other, whatever the number of threads.
class TestWorkerPool : public QObject
{
    Q_OBJECT

private slots:
    void firstFailureInOrder_data();
    void firstFailureInOrder();
    void jobsAfterAFailureAreAbandoned();
    void aThrowingJobStopsEverything();
    void queueStaysBounded();
};

void TestWorkerPool::firstFailureInOrder_data()
{
    // Each step: a job that succeeds ("ok"), fails ("!"), fails slowly ("!~") or succeeds
    // slowly ("~"), or "@" for a failure of the caller at that point.
    QTest::addColumn<unsigned>("helpers");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("failure");
    for (const unsigned helpers : {0u, 1u, 3u}) {
        const auto row = [helpers](const char *name) {
            return &QTest::newRow(qPrintable(QStringLiteral("%1, %2 helpers")
                                                 .arg(QLatin1String(name))
                                                 .arg(helpers)));
        };
        *row("all succeed") << helpers << QStringList{"ok", "~", "ok", "ok"} << QString();
        *row("slow early failure wins") << helpers << QStringList{"ok", "!~", "!", "ok"}
                                        << QStringLiteral("job 1");
        *row("caller's failure after the jobs so far")
            << helpers << QStringList{"~", "ok", "@", "!"} << QStringLiteral("caller");
        *row("job failing before the caller's")
            << helpers << QStringList{"!~", "ok", "@"} << QStringLiteral("job 0");
    }
}

void TestWorkerPool::firstFailureInOrder()
{
    QFETCH(unsigned, helpers);
    QFETCH(QStringList, steps);
    QFETCH(QString, failure);

    WorkerPool pool(helpers, 2);
    QCOMPARE(pool.workers(), helpers + 1);
    std::mutex mutex;
    std::set<unsigned> workersSeen;
    for (int i = 0; i < steps.size(); ++i) {
        const QString step = steps.at(i);
        if (step == QLatin1String("@")) {
            pool.fail(QStringLiteral("caller"));
            break;
        }
        const bool added = pool.add([&, step, i](const WorkerPool::Context &context) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                workersSeen.insert(context.worker);
            }
            if (step.contains(QLatin1Char('~')))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return step.contains(QLatin1Char('!')) ? QStringLiteral("job %1").arg(i) : QString();
        });
        if (!added)
            break;
    }
    QCOMPARE(pool.finish(), failure);
    QCOMPARE(pool.failedAt() == WorkerPool::NoFailure, failure.isEmpty());
    for (const unsigned worker : workersSeen)
        QVERIFY(worker <= helpers);
}

void TestWorkerPool::jobsAfterAFailureAreAbandoned()
{
    // A long job after a failing one hears that its result is no longer wanted.
    WorkerPool pool(2, 16);
    std::atomic<bool> heard{false};
    pool.add([](const WorkerPool::Context &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return QStringLiteral("first");
    });
    pool.add([&heard](const WorkerPool::Context &context) {
        for (int i = 0; i < 200 && !context.abandoned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        heard = context.abandoned();
        return QString();
    });
    QCOMPARE(pool.finish(), QStringLiteral("first"));
    QVERIFY(heard);
    QCOMPARE(pool.failedAt(), std::uint64_t(0));
    QCOMPARE(pool.settledBefore(), std::uint64_t(2));
}

void TestWorkerPool::aThrowingJobStopsEverything()
{
    WorkerPool pool(1, 4);
    pool.add([](const WorkerPool::Context &) { return QString(); });
    pool.add([](const WorkerPool::Context &) -> QString { throw std::bad_alloc(); });
    QVERIFY_EXCEPTION_THROWN(pool.finish(), std::bad_alloc);
    QCOMPARE(pool.failedAt(), std::uint64_t(0));
}

void TestWorkerPool::queueStaysBounded()
{
    // With the helper held up, the adding thread runs the jobs beyond the limit itself.
    WorkerPool pool(1, 3);
    std::atomic<bool> release{false};
    std::atomic<int> byCaller{0};
    pool.add([&release](const WorkerPool::Context &) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QString();
    });
    // Give the helper time to take the blocking job.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 10; ++i) {
        pool.add([&byCaller](const WorkerPool::Context &context) {
            if (context.worker == 0)
                ++byCaller;
            return QString();
        });
    }
    QCOMPARE(byCaller.load(), 10 - 3);
    release = true;
    QCOMPARE(pool.finish(), QString());
    QCOMPARE(pool.settledBefore(), std::uint64_t(11));
}

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "tst_workerpool.moc"
