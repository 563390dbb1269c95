#include "verifypackagingtask.h"

#include "backgroundremoval.h"
#include "copydirpackagingtask.h"
#include "kestrix.h"
#include "userpaths.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <memory>

VerifyPackagingTask::VerifyPackagingTask()
    : PackagingTask()
    , packager(new Kestrix(nullptr))
{
}

VerifyPackagingTask::~VerifyPackagingTask()
{
    delete packager;
}

void VerifyPackagingTask::setWorkingCopyTask(const CopyDirPackagingTask *task)
{
    workingCopyTask = task;
}

void VerifyPackagingTask::run()
{
    QFile package(inputPath());
    const QString appPath = workingCopyTask ? workingCopyTask->inputPath() : inputPath();
    const QString workingCopy = workingCopyTask ? workingCopyTask->outputPath() : QString();

    QString cause;
    bool verified = false;
    {
        // The package's app folder is the working copy, zipped: what is wrong in it is
        // named as the app's own file.
        std::unique_ptr<UserPaths::Scope> packagedAppNames;
        if (!workingCopy.isEmpty()) {
            packagedAppNames.reset(new UserPaths::Scope(
                QFileInfo(package).absoluteFilePath() + QLatin1Char('/')
                    + QFileInfo(workingCopy).fileName(),
                appPath));
        }
        // The working copy, an intermediate result that the pipeline removes at its end, goes
        // as soon as it has been compared, while verification removes its own unpacked tree;
        // it is gone before the next step runs.
        BackgroundRemoval workingCopyRemoval(workingCopy, FileTree::NoRemoveFlags);
        verified = packager->verifyPackage(package, workingCopy, &cause,
                                           workingCopy.isEmpty() ? nullptr : &workingCopyRemoval,
                                           workingCopy.isEmpty() ? QString() : appPath);
        package.close();
    }

    if (!verified) {
        // The step's text is fixed; why goes to the warning channel, in the words the batch
        // uses, naming the package where it was to go beside the app.
        const QString packagePath =
            workingCopyTask ? QFileInfo(appPath).absolutePath() + QLatin1Char('/')
                                  + QFileInfo(package).fileName()
                            : QFileInfo(package).absoluteFilePath();
        qWarning().noquote()
            << QStringLiteral("verification failed on %1: %2").arg(packagePath, cause);
        fail(VerificationFailed, QStringLiteral("Verification failed!"));
        return;
    }
    emit done(inputPath());
}
