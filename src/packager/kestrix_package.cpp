#include "kestrix.h"

#include "backgroundremoval.h"
#include "environmentnumber.h"
#include "filetree.h"
#include "interruption.h"
#include "jsonfile.h"
#include "jsonreader.h"
#include "scratchdir.h"
#include "tempfileremover.h"
#include "userpaths.h"

#include <QDebug>
#include <QFileInfo>
#include <QScopeGuard>
#include <QVariant>

#include <filesystem>
#include <memory>
#include <limits>
#include <optional>
#include <system_error>

namespace {

const QString PackagingPrefix = QStringLiteral("._packaging-");
const QString ArchivePrefix = QStringLiteral("._archive-");
const QString PackagePrefix = QStringLiteral("._package-");

// Gives the new package at `replacement` the permission bits of the package at `original`
// that it is about to replace; nothing to do when there is none yet.
bool keepPermissions(const QString &original, const QString &replacement, QString *error)
{
    std::error_code code;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(QFile::encodeName(original).toStdString(), code);
    if (code || status.type() != std::filesystem::file_type::regular)
        return true;
    std::filesystem::permissions(QFile::encodeName(replacement).toStdString(),
                                 status.permissions(), std::filesystem::perm_options::replace,
                                 code);
    if (code)
        *error = QString::fromLocal8Bit(code.message().c_str());
    return !code;
}

} // namespace

QString Kestrix::packagePath(const QString &appPath)
{
    QDir parent(QDir::cleanPath(QDir(appPath).absolutePath()));
    const QString name = parent.dirName();
    parent.cdUp();
    return parent.absoluteFilePath(name + QStringLiteral(".vellapp"));
}

void Kestrix::package(QDir appDir)
{
    QFile packageFile(packagePath(appDir.absolutePath()));
    packageTo(appDir, packageFile);
}

void Kestrix::packageTo(QDir appDir, QFile &packageFile)
{
    // A bad cipher setting or time stamp fails here, before anything is copied or written.
    requireCipherSettings();
    requireSourceDateEpoch();

    const QString appPath = QDir::cleanPath(appDir.absolutePath());
    QDir dir(appPath);
    const QString name = dir.dirName();
    dir.cdUp();
    const QString parentPath = dir.absolutePath();

    // Only an app that the app model loads is packaged, on every road; it is judged before
    // anything is copied. (A directory that is not there fails its copy below, as it always
    // has.)
    const AppCheck check = QFileInfo(appPath).isDir() ? checkApp(appPath) : AppCheck();
    if (QFileInfo(appPath).isDir() && !check.packaged)
        throw PackagingException(QStringLiteral("Could not package %1: %2").arg(appPath, check.cause));

    const QFileInfo packageInfo(packageFile);
    const QString packagePath = packageInfo.absoluteFilePath();
    requirePackagePath(packagePath);

    // The working directory is a fresh one of the engine's own beside the app, so that
    // nothing of the user's (a folder that happens to bear the name) is ever worked in or
    // removed, and two runs in one folder never meet. It goes on every way out.
    const ScratchDir packagingDir(parentPath, PackagingPrefix);
    if (!packagingDir.isValid()) {
        throw PackagingException(QStringLiteral("Could not package %1: %2.")
                                     .arg(appPath, packagingDir.errorString()));
    }
    const QString workingCopy = packagingDir.path() + QDir::separator() + name;
    // Verification lets the working copy go as soon as it has compared it, while it removes
    // its own unpacked tree: the two largest trees of the run go at the same time. Whatever
    // is left of it then goes with the working directory.
    BackgroundRemoval workingCopyRemoval(workingCopy, FileTree::MakeRemovable);

    if (!copyDir(appPath, workingCopy)) {
        throw PackagingException(
            QStringLiteral("Could not copy source to working copy at %1").arg(workingCopy));
    }
    // From here on, messages about the working copy's files name the app's own.
    const UserPaths::Scope workingCopyNames(workingCopy, appPath);

    if (check.sourcesEncrypted) {
        const bool inScratch = m_inScratch;
        m_inScratch = true;
        const auto restore = qScopeGuard([this, inScratch] { m_inScratch = inScratch; });
        encryptPyFiles(workingCopy);
    }

    // The archive is made in a directory of its own, never beside the app where a file of
    // the user's could be in its way.
    ScratchDir archiveDir(packagingDir.path(), ArchivePrefix);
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
    ScratchDir packageDir(packageInfo.absolutePath(), PackagePrefix);
    if (!packageDir.isValid()) {
        throw PackagingException(QStringLiteral("Could not write the package %1: %2.")
                                     .arg(packagePath, packageDir.errorString()));
    }
    QFile newPackage(packageDir.filePath(packageInfo.fileName()));
    // The app folder inside the new package is the working copy, zipped: what verification
    // finds wrong in it is named as the app's file.
    const UserPaths::Scope packagedAppNames(
        QFileInfo(newPackage).absoluteFilePath() + QLatin1Char('/') + name, appPath);

    encryptArchive(zipFile, newPackage);

    QString verifyCause;
    if (!verifyPackage(newPackage, workingCopy, &verifyCause, &workingCopyRemoval, appPath)) {
        qWarning().noquote() << QStringLiteral("verification failed on %1: %2")
                                    .arg(packagePath, verifyCause);
        throw PackagingException(QStringLiteral("Verification failed!"));
    }

    newPackage.close();
    packageFile.close();
    installPackage(newPackage.fileName(), packagePath);
    packageFile.open(QIODevice::ReadOnly);
}

void Kestrix::requirePackagePath(const QString &packagePath)
{
    // Only a plain file at the package's path is ever replaced: nothing is written through a
    // link, into a device, or in place of a directory.
    if (FileTree::isPlainFileOrFree(packagePath))
        return;
    const QFileInfo packageInfo(packagePath);
    const QString what = packageInfo.isSymLink() ? QStringLiteral("a symbolic link")
                         : packageInfo.isDir()   ? QStringLiteral("a directory")
                                                 : QStringLiteral("not a plain file");
    throw PackagingException(
        QStringLiteral("Could not write the package %1: it is %2, which is left as it is.")
            .arg(packagePath, what));
}

void Kestrix::installPackage(const QString &newPackagePath, const QString &packagePath)
{
    requirePackagePath(packagePath);
    const QFileInfo packageInfo(packagePath);
    QString source = newPackagePath;
    // A package finished on another file system (the temporary directory) is copied beside
    // its place first, so that it takes the place of an old one in one rename.
    std::unique_ptr<ScratchDir> copyDir;
    if (QFileInfo(newPackagePath).absolutePath() != packageInfo.absolutePath()) {
        copyDir.reset(new ScratchDir(packageInfo.absolutePath(), PackagePrefix));
        if (!copyDir->isValid()) {
            throw PackagingException(QStringLiteral("Could not write the package %1: %2.")
                                         .arg(packagePath, copyDir->errorString()));
        }
        source = copyDir->filePath(packageInfo.fileName());
        QString copyError;
        if (!FileTree::copyFile(newPackagePath, source, &copyError)) {
            throw PackagingException(QStringLiteral("Could not write the package %1: %2")
                                         .arg(packagePath, copyError));
        }
    }
    // The last moment at which a cancel still leaves everything as it was.
    if (Interruption::isRequested()) {
        throw PackagingException(QStringLiteral("Could not write the package %1: %2")
                                     .arg(packagePath, Interruption::message()));
    }
    QString replaceError;
    if (!keepPermissions(packagePath, source, &replaceError)
        || !FileTree::replaceFile(source, packagePath, &replaceError)) {
        throw PackagingException(QStringLiteral("Could not write the package %1: %2")
                                     .arg(packagePath, replaceError));
    }
}

void Kestrix::requireSourceDateEpoch()
{
    // The zip program refuses the same values, but only once the app has been copied.
    std::optional<qint64> seconds;
    QString error;
    if (!EnvironmentNumber::read("SOURCE_DATE_EPOCH", 0, std::numeric_limits<qint64>::max(),
                                 &seconds, &error)) {
        throw PackagingException(error);
    }
}
