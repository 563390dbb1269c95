#include "verifypackagingtask.h"

#include "copydirpackagingtask.h"
#include "kestrix.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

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
    const bool verified = packager->verifyPackage(package, workingCopy, &cause);
    package.close();

    if (!verified) {
        // The step's text is fixed; why, and for which app, goes to the warning channel.
        qWarning().noquote() << QStringLiteral("Verification of the package of %1 failed: %2")
                                    .arg(appPath, cause);
        fail(VerificationFailed, QStringLiteral("Verification failed!"));
        return;
    }
    emit done(inputPath());
}
