/*
 * Turns an app directory into an app object: it reads manifest.json, takes out the "app" object
 * and asks the app classes one after another whether its keys fit them. Each check that fails ends
 * in refuse(), which stores the cause, warns and yields the null that createApp() returns. The
 * cause sits in one process-wide text that createApp() clears on entry, so lastError() speaks for
 * the latest call only. createApp() does not call loadAttributes() on the app it returns.
 */
#include "appfactory.h"

#include "creation.h"
#include "executableapp.h"
#include "jsonfile.h"
#include "jsonreader.h"
#include "monoapp.h"
#include "networkapp.h"
#include "pythonqtapp.h"
#include "vellexception.h"

#include <QDebug>
#include <QHash>
#include <QVariant>

namespace {

QString g_lastError;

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
    const QString manifestPath = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    // Missing, not a regular file, too large or unreadable: the manifest cannot be opened.
    QByteArray manifestBytes;
    QString readProblem;
    const JsonFile::Status status = JsonFile::read(manifestPath, manifestBytes, &readProblem);
    if (status != JsonFile::Read) {
        qWarning().noquote()
            << QStringLiteral("AppFactory failed to create app. Unable to open manifest: %1")
                   .arg(manifestPath);
        // A missing file gets its wording here; for the other failures the text left in
        // readProblem is passed on.
        return refuse(status == JsonFile::Missing
                          ? QStringLiteral("%1: there is no such file").arg(manifestPath)
                          : readProblem);
    }

    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    // A manifest that is just {} has no members either, so it ends here together with a text that
    // does not parse.
    if (manifest.isEmpty()) {
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Unable to parse manifest: ") + manifestPath;
        return refuse(
            QStringLiteral("%1: %2").arg(manifestPath, JsonReader::whyNoObject(manifestBytes)));
    }

    const QVariant appMember = manifest.value(QStringLiteral("app"));
    // toHash() gives an empty hash for a missing member and for a member that is no object, so one
    // test catches these and the empty object; the lines below only choose the wording.
    const QHash<QString, QVariant> app = appMember.toHash();
    if (app.isEmpty()) {
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Missing manifest key: ") + QLatin1String("app");
        QString problem = QStringLiteral("its \"app\" object is empty");
        if (!manifest.contains(QStringLiteral("app")))
            problem = QStringLiteral("it has no \"app\" member");
        else if (appMember.userType() != QMetaType::QVariantHash)
            problem = QStringLiteral("its \"app\" member is not an object");
        return refuse(QStringLiteral("%1: %2").arg(manifestPath, problem));
    }

    // LocalApp's constructor reads and checks the manifest again, so it can still throw after the
    // checks above have passed, for instance when the file has vanished in between.
    try {
        // The first match wins, so the order matters: an app object with both creationType and
        // runtime becomes a Creation, not an ExecutableApp.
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
        // The one attribute that every app needs; the app's own message says it less plainly.
        if (!app.contains(QStringLiteral("title"))) {
            return refuse(QStringLiteral("%1: its \"app\" object has no \"title\" member, which "
                                         "every app needs")
                              .arg(manifestPath));
        }
        return refuse(e.message());
    }
    return refuse(QStringLiteral("%1: its \"app\" object names no kind of app (creationType, "
                                 "server, appModule with appClass, assembly, runtime or "
                                 "executable)")
                      .arg(manifestPath));
}
