#pragma once

// Test-only oracle: OpenSSL's AES-128 on the standard's byte strings, used to check the
// program's own cipher. Nothing of the program links it.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <openssl/evp.h>

#include <memory>

namespace OpenSslAes {

// Enciphers whole 16-byte blocks in ECB mode; the result has the input's length.
inline QByteArray ecbEncrypt(const QByteArray &key, const QByteArray &blocks)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(blocks.size() + 16, '\0');
    int written = 0;
    int finalWritten = 0;
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()), nullptr)
               != 1
        || EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1
        || EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char *>(out.data()),
                             &written,
                             reinterpret_cast<const unsigned char *>(blocks.constData()),
                             int(blocks.size()))
               != 1
        || EVP_EncryptFinal_ex(context.get(),
                               reinterpret_cast<unsigned char *>(out.data()) + written,
                               &finalWritten)
               != 1)
        return QByteArray();
    out.resize(written + finalWritten);
    return out;
}

// Swaps the bytes inside every 4-byte group.
inline QByteArray swapGroups(const QByteArray &data)
{
    QByteArray out(data.size(), '\0');
    for (int i = 0; i + 4 <= data.size(); i += 4)
        for (int j = 0; j < 4; ++j)
            out[i + j] = data[i + 3 - j];
    return out;
}

// The encrypted-file format's chaining, written from its byte-string statement on top of
// OpenSSL's ECB, one block at a time: the key is its words most significant byte first,
// the IV its words least significant byte first, and the feedback block is byte-swapped
// in 4-byte groups around the cipher. data must be whole pieces; no padding is added or
// removed.
inline QByteArray formatCrypt(const quint32 key[4], const quint32 iv[4],
                              const QByteArray &data, bool encrypt)
{
    QByteArray keyBytes(16, '\0');
    QByteArray feedback(16, '\0');
    for (int i = 0; i < 4; ++i) {
        qToBigEndian(key[i], keyBytes.data() + 4 * i);
        qToLittleEndian(iv[i], feedback.data() + 4 * i);
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char *>(keyBytes.constData()),
                              nullptr)
               != 1
        || EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return QByteArray();
    QByteArray out(data.size(), '\0');
    for (int offset = 0; offset + 16 <= data.size(); offset += 16) {
        const QByteArray input = swapGroups(feedback);
        unsigned char enciphered[16];
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), enciphered, &written,
                              reinterpret_cast<const unsigned char *>(input.constData()), 16)
                != 1
            || written != 16)
            return QByteArray();
        const QByteArray keystream =
            swapGroups(QByteArray(reinterpret_cast<const char *>(enciphered), 16));
        for (int i = 0; i < 16; ++i)
            out[offset + i] = char(data[offset + i] ^ keystream[i]);
        feedback = (encrypt ? out : data).mid(offset, 16);
    }
    return out;
}

// The format's padding: 1 to 16 bytes, each holding the count.
inline QByteArray padded(const QByteArray &plaintext)
{
    const int pad = 16 - plaintext.size() % 16;
    return plaintext + QByteArray(pad, char(pad));
}

} // namespace OpenSslAes
