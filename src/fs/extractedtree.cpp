/*
 * Vets an unpacked tree and tightens its permissions in the same pass. The walk keeps a list of
 * relative paths and takes the first one each time: lstat decides whether the entry is acceptable,
 * unwanted mode bits are removed, and a directory is opened up and read so that its children join
 * the front of the list. The first obstacle ends the walk with a clause for the caller, and mode
 * changes made until then stay.
 */
#include "extractedtree.h"

#include "filetree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Gives the owner full access to the real directory `path` (a link is never followed: the
// caller has looked at it with lstat). Answers the system's reason on failure.
bool openUp(const QByteArray &path, const struct stat &info, int *code)
{
    // Nothing is changed when the owner already has all three bits. Otherwise they are added to
    // the existing mode: 0555 becomes 0755, and 0000 becomes 0700.
    if ((info.st_mode & S_IRWXU) == S_IRWXU)
        return true;
    if (::chmod(path.constData(), (info.st_mode & 07777) | S_IRWXU) == 0)
        return true;
    *code = errno;
    return false;
}

// The raw names of the directory `path`, sorted; false with *code set when it cannot be read
// to its end.
bool readNames(const QByteArray &path, QList<QByteArray> *names, int *code)
{
    DIR *dir = ::opendir(path.constData());
    if (!dir) {
        *code = errno;
        return false;
    }
    for (;;) {
        // A null from readdir() means the end or an error; with errno cleared first, *code ends up
        // 0 only at a true end.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            *code = errno;
            break;
        }
        const char *raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        names->append(QByteArray(raw));
    }
    ::closedir(dir);
    // Sorting makes the walk, and so the problem reported first, independent of the order in which
    // the file system lists entries. Names read before an error are kept too, but the answer is
    // then false.
    std::sort(names->begin(), names->end());
    return *code == 0;
}

} // namespace

bool ExtractedTree::isValidText(const QByteArray &name)
{
    return FileTree::isValidName(name);
}

bool ExtractedTree::topLevel(const QString &root, QList<QByteArray> *names, QString *problem)
{
    int code = 0;
    if (!readNames(QFile::encodeName(root), names, &code)) {
        *problem = QStringLiteral("could not read %1: %2").arg(root, systemError(code));
        return false;
    }
    return true;
}

QString ExtractedTree::firstProblem(const QString &root, const QByteArray &top)
{
    const QByteArray base = QFile::encodeName(root) + '/';
    // Relative paths still to look at, depth first in name order.
    QList<QByteArray> pending{top};
    while (!pending.isEmpty()) {
        const QByteArray relative = pending.takeFirst();
        const QByteArray path = base + relative;
        // Without a slash lastIndexOf() gives -1, so mid(0) yields the whole of `top`.
        const QByteArray name = relative.mid(relative.lastIndexOf('/') + 1);
        struct stat info;
        if (::lstat(path.constData(), &info) != 0)
            return QStringLiteral("could not check %1: %2")
                .arg(FileTree::escapedName(relative), systemError(errno));
        // Links have to be ruled out before the mode changes below, because chmod() follows a link
        // and would alter whatever it leads to.
        if (S_ISLNK(info.st_mode))
            return QStringLiteral("it holds the symbolic link %1")
                .arg(FileTree::escapedName(relative));
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            return QStringLiteral("it holds %1, which is neither a file nor a directory")
                .arg(FileTree::escapedName(relative));
        }
        if (!isValidText(name)) {
            const int slash = relative.lastIndexOf('/');
            const QString folder = slash < 0
                ? QStringLiteral(".") : FileTree::escapedName(relative.left(slash));
            return QStringLiteral("the folder %1 holds the name %2, which is not valid text")
                .arg(folder, FileTree::escapedName(name));
        }
        // Nothing that a package makes may be written by others, or run as another user.
        constexpr mode_t Unsafe = S_ISUID | S_ISGID | S_IWOTH;
        // A mode of 04777 becomes 0775: setuid and the write bit for others go, the rest stays.
        if ((info.st_mode & Unsafe) != 0) {
            if (::chmod(path.constData(), info.st_mode & 07777 & ~Unsafe) != 0)
                return QStringLiteral("could not change the permissions of %1: %2")
                    .arg(FileTree::escapedName(relative), systemError(errno));
            // openUp() builds its new mode from `info`, so a stale value here would put the bits
            // just removed back on the directory.
            info.st_mode &= ~Unsafe;
        }
        if (!S_ISDIR(info.st_mode))
            continue;
        int code = 0;
        // Comes before the read, which would fail on a directory stored without read permission.
        if (!openUp(path, info, &code))
            return QStringLiteral("could not open up %1: %2")
                .arg(FileTree::escapedName(relative), systemError(code));
        QList<QByteArray> names;
        if (!readNames(path, &names, &code))
            return QStringLiteral("could not read %1: %2")
                .arg(FileTree::escapedName(relative), systemError(code));
        // Prepending in reverse keeps the order: for a and b, b goes in first and a lands before
        // it. Everything below a is then visited before b.
        for (int i = names.size() - 1; i >= 0; --i)
            pending.prepend(relative + '/' + names.at(i));
    }
    return QString();
}

