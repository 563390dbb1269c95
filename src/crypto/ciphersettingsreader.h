#pragma once

#include <QString>

class CipherSettings;

// Internal to the cipher library: reads the cipher key and IV with the settings file given
// by path, so that the reading rules can be exercised on files other than the one beside
// the program. CipherSettings::load uses it with CipherSettings::settingsFilePath().
namespace CipherSettingsReader {

bool load(const QString &settingsFile, CipherSettings &settings, QString *errorMessage);

// Parses 32 hexadecimal digits (surrounding blanks allowed) into four words, the first
// 8 digits being word 0, most significant digit first.
bool parseWords(const QString &text, quint32 words[4]);

} // namespace CipherSettingsReader
