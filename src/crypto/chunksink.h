#pragma once

#include <QtGlobal>

#include <memory>

class QBuffer;
class QIODevice;

// Internal to the cipher library: where successive chunks of output go, from the
// destination's current position on. An in-memory buffer that nobody listens to is written
// where its bytes lie, sparing a copy of every chunk; any other device is given ordinary
// writes from a buffer of our own. Either way the device ends with the same bytes and at
// the same position.
class ChunkSink
{
public:
    // source is the device the output is made from: a destination over the same bytes gets
    // ordinary writes, so that output never lands on input that is still to be read.
    ChunkSink(QIODevice *device, const QIODevice *source);
    ~ChunkSink();

    // Room for the next size bytes of output (at most ChunkSource::ChunkSize), to be
    // passed to commit().
    uchar *room(qint64 size);

    // Writes the size bytes put at room().
    bool commit(qint64 size);

private:
    QIODevice *m_device;
    QBuffer *m_memory = nullptr;
    std::unique_ptr<uchar[]> m_storage;
    bool m_inPlace = false;
};

// Writes size bytes; false unless all of them were written.
bool writeAll(QIODevice *device, const uchar *data, qint64 size);
