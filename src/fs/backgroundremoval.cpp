#include "backgroundremoval.h"

#include <system_error>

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
        FileTree::removeTree(m_path, m_flags);
    } catch (...) {
        // (Out of memory.) What is left is the owner's to remove, as after any failure.
    }
}
