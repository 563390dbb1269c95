#pragma once

#include <QtGlobal>

#include <memory>

class QIODevice;

// Internal to the cipher library: successive chunks of a source device, from its current
// position to its end, read into a buffer of our own. The device's position follows the
// bytes read; bytes held and not consumed can be put back.
class ChunkSource
{
public:
    // Devices are read in chunks of this size (a whole number of cipher pieces and checksum
    // words), so a file of any size streams through a fixed amount of memory.
    static constexpr qint64 ChunkSize = 64 * 1024;

    enum class FillResult { Full, End, Error };

    explicit ChunkSource(QIODevice *device);
    ~ChunkSource();

    // Reads until ChunkSize bytes are held at data(); End when the source ends first (or the
    // device has nothing more to give now), Error when a read failed, in which case data()
    // still holds what was read before.
    FillResult fill();

    // The bytes held; the caller may change them in place before consuming them.
    uchar *data() { return m_data; }
    qint64 held() const { return m_held; }

    // Drops the first count bytes, which have been used.
    void consume(qint64 count);

    // Puts the bytes held back into the device, where a reader taking whole pieces would
    // have left them unread.
    void unread();

private:
    QIODevice *m_device;
    std::unique_ptr<uchar[]> m_storage;
    uchar *m_data;
    qint64 m_held = 0;
};
