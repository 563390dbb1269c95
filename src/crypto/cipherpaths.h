#pragma once

#include "aes.h"

#include <QtGlobal>

#include <cstddef>

// Internal to the cipher library: the interchangeable implementations behind the
// encrypted-file format and the asset checksum. Every path gives exactly the same bytes;
// the fastest one the processor supports is chosen at run time. Tests force a path to
// compare them.
namespace CipherPaths {

enum class AesPath {
    Table, // the portable table cipher, one block at a time
    AesNi, // AES-NI instructions, several blocks in flight when deciphering
    Vaes,  // AES-NI for enciphering, 512-bit VAES for deciphering
};

enum class CrcPath {
    Bitwise, // one register step per bit
    Slicing, // sixteen bytes per step through lookup tables
    Clmul,   // 64 bytes per step by carry-less multiplication (PCLMULQDQ)
};

bool isSupported(AesPath path);
AesPath aesPath();
// Uses the given path from now on (it must be supported), for tests and benchmarks.
void forceAesPath(AesPath path);
void useBestAesPath();

bool isSupported(CrcPath path);
CrcPath crcPath();
// Uses the given path from now on (it must be supported), for tests and benchmarks.
void forceCrcPath(CrcPath path);
void useBestCrcPath();

// CFB-128 of the file format over whole 16-byte pieces in file byte order. feedback holds
// the four words of the feedback block and is advanced past the last piece. in and out are
// the same buffer or buffers that do not overlap.
void cfbEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                uchar *out, std::size_t blocks);
void cfbDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                uchar *out, std::size_t blocks);

// Feeds whole little-endian words into the checksum register and answers the new register.
quint32 crcWords(quint32 crc, const uchar *data, std::size_t words);

} // namespace CipherPaths
