#pragma once

#include "aes.h"

#include <QIODevice>
#include <QString>
#include <QVector>

// A file in the encrypted format read as its plaintext, at any offset, without writing
// anything: each 16-byte piece decrypts with the key and the piece before it alone (the IV for
// the first), so a read anywhere decrypts only the pieces it covers, plus the one before them.
// The device is read-only and not sequential; its size is the plaintext's. Packages are read
// in place this way by several of these at once, one per thread, over the same file.
class DecryptingReader : public QIODevice
{
    Q_OBJECT

public:
    explicit DecryptingReader(QObject *parent = nullptr);
    ~DecryptingReader() override;

    // Opens the encrypted file at `path` for reading. Fails, with *problem saying why in a
    // sentence naming the file ("<path> is not an encrypted file: it is empty"), when the file cannot be opened, is empty
    // or not whole pieces, or its last piece holds a pad count over 16. As the format's
    // readers do, only the last byte of the padding is read (0 meaning none).
    bool openEncrypted(const QString &path, const quint32 iv[4], const quint32 key[4],
                       QString *problem);

    qint64 size() const override;
    bool isSequential() const override;
    bool seek(qint64 position) override;
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Decrypts the `count` pieces from piece `first` into m_pieces; false when they cannot be
    // read.
    bool decryptPieces(qint64 first, qint64 count);

    int m_fd = -1;
    qint64 m_cipherSize = 0;
    qint64 m_plainSize = 0;
    AesKeySchedule m_schedule;
    quint32 m_iv[4] = {0, 0, 0, 0};
    // The pieces last decrypted, starting at byte m_piecesAt of the plaintext.
    QVector<uchar> m_pieces;
    qint64 m_piecesAt = 0;
    qint64 m_piecesSize = 0;
};
