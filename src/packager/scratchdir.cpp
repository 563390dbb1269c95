/*
 * The constructor makes one directory and keeps the outcome in m_valid, which decides whether the
 * destructor removes anything. The paths are answered even after a failure, so isValid() comes
 * first.
 */
#include "scratchdir.h"

#include "filetree.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

ScratchDir::ScratchDir(const QString &parentPath, const QString &prefix)
{
    const QDir parent(parentPath);
    const QString name = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_path = parent.absoluteFilePath(name);
    // mkdir fails on an existing entry, so the directory is always a new one of ours.
    m_valid = parent.mkdir(name);
    if (!m_valid) {
        m_errorString = QStringLiteral("could not create the scratch directory %1").arg(m_path);
        // QDir::mkdir makes no missing parents, so an absent parent is named as the cause.
        if (!QFileInfo(parentPath).isDir()) {
            m_errorString += QStringLiteral(" because %1 is not a directory")
                                 .arg(parent.absolutePath());
        }
    }
}

ScratchDir::~ScratchDir()
{
    // After a failed mkdir, whatever lies at m_path is not ours to remove.
    if (m_valid)
        FileTree::removeTree(m_path, FileTree::RemoveFile | FileTree::MakeRemovable);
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
