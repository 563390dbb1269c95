#pragma once

#include <QString>

// A fresh directory of the engine's own, made inside a given directory under a name that
// nothing else uses (prefix followed by a random identifier), and removed with everything
// in it when the scratch directory goes out of scope, on every way out. The removal follows
// no symbolic link and, where entries stay, gives the owner write access to every directory
// below and tries again, so that an archive that extracted read-only directories cannot keep
// it alive (FileTree::removeTree with RemoveFile | MakeRemovable).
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

private:
    QString m_path;
    QString m_errorString;
    bool m_valid = false;
};
