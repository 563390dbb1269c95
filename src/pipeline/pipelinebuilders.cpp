#include "pipelinebuilders.h"

#include "copydirpackagingtask.h"
#include "copyfilepackagingtask.h"
#include "devoencryptpackagingtask.h"
#include "kestrix.h"
#include "localapp.h"
#include "packagingpipelinetask.h"
#include "pythonqtpackagingtask.h"
#include "verifypackagingtask.h"
#include "zippackagingtask.h"

#include <QString>
#include <QUuid>

namespace {

// A fresh pipeline over appDir whose scratch directory is a new, uniquely named directory
// directly inside the system's temporary directory. Nothing is created on disk here.
PackagingPipelineTask *createEmptyPipeline(const QDir &appDir)
{
    const QString scratchName = QStringLiteral("MirvexPackaging-%1")
                                    .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString scratchPath = QDir(QDir::tempPath()).absoluteFilePath(scratchName);
    return new PackagingPipelineTask(appDir, QDir(scratchPath));
}

// The last two steps: the package is verified in the scratch directory against the working
// copy, and only then goes into the directory that holds the app directory.
void addVerifiedPackageCopy(PackagingPipelineTask *pipeline, const CopyDirPackagingTask *copyDir,
                            const QDir &appDir)
{
    auto *verify = new VerifyPackagingTask();
    verify->setWorkingCopyTask(copyDir);
    pipeline->addTask(verify);

    QDir parentDir(appDir);
    parentDir.cdUp();

    auto *copyFile = new CopyFilePackagingTask();
    copyFile->setDestinationDir(parentDir);
    pipeline->addTask(copyFile);
}

} // namespace

PackagingPipelineTask *createPipeline(LocalApp *app)
{
    const QDir appDir = app->directory();
    // Whether the Python sources are encrypted is the one rule that the batch follows too, so
    // that an app gives the same package on both roads.
    if (Kestrix::checkApp(appDir.absolutePath()).sourcesEncrypted)
        return createPythonQtPipeline(appDir);
    return createStandardPipeline(appDir);
}

PackagingPipelineTask *createPythonQtPipeline(const QDir &appDir)
{
    PackagingPipelineTask *pipeline = createEmptyPipeline(appDir);
    auto *copyDir = new CopyDirPackagingTask();
    pipeline->addTask(copyDir);
    pipeline->addTask(new PythonQtPackagingTask());
    pipeline->addTask(new ZipPackagingTask());
    pipeline->addTask(new DevoEncryptPackagingTask());
    addVerifiedPackageCopy(pipeline, copyDir, appDir);
    return pipeline;
}

PackagingPipelineTask *createStandardPipeline(const QDir &appDir)
{
    PackagingPipelineTask *pipeline = createEmptyPipeline(appDir);
    auto *copyDir = new CopyDirPackagingTask();
    pipeline->addTask(copyDir);
    pipeline->addTask(new ZipPackagingTask());
    pipeline->addTask(new DevoEncryptPackagingTask());
    addVerifiedPackageCopy(pipeline, copyDir, appDir);
    return pipeline;
}
