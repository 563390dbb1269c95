#pragma once

#include "aes.h"

#include <QIODevice>
#include <QString>
#include <QVector>

// A file in the encrypted format read as the plaintext it holds, at any position, without
// ever writing the plaintext anywhere. CFB decryption of a 16-byte piece needs only the key
// and the piece of ciphertext before it (the IV for the first), so a read decrypts just the
// pieces it covers: the zip directory at the end of a package of several GiB is read without
// reading the rest, and memory stays at the size of the reads. Several of these read the same
// package at once, one per thread: each has a descriptor of its own.
//
// Opening reads the last piece to learn the plaintext's size and judges its padding as asked:
// verification reads a package as unpackaging does, by the pad count in the last byte alone;
// the listing of a package and the .epy files of an app being packaged must be files
// encrypted with the key in use, whose padding is whole. The device is read-only and not
// sequential; its size is the plaintext's.
class DecryptedFile : public QIODevice
{
public:
    // How much of the last piece's padding opening judges.
    enum class Padding {
        // The pad count in the last byte only, as the format's readers read it: at most 16
        // (0 meaning none).
        CountOnly,
        // Every padding byte holds the pad count, 1 to 16 (wholePaddingCount): the last byte
        // alone lets one file of random bytes in sixteen through.
        Whole,
    };
    // Why the last open() failed.
    enum class Refusal {
        None,
        Unreadable, // the file cannot be opened or read (errorString() gives the system's reason)
        NotPlainFile, // a folder, device or pipe
        NotWholePieces, // empty, or not a whole number of pieces (encryptedSize())
        BadPadding, // the last piece does not end in padding as `Padding` asks
    };

    DecryptedFile(const QString &path, const quint32 iv[4], const quint32 key[4],
                  Padding padding);
    ~DecryptedFile() override;

    // Only ReadOnly is supported. Fails with refusal() and errorString() saying why, as a
    // clause to put after the file's name ("its length (20 bytes) is not a whole number of
    // 16-byte cipher pieces, so it is cut short or not an encrypted file").
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override;
    bool seek(qint64 position) override;
    // The size of the plaintext, once open.
    qint64 size() const override;

    Refusal refusal() const { return m_refusal; }
    // The size of the encrypted file as the last open() found it, whether it opened or not.
    qint64 encryptedSize() const { return m_cipherSize; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Fails open() for `refusal`, `why` saying it.
    bool refuse(Refusal refusal, const QString &why);
    // Decrypts the `count` pieces from piece `first` into m_pieces; false with errno when
    // they cannot be read.
    bool decryptPieces(qint64 first, qint64 count);

    QString m_path;
    Padding m_padding;
    AesKeySchedule m_schedule;
    quint32 m_iv[4];
    int m_fd = -1;
    Refusal m_refusal = Refusal::None;
    qint64 m_cipherSize = 0;
    qint64 m_plainSize = 0;
    // The pieces last decrypted, starting at byte m_piecesAt of the plaintext.
    QVector<uchar> m_pieces;
    qint64 m_piecesAt = 0;
    qint64 m_piecesSize = 0;
};
