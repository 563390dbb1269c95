#include "kestrix.h"

#include "jsonfile.h"
#include "jsonreader.h"

#include <QHash>
#include <QVariant>

namespace {

bool isObject(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantHash
        || value.userType() == QMetaType::QVariantMap;
}

} // namespace

Kestrix::AppCheck Kestrix::checkApp(const QString &appPath)
{
    const QString manifestPath = QDir(appPath).absoluteFilePath(QStringLiteral("manifest.json"));
    // Missing, not a regular file, too large or unreadable: the manifest cannot be opened.
    QByteArray manifestBytes;
    QString readProblem;
    const JsonFile::Status status = JsonFile::read(manifestPath, manifestBytes, &readProblem);
    if (status == JsonFile::Missing) {
        AppCheck check;
        check.problem = AppCheck::ManifestUnreadable;
        check.cause = QStringLiteral("%1: there is no such file").arg(manifestPath);
        return check;
    }
    if (status != JsonFile::Read) {
        AppCheck check;
        check.problem = AppCheck::ManifestUnreadable;
        check.cause = readProblem;
        return check;
    }
    return checkManifest(manifestBytes, manifestPath);
}

Kestrix::AppCheck Kestrix::checkManifest(const QByteArray &manifestBytes,
                                         const QString &manifestPath)
{
    AppCheck check;
    const auto refuse = [&check, &manifestPath](AppCheck::Problem problem, const QString &why) {
        check.problem = problem;
        check.cause = QStringLiteral("%1: %2").arg(manifestPath, why);
        return check;
    };

    // The manifest is data only: it is decoded, never run.
    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    if (manifest.isEmpty())
        return refuse(AppCheck::ManifestUnparsable, JsonReader::whyNoObject(manifestBytes));

    const QVariant appMember = manifest.value(QStringLiteral("app"));
    if (!manifest.contains(QStringLiteral("app")))
        return refuse(AppCheck::NoAppObject, QStringLiteral("it has no \"app\" member"));
    if (!isObject(appMember))
        return refuse(AppCheck::NoAppObject, QStringLiteral("its \"app\" member is not an object"));
    check.app = appMember.toHash();

    if (!check.app.contains(QStringLiteral("title"))) {
        return refuse(AppCheck::NoTitle, QStringLiteral("its \"app\" object has no \"title\" "
                                                        "member, which every app needs"));
    }
    check.kind = appKind(check.app);
    if (check.kind.isEmpty()) {
        return refuse(AppCheck::NoKind,
                      QStringLiteral("its \"app\" object names no kind of app (creationType, "
                                     "server, appModule with appClass, assembly, runtime or "
                                     "executable)"));
    }
    check.packaged = true;
    check.sourcesEncrypted = encryptsSources(check.app);
    return check;
}

QString Kestrix::appKind(const QHash<QString, QVariant> &app)
{
    // In the order the app model tries them: the first kind whose keys are there wins.
    const auto has = [&app](const char *key) { return app.contains(QLatin1String(key)); };
    if (has("creationType"))
        return QStringLiteral("creation");
    if (has("server"))
        return QStringLiteral("network");
    if (has("appModule") && has("appClass"))
        return QStringLiteral("pythonqt");
    if (has("assembly"))
        return QStringLiteral("mono");
    if (has("runtime") || has("executable"))
        return QStringLiteral("executable");
    return QString();
}

bool Kestrix::encryptsSources(const QHash<QString, QVariant> &app)
{
    // A present member reads as its text: strings as they are, numbers in decimal, booleans
    // as "true" or "false", and null, objects and lists as the empty text.
    const bool hasRuntime = app.contains(QStringLiteral("runtime"));
    // An executable app runs its .py files as programs: they stay as they are.
    if ((hasRuntime && app.value(QStringLiteral("runtime")).toString() == QLatin1String("executable"))
        || (app.contains(QStringLiteral("executable")) && !hasRuntime)) {
        return false;
    }
    if (app.contains(QStringLiteral("language"))) {
        return app.value(QStringLiteral("language")).toString().compare(QLatin1String("python"),
                                                                        Qt::CaseInsensitive)
            == 0;
    }
    // A pythonqt app, or one that names no language.
    return true;
}

bool Kestrix::hasPythonSources(QDir appDir)
{
    QByteArray manifestBytes;
    if (JsonFile::read(appDir.absoluteFilePath(QStringLiteral("manifest.json")), manifestBytes)
        != JsonFile::Read) {
        return false; // a folder without a readable manifest is not a Python app
    }
    return manifestHasPythonSources(manifestBytes);
}

bool Kestrix::manifestHasPythonSources(const QByteArray &manifestBytes)
{
    const QHash<QString, QVariant> manifest = JsonReader::decode(manifestBytes);
    if (manifest.isEmpty())
        return false;
    const QVariant appMember = manifest.value(QStringLiteral("app"));
    if (encryptsSources(isObject(appMember) ? appMember.toHash() : QHash<QString, QVariant>()))
        return true;
    // What packages of earlier releases were made by: their language probe.
    return manifestLanguage(manifestBytes) == LanguagePython;
}
