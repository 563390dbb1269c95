/*
 * Makes, marks and removes scratch directories, and clears away those that ended processes left
 * behind. The constructor first runs removeLeftovers() for its prefix, then opens the parent and
 * has create() build the directory under a staging name, write the marker and rename the result
 * into place. The destructor removes the tree through that same parent handle, which is therefore
 * kept open for the object's whole life. markerContent() and stagingSuffix() define formats that
 * isLeftover() parses, so writer and reader have to change together.
 */
#include "scratchdir.h"

#include "filetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char MarkerTitle[] = "kestrix scratch directory";
// A marker is a few short lines; anything larger is not one of ours.
constexpr qint64 MarkerMaxSize = 1024;

QByteArray markerContent()
{
    // Each of the three lines ends in a newline, which isLeftover() relies on to tell a complete
    // marker from one cut short.
    return QByteArray(MarkerTitle) + "\npid " + QByteArray::number(QCoreApplication::applicationPid())
           + "\nhost " + QSysInfo::machineHostName().toUtf8() + "\n";
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

ScratchDir::ScratchDir(const QString &parentPath, const QString &prefix)
{
    const QDir parent(parentPath);
    removeLeftovers(parent.absolutePath(), prefix);
    const QString name = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_name = QFile::encodeName(name);
    m_path = parent.absoluteFilePath(name);
    QString reason;
    m_parent = DirectoryHandle::open(parent.absolutePath(), &reason);
    // Never an existing entry, so the directory is always a new one of ours.
    m_valid = m_parent.isOpen() && create(m_parent, m_name, &reason);
    if (!m_valid) {
        m_errorString = QStringLiteral("could not create the scratch directory %1").arg(m_path);
        // Looked at only after the failure, to choose the clearer wording; the system's reason is
        // given when the parent is a directory.
        if (!QFileInfo(parentPath).isDir()) {
            m_errorString += QStringLiteral(" because %1 is not a directory")
                                 .arg(parent.absolutePath());
        } else if (!reason.isEmpty()) {
            m_errorString += QStringLiteral(" (%1)").arg(reason);
        }
    }
}

ScratchDir::~ScratchDir()
{
    // When creation failed, an entry of this name would not be ours, so nothing is removed.
    if (m_valid)
        FileTree::removeTree(m_parent, m_name, FileTree::RemoveFile | FileTree::MakeRemovable);
}

bool ScratchDir::isValid() const
{
    return m_valid;
}

QString ScratchDir::errorString() const
{
    return m_errorString;
}

QString ScratchDir::path() const
{
    return m_path;
}

QString ScratchDir::filePath(const QString &name) const
{
    return m_path + QLatin1Char('/') + name;
}

QString ScratchDir::markerName()
{
    return QStringLiteral(".kestrix-scratch");
}

bool ScratchDir::create(const QString &path, QString *error)
{
    const QFileInfo info(path);
    const DirectoryHandle parent = DirectoryHandle::open(info.absolutePath(), error);
    return parent.isOpen() && create(parent, QFile::encodeName(info.fileName()), error);
}

bool ScratchDir::create(const DirectoryHandle &parent, const QByteArray &name, QString *error)
{
    // The directory is made and marked under a name that names this process, then renamed
    // into place: a run killed at any moment leaves either nothing, a directory whose name
    // says whose it was, or one whose marker says so.
    const QByteArray staging = name + stagingSuffix(QCoreApplication::applicationPid());
    const QByteArray content = markerContent();
    const int at = parent.descriptor();
    // Fails if the staging name already exists, and returns before the cleanup below, so an entry
    // that this call did not make stays untouched.
    if (::mkdirat(at, staging.constData(), S_IRWXU) != 0) {
        *error = systemError(errno);
        return false;
    }
    // The process's umask may only take bits away; the directory has exactly the owner's.
    const int dir =
        ::openat(at, staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;
    if (dir >= 0) {
        ::fchmod(dir, S_IRWXU);
        fd = ::openat(dir, QFile::encodeName(markerName()).constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    }
    bool written = fd >= 0;
    // errno comes from whichever openat failed: the one for the directory, in which case the
    // marker was never tried, or the one for the marker.
    int code = written ? 0 : errno;
    if (written) {
        written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
        if (!written)
            code = errno;
        // Closing can report a write error that came late, so it counts as a failure too, but it
        // does not replace the code of an earlier one.
        if (::close(fd) != 0 && written) {
            written = false;
            code = errno;
        }
    }
    // Never over an existing entry.
    if (written && ::renameat2(at, staging.constData(), at, name.constData(), RENAME_NOREPLACE) != 0) {
        written = false;
        code = errno;
    }
    // The marker goes first because AT_REMOVEDIR takes only an empty directory. The reason is
    // already held in code, so errno from these calls cannot replace it.
    if (!written) {
        if (dir >= 0)
            ::unlinkat(dir, QFile::encodeName(markerName()).constData(), 0);
        ::unlinkat(at, staging.constData(), AT_REMOVEDIR);
    }
    if (dir >= 0)
        ::close(dir);
    if (!written) {
        *error = systemError(code);
        return false;
    }
    return true;
}

QByteArray ScratchDir::stagingSuffix(qint64 pid)
{
    return ".part-" + QByteArray::number(pid);
}

bool ScratchDir::isLeftover(const QString &path)
{
    const QByteArray raw = QFile::encodeName(path);
    struct stat dirInfo;
    // lstat does not follow a link, so a link to a directory is refused here, as is a directory of
    // another user.
    if (::lstat(raw.constData(), &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)
        || dirInfo.st_uid != ::geteuid()) {
        return false;
    }
    const QByteArray markerPath = raw + '/' + QFile::encodeName(markerName());
    // A directory that a killed run made but had not finished marking: its name says whose
    // it was, and it holds no more than a marker begun.
    static const QRegularExpression staging(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.part-(\\d+)$"));
    const QRegularExpressionMatch stagingMatch = staging.match(QFileInfo(path).fileName());
    if (stagingMatch.hasMatch()) {
        bool isNumber = false;
        const qint64 pid = stagingMatch.captured(1).toLongLong(&isNumber);
        // The marker's name begins with a dot, so without the Hidden filter a directory holding it
        // would look empty.
        const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden
                                                         | QDir::System | QDir::NoDotAndDotDot);
        // The round trip through pid_t rejects numbers that do not fit: with 32 bits, 4294967298
        // would turn into process 2. When this test fails, the marker below still decides.
        if (isNumber && pid > 1 && pid == qint64(pid_t(pid))
            && (entries.isEmpty() || entries == QStringList{markerName()})
            && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
            return true;
        }
    }
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO bears the marker's name; the
    // fstat below then rejects it.
    const int fd = ::open(markerPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat markerInfo;
    QByteArray content;
    if (::fstat(fd, &markerInfo) == 0 && S_ISREG(markerInfo.st_mode)
        && markerInfo.st_size <= MarkerMaxSize) {
        char buffer[MarkerMaxSize + 1];
        const ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size > 0)
            content = QByteArray(buffer, int(size));
    }
    ::close(fd);

    const QList<QByteArray> lines = content.split('\n');
    // A whole marker such as "title\npid 4711\nhost box\n" splits into four parts, the last one
    // empty. Cut off after "pid 47" it gives two, so a shortened number is never taken for a
    // process id. Content that could not be read gives a single empty part and fails as well.
    if (lines.size() != 4 || lines.at(0) != MarkerTitle || !lines.at(1).startsWith("pid ")
        || !lines.at(2).startsWith("host ") || !lines.at(3).isEmpty()) {
        return false;
    }
    bool isNumber = false;
    const qint64 pid = lines.at(1).mid(4).toLongLong(&isNumber);
    // kill() gives 0 and negative numbers a meaning for process groups, so they must not reach it.
    if (!isNumber || pid <= 1 || pid != qint64(pid_t(pid)))
        return false;
    // A process id means something only on the host that gave it out.
    if (QString::fromUtf8(lines.at(2).mid(5)) != QSysInfo::machineHostName())
        return false;
    // Signal 0 delivers nothing and only asks whether the process exists. A failure with EPERM
    // means that it runs under another user, so only ESRCH counts as gone.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

void ScratchDir::removeLeftovers(const QString &parentPath, const QString &prefix)
{
    const QStringList names =
        QDir(parentPath).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : names) {
        // An empty prefix matches every name, which leaves isLeftover() as the only test.
        if (!name.startsWith(prefix))
            continue;
        const QString path = parentPath + QLatin1Char('/') + name;
        if (isLeftover(path))
            FileTree::removeTree(path, FileTree::MakeRemovable);
    }
}

bool ScratchDir::removeIfEmpty(const QString &path)
{
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // A directory that is missing, or empty without a marker, gives an empty list and is refused
    // too.
    if (entries != QStringList{markerName()})
        return false;
    // rmdir takes only an empty directory, so the marker has to go first; an entry added in
    // between makes it fail and the answer is false.
    return QFile::remove(path + QLatin1Char('/') + markerName()) && QDir().rmdir(path);
}
