#include "kestrix.h"

#include "filetree.h"
#include "scratchdir.h"
#include "tempfileremover.h"

#include <QFileInfo>

#include <optional>

namespace {

const QString PackagingDirName = QStringLiteral("._packaging");
const QString ArchivePrefix = QStringLiteral("._archive-");
const QString PackagePrefix = QStringLiteral("._package-");

} // namespace

void Kestrix::package(QDir appDir)
{
    QDir parent(QDir::cleanPath(appDir.absolutePath()));
    const QString name = parent.dirName();
    parent.cdUp();
    QFile packageFile(parent.absoluteFilePath(name + QStringLiteral(".vellapp")));
    packageTo(appDir, packageFile);
}

void Kestrix::packageTo(QDir appDir, QFile &packageFile)
{
    const QString appPath = QDir::cleanPath(appDir.absolutePath());
    QDir dir(appPath);
    const QString name = dir.dirName();

    dir.cdUp();
    const QString parentPath = dir.absolutePath();
    dir.mkdir(PackagingDirName); // an existing one is fine; a failure shows in the copy
    const QString separator = QDir::separator();
    const QString packagingDir = parentPath + separator + PackagingDirName;
    const QString workingCopy = packagingDir + separator + name;

    // The working directory is the engine's own. Something else planted under its name (a
    // link to another directory, a file, or the app itself when that is its name) would
    // have the stale-copy removal and the clean-up below work on it, so packaging stops
    // there instead.
    const QFileInfo packagingInfo(packagingDir);
    // (When nothing could be made there at all, the copy below fails with its own message.)
    if (packagingInfo.isSymLink() || (packagingInfo.exists() && !packagingInfo.isDir())
        || QDir::cleanPath(packagingDir) == appPath) {
        throw PackagingException(
            QStringLiteral("Could not make the working directory %1: something that is not "
                           "a directory of ours is in its way.")
                .arg(packagingDir));
    }

    // A working copy left by an earlier failed run would make the copy refuse to overwrite.
    FileTree::removeTree(workingCopy, FileTree::RemoveFile | FileTree::MakeRemovable);
    if (!copyDir(appPath, workingCopy)) {
        throw PackagingException(
            QStringLiteral("Could not copy source to working copy at %1").arg(workingCopy));
    }

    if (appLanguage(QDir(workingCopy)) == LanguagePython)
        encryptPyFiles(workingCopy);

    // The archive is made in a fresh directory of the engine's own, never beside the app
    // where a file of the user's could be in its way.
    ScratchDir archiveDir(packagingDir, ArchivePrefix);
    if (!archiveDir.isValid()) {
        throw PackagingException(QStringLiteral("Could not zip file! The archive needs a "
                                                "directory of its own, but %1.")
                                     .arg(archiveDir.errorString()));
    }
    QFile zipFile(archiveDir.filePath(name + QStringLiteral(".zip")));
    TempFileRemover zipRemover(zipFile);
    // "zip file" though a directory is zipped, and a trailing space before the tool's text:
    // the wording is part of the program's published messages and is matched exactly.
    if (!zip(QDir(workingCopy), zipFile))
        throw PackagingException(QStringLiteral("Could not zip file! ") + lastError);

    // The new package is written and verified apart, beside the package file, and only a
    // verified one takes its place: a failed run never costs the user an earlier package.
    // (A device, a link or the like at the package's path is written through, as it is.)
    const QFileInfo packageInfo(packageFile);
    const QString packagePath = packageInfo.absoluteFilePath();
    const bool apart = FileTree::isPlainFileOrFree(packagePath);
    std::optional<ScratchDir> packageDir;
    QFile newPackage;
    if (apart) {
        packageDir.emplace(packageInfo.absolutePath(), PackagePrefix);
        if (!packageDir->isValid()) {
            throw PackagingException(QStringLiteral("Could not write the package %1: %2.")
                                         .arg(packagePath, packageDir->errorString()));
        }
        newPackage.setFileName(packageDir->filePath(packageInfo.fileName()));
    }
    QFile &written = apart ? newPackage : packageFile;

    encryptFile(zipFile, written);
    zipFile.close();
    // encryptFile flushed the file; what the system reports on closing it is the last
    // chance to hear of a failed write.
    written.close();
    if (written.error() != QFileDevice::NoError) {
        throw PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                     .arg(QFileInfo(written).absoluteFilePath(),
                                          written.errorString()));
    }

    if (!verify(written))
        throw PackagingException(QStringLiteral("Verification failed!"));

    if (apart) {
        newPackage.close();
        packageFile.close();
        QString replaceError;
        if (!FileTree::replaceFile(newPackage.fileName(), packagePath, &replaceError)) {
            throw PackagingException(QStringLiteral("Could not write the package %1: %2")
                                         .arg(packagePath, replaceError));
        }
        packageFile.open(QIODevice::ReadOnly);
    }

    FileTree::removeTree(packagingDir, FileTree::RemoveFile | FileTree::MakeRemovable);
}
