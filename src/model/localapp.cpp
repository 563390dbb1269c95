/*
 * Builds an app from the manifest.json in its directory and acts as the base that the specific
 * kinds of app extend. The constructor reads and checks the manifest, derives both identifiers and
 * scans the sounds, throwing when the manifest cannot be used. Descriptive fields are filled
 * separately by loadAttributes(), which reports a missing title through its result and the error
 * code instead of an exception. The title, description, count and playable setters end in
 * changed(), which emits appDataChanged() at once or holds it back while changes are being
 * coalesced. Several accessors are virtual, so a Creation can answer from its template app.
 */
#include "localapp.h"

#include "jsonfile.h"
#include "jsonreader.h"
#include "kestrix.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace {

// Numeric identifiers handed out to apps whose directory name is not a number, process-wide.
quint32 nextAutoAppID = 0;

const char *const ManifestFileName = "manifest.json";

// The low 32 bits of a number truncated toward zero; 0 for infinities and NaN.
quint32 low32BitsOfTruncated(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Converting a double outside the quint32 range is undefined behaviour, so the value is first
    // reduced modulo 2^32. 4294967297.9 truncates to 4294967297 and gives 1; -1.5 truncates to -1,
    // leaves remainder -1 and becomes 4294967295.
    const double twoTo32 = 4294967296.0;
    double remainder = std::fmod(std::trunc(value), twoTo32);
    if (remainder < 0)
        remainder += twoTo32;
    return static_cast<quint32>(remainder);
}

// A manifest integer: numbers and decimal texts truncated toward zero, booleans as 1 or 0,
// anything else 0, then kept to the low 32 bits. Done by hand because QVariant rounds
// floating-point numbers and gives 0 for a text such as "42.9".
quint32 manifestInteger(const QVariant &value)
{
    switch (static_cast<QMetaType::Type>(value.userType())) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::LongLong:
        return static_cast<quint32>(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return static_cast<quint32>(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return low32BitsOfTruncated(value.toDouble());
    case QMetaType::QString: {
        const QString text = value.toString().trimmed();
        bool ok = false;
        // Whole numbers take the exact 64-bit route. Only texts that fail it, such as "42.9" or
        // digits too long for 64 bits, go on to the pattern and the double conversion.
        const qlonglong whole = text.toLongLong(&ok, 10);
        if (ok)
            return static_cast<quint32>(whole);
        static const QRegularExpression decimal(
            QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
        if (!decimal.match(text).hasMatch())
            return 0;
        return low32BitsOfTruncated(text.toDouble());
    }
    default:
        return 0;
    }
}

// Accepts both of QVariant's string-keyed containers; toHash() converts either one.
bool isObject(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantHash
        || value.userType() == QMetaType::QVariantMap;
}

} // namespace

LocalApp::AppLoadException::AppLoadException(const QString &message)
    : VellException(message)
{
}

// "does not appear to a" (without "be") is the program's published wording, which is matched
// exactly: keep it.
LocalApp::AppFormatException::AppFormatException(const QString &appDirPath)
    : AppLoadException(QLatin1Char('"') + appDirPath
                       + QLatin1String("\" does not appear to a Mirvex cube app."))
{
}

// Statement order matters here: the directory and manifest text must be stored before the manifest
// lookups, and m_id must be known before assignAppID(). When this constructor throws, ~LocalApp()
// does not run.
LocalApp::LocalApp(QDir dir, QString sourcePath, bool developmentApp, QObject *parent)
    : QObject(parent)
{
    // A package path is what marks the app as unpacked and temporary; this flag later decides
    // whether the destructor deletes files.
    m_temporary = !sourcePath.isEmpty();
    m_sourcePath = m_temporary ? sourcePath : dir.absolutePath();

    // These zeros are only starting values: loadAttributes() replaces them when the manifest gives
    // counts.
    if (developmentApp) {
        m_requiredVellCount = 0;
        m_optimalVellCount = 0;
    }

    // A manifest that is not a regular file, or is too large, is one that cannot be opened.
    const QString manifest = dir.absoluteFilePath(QLatin1String(ManifestFileName));
    QByteArray manifestBytes;
    switch (JsonFile::read(manifest, manifestBytes)) {
    case JsonFile::Missing:
        throw AppFormatException(dir.absolutePath());
    case JsonFile::Unreadable:
        throw AppLoadException(QLatin1String("Could not open manifest: ") + manifest);
    case JsonFile::Read:
        break;
    }

    m_dir = dir;
    // Latin-1 maps each byte to one character, so toLatin1() later restores the UTF-8 bytes for
    // the JSON reader. Seen as text, a non-ASCII character appears as several characters.
    m_manifestText = QString::fromLatin1(manifestBytes);

    validateManifest();
    // A temporary app is named after the directory its package was unpacked into.
    m_id = m_temporary ? QFileInfo(m_dir.absolutePath()).dir().dirName() : m_dir.dirName();
    // With the app unpacked in /tmp/17/app, a temporary app has the id "17" and so the number 17;
    // an app in its own directory would have the id "app".
    assignAppID(developmentApp);

    if (m_temporary) {
        const QFileInfo source(m_sourcePath);
        if (source.exists()) {
            // What QFileInfo::created() gave before it was retired: the birth time where
            // the file system records one, else the time of the last status change.
            QDateTime created = source.birthTime();
            if (!created.isValid())
                created = source.metadataChangeTime();
            m_createdTime = created.toUTC();
        }
    }

    loadSounds();
}

LocalApp::~LocalApp()
{
    // An app in its own directory belongs to the user, so its files stay.
    if (!m_temporary)
        return;
    // A temporary app lives in a directory of its own that its package was unpacked into.
    const QString unpackDir = QFileInfo(m_dir.absolutePath()).absolutePath();
    // The parent of the app directory is removed with everything in it. Failure is only logged,
    // since a destructor has no way to report it.
    if (!Kestrix::removeDir(unpackDir))
        qDebug() << "Could not remove temp app" << unpackDir;
}

QString LocalApp::manifestPath() const
{
    return m_dir.absoluteFilePath(QLatin1String(ManifestFileName));
}

void LocalApp::validateManifest()
{
    const QHash<QString, QVariant> manifest = JsonReader::decode(m_manifestText.toLatin1());
    // An empty result counts as a parse failure, so a manifest holding just {} is rejected here
    // too.
    if (manifest.isEmpty())
        throw AppLoadException(QLatin1String("Could not parse manifest: ") + manifestPath());

    const QStringList requiredKeys{QStringLiteral("title")};
    for (const QString &key : requiredKeys) {
        QString value;
        // The title is looked up inside the "app" object, so a manifest without that object fails
        // here as well. Only presence is tested: an empty title passes.
        if (!readManifestString(key, value)) {
            // "Could read" (without "not") is the program's published wording, which is
            // matched exactly: keep it.
            throw AppLoadException(QLatin1String("Could read '") + key
                                   + QLatin1String("' from manifest: ") + manifestPath());
        }
    }
}

void LocalApp::assignAppID(bool developmentApp)
{
    bool converted = false;
    // The whole name must be a decimal that fits a signed int: "42" gives 42, while "42b" and
    // "4294967295" do not convert.
    const int number = m_id.toInt(&converted, 10);

    if (developmentApp) {
        quint32 devAppID = 0;
        // For a development app, a devAppID wins over the directory name, even when its value
        // reads as 0.
        if (readManifestInt(QStringLiteral("devAppID"), devAppID)) {
            m_appID = devAppID;
            return;
        }
    }

    if (converted)
        m_appID = static_cast<quint32>(number);
    else
        m_appID = nextAutoAppID++;
}

void LocalApp::loadSounds()
{
    // Without a soundsPath member the app simply has no sounds; that is not an error.
    QString soundsPath;
    if (readManifestString(QStringLiteral("soundsPath"), soundsPath))
        m_sounds = AudioAsset::scanSounds(m_dir, soundsPath);
}

// Decodes the manifest text again on each call, so results reflect the manifest as loaded and not
// later setter calls. The present flag tells a member whose value is null from one that is absent,
// as both give an invalid or null variant.
QVariant LocalApp::manifestAppMember(const QString &key, bool *present) const
{
    *present = false;
    const QHash<QString, QVariant> manifest = JsonReader::decode(m_manifestText.toLatin1());
    const QVariant app = manifest.value(QStringLiteral("app"));
    if (!isObject(app))
        return QVariant();
    const QHash<QString, QVariant> members = app.toHash();
    const auto member = members.constFind(key);
    if (member == members.constEnd())
        return QVariant();
    *present = true;
    return member.value();
}

bool LocalApp::readManifestString(const QString &key, QString &out)
{
    bool present = false;
    const QVariant value = manifestAppMember(key, &present);
    if (!present)
        return false;
    // The output is written only when the member exists, so a caller's default survives an absent
    // key.
    out = value.toString();
    return true;
}

bool LocalApp::readManifestInt(const QString &key, quint32 &out)
{
    bool present = false;
    const QVariant value = manifestAppMember(key, &present);
    if (!present)
        return false;
    out = manifestInteger(value);
    return true;
}

void LocalApp::setError(int code, const QString &text)
{
    m_errorCode = code;
    m_errorString = text;
}

// Checks presence, not content: a null or empty value is accepted as an empty text. On failure,
// code 3 is recorded and the output keeps its old value.
bool LocalApp::readRequiredAttribute(const QHash<QString, QVariant> &app, const QString &key,
                                     QString &out)
{
    if (!app.contains(key)) {
        setError(3, QStringLiteral("Missing required attribute %1").arg(key));
        return false;
    }
    out = app.value(key).toString();
    return true;
}

qint32 LocalApp::errorCode() const
{
    return m_errorCode;
}

QString LocalApp::errorString() const
{
    return m_errorString;
}

QString LocalApp::sourcePath() const
{
    return m_sourcePath;
}

bool LocalApp::isTemporary() const
{
    return m_temporary;
}

QDateTime LocalApp::createdTime() const
{
    return m_createdTime;
}

// While coalescing, any number of changes leave one pending mark, which stopCoalescingChanges()
// turns into a single signal.
void LocalApp::changed()
{
    if (m_coalescing)
        m_changePending = true;
    else
        emit appDataChanged();
}

QString LocalApp::getURLEncodedPath()
{
    // Every other path, relative ones too, is made absolute and loses only "file://".
    const QString encoded =
        QString::fromLatin1(QUrl::fromLocalFile(m_dir.absolutePath()).toEncoded());
    const QString scheme = QStringLiteral("file://");
    return encoded.startsWith(scheme) ? encoded.mid(scheme.size()) : encoded;
}

QString LocalApp::getTitle()
{
    return title();
}

void LocalApp::setTitle(QString title)
{
    // The base class answers false here, so the setter does nothing unless a subclass such as
    // Creation allows editing. An accepted change stays in memory; the manifest text is not
    // updated.
    if (!isEditable())
        return;
    m_title = title;
    changed();
}

QString LocalApp::getInstructionsPath()
{
    // Goes through the virtual method, so a subclass's override decides the answer;
    // getInstructionsContent() and getAppID() work the same way.
    return instructionsPath();
}

QString LocalApp::getInstructionsContent()
{
    return instructionsHTML();
}

QString LocalApp::getLookupKey()
{
    return id();
}

QString LocalApp::getManifest()
{
    return m_manifestText;
}

quint32 LocalApp::getAppID()
{
    return appID();
}

void LocalApp::startCoalescingChanges()
{
    // Calls do not nest: starting again drops a pending change, and the first stop ends
    // coalescing.
    m_coalescing = true;
    m_changePending = false;
}

void LocalApp::stopCoalescingChanges()
{
    // The decision is taken before the flags are cleared, and the flags are cleared before
    // emitting, so a slot that changes the app again gets its own signal instead of leaving one
    // pending.
    const bool emitChange = m_coalescing && m_changePending;
    m_coalescing = false;
    m_changePending = false;
    if (emitChange)
        emit appDataChanged();
}

QString LocalApp::kind() const
{
    return QStringLiteral("application");
}

QString LocalApp::id() const
{
    return m_id;
}

QString LocalApp::title() const
{
    return m_title;
}

QString LocalApp::iconURL() const
{
    // The result is a plain local path without a scheme, or a null string when insidePath()
    // rejects the cover art.
    const QString path = insidePath(m_coverArt);
    if (path.isEmpty())
        return QString();
    return QUrl::fromLocalFile(path).toLocalFile();
}

QString LocalApp::description() const
{
    return m_description;
}

void LocalApp::setDescription(const QString &description)
{
    if (!isEditable())
        return;
    m_description = description;
    changed();
}

QString LocalApp::instructionsHTML() const
{
    return m_instructionsHTML;
}

quint8 LocalApp::requiredVellCount() const
{
    return m_requiredVellCount;
}

void LocalApp::setRequiredVellCount(quint8 count)
{
    if (!isEditable())
        return;
    m_requiredVellCount = count;
    changed();
}

quint8 LocalApp::optimalVellCount() const
{
    return m_optimalVellCount;
}

void LocalApp::setOptimalVellCount(quint8 count)
{
    if (!isEditable())
        return;
    m_optimalVellCount = count;
    changed();
}

bool LocalApp::isPlayable() const
{
    return m_playable;
}

void LocalApp::setPlayable(bool playable)
{
    // Not guarded by isEditable(), unlike the title, description and count setters, so it works on
    // every kind of app.
    m_playable = playable;
    changed();
}

VersionNumber LocalApp::version() const
{
    return m_version;
}

VersionNumber LocalApp::minSdkVersion() const
{
    return m_minSdkVersion;
}

QStringList LocalApp::handledTypes() const
{
    return m_handledTypes;
}

bool LocalApp::isReady() const
{
    return true;
}

bool LocalApp::isEditable() const
{
    return false;
}

bool LocalApp::isCloneable() const
{
    return false;
}

quint32 LocalApp::appID() const
{
    return m_appID;
}

void LocalApp::setAppID(quint32 appID)
{
    // Changes the number without emitting appDataChanged().
    m_appID = appID;
}

QDir LocalApp::directory() const
{
    return m_dir;
}

QDir LocalApp::ownDirectory() const
{
    // Stays with the app's own directory even where a subclass makes directory() answer another
    // one.
    return m_dir;
}

QString LocalApp::insidePath(const QString &relativePath) const
{
    // The test looks at the raw text, so a harmless name such as "cover..png" is refused along
    // with "../cover.png". Callers see a null string in both cases.
    if (relativePath.isEmpty() || relativePath.contains(QLatin1String("..")))
        return QString();
    return m_dir.absoluteFilePath(relativePath);
}

QString LocalApp::instructionsPath() const
{
    return insidePath(m_instructions);
}

QString LocalApp::assetNote() const
{
    return m_assetNote;
}

qint64 LocalApp::assetTotal() const
{
    return m_assetTotal;
}

qint32 LocalApp::assetNumber() const
{
    return m_assetNumber;
}

QList<AudioAsset> LocalApp::sounds() const
{
    // The sounds come out of a hash, so their order is unspecified.
    return m_sounds.values();
}

QString LocalApp::imagesPath() const
{
    return insidePath(m_imagesPath);
}

bool LocalApp::hasAssets() const
{
    return assetTotal() > 0;
}

// Optional keys that are absent leave their fields as they were. Subclasses run this first and
// then read their own keys from the same hash.
bool LocalApp::loadAttributes(QHash<QString, QVariant> app)
{
    const auto has = [&app](const char *key) { return app.contains(QLatin1String(key)); };
    const auto text = [&app](const char *key) { return app.value(QLatin1String(key)).toString(); };
    const auto count = [&app](const char *key) {
        // Only the low 8 bits are kept, so 260 becomes 4; a text that is not a number becomes 0.
        return static_cast<quint8>(app.value(QLatin1String(key)).toUInt() & 0xFF);
    };

    if (has("version"))
        m_version = VersionNumber(text("version"));

    // A missing title stops the load here with the error set; the version may already have been
    // stored, while the fields below are untouched.
    if (!readRequiredAttribute(app, QStringLiteral("title"), m_title))
        return false;

    if (has("coverArt"))
        m_coverArt = text("coverArt");
    if (has("description"))
        m_description = text("description");
    if (has("instructions"))
        m_instructions = text("instructions");
    if (has("imagesPath"))
        m_imagesPath = text("imagesPath");

    if (has("requiredVellCount"))
        m_requiredVellCount = count("requiredVellCount");
    if (has("optimalVellCount"))
        m_optimalVellCount = count("optimalVellCount");

    // The manifest names one type, and it is appended, so loading twice lists it twice.
    if (has("handlesType"))
        m_handledTypes.append(text("handlesType"));

    if (has("minSdkVersion"))
        m_minSdkVersion = VersionNumber(text("minSdkVersion"));

    return true;
}
