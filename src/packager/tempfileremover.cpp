/*
 * Deletes a file on destruction through its absolute path, only warning when that fails.
 */
#include "tempfileremover.h"

#include <QDebug>
#include <QFileInfo>

TempFileRemover::TempFileRemover(QFile &file)
    : m_file(QFileInfo(file).absoluteFilePath())
{
}

TempFileRemover::~TempFileRemover()
{
    if (m_file.exists() && !m_file.remove())
        qWarning() << "could not remove " << m_file.fileName();
}
