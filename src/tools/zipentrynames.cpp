#include "zipentrynames.h"

#include "filetree.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

constexpr quint32 CentralSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint32 Zip64EndSignature = 0x06064b50;
constexpr quint32 Zip64LocatorSignature = 0x07064b50;

constexpr int EndSize = 22; // the end record without its comment
constexpr int MaxCommentSize = 0xffff;
constexpr int LocatorSize = 20;
constexpr int Zip64EndSize = 56; // the zip64 end record without extensible data
constexpr int CentralSize = 46; // a central header without name, extra field and comment

constexpr quint16 UnicodePathTag = 0x7075; // Info-ZIP's Unicode path extra field
constexpr quint16 Zip64Tag = 0x0001; // sizes and offsets too large for their 32-bit fields
constexpr quint16 TimestampTag = 0x5455; // the Unix times, in seconds since 1970 (UTC)
constexpr int MsDosHost = 0; // "version made by" of MS-DOS (FAT)
constexpr int UnixHost = 3;

// How much of the central directory is read at a time.
constexpr qint64 WindowSize = 256 * 1024;

// The longest name unzip extracts as stored (a longer one is cut short), and the longest
// component that the system makes.
constexpr int LongestName = PATH_MAX - 1;
constexpr int LongestComponent = NAME_MAX;

quint16 u16(const char *p)
{
    const auto *b = reinterpret_cast<const uchar *>(p);
    return quint16(b[0] | (b[1] << 8));
}

quint32 u32(const char *p)
{
    return quint32(u16(p)) | (quint32(u16(p + 2)) << 16);
}

quint64 u64(const char *p)
{
    return quint64(u32(p)) | (quint64(u32(p + 4)) << 32);
}

// Reads a device piece by piece through a window of at least WindowSize bytes.
class WindowReader
{
public:
    explicit WindowReader(QIODevice &file)
        : m_file(file)
        , m_size(quint64(file.size()))
    {
    }

    quint64 size() const { return m_size; }

    // The `length` bytes at `offset`, or nullptr when the file does not hold them. Valid
    // until the next call.
    const char *at(quint64 offset, qint64 length)
    {
        if (length < 0 || offset > m_size || quint64(length) > m_size - offset)
            return nullptr;
        if (offset < m_start || offset + quint64(length) > m_start + quint64(m_window.size())) {
            if (!m_file.seek(qint64(offset)))
                return nullptr;
            m_window = m_file.read(qMax(length, WindowSize));
            m_start = offset;
            if (m_window.size() < length)
                return nullptr;
        }
        return m_window.constData() + (offset - m_start);
    }

private:
    QIODevice &m_file;
    const quint64 m_size;
    QByteArray m_window;
    quint64 m_start = 0;
};

// How unzip on Unix would change the stored name `name` (`length` bytes, at least one) of an
// entry made on `host`: empty when it extracts the name as it is, otherwise what is in the
// way. Called for every entry of large archives: it allocates only for its answer.
QString change(const char *name, int length, int host)
{
    bool backslash = false;
    for (int i = 0; i < length; ++i) {
        // Left out of the name: control characters and 0xff (and a zero byte ends it).
        const uchar byte = uchar(name[i]);
        if (byte < 0x20 || byte == 0x7f)
            return QStringLiteral("the control character \\x%1")
                .arg(byte, 2, 16, QLatin1Char('0'));
        if (byte == 0xff)
            return QStringLiteral("the byte \\xff");
        backslash = backslash || byte == '\\';
    }
    if (name[0] == '/')
        return QStringLiteral("an absolute path");
    if (length > LongestName)
        return QStringLiteral("a name longer than %1 bytes").arg(LongestName);
    // unzip reads them as separators when the name holds no "/"; refused whatever it holds.
    if (host == MsDosHost && backslash)
        return QStringLiteral("backslashes in a name made on MS-DOS");
    // A directory's name ends in "/", after its last component.
    const bool directory = name[length - 1] == '/';
    const int end = directory ? length - 1 : length;
    int start = 0;
    for (;;) {
        const auto *slash =
            static_cast<const char *>(std::memchr(name + start, '/', size_t(end - start)));
        const int stop = slash ? int(slash - name) : end;
        const int size = stop - start;
        if (size == 0)
            return QStringLiteral("an empty component");
        if (size == 1 && name[start] == '.')
            return QStringLiteral("a \".\" component");
        if (size == 2 && name[start] == '.' && name[start + 1] == '.')
            return QStringLiteral("a \"..\" component");
        if (size > LongestComponent)
            return QStringLiteral("a component longer than %1 bytes").arg(LongestComponent);
        if (!slash)
            break;
        start = stop + 1;
    }
    if (!directory) {
        // A file name ending in ";" and digits only loses them, as a VMS version would.
        int at = length;
        while (at > start && name[at - 1] >= '0' && name[at - 1] <= '9')
            --at;
        if (at > start && name[at - 1] == ';') {
            return QStringLiteral("the version suffix \"%1\"")
                .arg(QString::fromLatin1(name + at - 1, length - at + 1));
        }
    }
    return QString();
}

// The Unicode path names of an extra field, as unzip walks it: blocks of tag and length, up
// to the first block that claims more than is left.
QList<QByteArray> unicodePaths(const char *extra, int length, bool *malformed)
{
    QList<QByteArray> paths;
    if (length == 0)
        return paths;
    int at = 0;
    while (length - at >= 4) {
        const quint16 tag = u16(extra + at);
        const int size = u16(extra + at + 2);
        if (size > length - at - 4)
            break;
        if (tag == UnicodePathTag) {
            // A version byte and the CRC of the plain name come first; a shorter block makes
            // unzip read past it.
            if (size < 5)
                *malformed = true;
            else
                paths.append(QByteArray(extra + at + 9, size - 5));
        }
        at += 4 + size;
    }
    return paths;
}

// The fields of an extra field block with the tag `tag`, or nullptr; *size is its length.
const char *extraBlock(const char *extra, int length, quint16 tag, int *size)
{
    int at = 0;
    while (length - at >= 4) {
        const int blockSize = u16(extra + at + 2);
        if (blockSize > length - at - 4)
            break;
        if (u16(extra + at) == tag) {
            *size = blockSize;
            return extra + at + 4;
        }
        at += 4 + blockSize;
    }
    return nullptr;
}

// The type and permission bits that unzip on Unix extracts the entry of the central record
// `header`, whose name ends in "/" when `directory`, with.
quint32 extractedMode(const char *header, bool directory)
{
    const quint32 attributes = u32(header + 38);
    quint32 mode = attributes >> 16;
    if (uchar(header[5]) != UnixHost || mode == 0) {
        // What unzip makes of an entry without Unix bits: a plain file or directory, read
        // only when MS-DOS's read-only attribute is set.
        mode = directory || (attributes & 0x10) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        if (attributes & 0x01)
            mode &= ~quint32(0222);
    }
    return mode;
}

// An entry of the central directory as a listing shows it, from its `header` (the fixed part
// of the record) and `variable` (its name and extra field).
ZipEntryNames::Entry listedEntry(const char *header, const char *variable)
{
    const int nameLength = u16(header + 28);
    const int extraLength = u16(header + 30);
    ZipEntryNames::Entry entry;
    entry.name = QByteArray(variable, nameLength);
    const char *extra = variable + nameLength;
    entry.mode = extractedMode(header, entry.name.endsWith('/'));

    entry.flags = u16(header + 8);
    entry.method = u16(header + 10);
    entry.crc = u32(header + 16);
    entry.compressedSize = u32(header + 20);
    entry.size = u32(header + 24);
    entry.offset = u32(header + 42);
    // The zip64 field holds, in this order, each of these whose 32-bit field is all ones.
    int size = 0;
    const char *wide = extraBlock(extra, extraLength, Zip64Tag, &size);
    for (quint64 *value : {&entry.size, &entry.compressedSize, &entry.offset}) {
        if (*value != 0xffffffff || !wide || size < 8)
            continue;
        *value = u64(wide);
        wide += 8;
        size -= 8;
    }

    const char *times = extraBlock(extra, extraLength, TimestampTag, &size);
    if (times && size >= 5 && (uchar(times[0]) & 1)) {
        entry.mtime = qint32(u32(times + 1));
    } else {
        // MS-DOS time, which zip writes in local time.
        const quint32 dosTime = u32(header + 12);
        struct tm local = {};
        local.tm_year = int((dosTime >> 25) & 0x7f) + 80;
        local.tm_mon = int((dosTime >> 21) & 0x0f) - 1;
        local.tm_mday = int((dosTime >> 16) & 0x1f);
        local.tm_hour = int((dosTime >> 11) & 0x1f);
        local.tm_min = int((dosTime >> 5) & 0x3f);
        local.tm_sec = int(dosTime & 0x1f) * 2;
        local.tm_isdst = -1;
        entry.mtime = qint64(std::mktime(&local));
    }
    return entry;
}

ZipEntryNames::Result verdict(ZipEntryNames::Verdict verdict, const QString &problem)
{
    ZipEntryNames::Result result;
    result.verdict = verdict;
    result.problem = problem;
    return result;
}

ZipEntryNames::Result unread(const QString &why)
{
    return verdict(ZipEntryNames::Unread, why);
}

} // namespace

QString ZipEntryNames::nameProblem(const QByteArray &name)
{
    if (name.isEmpty())
        return QStringLiteral("an empty name");
    return change(name.constData(), name.size(), UnixHost);
}

ZipEntryNames::Result ZipEntryNames::check(const QString &archivePath)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return unread(QStringLiteral("the archive cannot be opened: ") + file.errorString());
    return check(file);
}

ZipEntryNames::Result ZipEntryNames::check(QIODevice &archive, QVector<Entry> *listed)
{
    WindowReader reader(archive);
    const quint64 size = reader.size();

    // The end record: unzip takes the last signature in the last 64 KiB or so (in a comment
    // too), so this reader does the same, and vouches only for one that ends the file.
    const quint64 searched = qMin<quint64>(size, EndSize + MaxCommentSize);
    const char *tail = reader.at(size - searched, qint64(searched));
    if (!tail || searched < quint64(EndSize))
        return unread(QStringLiteral("no end record"));
    qint64 end = -1;
    for (qint64 i = qint64(searched) - EndSize; i >= 0; --i) {
        if (u32(tail + i) == EndSignature) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return unread(QStringLiteral("no end record"));
    const char *record = tail + end;
    const quint64 endOffset = size - searched + quint64(end);
    if (endOffset + EndSize + u16(record + 20) != size)
        return unread(QStringLiteral("the end record does not end the file"));
    quint64 disk = u16(record + 4);
    quint64 directoryDisk = u16(record + 6);
    quint64 diskEntries = u16(record + 8);
    quint64 entries = u16(record + 10);
    quint64 directorySize = u32(record + 12);
    quint64 directoryOffset = u32(record + 16);
    quint64 directoryEnd = endOffset;

    // The zip64 records: unzip takes their values where the end record's are all ones, and
    // drops them when the others differ; here both must agree.
    const char *locator =
        endOffset >= quint64(LocatorSize) ? reader.at(endOffset - LocatorSize, LocatorSize)
                                          : nullptr;
    if (locator && u32(locator) == Zip64LocatorSignature) {
        const quint64 locatorOffset = endOffset - LocatorSize;
        const quint64 zip64Offset = u64(locator + 8);
        if (u32(locator + 4) != 0 || u32(locator + 16) != 1 || zip64Offset > locatorOffset
            || locatorOffset - zip64Offset < quint64(Zip64EndSize)) {
            return unread(QStringLiteral("a zip64 locator that does not fit"));
        }
        const char *zip64 = reader.at(zip64Offset, Zip64EndSize);
        if (!zip64 || u32(zip64) != Zip64EndSignature
            || zip64Offset + 12 + u64(zip64 + 4) != locatorOffset) {
            return unread(QStringLiteral("no zip64 end record before its locator"));
        }
        const auto agrees = [](quint64 plain, quint64 allOnes, quint64 wide) {
            return plain == allOnes || plain == wide;
        };
        const quint64 wideDisk = u32(zip64 + 16);
        const quint64 wideDirectoryDisk = u32(zip64 + 20);
        const quint64 wideDiskEntries = u64(zip64 + 24);
        const quint64 wideEntries = u64(zip64 + 32);
        const quint64 wideSize = u64(zip64 + 40);
        const quint64 wideOffset = u64(zip64 + 48);
        if (!agrees(disk, 0xffff, wideDisk) || !agrees(directoryDisk, 0xffff, wideDirectoryDisk)
            || !agrees(diskEntries, 0xffff, wideDiskEntries)
            || !agrees(entries, 0xffff, wideEntries)
            || !agrees(directorySize, 0xffffffff, wideSize)
            || !agrees(directoryOffset, 0xffffffff, wideOffset)) {
            return unread(QStringLiteral("zip64 records that differ from the end record"));
        }
        disk = wideDisk;
        directoryDisk = wideDirectoryDisk;
        diskEntries = wideDiskEntries;
        entries = wideEntries;
        directorySize = wideSize;
        directoryOffset = wideOffset;
        directoryEnd = zip64Offset;
    }
    if (disk != 0 || directoryDisk != 0 || diskEntries != entries)
        return unread(QStringLiteral("an archive of several disks"));
    // unzip finds the directory through its end, and shifts it by any bytes before the
    // archive; an archive without such bytes is read the same by both.
    if (directoryOffset > directoryEnd || directoryEnd - directoryOffset != directorySize)
        return unread(QStringLiteral("a central directory that does not end at the end record"));
    if (entries == 0)
        return unread(QStringLiteral("no entries"));

    // The central directory, entry after entry as long as their signature follows, as unzip
    // reads it; it must end where the end records begin, with as many entries as they say.
    quint64 at = directoryOffset;
    quint64 count = 0;
    // What lies in the one top-level folder, as long as there is only one.
    QByteArray folder;
    QMap<QByteArray, Result::Share> contents;
    bool oneFolder = true;
    // The first refusal, while the reading goes on for a listing.
    Result refused;
    // Every path once: unzip would write a path stored twice twice, the last one winning.
    QSet<QByteArray> seen;
    // The paths of plain files, and every path in the directory's order (folders without
    // their "/").
    QSet<QByteArray> files;
    QVector<QByteArray> storedPaths;
    // As many as the end record says, as far as the directory can hold them.
    if (listed) {
        listed->reserve(listed->size()
                        + int(std::min<quint64>(entries, directorySize / CentralSize)));
    }
    while (at < directoryEnd) {
        const char *window = reader.at(at, CentralSize);
        if (!window || u32(window) != CentralSignature || directoryEnd - at < quint64(CentralSize))
            return unread(QStringLiteral("a damaged central directory"));
        // Kept, since `window` points into the reader's window, which moves on.
        char header[CentralSize];
        std::memcpy(header, window, CentralSize);
        const int host = uchar(header[5]);
        const quint32 extracted = u32(header + 24);
        const int nameLength = u16(header + 28);
        const int extraLength = u16(header + 30);
        const quint64 length = quint64(CentralSize) + nameLength + extraLength + u16(header + 32);
        if (directoryEnd - at < length)
            return unread(QStringLiteral("a damaged central directory"));
        const char *variable = reader.at(at + CentralSize, nameLength + extraLength);
        if (!variable)
            return unread(QStringLiteral("a damaged central directory"));
        const auto refusal = [](const QString &shown, const QString &why) {
            return verdict(Refused, QStringLiteral("its entry %1 cannot be extracted under its "
                                                  "own name (%2)")
                                       .arg(shown, why));
        };
        // Without a listing, the first refusal is the answer; a listing reads on.
        bool stop = false;
        const auto refuse = [&](const Result &result) {
            if (refused.verdict != Refused)
                refused = result;
            stop = !listed;
        };
        QString why;
        if (nameLength == 0)
            refuse(verdict(Refused, QStringLiteral("it holds an entry without a name")));
        else
            why = change(variable, nameLength, host);
        if (!why.isEmpty())
            refuse(refusal(FileTree::shownName(QByteArray(variable, nameLength)), why));
        if (stop)
            return refused;
        // unzip extracts an entry under the name of its Unicode path field when that field
        // matches the plain name: each such name is judged too.
        bool malformed = false;
        const QList<QByteArray> paths =
            unicodePaths(variable + nameLength, extraLength, &malformed);
        if (malformed)
            return unread(QStringLiteral("a malformed Unicode path field"));
        for (const QByteArray &path : paths) {
            // An empty one stands for the plain name.
            why = path.isEmpty() ? QString() : change(path.constData(), path.size(), host);
            if (!why.isEmpty()) {
                refuse(refusal(QStringLiteral("%1 (Unicode name %2)")
                                   .arg(FileTree::shownName(QByteArray(variable, nameLength)),
                                        FileTree::shownName(path)),
                               why));
            }
        }
        QByteArray storedPath(variable, nameLength);
        if (storedPath.endsWith('/'))
            storedPath.chop(1);
        if (seen.contains(storedPath)) {
            refuse(verdict(Refused, QStringLiteral("it holds the path %1 twice")
                                        .arg(FileTree::shownName(QByteArray(variable, nameLength)))));
        }
        seen.insert(storedPath);
        if (stop)
            return refused;
        const bool directory = variable[nameLength - 1] == '/';
        if (!directory && S_ISREG(extractedMode(header, directory)))
            files.insert(storedPath);
        storedPaths.append(storedPath);
        if (listed) {
            listed->append(listedEntry(header, variable));
            listed->last().record = at;
            listed->last().recordSize = quint32(length);
        }
        if (oneFolder) {
            const QByteArray name(variable, nameLength);
            const int slash = name.indexOf('/');
            if (slash <= 0 || (!folder.isEmpty() && name.left(slash) != folder)) {
                oneFolder = false;
            } else {
                folder = name.left(slash);
                const int next = name.indexOf('/', slash + 1);
                // The folder's own entry belongs to no part of it.
                if (slash + 1 < nameLength) {
                    Result::Share &share =
                        contents[next < 0 ? name.mid(slash + 1) : name.mid(slash + 1, next - slash)];
                    share.entries += 1;
                    share.bytes += extracted == 0xffffffff ? (quint64(1) << 32) : extracted;
                }
            }
        }
        at += length;
        ++count;
    }
    if (count != entries)
        return unread(QStringLiteral("a central directory with %1 entries where the end "
                                     "record counts %2")
                          .arg(count)
                          .arg(entries));
    // Nothing lies inside a path that the archive holds as a file: unzip cannot make the
    // folder it needs. The folders above each path are looked at once each.
    QSet<QByteArray> folders;
    for (int i = 0; i < storedPaths.size() && refused.verdict != Refused; ++i) {
        QByteArray above = storedPaths.at(i);
        for (int slash = above.lastIndexOf('/'); slash > 0; slash = above.lastIndexOf('/')) {
            above.truncate(slash);
            if (folders.contains(above))
                break;
            if (files.contains(above)) {
                refused = verdict(Refused, QStringLiteral("its entry %1 cannot be extracted "
                                                          "under its own name (%2 is a file)")
                                               .arg(FileTree::shownName(storedPaths.at(i)),
                                                    FileTree::shownName(above)));
                break;
            }
            folders.insert(above);
        }
    }
    if (refused.verdict == Refused)
        return refused;
    Result sound = verdict(Sound, QString());
    sound.entries = count;
    sound.directoryOffset = directoryOffset;
    sound.directoryEnd = directoryEnd;
    if (oneFolder) {
        sound.folder = folder;
        sound.contents = std::move(contents);
    }
    return sound;
}
