#include "kestrix.h"

#include "scratchdir.h"
#include "tempfileremover.h"

#include <QFileInfo>

namespace {

const QString PackagingDirName = QStringLiteral("._packaging");
const QString ArchivePrefix = QStringLiteral("._archive-");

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

    // A working copy left by an earlier failed run would make the copy refuse to overwrite.
    ScratchDir::removeTree(workingCopy);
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
    if (!zip(QDir(workingCopy), zipFile))
        throw PackagingException(QStringLiteral("Could not zip file! ") + lastError);

    encryptFile(zipFile, packageFile);
    zipFile.close();
    if (!packageFile.flush()) {
        throw PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                     .arg(QFileInfo(packageFile).absoluteFilePath(),
                                          packageFile.errorString()));
    }

    if (!verify(packageFile))
        throw PackagingException(QStringLiteral("Verification failed!"));

    ScratchDir::removeTree(packagingDir);
}
