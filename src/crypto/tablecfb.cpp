#include "cfbkernels.h"

#include <QtEndian>

// The portable path: each piece is four little-endian words, enciphered by the table cipher.

namespace CfbKernels {

void tableEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], uchar *data,
                  std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b, data += 16) {
        aesEncryptBlock(feedback, feedback, schedule);
        for (int i = 0; i < 4; ++i) {
            feedback[i] ^= qFromLittleEndian<quint32>(data + 4 * i);
            qToLittleEndian(feedback[i], data + 4 * i);
        }
    }
}

void tableDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks)
{
    quint32 keystream[4];
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        aesEncryptBlock(feedback, keystream, schedule);
        for (int i = 0; i < 4; ++i) {
            feedback[i] = qFromLittleEndian<quint32>(in + 4 * i);
            qToLittleEndian(keystream[i] ^ feedback[i], out + 4 * i);
        }
    }
}

} // namespace CfbKernels
