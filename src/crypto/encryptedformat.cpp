#include "encryptedformat.h"

#include "aes.h"
#include "chunksink.h"
#include "chunksource.h"
#include "cipherpaths.h"

#include <QDebug>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 PieceSize = 16;

using CfbFunction = void (*)(const AesKeySchedule &, quint32 *, const uchar *, uchar *,
                             std::size_t);

// Runs the whole pieces of the source through the cipher into the destination, keeping
// back at least the last keep bytes of the source. False (with the matching debug line)
// when a read or a write failed.
bool streamPieces(ChunkSource &input, ChunkSink &output, CfbFunction cipher,
                  const AesKeySchedule &schedule, quint32 feedback[4], qint64 keep,
                  const char *readError, const char *writeError)
{
    ChunkSource::FillResult result = ChunkSource::FillResult::Full;
    do {
        result = input.fill();
        const qint64 size = std::max<qint64>(input.held() - keep, 0) / PieceSize * PieceSize;
        uchar *out = output.room(size);
        cipher(schedule, feedback, input.data(), out, std::size_t(size / PieceSize));
        input.consume(size);
        if (!output.commit(size)) {
            qDebug() << writeError;
            return false;
        }
        if (result == ChunkSource::FillResult::Error) {
            qDebug() << readError;
            return false;
        }
    } while (result == ChunkSource::FillResult::Full);
    return true;
}

} // namespace

bool encryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4])
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    ChunkSource input(source);
    ChunkSink output(destination, source);
    if (!streamPieces(input, output, &CipherPaths::cfbEncrypt, schedule, feedback, 0,
                      "error reading from file to encrypt!",
                      "error writing to encrypted file!")) {
        return false;
    }

    // The last piece: the 0 to 15 bytes left, padded with 16 - n bytes of value 16 - n.
    const qint64 rest = input.held();
    const int pad = int(PieceSize - rest);
    uchar last[PieceSize];
    std::memcpy(last, input.data(), std::size_t(rest));
    input.consume(rest);
    std::memset(last + rest, pad, std::size_t(pad));
    CipherPaths::cfbEncrypt(schedule, feedback, last, last, 1);
    if (!writeAll(destination, last, PieceSize)) {
        qDebug() << "error writing to encrypted file!";
        return false;
    }
    return true;
}

bool decryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4])
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    // Every piece but the last is plain data; the last one, which carries the padding, stays
    // in the source until its end shows which one it is.
    ChunkSource input(source);
    ChunkSink output(destination, source);
    if (!streamPieces(input, output, &CipherPaths::cfbDecrypt, schedule, feedback, 1,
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
    CipherPaths::cfbDecrypt(schedule, feedback, input.data(), last, 1);
    input.consume(PieceSize);
    const int pad = last[PieceSize - 1];
    if (pad > PieceSize) {
        qDebug() << "bad pad value:" << pad;
        return false;
    }
    if (!writeAll(destination, last, PieceSize - pad)) {
        qDebug() << "error writing to decrypted file!";
        return false;
    }
    return true;
}
