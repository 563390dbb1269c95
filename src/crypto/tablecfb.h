#pragma once

#include "aes.h"

#include <QtGlobal>

#include <cstddef>

// Internal to the cipher library: the portable route of the file format's CFB-128, on the
// table cipher. Both loops take whole 16-byte pieces in file byte order; feedback holds the
// four words of the feedback block and is advanced past the last piece. in and out are the
// same buffer or buffers that do not overlap.
namespace TableCfb {

void encrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks);
void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks);

} // namespace TableCfb
