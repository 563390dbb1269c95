#include "crckernels.h"

#include <QtEndian>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRIX_X86_KERNELS 1
#include <immintrin.h>
#endif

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

// x^n modulo the generator, as a polynomial of degree below 32.
constexpr quint32 powerOfX(int n)
{
    quint32 r = 1;
    for (int i = 0; i < n; ++i)
        r = (r & 0x80000000u) ? (r << 1) ^ Generator : r << 1;
    return r;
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

#ifdef KESTRIX_X86_KERNELS

namespace {

#define KESTRIX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// Four words as a 128-bit polynomial, the first word highest.
KESTRIX_CLMUL_TARGET inline __m128i load(const uchar *p)
{
    return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), 0x1B);
}

// x times the distance held in k (low half: x^d, high half: x^(d+64), both reduced), plus
// the block that lies at that distance.
KESTRIX_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                       _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

} // namespace

bool clmulSupported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// The content is a polynomial whose first bit is the highest power. Sixteen bytes are four
// words, the first word the highest 32 bits, so a block is its four words in reverse lane
// order and needs no byte swaps. Four accumulators 64 bytes apart are each multiplied
// forward by x^512 (in two halves, with x^576 and x^512 reduced modulo the generator) and
// the next block added; at the end they are joined with x^128 steps, and the register
// value of the remaining 128 bits comes from the table path, which with an empty register
// computes exactly "bits times x^32 modulo the generator".
KESTRIX_CLMUL_TARGET quint32 clmul(quint32 crc, const uchar *data, std::size_t words)
{
    if (words < 16)
        return slicing(crc, data, words);

    const __m128i fold512 = _mm_set_epi64x(powerOfX(576), powerOfX(512));
    const __m128i fold128 = _mm_set_epi64x(powerOfX(192), powerOfX(128));

    // A register that already holds a value enters as the first 32 bits of the content.
    __m128i a0 = _mm_xor_si128(load(data), _mm_set_epi32(int(crc), 0, 0, 0));
    __m128i a1 = load(data + 16);
    __m128i a2 = load(data + 32);
    __m128i a3 = load(data + 48);
    data += 64;
    words -= 16;
    for (; words >= 16; words -= 16, data += 64) {
        a0 = fold(a0, fold512, load(data));
        a1 = fold(a1, fold512, load(data + 16));
        a2 = fold(a2, fold512, load(data + 32));
        a3 = fold(a3, fold512, load(data + 48));
    }
    __m128i x = fold(fold(fold(a0, fold128, a1), fold128, a2), fold128, a3);
    for (; words >= 4; words -= 4, data += 16)
        x = fold(x, fold128, load(data));

    alignas(16) uchar tail[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(tail), _mm_shuffle_epi32(x, 0x1B));
    return slicing(slicing(0, tail, 4), data, words);
}

#else

bool clmulSupported()
{
    return false;
}

quint32 clmul(quint32 crc, const uchar *data, std::size_t words)
{
    return slicing(crc, data, words);
}

#endif

} // namespace CrcKernels
