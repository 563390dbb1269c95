#pragma once

#include <QFile>
#include <QString>

// A file opened by a descriptor that the program opened itself (relative to an opened
// directory, never through a link), which still answers to the path it stands for: Qt forgets
// the name of a file opened by descriptor, and every message about the file names it.
class OpenedFile : public QFile
{
public:
    // Takes over `fd` (closed with the file), opened for `mode`, as the file at `path`.
    OpenedFile(int fd, QIODevice::OpenMode mode, const QString &path);

    QString fileName() const override;

private:
    QString m_path;
};
