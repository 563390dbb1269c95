#include "jsonfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

JsonFile::Status unreadable(QString *reason, const QString &text)
{
    if (reason != nullptr)
        *reason = text;
    return JsonFile::Unreadable;
}

QString notRegular(const QString &path)
{
    return QStringLiteral("%1 is not a regular file").arg(path);
}

QString tooLarge(const QString &path)
{
    return QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(JsonFile::MaxSize);
}

QString cannotRead(const QString &path, const QString &cause)
{
    return QStringLiteral("Could not read %1: %2").arg(path, cause);
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

JsonFile::Status JsonFile::read(const QString &path, QByteArray &text, QString *reason)
{
    text.clear();
    const QByteArray name = QFile::encodeName(path);

    // Links are followed, as for any file the user names; a path that stat() cannot resolve
    // counts as missing, as it always has for QFile::exists().
    struct stat info;
    if (::stat(name.constData(), &info) != 0)
        return Missing;
    if (!S_ISREG(info.st_mode))
        return unreadable(reason, notRegular(path));
    if (info.st_size > MaxSize)
        return unreadable(reason, tooLarge(path));

    // O_NONBLOCK: should a FIFO have been swapped in since stat(), opening it must not wait
    // for a writer. It changes nothing for a regular file.
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return unreadable(reason, cannotRead(path, systemError(errno)));

    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return unreadable(reason, notRegular(path));
    }

    // Read until the end, but never more than one byte past the limit.
    QByteArray bytes(int(qMin<qint64>(opened.st_size, MaxSize) + 1), Qt::Uninitialized);
    qint64 total = 0;
    int readError = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total > MaxSize)
                break;
            bytes.resize(int(qMin<qint64>(total * 2, MaxSize + 1)));
        }
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            readError = errno;
            break;
        }
        if (got == 0)
            break;
        total += got;
    }
    ::close(fd);

    if (readError != 0)
        return unreadable(reason, cannotRead(path, systemError(readError)));
    if (total > MaxSize)
        return unreadable(reason, tooLarge(path));
    bytes.truncate(int(total));
    text = bytes;
    return Read;
}

