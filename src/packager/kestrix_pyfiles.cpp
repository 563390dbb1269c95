#include "kestrix.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>

namespace {

const QString PySuffix = QStringLiteral(".py");
const QString EpySuffix = QStringLiteral(".epy");

// The files of `dir` whose whole name matches `pattern` (letter case ignored), links,
// hidden and system entries left out, in name order without regard to letter case.
QFileInfoList matchingFiles(const QDir &dir, const QString &pattern)
{
    return dir.entryInfoList(QStringList{pattern}, QDir::Files | QDir::NoSymLinks,
                             QDir::Name | QDir::IgnoreCase);
}

// The real subdirectories of `dir`: no links, no hidden ones, no "." and "..".
QFileInfoList subdirectories(const QDir &dir)
{
    return dir.entryInfoList(QStringList{QStringLiteral("*")},
                             QDir::AllDirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                             QDir::Name | QDir::IgnoreCase);
}

// The converted file's path: the source's base name (up to its first ".") and `suffix`,
// in the source's directory.
QString convertedPath(const QFileInfo &source, const QString &suffix)
{
    return source.absoluteDir().absoluteFilePath(source.baseName() + suffix);
}

// Two sources of one directory that would be converted to the same file (a.b.py and a.c.py
// both to a.epy) would overwrite each other's result after the first source is gone, so
// the whole directory is refused before anything in it is converted.
void refuseCollisions(const QFileInfoList &sources, const QString &suffix, const QString &verb)
{
    QHash<QString, QString> sourceOf;
    for (const QFileInfo &source : sources) {
        const QString target = convertedPath(source, suffix);
        const auto earlier = sourceOf.constFind(target);
        if (earlier != sourceOf.constEnd()) {
            throw Kestrix::PackagingException(
                QStringLiteral("Could not %1 %2 and %3: both would become %4")
                    .arg(verb, earlier.value(), source.absoluteFilePath(), target));
        }
        sourceOf.insert(target, source.absoluteFilePath());
    }
}

// Makes sure the converted file is completely on disk before its source may go.
void finishWriting(QFile &output)
{
    const bool flushed = output.flush();
    output.close();
    if (!flushed || output.error() != QFileDevice::NoError) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not finish writing %1: %2")
                .arg(QFileInfo(output).absoluteFilePath(), output.errorString()));
    }
}

} // namespace

void Kestrix::encryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    const QDir dir(path);

    const QFileInfoList sources = matchingFiles(dir, QStringLiteral("*") + PySuffix);
    refuseCollisions(sources, EpySuffix, QStringLiteral("encrypt"));

    // Compiled files never reach a package.
    const QFileInfoList compiled = matchingFiles(dir, QStringLiteral("*.pyc"));
    for (const QFileInfo &info : compiled)
        QFile::remove(info.absoluteFilePath());

    for (const QFileInfo &info : sources) {
        QFile source(info.absoluteFilePath());
        encryptPyFile(source);
    }

    const QFileInfoList dirs = subdirectories(dir);
    for (const QFileInfo &info : dirs)
        encryptPyFiles(info.absoluteFilePath());
}

void Kestrix::encryptPyFile(QFile &file)
{
    const QFileInfo info(file);
    QFile output(convertedPath(info, EpySuffix));
    encryptFile(file, output);
    finishWriting(output);

    // Only now that the encrypted file is complete may the source go.
    if (!file.remove())
        qWarning() << "could not remove" << info.absoluteFilePath();
}

void Kestrix::decryptPyFiles(QString path)
{
    if (!QFileInfo(path).isDir())
        return;
    const QDir dir(path);
    const QString pattern = QStringLiteral("*%1").arg(EpySuffix);

    const QFileInfoList sources = matchingFiles(dir, pattern);
    refuseCollisions(sources, PySuffix, QStringLiteral("decrypt"));

    for (const QFileInfo &info : sources) {
        QFile input(info.absoluteFilePath());
        QFile output(convertedPath(info, PySuffix));
        decryptFile(input, output);
        finishWriting(output);

        // Only now that the decrypted file is complete may the encrypted one go. "couldn't",
        // unlike the encrypting side's "could not": the wording is part of the program's
        // published messages and is matched exactly.
        if (!input.remove())
            qWarning() << "couldn't remove" << input.fileName();
    }

    const QFileInfoList dirs = subdirectories(dir);
    for (const QFileInfo &info : dirs)
        decryptPyFiles(info.absoluteFilePath());
}
