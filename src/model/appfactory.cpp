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

LocalApp *AppFactory::createApp(const QDir &dir, const QString &sourcePath, bool developmentApp,
                                QObject *parent)
{
    const QString manifestPath = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    // Missing, not a regular file, too large or unreadable: the manifest cannot be opened.
    QByteArray manifestBytes;
    if (JsonFile::read(manifestPath, manifestBytes) != JsonFile::Read) {
        qWarning().noquote()
            << QStringLiteral("AppFactory failed to create app. Unable to open manifest: %1")
                   .arg(manifestPath);
        return nullptr;
    }

    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    if (manifest.isEmpty()) {
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Unable to parse manifest: ") + manifestPath;
        return nullptr;
    }

    const QHash<QString, QVariant> app = manifest.value(QStringLiteral("app")).toHash();
    if (app.isEmpty()) {
        qWarning().noquote() << QLatin1String("AppFactory failed to create app. "
                                              "Missing manifest key: ") + QLatin1String("app");
        return nullptr;
    }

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
    } catch (const VellException &) {
        // The reason stays with the exception; the warning names the directory.
        qWarning().noquote() << QLatin1String("Failed to load app at ") + dir.absolutePath();
        return nullptr;
    }
    return nullptr;
}
