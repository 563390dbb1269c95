#include "app.h"

#include "appfactory.h"
#include "batchpackager.h"
#include "interruption.h"
#include "kestrix.h"
#include "localapp.h"
#include "mainwindow.h"
#include "packagingpipelinetask.h"
#include "pipelinebuilders.h"
#include "vellexception.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QTextStream>

#include <cstdio>
#include <memory>

App::App(int &argc, char **argv)
    : QApplication(argc, argv)
    , packager(new Kestrix())
    , mainWindow(nullptr)
    , mode(NormalMode)
{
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
    bool result = false;
    // While a path is handled, the warnings the work writes are kept as the causes of its
    // error texts; every message still goes where it went before.
    // (A path dropped while an error box of another is open is handled inside it: the
    // handler is installed once, by the outermost call.)
    m_causes.clear();
    const bool outermost = m_handlingDepth++ == 0;
    if (outermost)
        m_previousMessageHandler = qInstallMessageHandler(collectCauses);
    const auto restoreHandler = qScopeGuard([this, outermost] {
        --m_handlingDepth;
        if (outermost)
            qInstallMessageHandler(m_previousMessageHandler);
    });

    // A relative path is taken as it is first; only when nothing exists there is it read
    // against the current working directory (an empty path then names that directory).
    QFileInfo info(path);
    const QString joined = QDir::currentPath() + QDir::separator() + path;
    const QFileInfo joinedInfo(joined);
    if (!info.exists() && joinedInfo.exists()) {
        path = joined;
        info = joinedInfo;
    }

    if (info.isDir())
        result = handleDirectory(path);
    else if (info.isFile())
        result = handleFile(path);
    else if (!info.exists())
        reportFailure(QStringLiteral("No such file or directory: %1").arg(path));

    emit statusChanged(QStringLiteral("idle"));
    return result;
}

bool App::handleDirectory(const QString &path)
{
    if (mode == PyFilesOnlyMode) {
        emit statusChanged(QStringLiteral("encrypting py files in %1")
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

    if (isAppDirectory(QDir(path)))
        return packageAppDirectory(path);

    packageAppsInDirectory(QDir(path));
    return true;
}

bool App::packageAppDirectory(const QString &path)
{
    emit statusChanged(QStringLiteral("packaging %1").arg(path));

    LocalApp *app = AppFactory::createApp(QDir(path), QString(""), false, nullptr);
    if (!app) {
        // The double space after "app." is part of the program's published message, which
        // is matched exactly: keep it.
        const QString text = QStringLiteral("Error: %1")
                                 .arg(QStringLiteral("Failed to load app.  Check manifest.json."));
        emit statusChanged(text);
        sendError(text);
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
    if (pipeline->errorCode() == 0)
        return true;

    reportFailure(pipeline->errorString());
    return false;
}

bool App::handleFile(const QString &path)
{
    if (path.endsWith(QLatin1String(".vellapp"), Qt::CaseInsensitive)) {
        if (mode == VerifyMode)
            return verifyPackageFile(path);

        QFile package(path);
        emit statusChanged(QStringLiteral("unpackaging %1").arg(path));
        try {
            packager->unpackage(package, mode == UnpackageForRuntimeMode);
        } catch (const VellException &e) {
            reportFailure(e.message());
            return false;
        }
        return true;
    }

    // A single Python source named in the py-files-only mode is encrypted like one file of
    // a tree: main.py becomes main.epy beside it and the source is removed.
    if (mode == PyFilesOnlyMode && path.endsWith(QLatin1String(".py"))) {
        const QString absolutePath = QFileInfo(path).absoluteFilePath();
        emit statusChanged(QStringLiteral("encrypting py file %1").arg(absolutePath));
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
    emit statusChanged(QStringLiteral("verifying %1").arg(path));
    QFile package(path);
    QString reason;
    if (!packager->verify(package)) {
        reason = packager->lastVerifyError();
        if (reason.isEmpty())
            reason = QStringLiteral("Verification failed!");
    } else if (!packager->verifyContents(package, QString(), &reason)) {
        // A package that unpacks must still hold an app.
        reason = QStringLiteral("Verification failed! %1").arg(reason);
    } else {
        return true;
    }
    reportFailure(reason);
    return false;
}

bool App::verifyPackagesBelow(const QString &path)
{
    QStringList packages;
    findPackages(QDir(path), packages);
    if (packages.isEmpty()) {
        reportFailure(QStringLiteral("No package found below %1").arg(QDir(path).absolutePath()));
        return false;
    }
    bool result = true;
    for (const QString &package : qAsConst(packages)) {
        // After an interruption the remaining packages are left for another run.
        if (Interruption::isRequested())
            return false;
        if (!verifyPackageFile(package))
            result = false;
    }
    return result;
}

void App::findPackages(const QDir &dir, QStringList &found)
{
    // Hidden entries and links are not searched, nor folders whose name begins with "_".
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &file : files) {
        if (file.fileName().endsWith(QLatin1String(".vellapp"), Qt::CaseInsensitive))
            found.append(file.absoluteFilePath());
    }
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                            QDir::Name);
    for (const QString &name : names) {
        if (name.startsWith(QLatin1Char('_')))
            continue;
        QDir subdir(dir);
        if (subdir.cd(name))
            findPackages(QDir(subdir.absolutePath()), found);
    }
}

void App::packageAppsInDirectory(QDir dir)
{
    // The batch packages apps on several workers and reports each one whole, in order.
    BatchPackager batch;
    connect(&batch, &BatchPackager::statusChanged, this, &App::statusChanged);
    connect(&batch, &BatchPackager::failed, this, [this](const QString &message) {
        reportFailure(message);
        // No end of line: whatever is written next continues this line.
        QTextStream(stdout) << "Error: " << message;
    });
    batch.run(dir);
}

void App::reportFailure(const QString &message)
{
    emit statusChanged(QStringLiteral("Error: %1").arg(message));
    sendError(message);
}

void App::sendError(const QString &text)
{
    emit error(text);
    m_causes.clear();
}

QString App::errorCause() const
{
    return m_causes.join(QLatin1Char('\n'));
}

void App::collectCauses(QtMsgType type, const QMessageLogContext &context,
                        const QString &message)
{
    App *app = qobject_cast<App *>(QCoreApplication::instance());
    if (app && (type == QtWarningMsg || type == QtCriticalMsg))
        app->m_causes.append(message);
    QtMessageHandler previous = app ? app->m_previousMessageHandler : nullptr;
    if (previous) {
        previous(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
    }
}
