#include "encryptedformat.h"

#include "aes.h"
#include "cipherpaths.h"

#include <QDebug>
#include <QIODevice>

#include <cstring>
#include <memory>

namespace {

// Devices are read and written in chunks of this size (a whole number of pieces), so a file
// of any size streams through a fixed amount of memory.
constexpr qint64 ChunkSize = 64 * 1024;
constexpr qint64 PieceSize = 16;

enum class FillResult { Full, End, Error };

// Reads until the buffer holds `capacity` bytes or the device has no more to give now (the
// end of a file or buffer). `held` counts the bytes in the buffer, also after an error.
FillResult fill(QIODevice *device, char *buffer, qint64 capacity, qint64 &held)
{
    while (held < capacity) {
        const qint64 count = device->read(buffer + held, capacity - held);
        if (count < 0)
            return FillResult::Error;
        if (count == 0)
            return FillResult::End;
        held += count;
    }
    return FillResult::Full;
}

bool writeAll(QIODevice *device, const char *data, qint64 size)
{
    return size == 0 || device->write(data, size) == size;
}

// Puts bytes that were read but belong to no whole piece back, so the device stays where a
// piece-by-piece reader would have left it.
void unread(QIODevice *device, const char *data, qint64 size)
{
    for (qint64 i = size - 1; i >= 0; --i)
        device->ungetChar(data[i]);
}

uchar *bytes(char *data)
{
    return reinterpret_cast<uchar *>(data);
}

} // namespace

bool encryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4])
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    qint64 held = 0;
    for (;;) {
        const FillResult result = fill(source, buffer.get(), ChunkSize, held);
        const qint64 whole = held / PieceSize * PieceSize;
        CipherPaths::cfbEncrypt(schedule, feedback, bytes(buffer.get()),
                                std::size_t(whole / PieceSize));
        if (!writeAll(destination, buffer.get(), whole)) {
            qDebug() << "error writing to encrypted file!";
            return false;
        }
        if (result == FillResult::Error) {
            qDebug() << "error reading from file to encrypt!";
            return false;
        }
        held -= whole;
        std::memmove(buffer.get(), buffer.get() + whole, std::size_t(held));
        if (result == FillResult::End)
            break;
    }

    // The last piece: the 0 to 15 bytes left, padded with 16 - n bytes of value 16 - n.
    const int pad = int(PieceSize - held);
    std::memset(buffer.get() + held, pad, std::size_t(pad));
    CipherPaths::cfbEncrypt(schedule, feedback, bytes(buffer.get()), 1);
    if (!writeAll(destination, buffer.get(), PieceSize)) {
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

    std::unique_ptr<char[]> input(new char[ChunkSize]);
    std::unique_ptr<char[]> output(new char[ChunkSize]);
    qint64 held = 0;
    FillResult result = FillResult::Full;
    do {
        result = fill(source, input.get(), ChunkSize, held);
        // Every piece but the last is plain data; the last one, which carries the padding,
        // stays in the buffer until the end of the source shows which one it is.
        const qint64 pieces = held > 0 ? (held - 1) / PieceSize : 0;
        const qint64 size = pieces * PieceSize;
        CipherPaths::cfbDecrypt(schedule, feedback, bytes(input.get()), bytes(output.get()),
                                std::size_t(pieces));
        if (!writeAll(destination, output.get(), size)) {
            qDebug() << "error writing to decrypted file!";
            return false;
        }
        if (result == FillResult::Error) {
            qDebug() << "error reading from file to decrypt!";
            return false;
        }
        held -= size;
        std::memmove(input.get(), input.get() + size, std::size_t(held));
    } while (result == FillResult::Full);

    if (held != PieceSize) {
        unread(source, input.get(), held);
        qDebug() << "bad pad size, avail:" << held;
        return false;
    }

    CipherPaths::cfbDecrypt(schedule, feedback, bytes(input.get()), bytes(output.get()), 1);
    const int pad = static_cast<uchar>(output[PieceSize - 1]);
    if (pad > PieceSize) {
        qDebug() << "bad pad value:" << pad;
        return false;
    }
    if (!writeAll(destination, output.get(), PieceSize - pad)) {
        qDebug() << "error writing to decrypted file!";
        return false;
    }
    return true;
}
