#pragma once

// Test-only oracle: OpenSSL's AES-128 on the standard's byte strings, used to check the
// program's own cipher. Nothing of the program links it.

#include <QByteArray>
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

// Runs OpenSSL's CFB-128 over data (the standard's byte order, no padding).
inline QByteArray cfbCrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &data,
                           bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(data.size() + 16, '\0');
    int written = 0;
    int finalWritten = 0;
    if (!context
        || EVP_CipherInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr,
                             reinterpret_cast<const unsigned char *>(key.constData()),
                             reinterpret_cast<const unsigned char *>(iv.constData()),
                             encrypt ? 1 : 0)
               != 1
        || EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char *>(out.data()),
                            &written, reinterpret_cast<const unsigned char *>(data.constData()),
                            int(data.size()))
               != 1
        || EVP_CipherFinal_ex(context.get(),
                              reinterpret_cast<unsigned char *>(out.data()) + written,
                              &finalWritten)
               != 1)
        return QByteArray();
    out.resize(written + finalWritten);
    return out;
}

} // namespace OpenSslAes
