#include "packagingpipelinetask.h"

#include "kestrix.h"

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
    tasks.append(task);
}

void PackagingPipelineTask::run()
{
    if (tasks.isEmpty()) {
        fail(NoTasks, QStringLiteral("No tasks in pipeline."));
        return;
    }

    // Only the last level is created: the scratch directory lives in an existing place.
    QDir().mkdir(outputDir().absolutePath());
    currentPath = inputPath();

    if (currentIndex < tasks.size())
        runCurrentTask();
    else
        finish(true);
}

void PackagingPipelineTask::runCurrentTask()
{
    PackagingTask *task = tasks.at(currentIndex);
    task->setInputPath(currentPath);
    task->run();
}

void PackagingPipelineTask::onDone(const QString &path)
{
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
    // The app directory and the result of the chain (on failure: the last good result)
    // stay; every other intermediate result goes.
    for (const QString &path : qAsConst(outputs)) {
        if (path == inputPath() || path == currentPath)
            continue;

        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (info.isDir())
            Kestrix::removeDir(info.absoluteFilePath());
        else
            QFile::remove(path);
    }

    // Removed only when empty, so a kept result keeps its directory too.
    QDir().rmdir(outputDir().absolutePath());

    if (success)
        emit done(currentPath);
    else
        emit error(errorCode());
}
