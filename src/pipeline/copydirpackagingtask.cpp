#include "copydirpackagingtask.h"

#include "kestrix.h"

#include <QDir>
#include <QFileInfo>

CopyDirPackagingTask::CopyDirPackagingTask()
    : PackagingTask()
{
}

void CopyDirPackagingTask::run()
{
    if (!QFileInfo(inputPath()).isDir()) {
        setError(CopyFailed, QStringLiteral("Not a directory"));
        emit error(CopyFailed);
        return;
    }

    const QString output = outputPath();
    // One level only; whether it worked shows in the copy itself.
    QDir().mkdir(output);

    if (!Kestrix::copyDir(inputPath(), output)) {
        setError(CopyFailed, QStringLiteral("Failed to copy directory."));
        emit error(CopyFailed);
        return;
    }
    emit done(output);
}

QString CopyDirPackagingTask::outputPath() const
{
    return outputDir().absolutePath() + QDir::separator() + QDir(inputPath()).dirName();
}
