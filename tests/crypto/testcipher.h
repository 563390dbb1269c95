#pragma once

#include "encryptedformat.h"

#include <QBuffer>
#include <QByteArray>

// The key and IV of the format's test vector, and plaintexts encrypted with them in memory.
namespace TestCipher {

const quint32 Key[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
const quint32 Iv[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};

// `plaintext` in the encrypted format, with `key`; empty when encrypting failed.
inline QByteArray encrypted(QByteArray plaintext, const quint32 key[4] = Key)
{
    QBuffer source(&plaintext);
    source.open(QIODevice::ReadOnly);
    QByteArray output;
    QBuffer destination(&output);
    destination.open(QIODevice::WriteOnly);
    return encryptDevice(&source, &destination, Iv, key) ? output : QByteArray();
}

} // namespace TestCipher
