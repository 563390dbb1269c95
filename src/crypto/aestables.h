#pragma once

#include <QtGlobal>

// The constant tables of AES-128, computed at compile time from the definitions in FIPS-197:
// the S-box, the round constants and one table that combines SubBytes and MixColumns for
// the first row of a column. The other three rows use byte rotations of the same entry.
namespace AesTables {

struct Tables
{
    quint8 sbox[256];
    quint32 round[256];
    // round[x] rotated right by 8, 16 and 24 bits: the entries of the other three rows, for
    // the CFB loops, which trade 3 KB of tables for three rotations per lookup.
    quint32 rotated[3][256];
};

constexpr quint8 rotateLeft8(quint8 value, int shift)
{
    return quint8((value << shift) | (value >> (8 - shift)));
}

constexpr quint8 timesTwo(quint8 value)
{
    return quint8((value << 1) ^ ((value & 0x80) ? 0x1B : 0x00));
}

constexpr Tables makeTables()
{
    Tables tables{};
    // Walk the multiplicative group with generator 3: p runs through every non-zero element
    // while q runs through its inverse, so the S-box is the affine map of the inverse.
    quint8 p = 1;
    quint8 q = 1;
    do {
        p = quint8(p ^ timesTwo(p));
        q = quint8(q ^ (q << 1));
        q = quint8(q ^ (q << 2));
        q = quint8(q ^ (q << 4));
        if (q & 0x80)
            q = quint8(q ^ 0x09);
        tables.sbox[p] = quint8(q ^ rotateLeft8(q, 1) ^ rotateLeft8(q, 2) ^ rotateLeft8(q, 3)
                                ^ rotateLeft8(q, 4) ^ 0x63);
    } while (p != 1);
    tables.sbox[0] = 0x63;

    for (int x = 0; x < 256; ++x) {
        const quint8 s = tables.sbox[x];
        const quint8 s2 = timesTwo(s);
        const quint8 s3 = quint8(s2 ^ s);
        const quint32 entry = (quint32(s2) << 24) | (quint32(s) << 16) | (quint32(s) << 8) | s3;
        tables.round[x] = entry;
        for (int r = 1; r < 4; ++r)
            tables.rotated[r - 1][x] = (entry >> (8 * r)) | (entry << (32 - 8 * r));
    }
    return tables;
}

inline constexpr Tables tables = makeTables();

inline constexpr quint8 roundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                              0x20, 0x40, 0x80, 0x1B, 0x36};

static_assert(tables.sbox[0x00] == 0x63 && tables.sbox[0x53] == 0xED
                  && tables.sbox[0xFF] == 0x16,
              "S-box differs from FIPS-197");
static_assert(tables.round[0] == 0xC66363A5u, "round table differs from FIPS-197");

} // namespace AesTables
