#include "aes.h"

#include "aestables.h"

namespace {

using AesTables::tables;

inline quint32 rotateRight(quint32 value, int shift)
{
    return (value >> shift) | (value << (32 - shift));
}

inline quint32 subWord(quint32 word)
{
    return (quint32(tables.sbox[word >> 24]) << 24)
           | (quint32(tables.sbox[(word >> 16) & 0xFF]) << 16)
           | (quint32(tables.sbox[(word >> 8) & 0xFF]) << 8)
           | quint32(tables.sbox[word & 0xFF]);
}

// One output column of a full round: the four input bytes in ShiftRows order, each looked up
// in the round table and rotated into its row.
inline quint32 roundColumn(quint32 a, quint32 b, quint32 c, quint32 d, quint32 roundKey)
{
    return tables.round[a >> 24] ^ rotateRight(tables.round[(b >> 16) & 0xFF], 8)
           ^ rotateRight(tables.round[(c >> 8) & 0xFF], 16)
           ^ rotateRight(tables.round[d & 0xFF], 24) ^ roundKey;
}

inline quint32 lastColumn(quint32 a, quint32 b, quint32 c, quint32 d, quint32 roundKey)
{
    return ((quint32(tables.sbox[a >> 24]) << 24)
            | (quint32(tables.sbox[(b >> 16) & 0xFF]) << 16)
            | (quint32(tables.sbox[(c >> 8) & 0xFF]) << 8)
            | quint32(tables.sbox[d & 0xFF]))
           ^ roundKey;
}

} // namespace

void aesExpandKey(const quint32 key[4], AesKeySchedule &schedule)
{
    quint32 *w = schedule.words;
    for (int i = 0; i < 4; ++i)
        w[i] = key[i];
    for (int i = 4; i < 44; ++i) {
        quint32 t = w[i - 1];
        if (i % 4 == 0) {
            // RotWord moves the most significant byte to the least significant position.
            t = subWord((t << 8) | (t >> 24))
                ^ (quint32(AesTables::roundConstants[i / 4 - 1]) << 24);
        }
        w[i] = w[i - 4] ^ t;
    }
}

void aesEncryptBlock(const quint32 source[4], quint32 destination[4],
                     const AesKeySchedule &schedule)
{
    const quint32 *rk = schedule.words;
    quint32 s0 = source[0] ^ rk[0];
    quint32 s1 = source[1] ^ rk[1];
    quint32 s2 = source[2] ^ rk[2];
    quint32 s3 = source[3] ^ rk[3];

    for (int round = 1; round < 10; ++round) {
        rk += 4;
        const quint32 t0 = roundColumn(s0, s1, s2, s3, rk[0]);
        const quint32 t1 = roundColumn(s1, s2, s3, s0, rk[1]);
        const quint32 t2 = roundColumn(s2, s3, s0, s1, rk[2]);
        const quint32 t3 = roundColumn(s3, s0, s1, s2, rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    rk += 4;
    // All four inputs are read before the first output is stored, so the destination may
    // be the source itself.
    const quint32 t0 = lastColumn(s0, s1, s2, s3, rk[0]);
    const quint32 t1 = lastColumn(s1, s2, s3, s0, rk[1]);
    const quint32 t2 = lastColumn(s2, s3, s0, s1, rk[2]);
    const quint32 t3 = lastColumn(s3, s0, s1, s2, rk[3]);
    destination[0] = t0;
    destination[1] = t1;
    destination[2] = t2;
    destination[3] = t3;
}
