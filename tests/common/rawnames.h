#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "filetree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Entries whose names are any bytes, valid text or not (Linux): a QString cannot carry such
// a name, so the parent is a path and the name the raw bytes.

// The raw path of `rawName` inside the directory `dir`.
inline QByteArray rawPath(const QString &dir, const QByteArray &rawName)
{
    return QFile::encodeName(dir) + '/' + rawName;
}

// Writes `content` to the new file `rawName` in `dir` (`rawName` may hold "/" to name a file
// in a subdirectory already made); true when that worked.
inline bool writeRawFile(const QString &dir, const QByteArray &rawName, const QByteArray &content)
{
    const int fd = ::open(rawPath(dir, rawName).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}

// Makes the directory `rawName` in `dir`; true when that worked.
inline bool makeRawDir(const QString &dir, const QByteArray &rawName)
{
    return ::mkdir(rawPath(dir, rawName).constData(), 0755) == 0;
}

// Whether anything is at `rawName` in `dir` (a link counts, whatever it leads to).
inline bool rawExists(const QString &dir, const QByteArray &rawName)
{
    struct stat info;
    return ::lstat(rawPath(dir, rawName).constData(), &info) == 0;
}

// A temporary directory that is removed on leaving even when it holds names that are not
// text, which QTemporaryDir cannot see.
class RawTemporaryDir : public QTemporaryDir
{
public:
    using QTemporaryDir::QTemporaryDir;
    ~RawTemporaryDir()
    {
        if (isValid())
            FileTree::removeTree(path(), FileTree::MakeRemovable);
    }
};
