#pragma once

#include "aes.h"

#include <QFile>
#include <QIODevice>
#include <QString>

// A file in the encrypted format read as the plaintext it holds, at any position, without
// ever writing the plaintext anywhere. CFB decryption of a piece needs only the piece of
// ciphertext before it, so a read decrypts just the pieces it covers: the end of a package of
// several GiB is read without reading the rest, and memory stays at the size of the reads.
//
// Opening reads the last piece to learn the plaintext's size, and accepts only a file whose
// padding is whole: every padding byte holds the pad count (1 to 16). A file encrypted with
// another key, cut short or not in the format fails there (errorString() says which).
class DecryptedFile : public QIODevice
{
public:
    DecryptedFile(const QString &path, const quint32 key[4], const quint32 iv[4]);
    ~DecryptedFile() override;

    // Only ReadOnly is supported.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override;
    // The size of the plaintext, once open.
    qint64 size() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Decrypts `count` whole pieces starting at the piece `first` into `out`; false when the
    // file could not be read.
    bool decryptPieces(qint64 first, qint64 count, uchar *out);

    QFile m_file;
    AesKeySchedule m_schedule;
    quint32 m_iv[4];
    qint64 m_plainSize = 0;
};
