/*
 * Keeps the unconsumed bytes as a window, m_data and m_held, inside one fixed buffer: filling
 * slides the window to the front and tops it up, consuming shrinks it from the start.
 */
#include "chunksource.h"

#include <QIODevice>

#include <cstring>

ChunkSource::ChunkSource(QIODevice *device)
    : m_device(device)
    , m_storage(new uchar[ChunkSize])
    , m_data(m_storage.get())
{
}

ChunkSource::~ChunkSource() = default;

ChunkSource::FillResult ChunkSource::fill()
{
    // Bytes left over from the previous chunk move to the front.
    if (m_data != m_storage.get() && m_held > 0)
        std::memmove(m_storage.get(), m_data, std::size_t(m_held));
    m_data = m_storage.get();
    while (m_held < ChunkSize) {
        const qint64 count =
            m_device->read(reinterpret_cast<char *>(m_data) + m_held, ChunkSize - m_held);
        if (count < 0)
            return FillResult::Error;
        if (count == 0)
            return FillResult::End;
        m_held += count;
    }
    return FillResult::Full;
}

void ChunkSource::consume(qint64 count)
{
    m_held -= count;
    m_data += count;
}

void ChunkSource::unread()
{
    // ungetChar() puts a byte in front of whatever is read next, so the last byte has to go back
    // first.
    for (qint64 i = m_held - 1; i >= 0; --i)
        m_device->ungetChar(char(m_data[i]));
    m_held = 0;
}
