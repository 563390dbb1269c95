/*
 * Opens the base file on the given descriptor and answers fileName() from a stored path.
 */
#include "openedfile.h"

OpenedFile::OpenedFile(int fd, QIODevice::OpenMode mode, const QString &path)
    : m_path(path)
{
    open(fd, mode, QFileDevice::AutoCloseHandle);
}

QString OpenedFile::fileName() const
{
    return m_path;
}
