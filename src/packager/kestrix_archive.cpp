#include "kestrix.h"

#include "archivecommands.h"
#include "progress.h"
#include "toolrunner.h"

#include <QFileInfo>

bool Kestrix::zip(QDir dir, QFile &archive)
{
    const QString archivePath = QFileInfo(archive.fileName()).absoluteFilePath();

    // Always a new archive: zip would otherwise add to an old one.
    if (QFileInfo::exists(archivePath))
        QFile::remove(archivePath);

    // zip runs beside the directory and is given its name, so that every entry of the
    // archive lies below one top-level folder named like the directory.
    const QString workingDirectory = QDir::cleanPath(dir.absolutePath() + QStringLiteral("/../"));
    // The tool's own progress reports, where it gives them, count this step
    // (Progress::setBytes); without them the step shows only that zipping goes on.
    const Progress::PhaseScope phase(Progress::Zipping);
    const Progress::Step step;
    const ToolRunner::Result result =
        ToolRunner::run(ArchiveCommands::zipProgram(),
                        ArchiveCommands::zipArguments(archivePath, dir.dirName()),
                        workingDirectory, ToolSilenceLimitMs,
                        ArchiveCommands::toolEnvironment());
    lastError = ToolRunner::exitMessage(result);
    return result.succeeded();
}

bool Kestrix::unzip(QFile &archive, QDir targetDir)
{
    // Nothing in targetDir is removed first: callers extract into a directory of their own.
    const QString archivePath = QFileInfo(archive.fileName()).absoluteFilePath();
    const Progress::Step step;
    const ToolRunner::Result result = ToolRunner::run(
        ArchiveCommands::unzipProgram(), ArchiveCommands::unzipArguments(archivePath),
        targetDir.absolutePath(), ToolSilenceLimitMs, ArchiveCommands::toolEnvironment());
    lastError = ToolRunner::exitMessage(result);
    return result.succeeded();
}
