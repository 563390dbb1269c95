#include "kestrix.h"

#include "assetchecksum.h"
#include "interruption.h"
#include "jsonfile.h"
#include "jsonreader.h"
#include "progress.h"
#include "scratchdir.h"
#include "userpaths.h"

#include <QDebug>
#include <QFileInfo>
#include <QVariant>

#include <algorithm>
#include <optional>

namespace {

const QString VerificationPrefix = QStringLiteral("._verification-");

// The permission bits that a package carries: read, write and execute for owner, group and
// others (the "user" bits of Qt only mirror one of these for whoever runs the program).
constexpr int ModeMask = 0x7077;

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

QString kindOf(const QFileInfo &entry)
{
    if (entry.isSymLink())
        return QStringLiteral("a symbolic link");
    if (entry.isDir())
        return QStringLiteral("a directory");
    if (entry.isFile())
        return QStringLiteral("a file");
    return QStringLiteral("a special file");
}

// Answers an empty text when the two files hold the same bytes, else what differs.
QString contentDifference(const QString &expectedPath, const QString &actualPath)
{
    QFile expected(expectedPath);
    QFile actual(actualPath);
    if (!expected.open(QIODevice::ReadOnly))
        return QStringLiteral("the packaged file cannot be read (%1)").arg(expected.errorString());
    if (!actual.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read (%1)").arg(actual.errorString());
    if (expected.size() != actual.size()) {
        return QStringLiteral("it holds %1 bytes where %2 were packaged")
            .arg(actual.size())
            .arg(expected.size());
    }
    constexpr qint64 ChunkSize = 1 << 20;
    qint64 offset = 0;
    while (!expected.atEnd()) {
        // An interrupted run stops within a large file, too.
        if (Interruption::isRequested())
            return Interruption::message();
        const QByteArray want = expected.read(ChunkSize);
        const QByteArray got = actual.read(want.size());
        if (want.isEmpty() && expected.error() != QFileDevice::NoError)
            return QStringLiteral("the packaged file cannot be read (%1)").arg(expected.errorString());
        if (got != want) {
            qint64 at = 0;
            while (at < got.size() && got.at(at) == want.at(at))
                ++at;
            return QStringLiteral("its content differs from the packaged file at byte %1")
                .arg(offset + at);
        }
        offset += want.size();
        Progress::advance(want.size());
    }
    return QString();
}

// Compares one level of the two trees and descends; answers the first difference, naming
// the entry by its path inside the package (`relative`, the app folder's name first).
QString treeDifference(const QString &expectedDir, const QString &actualDir,
                       const QString &relative)
{
    const QFileInfoList expected = levelEntries(expectedDir);
    const QFileInfoList actual = levelEntries(actualDir);
    int e = 0;
    int a = 0;
    while (e < expected.size() || a < actual.size()) {
        const bool takeExpected =
            a >= actual.size()
            || (e < expected.size() && expected.at(e).fileName() < actual.at(a).fileName());
        const bool takeActual =
            e >= expected.size()
            || (a < actual.size() && actual.at(a).fileName() < expected.at(e).fileName());
        if (takeExpected) {
            return QStringLiteral("%1/%2 was packaged but is missing from the package")
                .arg(relative, expected.at(e).fileName());
        }
        if (takeActual) {
            return QStringLiteral("%1/%2 is in the package but was not packaged")
                .arg(relative, actual.at(a).fileName());
        }

        const QFileInfo &want = expected.at(e++);
        const QFileInfo &got = actual.at(a++);
        const QString path = relative + QLatin1Char('/') + got.fileName();
        if (kindOf(want) != kindOf(got)) {
            return QStringLiteral("%1 is %2 in the package but %3 was packaged")
                .arg(path, kindOf(got), kindOf(want));
        }
        const int wantMode = int(want.permissions()) & ModeMask;
        const int gotMode = int(got.permissions()) & ModeMask;
        if (!want.isSymLink() && wantMode != gotMode) {
            return QStringLiteral("%1 has the permissions %2 in the package but %3 was packaged")
                .arg(path, QString::number(gotMode, 16), QString::number(wantMode, 16));
        }
        if (want.isSymLink())
            continue;
        if (want.isDir()) {
            const QString below = treeDifference(want.absoluteFilePath(), got.absoluteFilePath(),
                                                 path);
            if (!below.isEmpty())
                return below;
        } else if (want.isFile()) {
            const QString content = contentDifference(want.absoluteFilePath(),
                                                      got.absoluteFilePath());
            if (!content.isEmpty())
                return path + QStringLiteral(": ") + content;
        }
    }
    return QString();
}

// Answers an empty text when the app folder holds a manifest.json that is a JSON object
// with an "app" object, else what is wrong with it.
QString manifestProblem(const QString &appDir)
{
    const QString name = QFileInfo(appDir).fileName();
    const QString manifestPath = QDir(appDir).absoluteFilePath(QStringLiteral("manifest.json"));
    QByteArray text;
    QString reason;
    switch (JsonFile::read(manifestPath, text, &reason)) {
    case JsonFile::Read:
        break;
    case JsonFile::Missing:
        return QStringLiteral("The app folder %1 of the package holds no manifest.json.")
            .arg(name);
    case JsonFile::Unreadable:
        return QStringLiteral("%1/manifest.json of the package cannot be read: %2")
            .arg(name, reason);
    }

    const QHash<QString, QVariant> manifest = JsonReader::decode(text);
    if (manifest.isEmpty()) {
        return QStringLiteral("%1/manifest.json of the package is not a JSON object.")
            .arg(name);
    }
    const QVariant app = manifest.value(QStringLiteral("app"));
    if (app.userType() != QMetaType::QVariantHash) {
        return QStringLiteral("%1/manifest.json of the package has no \"app\" object.")
            .arg(name);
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

bool Kestrix::verifyPackage(QFile &package, const QString &workingCopy, QString *cause)
{
    return checkPackage(package, UnpackingCheck | ContentsCheck, workingCopy, cause);
}

bool Kestrix::checkPackage(QFile &package, int checks, const QString &workingCopy,
                           QString *cause)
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
            qWarning() << "verification failed on " << packagePath << ": " << message;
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
    struct Reopen
    {
        QFile &file;
        const bool wasOpen;
        ~Reopen()
        {
            file.close();
            if (wasOpen)
                file.open(QIODevice::ReadOnly);
        }
    } reopen{package, package.isOpen()};
    package.close();

    // The package is unpacked once, with its Python sources left encrypted as they were
    // packaged (the working copy holds them so); they are decrypted after the comparison.
    // The unpacking has an engine of its own, so that this one's lastError stays as it was.
    Kestrix unpacker;
    unpacker.m_unpackedContentName = packagePath;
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
    if (!oneAppFolder && (checks & ContentsCheck))
        return fail(QStringLiteral("%1 did not unpack into one app folder.").arg(packagePath));
    const QString appDir = oneAppFolder ? top.first().absoluteFilePath() : QString();

    if (checks & ContentsCheck) {
        const QString problem = manifestProblem(appDir);
        if (!problem.isEmpty())
            return fail(problem);

        if (!workingCopy.isEmpty()) {
            const QString name = QFileInfo(appDir).fileName();
            const QString packagedName = QDir(workingCopy).dirName();
            if (name != packagedName) {
                return fail(QStringLiteral("The app folder of the package is named %1, but %2 "
                                           "was packaged.")
                                .arg(name, packagedName));
            }
            const Progress::Step step;
            const QString difference = treeDifference(workingCopy, appDir, name);
            if (!difference.isEmpty())
                return fail(difference);
        }
    }

    if (checks & UnpackingCheck) {
        // What unpackaging for editing does: every encrypted source of a Python app decrypts.
        try {
            if (oneAppFolder && appLanguage(QDir(appDir)) == LanguagePython)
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
