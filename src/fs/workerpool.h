#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// Runs the jobs that a walk of a tree hands over (one per file) on a few threads while the
// walk goes on, as if they had been run one after the other in the walk's order: each job is
// numbered as it is added, and only the failure with the lowest number counts. Jobs after a
// known failure are dropped, and one under way is told that it is no longer wanted. At most
// `queueLimit` jobs wait; beyond that the adding thread runs the first waiting job itself, so
// a walk never gets far ahead of the work and the queue's memory stays bounded.
//
// The copy of a tree and the reading of a package's entries share this design.
class WorkerPool
{
public:
    static constexpr std::uint64_t NoFailure = std::numeric_limits<std::uint64_t>::max();

    // What a running job may ask of the pool.
    class Context
    {
    public:
        // Which of the pool's workers runs the job: 0 is the adding thread, 1 to workers()-1
        // the pool's own threads. A job may use memory set aside for its worker.
        unsigned worker;
        // The job's place in the order of adding.
        std::uint64_t number;
        // Whether a failure before this job is known: its result would not count any more.
        bool abandoned() const;

    private:
        friend class WorkerPool;
        Context(WorkerPool *pool, unsigned worker, std::uint64_t number);
        WorkerPool *m_pool;
    };

    // Runs one job: an empty text when it succeeded, otherwise why it failed. A job that
    // throws stops the whole pool, and finish() throws the same exception.
    using Job = std::function<QString(const Context &context)>;

    // Up to `helpers` threads besides the adding one; fewer when the system cannot start
    // more (then the adding thread runs every job the missing threads would have run).
    WorkerPool(unsigned helpers, std::size_t queueLimit);
    // Drops the jobs still waiting, tells the running ones that they are abandoned and waits
    // for them.
    ~WorkerPool();

    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The adding thread and the threads started.
    unsigned workers() const;

    // Adds the next job; false once a failure is known (the caller stops adding then).
    bool add(Job job);
    // The caller failed here, after the jobs added so far.
    void fail(const QString &error);
    // Runs what is left (on the adding thread too) and waits for every job. Answers the
    // failure with the lowest number, or an empty text when there was none; throws what a
    // job threw.
    QString finish();

    // The number of the first job that failed (NoFailure when none did). A fail() counts as
    // failing at the number the next job would have had.
    std::uint64_t failedAt() const;
    // Every job numbered below this has ended or been dropped.
    std::uint64_t settledBefore() const;

    // The threads worth starting for file work on this machine, at most `most`.
    static unsigned threadsFor(unsigned most);

private:
    struct Item
    {
        std::uint64_t number;
        Job job;
    };

    void work(unsigned worker);
    // Takes the first waiting job when more than `waiting` wait and runs it as `worker`;
    // false when none was taken.
    bool runNext(unsigned worker, std::size_t waiting);
    // Caller holds m_mutex.
    void recordFailure(std::uint64_t number, const QString &error);
    void recordSettled(std::uint64_t number);

    const std::size_t m_queueLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    std::uint64_t m_added = 0;
    std::uint64_t m_busy = 0;
    std::uint64_t m_failedAt = NoFailure;
    std::uint64_t m_settledBefore = 0;
    // Jobs ended after the watermark above, by number (few: the jobs are taken in order).
    std::set<std::uint64_t> m_settledAhead;
    QString m_failure;
    std::exception_ptr m_thrown;
    bool m_closed = false;
    std::vector<std::thread> m_threads;
};
