#pragma once

#include <QString>

// The cipher key and IV of the encrypted-file format. Each value is 32 hex digits: four
// 32-bit words, 8 digits each, most significant first. Taken from the environment
// (KESTRIX_CIPHER_KEY, KESTRIX_CIPHER_IV) when set, otherwise from kestrix.ini in the
// program's own directory (group [cipher], entries key and iv). The values themselves
// never appear in any message.
class CipherSettings
{
public:
    quint32 key[4] = {0, 0, 0, 0};
    quint32 iv[4] = {0, 0, 0, 0};

    // Loads both values. On failure answers false and sets *errorMessage to a text that
    // names the missing or malformed setting and where it was looked for.
    bool load(QString *errorMessage);

    // The settings file looked at when the environment does not set a value.
    static QString settingsFilePath();
};
