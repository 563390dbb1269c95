#include "tempfileremover.h"

#include <QDebug>
#include <QFileInfo>

TempFileRemover::TempFileRemover(QFile &file)
    : m_file(QFileInfo(file).absoluteFilePath())
{
}

TempFileRemover::~TempFileRemover()
{
    // The space after "remove" and the one the debug stream adds make two: the wording is
    // part of the program's published messages and is matched exactly.
    if (m_file.exists() && !m_file.remove())
        qWarning() << "could not remove " << m_file.fileName();
}
