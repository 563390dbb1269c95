#pragma once

#include "chunksource.h"

#include <QtGlobal>

#include <memory>

class QIODevice;

// Internal to the cipher library: carries the bytes of a source device, from its current
// position to its end, to a destination device at its current position, in chunks that the
// caller changes in place on the way. A source with more than one buffer left to read, on a
// device that knows its size, is read ahead and written behind on two threads of their own
// through a fixed ring of buffers, so that reading, the caller's work and writing overlap;
// anything else is read and written on the calling thread. Either way the same bytes are
// written, and memory stays at a few buffers whatever the size of the source. The devices
// belong to the pipeline from construction to finish(): nobody else may use them meanwhile.
class ChunkPipeline
{
public:
    // The ring: this many buffers of this size (a whole number of cipher pieces).
    static constexpr qint64 BufferSize = 1 << 20;
    static constexpr int BufferCount = 4;
    // How many bytes pass() may leave held for the next chunk (less than two cipher pieces).
    static constexpr qint64 MaxHeldBack = 32;

    using FillResult = ChunkSource::FillResult;

    // Writes count bytes; false unless all of them were written. The rest of a short write is
    // written again: that attempt fails with the system's reason (a full disk, a file too
    // large), which the device then reports, where the short write itself left no reason.
    static bool writeWhole(QIODevice *device, const uchar *data, qint64 count);

    ChunkPipeline(QIODevice *source, QIODevice *destination);
    // Finishes the pipeline when the caller did not.
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline &) = delete;
    ChunkPipeline &operator=(const ChunkPipeline &) = delete;

    // Whether this pipeline reads ahead and writes behind on threads of its own.
    bool overlapped() const { return m_ring != nullptr; }

    // Waits for the next chunk: the bytes held back by the last pass() followed by the next
    // bytes of the source. Full while more may follow; End when the source ended with this
    // chunk, Error when a read failed (the chunk then holds what was read before).
    FillResult next();

    // The bytes held; the caller may change them in place before passing them on.
    uchar *data() { return m_data; }
    qint64 held() const { return m_held; }

    // Passes the first `count` bytes held on to the destination; the rest (at most
    // MaxHeldBack bytes) stays held for the next chunk. False when a write failed: this one,
    // or when written behind, an earlier one.
    bool pass(qint64 count);

    // Waits until everything passed on has been written and ends the threads; false when a
    // write failed. The bytes still held stay readable at data(). Afterwards the caller may
    // use the devices again.
    bool finish();

    // Puts the bytes still held back into the source, where a reader taking whole pieces
    // would have left them unread. Only after finish().
    void unread();

private:
    class Ring;

    QIODevice *m_source;
    QIODevice *m_destination;
    // Read and written on the calling thread.
    std::unique_ptr<ChunkSource> m_serial;
    // Read ahead and written behind.
    std::unique_ptr<Ring> m_ring;
    int m_current = -1; // the ring buffer the caller holds, -1 for none
    uchar m_heldBack[MaxHeldBack];
    uchar *m_data = nullptr;
    qint64 m_held = 0;
    bool m_finished = false;
    bool m_writeFailed = false;
};
