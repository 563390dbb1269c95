#include "appfactory.h"

#include "creation.h"
#include "executableapp.h"
#include "kestrix.h"
#include "monoapp.h"
#include "networkapp.h"
#include "pythonqtapp.h"
#include "vellexception.h"

#include <QDebug>
#include <QHash>
#include <QVariant>

namespace {

// Per thread: the batch loads apps on several threads at once.
thread_local QString g_lastError;

// Keeps why the current call gives no app and says it on the warning channel; answers null.
LocalApp *refuse(const QString &cause)
{
    g_lastError = cause;
    qWarning().noquote() << cause;
    return nullptr;
}

} // namespace

QString AppFactory::lastError()
{
    return g_lastError;
}

LocalApp *AppFactory::createApp(const QDir &dir, const QString &sourcePath, bool developmentApp,
                                QObject *parent)
{
    g_lastError.clear();
    // The one judgement of an app folder that every road shares: an app that this refuses is
    // one that no road packages.
    const Kestrix::AppCheck check = Kestrix::checkApp(dir.absolutePath());
    const QString manifestPath = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    switch (check.problem) {
    case Kestrix::AppCheck::NoProblem:
        break;
    case Kestrix::AppCheck::ManifestUnreadable:
        qWarning().noquote()
            << QStringLiteral("AppFactory failed to create app. Unable to open manifest: %1")
                   .arg(manifestPath);
        return refuse(check.cause);
    case Kestrix::AppCheck::ManifestUnparsable:
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Unable to parse manifest: ") + manifestPath;
        return refuse(check.cause);
    case Kestrix::AppCheck::NoAppObject:
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Missing manifest key: ") + QLatin1String("app");
        return refuse(check.cause);
    case Kestrix::AppCheck::NoTitle:
    case Kestrix::AppCheck::NoKind:
        return refuse(check.cause);
    }

    const QHash<QString, QVariant> &app = check.app;
    try {
        if (Creation::matches(app))
            return new Creation(dir, parent);
        if (NetworkApp::matches(app))
            return new NetworkApp(dir, sourcePath, developmentApp, parent);
        if (PythonQtApp::matches(app))
            return new PythonQtApp(dir, sourcePath, developmentApp, parent);
        if (MonoApp::matches(app))
            return new MonoApp(dir, sourcePath, developmentApp, parent);
        if (ExecutableApp::matches(app))
            return new ExecutableApp(dir, sourcePath, developmentApp, parent);
    } catch (const VellException &e) {
        qWarning().noquote() << QLatin1String("Failed to load app at ") + dir.absolutePath();
        return refuse(e.message());
    }
    // The kinds above and the judgement's table of kinds are one list.
    return refuse(QStringLiteral("%1: no kind of app matches its \"app\" object").arg(manifestPath));
}
