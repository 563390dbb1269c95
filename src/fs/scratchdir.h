#pragma once

#include "directoryhandle.h"

#include <QByteArray>
#include <QString>

// A fresh directory of the engine's own, made inside a given directory under a name that
// nothing else uses (prefix followed by a random identifier), with access for its owner
// alone, and removed with everything in it when the scratch directory goes out of scope, on
// every way out. The removal follows no symbolic link and, where entries stay, gives the
// owner write access to every directory below and tries again, so that an archive that
// extracted read-only directories cannot keep it alive (FileTree::removeTree with
// RemoveFile | MakeRemovable). The directory is made and removed relative to its parent as
// that was opened when the scratch directory was made: should the parent's path be swapped
// for a link meanwhile, nothing is made or removed anywhere else.
//
// The first thing written into a new scratch directory is its marker file, which names the
// process that made it and the host it runs on. A run that was killed cannot remove its
// scratch directories; a later run that makes one with the same prefix in the same place
// removes them, but only those that carry a valid marker of a process of this host that no
// longer runs. A new directory is made and marked under a name that bears the process's id
// and renamed into place only then; one left under that name by a process that no longer
// runs, holding nothing but a marker begun, goes too. Nothing else is ever removed.
class ScratchDir
{
public:
    ScratchDir(const QString &parentPath, const QString &prefix);
    ~ScratchDir();

    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // False when the directory could not be made; errorString() then says why (a clause to
    // follow a colon: "could not create the scratch directory ...").
    bool isValid() const;
    QString errorString() const;
    // The absolute path of the directory.
    QString path() const;
    // The absolute path of `name` inside the directory.
    QString filePath(const QString &name) const;

    // The name of the marker file inside every scratch directory.
    static QString markerName();

    // Makes the new directory `path` (never an existing one) with access for its owner alone
    // and writes its marker into it. On failure answers false, sets *error to the system's
    // reason and leaves nothing behind.
    static bool create(const QString &path, QString *error);
    // The same for the new entry `name` of the opened directory `parent`.
    static bool create(const DirectoryHandle &parent, const QByteArray &name, QString *error);
    // Removes every directory directly inside `parentPath` whose name begins with `prefix`
    // and that a killed run of this host left behind (see above).
    static void removeLeftovers(const QString &parentPath, const QString &prefix);
    // Whether `path` is a scratch directory whose marker names a process of this host that
    // no longer runs.
    static bool isLeftover(const QString &path);
    // Removes the scratch directory `path` when nothing but its marker is left in it.
    static bool removeIfEmpty(const QString &path);
    // What a new scratch directory's name bears while process `pid` makes and marks it.
    static QByteArray stagingSuffix(qint64 pid);

private:
    DirectoryHandle m_parent;
    QByteArray m_name;
    QString m_path;
    QString m_errorString;
    bool m_valid = false;
};
