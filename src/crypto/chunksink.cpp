#include "chunksink.h"

#include "chunksource.h"

#include <QBuffer>
#include <QIODevice>
#include <QMetaMethod>

#include <limits>
#include <typeinfo>

namespace {

// QObject::isSignalConnected is protected; naming it through a class that makes it public
// gives an ordinary pointer to the member, which may be called on any QObject.
struct SignalProbe : QObject
{
    using QObject::isSignalConnected;
};

bool emitsWriteSignals(const QIODevice *device)
{
    const auto isConnected = &SignalProbe::isSignalConnected;
    return (device->*isConnected)(QMetaMethod::fromSignal(&QIODevice::bytesWritten))
           || (device->*isConnected)(QMetaMethod::fromSignal(&QIODevice::readyRead));
}

bool sameBytes(const QBuffer *buffer, const QIODevice *other)
{
    const auto *otherBuffer = qobject_cast<const QBuffer *>(other);
    return otherBuffer && &otherBuffer->data() == &buffer->data();
}

} // namespace

bool writeAll(QIODevice *device, const uchar *data, qint64 size)
{
    return size == 0 || device->write(reinterpret_cast<const char *>(data), size) == size;
}

ChunkSink::ChunkSink(QIODevice *device, const QIODevice *source)
    : m_device(device)
    , m_storage(new uchar[ChunkSource::ChunkSize])
{
    // As for sources, only a QBuffer itself in binary mode; and one that writes at its
    // position (not appending), has no listener that would miss its bytesWritten() signals
    // and does not hold the source's bytes.
    if (typeid(*device) == typeid(QBuffer) && device->isWritable() && !device->isSequential()
        && !(device->openMode() & (QIODevice::Append | QIODevice::Text))
        && !emitsWriteSignals(device)
        && !sameBytes(static_cast<QBuffer *>(device), source)) {
        m_memory = static_cast<QBuffer *>(device);
    }
}

ChunkSink::~ChunkSink() = default;

uchar *ChunkSink::room(qint64 size)
{
    m_inPlace = false;
    if (!m_memory || size == 0)
        return m_storage.get();
    const qint64 end = m_memory->pos() + size;
    // Beyond this, QByteArray cannot grow; QBuffer's own write reports it.
    if (end > qint64(std::numeric_limits<int>::max()) - ChunkSource::ChunkSize)
        return m_storage.get();
    QByteArray &bytes = m_memory->buffer();
    if (bytes.size() < end)
        bytes.resize(int(end));
    m_inPlace = true;
    return reinterpret_cast<uchar *>(bytes.data()) + m_memory->pos();
}

bool ChunkSink::commit(qint64 size)
{
    if (m_inPlace)
        return m_memory->seek(m_memory->pos() + size);
    return writeAll(m_device, m_storage.get(), size);
}
