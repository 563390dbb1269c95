/*
 * Zips the input directory into a sibling archive through the task's own Kestrix object, which
 * also holds the progress callback. That callback therefore has to be set before run() to see any
 * progress.
 */
#include "zippackagingtask.h"

#include "kestrix.h"
#include "userpaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

ZipPackagingTask::ZipPackagingTask()
    : PackagingTask()
    , extension(QStringLiteral("zip"))
    , packager(new Kestrix(nullptr))
{
}

ZipPackagingTask::~ZipPackagingTask()
{
    delete packager;
}

void ZipPackagingTask::run()
{
    const QString output = outputPath();
    QFile archive(output);
    if (!packager->zip(QDir(inputPath()), archive)) {
        // The step's text is fixed; the tool's own explanation goes to the warning channel.
        qWarning().noquote() << UserPaths::apply(packager->lastError);
        fail(ZipFailed, QStringLiteral("Failed to zip directory."));
        return;
    }
    emit done(output);
}

void ZipPackagingTask::setProgressCallback(std::function<void(qint64, qint64)> callback)
{
    packager->setProgressCallback(std::move(callback));
}

QString ZipPackagingTask::outputPath() const
{
    // Going through QDir drops a trailing slash, which would leave fileName() empty: both
    // /tmp/x/app and /tmp/x/app/ give /tmp/x/app.zip.
    const QFileInfo input(QDir(inputPath()).absolutePath());
    return input.absoluteDir().absoluteFilePath(input.fileName() + QLatin1Char('.') + extension);
}
