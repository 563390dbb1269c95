/*
 * Spreads file copies over worker threads, yet settles on the result that copying one by one would
 * give. add() queues numbered jobs, work() takes them and copies with the mutex released, and each
 * outcome is then recorded under the mutex. The lowest failed number decides what stays: later
 * copies are deleted, while earlier jobs still run and may lower it again. finish() belongs after
 * the last add(), as it waits for the queue to drain before it removes directories.
 */
#include "filecopier.h"

#include <QDir>
#include <QFile>

#include <algorithm>

FileCopier::FileCopier(CopyFile copyFile, unsigned threads)
    : m_copyFile(std::move(copyFile))
{
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

FileCopier::~FileCopier()
{
    {
        // Set under the mutex, so that a worker between testing its wait condition and falling
        // asleep cannot miss the wake-up.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_jobAdded.notify_all();
    m_jobTaken.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

unsigned FileCopier::defaultThreads()
{
    // Copying is mostly the kernel's work on the page cache: a few threads use the cores,
    // more only wait for each other.
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may answer 0 when the count is unknown, which gives 1 here; 16 cores
    // give 4.
    return std::clamp(cores, 1u, 4u);
}

bool FileCopier::add(const QString &from, const QString &to)
{
    if (m_threads.empty()) {
        // No threads: copied here and now, in order.
        if (m_failedAt != NoFailure)
            return false;
        QString error;
        if (!m_copyFile(from, to, &error)) {
            m_failedAt = m_next;
            m_failure = error;
        }
        ++m_next;
        return m_failedAt == NoFailure;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobTaken.wait(lock, [this] {
        return m_queue.size() < MaxQueued || m_failedAt != NoFailure;
    });
    // A refused file takes no number, so a failWalk() that follows is never numbered below
    // m_failedAt and cannot replace the error already held.
    if (m_failedAt != NoFailure)
        return false;
    m_queue.push_back(Job{m_next++, from, to});
    lock.unlock();
    m_jobAdded.notify_one();
    return true;
}

void FileCopier::madeDirectory(const QString &path)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_madeDirectories.emplace_back(m_next, path);
}

void FileCopier::failWalk(const QString &error)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    recordFailure(m_next, error);
}

bool FileCopier::finish(QString *error)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobTaken.wait(lock, [this] { return m_queue.empty() && m_busy == 0; });
    if (m_failedAt == NoFailure)
        return true;
    // The directories made after the failure are empty again: their files came after it.
    for (auto it = m_madeDirectories.rbegin(); it != m_madeDirectories.rend(); ++it) {
        // If file 5 failed, a directory noted with 5 was made before that file was handed over and
        // stays, while one noted with 6 goes. Going backwards takes children before their parents,
        // since rmdir needs an empty directory.
        if (it->first > m_failedAt)
            QDir().rmdir(it->second);
    }
    if (error)
        *error = m_failure;
    return false;
}

void FileCopier::recordFailure(std::uint64_t number, const QString &error)
{
    if (number >= m_failedAt)
        return;
    m_failedAt = number;
    m_failure = error;
    // What comes after the failure is not copied any more.
    while (!m_queue.empty() && m_queue.back().number > number)
        m_queue.pop_back();
    // And what was copied after it goes again.
    for (auto it = m_copiedAhead.upper_bound(number); it != m_copiedAhead.end();) {
        QFile::remove(it->second);
        it = m_copiedAhead.erase(it);
    }
    m_jobTaken.notify_all();
}

void FileCopier::recordCopied(std::uint64_t number, const QString &to)
{
    if (number > m_failedAt) {
        QFile::remove(to);
        return;
    }
    m_copiedAhead.emplace(number, to);
    // With 0 done and 2 and 3 finished early, the map holds 2 and 3 until 1 arrives; then all
    // three are dropped and m_doneBefore becomes 4.
    while (!m_copiedAhead.empty() && m_copiedAhead.begin()->first == m_doneBefore) {
        m_copiedAhead.erase(m_copiedAhead.begin());
        ++m_doneBefore;
    }
}

void FileCopier::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_jobAdded.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        const Job job = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted before the mutex is released, or finish() could see an empty queue and return
        // during this copy.
        ++m_busy;
        lock.unlock();
        m_jobTaken.notify_all();

        QString error;
        const bool copied = m_copyFile(job.from, job.to, &error);

        lock.lock();
        --m_busy;
        if (copied)
            recordCopied(job.number, job.to);
        else
            recordFailure(job.number, error);
        m_jobTaken.notify_all();
    }
}
