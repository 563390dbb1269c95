#pragma once

// Files, trees and test data for every test program; Qt Core only.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

// Writes `content` to `path`, replacing what was there and creating the missing directories
// on the way. True when every byte reached the file.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size() && file.flush();
}

// The bytes of the file at `path`, or "<unreadable>" when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Everything below `root`, hidden entries included, links not followed: relative path ->
// "dir", "link -> target" or the file's bytes. With `withModes`, directories and files carry
// their permissions too: "dir <mode>", "file <mode>: <bytes>". Two equal snapshots mean an
// unchanged tree.
inline QMap<QString, QByteArray> snapshot(const QString &root, bool withModes = false)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(it.filePath());
        const QByteArray mode = QByteArray::number(int(info.permissions()), 16);
        if (info.isSymLink())
            result.insert(relative, "link -> " + QFile::symLinkTarget(it.filePath()).toUtf8());
        else if (info.isDir())
            result.insert(relative, withModes ? "dir " + mode : QByteArray("dir"));
        else if (withModes)
            result.insert(relative, "file " + mode + ": " + readFile(it.filePath()));
        else
            result.insert(relative, readFile(it.filePath()));
    }
    return result;
}

// Every entry below `root` that is not a directory of its own (files, and links of any kind,
// which are not followed), as paths relative to root, sorted.
inline QStringList filesBelow(const QString &root)
{
    QStringList result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isDir() || it.fileInfo().isSymLink())
            result << base.relativeFilePath(it.filePath());
    }
    result.sort();
    return result;
}

// Every symbolic link below `root`, as paths relative to it, sorted.
inline QStringList linksBelow(const QString &root)
{
    QStringList result;
    const QStringList files = filesBelow(root);
    for (const QString &file : files) {
        if (QFileInfo(root + QLatin1Char('/') + file).isSymLink())
            result << file;
    }
    return result;
}

// The entries of the directory itself, hidden ones included, sorted by name.
inline QStringList entriesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                               | QDir::NoDotAndDotDot);
}

// Writes every file of `tree` (relative path -> bytes) below root, making the directories on
// the way. True when every file was written.
inline bool makeTree(const QString &root, const QMap<QString, QByteArray> &tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (!writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// Every file below root, hidden ones included, by its path relative to root: the tree that
// makeTree writes.
inline QMap<QString, QByteArray> readTree(const QString &root)
{
    QMap<QString, QByteArray> tree;
    const QStringList files = filesBelow(root);
    for (const QString &file : files)
        tree.insert(file, readFile(root + QLatin1Char('/') + file));
    return tree;
}

// `size` bytes drawn from `random`.
inline QByteArray randomBytes(int size, QRandomGenerator &random)
{
    QByteArray data(size, '\0');
    for (char &c : data)
        c = char(random.bounded(256));
    return data;
}

// `size` bytes from a generator seeded with `seed`: the same bytes on every run.
inline QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    return randomBytes(size, random);
}

// Writes a file of `mebibytes` MiB at `path` without holding it in memory: pieces of 1 MiB
// drawn from a generator seeded with `seed`, each piece numbered so that no two are alike.
// True when every byte reached the file.
inline bool writeLargeFile(const QString &path, int mebibytes, quint32 seed)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator random(seed);
    QByteArray piece(1 << 20, '\0');
    random.fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
    for (int i = 0; i < mebibytes; ++i) {
        const QByteArray number = QByteArray::number(i);
        piece.replace(0, number.size(), number);
        if (file.write(piece) != piece.size())
            return false;
    }
    return file.flush();
}

// Like snapshot(root, true), for trees too large to hold: a file is its size, permissions
// and the SHA-256 of its bytes. Two equal fingerprints mean an unchanged tree.
inline QMap<QString, QByteArray> fingerprint(const QString &root)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(it.filePath());
        const QByteArray mode = QByteArray::number(int(info.permissions()), 16);
        if (info.isSymLink()) {
            result.insert(relative, "link -> " + QFile::symLinkTarget(it.filePath()).toUtf8());
        } else if (info.isDir()) {
            result.insert(relative, "dir " + mode);
        } else {
            QFile file(it.filePath());
            QCryptographicHash hash(QCryptographicHash::Sha256);
            const bool read = file.open(QIODevice::ReadOnly) && hash.addData(&file);
            result.insert(relative, "file " + mode + " " + QByteArray::number(info.size()) + " "
                                        + (read ? hash.result().toHex() : "<unreadable>"));
        }
    }
    return result;
}
