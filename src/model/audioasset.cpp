/*
 * Holds the name and path of a sound file and finds an app's sounds by listing one directory,
 * without descending into others.
 */
#include "audioasset.h"

#include <QFileInfo>
#include <QStringList>

AudioAsset::AudioAsset(const QString &name, const QString &path)
    : QObject(nullptr), m_name(name), m_path(path)
{
}

// QObject cannot be copied, so its part starts afresh here; this is what lets QHash hold assets by
// value.
AudioAsset::AudioAsset(const AudioAsset &other)
    : QObject(nullptr), m_name(other.m_name), m_path(other.m_path)
{
}

AudioAsset &AudioAsset::operator=(const AudioAsset &other)
{
    if (this != &other) {
        m_name = other.m_name;
        m_path = other.m_path;
    }
    return *this;
}

QString AudioAsset::name() const
{
    return m_name;
}

QString AudioAsset::path() const
{
    return m_path;
}

QHash<QString, AudioAsset> AudioAsset::scanSounds(const QDir &appDir, const QString &soundsPath)
{
    QHash<QString, AudioAsset> sounds;
    const QDir soundsDir(appDir.absoluteFilePath(soundsPath));
    if (!soundsDir.exists())
        return sounds;

    // Name filters of QDir ignore letter case unless asked otherwise, so b.MP3 is a sound too.
    const QStringList filters{QStringLiteral("*.wav"), QStringLiteral("*.mp3")};
    const QFileInfoList files = soundsDir.entryInfoList(
        filters, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &file : files) {
        // baseName() stops at the first dot: jump.wav, jump.mp3 and jump.loud.wav all get the key
        // "jump", and the one listed last stays.
        const QString name = file.baseName();
        sounds.insert(name, AudioAsset(name, file.absoluteFilePath()));
    }
    return sounds;
}
