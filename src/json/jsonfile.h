#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Reads a JSON text such as an app's manifest.json from disk at a bounded cost. Only a
// regular file (or a link to one) is read: a FIFO, a device, a socket or a directory is
// never opened, and the file is opened in a way that cannot block should one be swapped in
// meanwhile. A file larger than MaxSize is not read either, and never more than MaxSize + 1
// bytes are, so a file that grows while it is read costs no more.
namespace JsonFile {

// The largest file that read() accepts, in bytes: 16 MiB.
constexpr qint64 MaxSize = 16 * 1024 * 1024;

enum Status {
    Read = 0,      // the whole file is in the text
    Missing = 1,   // nothing can be found at the path (nor a link's target)
    Unreadable = 2 // something is there, but it is not a regular file, is too large or
                   // cannot be opened or read
};

// Reads the file at `path` into `text` (left empty unless the status is Read). When the
// status is Unreadable and `reason` is given, it receives why, naming the path.
Status read(const QString &path, QByteArray &text, QString *reason = nullptr);

} // namespace JsonFile
