#pragma once

#include "packagingtask.h"
#include "userpaths.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A task made of steps: runs them in order in a scratch directory, hands each step the
// output of the one before, removes the intermediate results at the end and reports the
// outcome of the whole chain. The chain runs as nested direct calls inside run().
class PackagingPipelineTask : public PackagingTask
{
    Q_OBJECT

public:
    // The input path is appDir's absolute path; the output directory is the scratch directory.
    PackagingPipelineTask(QDir appDir, QDir scratchDir);
    // Deletes every step.
    ~PackagingPipelineTask() override;

    // Connects the step's reports, gives it the scratch directory as its output directory,
    // appends it to the chain and takes ownership of it.
    void addTask(PackagingTask *task);

    // Runs the chain once. Afterwards errorCode() is 0 exactly when every step succeeded.
    void run() override;

    // Where the progress of the zip step goes, for the steps added before and after
    // (ZipPackagingTask::setProgressCallback).
    void setProgressCallback(std::function<void(qint64 done, qint64 total)> callback);

    // Whether the run got as far as its steps (its scratch directory was made): a failure
    // from then on has had files to clean away.
    bool ranSteps() const { return m_ranSteps; }

protected:
    // The steps in running order; owned by the pipeline.
    QList<PackagingTask *> tasks;
    // Index of the step to run next.
    int currentIndex;
    // The path handed to the next step: the input path at the start, then the last output.
    QString currentPath;
    // Every path a step reported through done(), in order, duplicates kept.
    QStringList outputs;

private slots:
    void onDone(const QString &path);
    void onError(quint32 code);

private:
    void runCurrentTask();
    void passProgressCallback(PackagingTask *task);
    void finish(bool success);

    std::function<void(qint64, qint64)> m_progress;
    // Once the app is copied into the scratch directory, messages about the copy's files
    // name the app's own (see UserPaths); until the chain ends.
    std::unique_ptr<UserPaths::Scope> m_workingCopyNames;
    bool m_ranSteps = false;
};
