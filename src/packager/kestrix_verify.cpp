#include "kestrix.h"

#include "backgroundremoval.h"
#include "ciphersettings.h"
#include "packagereader.h"
#include "progress.h"

#include <QDebug>
#include <QFileInfo>
#include <QScopeGuard>
#include <QVariant>

bool Kestrix::verify(QFile &package)
{
    return checkPackage(package, false, QString(), nullptr);
}

QString Kestrix::lastVerifyError() const
{
    return m_lastVerifyError;
}

bool Kestrix::verifyPackage(QFile &package, const QString &workingCopy, QString *cause,
                            BackgroundRemoval *workingCopyRemoval, const QString &appFolder)
{
    return checkPackage(package, true, workingCopy, cause, workingCopyRemoval, appFolder);
}

bool Kestrix::checkPackage(QFile &package, bool judgeContents, const QString &workingCopy,
                           QString *cause, BackgroundRemoval *workingCopyRemoval,
                           const QString &appFolder)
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
    // verify() says on the warning channel why a package does not unpack; verifyPackage()
    // leaves that to its callers, who say for which app.
    const auto failUnpacking = [&](const QString &message) {
        if (!judgeContents)
            qWarning().noquote()
                << QStringLiteral("verification failed on %1: %2").arg(packagePath, message);
        return fail(message);
    };
    try {
        requireCipherSettings();
    } catch (const VellException &e) {
        return failUnpacking(e.message());
    }
    CipherSettings cipher;
    QString settingsProblem;
    if (!cipher.load(&settingsProblem))
        return failUnpacking(settingsProblem);

    // Whatever a caller did with the file (the packaging step has just written it through the
    // same QFile), what is on disk is read; on every way out the file is closed, or open
    // read-only again when it was open.
    const bool wasOpen = package.isOpen();
    const auto reopen = qScopeGuard([&package, wasOpen] {
        package.close();
        if (wasOpen)
            package.open(QIODevice::ReadOnly);
    });
    package.close();

    // The package is read once, in memory, and nothing is written anywhere.
    const Progress::Step step;
    bool contentsProblem = false;
    const QString problem = PackageReader::check(
        packagePath, judgeContents, workingCopy, appFolder, cipher.iv, cipher.key,
        &contentsProblem, [workingCopyRemoval] {
            // Nothing reads the working copy any more.
            if (workingCopyRemoval)
                workingCopyRemoval->start();
        });
    if (problem.isEmpty())
        return true;
    if (!contentsProblem)
        return failUnpacking(problem);
    // A package checked on its own ("-verify") says that its contents are verification's
    // finding; after packaging, the caller says for which app.
    return fail(workingCopy.isEmpty() ? QStringLiteral("Verification failed! %1").arg(problem)
                                      : problem);
}
