// The rules of the tree operations, the same on every system. The per-system parts
// (copyFile, removeDirectory) are in filetree_linux.cpp or filetree_portable.cpp.

#include "filetree.h"

#include "interruption.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {

// Gives the owner full access to every real directory of the tree, links left alone.
void makeTreeRemovable(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir())
        return;
    const QFileDevice::Permissions owner =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if ((info.permissions() & owner) != owner)
        QFile::setPermissions(path, info.permissions() | owner);
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries)
        makeTreeRemovable(entry.absoluteFilePath());
}

std::filesystem::path fileSystemPath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

bool FileTree::copyTree(const QString &from, const QString &to)
{
    QStringList ancestors;
    return copyLevel(from, to, ancestors);
}

bool FileTree::copyLevel(const QString &from, const QString &to, QStringList &ancestors)
{
    const QFileInfo fromInfo(from);
    if (!fromInfo.isDir())
        return false;

    // A directory link that leads back to a directory being copied would make the copy
    // recurse without end, so the copy fails there.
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
        // An interrupted run stops before the next file.
        if (Interruption::isRequested())
            return false;
        // A copy never overwrites: a file already at the destination fails the copy.
        if (!copyFile(from + separator + name, to + separator + name))
            return false;
    }

    ancestors.append(canonicalFrom);
    const QStringList dirs = source.entryList(QDir::AllDirs | QDir::NoDotAndDotDot,
                                              QDir::Name | QDir::IgnoreCase);
    for (const QString &name : dirs) {
        if (!copyLevel(from + separator + name, to + separator + name, ancestors))
            return false;
    }
    ancestors.removeLast();
    return true;
}

bool FileTree::removeTree(const QString &path, RemoveFlags flags)
{
    const QFileInfo info(path);

    // A link given as the path is removed as a link: what it points to is not ours to delete.
    if (info.isSymLink())
        return QFile::remove(path);

    if (!info.exists())
        return true;

    if (!info.isDir())
        return flags.testFlag(RemoveFile) && QFile::remove(path);

    if (removeDirectory(path))
        return true;
    if (!flags.testFlag(MakeRemovable))
        return false;
    makeTreeRemovable(path);
    return removeDirectory(path);
}

bool FileTree::isPlainFileOrFree(const QString &path)
{
    std::error_code code;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(fileSystemPath(path), code);
    return status.type() == std::filesystem::file_type::not_found
           || status.type() == std::filesystem::file_type::regular;
}

bool FileTree::replaceFile(const QString &from, const QString &to, QString *error)
{
    std::error_code code;
    std::filesystem::rename(fileSystemPath(from), fileSystemPath(to), code);
    if (code)
        *error = QString::fromLocal8Bit(code.message().c_str());
    return !code;
}
