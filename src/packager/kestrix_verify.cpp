#include "kestrix.h"

#include "assetchecksum.h"
#include "backgroundremoval.h"
#include "progress.h"
#include "scratchdir.h"
#include "treecomparison.h"
#include "userpaths.h"

#include <QDebug>
#include <QFileInfo>
#include <QScopeGuard>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace {

const QString VerificationPrefix = QStringLiteral("._verification-");

// Every entry of `dir`, hidden and system ones included, in the order of their names.
QFileInfoList levelEntries(const QString &dir)
{
    QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden
                                                        | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::NoSort);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.fileName() < b.fileName();
    });
    return entries;
}

// Answers an empty text when the app folder holds the manifest of an app that the program
// packages, else what is wrong with it.
QString manifestProblem(const QString &appDir)
{
    const QString name = QFileInfo(appDir).fileName();
    const Kestrix::AppCheck check = Kestrix::checkApp(appDir);
    switch (check.problem) {
    case Kestrix::AppCheck::NoProblem:
        return QString();
    case Kestrix::AppCheck::ManifestUnreadable:
        if (!QFileInfo(QDir(appDir).absoluteFilePath(QStringLiteral("manifest.json"))).isSymLink()
            && !QFileInfo::exists(QDir(appDir).absoluteFilePath(QStringLiteral("manifest.json")))) {
            return QStringLiteral("The app folder %1 of the package holds no manifest.json.")
                .arg(name);
        }
        return QStringLiteral("%1/manifest.json of the package cannot be read: %2")
            .arg(name, UserPaths::apply(check.cause));
    case Kestrix::AppCheck::ManifestUnparsable:
        return QStringLiteral("%1/manifest.json of the package is not a JSON object.").arg(name);
    case Kestrix::AppCheck::NoAppObject:
        return QStringLiteral("%1/manifest.json of the package has no \"app\" object.").arg(name);
    case Kestrix::AppCheck::NoTitle:
        return QStringLiteral("%1/manifest.json of the package has no title, which every app "
                              "needs.")
            .arg(name);
    case Kestrix::AppCheck::NoKind:
        return QStringLiteral("%1/manifest.json of the package names no kind of app.").arg(name);
    }
    return QString();
}

} // namespace

bool Kestrix::verify(QFile &package)
{
    return checkPackage(package, UnpackingCheck, QString(), nullptr);
}

QString Kestrix::lastVerifyError() const
{
    return m_lastVerifyError;
}

bool Kestrix::verifyContents(QFile &package, const QString &workingCopy, QString *cause)
{
    return checkPackage(package, ContentsCheck, workingCopy, cause);
}

bool Kestrix::verifyPackage(QFile &package, const QString &workingCopy, QString *cause,
                            BackgroundRemoval *workingCopyRemoval)
{
    return checkPackage(package, UnpackingCheck | ContentsCheck, workingCopy, cause,
                        workingCopyRemoval);
}

bool Kestrix::checkPackage(QFile &package, int checks, const QString &workingCopy,
                           QString *cause, BackgroundRemoval *workingCopyRemoval)
{
    const Progress::PhaseScope phase(Progress::Verifying);
    const QString packagePath = QFileInfo(package).absoluteFilePath();
    m_lastVerifyError.clear();
    const auto fail = [&](const QString &text) {
        m_lastVerifyError = text;
        if (cause)
            *cause = text;
        return false;
    };
    // verify() on its own says on the warning channel why a package does not unpack; the
    // other checks leave that to their callers, who say for which app.
    const auto failUnpacking = [&](const QString &message) {
        if (checks == UnpackingCheck)
            qWarning().noquote()
                << QStringLiteral("verification failed on %1: %2").arg(packagePath, message);
        return fail(message);
    };
    try {
        requireCipherSettings();
    } catch (const VellException &e) {
        return failUnpacking(e.message());
    }

    // A directory of its own beside the package; where nothing can be made there (packages
    // on read-only media), one in the temporary directory.
    std::optional<ScratchDir> verificationDir;
    verificationDir.emplace(QFileInfo(package).absolutePath(), VerificationPrefix);
    if (!verificationDir->isValid())
        verificationDir.emplace(QDir::tempPath(), VerificationPrefix);
    if (!verificationDir->isValid()) {
        return failUnpacking(QStringLiteral("Could not unpackage %1: %2.")
                                 .arg(packagePath, verificationDir->errorString()));
    }

    // Read from its start, whatever a caller did with the file (the packaging step has just
    // written it through the same QFile); on every way out the file is closed, or open
    // read-only again when it was open.
    const bool wasOpen = package.isOpen();
    const auto reopen = qScopeGuard([&package, wasOpen] {
        package.close();
        if (wasOpen)
            package.open(QIODevice::ReadOnly);
    });
    package.close();

    // The package is unpacked once, with its Python sources left encrypted as they were
    // packaged (the working copy holds them so); they are decrypted after the comparison.
    // The unpacking has an engine of its own, so that this one's lastError stays as it was.
    Kestrix unpacker;
    unpacker.m_unpackedContentName = packagePath;
    unpacker.m_inScratch = true;
    try {
        unpacker.unpackageTo(package, QDir(verificationDir->path()), true);
    } catch (const VellException &e) {
        return failUnpacking(e.message());
    }

    // What was unpacked stands for the package's entries in every message about it.
    const UserPaths::Scope unpackedNames(verificationDir->path(), packagePath);

    QFileInfoList top = levelEntries(verificationDir->path());
    // The scratch directory's own marker is no part of what the package unpacked into.
    top.erase(std::remove_if(top.begin(), top.end(),
                             [](const QFileInfo &entry) {
                                 return entry.fileName() == ScratchDir::markerName();
                             }),
              top.end());
    const bool oneAppFolder = top.size() == 1 && top.first().isDir() && !top.first().isSymLink();
    // A package checked on its own ("-verify") says that its contents are verification's
    // finding; after packaging, the caller says for which app.
    const auto failContents = [&](const QString &problem) {
        return fail(workingCopy.isEmpty() ? QStringLiteral("Verification failed! %1").arg(problem)
                                          : problem);
    };
    if (!oneAppFolder && (checks & ContentsCheck))
        return failContents(QStringLiteral("%1 did not unpack into one app folder.").arg(packagePath));
    const QString appDir = oneAppFolder ? top.first().absoluteFilePath() : QString();

    if (checks & ContentsCheck) {
        const QString problem = manifestProblem(appDir);
        if (!problem.isEmpty())
            return failContents(problem);

        if (!workingCopy.isEmpty()) {
            const QString name = QFileInfo(appDir).fileName();
            const QString packagedName = QDir(workingCopy).dirName();
            if (name != packagedName) {
                return fail(QStringLiteral("The app folder of the package is named %1, but %2 "
                                           "was packaged.")
                                .arg(name, packagedName));
            }
            const Progress::Step step;
            const QString difference =
                TreeComparison::firstDifference(workingCopy, appDir, name);
            // Nothing below looks at the working copy again.
            if (workingCopyRemoval)
                workingCopyRemoval->start();
            if (!difference.isEmpty())
                return fail(difference);
        }
    }

    if (checks & UnpackingCheck) {
        // What unpackaging for editing does: every encrypted source of a Python app decrypts.
        try {
            if (oneAppFolder && hasPythonSources(QDir(appDir)))
                unpacker.decryptPyFiles(appDir);
        } catch (const VellException &e) {
            return failUnpacking(e.message());
        }

        // Image assets directly in the verification directory must carry a good checksum.
        const QDir images(verificationDir->filePath(QStringLiteral("assets/images")));
        if (images.exists()) {
            const QStringList entries =
                images.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                 QDir::Name | QDir::IgnoreCase);
            for (const QString &entry : entries) {
                const QString imagePath = images.absoluteFilePath(entry);
                if (!verifyFileCrc(imagePath, verificationDir->path())) {
                    // Named as the entry of the package, which is what the user has.
                    const QString entryPath =
                        packagePath + QStringLiteral("/assets/images/") + entry;
                    return fail(UserPaths::apply(
                        QStringLiteral("The image %1 failed its checksum check.").arg(entryPath)));
                }
            }
        }
    }
    return true;
}
