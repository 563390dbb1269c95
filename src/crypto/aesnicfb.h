#pragma once

#include "aes.h"

#include <QtGlobal>

#include <cstddef>

// Internal to the cipher library: the file format's CFB-128 on the processor's AES
// instructions, with the same contract as the portable route (tablecfb.h) and the same bytes.
namespace AesNiCfb {

// Whether the processor has the AES instructions (and this build holds the loops below).
bool supported();

// Only to be called when supported(). Decryption runs eight pieces side by side.
void encrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks);
void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks);

} // namespace AesNiCfb
