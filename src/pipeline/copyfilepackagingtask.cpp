#include "copyfilepackagingtask.h"

#include "interruption.h"
#include "kestrix.h"
#include "progress.h"

#include <QDebug>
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
    // An interrupted run leaves nothing beside the app, however far the package got.
    if (Interruption::isRequested()) {
        qWarning().noquote() << QStringLiteral("Could not copy %1 to %2: %3")
                                    .arg(inputPath(), output, Interruption::message());
        fail(CopyFailed, QStringLiteral("Failed to copy file."));
        return;
    }
    const Progress::PhaseScope phase(Progress::Copying);
    const qint64 size = QFileInfo(inputPath()).size();
    const Progress::Step step(size);
    // The package takes its place as the batch's does: an older package is replaced in one
    // step and survives every failure; a link, device or directory there is left alone.
    try {
        Kestrix::installPackage(inputPath(), output);
    } catch (const VellException &exception) {
        // The step's text is fixed; what went wrong, and where, goes to the warning channel.
        qWarning().noquote() << exception.message();
        fail(CopyFailed, QStringLiteral("Failed to copy file."));
        return;
    }
    Progress::advance(size);
    emit done(output);
}

QString CopyFilePackagingTask::outputPath() const
{
    return destinationDir.absolutePath() + QDir::separator() + QFileInfo(inputPath()).fileName();
}
