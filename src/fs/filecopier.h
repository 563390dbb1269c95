#pragma once

#include <QString>

#include "workerpool.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// Copies the files of a tree on a few threads while the walk of the tree goes on, so that a
// tree of many files is copied on every core. The small files of one folder go to one thread
// together, a few MiB at a time, large files one by one: threads that make files in the same
// folder at once mostly wait for each other's turn at it. A failure of the walk itself is
// placed after the files handed over before it: the failure reported is the first in the
// walk's order, and the files copied are exactly those before it, as if the files had been
// copied one after the other (a file that a thread copied after the failing one, not knowing
// of the failure yet, is removed again: the copy made it new, as is a directory that the walk
// made after it). The threads are a WorkerPool's.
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
    // A file this large is copied on its own; smaller ones of a folder together, up to
    // this many bytes.
    static constexpr qint64 LargeFile = 1024 * 1024;
    static constexpr qint64 BatchBytes = 4 * 1024 * 1024;

    using Batch = std::vector<std::pair<QString, QString>>;

    // Hands the files waiting over to the pool as one job; false once a failure is known.
    bool flush();

    const CopyFile m_copyFile;
    // The files of one folder not handed to the pool yet, and their bytes.
    Batch m_waiting;
    QString m_waitingFolder;
    qint64 m_waitingBytes = 0;
    std::uint64_t m_jobs = 0; // number of the next job
    std::mutex m_mutex;
    // The files copied that a failure before them could still undo, by the number of their
    // job (a failing job's own files came before its failure).
    std::map<std::uint64_t, std::vector<QString>> m_copiedAhead;
    // The directories the walk made, each with the number of the jobs handed over before.
    std::vector<std::pair<std::uint64_t, QString>> m_madeDirectories;
    WorkerPool m_pool;
};
