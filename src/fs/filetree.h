#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>
#include <QVector>

class DirectoryHandle;
class FileCopier;
class WorkerPool;

// The operations of the engine and its scratch directories on whole directory trees, and the
// few checks on single entries that they need. The rules are the same on every system; how
// files are copied and directories read differs: filetree_linux.cpp does it with the kernel's
// own calls, filetree_portable.cpp with Qt alone (filetree.cpp holds what both share).
class FileTree
{
public:
    // What a removal may do beyond removing a directory tree as it finds it.
    enum RemoveFlag {
        NoRemoveFlags = 0x0,
        // A file (anything but a directory or a link) given as the path is removed too;
        // without this flag the removal fails on it and leaves it where it is.
        RemoveFile = 0x1,
        // When an entry stays, the owner is given full access to every real directory of the
        // tree (links left alone) and the removal is tried once more: an archive may have
        // extracted read-only directories whose entries cannot go otherwise.
        MakeRemovable = 0x2,
    };
    Q_DECLARE_FLAGS(RemoveFlags, RemoveFlag)

    // What an entry of a directory is.
    enum EntryType {
        Missing, // nothing (a link that leads nowhere, or round in a loop)
        RegularFile,
        Directory,
        Link, // a symbolic link (only as the entry's own type)
        Special, // a FIFO, socket or device
        Unreachable, // the system would not say (see Entry::problem)
    };

    // One entry of a directory as the system lists it.
    struct Entry
    {
        QByteArray rawName; // as the file system spells it (on Linux: any bytes but "/")
        QString name; // the name as text; it stands for rawName only when validName holds
        bool validName = true; // rawName is valid text in the local encoding
        EntryType type = Missing; // the entry itself; a link is not followed
        EntryType target = Missing; // what the entry leads to: links followed
        QString problem; // why the system would not tell the target, for Unreachable
    };

    // Lists the entries of the directory `path`, "." and ".." left out, in the order the
    // system gives them. The names are read as the file system spells them, so an entry
    // whose name is not valid text is listed too (Qt's own listings cannot show it). Answers
    // false and sets `error` when the directory cannot be read.
    static bool listEntries(const QString &path, QVector<Entry> *entries, QString *error);

    // Whether a search that could not list the directory `path` passes over it in silence, as
    // searches always have: this process may not read it (its permissions say so), or it
    // went away meanwhile. Any other failure (no file descriptor or memory left, a read
    // error) keeps the search from seeing what may be there and is the search's failure.
    static bool searchPassesOver(const QString &path);

    // Whether `rawName` is valid text: the program reads names as UTF-8, so a name is valid
    // exactly when it is valid UTF-8 (U+FFFD, written as its three bytes, is a character like
    // any other). Every walk, copy, search and check of an extracted tree asks here.
    static bool isValidName(const QByteArray &rawName);

    // True for a name that the platform hides (on Linux: it begins with ".").
    static bool isHiddenName(const QByteArray &rawName);

    // `rawName` as text, with every byte that is not valid text in the local encoding written
    // as a backslash, "x" and two lower-case hexadecimal digits (caf\xe9.dat).
    static QString escapedName(const QByteArray &rawName);

    // `rawName` as a message or a listing shows it: escapedName() with control characters
    // escaped too (tab\x09.txt).
    static QString shownName(const QByteArray &rawName);

    // The message for an entry of `directory` whose name is not valid text.
    static QString invalidNameMessage(const QString &directory, const QByteArray &rawName);

    // What copyTree does with one entry of a directory it copies.
    enum CopyAction {
        LeaveOut, // hidden, a dangling link, a FIFO, socket or device itself
        CopyAsFile, // a regular file, or a link to one: copied as its content
        CopyAsDirectory, // a directory, or a link to one: copied as a directory
    };
    // The copy's judgement of one entry of the directory `directory`, made before anything
    // of that directory is copied: what the copy makes of it, or false with the cause in
    // *error, naming the entry, when the entry fails the copy (a name that is not valid text
    // or that holds a control character, a link to a FIFO, socket or device, an entry the
    // system will not tell about). Every road that copies an app, or checks what its copy
    // would be, asks here.
    static bool judgeCopyEntry(const QString &directory, const Entry &entry, CopyAction *action,
                               QString *error);

    // One entry of the tree that copyTree would make, as judgeTree finds it.
    struct CopiedEntry
    {
        QString relativePath; // below the tree's top, "/" between the levels
        QString sourcePath; // what it is copied from (a link's own path for a link)
        bool directory = false;
        qint64 size = 0; // a file's bytes
    };
    // Walks the directory `from` as copyTree copies it, without writing anything: the same
    // judgement of every entry, the same refusal of a directory link that leads back to a
    // directory being walked, of a directory it cannot read and of a file it cannot open for
    // reading, in the copy's order (files of a level before its directories, by name). On
    // success `entries` holds what the copy would make; otherwise false with the copy's
    // cause in *error (an interrupted walk stops with the interruption's message).
    static bool judgeTree(const QString &from, QVector<CopiedEntry> *entries, QString *error);

    // Copies the directory `from` with everything below it to `to`, which may exist (one
    // level of it is made when missing). Links to files are copied as their content, links
    // to directories as the directories; hidden and system entries and dangling links are
    // left out. A copy never overwrites: anything already at a file's destination, and a
    // directory link leading back to a directory being copied, fail the copy. The first
    // failure ends it, with what was copied so far left in place. So that nothing of an app is
    // left out unnoticed, the copy also fails on an entry whose name is not valid text, on a
    // directory it cannot read, and on a link that leads to a FIFO, socket or device (which is
    // never opened); FIFOs, sockets and devices themselves are system entries and left out.
    // When `error` is given, a failure sets it to the cause, naming the entry.
    static bool copyTree(const QString &from, const QString &to, QString *error = nullptr);

    // Removes `path` with everything below it and answers whether that worked; nothing at
    // `path` counts as removed. A link, given as `path` or met below it, is removed as a link:
    // what it points to is never touched. The entries of a directory go in the order of
    // QDir's listing with DirsFirst | Name (directories and links to them first, then by
    // name, letter case counting), and the first entry that cannot be removed ends the work
    // with the rest left in place (before the one retry that MakeRemovable allows). Every
    // entry is removed relative to its opened directory, and no directory is entered through
    // a link, so a folder swapped for a link meanwhile loses the link, never what it leads to.
    static bool removeTree(const QString &path, RemoveFlags flags = NoRemoveFlags);
    // The same for the entry `name` of the opened directory `parent`.
    static bool removeTree(const DirectoryHandle &parent, const QByteArray &name,
                           RemoveFlags flags = NoRemoveFlags);
    // Removes every entry below the real directory `path` that is not a directory (files and
    // links alike, a link never followed), a folder's entries at a time on the threads of
    // `pool`, in no particular order; whatever cannot be removed is left. For trees of the
    // program's own, whose order of removal nobody sees: removeTree() then takes the folders.
    static void removeFilesBelow(const QString &path, WorkerPool &pool);

    // True when nothing is at `path` or a plain file (not a link, device or directory) that a
    // new file may replace.
    static bool isPlainFileOrFree(const QString &path);

    // The bytes of the file at `path`, or of every file below the directory at `path`, hidden
    // ones included; links are not followed (a link counts as the link itself). What cannot
    // be read counts nothing: the answer says how large a tree is, it judges nothing.
    static qint64 treeBytes(const QString &path);

    // Moves the file `from` to `to`, replacing a file there in one step (a rename: both lie
    // on one file system). The file's data is on disk before the rename, and the rename is on
    // disk before this answers, so that a power cut leaves either the old or the new file,
    // never an empty one. On failure answers false and sets `error` to the system's reason.
    // `durable` false leaves the flushes out, for files in a scratch directory of the run that
    // are flushed together later (or never need to outlive a power cut).
    static bool replaceFile(const QString &from, const QString &to, QString *error,
                            bool durable = true);

    // Whether this process may make entries in the directory `path` (a read-only file system
    // or missing write permission says no), asked without writing anything; false with the
    // system's reason in *error. Differs by system.
    static bool canWriteIn(const QString &path, QString *error);

    // Flushes the file at `path` to disk (fsync). On failure answers false and sets `error`
    // to the system's reason.
    static bool syncFile(const QString &path, QString *error);
    // Flushes the directory that holds `path` (its entries: a new or renamed name) to disk.
    static bool syncParentDirectory(const QString &path, QString *error);

    // Copies the file `from` to the new file `to` with QFile::copy's result: the destination
    // must not exist yet (any entry there, a dangling link included, fails the copy and stays
    // as it is), it gets the content of the file `from` names (links followed) and the
    // permissions QFile::permissions reports for the source, and a failed copy leaves no
    // destination behind. Anything but a regular file at `from` fails the copy, and is never
    // opened in a way that could block. A failure sets `error` to the cause. Differs by system.
    static bool copyFile(const QString &from, const QString &to, QString *error);

private:
    // Copies one level of the tree. `ancestors` holds the canonical paths of the source
    // directories being copied on the way down to this one.
    // The files go to `copier`; a failure of the walk itself sets `error`, one of a copy
    // leaves it empty (the copier knows it).
    static bool copyLevel(const QString &from, const QString &to, QStringList &ancestors,
                          FileCopier &copier, QString *error);
    // One level of judgeTree; `relative` is the level's path below the top ("" for the top).
    static bool judgeLevel(const QString &from, const QString &relative, QStringList &ancestors,
                           QVector<CopiedEntry> *entries, QString *error);
    // The entries of one level that the copy copies, as the copy orders them: the names of
    // its files and of its directories, each sorted by name. False with the cause in *error
    // when an entry fails the copy or the level cannot be read.
    static bool levelToCopy(const QString &from, QStringList *files, QStringList *dirs,
                            QString *error);


};

Q_DECLARE_OPERATORS_FOR_FLAGS(FileTree::RemoveFlags)
