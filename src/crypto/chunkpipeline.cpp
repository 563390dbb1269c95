#include "chunkpipeline.h"

#include <QIODevice>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// The threads of an overlapped pipeline and the buffers they pass around. A buffer goes from
// the free list to the reader, which fills it from the source; to the caller, who changes it
// in place; to the writer, which writes it to the destination; and back to the free list.
// Each buffer has MaxHeldBack bytes of room before its data, where the caller's held-back
// bytes go so that a chunk is always one run of memory.
class ChunkPipeline::Ring
{
public:
    Ring(QIODevice *source, QIODevice *destination)
        : m_source(source)
        , m_destination(destination)
        , m_buffers(BufferCount)
    {
        for (int i = 0; i < BufferCount; ++i) {
            m_buffers[std::size_t(i)].storage.reset(new uchar[MaxHeldBack + BufferSize]);
            m_free.push_back(i);
        }
        m_reader = std::thread([this] { readLoop(); });
        try {
            m_writer = std::thread([this] { writeLoop(); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~Ring() { stop(); }

    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    // Waits for the next buffer that the reader filled and answers its index.
    int takeFilled()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_filled.empty(); });
        const int index = m_filled.front();
        m_filled.pop_front();
        return index;
    }

    uchar *data(int index) { return buffer(index).storage.get() + MaxHeldBack; }
    qint64 size(int index) { return buffer(index).size; }
    FillResult result(int index) { return buffer(index).result; }

    // Hands `count` bytes at `data`, inside buffer `index`, to the writer; the buffer goes
    // back to the free list once they are written.
    void queueWrite(int index, const uchar *data, qint64 count)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_writes.push_back({index, data, count});
        }
        m_changed.notify_all();
    }

    bool writeFailed()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_writeFailed;
    }

    // Stops reading, waits until every queued write is done and ends both threads; false
    // when a write failed.
    bool stop()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_reader.joinable())
            m_reader.join();
        if (m_writer.joinable())
            m_writer.join();
        return !m_writeFailed;
    }

private:
    struct Buffer
    {
        std::unique_ptr<uchar[]> storage;
        qint64 size = 0;
        FillResult result = FillResult::Full;
    };

    struct Write
    {
        int index;
        const uchar *data;
        qint64 count;
    };

    Buffer &buffer(int index) { return m_buffers[std::size_t(index)]; }

    void readLoop()
    {
        for (;;) {
            int index = -1;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || !m_free.empty(); });
                if (m_stopping)
                    return;
                index = m_free.front();
                m_free.pop_front();
            }
            Buffer &filling = buffer(index);
            char *start = reinterpret_cast<char *>(data(index));
            filling.size = 0;
            filling.result = FillResult::Full;
            while (filling.size < BufferSize) {
                const qint64 count =
                    m_source->read(start + filling.size, BufferSize - filling.size);
                if (count <= 0) {
                    filling.result = count < 0 ? FillResult::Error : FillResult::End;
                    break;
                }
                filling.size += count;
            }
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_filled.push_back(index);
            }
            m_changed.notify_all();
            if (filling.result != FillResult::Full)
                return;
        }
    }

    void writeLoop()
    {
        for (;;) {
            Write write{};
            bool skip = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || !m_writes.empty(); });
                if (m_writes.empty())
                    return;
                write = m_writes.front();
                m_writes.pop_front();
                // After a failed write nothing more is written; the buffers still come back,
                // so that the reader is never left waiting.
                skip = m_writeFailed;
            }
            const bool written =
                skip || ChunkPipeline::writeWhole(m_destination, write.data, write.count);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (!written)
                    m_writeFailed = true;
                m_free.push_back(write.index);
            }
            m_changed.notify_all();
        }
    }

    QIODevice *const m_source;
    QIODevice *const m_destination;
    std::vector<Buffer> m_buffers;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<int> m_free;
    std::deque<int> m_filled;
    std::deque<Write> m_writes;
    bool m_stopping = false;
    bool m_writeFailed = false;

    std::thread m_reader;
    std::thread m_writer;
};

ChunkPipeline::ChunkPipeline(QIODevice *source, QIODevice *destination)
    : m_source(source)
    , m_destination(destination)
{
    // Threads pay off only when there is more than one buffer to read, and only a device
    // that knows its size says so before it is read.
    if (!source->isSequential() && source->size() - source->pos() > BufferSize) {
        const qint64 start = source->pos();
        try {
            m_ring.reset(new Ring(source, destination));
            m_data = m_heldBack;
            return;
        } catch (const std::system_error &) {
            // No threads to be had (a process limit): the same work on this thread, from
            // where the reader began.
            source->seek(start);
        }
    }
    {
        m_serial.reset(new ChunkSource(source));
        m_data = m_serial->data();
    }
}

ChunkPipeline::~ChunkPipeline()
{
    finish();
}

ChunkPipeline::FillResult ChunkPipeline::next()
{
    if (m_serial) {
        const FillResult result = m_serial->fill();
        m_data = m_serial->data();
        m_held = m_serial->held();
        return result;
    }
    Q_ASSERT(m_current < 0 && !m_finished);
    const int index = m_ring->takeFilled();
    uchar *start = m_ring->data(index) - m_held;
    std::memcpy(start, m_heldBack, std::size_t(m_held));
    m_current = index;
    m_data = start;
    m_held += m_ring->size(index);
    return m_ring->result(index);
}

bool ChunkPipeline::pass(qint64 count)
{
    Q_ASSERT(count >= 0 && count <= m_held && m_held - count <= MaxHeldBack);
    if (m_serial) {
        if (!ChunkPipeline::writeWhole(m_destination, m_data, count))
            m_writeFailed = true;
        m_serial->consume(count);
        m_data = m_serial->data();
        m_held = m_serial->held();
        return !m_writeFailed;
    }
    Q_ASSERT(m_current >= 0);
    const qint64 rest = m_held - count;
    std::memcpy(m_heldBack, m_data + count, std::size_t(rest));
    m_ring->queueWrite(m_current, m_data, count);
    m_current = -1;
    m_data = m_heldBack;
    m_held = rest;
    return !m_ring->writeFailed();
}

bool ChunkPipeline::finish()
{
    if (m_ring && !m_finished && !m_ring->stop())
        m_writeFailed = true;
    m_finished = true;
    return !m_writeFailed;
}

void ChunkPipeline::unread()
{
    if (m_serial) {
        m_serial->unread();
    } else {
        Q_ASSERT(m_finished);
        for (qint64 i = m_held - 1; i >= 0; --i)
            m_source->ungetChar(char(m_data[i]));
    }
    m_data = m_serial ? m_serial->data() : m_heldBack;
    m_held = 0;
}

bool ChunkPipeline::writeWhole(QIODevice *device, const uchar *data, qint64 count)
{
    while (count > 0) {
        const qint64 written = device->write(reinterpret_cast<const char *>(data), count);
        if (written <= 0)
            return false;
        data += written;
        count -= written;
    }
    return true;
}
