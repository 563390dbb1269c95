#pragma once

#include <QString>

// Packaging and unpackaging work on trees in scratch directories that mirror the user's own
// files: the working copy of an app stands for the app directory, the content a package
// unpacks into stands for the app it will become (or, while a package is only checked, for
// the package's entries). A message about a file of such a tree names the user's file, which
// the user can find, instead of the scratch path, which is gone by the time it is read.
//
// A Scope says, for as long as it lives and on the thread that made it, that the scratch path
// `scratchPath` stands for `userPath`. apply() rewrites the paths in a text through every
// scope of its thread, the latest first, so scopes compose: the unpacked content stands for
// the package, and the package's app folder for the app that was packaged.
//
// Only texts about what such a tree holds (a name, a link, a file that is not what it claims
// to be) go through apply(). A system call that failed (a full disk, a write refused) is
// reported at its real place, since that place is what needs the user's attention; so are
// the program's own files (archives, packages being written or checked), which have no
// counterpart.
class UserPaths
{
public:
    class Scope
    {
    public:
        Scope(const QString &scratchPath, const QString &userPath);
        ~Scope();

        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        quint64 m_id;
    };

    // `text` with every path at or below a scratch path of a live scope written as the
    // matching user's path. A path counts only as a whole: `/s/app` is not found in
    // `/s/app.zip` nor in `/x/s/app`.
    static QString apply(const QString &text);
};
