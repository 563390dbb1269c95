#pragma once

#include "audioasset.h"
#include "vellexception.h"
#include "versionnumber.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// The in-memory model of one app directory: its manifest, the identifiers derived from the
// directory name, its sounds and the descriptive attributes of the manifest, published as
// properties and invokable methods for scripts and views. Abstract: each app kind answers
// runtime(). The manifest is data only: it is decoded as JSON, never run.
class LocalApp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind)
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString title READ title WRITE setTitle)
    Q_PROPERTY(QString iconURL READ iconURL)
    Q_PROPERTY(QString description READ description WRITE setDescription)
    Q_PROPERTY(QString instructionsHTML READ instructionsHTML)
    // Declared int for scripts; the accessors carry an unsigned 8-bit value, so reading widens
    // it without sign and writing keeps the low 8 bits.
    Q_PROPERTY(int requiredVellCount READ requiredVellCount WRITE setRequiredVellCount)
    Q_PROPERTY(int optimalVellCount READ optimalVellCount WRITE setOptimalVellCount)
    Q_PROPERTY(bool playable READ isPlayable WRITE setPlayable)
    Q_PROPERTY(bool cloneable READ isCloneable)
    Q_PROPERTY(bool editable READ isEditable)
    Q_PROPERTY(bool hasAssets READ hasAssets)

public:
    // A failure to load an app from its directory.
    class AppLoadException : public VellException
    {
    public:
        explicit AppLoadException(const QString &message);
    };

    // The directory holds no manifest.json.
    class AppFormatException : public AppLoadException
    {
    public:
        // appDirPath: the absolute path of the app directory.
        explicit AppFormatException(const QString &appDirPath);
    };

    // dir: the app directory. sourcePath: the package file the app was unpacked from, empty
    // for an app in its own directory (such an app is temporary: destroying it removes the
    // unpack directory, the parent of dir). developmentApp: counts start at 0 and the numeric
    // identifier comes from the manifest's devAppID when it has one.
    // Throws AppFormatException or AppLoadException when the manifest is missing, cannot be
    // opened, does not decode into a JSON object or has no title.
    LocalApp(QDir dir, QString sourcePath, bool developmentApp, QObject *parent);
    ~LocalApp() override;

    // The directory as an encoded file URL without its scheme (/home/a%20b/app).
    Q_INVOKABLE QString getURLEncodedPath();
    Q_INVOKABLE QString getTitle();
    // Stores the title when the app is editable (see appDataChanged()).
    Q_INVOKABLE void setTitle(QString title);
    Q_INVOKABLE QString getInstructionsPath();
    Q_INVOKABLE QString getInstructionsContent();
    Q_INVOKABLE QString getLookupKey();
    // The text of manifest.json, one character per byte.
    Q_INVOKABLE QString getManifest();
    Q_INVOKABLE quint32 getAppID();
    // While coalescing, changes only mark a change as pending; stopping emits appDataChanged()
    // once when one is pending. Does not nest: starting again drops a pending change.
    Q_INVOKABLE void startCoalescingChanges();
    Q_INVOKABLE void stopCoalescingChanges();

    // "application" for every kind but creations.
    virtual QString kind() const;
    // The lookup key: the directory name (for a temporary app, its parent's name).
    virtual QString id() const;
    virtual QString title() const;
    // The cover art as a local path inside the app directory; empty when none is set or the
    // path contains "..".
    virtual QString iconURL() const;
    virtual QString description() const;
    virtual void setDescription(const QString &description);
    virtual QString instructionsHTML() const;
    virtual quint8 requiredVellCount() const;
    virtual void setRequiredVellCount(quint8 count);
    virtual quint8 optimalVellCount() const;
    virtual void setOptimalVellCount(quint8 count);
    virtual bool isPlayable() const;
    // Not guarded by isEditable().
    virtual void setPlayable(bool playable);
    virtual VersionNumber version() const;
    virtual VersionNumber minSdkVersion() const;
    // The runtime the app runs on ("pythonqt", "mono", ...).
    virtual QString runtime() const = 0;
    virtual QStringList handledTypes() const;
    virtual bool isReady() const;
    virtual bool isEditable() const;
    virtual bool isCloneable() const;
    virtual quint32 appID() const;
    // Stores the numeric identifier; emits nothing.
    virtual void setAppID(quint32 appID);
    // The directory the app runs from.
    virtual QDir directory() const;
    // The directory that holds this app's own manifest.
    virtual QDir ownDirectory() const;
    // The instructions file inside the app directory; empty when none is set or the path
    // contains "..".
    virtual QString instructionsPath() const;
    virtual QString assetNote() const;
    virtual qint64 assetTotal() const;
    virtual qint32 assetNumber() const;
    virtual QList<AudioAsset> sounds() const;
    // The images directory inside the app directory, as instructionsPath().
    virtual QString imagesPath() const;
    // Reads the manifest's app object into the fields, converting values with QVariant's own
    // conversions. Answers false (error code 3) when a required attribute is missing; what
    // was stored before stays. Emits nothing and needs no editable app.
    virtual bool loadAttributes(QHash<QString, QVariant> app);

    // True when assetTotal() is above 0.
    bool hasAssets() const;

    // Reads the member key of the manifest's app object as text. A member that is present
    // counts whatever its value (null reads as an empty text). Answers false and leaves out
    // alone when the manifest has no app object or the object has no such member.
    bool readManifestString(const QString &key, QString &out);
    // As readManifestString, as an integer: a number or a decimal text truncated toward zero,
    // a boolean as 1 or 0, anything else 0; out gets the low 32 bits.
    bool readManifestInt(const QString &key, quint32 &out);

    // The last failure of loadAttributes(): code 3 and its message; 0 and empty before one.
    qint32 errorCode() const;
    QString errorString() const;

    // The package file a temporary app was unpacked from, else the app directory's path.
    QString sourcePath() const;
    bool isTemporary() const;
    // A temporary app's source file creation time in UTC; null for other apps.
    QDateTime createdTime() const;

signals:
    // The app's data changed through one of its setters.
    void appDataChanged();

protected:
    void setError(int code, const QString &text);
    // Reads the required member key of the manifest's app object into out. When it is
    // missing, sets error 3 ("Missing required attribute <key>") and answers false.
    bool readRequiredAttribute(const QHash<QString, QVariant> &app, const QString &key,
                               QString &out);

private:
    void changed();
    void validateManifest();
    void assignAppID(bool developmentApp);
    void loadSounds();
    QString manifestPath() const;
    // Decodes the manifest again and looks up the member key of its app object; *present
    // tells whether the member stands there (a null value counts as present).
    QVariant manifestAppMember(const QString &key, bool *present) const;
    QString insidePath(const QString &relativePath) const;

    QString m_id;
    VersionNumber m_version;
    VersionNumber m_minSdkVersion;
    QString m_title;
    QString m_coverArt;
    QString m_description;
    QString m_instructionsHTML;
    quint8 m_requiredVellCount = 3;
    quint8 m_optimalVellCount = 3;
    bool m_playable = true;
    bool m_coalescing = false;
    bool m_changePending = false;
    QStringList m_handledTypes;
    QDir m_dir;
    QString m_imagesPath;
    QString m_instructions;
    QString m_manifestText;
    QString m_sourcePath;
    bool m_temporary = false;
    QDateTime m_createdTime;
    QString m_assetNote;
    qint64 m_assetTotal = 0;
    qint32 m_assetNumber = 0;
    QHash<QString, AudioAsset> m_sounds;
    quint32 m_appID = 0;
    qint32 m_errorCode = 0;
    QString m_errorString;
};
