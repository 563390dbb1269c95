#include "packagereader.h"

#include "assetchecksum.h"
#include "decryptedfile.h"
#include "encryptedformat.h"
#include "extractedtree.h"
#include "filetree.h"
#include "interruption.h"
#include "jsonfile.h"
#include "kestrix.h"
#include "progress.h"
#include "streamdecryptor.h"
#include "userpaths.h"
#include "workerpool.h"
#include "zipentrynames.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QtEndian>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstring>
#include <memory>
#include <vector>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// After a seek libarchive is handed little (it seeks to every entry's header), while it reads
// on it is handed much.
constexpr qint64 LookingSize = 4 * 1024;
constexpr qint64 StreamingSize = 256 * 1024;
// Entries are shared among at most this many readers of the package.
constexpr unsigned MostReaders = 8;
// Below this many entries or this much work one reader is enough. The work of an entry is
// the bytes it holds and this much more, for what reading any entry costs.
constexpr quint64 SharedFromEntries = 64;
constexpr quint64 SharedFromWork = 4 * 1024 * 1024;
constexpr quint64 EntryWork = 4 * 1024;

// The kinds of problem, in the order in which they are reported: whatever unpacking would
// meet first, then what the package holds that the app should not, then the encrypted sources,
// then the images.
enum Category { Damage, Difference, Source, Image, Categories };

// What a package entry is, from its header.
struct Entry
{
    QByteArray path; // as stored, a folder's without its closing "/"
    int type = 0; // AE_IFREG, AE_IFDIR, AE_IFLNK, ...
    int perm = 0; // the permission bits (0777)
    qint64 size = 0;
};

// What the working copy holds at one path.
struct Packaged
{
    QByteArray file; // its path on disk
    int type = 0;
    int perm = 0;
    qint64 size = 0;
};

struct Finding
{
    quint64 index = ~quint64(0);
    QString text;
};

// The permission bits as the comparison of trees writes them: Qt's permission flags in
// hexadecimal (read, write, execute of owner, group and others).
QString permissionText(int perm)
{
    const int flags = ((perm & 0400) ? int(QFileDevice::ReadOwner) : 0)
                      | ((perm & 0200) ? int(QFileDevice::WriteOwner) : 0)
                      | ((perm & 0100) ? int(QFileDevice::ExeOwner) : 0)
                      | ((perm & 0040) ? int(QFileDevice::ReadGroup) : 0)
                      | ((perm & 0020) ? int(QFileDevice::WriteGroup) : 0)
                      | ((perm & 0010) ? int(QFileDevice::ExeGroup) : 0)
                      | ((perm & 0004) ? int(QFileDevice::ReadOther) : 0)
                      | ((perm & 0002) ? int(QFileDevice::WriteOther) : 0)
                      | ((perm & 0001) ? int(QFileDevice::ExeOther) : 0);
    return QString::number(flags, 16);
}

QString kindText(int type)
{
    switch (type) {
    case AE_IFLNK:
        return QStringLiteral("a symbolic link");
    case AE_IFDIR:
        return QStringLiteral("a directory");
    case AE_IFREG:
        return QStringLiteral("a file");
    default:
        return QStringLiteral("a special file");
    }
}

int typeOf(mode_t mode)
{
    return S_ISLNK(mode) ? AE_IFLNK : S_ISDIR(mode) ? AE_IFDIR : S_ISREG(mode) ? AE_IFREG : AE_IFIFO;
}

// Everything below the working copy `root`, keyed by its path inside the package (`name`
// and the path below it). False with *problem when a folder cannot be read.
bool walkWorkingCopy(const QByteArray &root, const QByteArray &key,
                     QHash<QByteArray, Packaged> &found, QString *problem)
{
    DIR *stream = ::opendir(root.constData());
    if (!stream) {
        *problem = QStringLiteral("the packaged folder %1 cannot be read (%2)")
                       .arg(QFile::decodeName(root), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int fd = ::dirfd(stream);
    std::vector<QByteArray> folders;
    while (const dirent *entry = ::readdir(stream)) {
        const char *raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        Packaged packaged;
        packaged.file = root + '/' + raw;
        struct stat info;
        if (::fstatat(fd, raw, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            packaged.type = typeOf(info.st_mode);
            packaged.perm = int(info.st_mode & 0777);
            packaged.size = info.st_size;
        }
        if (packaged.type == AE_IFDIR)
            folders.push_back(raw);
        found.insert(key + '/' + raw, packaged);
    }
    ::closedir(stream);
    for (const QByteArray &folder : folders) {
        if (!walkWorkingCopy(root + '/' + folder, key + '/' + folder, found, problem))
            return false;
    }
    return true;
}

// The package as one reader's libarchive sees it: the archive up to its central directory,
// decrypted as it is read, followed by a central directory of the reader's share of the
// entries alone (their records as the archive stores them) and end records for it. Each
// reader thus meets its own entries only, rather than reading the header of every entry
// before them.
struct ShareView
{
    ShareView(const QString &packagePath, const quint32 *iv, const quint32 *key)
        : device(packagePath, iv, key, DecryptedFile::Padding::CountOnly)
    {
    }

    DecryptedFile device;
    qint64 directoryAt = 0; // where the archive's own central directory begins
    QByteArray directory; // the share's records and their end records
    qint64 position = 0;
    std::unique_ptr<char[]> buffer{new char[StreamingSize]};
    bool afterSeek = true;

    qint64 size() const { return directoryAt + directory.size(); }
};

la_ssize_t readSource(archive *reader, void *data, const void **buffer)
{
    auto *view = static_cast<ShareView *>(data);
    if (view->position >= view->directoryAt) {
        const qint64 at = std::min<qint64>(view->position - view->directoryAt,
                                           view->directory.size());
        *buffer = view->directory.constData() + at;
        view->position += view->directory.size() - at;
        return la_ssize_t(view->directory.size() - at);
    }
    const qint64 wanted = std::min(view->afterSeek ? LookingSize : StreamingSize,
                                   view->directoryAt - view->position);
    view->afterSeek = false;
    if (view->device.pos() != view->position && !view->device.seek(view->position)) {
        archive_set_error(reader, EIO, "cannot read at byte %lld", (long long)view->position);
        return -1;
    }
    const qint64 got = view->device.read(view->buffer.get(), wanted);
    if (got <= 0) {
        archive_set_error(reader, EIO, "%s",
                          got < 0 ? qPrintable(view->device.errorString()) : "it ended early");
        return -1;
    }
    view->position += got;
    *buffer = view->buffer.get();
    return la_ssize_t(got);
}

la_int64_t seekSource(archive *, void *data, la_int64_t offset, int whence)
{
    auto *view = static_cast<ShareView *>(data);
    const qint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? view->position : view->size();
    view->position = std::clamp<qint64>(base + offset, 0, view->size());
    view->afterSeek = true;
    return view->position;
}

la_int64_t skipSource(archive *reader, void *data, la_int64_t request)
{
    const qint64 from = static_cast<ShareView *>(data)->position;
    return seekSource(reader, data, request, SEEK_CUR) - from;
}

void put16(QByteArray &to, quint64 value)
{
    to.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
}

void put32(QByteArray &to, quint64 value)
{
    put16(to, value & 0xffff);
    put16(to, (value >> 16) & 0xffff);
}

void put64(QByteArray &to, quint64 value)
{
    put32(to, value & 0xffffffff);
    put32(to, value >> 32);
}

// The end records of a central directory of `count` records, `size` bytes long, at `offset`:
// zip64 ones, whatever the values, so that every reading takes the road of large archives.
QByteArray endRecords(quint64 count, quint64 size, quint64 offset)
{
    QByteArray end;
    put32(end, 0x06064b50);
    put64(end, 44); // the rest of the record
    put16(end, 45); // made by and needed: zip64
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, size);
    put64(end, offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, offset + size);
    put32(end, 1);
    put32(end, 0x06054b50);
    put32(end, 0);
    put16(end, 0xffff);
    put16(end, 0xffff);
    put32(end, 0xffffffff);
    put32(end, 0xffffffff);
    put16(end, 0);
    return end;
}

quint16 u16(const char *p)
{
    return qFromLittleEndian<quint16>(p);
}

quint32 u32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}

quint64 u64(const char *p)
{
    return qFromLittleEndian<quint64>(p);
}

// Reads exactly `size` bytes at `offset` of the decrypted archive.
bool readAt(DecryptedFile &device, quint64 offset, char *to, qint64 size)
{
    return offset + quint64(size) <= quint64(device.size()) && device.seek(qint64(offset))
           && device.read(to, size) == size;
}

// Opens `device` on the package at `path`, decrypted as unpackaging reads it; false with
// *problem saying why not, in decryption's words.
bool openPackage(DecryptedFile &device, const QString &path, QString *problem)
{
    if (device.open(QIODevice::ReadOnly))
        return true;
    switch (device.refusal()) {
    case DecryptedFile::Refusal::Unreadable:
        *problem = QStringLiteral("Could not read %1: %2").arg(path, device.errorString());
        break;
    case DecryptedFile::Refusal::NotPlainFile:
        *problem =
            QStringLiteral("%1 is not an encrypted file: %2").arg(path, device.errorString());
        break;
    default:
        *problem = notEncryptedText(path, device.encryptedSize(), false);
        break;
    }
    return false;
}

// An entry name in a message: bytes that are not text escaped.
QString shown(const QByteArray &path)
{
    return FileTree::escapedName(path);
}

constexpr quint32 LocalSignature = 0x04034b50;
constexpr quint32 DescriptorSignature = 0x08074b50;
constexpr int LocalSize = 30; // a local header without name and extra field
// The general purpose flags that change how an entry is read: encrypted, sizes after the
// data, names in UTF-8.
constexpr quint16 ReadingFlags = 0x0001 | 0x0008 | 0x0800;

// Compares the local header of the entry that the directory lists as `listed` with that
// record, as unzip reads both, and sets *end to where the entry's data (and its data
// descriptor) ends. Answers an empty text when they agree, else what differs, as a clause.
QString localHeaderProblem(DecryptedFile &device, const ZipEntryNames::Entry &listed,
                           quint64 *end)
{
    char fixed[LocalSize];
    if (!readAt(device, listed.offset, fixed, LocalSize) || u32(fixed) != LocalSignature)
        return QStringLiteral("its local header is missing at byte %1").arg(listed.offset);
    const int nameLength = u16(fixed + 26);
    const int extraLength = u16(fixed + 28);
    QByteArray variable(nameLength + extraLength, Qt::Uninitialized);
    if (!readAt(device, listed.offset + LocalSize, variable.data(), variable.size()))
        return QStringLiteral("its local header is cut short");
    const QByteArray name = variable.left(nameLength);
    if (name != listed.name)
        return QStringLiteral("its local header names it %1").arg(shown(name));
    const quint16 flags = u16(fixed + 6);
    if ((flags ^ listed.flags) & ReadingFlags)
        return QStringLiteral("its local header gives other flags than the directory");
    if (u16(fixed + 8) != listed.method)
        return QStringLiteral("its local header gives another compression method than the "
                              "directory");
    quint32 crc = u32(fixed + 14);
    quint64 compressed = u32(fixed + 18);
    quint64 size = u32(fixed + 22);
    // The zip64 field of a local header holds both sizes, where their fields are all ones.
    bool zip64 = false;
    for (int at = 0; at + 4 <= extraLength;) {
        const char *block = variable.constData() + nameLength + at;
        const int blockSize = u16(block + 2);
        if (at + 4 + blockSize > extraLength)
            break;
        if (u16(block) == 0x0001) {
            zip64 = true;
            const char *wide = block + 4;
            int left = blockSize;
            for (quint64 *value : {&size, &compressed}) {
                if (*value == 0xffffffff && left >= 8) {
                    *value = u64(wide);
                    wide += 8;
                    left -= 8;
                }
            }
        }
        at += 4 + blockSize;
    }
    *end = listed.offset + LocalSize + quint64(nameLength) + quint64(extraLength)
           + listed.compressedSize;
    // Sizes after the data: the local header may hold zeros, the descriptor holds them.
    if (flags & 0x0008) {
        char descriptor[24];
        if (!readAt(device, *end, descriptor, 4))
            return QStringLiteral("its data descriptor is missing");
        const int skip = u32(descriptor) == DescriptorSignature ? 4 : 0;
        const int wanted = zip64 ? 20 : 12;
        if (!readAt(device, *end + skip, descriptor, wanted))
            return QStringLiteral("its data descriptor is cut short");
        const quint32 describedCrc = u32(descriptor);
        const quint64 describedCompressed = zip64 ? u64(descriptor + 4) : u32(descriptor + 4);
        const quint64 describedSize = zip64 ? u64(descriptor + 12) : u32(descriptor + 8);
        *end += skip + wanted;
        if (describedCrc != listed.crc)
            return QStringLiteral("its data descriptor gives another CRC than the directory");
        if (describedCompressed != listed.compressedSize || describedSize != listed.size)
            return QStringLiteral("its data descriptor gives other sizes than the directory");
        if (crc == 0 && compressed == 0 && size == 0)
            return QString();
    }
    if (crc != listed.crc) {
        return QStringLiteral("its local header gives the CRC %1, its directory %2")
            .arg(crc, 8, 16, QLatin1Char('0'))
            .arg(listed.crc, 8, 16, QLatin1Char('0'));
    }
    if (compressed != listed.compressedSize || size != listed.size) {
        return QStringLiteral("its local header gives %1 bytes stored and %2 extracted, its "
                              "directory %3 and %4")
            .arg(compressed)
            .arg(size)
            .arg(listed.compressedSize)
            .arg(listed.size);
    }
    return QString();
}

// What the `count` bytes at `at` of the decrypted archive, which no entry of its directory
// covers, hold: an entry that the directory does not list, named, or bytes of no entry.
QString unlistedProblem(DecryptedFile &device, quint64 at, quint64 count)
{
    char fixed[LocalSize];
    if (count >= quint64(LocalSize) && readAt(device, at, fixed, LocalSize)
        && u32(fixed) == LocalSignature) {
        QByteArray name(u16(fixed + 26), Qt::Uninitialized);
        if (LocalSize + quint64(name.size()) <= count
            && readAt(device, at + LocalSize, name.data(), name.size())) {
            return QStringLiteral("its zip archive holds the entry %1 at byte %2, which its "
                                  "directory does not list")
                .arg(shown(name))
                .arg(at);
        }
    }
    return QStringLiteral("its zip archive holds %1 bytes at byte %2 that belong to no entry of "
                          "its directory")
        .arg(count)
        .arg(at);
}

// The source that the encrypted Python source `relative` (its path inside the app folder)
// was made from, in the app folder `sources`: the file of its folder named after its base
// name and ".py" (main.py for main.epy), or after its base name, further suffixes and ".py"
// (main.old.py), the ".py" in any letter case, as the Python walk converts them. Empty when
// there is none: an .epy that the app held itself goes into the package as it is.
QByteArray sourceOf(const QByteArray &sources, const QByteArray &relative)
{
    const int slash = relative.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? sources : sources + '/' + relative.left(slash);
    const QByteArray base = relative.mid(slash + 1).chopped(4);
    if (base.isEmpty() || base.startsWith('.'))
        return QByteArray();
    struct stat info;
    const QByteArray plain = folder + '/' + base + ".py";
    if (::stat(plain.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return plain;
    DIR *stream = ::opendir(folder.constData());
    if (!stream)
        return QByteArray();
    QByteArray found;
    while (const dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name.size() > base.size() + 3 && name.startsWith(base)
            && (name[base.size()] == '.') && name.toLower().endsWith(".py")
            && ::stat((folder + '/' + name).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
            found = folder + '/' + name;
            break;
        }
    }
    ::closedir(stream);
    return found;
}

// Reads `size` bytes of the file `fd` at `offset` into `to`; answers how many it got.
qint64 readFile(int fd, char *to, qint64 size, qint64 offset)
{
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, to + got, size_t(size - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// A file on disk compared, piece by piece, with bytes as they come.
class SideBySide
{
public:
    explicit SideBySide(char *buffer)
        : m_buffer(buffer)
    {
    }
    ~SideBySide()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Opens the file at `path`; false with errno when it cannot be read.
    bool open(const QByteArray &path)
    {
        do {
            m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
        return m_fd >= 0;
    }

    // Compares the next `size` bytes; false from the first difference on.
    bool compare(const char *bytes, qint64 size)
    {
        qint64 at = 0;
        while (at < size && m_same) {
            const qint64 want = std::min<qint64>(size - at, StreamingSize);
            const qint64 got = readFile(m_fd, m_buffer, want, m_offset);
            qint64 same = got == want && std::memcmp(m_buffer, bytes + at, size_t(want)) == 0
                              ? want
                              : 0;
            while (same < got && m_buffer[same] == bytes[at + same])
                ++same;
            m_offset += same;
            m_same = same == want;
            at += want;
        }
        return m_same;
    }

    // Whether the file has no bytes beyond those compared.
    bool atEnd() const
    {
        char byte;
        return m_same && readFile(m_fd, &byte, 1, m_offset) == 0;
    }

    // Where the first difference lies (or the number of bytes compared).
    qint64 offset() const { return m_offset; }

private:
    char *m_buffer;
    int m_fd = -1;
    qint64 m_offset = 0;
    bool m_same = true;
};

// What one reader of the package finds in its share of the entries.
struct Share
{
    quint64 from = 0;
    quint64 to = 0;
    std::vector<Entry> entries; // those of the share, in order
    Finding findings[Categories];
    bool manifestFound = false;
    QByteArray manifest; // the manifest's bytes, when in this share
    bool manifestTooLarge = false;
    // The .epy files of the share whose padding is not whole, by index.
    std::vector<quint64> badSources;
    // The images of the probe that failed their checksum, by index.
    std::vector<quint64> badImages;
    QString fatal; // why the archive could not be read on
    quint64 fatalAt = 0;
};

struct Plan
{
    QString packagePath;
    const quint32 *iv;
    const quint32 *key;
    QByteArray manifestPath; // the manifest's path inside the package
    bool checksImages = false; // the app folder is named "assets"
    const QHash<QByteArray, Packaged> *packaged = nullptr; // null for a package on its own
    // The app folder that was packaged, whose Python sources the package's encrypted ones
    // must decrypt to; empty when there is none to compare with.
    QByteArray sources;
    // The archive's entries in the order of their data, and where its directory begins.
    const QVector<ZipEntryNames::Entry> *layout = nullptr;
    quint64 directoryOffset = 0;
};

// Reads the entries numbered from `share.from` up to `share.to` of the package, in the order
// of their data, through `view`.
void readShare(const Plan &plan, Share &share, ShareView &view,
               const std::atomic<quint64> &stopBefore)
{
    // Names are bytes: libarchive hands them over in the thread's locale, which is UTF-8 here
    // whatever the user's, so that it never changes a name stored as UTF-8.
    struct Utf8Names
    {
        locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        locale_t previous = utf8 ? ::uselocale(utf8) : locale_t(0);
        ~Utf8Names()
        {
            if (utf8) {
                ::uselocale(previous);
                ::freelocale(utf8);
            }
        }
    } utf8Names;
    QString problem;
    // The local headers are read apart from libarchive's reading, by a reader of their own.
    DecryptedFile headers(plan.packagePath, plan.iv, plan.key,
                          DecryptedFile::Padding::CountOnly);
    if (!openPackage(view.device, plan.packagePath, &problem)
        || !openPackage(headers, plan.packagePath, &problem)) {
        share.fatal = problem; // the package changed since its directory was read
        share.fatalAt = share.from;
        return;
    }
    const std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(),
                                                               archive_read_free);
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_set_read_callback(reader.get(), readSource);
    archive_read_set_seek_callback(reader.get(), seekSource);
    archive_read_set_skip_callback(reader.get(), skipSource);
    archive_read_set_callback_data(reader.get(), &view);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        const char *why = archive_error_string(reader.get());
        share.fatal = QString::fromLocal8Bit(why ? why : "it cannot be opened as a zip archive");
        share.fatalAt = share.from;
        return;
    }

    std::unique_ptr<char[]> packagedBytes(new char[StreamingSize]);
    std::unique_ptr<char[]> sourceBytes;
    bool stopped = false; // after the share's first problem, only headers are read
    const QVector<ZipEntryNames::Entry> &layout = *plan.layout;
    for (quint64 index = share.from;; ++index) {
        archive_entry *header = nullptr;
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN || index >= share.to) {
            const char *why = archive_error_string(reader.get());
            share.fatal = QString::fromLocal8Bit(why ? why : "unreadable header");
            share.fatalAt = index;
            break;
        }
        if (Interruption::isRequested()) {
            share.fatal = Interruption::message();
            share.fatalAt = index;
            break;
        }

        Entry entry;
        const char *name = archive_entry_pathname_utf8(header);
        if (!name)
            name = archive_entry_pathname(header);
        entry.path = QByteArray(name ? name : "");
        const bool folder = entry.path.endsWith('/');
        if (folder)
            entry.path.chop(1);
        entry.type = int(archive_entry_filetype(header));
        if (entry.type == 0)
            entry.type = folder ? AE_IFDIR : AE_IFREG;
        entry.perm = int(archive_entry_perm(header) & 0777);
        entry.size = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
        share.entries.push_back(entry);
        const auto found = [&share, index, &stopped](Category category, const QString &text) {
            if (share.findings[category].index == ~quint64(0))
                share.findings[category] = {index, text};
            stopped = true;
        };

        // Its local header says what its record in the directory says, and its data ends
        // where the next entry (or the directory) begins: every byte of the archive belongs
        // to one entry, and an entry that the directory leaves out is found.
        if (!stopped && index < stopBefore.load()) {
            const ZipEntryNames::Entry &listed = layout[int(index)];
            if (index == 0 && listed.offset > 0) {
                found(Damage, unlistedProblem(headers, 0, listed.offset));
                continue;
            }
            quint64 end = 0;
            const QString local = localHeaderProblem(headers, listed, &end);
            const quint64 next = index + 1 < quint64(layout.size())
                                     ? layout[int(index) + 1].offset
                                     : plan.directoryOffset;
            if (!local.isEmpty()) {
                found(Damage, QStringLiteral("its entry %1 is damaged (%2)")
                                  .arg(shown(listed.name), local));
                continue;
            }
            if (end > next) {
                found(Damage, QStringLiteral("its entry %1 is damaged (its data reaches past "
                                             "byte %2, where the next one begins)")
                                  .arg(shown(listed.name))
                                  .arg(next));
                continue;
            }
            if (end < next) {
                found(Damage, unlistedProblem(headers, end, next - end));
                continue;
            }
        }

        // The manifest is read whatever was found before it: the judgement of the app needs it.
        const bool isManifest = entry.path == plan.manifestPath;
        if (entry.type != AE_IFREG || ((stopped || index >= stopBefore.load()) && !isManifest))
            continue;

        // What to do with the bytes as they come: compare them with the working copy's
        // file, and an encrypted source's plaintext with the source it was made from.
        SideBySide packaged(packagedBytes.get());
        bool comparing = false;
        if (plan.packaged) {
            const auto it = plan.packaged->constFind(entry.path);
            if (it != plan.packaged->constEnd() && it->type == AE_IFREG && it->size == entry.size) {
                if (!packaged.open(it->file)) {
                    found(Difference, QStringLiteral("%1: the packaged file cannot be read (%2)")
                                          .arg(shown(entry.path),
                                               QString::fromLocal8Bit(std::strerror(errno))));
                    continue;
                }
                comparing = true;
            }
        }
        const bool isSource = entry.path.endsWith(".epy");
        std::unique_ptr<SideBySide> source;
        std::unique_ptr<StreamDecryptor> decryptor;
        QByteArray sourcePath;
        if (isSource && !plan.sources.isEmpty()) {
            sourcePath = sourceOf(plan.sources, entry.path.mid(entry.path.indexOf('/') + 1));
            if (!sourcePath.isEmpty()) {
                if (!sourceBytes)
                    sourceBytes.reset(new char[StreamingSize]);
                source.reset(new SideBySide(sourceBytes.get()));
                if (!source->open(sourcePath)) {
                    found(Difference, QStringLiteral("%1: its source %2 cannot be read (%3)")
                                          .arg(shown(entry.path), QFile::decodeName(sourcePath),
                                               QString::fromLocal8Bit(std::strerror(errno))));
                    continue;
                }
                decryptor.reset(new StreamDecryptor(plan.iv, plan.key));
            }
        }
        const StreamDecryptor::Sink toSource = [&source](const uchar *plaintext, qint64 size) {
            return source->compare(reinterpret_cast<const char *>(plaintext), size);
        };
        const bool isImage = plan.checksImages && PackageReader::isCheckedImage(entry.path);
        // The manifest's bytes, up to one more than a manifest may hold; an image's checksum,
        // taken as its bytes come.
        QByteArray manifest;
        AssetChecksum image;
        uchar tail[32];
        qint64 tailSize = 0;
        qint64 offset = 0;
        QString difference;
        QString damage;
        for (;;) {
            const void *block = nullptr;
            size_t blockSize = 0;
            la_int64_t blockOffset = 0;
            const int read = archive_read_data_block(reader.get(), &block, &blockSize, &blockOffset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_OK) {
                const char *why = archive_error_string(reader.get());
                damage = QString::fromLocal8Bit(why ? why : "unreadable data");
                break;
            }
            if (Interruption::isRequested()) {
                damage = Interruption::message();
                break;
            }
            // An empty entry's one block may be no block at all.
            if (blockSize == 0)
                continue;
            const auto *bytes = static_cast<const char *>(block);
            if (qint64(blockOffset) != offset) {
                damage = QStringLiteral("its data has a gap at byte %1").arg(offset);
                break;
            }
            // Side by side with the working copy's file, piece by piece.
            if (comparing && difference.isEmpty() && !packaged.compare(bytes, qint64(blockSize))) {
                difference = QStringLiteral("%1: its content differs from the packaged file at "
                                            "byte %2")
                                 .arg(shown(entry.path))
                                 .arg(packaged.offset());
            }
            if (decryptor && difference.isEmpty()
                && !decryptor->add(reinterpret_cast<const uchar *>(bytes), qint64(blockSize),
                                   toSource)) {
                decryptor.reset();
                difference = QStringLiteral("%1 does not decrypt to its source %2: they differ "
                                            "at byte %3")
                                 .arg(shown(entry.path), QFile::decodeName(sourcePath))
                                 .arg(source->offset());
            }
            if (isSource) {
                // The last two pieces, for the padding.
                const qint64 keep = std::min<qint64>(qint64(blockSize), 32);
                const qint64 old = std::min<qint64>(tailSize, 32 - keep);
                std::memmove(tail, tail + tailSize - old, size_t(old));
                std::memcpy(tail + old, bytes + blockSize - keep, size_t(keep));
                tailSize = old + keep;
            }
            if (isManifest && manifest.size() <= JsonFile::MaxSize) {
                manifest.append(bytes,
                                int(std::min<size_t>(blockSize, size_t(JsonFile::MaxSize) + 1)));
            }
            if (isImage)
                image.add(reinterpret_cast<const uchar *>(bytes), qint64(blockSize));
            offset += qint64(blockSize);
            Progress::advance(qint64(blockSize));
        }
        if (!damage.isEmpty()) {
            found(Damage, QStringLiteral("its entry %1 is damaged (%2)").arg(shown(entry.path), damage));
            continue;
        }
        if (offset != entry.size) {
            found(Damage, QStringLiteral("its entry %1 holds %2 bytes where its header says %3")
                              .arg(shown(entry.path))
                              .arg(offset)
                              .arg(entry.size));
            continue;
        }
        // An encrypted source whose padding is not whole is reported as one that does not
        // decrypt, below; one that decrypts gives its source, all of it.
        const bool wholePadding = endsInWholePadding(tail, offset, plan.iv, plan.key);
        if (decryptor && difference.isEmpty() && wholePadding
            && (!decryptor->finish(toSource) || !source->atEnd())) {
            difference = QStringLiteral("%1 does not decrypt to its source %2: they differ at "
                                        "byte %3")
                             .arg(shown(entry.path), QFile::decodeName(sourcePath))
                             .arg(source->offset());
        }
        if (!difference.isEmpty()) {
            found(Difference, difference);
            continue;
        }
        if (isManifest) {
            share.manifestFound = true;
            share.manifestTooLarge = manifest.size() > JsonFile::MaxSize;
            share.manifest = manifest;
        }
        if (isSource && !wholePadding)
            share.badSources.push_back(index);
        if (isImage && !image.trailerMatches())
            share.badImages.push_back(index);
    }
}

// Answers an empty text when the manifest of the app folder `name` is that of an app that the
// program packages, else what is wrong with it.
QString manifestProblem(const QString &name, bool present, bool read, bool tooLarge,
                        const QByteArray &manifest)
{
    if (!present)
        return QStringLiteral("The app folder %1 of the package holds no manifest.json.").arg(name);
    if (!read) {
        return QStringLiteral("%1/manifest.json of the package cannot be read: it is not a file")
            .arg(name);
    }
    if (tooLarge) {
        return QStringLiteral("%1/manifest.json of the package cannot be read: it is larger than "
                              "%2 bytes")
            .arg(name)
            .arg(JsonFile::MaxSize);
    }
    switch (Kestrix::checkManifest(manifest, name + QStringLiteral("/manifest.json")).problem) {
    case Kestrix::AppCheck::NoProblem:
    case Kestrix::AppCheck::ManifestUnreadable:
        break;
    case Kestrix::AppCheck::ManifestUnparsable:
        return QStringLiteral("%1/manifest.json of the package is not a JSON object.").arg(name);
    case Kestrix::AppCheck::NoAppObject:
        return QStringLiteral("%1/manifest.json of the package has no \"app\" object.").arg(name);
    case Kestrix::AppCheck::NoTitle:
        return QStringLiteral("%1/manifest.json of the package has no title, which every app "
                              "needs.")
            .arg(name);
    case Kestrix::AppCheck::NoKind:
        return QStringLiteral("%1/manifest.json of the package names no kind of app.").arg(name);
    }
    return QString();
}

} // namespace

QString PackageReader::check(const QString &packagePath, bool judgeContents,
                             const QString &workingCopy, const QString &sourceFolder,
                             const quint32 iv[4],
                             const quint32 key[4], bool *contentsProblem,
                             const std::function<void()> &workingCopyDone)
{
    const auto answer = [&](const QString &text, bool isContents) {
        if (contentsProblem)
            *contentsProblem = isContents;
        return text;
    };
    const auto refuse = [&](const QString &why) {
        return answer(QStringLiteral("Could not unpackage %1: %2.").arg(packagePath, why), false);
    };
    // The caller hears once that the working copy is no longer read: when the readers are
    // done with it, or on whatever way out comes first.
    bool workingCopyReleased = false;
    const auto workingCopyFinished = [&] {
        if (!workingCopyReleased && workingCopyDone)
            workingCopyDone();
        workingCopyReleased = true;
    };
    const auto finishWorkingCopyOnExit = qScopeGuard(workingCopyFinished);

    // The directory of the archive: its names judged as unpackaging judges them, and where
    // each entry's data lies.
    DecryptedFile directory(packagePath, iv, key, DecryptedFile::Padding::CountOnly);
    QString problem;
    if (!openPackage(directory, packagePath, &problem)) {
        qWarning().noquote() << problem;
        return answer(QStringLiteral("Could not decrypt %1").arg(packagePath), false);
    }
    QVector<ZipEntryNames::Entry> layout;
    const ZipEntryNames::Result names = ZipEntryNames::check(directory, &layout);
    if (names.verdict == ZipEntryNames::Refused) {
        directory.close();
        return refuse(names.problem);
    }
    if (names.verdict == ZipEntryNames::Unread) {
        directory.close();
        return refuse(QStringLiteral("its zip archive cannot be read (%1)").arg(names.problem));
    }
    // The records of the directory as stored, for the readers' own directories.
    QByteArray records(int(names.directoryEnd - names.directoryOffset), Qt::Uninitialized);
    if (!readAt(directory, names.directoryOffset, records.data(), records.size())) {
        directory.close();
        return refuse(QStringLiteral("its zip archive cannot be read (%1)")
                          .arg(directory.errorString()));
    }
    directory.close();
    // In the order of their data, as libarchive meets them.
    std::stable_sort(layout.begin(), layout.end(),
                     [](const ZipEntryNames::Entry &a, const ZipEntryNames::Entry &b) {
                         return a.offset < b.offset;
                     });

    // The working copy, all of it, before the package is read.
    QHash<QByteArray, Packaged> packaged;
    const QByteArray appName = names.folder;
    if (!workingCopy.isEmpty()) {
        const QString packagedName = QDir(workingCopy).dirName();
        if (!appName.isEmpty() && appName != QFile::encodeName(packagedName)) {
            return answer(QStringLiteral("The app folder of the package is named %1, but %2 was "
                                         "packaged.")
                              .arg(shown(appName), packagedName),
                          true);
        }
        const QByteArray root = QFile::encodeName(QDir(workingCopy).absolutePath());
        struct stat info;
        if (::stat(root.constData(), &info) != 0
            || !walkWorkingCopy(root, QFile::encodeName(packagedName), packaged, &problem)) {
            return answer(problem.isEmpty() ? QStringLiteral("the packaged folder %1 cannot be read")
                                                  .arg(workingCopy)
                                            : problem,
                          true);
        }
        // The app folder itself, whose permission bits the package keeps too.
        packaged.insert(QFile::encodeName(packagedName),
                        Packaged{root, typeOf(info.st_mode), int(info.st_mode & 0777), 0});
    }

    Plan plan;
    plan.packagePath = packagePath;
    plan.iv = iv;
    plan.key = key;
    plan.manifestPath = appName + "/manifest.json";
    plan.checksImages = appName == "assets";
    plan.packaged = workingCopy.isEmpty() ? nullptr : &packaged;
    plan.layout = &layout;
    plan.directoryOffset = names.directoryOffset;
    // The sources of an app whose Python sources packaging encrypted.
    if (!workingCopy.isEmpty() && !sourceFolder.isEmpty()) {
        QByteArray manifestBytes;
        if (JsonFile::read(QDir(workingCopy).absoluteFilePath(QStringLiteral("manifest.json")),
                           manifestBytes)
                == JsonFile::Read
            && Kestrix::checkManifest(manifestBytes, QString()).sourcesEncrypted) {
            plan.sources = QFile::encodeName(QDir(sourceFolder).absolutePath());
        }
    }

    // The entries in contiguous shares of about the same work (the bytes each entry holds,
    // and a little for each), one reader each, every reader with a directory of its own.
    const quint64 count = quint64(layout.size());
    quint64 work = 0;
    for (const ZipEntryNames::Entry &listed : qAsConst(layout))
        work += listed.size + EntryWork;
    const unsigned readers = count < SharedFromEntries || work < SharedFromWork
                                 ? 1u
                                 : WorkerPool::threadsFor(MostReaders);
    std::vector<Share> shares;
    std::vector<std::unique_ptr<ShareView>> views;
    // Each share takes its part of the work still left to share out.
    quint64 done = 0;
    quint64 shared = 0;
    for (quint64 from = 0, index = 0; index < count; ++index) {
        done += layout[int(index)].size + EntryWork;
        const quint64 sharesLeft = readers - shares.size();
        if (index + 1 < count
            && (sharesLeft == 1 || done - shared < (work - shared) / sharesLeft)) {
            continue;
        }
        shared = done;
        Share share;
        share.from = from;
        share.to = index + 1;
        auto view = std::make_unique<ShareView>(packagePath, iv, key);
        view->directoryAt = qint64(names.directoryOffset);
        int size = 0;
        for (quint64 i = share.from; i < share.to; ++i)
            size += int(layout[int(i)].recordSize);
        view->directory.reserve(size + 100);
        for (quint64 i = share.from; i < share.to; ++i) {
            const ZipEntryNames::Entry &listed = layout[int(i)];
            view->directory.append(records.constData() + (listed.record - names.directoryOffset),
                                   int(listed.recordSize));
        }
        view->directory.append(endRecords(share.to - share.from, quint64(view->directory.size()),
                                          names.directoryOffset));
        shares.push_back(share);
        views.push_back(std::move(view));
        from = index + 1;
    }
    records = QByteArray();
    std::atomic<quint64> stopBefore{~quint64(0)};
    {
        WorkerPool pool(unsigned(shares.size()) - 1, shares.size());
        for (std::size_t i = 0; i < shares.size(); ++i) {
            Share &share = shares[i];
            ShareView &view = *views[i];
            pool.add([&plan, &share, &view, &stopBefore](const WorkerPool::Context &) {
                readShare(plan, share, view, stopBefore);
                // A share that found damage or a difference makes those after it pointless.
                for (const Finding &finding : share.findings) {
                    if (finding.index != ~quint64(0)) {
                        quint64 seen = stopBefore.load();
                        while (finding.index < seen
                               && !stopBefore.compare_exchange_weak(seen, finding.index)) {
                        }
                    }
                }
                return QString();
            });
        }
        try {
            pool.finish();
        } catch (const std::exception &e) {
            // Out of memory or threads: an error like any other.
            return refuse(QStringLiteral("it could not be read (%1)").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    workingCopyFinished();
    // An interrupted run says so, whatever the readers had found.
    if (Interruption::isRequested())
        return answer(QStringLiteral("Could not unpackage %1: %2").arg(packagePath, Interruption::message()), false);

    // The shares' findings, each kind in the order of the entries.
    std::vector<Entry> entries;
    Finding first[Categories];
    QByteArray manifest;
    bool manifestFound = false;
    bool manifestTooLarge = false;
    std::vector<quint64> badSources;
    std::vector<quint64> badImages;
    for (Share &share : shares) {
        if (!share.fatal.isEmpty()) {
            if (share.fatalAt >= share.from && first[Damage].index > share.fatalAt)
                first[Damage] = {share.fatalAt,
                                 QStringLiteral("its zip archive cannot be read (%1)").arg(share.fatal)};
        }
        for (int c = 0; c < Categories; ++c) {
            if (share.findings[c].index < first[c].index)
                first[c] = share.findings[c];
        }
        entries.insert(entries.end(), std::make_move_iterator(share.entries.begin()),
                       std::make_move_iterator(share.entries.end()));
        if (share.manifestFound) {
            manifestFound = true;
            manifest = share.manifest;
            manifestTooLarge = share.manifestTooLarge;
        }
        badSources.insert(badSources.end(), share.badSources.begin(), share.badSources.end());
        badImages.insert(badImages.end(), share.badImages.begin(), share.badImages.end());
    }
    if (!first[Damage].text.isEmpty())
        return refuse(first[Damage].text);
    if (entries.size() != count) {
        return refuse(QStringLiteral("its zip archive holds %1 entries where its directory "
                                     "lists %2")
                          .arg(entries.size())
                          .arg(count));
    }

    // One app folder, nothing in it but folders and plain files with names that are text.
    QList<QByteArray> top;
    for (const Entry &entry : entries) {
        const int slash = entry.path.indexOf('/');
        const QByteArray name = slash < 0 ? entry.path : entry.path.left(slash);
        if (!top.contains(name))
            top.append(name);
    }
    if (top.size() > 1) {
        std::sort(top.begin(), top.end());
        QStringList shownNames;
        for (const QByteArray &name : top)
            shownNames.append(shown(name));
        return refuse(QStringLiteral("the package holds %1 top-level entries (%2) instead of one "
                                     "app directory")
                          .arg(top.size())
                          .arg(shownNames.join(QStringLiteral(", "))));
    }
    for (const Entry &entry : entries) {
        const bool isTop = entry.path.indexOf('/') < 0;
        if (isTop && entry.type == AE_IFLNK)
            return refuse(QStringLiteral("its top-level entry %1 is a symbolic link").arg(shown(entry.path)));
        if (isTop && entry.type != AE_IFDIR)
            return refuse(QStringLiteral("its top-level entry %1 is not a directory").arg(shown(entry.path)));
        if (entry.type == AE_IFLNK)
            return refuse(QStringLiteral("it holds the symbolic link %1").arg(shown(entry.path)));
        if (entry.type != AE_IFDIR && entry.type != AE_IFREG) {
            return refuse(QStringLiteral("it holds %1, which is neither a file nor a directory")
                              .arg(shown(entry.path)));
        }
        const int slash = entry.path.lastIndexOf('/');
        const QByteArray leaf = entry.path.mid(slash + 1);
        if (!ExtractedTree::isValidText(leaf)) {
            return refuse(QStringLiteral("the folder %1 holds the name %2, which is not valid text")
                              .arg(slash < 0 ? QStringLiteral(".") : shown(entry.path.left(slash)),
                                   shown(leaf)));
        }
    }

    // The manifest, judged as packaging judges an app.
    if (judgeContents) {
        const bool present = std::any_of(entries.begin(), entries.end(), [&](const Entry &entry) {
            return entry.path == plan.manifestPath;
        });
        const QString problem = manifestProblem(shown(appName), present, manifestFound,
                                                manifestTooLarge, manifest);
        if (!problem.isEmpty())
            return answer(problem, true);
    }
    const bool python = manifestFound && Kestrix::manifestHasPythonSources(manifest);

    // A Python app's folder holds a source either as x.py or as x.epy, never both.
    if (python) {
        std::vector<QByteArray> files;
        for (const Entry &entry : entries) {
            if (entry.type == AE_IFREG)
                files.push_back(entry.path);
        }
        const QString twice = sourceHeldTwice(files);
        if (!twice.isEmpty())
            return refuse(twice);
    }

    // What was packaged against what the package holds.
    if (judgeContents && !workingCopy.isEmpty()) {
        QString difference;
        quint64 at = first[Difference].index;
        if (at != ~quint64(0))
            difference = first[Difference].text;
        QSet<QByteArray> seen;
        for (quint64 i = 0; i < entries.size() && i < at; ++i) {
            const Entry &entry = entries[i];
            seen.insert(entry.path);
            const auto it = packaged.constFind(entry.path);
            const QString path = shown(entry.path);
            if (it == packaged.constEnd()) {
                difference = QStringLiteral("%1 is in the package but was not packaged").arg(path);
                break;
            }
            if (it->type != entry.type) {
                difference = QStringLiteral("%1 is %2 in the package but %3 was packaged")
                                 .arg(path, kindText(entry.type), kindText(it->type));
                break;
            }
            if (it->perm != entry.perm) {
                difference =
                    QStringLiteral("%1 has the permissions %2 in the package but %3 was packaged")
                        .arg(path, permissionText(entry.perm), permissionText(it->perm));
                break;
            }
            if (it->type == AE_IFREG && it->size != entry.size) {
                difference = QStringLiteral("%1: it holds %2 bytes where %3 were packaged")
                                 .arg(path)
                                 .arg(entry.size)
                                 .arg(it->size);
                break;
            }
        }
        if (!difference.isEmpty())
            return answer(difference, true);
        QList<QByteArray> missing;
        for (auto it = packaged.constBegin(); it != packaged.constEnd(); ++it) {
            if (!seen.contains(it.key()))
                missing.append(it.key());
        }
        if (!missing.isEmpty()) {
            std::sort(missing.begin(), missing.end());
            return answer(QStringLiteral("%1 was packaged but is missing from the package")
                              .arg(shown(missing.first())),
                          true);
        }
    }

    // Every encrypted source decrypts with whole padding.
    if (python && !badSources.empty()) {
        const quint64 index = *std::min_element(badSources.begin(), badSources.end());
        const Entry &source = entries[index];
        const QString sourcePath =
            UserPaths::apply(packagePath + QLatin1Char('/') + shown(source.path));
        // Why, on the warning channel, as the decryption of a file says it.
        qWarning().noquote() << notEncryptedText(sourcePath, source.size, true);
        return answer(QStringLiteral("Could not decrypt %1").arg(sourcePath), false);
    }
    if (!badImages.empty()) {
        const quint64 index = *std::min_element(badImages.begin(), badImages.end());
        return answer(UserPaths::apply(QStringLiteral("The image %1/%2 failed its checksum check.")
                                           .arg(packagePath, shown(entries[index].path))),
                      false);
    }
    // Folders in the image probe are no images either.
    if (plan.checksImages) {
        for (const Entry &entry : entries) {
            if (entry.type == AE_IFDIR && isCheckedImage(entry.path)) {
                return answer(
                    UserPaths::apply(QStringLiteral("The image %1/%2 failed its checksum check.")
                                         .arg(packagePath, shown(entry.path))),
                    false);
            }
        }
    }
    if (contentsProblem)
        *contentsProblem = false;
    return QString();
}

bool PackageReader::isCheckedImage(const QByteArray &path)
{
    static const QByteArray images("assets/images/");
    return path.startsWith(images) && path.size() > images.size()
           && path.indexOf('/', images.size()) < 0 && path.at(images.size()) != '.';
}

QString PackageReader::sourceHeldTwice(const std::vector<QByteArray> &files)
{
    QSet<QByteArray> sources;
    for (const QByteArray &path : files) {
        if (path.endsWith(".epy"))
            sources.insert(path.left(path.size() - 4));
    }
    for (const QByteArray &path : files) {
        if (!path.endsWith(".py"))
            continue;
        // x.py and x.b.py both become x.epy.
        const int slash = path.lastIndexOf('/');
        const int dot = path.indexOf('.', slash + 1);
        const QByteArray base = path.left(dot);
        if (sources.contains(base)) {
            return QStringLiteral("it holds both %1 and %2, one Python source twice")
                .arg(shown(path), shown(base + ".epy"));
        }
    }
    return QString();
}
