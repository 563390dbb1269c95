// Decrypts arbitrary ciphertext: whatever the input, decryptDevice must answer without
// reading or writing out of bounds, and never write more than the ciphertext's length.
#include "encryptedformat.h"

#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

static void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(dropMessages);
    static const quint32 key[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
    static const quint32 iv[4] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c};

    QByteArray ciphertext(reinterpret_cast<const char *>(data), int(size));
    QBuffer source(&ciphertext);
    source.open(QIODevice::ReadOnly);
    QByteArray plaintext;
    QBuffer destination(&plaintext);
    destination.open(QIODevice::WriteOnly);
    const bool ok = decryptDevice(&source, &destination, iv, key);
    if (plaintext.size() > ciphertext.size())
        abort();
    if (ok && (size == 0 || size % 16 != 0))
        abort();
    return 0;
}
