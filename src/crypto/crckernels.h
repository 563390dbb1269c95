#pragma once

#include <QtGlobal>

#include <cstddef>

// Internal to the cipher library: the checksum register loops of each checksum path (see
// cipherpaths.h). Both feed whole little-endian words, most significant bit first, into a
// register with the generator 0x04C11DB7.
namespace CrcKernels {

quint32 bitwise(quint32 crc, const uchar *data, std::size_t words);
quint32 slicing(quint32 crc, const uchar *data, std::size_t words);

// Whether this build holds the carry-less multiplication loop and the processor can run it.
bool clmulSupported();
// Folds 64 bytes per step with carry-less multiplication; only called when supported.
quint32 clmul(quint32 crc, const uchar *data, std::size_t words);

} // namespace CrcKernels
