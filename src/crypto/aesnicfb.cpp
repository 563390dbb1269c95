#include "cfbkernels.h"

// The hardware paths. They are compiled into every x86 build through function target
// attributes and only called after the processor has said it supports them, so one binary
// runs everywhere and uses the AES instructions where they exist.
//
// The file format turns every 4-byte group of a piece into a word read least significant
// byte first, while the cipher's byte string is each word most significant byte first. The
// whole chain therefore runs on byte-swapped data: a piece entering is swapped once, a piece
// leaving is swapped back, and the feedback never leaves the swapped order in between.

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRIX_X86_KERNELS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace CfbKernels {

#ifdef KESTRIX_X86_KERNELS

// The block loops below are short and fixed; unrolled, the state stays in registers.
#define KESTRIX_UNROLL _Pragma("GCC unroll 16")
#define KESTRIX_AESNI_TARGET __attribute__((target("aes,sse4.1")))
#define KESTRIX_VAES_TARGET \
    __attribute__((target("aes,sse4.1,avx2,avx512f,avx512bw,vaes")))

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

// Not every compiler knows "vaes" for __builtin_cpu_supports; the processor says it in
// CPUID leaf 7, ECX bit 9.
bool hasVaesInstructions()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & (1u << 9)) != 0;
}

} // namespace

bool aesNiSupported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3")
           && __builtin_cpu_supports("sse4.1");
}

bool vaesSupported()
{
    __builtin_cpu_init();
    return aesNiSupported() && __builtin_cpu_supports("avx2")
           && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && hasVaesInstructions();
}

KESTRIX_AESNI_TARGET void aesNiEncrypt(const AesKeySchedule &schedule, quint32 feedback[4],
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

KESTRIX_AESNI_TARGET void aesNiDecrypt(const AesKeySchedule &schedule, quint32 feedback[4],
                                       const uchar *in, uchar *out, std::size_t blocks)
{
    __m128i rk[11];
    loadRoundKeys(schedule, rk);
    __m128i prev = swapWords(load(feedback));
    const std::size_t done = decryptEights(rk, prev, in, out, blocks);
    decryptSingles(rk, prev, in + 16 * done, out + 16 * done, blocks - done);
    store(feedback, swapWords(prev));
}

KESTRIX_VAES_TARGET void vaesDecrypt(const AesKeySchedule &schedule, quint32 feedback[4],
                                     const uchar *in, uchar *out, std::size_t blocks)
{
    __m128i rk[11];
    loadRoundKeys(schedule, rk);
    // The masked forms of the broadcasts and lane moves below spell out every lane, which
    // keeps the compiler's uninitialised-value warnings about the plain forms away.
    __m512i wideKeys[11];
    KESTRIX_UNROLL
    for (int r = 0; r < 11; ++r)
        wideKeys[r] = _mm512_maskz_broadcast_i32x4(0xFFFF, rk[r]);
    const __m512i mask = _mm512_maskz_broadcast_i32x4(0xFFFF, 
        _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));

    __m128i prev = swapWords(load(feedback));
    // Lane 3 of `last` holds the piece before the next group; the keystream inputs of a
    // group are its own pieces moved up by one lane, so nothing is read twice and the
    // output may overwrite the input.
    __m512i last = _mm512_inserti32x4(_mm512_setzero_si512(), prev, 3);
    constexpr int Lanes = 8; // 8 registers of 4 pieces: 32 pieces in flight
    std::size_t done = 0;
    for (; blocks - done >= 4 * Lanes; done += 4 * Lanes) {
        const uchar *src = in + 16 * done;
        __m512i c[Lanes];
        __m512i x[Lanes];
        KESTRIX_UNROLL
        for (int j = 0; j < Lanes; ++j)
            c[j] = _mm512_shuffle_epi8(_mm512_loadu_si512(src + 64 * j), mask);
        x[0] = _mm512_xor_si512(_mm512_maskz_alignr_epi64(0xFF, c[0], last, 6),
                                wideKeys[0]);
        KESTRIX_UNROLL
        for (int j = 1; j < Lanes; ++j)
            x[j] = _mm512_xor_si512(_mm512_maskz_alignr_epi64(0xFF, c[j], c[j - 1], 6),
                                    wideKeys[0]);
        KESTRIX_UNROLL
        for (int r = 1; r < 10; ++r)
            KESTRIX_UNROLL
            for (int j = 0; j < Lanes; ++j)
                x[j] = _mm512_aesenc_epi128(x[j], wideKeys[r]);
        KESTRIX_UNROLL
        for (int j = 0; j < Lanes; ++j)
            x[j] = _mm512_aesenclast_epi128(x[j], _mm512_xor_si512(wideKeys[10], c[j]));
        uchar *dst = out + 16 * done;
        KESTRIX_UNROLL
        for (int j = 0; j < Lanes; ++j)
            _mm512_storeu_si512(dst + 64 * j, _mm512_shuffle_epi8(x[j], mask));
        last = c[Lanes - 1];
    }
    prev = _mm512_maskz_extracti32x4_epi32(0xF, last, 3);
    const std::size_t eights = decryptEights(rk, prev, in + 16 * done, out + 16 * done,
                                             blocks - done);
    done += eights;
    decryptSingles(rk, prev, in + 16 * done, out + 16 * done, blocks - done);
    store(feedback, swapWords(prev));
}

#else

bool aesNiSupported()
{
    return false;
}

bool vaesSupported()
{
    return false;
}

// Never called: the dispatcher only picks these paths when the functions above say so.
void aesNiEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks)
{
    tableEncrypt(schedule, feedback, in, out, blocks);
}

void aesNiDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                  uchar *out, std::size_t blocks)
{
    tableDecrypt(schedule, feedback, in, out, blocks);
}

void vaesDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                 uchar *out, std::size_t blocks)
{
    tableDecrypt(schedule, feedback, in, out, blocks);
}

#endif

} // namespace CfbKernels
