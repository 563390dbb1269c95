#include "ciphersettings.h"

#include "ciphersettingsreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSettings>

namespace {

struct Setting
{
    const char *what;        // "key" or "IV", for messages
    const char *environment; // the environment variable
    const char *entry;       // the entry in group [cipher]
};

constexpr Setting KeySetting{"key", "KESTRIX_CIPHER_KEY", "key"};
constexpr Setting IvSetting{"IV", "KESTRIX_CIPHER_IV", "iv"};

const char *const FormatRule = "it must be 32 hexadecimal digits";

// Reads one setting into words; on failure fills *errorMessage. The value itself never
// appears in a message.
bool loadSetting(const Setting &setting, const QString &settingsFile, quint32 words[4],
                 QString *errorMessage)
{
    auto fail = [errorMessage](const QString &message) {
        if (errorMessage)
            *errorMessage = message;
        return false;
    };
    const QString variable = QString::fromLatin1(setting.environment);

    if (qEnvironmentVariableIsSet(setting.environment)) {
        if (CipherSettingsReader::parseWords(qEnvironmentVariable(setting.environment), words))
            return true;
        return fail(QStringLiteral("The cipher %1 in the environment variable %2 is malformed: "
                                   "%3.")
                        .arg(QLatin1String(setting.what), variable,
                             QLatin1String(FormatRule)));
    }

    const QString entry = QStringLiteral("entry %1 of group [cipher]")
                              .arg(QLatin1String(setting.entry));
    const QString nativeFile = QDir::toNativeSeparators(settingsFile);
    const QFileInfo info(settingsFile);
    if (!info.exists() && !info.isSymLink())
        return fail(QStringLiteral("The cipher %1 is not set: the environment variable %2 is "
                                   "not set and the settings file %3 does not exist.")
                        .arg(QLatin1String(setting.what), variable, nativeFile));
    // A FIFO is never opened (it could block for ever), nor a folder or a device.
    if (!info.isFile())
        return fail(QStringLiteral("The cipher %1 is not set: the environment variable %2 is "
                                   "not set and the settings file %3 is not a regular file.")
                        .arg(QLatin1String(setting.what), variable, nativeFile));
    // What keeps the file from being read (its permissions, no file descriptor left) is
    // said as the system says it.
    QFile probe(settingsFile);
    if (!probe.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("The cipher %1 is not set: the environment variable %2 is "
                                   "not set and the settings file %3 could not be read: %4.")
                        .arg(QLatin1String(setting.what), variable, nativeFile,
                             probe.errorString()));
    probe.close();

    QSettings file(settingsFile, QSettings::IniFormat);
    if (file.status() != QSettings::NoError)
        return fail(QStringLiteral("The cipher %1 is not set: the environment variable %2 is "
                                   "not set and the settings file %3 could not be read.")
                        .arg(QLatin1String(setting.what), variable, nativeFile));

    const QString name = QStringLiteral("cipher/%1").arg(QLatin1String(setting.entry));
    if (!file.contains(name))
        return fail(QStringLiteral("The cipher %1 is not set: the environment variable %2 is "
                                   "not set and the settings file %3 has no %4.")
                        .arg(QLatin1String(setting.what), variable, nativeFile, entry));

    // A value with a comma reads as a list; it is malformed like any other non-hex text.
    const QVariant value = file.value(name);
    if (value.type() != QVariant::String
        || !CipherSettingsReader::parseWords(value.toString(), words))
        return fail(QStringLiteral("The cipher %1 in the %2 of the settings file %3 is "
                                   "malformed: %4.")
                        .arg(QLatin1String(setting.what), entry, nativeFile,
                             QLatin1String(FormatRule)));
    return true;
}

} // namespace

namespace CipherSettingsReader {

bool parseWords(const QString &text, quint32 words[4])
{
    const QString digits = text.trimmed();
    // Counted after trimming the ends, so blanks between the digits or a 0x prefix make the text
    // malformed.
    if (digits.size() != 32)
        return false;
    quint32 parsed[4] = {0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) {
        const QChar c = digits.at(i);
        int value = -1;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            value = c.unicode() - '0';
        else if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            value = c.unicode() - 'a' + 10;
        else if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
            value = c.unicode() - 'A' + 10;
        if (value < 0)
            return false;
        // Each digit moves its word up four bits, so eight digits fill it exactly. With 0000001F
        // in front, digit 6 makes word 0 equal to 1 and digit 7 makes it 1 * 16 + 15 = 31; digit 8
        // then starts word 1.
        parsed[i / 8] = (parsed[i / 8] << 4) | quint32(value);
    }
    for (int i = 0; i < 4; ++i)
        words[i] = parsed[i];
    return true;
}

bool load(const QString &settingsFile, CipherSettings &settings, QString *errorMessage)
{
    quint32 key[4];
    quint32 iv[4];
    // The key is read first and a failure stops there, so when both values are bad the message
    // names the key.
    if (!loadSetting(KeySetting, settingsFile, key, errorMessage)
        || !loadSetting(IvSetting, settingsFile, iv, errorMessage))
        return false;
    for (int i = 0; i < 4; ++i) {
        settings.key[i] = key[i];
        settings.iv[i] = iv[i];
    }
    return true;
}

} // namespace CipherSettingsReader

bool CipherSettings::load(QString *errorMessage)
{
    return CipherSettingsReader::load(settingsFilePath(), *this, errorMessage);
}

QString CipherSettings::settingsFilePath()
{
    // applicationDirPath() needs the QCoreApplication object to exist. CipherSettings::load asks
    // for this path before the environment is looked at, so that holds even when both variables
    // are set.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("kestrix.ini"));
}
