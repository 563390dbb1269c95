#include "kestrix.h"

#include "filetree.h"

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
    return FileTree::copyTree(from, to);
}

bool Kestrix::removeDir(QString path)
{
    return FileTree::removeTree(path);
}
