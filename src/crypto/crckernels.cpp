#include "crckernels.h"

#include <QtEndian>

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

} // namespace

namespace CrcKernels {

quint32 bitwise(quint32 crc, const uchar *data, std::size_t words)
{
    for (std::size_t w = 0; w < words; ++w, data += 4) {
        const quint32 input = word(data);
        for (int bit = 31; bit >= 0; --bit) {
            const quint32 feedback = ((input >> bit) ^ (crc >> 31)) & 1u;
            crc <<= 1;
            if (feedback)
                crc ^= Generator;
        }
    }
    return crc;
}

quint32 slicing(quint32 crc, const uchar *data, std::size_t words)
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

} // namespace CrcKernels
