#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What an archive tool has just extracted into a directory of the engine's own, looked at
// with the system's own directory calls: every name as the file system spells it (a name that
// is not valid text is still seen) and every entry by lstat (a link is never followed). Before
// a directory is read, its owner is given full access to it, so that a directory stored
// without permissions cannot hide what is inside.
class ExtractedTree
{
public:
    // The entries directly inside `root`, raw names, sorted; "." and ".." left out. On
    // failure answers false and sets *problem to a clause saying why ("could not read ...").
    static bool topLevel(const QString &root, QList<QByteArray> *names, QString *problem);

    // Walks everything below the directory `root`/`top` (`top` included). Answers an empty
    // text when the tree holds nothing but directories and plain files, all with names that
    // are valid text, and could be read completely; otherwise a clause (to follow a colon)
    // that names the first entry in the way by its path relative to `root`, with its
    // invalid bytes escaped. On the way it takes away every permission bit that lets others
    // write an entry or run it as another user (setuid, setgid), and gives the owner full
    // access to each directory.
    static QString firstProblem(const QString &root, const QByteArray &top);

    // Whether `name` is valid text (FileTree::isValidName).
    static bool isValidText(const QByteArray &name);
};
