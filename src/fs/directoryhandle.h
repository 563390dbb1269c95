#pragma once

#include "filetree.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <sys/stat.h>
#include <sys/types.h>

// A directory opened once and then worked in by the names of its entries: whatever is read,
// written, renamed or removed through it is named relative to the open directory, and no
// entry is ever reached through a link. So a folder of a tree that is swapped for a link to
// somewhere else while the program works there can never send a write, a rename or a
// removal outside the tree that was opened: the swap fails the step that meets it instead.
// Messages name entries by the directory's path as it was opened, which is only ever shown.
class DirectoryHandle
{
public:
    DirectoryHandle() = default;
    ~DirectoryHandle();
    DirectoryHandle(DirectoryHandle &&other) noexcept;
    DirectoryHandle &operator=(DirectoryHandle &&other) noexcept;
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;

    // Opens the directory `path`, following a link given as `path` itself (it is what the
    // user named). On failure the handle is not open and *error says why, naming the path.
    static DirectoryHandle open(const QString &path, QString *error);

    // Opens the entry `name` of this directory as a directory, never through a link: an
    // entry that is a link, or anything but a directory, fails with *error saying so.
    DirectoryHandle subdirectory(const QByteArray &name, QString *error) const;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // The path the directory was opened by (for messages).
    const QString &path() const { return m_path; }
    // The path of the entry `name` as messages show it.
    QString filePath(const QString &name) const;

    // Lists the entries of the directory as FileTree::listEntries does.
    bool list(QVector<FileTree::Entry> *entries, QString *error) const;

    // The entry `name` itself (a link is not followed); false with errno set on failure.
    bool entryStatus(const QByteArray &name, struct stat *info) const;
    // The directory itself; false with errno set on failure.
    bool status(struct stat *info) const;

    // Opens the regular file `name` for reading: never through a link, never blocking on
    // a FIFO, and only when it is a regular file. Answers the descriptor, or -1 with *error
    // holding the reason.
    int openFileForReading(const QByteArray &name, QString *error) const;

    // Creates a new file of a name of its own beside `name` (".name.XXXXXX", hidden, never
    // over anything that exists), for writing, with the mode 0600. Answers the descriptor and
    // sets *createdName, or -1 with *error holding the reason.
    int createTemporary(const QByteArray &name, QByteArray *createdName, QString *error) const;

    // Renames the entry `from` of this directory to `to` in `target`, replacing a file there
    // (a link there is replaced itself, never followed); with `noReplace` an entry at `to`
    // fails the move instead. False with *error holding the system's reason.
    bool move(const QByteArray &from, const DirectoryHandle &target, const QByteArray &to,
              bool noReplace, QString *error) const;

    // Removes the entry `name` (a file or a link: a link is removed, not what it leads to).
    // False with *error holding the system's reason.
    bool remove(const QByteArray &name, QString *error) const;

    // Flushes the directory's entries to disk. False with *error holding the reason.
    bool sync(QString *error) const;
    // Flushes the whole file system that holds the directory to disk.
    bool syncFileSystem(QString *error) const;

private:
    DirectoryHandle(int fd, const QString &path);

    int m_fd = -1;
    QString m_path;
};
