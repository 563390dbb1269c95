#pragma once

#include <QtGlobal>

#include <memory>

class QBuffer;
class QIODevice;

// Internal to the cipher library: successive chunks of a source device, from its current
// position to its end. The bytes of an in-memory buffer are used where they lie; any other
// device is read into a buffer of our own. Either way the device's position follows the
// bytes consumed.
class ChunkSource
{
public:
    // Devices are read in chunks of this size (a whole number of cipher pieces and checksum
    // words), so a file of any size streams through a fixed amount of memory.
    static constexpr qint64 ChunkSize = 64 * 1024;

    enum class FillResult { Full, End, Error };

    explicit ChunkSource(QIODevice *device);
    ~ChunkSource();

    // Makes up to ChunkSize bytes readable at data(); End when they reach the end of the
    // source (or the device has nothing more to give now), Error when a read failed, in
    // which case data() still holds what was read before.
    FillResult fill();

    const uchar *data() const;
    qint64 held() const { return m_held; }

    // Drops the first count bytes, which have been used.
    void consume(qint64 count);

    // Puts the bytes held back into the device, where a reader taking whole pieces would
    // have left them unread.
    void unread();

private:
    QIODevice *m_device;
    QBuffer *m_memory = nullptr;
    qint64 m_end = 0;
    std::unique_ptr<char[]> m_storage;
    const char *m_data = nullptr;
    qint64 m_held = 0;
};
