#include "aesnicfb.h"

// The hardware route. It is compiled into every x86 build through function target
// attributes and only called after the processor has said it supports it, so one binary
// runs everywhere and uses the AES instructions where they exist. Elsewhere, and in a build
// configured with KESTRIX_PORTABLE_CIPHER, the processor is taken to have none.
//
// The file format turns every 4-byte group of a piece into a word read least significant
// byte first, while the cipher's byte string is each word most significant byte first. The
// whole chain therefore runs on byte-swapped data: a piece entering is swapped once, a piece
// leaving is swapped back, and the feedback never leaves the swapped order in between.

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KESTRIX_PORTABLE_CIPHER)
#define KESTRIX_X86_KERNELS 1
#include <cpuid.h>
#include <immintrin.h>
#else
#include "tablecfb.h"
#endif

namespace AesNiCfb {

#ifdef KESTRIX_X86_KERNELS

// The block loops below are short and fixed; unrolled, the state stays in registers.
#define KESTRIX_UNROLL _Pragma("GCC unroll 16")
#define KESTRIX_AESNI_TARGET __attribute__((target("aes,ssse3")))

namespace {

KESTRIX_AESNI_TARGET inline __m128i swapWords(__m128i value)
{
    const __m128i mask = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_shuffle_epi8(value, mask);
}

KESTRIX_AESNI_TARGET inline __m128i load(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

KESTRIX_AESNI_TARGET inline void store(void *p, __m128i value)
{
    _mm_storeu_si128(static_cast<__m128i *>(p), value);
}

// The round keys as the cipher's byte strings.
KESTRIX_AESNI_TARGET inline void loadRoundKeys(const AesKeySchedule &schedule, __m128i rk[11])
{
    KESTRIX_UNROLL
    for (int r = 0; r < 11; ++r)
        rk[r] = swapWords(load(schedule.words + 4 * r));
}

// Deciphers single pieces; prev is the swapped feedback block and is advanced.
KESTRIX_AESNI_TARGET inline void decryptSingles(const __m128i rk[11], __m128i &prev,
                                                const uchar *in, uchar *out,
                                                std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        const __m128i c = swapWords(load(in));
        __m128i x = _mm_xor_si128(prev, rk[0]);
        KESTRIX_UNROLL
        for (int r = 1; r < 10; ++r)
            x = _mm_aesenc_si128(x, rk[r]);
        x = _mm_aesenclast_si128(x, _mm_xor_si128(rk[10], c));
        store(out, swapWords(x));
        prev = c;
    }
}

// Deciphers groups of eight pieces; answers how many pieces it handled.
KESTRIX_AESNI_TARGET inline std::size_t decryptEights(const __m128i rk[11], __m128i &prev,
                                                      const uchar *in, uchar *out,
                                                      std::size_t blocks)
{
    std::size_t done = 0;
    for (; blocks - done >= 8; done += 8) {
        const uchar *src = in + 16 * done;
        __m128i c[8];
        __m128i x[8];
        KESTRIX_UNROLL
        for (int j = 0; j < 8; ++j)
            c[j] = swapWords(load(src + 16 * j));
        x[0] = _mm_xor_si128(prev, rk[0]);
        KESTRIX_UNROLL
        for (int j = 1; j < 8; ++j)
            x[j] = _mm_xor_si128(c[j - 1], rk[0]);
        KESTRIX_UNROLL
        for (int r = 1; r < 10; ++r)
            KESTRIX_UNROLL
            for (int j = 0; j < 8; ++j)
                x[j] = _mm_aesenc_si128(x[j], rk[r]);
        KESTRIX_UNROLL
        for (int j = 0; j < 8; ++j)
            x[j] = _mm_aesenclast_si128(x[j], _mm_xor_si128(rk[10], c[j]));
        uchar *dst = out + 16 * done;
        KESTRIX_UNROLL
        for (int j = 0; j < 8; ++j)
            store(dst + 16 * j, swapWords(x[j]));
        prev = c[7];
    }
    return done;
}

} // namespace

// CPUID leaf 1 names the AES instructions in ECX bit 25 and the byte shuffle (SSSE3) in
// bit 9; every processor with the first has the second.
bool supported()
{
    // Asked once: every decryption asks, and in a virtual machine CPUID traps to the host.
    static const bool answer = [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES) && (ecx & bit_SSSE3);
    }();
    return answer;
}

KESTRIX_AESNI_TARGET void encrypt(const AesKeySchedule &schedule, quint32 feedback[4],
                                  const uchar *in, uchar *out, std::size_t blocks)
{
    __m128i rk[11];
    loadRoundKeys(schedule, rk);
    // The chain carries the feedback already XORed with round key 0: the last round's key
    // absorbs round key 0 and the plaintext, so each piece costs ten AES instructions of
    // latency and nothing else.
    const __m128i lastKey = _mm_xor_si128(rk[10], rk[0]);
    __m128i x = _mm_xor_si128(swapWords(load(feedback)), rk[0]);
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        const __m128i k = _mm_xor_si128(lastKey, swapWords(load(in)));
        KESTRIX_UNROLL
        for (int r = 1; r < 10; ++r)
            x = _mm_aesenc_si128(x, rk[r]);
        x = _mm_aesenclast_si128(x, k);
        store(out, swapWords(_mm_xor_si128(x, rk[0])));
    }
    store(feedback, swapWords(_mm_xor_si128(x, rk[0])));
}

KESTRIX_AESNI_TARGET void decrypt(const AesKeySchedule &schedule, quint32 feedback[4],
                                  const uchar *in, uchar *out, std::size_t blocks)
{
    __m128i rk[11];
    loadRoundKeys(schedule, rk);
    __m128i prev = swapWords(load(feedback));
    const std::size_t done = decryptEights(rk, prev, in, out, blocks);
    decryptSingles(rk, prev, in + 16 * done, out + 16 * done, blocks - done);
    store(feedback, swapWords(prev));
}

#else

bool supported()
{
    return false;
}

// Never called: supported() says no. They exist so that callers need no build conditions.
void encrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks)
{
    TableCfb::encrypt(schedule, feedback, in, out, blocks);
}

void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in, uchar *out,
             std::size_t blocks)
{
    TableCfb::decrypt(schedule, feedback, in, out, blocks);
}

#endif

} // namespace AesNiCfb
