#include "aes.h"

#include "aesblock.h"
#include "aestables.h"

namespace {

inline quint32 subWord(quint32 word)
{
    const quint8 *sbox = AesTables::tables.sbox;
    return (quint32(sbox[word >> 24]) << 24) | (quint32(sbox[(word >> 16) & 0xFF]) << 16)
           | (quint32(sbox[(word >> 8) & 0xFF]) << 8) | quint32(sbox[word & 0xFF]);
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
    // The state is a copy, so the destination may be the source itself.
    quint32 state[1][4] = {{source[0], source[1], source[2], source[3]}};
    AesBlock::encrypt(state, schedule);
    for (int w = 0; w < 4; ++w)
        destination[w] = state[0][w];
}
