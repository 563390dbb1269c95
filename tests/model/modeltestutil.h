#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtTest>

// Creates the directory base/relativePath (with its parents) and, unless manifest is null,
// writes manifest.json into it. Answers the directory.
inline QDir makeAppDir(const QDir &base, const QString &relativePath, const QByteArray &manifest)
{
    const QString path = base.absoluteFilePath(relativePath);
    if (!QDir().mkpath(path))
        qFatal("cannot create %s", qPrintable(path));
    if (!manifest.isNull()) {
        QFile file(QDir(path).absoluteFilePath(QStringLiteral("manifest.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(manifest) != manifest.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
    return QDir(path);
}

// Writes an empty file (with its parent directories); true when it is there.
[[nodiscard]] inline bool touchFile(const QString &path)
{
    return writeFile(path, QByteArray());
}
