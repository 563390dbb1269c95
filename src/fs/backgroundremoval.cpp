#include "backgroundremoval.h"

#include "workerpool.h"

#include <system_error>

namespace {

// The threads that remove files, and the folders whose files wait for them at most.
constexpr unsigned MostThreads = 8;
constexpr std::size_t QueueLimit = 64;

} // namespace

BackgroundRemoval::BackgroundRemoval(const QString &path, FileTree::RemoveFlags flags)
    : m_path(path)
    , m_flags(flags)
{
}

BackgroundRemoval::~BackgroundRemoval()
{
    if (m_thread.joinable())
        m_thread.join();
}

void BackgroundRemoval::start()
{
    if (m_started)
        return;
    m_started = true;
    try {
        m_thread = std::thread([this] { remove(); });
    } catch (const std::system_error &) {
        remove();
    }
}

void BackgroundRemoval::remove() noexcept
{
    try {
        // The files first, on several threads (a large working copy is tens of thousands
        // of them, and each costs the file system a while), then the folders and whatever
        // is left, as removeTree() removes a tree.
        {
            WorkerPool pool(WorkerPool::threadsFor(MostThreads) - 1, QueueLimit);
            FileTree::removeFilesBelow(m_path, pool);
            pool.finish();
        }
        FileTree::removeTree(m_path, m_flags);
    } catch (...) {
        // (Out of memory.) What is left is the owner's to remove, as after any failure.
    }
}
