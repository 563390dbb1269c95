#include "filecopier.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <sys/stat.h>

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
    const QString folder = to.left(to.lastIndexOf(QLatin1Char('/')));
    struct stat info;
    const qint64 size = ::stat(QFile::encodeName(from).constData(), &info) == 0 ? info.st_size : 0;
    if (!m_waiting.empty() && (folder != m_waitingFolder || size >= LargeFile) && !flush())
        return false;
    m_waitingFolder = folder;
    m_waiting.emplace_back(from, to);
    m_waitingBytes += size;
    if (size >= LargeFile || m_waitingBytes >= BatchBytes)
        return flush();
    return m_pool.failedAt() == WorkerPool::NoFailure;
}

bool FileCopier::flush()
{
    if (m_waiting.empty())
        return m_pool.failedAt() == WorkerPool::NoFailure;
    Batch batch;
    batch.swap(m_waiting);
    m_waitingBytes = 0;
    const bool added = m_pool.add([this, batch = std::move(batch)](const WorkerPool::Context &context) {
        std::vector<QString> copied;
        QString error;
        for (const auto &file : batch) {
            // Nothing more once an earlier failure is known: it would be undone.
            if (context.abandoned())
                break;
            if (!m_copyFile(file.first, file.second, &error)) {
                if (error.isEmpty())
                    error = QStringLiteral("the copy failed");
                break;
            }
            copied.push_back(file.second);
        }
        // Files whose jobs every earlier one has settled before, with no failure among them,
        // can no longer be undone.
        const std::uint64_t final = std::min(m_pool.settledBefore(), m_pool.failedAt());
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_copiedAhead.erase(m_copiedAhead.begin(), m_copiedAhead.lower_bound(final));
        if (!copied.empty())
            m_copiedAhead.emplace(context.number, std::move(copied));
        return error;
    });
    if (added)
        ++m_jobs;
    return added;
}

void FileCopier::madeDirectory(const QString &path)
{
    flush();
    m_madeDirectories.emplace_back(m_jobs, path);
}

void FileCopier::failWalk(const QString &error)
{
    flush();
    m_pool.fail(error);
}

bool FileCopier::finish(QString *error)
{
    flush();
    const QString failure = m_pool.finish();
    const std::uint64_t failedAt = m_pool.failedAt();
    if (failedAt == WorkerPool::NoFailure)
        return true;
    // What was copied after the failure goes again, as do the directories made after it:
    // their files came after it.
    for (auto it = m_copiedAhead.upper_bound(failedAt); it != m_copiedAhead.end(); ++it) {
        for (const QString &copied : it->second)
            QFile::remove(copied);
    }
    for (auto it = m_madeDirectories.rbegin(); it != m_madeDirectories.rend(); ++it) {
        if (it->first > failedAt)
            QDir().rmdir(it->second);
    }
    if (error)
        *error = failure;
    return false;
}
