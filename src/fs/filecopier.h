#pragma once

#include <QString>

#include "workerpool.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// Copies the files of a tree on a few threads while the walk of the tree goes on, so that a
// tree of many files is copied on every core. Each file is numbered in the order the walk
// hands it over, and a failure of the walk itself is placed after the files handed over
// before it: the failure reported is the first in the walk's order, and the files copied are
// exactly those before it, as if the files had been copied one after the other (a file that
// a thread copied after the failing one, not knowing of the failure yet, is removed again:
// the copy made it new, as is a directory that the walk made after it). The threads are a
// WorkerPool's.
class FileCopier
{
public:
    // Copies one file; answers false and sets the error text on failure.
    using CopyFile = std::function<bool(const QString &from, const QString &to, QString *error)>;

    // `threads` copying threads besides the walking one (none: the walk copies each file
    // itself, as it hands it over).
    FileCopier(CopyFile copyFile, unsigned threads);
    // Waits for the copies under way; the queue is dropped.
    ~FileCopier();

    FileCopier(const FileCopier &) = delete;
    FileCopier &operator=(const FileCopier &) = delete;

    // Hands a file over; answers false once a failure is known (the walk stops then).
    bool add(const QString &from, const QString &to);
    // The walk made the directory `path` here, after the files handed over so far.
    void madeDirectory(const QString &path);
    // The walk failed here, after the files handed over so far.
    void failWalk(const QString &error);
    // Waits for every file handed over; answers whether all were copied and the walk did not
    // fail, else sets `error` to the first failure in the walk's order.
    bool finish(QString *error);

    // The threads worth starting for a copy on this machine.
    static unsigned defaultThreads();

private:
    static constexpr std::size_t MaxQueued = 4096;

    const CopyFile m_copyFile;
    std::uint64_t m_next = 0; // number of the next file handed over
    std::mutex m_mutex;
    // The files copied that a failure before them could still undo, by number.
    std::map<std::uint64_t, QString> m_copiedAhead;
    // The directories the walk made, each with the number of the files handed over before.
    std::vector<std::pair<std::uint64_t, QString>> m_madeDirectories;
    WorkerPool m_pool;
};
