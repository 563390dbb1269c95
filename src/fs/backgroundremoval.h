#pragma once

#include "filetree.h"

#include <QString>

#include <thread>

// The removal of a directory tree of the program's own that is no longer needed, on threads
// of its own (its files on several at once), so that the caller can go on meanwhile. Nothing is removed until
// start() is called; the destructor waits for a removal that was started, so that once the
// object is gone the tree is too, as far as FileTree::removeTree with the given flags removes
// it. Whoever owns the tree removes it afterwards as before: what a failed removal left is
// found there.
class BackgroundRemoval
{
public:
    BackgroundRemoval(const QString &path, FileTree::RemoveFlags flags);
    ~BackgroundRemoval();

    BackgroundRemoval(const BackgroundRemoval &) = delete;
    BackgroundRemoval &operator=(const BackgroundRemoval &) = delete;

    // Starts the removal; later calls do nothing. Where no thread can be had, the tree is
    // removed before this returns.
    void start();

private:
    void remove() noexcept;

    const QString m_path;
    const FileTree::RemoveFlags m_flags;
    std::thread m_thread;
    bool m_started = false;
};
