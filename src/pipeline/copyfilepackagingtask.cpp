#include "copyfilepackagingtask.h"

#include <QFile>
#include <QFileInfo>

CopyFilePackagingTask::CopyFilePackagingTask()
    : PackagingTask()
    , destinationDir(QString())
{
}

void CopyFilePackagingTask::setDestinationDir(const QDir &dir)
{
    destinationDir = dir;
}

void CopyFilePackagingTask::run()
{
    const QString output = outputPath();
    // QFile::copy refuses to replace an existing file: a package already beside the app
    // is left as it is and the step fails.
    if (!QFile::copy(inputPath(), output)) {
        setError(CopyFailed, QStringLiteral("Failed to copy file."));
        emit error(CopyFailed);
        return;
    }
    emit done(output);
}

QString CopyFilePackagingTask::outputPath() const
{
    return destinationDir.absolutePath() + QDir::separator() + QFileInfo(inputPath()).fileName();
}
