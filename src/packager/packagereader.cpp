#include "packagereader.h"

#include "assetchecksum.h"
#include "decryptingreader.h"
#include "encryptedformat.h"
#include "extractedtree.h"
#include "filetree.h"
#include "interruption.h"
#include "jsonfile.h"
#include "kestrix.h"
#include "progress.h"
#include "userpaths.h"
#include "workerpool.h"
#include "zipentrynames.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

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
// Below this many entries or bytes one reader is enough.
constexpr quint64 SharedFromEntries = 64;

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

// The decrypted package as libarchive's client data.
struct Decrypted
{
    DecryptingReader device;
    std::unique_ptr<char[]> buffer{new char[StreamingSize]};
    bool afterSeek = true;
};

la_ssize_t readSource(archive *reader, void *data, const void **buffer)
{
    auto *source = static_cast<Decrypted *>(data);
    const qint64 wanted = source->afterSeek ? LookingSize : StreamingSize;
    source->afterSeek = false;
    const qint64 got = source->device.read(source->buffer.get(), wanted);
    if (got < 0) {
        archive_set_error(reader, EIO, "%s", qPrintable(source->device.errorString()));
        return -1;
    }
    *buffer = source->buffer.get();
    return la_ssize_t(got);
}

la_int64_t seekSource(archive *, void *data, la_int64_t offset, int whence)
{
    auto *source = static_cast<Decrypted *>(data);
    const qint64 base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? source->device.pos()
                                             : source->device.size();
    const qint64 target = std::clamp<qint64>(base + offset, 0, source->device.size());
    if (!source->device.seek(target))
        return ARCHIVE_FATAL;
    source->afterSeek = true;
    return target;
}

la_int64_t skipSource(archive *reader, void *data, la_int64_t request)
{
    auto *source = static_cast<Decrypted *>(data);
    const qint64 from = source->device.pos();
    const la_int64_t to = seekSource(reader, data, request, SEEK_CUR);
    return to < 0 ? 0 : to - from;
}

// An entry's name in a message: bytes that are not text escaped.
QString shown(const QByteArray &path)
{
    return FileTree::escapedName(path);
}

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
    quint64 read = 0; // entries whose headers were read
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
};

// Reads the entries numbered from `share.from` up to `share.to` of the package.
void readShare(const Plan &plan, Share &share, const std::atomic<quint64> &stopBefore)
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
    Decrypted source;
    QString problem;
    if (!source.device.openEncrypted(plan.packagePath, plan.iv, plan.key, &problem)) {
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
    archive_read_set_callback_data(reader.get(), &source);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        share.fatal = QString::fromLocal8Bit(archive_error_string(reader.get()));
        share.fatalAt = share.from;
        return;
    }

    std::unique_ptr<char[]> packagedBytes(new char[StreamingSize]);
    bool stopped = false; // after the share's first problem, only headers are read
    quint64 index = 0;
    for (; index < share.to; ++index) {
        archive_entry *header = nullptr;
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN) {
            const char *why = archive_error_string(reader.get());
            share.fatal = QString::fromLocal8Bit(why ? why : "unreadable header");
            share.fatalAt = index;
            break;
        }
        ++share.read;
        if (index < share.from)
            continue;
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
        // The manifest is read whatever was found before it: the judgement of the app needs it.
        const bool isManifest = entry.path == plan.manifestPath;
        if (entry.type != AE_IFREG || ((stopped || index >= stopBefore.load()) && !isManifest))
            continue;
        const auto found = [&share, index, &stopped](Category category, const QString &text) {
            if (share.findings[category].index == ~quint64(0))
                share.findings[category] = {index, text};
            stopped = true;
        };

        // What to do with the bytes as they come.
        const Packaged *packaged = nullptr;
        int packagedFd = -1;
        if (plan.packaged) {
            const auto it = plan.packaged->constFind(entry.path);
            if (it != plan.packaged->constEnd() && it->type == AE_IFREG && it->size == entry.size) {
                packaged = &*it;
                do {
                    packagedFd = ::open(packaged->file.constData(), O_RDONLY | O_CLOEXEC);
                } while (packagedFd < 0 && errno == EINTR);
                if (packagedFd < 0) {
                    found(Difference, QStringLiteral("%1: the packaged file cannot be read (%2)")
                                          .arg(shown(entry.path),
                                               QString::fromLocal8Bit(std::strerror(errno))));
                    continue;
                }
            }
        }
        const bool isSource = entry.path.endsWith(".epy");
        const bool isImage = plan.checksImages && PackageReader::isCheckedImage(entry.path);
        QByteArray held; // the manifest or the image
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
            if (packaged && difference.isEmpty()) {
                // Side by side with the working copy's file, piece by piece.
                qint64 at = 0;
                while (at < qint64(blockSize) && difference.isEmpty()) {
                    const qint64 want = std::min<qint64>(qint64(blockSize) - at, StreamingSize);
                    qint64 got = 0;
                    while (got < want) {
                        const ssize_t n = ::pread(packagedFd, packagedBytes.get() + got,
                                                  size_t(want - got), off_t(offset + at + got));
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n <= 0)
                            break;
                        got += n;
                    }
                    if (got != want || std::memcmp(packagedBytes.get(), bytes + at, size_t(want)) != 0) {
                        qint64 same = 0;
                        while (same < got && packagedBytes[same] == bytes[at + same])
                            ++same;
                        difference = QStringLiteral("%1: its content differs from the packaged "
                                                    "file at byte %2")
                                         .arg(shown(entry.path))
                                         .arg(offset + at + same);
                    }
                    at += want;
                }
            }
            if (isSource) {
                // The last two pieces, for the padding.
                const qint64 keep = std::min<qint64>(qint64(blockSize), 32);
                const qint64 old = std::min<qint64>(tailSize, 32 - keep);
                std::memmove(tail, tail + tailSize - old, size_t(old));
                std::memcpy(tail + old, bytes + blockSize - keep, size_t(keep));
                tailSize = old + keep;
            }
            if ((isManifest && held.size() <= JsonFile::MaxSize) || isImage)
                held.append(bytes, int(std::min<size_t>(blockSize, size_t(JsonFile::MaxSize) + 1)));
            offset += qint64(blockSize);
            Progress::advance(qint64(blockSize));
        }
        if (packagedFd >= 0)
            ::close(packagedFd);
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
        if (!difference.isEmpty()) {
            found(Difference, difference);
            continue;
        }
        if (isManifest) {
            share.manifestFound = true;
            share.manifestTooLarge = held.size() > JsonFile::MaxSize;
            share.manifest = held;
        }
        if (isSource && !endsInWholePadding(tail, offset, plan.iv, plan.key))
            share.badSources.push_back(index);
        if (isImage) {
            QBuffer image(&held);
            if (!image.open(QIODevice::ReadOnly) || !crcTrailerMatches(&image))
                share.badImages.push_back(index);
        }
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
                             const QString &workingCopy, const quint32 iv[4],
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

    // The directory of the archive: its names judged as unpackaging judges them.
    DecryptingReader directory;
    QString problem;
    if (!directory.openEncrypted(packagePath, iv, key, &problem)) {
        qWarning().noquote() << problem;
        return answer(QStringLiteral("Could not decrypt %1").arg(packagePath), false);
    }
    const ZipEntryNames::Result names = ZipEntryNames::check(directory);
    directory.close();
    if (names.verdict == ZipEntryNames::Refused)
        return refuse(names.problem);
    if (names.verdict == ZipEntryNames::Unread)
        return refuse(QStringLiteral("its zip archive cannot be read (%1)").arg(names.problem));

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

    // The entries in contiguous shares, one reader each.
    const quint64 count = names.entries;
    const unsigned readers =
        count < SharedFromEntries ? 1u : WorkerPool::threadsFor(MostReaders);
    std::vector<Share> shares(readers);
    for (unsigned i = 0; i < readers; ++i) {
        shares[i].from = count * i / readers;
        shares[i].to = count * (i + 1) / readers;
    }
    shares.back().to = ~quint64(0) >> 1; // the last one reads on to the archive's end
    std::atomic<quint64> stopBefore{~quint64(0)};
    {
        WorkerPool pool(readers - 1, readers);
        for (Share &share : shares) {
            pool.add([&plan, &share, &stopBefore](const WorkerPool::Context &) {
                readShare(plan, share, stopBefore);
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
        if (source.size == 0) {
            qWarning().noquote()
                << QStringLiteral("%1 is not an encrypted file: it is empty").arg(sourcePath);
        } else if (source.size % 16 != 0) {
            qWarning().noquote() << QStringLiteral("%1 is not an encrypted file: its %2 bytes are "
                                                   "not a whole number of 16-byte blocks")
                                        .arg(sourcePath)
                                        .arg(source.size);
        } else {
            qWarning().noquote() << QStringLiteral("%1 is not an encrypted file for this key and "
                                                   "IV: its last block does not end in whole "
                                                   "padding (1 to 16 bytes, each holding the count)")
                                        .arg(sourcePath);
        }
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
