#pragma once

#include "zipentrynames.h"

#include <QString>

// The lines of "-list": one for each entry of a package, in the manner of `ls -l` (type and
// permission bits, size in bytes, modification time in ISO 8601 UTC, path inside the
// package), and a closing line with the number of entries and their total size.
class EntryListing
{
public:
    // "drwxr-xr-x" for a directory with the bits 0755: the type letter, then the owner's,
    // group's and others' bits, setuid, setgid and sticky shown as `ls` shows them.
    static QString modeText(quint32 mode);

    // One entry's line, without the line break:
    // "-rw-r--r--          123 2024-05-01T12:00:00Z app/main.py". Names are shown with
    // bytes that are not text, and control characters, escaped.
    static QString line(const ZipEntryNames::Entry &entry);

    // "2 entries, 123 bytes".
    static QString closingLine(qint64 entries, quint64 bytes);
};
