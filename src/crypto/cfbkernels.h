#pragma once

#include "aes.h"

#include <QtGlobal>

#include <cstddef>

// Internal to the cipher library: the CFB-128 loops of each cipher path (see cipherpaths.h
// for the contract they share).
namespace CfbKernels {

void tableEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks);
void tableDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks);

// Whether this build holds the AES-NI loops and the processor can run them.
bool aesNiSupported();
bool vaesSupported();

void aesNiEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks);
void aesNiDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks);
void vaesDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                 uchar *out, std::size_t blocks);

} // namespace CfbKernels
