// The tree operations with Qt alone, for systems without their own file.

#include "filetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool FileTree::copyFile(const QString &from, const QString &to)
{
    return QFile::copy(from, to);
}

bool FileTree::removeDirectory(const QString &path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        bool removed;
        if (entry.isSymLink())
            removed = QFile::remove(entry.absoluteFilePath()); // the link only, never its target
        else if (entry.isDir())
            removed = removeDirectory(entry.absoluteFilePath());
        else
            removed = QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    return QDir().rmdir(path);
}
