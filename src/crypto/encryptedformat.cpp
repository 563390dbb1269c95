#include "encryptedformat.h"

#include "aes.h"
#include "cipherpaths.h"

#include <QBuffer>
#include <QDebug>
#include <QIODevice>
#include <QMetaMethod>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>

namespace {

// Devices are read and written in chunks of this size (a whole number of pieces), so a file
// of any size streams through a fixed amount of memory.
constexpr qint64 ChunkSize = 64 * 1024;
constexpr qint64 PieceSize = 16;

enum class FillResult { Full, End, Error };

// Successive chunks of a source device, from its current position to its end. The bytes of
// an in-memory buffer are used where they lie; any other device is read into a buffer of
// our own. Either way the device's position follows the bytes consumed.
class ChunkSource
{
public:
    explicit ChunkSource(QIODevice *device)
        : m_device(device)
    {
        // Only a QBuffer itself (no subclass, which might change what read() gives) that can
        // be read is used in place: its bytes from pos() on are exactly what read() would
        // give.
        if (typeid(*device) == typeid(QBuffer) && device->isReadable()
            && !device->isSequential()) {
            m_memory = static_cast<QBuffer *>(device);
            m_end = m_memory->size();
        } else {
            m_storage.reset(new char[ChunkSize]);
        }
    }

    // Makes up to ChunkSize bytes readable at data(); End when they reach the end of the
    // source (or the device has nothing more to give now), Error when a read failed, in
    // which case data() still holds what was read before.
    FillResult fill()
    {
        if (m_memory) {
            const qint64 position = m_memory->pos();
            m_data = m_memory->data().constData() + position;
            m_held = std::min(ChunkSize, m_end - position);
            return position + m_held < m_end ? FillResult::Full : FillResult::End;
        }
        // Bytes left over from the previous chunk move to the front.
        if (m_data != m_storage.get() && m_held > 0)
            std::memmove(m_storage.get(), m_data, std::size_t(m_held));
        m_data = m_storage.get();
        while (m_held < ChunkSize) {
            const qint64 count = m_device->read(m_storage.get() + m_held, ChunkSize - m_held);
            if (count < 0)
                return FillResult::Error;
            if (count == 0)
                return FillResult::End;
            m_held += count;
        }
        return FillResult::Full;
    }

    const uchar *data() const { return reinterpret_cast<const uchar *>(m_data); }
    qint64 held() const { return m_held; }

    // Drops the first count bytes, which have been used.
    void consume(qint64 count)
    {
        m_data += count;
        m_held -= count;
        if (m_memory)
            m_memory->seek(m_memory->pos() + count);
    }

    // Puts the bytes held back into the device, where a piece-by-piece reader would have
    // left them unread.
    void unread()
    {
        if (m_memory) {
            m_held = 0;
            return;
        }
        for (qint64 i = m_held - 1; i >= 0; --i)
            m_device->ungetChar(m_data[i]);
        m_held = 0;
    }

private:
    QIODevice *m_device;
    QBuffer *m_memory = nullptr;
    qint64 m_end = 0;
    std::unique_ptr<char[]> m_storage;
    const char *m_data = nullptr;
    qint64 m_held = 0;
};

bool writeAll(QIODevice *device, const uchar *data, qint64 size)
{
    return size == 0 || device->write(reinterpret_cast<const char *>(data), size) == size;
}

// QObject::isSignalConnected is protected; naming it through a class that makes it public
// gives an ordinary pointer to the member, which may be called on any QObject.
struct SignalProbe : QObject
{
    using QObject::isSignalConnected;
};

bool emitsWriteSignals(QIODevice *device)
{
    const auto isConnected = &SignalProbe::isSignalConnected;
    return (device->*isConnected)(QMetaMethod::fromSignal(&QIODevice::bytesWritten))
           || (device->*isConnected)(QMetaMethod::fromSignal(&QIODevice::readyRead));
}

// Where successive chunks of output go, from the destination's current position on. An
// in-memory buffer that nobody listens to is written where its bytes lie, sparing a copy
// of every chunk; any other device is given ordinary writes from a buffer of our own.
// Either way the device ends with the same bytes and at the same position.
class ChunkSink
{
public:
    explicit ChunkSink(QIODevice *device)
        : m_device(device)
        , m_storage(new uchar[ChunkSize])
    {
        // As for sources, only a QBuffer itself; and one that writes at its position (not
        // appending) and has no listener that would miss its bytesWritten() signals.
        if (typeid(*device) == typeid(QBuffer) && device->isWritable()
            && !device->isSequential() && !(device->openMode() & QIODevice::Append)
            && !emitsWriteSignals(device)) {
            m_memory = static_cast<QBuffer *>(device);
        }
    }

    // Room for the next size bytes of output (at most ChunkSize), to be passed to commit().
    uchar *room(qint64 size)
    {
        m_inPlace = false;
        if (m_memory) {
            const qint64 end = m_memory->pos() + size;
            // Beyond this, QByteArray cannot grow; QBuffer's own write reports it.
            if (end <= qint64(std::numeric_limits<int>::max()) - ChunkSize) {
                QByteArray &bytes = m_memory->buffer();
                if (bytes.size() < end)
                    bytes.resize(int(end));
                m_inPlace = true;
                return reinterpret_cast<uchar *>(bytes.data()) + m_memory->pos();
            }
        }
        return m_storage.get();
    }

    // Writes the size bytes put at room().
    bool commit(qint64 size)
    {
        if (m_inPlace)
            return size == 0 || m_memory->seek(m_memory->pos() + size);
        return writeAll(m_device, m_storage.get(), size);
    }

private:
    QIODevice *m_device;
    QBuffer *m_memory = nullptr;
    std::unique_ptr<uchar[]> m_storage;
    bool m_inPlace = false;
};

} // namespace

bool encryptDevice(QIODevice *source, QIODevice *destination, const quint32 iv[4],
                   const quint32 key[4])
{
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};

    ChunkSource input(source);
    ChunkSink output(destination);
    FillResult result = FillResult::Full;
    do {
        result = input.fill();
        const qint64 whole = input.held() / PieceSize * PieceSize;
        CipherPaths::cfbEncrypt(schedule, feedback, input.data(), output.room(whole),
                                std::size_t(whole / PieceSize));
        input.consume(whole);
        if (!output.commit(whole)) {
            qDebug() << "error writing to encrypted file!";
            return false;
        }
        if (result == FillResult::Error) {
            qDebug() << "error reading from file to encrypt!";
            return false;
        }
    } while (result == FillResult::Full);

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

    ChunkSource input(source);
    ChunkSink output(destination);
    FillResult result = FillResult::Full;
    do {
        result = input.fill();
        // Every piece but the last is plain data; the last one, which carries the padding,
        // stays in the source until its end shows which one it is.
        const qint64 held = input.held();
        const qint64 size = held > 0 ? (held - 1) / PieceSize * PieceSize : 0;
        CipherPaths::cfbDecrypt(schedule, feedback, input.data(), output.room(size),
                                std::size_t(size / PieceSize));
        input.consume(size);
        if (!output.commit(size)) {
            qDebug() << "error writing to decrypted file!";
            return false;
        }
        if (result == FillResult::Error) {
            qDebug() << "error reading from file to decrypt!";
            return false;
        }
    } while (result == FillResult::Full);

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
