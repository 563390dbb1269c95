#pragma once

#include "aes.h"
#include "aestables.h"

// Internal to the cipher library: the table cipher's rounds, over one or several independent
// blocks side by side, inlined into aesEncryptBlock and into the portable route's CFB loops.

#define KESTRIX_ALWAYS_INLINE inline __attribute__((always_inline))
#define KESTRIX_UNROLL_ROUNDS _Pragma("GCC unroll 10")

namespace AesBlock {

KESTRIX_ALWAYS_INLINE quint32 rotateRight(quint32 value, int shift)
{
    return (value >> shift) | (value << (32 - shift));
}

// One output column of a full round: the four input bytes in ShiftRows order, each looked
// up in the round table and rotated into its row.
KESTRIX_ALWAYS_INLINE quint32 roundColumn(quint32 a, quint32 b, quint32 c, quint32 d,
                                          quint32 roundKey)
{
    const quint32 *table = AesTables::tables.round;
    return table[a >> 24] ^ rotateRight(table[(b >> 16) & 0xFF], 8)
           ^ rotateRight(table[(c >> 8) & 0xFF], 16) ^ rotateRight(table[d & 0xFF], 24)
           ^ roundKey;
}

// The same column from four tables, without rotations.
KESTRIX_ALWAYS_INLINE quint32 roundColumnFourTables(quint32 a, quint32 b, quint32 c, quint32 d,
                                                    quint32 roundKey)
{
    const auto &t = AesTables::tables;
    return t.round[a >> 24] ^ t.rotated[0][(b >> 16) & 0xFF] ^ t.rotated[1][(c >> 8) & 0xFF]
           ^ t.rotated[2][d & 0xFF] ^ roundKey;
}

KESTRIX_ALWAYS_INLINE quint32 lastColumn(quint32 a, quint32 b, quint32 c, quint32 d,
                                         quint32 roundKey)
{
    const quint8 *sbox = AesTables::tables.sbox;
    return ((quint32(sbox[a >> 24]) << 24) | (quint32(sbox[(b >> 16) & 0xFF]) << 16)
            | (quint32(sbox[(c >> 8) & 0xFF]) << 8) | quint32(sbox[d & 0xFF]))
           ^ roundKey;
}

template<bool FourTables>
KESTRIX_ALWAYS_INLINE quint32 column(quint32 a, quint32 b, quint32 c, quint32 d,
                                     quint32 roundKey)
{
    if constexpr (FourTables)
        return roundColumnFourTables(a, b, c, d, roundKey);
    else
        return roundColumn(a, b, c, d, roundKey);
}

// Enciphers N blocks of four words in place, round by round side by side; with FourTables
// the rotations come from the precomputed tables.
template<int N, bool FourTables = false>
KESTRIX_ALWAYS_INLINE void encrypt(quint32 (&state)[N][4], const AesKeySchedule &schedule)
{
    const quint32 *rk = schedule.words;
    for (int i = 0; i < N; ++i)
        for (int w = 0; w < 4; ++w)
            state[i][w] ^= rk[w];
    KESTRIX_UNROLL_ROUNDS
    for (int round = 1; round < 10; ++round) {
        rk += 4;
        for (int i = 0; i < N; ++i) {
            const quint32 s0 = state[i][0];
            const quint32 s1 = state[i][1];
            const quint32 s2 = state[i][2];
            const quint32 s3 = state[i][3];
            state[i][0] = column<FourTables>(s0, s1, s2, s3, rk[0]);
            state[i][1] = column<FourTables>(s1, s2, s3, s0, rk[1]);
            state[i][2] = column<FourTables>(s2, s3, s0, s1, rk[2]);
            state[i][3] = column<FourTables>(s3, s0, s1, s2, rk[3]);
        }
    }
    rk += 4;
    for (int i = 0; i < N; ++i) {
        const quint32 s0 = state[i][0];
        const quint32 s1 = state[i][1];
        const quint32 s2 = state[i][2];
        const quint32 s3 = state[i][3];
        state[i][0] = lastColumn(s0, s1, s2, s3, rk[0]);
        state[i][1] = lastColumn(s1, s2, s3, s0, rk[1]);
        state[i][2] = lastColumn(s2, s3, s0, s1, rk[2]);
        state[i][3] = lastColumn(s3, s0, s1, s2, rk[3]);
    }
}

} // namespace AesBlock
