#include "chunksource.h"

#include <QBuffer>
#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <typeinfo>

ChunkSource::ChunkSource(QIODevice *device)
    : m_device(device)
{
    // Only a QBuffer itself (no subclass, which might change what read() gives), readable
    // and in binary mode, is used in place: its bytes from pos() on are exactly what read()
    // would give.
    if (typeid(*device) == typeid(QBuffer) && device->isReadable() && !device->isSequential()
        && !(device->openMode() & QIODevice::Text)) {
        m_memory = static_cast<QBuffer *>(device);
        m_end = m_memory->size();
    } else {
        m_storage.reset(new char[ChunkSize]);
    }
}

ChunkSource::~ChunkSource() = default;

ChunkSource::FillResult ChunkSource::fill()
{
    if (m_memory) {
        const qint64 position = m_memory->pos();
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

const uchar *ChunkSource::data() const
{
    // An in-memory source is looked up afresh: writing to the same array may have moved it.
    const char *bytes =
        m_memory ? m_memory->data().constData() + m_memory->pos() : m_data;
    return reinterpret_cast<const uchar *>(bytes);
}

void ChunkSource::consume(qint64 count)
{
    m_held -= count;
    if (m_memory)
        m_memory->seek(m_memory->pos() + count);
    else
        m_data += count;
}

void ChunkSource::unread()
{
    if (!m_memory) {
        for (qint64 i = m_held - 1; i >= 0; --i)
            m_device->ungetChar(m_data[i]);
    }
    m_held = 0;
}
