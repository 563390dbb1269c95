/*
 * Copies the input directory to a directory of the same name inside the output directory, then
 * reports the new path, or CopyFailed if the input is not a directory or the copy fails.
 */
#include "copydirpackagingtask.h"

#include "kestrix.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

CopyDirPackagingTask::CopyDirPackagingTask()
    : PackagingTask()
{
}

void CopyDirPackagingTask::run()
{
    if (!QFileInfo(inputPath()).isDir()) {
        fail(CopyFailed, QStringLiteral("Not a directory"));
        return;
    }

    const QString output = outputPath();
    if (!Kestrix::copyDir(inputPath(), output)) {
        qWarning().noquote() << QStringLiteral("Could not copy %1 to %2").arg(inputPath(), output);
        fail(CopyFailed, QStringLiteral("Failed to copy directory."));
        return;
    }
    emit done(output);
}

QString CopyDirPackagingTask::outputPath() const
{
    // For input /a/app and output directory /tmp/x this gives /tmp/x/app.
    return outputDir().absolutePath() + QDir::separator() + QDir(inputPath()).dirName();
}
