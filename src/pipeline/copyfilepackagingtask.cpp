#include "copyfilepackagingtask.h"

#include "interruption.h"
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
    // QFile::copy refuses to replace an existing file: a package already beside the app
    // is left as it is and the step fails.
    // An interrupted run leaves nothing beside the app, however far the package got.
    if (Interruption::isRequested()) {
        qWarning().noquote() << QStringLiteral("Could not copy %1 to %2: %3")
                                    .arg(inputPath(), output, Interruption::message());
        fail(CopyFailed, QStringLiteral("Failed to copy file."));
        return;
    }
    const Progress::PhaseScope phase(Progress::Copying);
    QFile source(inputPath());
    const Progress::Step step(source.size());
    if (!source.copy(output)) {
        // The step's text is fixed; what went wrong, and where, goes to the warning channel.
        // The package is kept in the scratch directory, where the user can still take it.
        const QFileInfo existing(output);
        const QString why = existing.exists() || existing.isSymLink()
                                ? QStringLiteral("%1 already exists").arg(output)
                                : source.errorString();
        qWarning().noquote() << QStringLiteral("Could not copy %1 to %2: %3")
                                    .arg(inputPath(), output, why);
        fail(CopyFailed, QStringLiteral("Failed to copy file."));
        return;
    }
    // A cancel that came while the package was being copied still leaves nothing beside the
    // app: the copy is this step's own new file (an existing one is never replaced).
    if (Interruption::isRequested()) {
        QFile::remove(output);
        qWarning().noquote() << QStringLiteral("Could not copy %1 to %2: %3")
                                    .arg(inputPath(), output, Interruption::message());
        fail(CopyFailed, QStringLiteral("Failed to copy file."));
        return;
    }
    Progress::advance(source.size());
    emit done(output);
}

QString CopyFilePackagingTask::outputPath() const
{
    return destinationDir.absolutePath() + QDir::separator() + QFileInfo(inputPath()).fileName();
}
