#include "tablecfb.h"

#include "aesblock.h"

#include <QtEndian>

// The portable route: each piece is four little-endian words, enciphered by the table cipher
// with its rounds inlined and its row rotations taken from precomputed tables. (Running two
// pieces side by side when deciphering measured slower: the state no longer fits the
// registers.)

namespace TableCfb {

void encrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks)
{
    quint32 state[1][4] = {{feedback[0], feedback[1], feedback[2], feedback[3]}};
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        AesBlock::encrypt<1, true>(state, schedule);
        for (int i = 0; i < 4; ++i) {
            state[0][i] ^= qFromLittleEndian<quint32>(in + 4 * i);
            qToLittleEndian(state[0][i], out + 4 * i);
        }
    }
    for (int i = 0; i < 4; ++i)
        feedback[i] = state[0][i];
}

void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        quint32 keystream[1][4] = {{feedback[0], feedback[1], feedback[2], feedback[3]}};
        AesBlock::encrypt<1, true>(keystream, schedule);
        for (int i = 0; i < 4; ++i) {
            feedback[i] = qFromLittleEndian<quint32>(in + 4 * i);
            qToLittleEndian(keystream[0][i] ^ feedback[i], out + 4 * i);
        }
    }
}

} // namespace TableCfb
