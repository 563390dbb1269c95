#include "encryptedformat.h"

#include "aes.h"
#include "aesnicfb.h"
#include "chunkpipeline.h"
#include "tablecfb.h"

#include <QDebug>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 PieceSize = 16;

using CfbFunction = void (*)(const AesKeySchedule &, quint32 *, const uchar *, uchar *,
                             std::size_t);

// The processor's AES instructions where it has them, the portable table cipher elsewhere;
// both give the same bytes.
struct CfbRoute
{
    CfbFunction encrypt;
    CfbFunction decrypt;
};

CfbRoute cfbRoute()
{
    if (AesNiCfb::supported())
        return {&AesNiCfb::encrypt, &AesNiCfb::decrypt};
    return {&TableCfb::encrypt, &TableCfb::decrypt};
}

// Runs the whole pieces of the source through the cipher, in place in the pipeline's chunks,
// and passes them on to the destination, keeping back at least the last keep bytes of the
// source; then waits until everything passed on is written. False (with the matching debug
// line) when a read or a write failed, and (without one) when the observer asked to stop
// after a chunk.
bool streamPieces(ChunkPipeline &input, CfbFunction cipher, const AesKeySchedule &schedule,
                  quint32 feedback[4], qint64 keep, const ChunkObserver &observer,
                  const char *readError, const char *writeError)
{
    ChunkPipeline::FillResult result = ChunkPipeline::FillResult::Full;
    do {
        result = input.next();
        const qint64 size = std::max<qint64>(input.held() - keep, 0) / PieceSize * PieceSize;
        uchar *pieces = input.data();
        cipher(schedule, feedback, pieces, pieces, std::size_t(size / PieceSize));
        if (!input.pass(size)) {
            qDebug() << writeError;
            return false;
        }
        if (result == ChunkPipeline::FillResult::Error) {
            qDebug() << readError;
            return false;
        }
        if (observer && !observer(size))
            return false;
    } while (result == ChunkPipeline::FillResult::Full);
    if (!input.finish()) {
        qDebug() << writeError;
        return false;
    }
    return true;
}

} // namespace

bool encryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4], const ChunkObserver &observer)
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    const CfbFunction cipher = cfbRoute().encrypt;
    ChunkPipeline input(source, destination);
    if (!streamPieces(input, cipher, schedule, feedback, 0, observer,
                      "error reading from file to encrypt!",
                      "error writing to encrypted file!")) {
        return false;
    }

    // The last piece: the 0 to 15 bytes left, padded with 16 - n bytes of value 16 - n.
    const qint64 rest = input.held();
    const int pad = int(PieceSize - rest);
    uchar last[PieceSize];
    std::memcpy(last, input.data(), std::size_t(rest));
    std::memset(last + rest, pad, std::size_t(pad));
    cipher(schedule, feedback, last, last, 1);
    if (!ChunkPipeline::writeWhole(destination, last, PieceSize)) {
        qDebug() << "error writing to encrypted file!";
        return false;
    }
    return true;
}

bool decryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4], const ChunkObserver &observer)
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    // Every piece but the last is plain data; the last one, which carries the padding, stays
    // in the source until its end shows which one it is.
    const CfbFunction cipher = cfbRoute().decrypt;
    ChunkPipeline input(source, destination);
    if (!streamPieces(input, cipher, schedule, feedback, 1, observer,
                      "error reading from file to decrypt!",
                      "error writing to decrypted file!")) {
        return false;
    }

    const qint64 rest = input.held();
    if (rest != PieceSize) {
        input.unread();
        qDebug() << "bad pad size, avail:" << rest;
        return false;
    }

    uchar last[PieceSize];
    cipher(schedule, feedback, input.data(), last, 1);
    const int pad = last[PieceSize - 1];
    if (pad > PieceSize) {
        qDebug() << "bad pad value:" << pad;
        return false;
    }
    if (!ChunkPipeline::writeWhole(destination, last, PieceSize - pad)) {
        qDebug() << "error writing to decrypted file!";
        return false;
    }
    return true;
}

bool endsInWholePadding(const uchar *tail, qint64 size, const quint32 iv[4], const quint32 key[4])
{
    if (size <= 0 || size % PieceSize != 0)
        return false;
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};
    const uchar *lastPiece = tail;
    if (size > PieceSize) {
        for (int i = 0; i < 4; ++i)
            feedback[i] = qFromLittleEndian<quint32>(tail + 4 * i);
        lastPiece = tail + PieceSize;
    }
    uchar last[PieceSize];
    TableCfb::decrypt(schedule, feedback, lastPiece, last, 1);
    return wholePaddingCount(last) != 0;
}

int wholePaddingCount(const uchar lastPiece[16])
{
    const int pad = lastPiece[PieceSize - 1];
    if (pad < 1 || pad > PieceSize)
        return 0;
    for (int i = int(PieceSize) - pad; i < PieceSize; ++i) {
        if (lastPiece[i] != pad)
            return 0;
    }
    return pad;
}

QString notEncryptedText(const QString &path, qint64 size, bool wholePadding)
{
    if (size == 0)
        return QStringLiteral("%1 is not an encrypted file: it is empty").arg(path);
    if (size % PieceSize != 0) {
        return QStringLiteral("%1 is not an encrypted file: its %2 bytes are not a whole number "
                              "of 16-byte blocks")
            .arg(path)
            .arg(size);
    }
    return QStringLiteral("%1 is not an encrypted file for this key and IV: its last block does "
                          "not end in %2")
        .arg(path, wholePadding ? QStringLiteral("whole padding (1 to 16 bytes, each holding "
                                                 "the count)")
                                : QStringLiteral("a padding count of at most 16"));
}
