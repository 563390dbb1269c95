#include "kestrix.h"

#include "filetree.h"
#include "progress.h"

#include <QDebug>

Kestrix::PackagingException::PackagingException(const QString &message)
    : VellException(message)
{
}

Kestrix::Kestrix(QObject *parent)
    : QObject(parent)
{
}

bool Kestrix::copyDir(QString from, QString to)
{
    // The callers report a failed copy with texts of their own; the cause (which entry, and
    // why) goes to the warning channel.
    const Progress::PhaseScope phase(Progress::Copying);
    QString cause;
    if (FileTree::copyTree(from, to, &cause))
        return true;
    qWarning().noquote() << cause;
    return false;
}

bool Kestrix::removeDir(QString path)
{
    return FileTree::removeTree(path);
}
