#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

class QIODevice;

// The entry names of a zip archive, read from its central directory the way Info-ZIP's unzip
// finds and reads it, and judged before unzip extracts them. On Unix, unzip does not extract
// every name as stored: it strips "../" components (and reports it only when not quiet),
// leading "/" and "./" components, empty components and control characters, turns a last
// component "." or ".." into "_" or "__", drops a version suffix such as ";1", and reads
// backslashes in names made on MS-DOS as folder separators; a path stored twice is
// extracted twice, the later over the earlier; and it cannot make a name longer than the
// system takes (4095 bytes in all, 255 in one component) nor a file inside a path that the
// archive holds as a file. An archive that holds such a name is refused before anything is
// extracted, so that unzip can run quietly and every name it writes is the one stored.
//
// The reader vouches only for archives laid out as standard writers lay them out: the end
// record (zip64 ones included) closes the file, and the central directory ends right where it
// begins. For anything else (no archive at all, bytes before the archive, a damaged
// directory, no entries) it gives no verdict, and unzip itself must be left to report.
class ZipEntryNames
{
public:
    enum Verdict {
        Sound, // every entry is extracted under the name it is stored with
        Refused, // an entry would be extracted under another name, or not at all: `problem`
        Unread, // the archive is not laid out in a way this reader vouches for
    };

    struct Result
    {
        Verdict verdict = Unread;
        // For Refused, a clause naming the first such entry, with its bytes that are not
        // printable text escaped: "its entry ../x.txt cannot be extracted under its own name
        // (a \"..\" component)". For Unread, what the reader did not find (for tests).
        QString problem;

        // For a Sound archive whose entries all lie in one top-level folder (as a package's
        // do): the folder's name, and what lies directly in it, each name with the entries
        // below it (itself included) and their bytes once extracted; a folder's name ends in
        // "/". Empty otherwise. (Sizes stored as unknown count as 4 GiB.)
        struct Share
        {
            quint64 entries = 0;
            quint64 bytes = 0;
        };
        QByteArray folder;
        QMap<QByteArray, Share> contents;
        // For a Sound archive: how many entries it holds, where its central directory begins
        // and where the end records after it begin.
        quint64 entries = 0;
        quint64 directoryOffset = 0;
        quint64 directoryEnd = 0;
    };

    // One entry of the central directory, as a listing shows it.
    struct Entry
    {
        QByteArray name; // as stored
        // The type and permission bits (as st_mode) that unzip on Unix extracts it with: those
        // stored by a Unix zip, else those of a plain file or directory under umask 022.
        quint32 mode = 0;
        quint64 size = 0; // its bytes once extracted
        qint64 mtime = 0; // seconds since 1970 (UTC), from the Unix time field where stored
        // Where its data is found, as the directory says (zip64 values where stored): the
        // offset of its local header, the bytes of its data as stored, their CRC, the
        // compression method and the general purpose flags.
        quint64 offset = 0;
        quint64 compressedSize = 0;
        quint32 crc = 0;
        quint16 method = 0;
        quint16 flags = 0;
        // Its record in the central directory: offset in the archive and length.
        quint64 record = 0;
        quint32 recordSize = 0;
    };

    // Reads the names of the zip archive at `archivePath`. An archive that cannot be opened
    // is Unread.
    static Result check(const QString &archivePath);
    // The same for the archive on `archive`, an open device with random access (a decrypted
    // package, for one). With `entries`, every entry is also appended to it in the
    // directory's order, and a refused name does not end the reading: the verdict is still
    // the first refusal, unless the directory turns out Unread.
    static Result check(QIODevice &archive, QVector<Entry> *entries = nullptr);

    // What stands in the way of extracting the entry name `name`, stored by a Unix zip,
    // under its own name ("a \"..\" component"); empty when nothing does.
    static QString nameProblem(const QByteArray &name);
};
