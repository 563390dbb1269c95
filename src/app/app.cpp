#include "app.h"

#include "appfactory.h"
#include "batchpackager.h"
#include "entrylisting.h"
#include "filetree.h"
#include "interruption.h"
#include "kestrix.h"
#include "localapp.h"
#include "mainwindow.h"
#include "packagingpipelinetask.h"
#include "pipelinebuilders.h"
#include "progress.h"
#include "terminalprogress.h"
#include "vellexception.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMutexLocker>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <new>

App::App(int &argc, char **argv)
    : QApplication(argc, argv)
    , packager(new Kestrix())
    , mainWindow(nullptr)
    , mode(NormalMode)
{
    // The icon of the window and of every message box, the one the desktop shows, drawn
    // from SVG by Qt's SVG icon engine (libqt5svg5). The library holds it as a resource.
    Q_INIT_RESOURCE(kestrix);
    setWindowIcon(QIcon(QStringLiteral(":/kestrix/kestrix.svg")));
    mainWindow = new MainWindow(this);
    mainWindow->show();
}

App::~App()
{
    delete mainWindow;
    delete packager;
}

void App::setMode(int mode)
{
    this->mode = mode;
}

void App::setVerbose(bool verbose)
{
    m_verbose = verbose;
}

bool App::isVerbose() const
{
    return m_verbose;
}

void App::setStaysOpen(bool staysOpen)
{
    m_staysOpen = staysOpen;
}

bool App::staysOpen() const
{
    return m_staysOpen;
}

bool App::isAppDirectory(QDir dir)
{
    return QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("manifest.json")));
}

bool App::isHeadless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

bool App::handleFilePath(QString path)
{
    if (m_handling) {
        queuePath(path);
        return false;
    }
    if (isBusy())
        return handleOnePath(path);
    beginRun();
    const bool result = handleOnePath(path);
    handleWaitingPaths();
    endRun();
    return result;
}

void App::queuePath(const QString &path)
{
    m_pending.append(path);
    emit itemQueued(path);
}

bool App::handleQueuedPaths()
{
    if (isBusy())
        return false;
    beginRun();
    const bool handled = handleWaitingPaths();
    endRun();
    return handled;
}

bool App::handleWaitingPaths()
{
    bool handled = false;
    while (!m_pending.isEmpty()) {
        // What an interruption stops, it stops for good: the waiting paths included.
        if (Interruption::isRequested()) {
            m_pending.clear();
            break;
        }
        if (handleOnePath(m_pending.takeFirst()))
            handled = true;
    }
    return handled;
}

bool App::isBusy() const
{
    return m_runDepth > 0;
}

int App::pathsDone() const
{
    return m_pathsDone;
}

int App::pathsInRun() const
{
    return m_pathsDone + (m_handling ? 1 : 0) + m_pending.size();
}

bool App::wasCancelled() const
{
    return m_cancelled;
}

bool App::isQuitting() const
{
    return m_quitting;
}

void App::cancel()
{
    if (!isBusy())
        return;
    m_pending.clear();
    m_cancelled = true;
    Interruption::request(0);
}

void App::quitWhenIdle()
{
    m_quitting = true;
    cancel();
}

void App::beginRun()
{
    if (m_runDepth++ > 0)
        return;
    m_pathsDone = 0;
    m_cancelled = false;
    m_quitting = false;
    emit busyChanged(true);
}

void App::endRun()
{
    if (--m_runDepth > 0)
        return;
    // The user's cancel has done its work; a signal's interruption ends the program instead.
    if (Interruption::isRequested() && Interruption::signal() == 0)
        Interruption::clear();
    emit busyChanged(false);
    if (m_quitting)
        mainWindow->close();
}

bool App::handleOnePath(const QString &path)
{
    // While a path is handled, the warnings the work writes are kept as the causes of its
    // error texts; every message still goes where it went before.
    {
        const QMutexLocker locker(&m_causesMutex);
        m_causes.clear();
    }
    m_handling = true;
    emit itemStarted(path);
    m_previousMessageHandler = qInstallMessageHandler(collectCauses);
    bool result = false;
    runOnWorker([this, path, &result] {
        // Running out of memory (or anything else the work did not expect) is an error like
        // any other: the work's scratch directories go as the exception passes them, and
        // the program goes on with the next path.
        try {
            result = handlePath(path);
        } catch (const std::bad_alloc &) {
            reportFailure(QStringLiteral("Out of memory while handling %1; nothing was changed "
                                         "for it.")
                              .arg(path));
        } catch (const std::exception &e) {
            reportFailure(QStringLiteral("Could not handle %1: %2")
                              .arg(path, QString::fromLocal8Bit(e.what())));
        }
    });
    qInstallMessageHandler(m_previousMessageHandler);
    m_handling = false;
    ++m_pathsDone;

    emit itemFinished(path, result);
    emit statusChanged(QStringLiteral("idle"));
    return result;
}

void App::runOnWorker(const std::function<void()> &work)
{
    std::unique_ptr<QThread> worker(QThread::create(work));
    QEventLoop loop;
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    m_worker = worker.get();
    worker->start();
    if (!worker->isRunning() && !worker->isFinished()) {
        // The system would not start a thread (a process limit, no memory for its stack):
        // the work runs here, with the window still until it is done.
        m_worker = nullptr;
        work();
        return;
    }
    loop.exec();
    // The loop ends early only when the whole program is told to end (a termination signal
    // ends every event loop at once); the work, which stops at the interruption, is still
    // served until it has ended.
    while (!worker->wait(10))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Whatever the work sent before it ended reaches the receivers before anything later.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_worker = nullptr;
}

void App::sendStatus(const QString &text)
{
    if (QThread::currentThread() == thread()) {
        emit statusChanged(text);
        return;
    }
    // The work waits until the text is out (echoed, shown), so that what the work writes next
    // on standard error comes after it, as when everything ran on one thread; an interrupted
    // run does not wait, as the main thread may be waiting for the work to end.
    const bool wait = QThread::currentThread() == m_worker && !Interruption::isRequested();
    QMetaObject::invokeMethod(
        this, [this, text] { emit statusChanged(text); },
        wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

void App::sendToWindow(const std::function<void()> &emission)
{
    if (QThread::currentThread() == thread())
        emission();
    else
        QMetaObject::invokeMethod(this, emission, Qt::QueuedConnection);
}

bool App::handlePath(QString path)
{
    bool result = false;

    // A relative path (or the empty one) means something only while the working directory
    // exists: once it has been deleted, the system reads such paths from nowhere, and Qt would
    // read them from the root of the file system.
    if (QDir::isRelativePath(path) && !workingDirectoryExists()) {
        reportFailure(QStringLiteral("The working directory no longer exists, so the relative "
                                     "path \"%1\" names nothing: nothing was done for it.")
                          .arg(path));
        return false;
    }

    // A relative path is taken as it is first; only when nothing exists there is it read
    // against the current working directory (an empty path then names that directory).
    QFileInfo info(path);
    const QString joined = QDir::currentPath() + QDir::separator() + path;
    const QFileInfo joinedInfo(joined);
    if (!info.exists() && joinedInfo.exists()) {
        path = joined;
        info = joinedInfo;
    }

    Progress::setItem(info.absoluteFilePath());
    if (info.isDir())
        result = handleDirectory(path);
    else if (info.isFile())
        result = handleFile(path);
    else if (!info.exists())
        reportFailure(QStringLiteral("No such file or directory: %1").arg(path));
    return result;
}

bool App::workingDirectoryExists()
{
    // A deleted working directory still answers to "." but has no name any more, and no
    // links to it.
    char buffer[4096];
    struct stat info;
    return ::getcwd(buffer, sizeof buffer) != nullptr && ::stat(".", &info) == 0
           && info.st_nlink > 0;
}

bool App::handleDirectory(const QString &path)
{
    // Every folder below the root would be packaged, verified or stripped of its Python
    // sources: that is never what was meant.
    const bool batchLike = mode == PyFilesOnlyMode || mode == VerifyMode
                           || !isAppDirectory(QDir(path));
    if (batchLike && QFileInfo(path).canonicalFilePath() == QLatin1String("/")) {
        reportFailure(QStringLiteral("Refusing to work on every folder of the file system: %1 "
                                     "is its root.")
                          .arg(QDir::cleanPath(path.isEmpty() ? QDir::currentPath() : path)));
        return false;
    }

    if (mode == PyFilesOnlyMode) {
        sendStatus(QStringLiteral("encrypting py files in %1")
                               .arg(QDir(path).absolutePath()));
        try {
            packager->encryptPyFiles(path);
        } catch (const VellException &e) {
            reportFailure(e.message());
            return false;
        }
        return true;
    }

    if (mode == VerifyMode)
        return verifyPackagesBelow(path);
    if (mode == ListMode)
        return listPackagesBelow(path);
    if (mode == CheckMode) {
        if (!isAppDirectory(QDir(path)))
            return checkAppsBelow(path);
        QString finding;
        if (!checkAppDirectory(path, &finding))
            return false;
        sendFinding(finding);
        return true;
    }

    if (isAppDirectory(QDir(path)))
        return packageAppDirectory(path);

    packageAppsInDirectory(QDir(path));
    return true;
}

bool App::packageAppDirectory(const QString &path)
{
    sendStatus(QStringLiteral("packaging %1").arg(path));

    LocalApp *app = AppFactory::createApp(QDir(path), QString(""), false, nullptr);
    if (!app) {
        // The double space after "app." is part of the program's published message, which
        // is matched exactly: keep it.
        const QString text = QStringLiteral("Error: %1")
                                 .arg(QStringLiteral("Failed to load app.  Check manifest.json."));
        sendStatus(text);
        // The factory's reason names the manifest and what is wrong with it (for a manifest
        // that does not parse, where).
        sendError(text, AppFactory::lastError());
        return false;
    }

    // The app only tells the builder which pipeline it needs and where it lives.
    std::unique_ptr<PackagingPipelineTask> pipeline(createPipeline(app));
    delete app;

    pipeline->run();
    if (Interruption::isRequested()) {
        // Nothing of an interrupted run stays behind in the temporary directory, not even
        // the last result that a failed pipeline keeps for inspection.
        Kestrix::removeDir(pipeline->outputDir().absolutePath());
    }
    if (pipeline->errorCode() == 0) {
        const QString package = packagePathFor(path);
        if (QFileInfo(package).isFile())
            sendToWindow([this, package] { emit resultWritten(package); });
        return true;
    }

    // The step's text says what failed; this says what it left: nothing.
    if (pipeline->ranSteps())
        qWarning().noquote() << QStringLiteral("Nothing was written for %1: no package was made or "
                                           "replaced, and no copy of the app is left.")
                                .arg(QFileInfo(path).absoluteFilePath());
    reportFailure(pipeline->errorString());
    return false;
}

QString App::packagePathFor(const QString &appDirectory)
{
    return Kestrix::packagePath(appDirectory);
}

bool App::handleFile(const QString &path)
{
    // Only folders are apps; a file named for a check is a mistake worth saying.
    if (mode == CheckMode) {
        reportFailure(QStringLiteral("Not an app folder: %1").arg(path));
        return false;
    }
    if (path.endsWith(QLatin1String(".vellapp"), Qt::CaseInsensitive)) {
        if (mode == VerifyMode)
            return verifyPackageFile(path);
        if (mode == ListMode) {
            qint64 entries = 0;
            quint64 bytes = 0;
            if (!listPackageFile(path, &entries, &bytes))
                return false;
            sendFinding(QStringLiteral("listed %1").arg(EntryListing::closingLine(entries, bytes)));
            return true;
        }

        QFile package(path);
        sendStatus(QStringLiteral("unpackaging %1").arg(path));
        // The app folder appears beside the package under the name it has inside; never
        // over anything that is there already, so it is the one entry that is new.
        const QDir target = QFileInfo(path).absoluteDir();
        const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System
                                         | QDir::NoDotAndDotDot;
        const QStringList before = target.entryList(everything);
        try {
            packager->unpackage(package, mode == UnpackageForRuntimeMode);
        } catch (const VellException &e) {
            reportFailure(e.message());
            return false;
        }
        QStringList added = target.entryList(everything);
        for (const QString &name : before)
            added.removeOne(name);
        if (added.size() == 1) {
            const QString unpacked = target.absoluteFilePath(added.first());
            sendToWindow([this, unpacked] { emit resultWritten(unpacked); });
        }
        return true;
    }

    // A single Python source named in the py-files-only mode is encrypted like one file of
    // a tree: main.py becomes main.epy beside it and the source is removed.
    if (mode == PyFilesOnlyMode && path.endsWith(QLatin1String(".py"))) {
        const QString absolutePath = QFileInfo(path).absoluteFilePath();
        sendStatus(QStringLiteral("encrypting py file %1").arg(absolutePath));
        QFile source(absolutePath);
        try {
            packager->encryptPyFile(source);
        } catch (const VellException &e) {
            reportFailure(e.message());
            return false;
        }
        return true;
    }

    return false;
}

bool App::verifyPackageFile(const QString &path)
{
    Progress::setItem(QFileInfo(path).absoluteFilePath());
    sendStatus(QStringLiteral("verifying %1").arg(path));
    QFile package(path);
    // One reading of the package: it must unpack as unpackaging would unpack it, and hold an
    // app that the program would package.
    QString reason;
    if (packager->verifyPackage(package, QString(), &reason))
        return true;
    reportFailure(reason.isEmpty() ? QStringLiteral("Verification failed!") : reason);
    return false;
}

bool App::verifyPackagesBelow(const QString &path)
{
    return forEachPackageBelow(path, [this](const QString &package) {
        return verifyPackageFile(package);
    });
}

bool App::forEachPackageBelow(const QString &path,
                              const std::function<bool(const QString &)> &handle)
{
    // Cipher settings that would fail every package fail the search once.
    try {
        Kestrix::requireCipherSettings();
    } catch (const VellException &e) {
        reportFailure(e.message());
        return false;
    }
    // Searched as the batch searches: a package below a folder whose name is not valid text
    // is never passed over in silence.
    QVector<BatchPackager::Found> found;
    BatchPackager::search(QDir(path), found, QStringLiteral(".vellapp"));
    QStringList packages;
    bool result = true;
    for (const BatchPackager::Found &finding : qAsConst(found)) {
        if (!finding.path.isEmpty()) {
            packages.append(finding.path);
            continue;
        }
        reportFailure(finding.failure);
        result = false;
    }
    if (packages.isEmpty()) {
        reportFailure(QStringLiteral("No package found below %1").arg(QDir(path).absolutePath()));
        return false;
    }
    for (const QString &package : qAsConst(packages)) {
        // After an interruption the remaining packages are left for another run.
        if (Interruption::isRequested())
            return false;
        if (!handle(package))
            result = false;
    }
    return result;
}

bool App::listPackageFile(const QString &path, qint64 *entriesListed, quint64 *bytesListed)
{
    Progress::setItem(QFileInfo(path).absoluteFilePath());
    sendStatus(QStringLiteral("listing %1").arg(path));
    QVector<ZipEntryNames::Entry> entries;
    try {
        entries = Kestrix::listPackage(path);
    } catch (const VellException &e) {
        reportFailure(e.message());
        return false;
    }
    // The lines go out a piece at a time: a listing of many entries is never held whole.
    QString text;
    quint64 bytes = 0;
    for (const ZipEntryNames::Entry &entry : qAsConst(entries)) {
        text += EntryListing::line(entry) + QLatin1Char('\n');
        bytes += entry.size;
        if (text.size() >= 512 * 1024) {
            if (!writeOutput(text))
                return false;
            text.clear();
        }
    }
    text += EntryListing::closingLine(entries.size(), bytes) + QLatin1Char('\n');
    *entriesListed += entries.size();
    *bytesListed += bytes;
    return writeOutput(text);
}

bool App::listPackagesBelow(const QString &path)
{
    int packages = 0;
    qint64 entries = 0;
    quint64 bytes = 0;
    const bool listed = forEachPackageBelow(path, [&](const QString &package) {
        ++packages;
        return listPackageFile(package, &entries, &bytes);
    });
    if (listed) {
        sendFinding(QStringLiteral("listed %1: %2")
                        .arg(counted(packages, "package", "packages"),
                             EntryListing::closingLine(entries, bytes)));
    }
    return listed;
}

QString App::counted(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

bool App::checkAppDirectory(const QString &path, QString *finding)
{
    const QString appPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    Progress::setItem(appPath);
    sendStatus(QStringLiteral("checking %1").arg(path));
    const Kestrix::PackagingCheck check = Kestrix::checkPackaging(appPath);
    if (!check.packages) {
        reportFailure(QStringLiteral("%1 would not package: %2").arg(appPath, check.cause));
        return false;
    }
    // The app's own folder is one of the package's folders.
    const QString holds = QStringLiteral("%1 (%2) in %3")
                              .arg(counted(check.files, "file", "files"),
                                   counted(check.bytes, "byte", "bytes"),
                                   counted(check.folders + 1, "folder", "folders"));
    QString text = QStringLiteral("%1: the package would hold %2\n").arg(appPath, holds);
    for (const QString &source : check.encryptedSources)
        text += QStringLiteral("  encrypted: %1\n").arg(source);
    if (finding) {
        *finding = QStringLiteral("would package %1").arg(holds);
        if (!check.encryptedSources.isEmpty()) {
            *finding += QStringLiteral(", %1 encrypted")
                            .arg(counted(check.encryptedSources.size(), "Python source",
                                         "Python sources"));
        }
    }
    return writeOutput(text);
}

bool App::checkAppsBelow(const QString &path)
{
    // A setting that would fail the whole batch fails its check too, once.
    int workers = 1;
    QString settingError;
    if (!BatchPackager::checkSettings(&workers, &settingError)) {
        reportFailure(settingError);
        return false;
    }
    try {
        Kestrix::requireSourceDateEpoch();
    } catch (const VellException &e) {
        reportFailure(e.message());
        return false;
    }
    QVector<BatchPackager::Found> found;
    BatchPackager::search(QDir(path), found);
    bool result = true;
    int appsFound = 0;
    // In the search's order, as the batch reports them: a folder that could not be searched
    // where it was met.
    for (const BatchPackager::Found &finding : qAsConst(found)) {
        if (Interruption::isRequested())
            return false;
        if (finding.path.isEmpty()) {
            reportFailure(finding.failure);
            result = false;
            continue;
        }
        ++appsFound;
        if (!checkAppDirectory(finding.path))
            result = false;
    }
    if (appsFound == 0 && !Interruption::isRequested()) {
        reportFailure(QStringLiteral("No app found below %1").arg(QDir(path).absolutePath()));
        return false;
    }
    if (result) {
        sendFinding(QStringLiteral("%1 would package")
                        .arg(counted(appsFound, "app", "apps")));
    }
    return result;
}

void App::sendFinding(const QString &text)
{
    sendToWindow([this, text] { emit resultFound(text); });
}

bool App::writeOutput(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    bool written = false;
    {
        const TerminalProgress::Writing writing;
        written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout)
                      == size_t(bytes.size())
                  && std::fflush(stdout) == 0;
    }
    if (!written) {
        reportFailure(QStringLiteral("Could not write to standard output: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    return written;
}

void App::packageAppsInDirectory(QDir dir)
{
    // The batch packages apps on several workers and reports each one whole, in order. Its
    // reports are handled on the thread that runs it, as every other report of the work, so
    // that an error text is shown before the batch reports anything further.
    BatchPackager batch;
    connect(
        &batch, &BatchPackager::appsFound, this,
        [this](const QStringList &apps) {
            // The apps are measured here, on the work's thread, while the window goes on.
            QList<qint64> bytes;
            for (const QString &appPath : apps) {
                if (isHeadless() || Interruption::isRequested())
                    break;
                bytes.append(FileTree::treeBytes(appPath));
            }
            sendToWindow([this, apps, bytes] { emit batchStarted(apps, bytes); });
        },
        Qt::DirectConnection);
    connect(
        &batch, &BatchPackager::statusChanged, this,
        [this](const QString &status) {
            // "packaging <app>": the app whose reports follow.
            const QString prefix = QStringLiteral("packaging ");
            if (status.startsWith(prefix)) {
                const QString appPath = status.mid(prefix.size());
                sendToWindow([this, appPath] { emit batchAppStarted(appPath); });
            }
            sendStatus(status);
        },
        Qt::DirectConnection);
    connect(
        &batch, &BatchPackager::appReported, this,
        [this](const QString &appPath, const QString &failure, qint64 elapsedMs) {
            sendToWindow([this, appPath, failure, elapsedMs] {
                emit batchAppReported(appPath, failure, elapsedMs);
            });
        },
        Qt::DirectConnection);
    connect(
        &batch, &BatchPackager::failed, this,
        [this](const QString &message) {
            reportFailure(message);
            writeBatchError(message);
        },
        Qt::DirectConnection);
    batch.run(dir);
}

void App::reportFailure(const QString &message)
{
    sendStatus(QStringLiteral("Error: %1").arg(message));
    sendError(message);
}

void App::writeBatchError(const QString &message)
{
    // Once left open at its end, so that the next text ran into it; it ends like every other
    // line. The "-verbose" echo holds the same line already.
    if (m_verbose)
        return;
    const TerminalProgress::Writing writing;
    QTextStream(stdout) << "Error: " << message << Qt::endl;
}

void App::sendError(const QString &text, const QString &givenCause)
{
    const auto takeCauses = [this] {
        const QMutexLocker locker(&m_causesMutex);
        const QString causes = m_causes.join(QLatin1Char('\n'));
        m_causes.clear();
        return causes;
    };
    const QString details = takeCauses();
    const QString cause = givenCause.isEmpty() ? details : givenCause;
    const auto deliver = [this, text, cause, details] {
        // A text that a cancel of the user's brought about reports no failure.
        if (!(Interruption::isRequested() && Interruption::signal() == 0))
            ++m_errorsSent;
        m_reportedCause = cause;
        m_reportedDetails = details;
        emit error(text);
        m_reportedCause.clear();
        m_reportedDetails.clear();
    };
    if (QThread::currentThread() == thread()) {
        deliver();
        takeCauses();
        return;
    }
    // The work waits until the text has been shown (a message box closed), as it did when
    // everything ran on one thread, unless the run is being interrupted: the window shows no
    // box then, and the main thread may be waiting for the work to end.
    const bool wait = QThread::currentThread() == m_worker && !Interruption::isRequested();
    QMetaObject::invokeMethod(this, deliver,
                              wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
    if (wait)
        takeCauses();
}

int App::errorsSent() const
{
    return m_errorsSent;
}

QString App::errorCause() const
{
    return m_reportedCause;
}

QString App::errorDetails() const
{
    return m_reportedDetails;
}


void App::collectCauses(QtMsgType type, const QMessageLogContext &context,
                        const QString &message)
{
    App *app = qobject_cast<App *>(QCoreApplication::instance());
    // Only the work's own warnings are causes: the window's thread may meanwhile write notes
    // of its own (the platform's, about the window), which are about nothing the user did.
    if (app && (type == QtWarningMsg || type == QtCriticalMsg)
        && QThread::currentThread() != app->thread()) {
        const QMutexLocker locker(&app->m_causesMutex);
        app->m_causes.append(message);
    }
    QtMessageHandler previous = app ? app->m_previousMessageHandler : nullptr;
    if (previous) {
        previous(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
    }
}
