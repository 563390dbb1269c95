#include "kestrix.h"

#include "assetchecksum.h"
#include "filetree.h"
#include "scratchdir.h"
#include "tempfileremover.h"

#include <QDebug>
#include <QDirIterator>
#include <QFileInfo>

namespace {

const QString UnpackPrefix = QStringLiteral("._unpack-");
const QString VerificationDirName = QStringLiteral("._verification");

// Every entry of `dir`, hidden and system ones included.
QFileInfoList allEntries(const QString &dir)
{
    return QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                       | QDir::NoDotAndDotDot,
                                   QDir::Name);
}

// The one app directory that a package extracted into `extractDir`. A package of ours holds
// exactly one top-level folder and no links; anything else is refused before it can reach
// the target directory.
QString extractedApp(const QString &packagePath, const QString &extractDir)
{
    const QFileInfoList top = allEntries(extractDir);
    if (top.isEmpty()) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not unpackage %1: the package holds no app directory.")
                .arg(packagePath));
    }
    if (top.size() > 1) {
        QStringList names;
        for (const QFileInfo &entry : top)
            names.append(entry.fileName());
        throw Kestrix::PackagingException(
            QStringLiteral("Could not unpackage %1: the package holds %2 top-level entries "
                           "(%3) instead of one app directory.")
                .arg(packagePath)
                .arg(top.size())
                .arg(names.join(QStringLiteral(", "))));
    }
    const QFileInfo app = top.first();
    if (app.isSymLink()) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not unpackage %1: its top-level entry %2 is a symbolic link.")
                .arg(packagePath, app.fileName()));
    }
    if (!app.isDir()) {
        throw Kestrix::PackagingException(
            QStringLiteral("Could not unpackage %1: its top-level entry %2 is not a directory.")
                .arg(packagePath, app.fileName()));
    }
    QDirIterator it(app.absoluteFilePath(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isSymLink()) {
            const QString inside = QDir(extractDir).relativeFilePath(it.filePath());
            throw Kestrix::PackagingException(
                QStringLiteral("Could not unpackage %1: it holds the symbolic link %2.")
                    .arg(packagePath, inside));
        }
    }
    return app.absoluteFilePath();
}

} // namespace

void Kestrix::unpackage(QFile &package, bool forRuntime)
{
    unpackageTo(package, QFileInfo(package).absoluteDir(), forRuntime);
}

void Kestrix::unpackageTo(QFile &package, QDir targetDir, bool forRuntime)
{
    const QString packagePath = QFileInfo(package).absoluteFilePath();
    const QString targetPath = targetDir.absolutePath();

    // Everything happens in a fresh directory of our own inside the target: the decrypted
    // archive in it, the extraction in a folder of its own beside the archive. Only the
    // finished app directory leaves it, and only for a name that is free in the target.
    ScratchDir scratch(targetPath, UnpackPrefix);
    if (!scratch.isValid()) {
        throw PackagingException(QStringLiteral("Could not unpackage %1: %2.")
                                     .arg(packagePath, scratch.errorString()));
    }

    QFile zipFile(scratch.filePath(QFileInfo(package).baseName() + QStringLiteral(".zip")));
    TempFileRemover zipRemover(zipFile);
    decryptFile(package, zipFile);
    zipFile.close();

    const QString extractDir = scratch.filePath(QStringLiteral("content"));
    if (!QDir().mkdir(extractDir)) {
        throw PackagingException(QStringLiteral("Could not unpackage %1: could not create %2.")
                                     .arg(packagePath, extractDir));
    }
    // The trailing space comes before the tool's text: the wording is part of the program's
    // published messages and is matched exactly.
    if (!unzip(zipFile, QDir(extractDir)))
        throw PackagingException(QStringLiteral("Could not unzip! ") + lastError);

    const QString app = extractedApp(packagePath, extractDir);
    const QString destination = QDir(targetPath).absoluteFilePath(QFileInfo(app).fileName());
    const QFileInfo existing(destination);
    if (existing.exists() || existing.isSymLink()) {
        throw PackagingException(
            QStringLiteral("Could not unpackage %1: %2 already exists and was left as it is.")
                .arg(packagePath, destination));
    }
    // Should an entry of that name have appeared meanwhile, the rename fails rather than
    // replace it (QDir::rename never overwrites).
    if (!QDir().rename(app, destination)) {
        throw PackagingException(
            QStringLiteral("Could not unpackage %1: could not move the app to %2.")
                .arg(packagePath, destination));
    }

    if (!forRuntime && appLanguage(QDir(destination)) == LanguagePython)
        decryptPyFiles(destination);
}

bool Kestrix::verify(QFile &package)
{
    const QString packagePath = QFileInfo(package).absoluteFilePath();
    const QString verificationDir =
        QFileInfo(package).absoluteDir().absoluteFilePath(VerificationDirName);

    // What an interrupted run left behind would stand in the way.
    FileTree::removeTree(verificationDir, FileTree::RemoveFile | FileTree::MakeRemovable);
    QDir().mkdir(verificationDir);

    // The package was just written through this QFile; read it afresh.
    package.close();
    package.open(QIODevice::ReadOnly);

    bool result = true;
    m_lastVerifyError.clear();
    Kestrix unpacker;
    try {
        unpacker.unpackageTo(package, QDir(verificationDir), false);
    } catch (const VellException &e) {
        qWarning().nospace() << "verification failed on " << packagePath << ": " << e.message();
        m_lastVerifyError = e.message();
        result = false;
    }

    // Image assets directly in the verification directory must carry a good checksum.
    const QDir images(QDir(verificationDir).absoluteFilePath(QStringLiteral("assets/images")));
    if (result && images.exists()) {
        const QStringList entries = images.entryList(
            QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        for (const QString &entry : entries) {
            const QString imagePath = images.absoluteFilePath(entry);
            if (!verifyFileCrc(imagePath, verificationDir)) {
                m_lastVerifyError = QStringLiteral("The image %1 failed its checksum check.")
                                        .arg(imagePath);
                result = false;
                break;
            }
        }
    }

    FileTree::removeTree(verificationDir, FileTree::RemoveFile | FileTree::MakeRemovable);
    return result;
}

QString Kestrix::lastVerifyError() const
{
    return m_lastVerifyError;
}
