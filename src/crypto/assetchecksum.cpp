#include "assetchecksum.h"

#include "chunksource.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

constexpr quint32 Generator = 0x04C11DB7;

struct SlicingTables
{
    // entry[k][x]: the register after byte x enters an empty register and k zero bytes
    // follow it.
    quint32 entry[16][256];
};

constexpr SlicingTables makeSlicingTables()
{
    SlicingTables tables{};
    for (quint32 x = 0; x < 256; ++x) {
        quint32 crc = x << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ Generator : crc << 1;
        tables.entry[0][x] = crc;
    }
    for (int k = 1; k < 16; ++k)
        for (int x = 0; x < 256; ++x) {
            const quint32 previous = tables.entry[k - 1][x];
            tables.entry[k][x] = (previous << 8) ^ tables.entry[0][previous >> 24];
        }
    return tables;
}

constexpr SlicingTables slicingTables = makeSlicingTables();

inline quint32 word(const uchar *data)
{
    return qFromLittleEndian<quint32>(data);
}

// Feeds whole little-endian words, most significant bit first, into the register and
// answers the new register.
quint32 crcWords(quint32 crc, const uchar *data, std::size_t words)
{
    const auto &t = slicingTables.entry;
    // The register takes 32 bits at once: XOR the first word in and look up each of the 16
    // bytes of four words with the number of bytes that still follow it in the group.
    for (; words >= 4; words -= 4, data += 16) {
        const quint32 a = crc ^ word(data);
        const quint32 b = word(data + 4);
        const quint32 c = word(data + 8);
        const quint32 d = word(data + 12);
        crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF]
              ^ t[12][a & 0xFF] ^ t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF]
              ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^ t[7][c >> 24]
              ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF]
              ^ t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF]
              ^ t[0][d & 0xFF];
    }
    for (; words > 0; --words, data += 4) {
        const quint32 a = crc ^ word(data);
        crc = t[3][a >> 24] ^ t[2][(a >> 16) & 0xFF] ^ t[1][(a >> 8) & 0xFF] ^ t[0][a & 0xFF];
    }
    return crc;
}

} // namespace

quint32 calculateCrc(QIODevice *device, bool *ok)
{
    ChunkSource input(device);
    quint32 crc = 0xFFFFFFFFu;
    qint64 words = 0;
    ChunkSource::FillResult result = ChunkSource::FillResult::Full;
    do {
        result = input.fill();
        const qint64 whole = input.held() / 4;
        crc = crcWords(crc, input.data(), std::size_t(whole));
        words += whole;
        input.consume(whole * 4);
    } while (result == ChunkSource::FillResult::Full);

    // Bytes after the last whole word were never part of a word: put them back, where a
    // word-by-word reader would have left them.
    input.unread();
    const bool atEnd = device->atEnd();
    if (!atEnd)
        qDebug() << "error: CRC data was not 4-byte aligned.";
    if (ok)
        *ok = result != ChunkSource::FillResult::Error && atEnd;
    // Content shorter than one word has the checksum 0, not the register's start value.
    return words > 0 ? crc : 0;
}

bool verifyFileCrc(const QString &path, const QString &scratchDir)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;

    const QString copyPath = QDir(scratchDir).absoluteFilePath(QFileInfo(path).fileName());
    if (!file.copy(copyPath)) {
        qDebug() << "Could not make temp copy:" << copyPath;
        return false;
    }

    QFile copy(copyPath);
    if (!copy.open(QIODevice::ReadWrite)) {
        qDebug() << "Could not open temp file";
        return false;
    }
    if (!copy.resize(copy.size() - 4)) {
        qDebug() << "Could not resize file";
        return false;
    }
    bool ok = false;
    const quint32 calculated = calculateCrc(&copy, &ok);
    if (!ok) {
        qDebug() << "Could not calculate crc";
        return false;
    }

    quint32 stored = 0;
    QFile original(path);
    if (original.open(QIODevice::ReadOnly) && original.seek(original.size() - 4)) {
        const QByteArray trailer = original.read(4);
        for (int i = trailer.size() - 1; i >= 0; --i)
            stored = (stored << 8) | quint8(trailer[i]);
    }
    return calculated == stored;
}

bool crcTrailerMatches(QIODevice *device)
{
    // What the device holds from here on, piece by piece.
    constexpr qint64 PieceSize = 1 << 20;
    qint64 left = device->size() - device->pos();
    std::unique_ptr<char[]> piece(left > 0 ? new char[std::min(left, PieceSize)] : nullptr);
    AssetChecksum checksum;
    while (left > 0) {
        const qint64 got = device->read(piece.get(), std::min(left, PieceSize));
        if (got <= 0)
            return false;
        checksum.add(reinterpret_cast<const uchar *>(piece.get()), got);
        left -= got;
    }
    return checksum.trailerMatches();
}

bool fileCrcMatches(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && crcTrailerMatches(&file);
}

void AssetChecksum::add(const uchar *data, qint64 size)
{
    m_size += size;
    // The held bytes first, a word at a time, as long as four more bytes follow the word.
    while (size > 0 && m_heldSize > 0) {
        const int taken = int(std::min<qint64>(size, qint64(sizeof m_held) - m_heldSize));
        std::memcpy(m_held + m_heldSize, data, std::size_t(taken));
        m_heldSize += taken;
        data += taken;
        size -= taken;
        if (m_heldSize == 8) {
            m_crc = crcWords(m_crc, m_held, 1);
            std::memcpy(m_held, m_held + 4, 4);
            m_heldSize = 4;
        }
        if (m_heldSize == 4 && size >= 4) {
            m_crc = crcWords(m_crc, m_held, 1);
            m_heldSize = 0;
        }
    }
    // Then the new bytes, word-aligned with the content now, all but the last four or more.
    if (size > 4) {
        const qint64 words = (size - 4) / 4;
        m_crc = crcWords(m_crc, data, std::size_t(words));
        data += words * 4;
        size -= words * 4;
    }
    if (size > 0)
        std::memcpy(m_held + m_heldSize, data, std::size_t(size));
    m_heldSize += int(size);
}

bool AssetChecksum::trailerMatches() const
{
    if (m_size < 4)
        return false;
    // Content that is not whole words does not end cleanly on a word boundary: calculateCrc's
    // diagnostic.
    if ((m_size - 4) % 4 != 0) {
        qDebug() << "error: CRC data was not 4-byte aligned.";
        return false;
    }
    // Whole words went into the CRC, so the four bytes held are the trailer.
    const quint32 stored = qFromLittleEndian<quint32>(m_held);
    // Content shorter than one word has the checksum 0, not the register's start value.
    return (m_size > 4 ? m_crc : 0) == stored;
}
