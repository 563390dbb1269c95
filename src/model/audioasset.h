#pragma once

#include <QDir>
#include <QHash>
#include <QObject>
#include <QString>

// One sound file of an app. A QObject used as a value: copies are new objects without a
// parent carrying the same name and path.
class AudioAsset : public QObject
{
    Q_OBJECT

public:
    // name: the base name of the sound file; path: its absolute path.
    explicit AudioAsset(const QString &name = QString(), const QString &path = QString());
    AudioAsset(const AudioAsset &other);
    AudioAsset &operator=(const AudioAsset &other);

    QString name() const;
    QString path() const;

    // Lists the sound files ("*.wav", "*.mp3", any letter case) directly inside the directory
    // that soundsPath names relative to appDir, keyed by base name. Regular files only, no
    // links, no hidden files; unsorted, so a later file with the same base name replaces an
    // earlier one. A missing directory gives no sounds. No file is opened.
    static QHash<QString, AudioAsset> scanSounds(const QDir &appDir, const QString &soundsPath);

private:
    QString m_name;
    QString m_path;
};
