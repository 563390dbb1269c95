// The tree operations with Qt alone, for systems without their own file.

#include "filetree.h"

#include "progress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// Lists, copies and removes file system entries through Qt calls alone. Listing and copying report
// failure as false with a text in *error, while removal answers only false. Links are kept apart
// from what they point to: a listing records both, a copy reads through the link, and a removal
// deletes the link itself.
bool FileTree::listEntries(const QString &path, QVector<Entry> *entries, QString *error)
{
    // Qt's listing cannot tell an empty directory from one it may not read.
    const QFileInfo directory(path);
    if (!directory.isDir() || !directory.isReadable()) {
        *error = QStringLiteral("Could not read the directory %1").arg(path);
        return false;
    }
    const auto typeOf = [](const QFileInfo &info) {
        // These tests follow links, so a dangling link is Missing, while a link to a folder gets
        // target Directory and type Link.
        return !info.exists() ? Missing
               : info.isFile() ? RegularFile
               : info.isDir()  ? Directory
                               : Special;
    };
    entries->clear();
    const QFileInfoList infos = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &info : infos) {
        Entry entry;
        entry.name = info.fileName();
        entry.rawName = QFile::encodeName(entry.name);
        entry.target = typeOf(info);
        entry.type = info.isSymLink() ? Link : entry.target;
        entries->append(entry);
    }
    return true;
}

bool FileTree::copyFile(const QString &from, const QString &to, QString *error)
{
    const QFileInfo info(from);
    if (!info.isFile()) {
        *error = QStringLiteral("Could not copy %1 to %2: it is not a regular file").arg(from, to);
        return false;
    }
    QFile source(from);
    // QFile::copy never overwrites, so an existing destination makes this fail.
    if (!source.copy(to)) {
        *error = QStringLiteral("Could not copy %1 to %2: %3").arg(from, to, source.errorString());
        return false;
    }
    Progress::advance(info.size());
    return true;
}

bool FileTree::removeDirectory(const QString &path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        bool removed;
        // isDir() follows links, so this test comes first; otherwise the contents of a linked
        // folder would be deleted.
        if (entry.isSymLink())
            removed = QFile::remove(entry.absoluteFilePath()); // the link only, never its target
        else if (entry.isDir())
            removed = removeDirectory(entry.absoluteFilePath());
        else
            removed = QFile::remove(entry.absoluteFilePath());
        // The first failure ends the walk, and entries already removed stay removed.
        if (!removed)
            return false;
    }
    // rmdir needs an empty directory; for a missing path it answers false.
    return QDir().rmdir(path);
}
