#include "scratchdir.h"

#include "kestrix.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace {

// Gives the owner full access to every real directory of the tree, links left alone.
void makeTreeRemovable(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir())
        return;
    const QFileDevice::Permissions owner =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if ((info.permissions() & owner) != owner)
        QFile::setPermissions(path, info.permissions() | owner);
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries)
        makeTreeRemovable(entry.absoluteFilePath());
}

} // namespace

ScratchDir::ScratchDir(const QString &parentPath, const QString &prefix)
{
    const QDir parent(parentPath);
    const QString name = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_path = parent.absoluteFilePath(name);
    // mkdir fails on an existing entry, so the directory is always a new one of ours.
    m_valid = parent.mkdir(name);
    if (!m_valid) {
        m_errorString = QStringLiteral("could not create the scratch directory %1").arg(m_path);
        if (!QFileInfo(parentPath).isDir()) {
            m_errorString += QStringLiteral(" because %1 is not a directory")
                                 .arg(parent.absolutePath());
        }
    }
}

ScratchDir::~ScratchDir()
{
    if (m_valid)
        removeTree(m_path);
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

bool ScratchDir::removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isSymLink() && !info.exists())
        return true;
    if (!info.isSymLink() && !info.isDir()) {
        QFile::remove(path);
    } else if (!Kestrix::removeDir(path)) {
        // Read-only folders (as an archive may hold them) keep their entries until they
        // are made writable.
        makeTreeRemovable(path);
        Kestrix::removeDir(path);
    }
    const QFileInfo after(path);
    return !after.isSymLink() && !after.exists();
}
