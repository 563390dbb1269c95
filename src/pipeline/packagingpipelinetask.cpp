#include "packagingpipelinetask.h"

#include "copydirpackagingtask.h"
#include "devoencryptpackagingtask.h"
#include "filetree.h"
#include "kestrix.h"
#include "pythonqtpackagingtask.h"
#include "scratchdir.h"
#include "zippackagingtask.h"

#include <QDebug>

#include <QFile>
#include <QFileInfo>

PackagingPipelineTask::PackagingPipelineTask(QDir appDir, QDir scratchDir)
    : PackagingTask(appDir.absolutePath(), scratchDir)
    , currentIndex(0)
{
}

PackagingPipelineTask::~PackagingPipelineTask()
{
    qDeleteAll(tasks);
}

void PackagingPipelineTask::addTask(PackagingTask *task)
{
    connect(task, &PackagingTask::done, this, &PackagingPipelineTask::onDone);
    connect(task, &PackagingTask::error, this, &PackagingPipelineTask::onError);
    task->setOutputDir(outputDir());
    passProgressCallback(task);
    tasks.append(task);
}

void PackagingPipelineTask::setProgressCallback(std::function<void(qint64, qint64)> callback)
{
    m_progress = std::move(callback);
    for (PackagingTask *task : qAsConst(tasks))
        passProgressCallback(task);
}

void PackagingPipelineTask::passProgressCallback(PackagingTask *task)
{
    if (auto *zipStep = qobject_cast<ZipPackagingTask *>(task))
        zipStep->setProgressCallback(m_progress);
}

void PackagingPipelineTask::run()
{
    if (tasks.isEmpty()) {
        fail(NoTasks, QStringLiteral("No tasks in pipeline."));
        return;
    }

    // A bad cipher setting fails the run before anything is copied, with the report of the
    // first step that would have needed it.
    for (PackagingTask *task : qAsConst(tasks)) {
        const bool pythonStep = qobject_cast<PythonQtPackagingTask *>(task) != nullptr;
        if (!pythonStep && qobject_cast<DevoEncryptPackagingTask *>(task) == nullptr)
            continue;
        try {
            Kestrix::requireCipherSettings();
        } catch (const VellException &exception) {
            fail(pythonStep ? EncryptPyFilesFailed : EncryptFailed,
                 QStringLiteral("Error: %1").arg(exception.message()));
            return;
        }
        break;
    }

    // So does a SOURCE_DATE_EPOCH that the zip step's program would refuse.
    for (PackagingTask *task : qAsConst(tasks)) {
        if (qobject_cast<ZipPackagingTask *>(task) == nullptr)
            continue;
        try {
            Kestrix::requireSourceDateEpoch();
        } catch (const VellException &exception) {
            fail(ZipFailed, QStringLiteral("Error: %1").arg(exception.message()));
            return;
        }
        break;
    }

    // The scratch directory is made afresh, for its owner alone (it holds the app's sources
    // in plain text), in an existing place: only its last level is created. Scratch
    // directories that killed runs left in the same place go first.
    const QString scratchPath = outputDir().absolutePath();
    const QString scratchName = outputDir().dirName();
    // The fixed prefix runs up to the first "-"; the random part (a UUID) follows it.
    const int randomPart = scratchName.indexOf(QLatin1Char('-'));
    if (randomPart > 0) {
        ScratchDir::removeLeftovers(QFileInfo(scratchPath).absolutePath(),
                                    scratchName.left(randomPart + 1));
    }
    QString reason;
    if (!ScratchDir::create(scratchPath, &reason)) {
        // The text of the copy step, which is where the run stops; the details go to the
        // warning channel, as that step's do.
        qWarning().noquote() << QStringLiteral("Could not create the scratch directory %1: %2")
                                    .arg(scratchPath, reason);
        fail(CopyFailed, QStringLiteral("Failed to copy directory."));
        return;
    }
    currentPath = inputPath();
    m_ranSteps = true;

    // Running out of memory halfway (or anything else that a step does not expect) reaches
    // the caller as it came, but the scratch directory with the app's copy goes first.
    try {
        if (currentIndex < tasks.size())
            runCurrentTask();
        else
            finish(true);
    } catch (...) {
        m_workingCopyNames.reset();
        FileTree::removeTree(outputDir().absolutePath(), FileTree::MakeRemovable);
        throw;
    }
}

void PackagingPipelineTask::runCurrentTask()
{
    PackagingTask *task = tasks.at(currentIndex);
    task->setInputPath(currentPath);
    task->run();
}

void PackagingPipelineTask::onDone(const QString &path)
{
    if (qobject_cast<CopyDirPackagingTask *>(sender()) != nullptr && !m_workingCopyNames)
        m_workingCopyNames.reset(new UserPaths::Scope(path, inputPath()));
    outputs.append(path);
    ++currentIndex;
    currentPath = path;

    if (currentIndex >= tasks.size())
        finish(true);
    else
        runCurrentTask();
}

void PackagingPipelineTask::onError(quint32 code)
{
    auto *task = qobject_cast<PackagingTask *>(sender());
    if (task == nullptr)
        return;

    setError(code, task->errorString());
    finish(false);
}

void PackagingPipelineTask::finish(bool success)
{
    // The app directory and the package beside it stay; every intermediate result goes. A
    // failed run leaves nothing at all: the scratch directory holds a plain copy of the app's
    // sources, which must not outlive the run.
    for (const QString &path : qAsConst(outputs)) {
        if (path == inputPath() || (success && path == currentPath))
            continue;

        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (info.isDir())
            Kestrix::removeDir(info.absoluteFilePath());
        else
            QFile::remove(path);
    }
    if (success)
        ScratchDir::removeIfEmpty(outputDir().absolutePath());
    else
        FileTree::removeTree(outputDir().absolutePath(), FileTree::MakeRemovable);
    m_workingCopyNames.reset();

    if (success)
        emit done(currentPath);
    else
        emit error(errorCode());
}
