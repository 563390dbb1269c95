#include "kestrix.h"

#include "directoryhandle.h"
#include "extractedtree.h"
#include "filetree.h"
#include "interruption.h"
#include "progress.h"
#include "scratchdir.h"
#include "tempfileremover.h"
#include "userpaths.h"
#include "zipentrynames.h"

#include <QFileInfo>
#include <QScopeGuard>



namespace {

const QString UnpackPrefix = QStringLiteral("._unpack-");

// The one app directory that a package extracted into `extractDir`. A package of ours holds
// exactly one top-level folder, nothing below it but folders and plain files, and names that
// are valid text; anything else is refused before it can reach the target directory.
QString extractedApp(const QString &packagePath, const QString &extractDir)
{
    const auto refuse = [&packagePath](const QString &why) {
        return Kestrix::PackagingException(
            QStringLiteral("Could not unpackage %1: %2.").arg(packagePath, why));
    };
    QList<QByteArray> top;
    QString problem;
    if (!ExtractedTree::topLevel(extractDir, &top, &problem))
        throw refuse(problem);
    if (top.isEmpty())
        throw refuse(QStringLiteral("the package holds no app directory"));
    if (top.size() > 1) {
        QStringList names;
        for (const QByteArray &entry : top)
            names.append(FileTree::escapedName(entry));
        throw refuse(QStringLiteral("the package holds %1 top-level entries (%2) instead of one "
                                    "app directory")
                         .arg(top.size())
                         .arg(names.join(QStringLiteral(", "))));
    }
    const QString name = FileTree::escapedName(top.first());
    const QFileInfo app(extractDir + QLatin1Char('/') + QFile::decodeName(top.first()));
    if (ExtractedTree::isValidText(top.first())) {
        if (app.isSymLink())
            throw refuse(QStringLiteral("its top-level entry %1 is a symbolic link").arg(name));
        if (!app.isDir())
            throw refuse(QStringLiteral("its top-level entry %1 is not a directory").arg(name));
    }
    problem = ExtractedTree::firstProblem(extractDir, top.first());
    if (!problem.isEmpty())
        throw refuse(problem);
    return app.absoluteFilePath();
}

} // namespace

void Kestrix::unpackage(QFile &package, bool forRuntime)
{
    unpackageTo(package, QFileInfo(package).absoluteDir(), forRuntime);
}

void Kestrix::unpackageTo(QFile &package, QDir targetDir, bool forRuntime)
{
    const Progress::PhaseScope phase(Progress::Unpacking);
    requireCipherSettings();
    const QString packagePath = QFileInfo(package).absoluteFilePath();
    const QString targetPath = targetDir.absolutePath();

    // Everything happens in a fresh directory of our own inside the target: the decrypted
    // archive in it, the extraction in a folder of its own beside the archive, the decryption
    // of the Python sources there too. Only the finished app directory leaves it, and only
    // for a name that is free in the target, so a failed or interrupted run never leaves a
    // half-made app behind.
    ScratchDir scratch(targetPath, UnpackPrefix);
    if (!scratch.isValid()) {
        throw PackagingException(QStringLiteral("Could not unpackage %1: %2.")
                                     .arg(packagePath, scratch.errorString()));
    }

    // The target as it is now: the app is moved into this directory, whatever its path leads
    // to by then, and only from the scratch directory inside it.
    QString targetError;
    const DirectoryHandle target = DirectoryHandle::open(targetPath, &targetError);
    if (!target.isOpen()) {
        throw PackagingException(
            QStringLiteral("Could not unpackage %1: %2.").arg(packagePath, targetError));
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
    // What is extracted here is the app as it will appear in the target directory: messages
    // name it so.
    const UserPaths::Scope contentNames(extractDir, targetPath);
    // A package holding a name that unzip would change is refused here, naming the package.
    const QString zipPath = QFileInfo(zipFile).absoluteFilePath();
    const ZipEntryNames::Result names = ZipEntryNames::check(zipPath);
    if (names.verdict == ZipEntryNames::Refused) {
        throw PackagingException(
            QStringLiteral("Could not unpackage %1: %2.").arg(packagePath, names.problem));
    }
    // The trailing space comes before the tool's text: the wording is part of the program's
    // published messages and is matched exactly.
    if (!extract(zipPath, QDir(extractDir), names))
        throw PackagingException(QStringLiteral("Could not unzip! ") + lastError);

    const QString app = extractedApp(packagePath, extractDir);
    const QString destination = QDir(targetPath).absoluteFilePath(QFileInfo(app).fileName());
    const auto refuseExisting = [&] {
        const QFileInfo existing(destination);
        if (existing.exists() || existing.isSymLink()) {
            throw PackagingException(
                QStringLiteral("Could not unpackage %1: %2 already exists and was left as it is.")
                    .arg(packagePath, destination));
        }
    };
    refuseExisting();

    if (hasPythonSources(QDir(app))) {
        // Flushed with the whole app below, before it moves into place. For the runtime the
        // sources stay encrypted, but a source beside its encrypted form is as ambiguous to
        // the runtime as to a developer.
        const bool inScratch = m_inScratch;
        m_inScratch = true;
        const auto restore = qScopeGuard([this, inScratch] { m_inScratch = inScratch; });
        QString error;
        const DirectoryHandle unpacked = DirectoryHandle::open(app, &error);
        if (!unpacked.isOpen())
            throw PackagingException(error);
        decryptPyDirectory(unpacked, !forRuntime);
    }

    refuseExisting();
    // An interrupted run leaves the target as it found it.
    if (Interruption::isRequested()) {
        throw PackagingException(
            QStringLiteral("Could not unpackage %1: %2").arg(packagePath, Interruption::message()));
    }
    // The app leaves the scratch directory by names relative to the directories opened here,
    // none of them reached through a link: should the target folder, or any folder on the
    // way, have been swapped for a link meanwhile, the move fails instead of putting the app
    // anywhere else.
    QString why;
    const auto failMove = [&] {
        return PackagingException(
            QStringLiteral("Could not unpackage %1: could not move the app to %2 (%3).")
                .arg(packagePath, destination, why));
    };
    const DirectoryHandle scratchDir =
        target.subdirectory(QFile::encodeName(QFileInfo(scratch.path()).fileName()), &why);
    const DirectoryHandle content =
        scratchDir.isOpen() ? scratchDir.subdirectory("content", &why) : DirectoryHandle();
    const QByteArray appName = QFile::encodeName(QFileInfo(app).fileName());
    const DirectoryHandle unpacked =
        content.isOpen() ? content.subdirectory(appName, &why) : DirectoryHandle();
    if (!unpacked.isOpen())
        throw failMove();
    // The unpacked app is on disk before it appears in its place: one flush of its file
    // system (file by file would cost several times the unpacking).
    if (!unpacked.syncFileSystem(&why)) {
        throw PackagingException(QStringLiteral("Could not unpackage %1: could not write it to "
                                                "disk (%2).")
                                     .arg(packagePath, why));
    }
    // Should an entry of that name have appeared meanwhile, the move fails rather than
    // replace it. Once moved, the app's new name is on disk too.
    if (!content.move(appName, target, appName, true, &why) || !target.sync(&why))
        throw failMove();
}
