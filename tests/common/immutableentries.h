#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Marks files and directories immutable for as long as it lives: no one, root included, can
// then remove, rename or change them. Setting the flag needs root (CAP_LINUX_IMMUTABLE) and a
// file system that keeps it; add() tells whether it worked.
class ImmutableEntries
{
public:
    ImmutableEntries() = default;
    ImmutableEntries(const ImmutableEntries &) = delete;
    ImmutableEntries &operator=(const ImmutableEntries &) = delete;

    ~ImmutableEntries()
    {
        for (const QString &path : qAsConst(m_paths))
            setImmutable(path, false);
    }

    // Marks `path` immutable; false when this system or user cannot.
    [[nodiscard]] bool add(const QString &path)
    {
        if (!setImmutable(path, true))
            return false;
        m_paths.append(path);
        return true;
    }

private:
    static bool setImmutable(const QString &path, bool on)
    {
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QStringList m_paths;
};
