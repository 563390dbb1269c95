#include "filecopier.h"

#include <QDir>
#include <QFile>

#include <algorithm>

FileCopier::FileCopier(CopyFile copyFile, unsigned threads)
    : m_copyFile(std::move(copyFile)), m_pool(threads, MaxQueued)
{
}

FileCopier::~FileCopier() = default;

unsigned FileCopier::defaultThreads()
{
    // Copying is mostly the kernel's work on the page cache: a few threads use the cores,
    // more only wait for each other.
    return WorkerPool::threadsFor(4);
}

bool FileCopier::add(const QString &from, const QString &to)
{
    const std::uint64_t number = m_next++;
    return m_pool.add([this, from, to, number](const WorkerPool::Context &) {
        QString error;
        if (!m_copyFile(from, to, &error))
            return error.isEmpty() ? QStringLiteral("the copy failed") : error;
        // A file that every earlier one has settled before, with no failure among them, can
        // no longer be undone.
        const std::uint64_t final = std::min(m_pool.settledBefore(), m_pool.failedAt());
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_copiedAhead.erase(m_copiedAhead.begin(), m_copiedAhead.lower_bound(final));
        m_copiedAhead.emplace(number, to);
        return QString();
    });
}

void FileCopier::madeDirectory(const QString &path)
{
    m_madeDirectories.emplace_back(m_next, path);
}

void FileCopier::failWalk(const QString &error)
{
    m_pool.fail(error);
}

bool FileCopier::finish(QString *error)
{
    const QString failure = m_pool.finish();
    const std::uint64_t failedAt = m_pool.failedAt();
    if (failedAt == WorkerPool::NoFailure)
        return true;
    // What was copied after the failure goes again, as do the directories made after it:
    // their files came after it.
    for (auto it = m_copiedAhead.upper_bound(failedAt); it != m_copiedAhead.end(); ++it)
        QFile::remove(it->second);
    for (auto it = m_madeDirectories.rbegin(); it != m_madeDirectories.rend(); ++it) {
        if (it->first > failedAt)
            QDir().rmdir(it->second);
    }
    if (error)
        *error = failure;
    return false;
}
