#include "kestrix.h"

#include "archivecommands.h"
#include "progress.h"
#include "toolrunner.h"
#include "unzipparts.h"
#include "zipentrynames.h"

#include <QFileInfo>

#include <system_error>
#include <thread>

bool Kestrix::zip(QDir dir, QFile &archive)
{
    const QString archivePath = QFileInfo(archive.fileName()).absoluteFilePath();

    // Always a new archive: zip would otherwise add to an old one.
    if (QFileInfo::exists(archivePath))
        QFile::remove(archivePath);

    // zip runs beside the directory and is given its name, so that every entry of the
    // archive lies below one top-level folder named like the directory.
    const QString workingDirectory = QDir::cleanPath(dir.absolutePath() + QStringLiteral("/../"));
    // The zip program's own progress reports count this step (Progress::setBytes), and go to
    // the engine's progress callback where one is set.
    const Progress::PhaseScope phase(Progress::Zipping);
    const Progress::Step step;
    const ToolRunner::Result result =
        ToolRunner::run(ArchiveCommands::zipProgram(),
                        ArchiveCommands::zipArguments(archivePath, dir.dirName()),
                        workingDirectory, ToolSilenceLimitMs,
                        ArchiveCommands::toolEnvironment(),
                        [this](qint64 done, qint64 total) {
                            Progress::setBytes(done, total);
                            if (m_progress)
                                m_progress(done, total);
                        });
    lastError = ToolRunner::exitMessage(result);
    return result.succeeded();
}

void Kestrix::setProgressCallback(ProgressCallback callback)
{
    m_progress = std::move(callback);
}

bool Kestrix::unzip(QFile &archive, QDir targetDir)
{
    // Nothing in targetDir is removed first: callers extract into a directory of their own.
    const QString archivePath = QFileInfo(archive.fileName()).absoluteFilePath();
    return extract(archivePath, targetDir, ZipEntryNames::check(archivePath));
}

bool Kestrix::extract(const QString &archivePath, QDir targetDir,
                      const ZipEntryNames::Result &names)
{
    // unzip would extract some names other than as stored, and when quiet it does so without
    // a word: the names are read first. An archive whose every name comes out as stored is
    // extracted quietly; one whose layout the reader does not vouch for is extracted with
    // unzip's listing, where a stripped "../" is a warning and fails the run.
    if (names.verdict == ZipEntryNames::Refused) {
        lastError = QStringLiteral("Could not extract %1: %2.").arg(archivePath, names.problem);
        return false;
    }
    const Progress::Step step;
    const QString workingDirectory = targetDir.absolutePath();
    const auto runUnzip = [&](const QStringList &arguments) {
        return ToolRunner::run(ArchiveCommands::unzipProgram(), arguments, workingDirectory,
                               ToolSilenceLimitMs, ArchiveCommands::toolEnvironment());
    };
    const auto finish = [this](const ToolRunner::Result &result) {
        lastError = ToolRunner::exitMessage(result);
        return result.succeeded();
    };
    if (names.verdict != ZipEntryNames::Sound)
        return finish(runUnzip(ArchiveCommands::unzipArguments(archivePath, ArchiveCommands::Listing)));
    const QStringList quiet = ArchiveCommands::unzipArguments(archivePath, ArchiveCommands::Quiet);
    // A large archive is extracted in two parts side by side. Both runs would make the
    // top-level folder where it is missing, so it is made first.
    const QStringList firstPart = UnzipParts::firstPart(names);
    if (firstPart.isEmpty() || !targetDir.mkdir(QString::fromLatin1(names.folder)))
        return finish(runUnzip(quiet));
    ToolRunner::Result first;
    std::thread firstRun;
    try {
        firstRun = std::thread([&] { first = runUnzip(quiet + firstPart); });
    } catch (const std::system_error &) {
        // No thread to be had (a process limit): one run extracts everything.
        return finish(runUnzip(quiet));
    }
    const ToolRunner::Result rest =
        runUnzip(quiet + QStringList{QStringLiteral("-x")} + firstPart);
    firstRun.join();
    return finish(first.succeeded() ? rest : first);
}
