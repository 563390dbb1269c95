#include "kestrix.h"

#include "jsonfile.h"
#include "jsonreader.h"

#include <QHash>
#include <QVariant>

Kestrix::AppLanguage Kestrix::appLanguage(QDir appDir)
{
    // A manifest that is missing, not a regular file or too large tells nothing.
    QByteArray manifestBytes;
    if (JsonFile::read(appDir.absoluteFilePath("manifest.json"), manifestBytes) != JsonFile::Read)
        return LanguageUnknown;
    return manifestLanguage(manifestBytes);
}

Kestrix::AppLanguage Kestrix::manifestLanguage(const QByteArray &manifestBytes)
{
    // The manifest is data only: it is decoded, never run.
    return manifestLanguage(JsonReader::decode(manifestBytes));
}

Kestrix::AppLanguage Kestrix::manifestLanguage(const QHash<QString, QVariant> &manifest)
{
    if (manifest.isEmpty() || !manifest.contains("app"))
        return LanguageUnknown;

    // Members of an `app` value that is not an object count as missing.
    const QVariant appValue = manifest.value("app");
    const QHash<QString, QVariant> app = appValue.userType() == QMetaType::QVariantHash
                                             ? appValue.toHash()
                                             : QHash<QString, QVariant>();

    // A present member reads as its text: strings as they are, numbers in decimal, booleans
    // as "true" or "false", and null, objects and lists as the empty text.
    if (app.contains("runtime") && app.value("runtime").toString() == "executable")
        return LanguageExecutable;
    if (!app.contains("language"))
        return LanguagePython;

    const QString language = app.value("language").toString();
    if (language == "javascript")
        return LanguageJavaScript;
    if (language == "python")
        return LanguagePython;
    return LanguageUnknown;
}
