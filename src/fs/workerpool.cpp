/*
 * Jobs go through one queue, from which the helper threads in work() and the adding thread in
 * add() and finish() both take the front item through runNext(). That method runs the job with the
 * mutex released and then records its outcome under it. The same mutex guards the queue, the
 * lowest failure and the settled watermark. finish() closes the queue, helps to empty it and joins
 * the threads before it reads the result, so it belongs after the last add().
 */
#include "workerpool.h"

#include <algorithm>
#include <system_error>

WorkerPool::Context::Context(WorkerPool *pool, unsigned worker, std::uint64_t number)
    : worker(worker), number(number), m_pool(pool)
{
}

bool WorkerPool::Context::abandoned() const
{
    const std::lock_guard<std::mutex> lock(m_pool->m_mutex);
    return m_pool->m_failedAt < number;
}

WorkerPool::WorkerPool(unsigned helpers, std::size_t queueLimit)
    : m_queueLimit(queueLimit)
{
    try {
        for (unsigned i = 1; i <= helpers; ++i)
            m_threads.emplace_back([this, i] { work(i); });
    } catch (const std::system_error &) {
        // The system has no more threads to give (a process limit, no memory for a stack):
        // the threads there are, and the adding one, run every job.
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            m_failedAt = 0;
            m_queue.clear();
            m_closed = true;
        }
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

unsigned WorkerPool::workers() const
{
    return unsigned(m_threads.size()) + 1;
}

unsigned WorkerPool::threadsFor(unsigned most)
{
    // hardware_concurrency() may answer 0 when the count is unknown, hence the lower bound of 1.
    // `most` is raised to 1 as well, because std::clamp needs its bounds in order.
    return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(most, 1u));
}

bool WorkerPool::add(Job job)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failedAt != NoFailure)
            return false;
        m_queue.push_back(Item{m_added++, std::move(job)});
    }
    if (m_threads.empty()) {
        runNext(0, 0);
    } else {
        m_wake.notify_one();
        while (runNext(0, m_queueLimit)) {
        }
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedAt == NoFailure;
}

void WorkerPool::fail(const QString &error)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The next free number: after jobs 0 to 2 the failure is recorded at 3, so one of those jobs
    // failing later still replaces it.
    recordFailure(m_added, error);
}

QString WorkerPool::finish()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_all();
    while (runNext(0, 0)) {
    }
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
    if (m_thrown)
        std::rethrow_exception(m_thrown);
    return m_failedAt == NoFailure ? QString() : m_failure;
}

std::uint64_t WorkerPool::failedAt() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failedAt;
}

std::uint64_t WorkerPool::settledBefore() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_settledBefore;
}

void WorkerPool::work(unsigned worker)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_closed; });
            // Closing alone does not end a worker: it leaves only once the queue is empty too.
            // Another thread may take the job after this lock is released, so runNext() checks the
            // queue again.
            if (m_queue.empty())
                return;
        }
        runNext(worker, 0);
    }
}

bool WorkerPool::runNext(unsigned worker, std::size_t waiting)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.size() <= waiting)
        return false;
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    if (item.number > m_failedAt) {
        recordSettled(item.number);
        return true;
    }
    ++m_busy;
    // The job runs unlocked so that other workers can proceed and because abandoned() locks this
    // same non-recursive mutex.
    lock.unlock();

    QString error;
    std::exception_ptr thrown;
    try {
        error = item.job(Context(this, worker, item.number));
    } catch (...) {
        thrown = std::current_exception();
    }
    // The job's own captures go before the pool says it has ended.
    item.job = nullptr;

    lock.lock();
    --m_busy;
    if (thrown) {
        // (Out of memory, most likely.) No result can be trusted: everything stops.
        if (!m_thrown)
            m_thrown = thrown;
        // Number 0 precedes or equals any recorded failure, so the jobs waiting behind it are
        // dropped.
        recordFailure(0, QString());
    } else if (!error.isEmpty()) {
        recordFailure(item.number, error);
    }
    recordSettled(item.number);
    return true;
}

void WorkerPool::recordFailure(std::uint64_t number, const QString &error)
{
    if (number >= m_failedAt)
        return;
    m_failedAt = number;
    m_failure = error;
    // What comes after the failure is not run any more.
    while (!m_queue.empty() && m_queue.back().number > number) {
        recordSettled(m_queue.back().number);
        m_queue.pop_back();
    }
}

void WorkerPool::recordSettled(std::uint64_t number)
{
    m_settledAhead.insert(number);
    // Jobs may end out of order: with the watermark at 2, job 3 waits in the set, and once job 2
    // ends both are erased and the watermark becomes 4.
    while (!m_settledAhead.empty() && *m_settledAhead.begin() == m_settledBefore) {
        m_settledAhead.erase(m_settledAhead.begin());
        ++m_settledBefore;
    }
}
