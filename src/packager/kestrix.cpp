#include "kestrix.h"

#include <QFileInfo>

Kestrix::PackagingException::PackagingException(const QString &message)
    : VellException(message)
{
}

Kestrix::Kestrix(QObject *parent)
    : QObject(parent)
{
}

namespace {

// Copies one level of the tree. `ancestors` holds the canonical paths of the source
// directories being copied on the way down to this one: a directory link that leads back
// to one of them would make the copy recurse without end, so the copy fails there.
bool copyDirRecursive(const QString &from, const QString &to, QStringList &ancestors)
{
    const QFileInfo fromInfo(from);
    if (!fromInfo.isDir())
        return false;

    const QString canonicalFrom = fromInfo.canonicalFilePath();
    if (ancestors.contains(canonicalFrom))
        return false;

    if (!QFileInfo::exists(to))
        QDir().mkdir(to); // one level only; a failure shows when the first file is copied

    const QDir source(from);
    const QString separator = QDir::separator();

    // Links to files are listed as files and copied as their content; hidden and system
    // entries (including dangling links) are left out.
    const QStringList files = source.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : files) {
        // QFile::copy never overwrites: a file already at the destination fails the copy.
        if (!QFile::copy(from + separator + name, to + separator + name))
            return false;
    }

    ancestors.append(canonicalFrom);
    const QStringList dirs = source.entryList(QDir::AllDirs | QDir::NoDotAndDotDot,
                                              QDir::Name | QDir::IgnoreCase);
    for (const QString &name : dirs) {
        if (!copyDirRecursive(from + separator + name, to + separator + name, ancestors))
            return false;
    }
    ancestors.removeLast();
    return true;
}

} // namespace

bool Kestrix::copyDir(QString from, QString to)
{
    QStringList ancestors;
    return copyDirRecursive(from, to, ancestors);
}

bool Kestrix::removeDir(QString path)
{
    const QFileInfo info(path);

    // A link given as the path is removed as a link: what it points to is not ours to delete.
    if (info.isSymLink())
        return QFile::remove(path);

    if (!info.exists())
        return true;

    const QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        bool removed;
        if (entry.isSymLink())
            removed = QFile::remove(entry.absoluteFilePath()); // the link only, never its target
        else if (entry.isDir())
            removed = removeDir(entry.absoluteFilePath());
        else
            removed = QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    return QDir().rmdir(path);
}
