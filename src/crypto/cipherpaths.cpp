/*
 * Sends each cipher or checksum call to one of several kernels, asking for the current path afresh
 * every time. A forced path, held in an atomic for the whole process, wins over the best one,
 * which is worked out once from what the processor supports. The feedback block and the checksum
 * register travel through the arguments, so no state of a stream is kept here.
 */
#include "cipherpaths.h"

#include "cfbkernels.h"
#include "crckernels.h"

#include <atomic>

namespace {

// -1 while no path is forced.
std::atomic<int> forcedAesPath{-1};
std::atomic<int> forcedCrcPath{-1};

CipherPaths::AesPath bestAesPath()
{
    // Tried from widest to narrowest. The static is initialised on the first call, and C++
    // guarantees that this happens once even when several threads arrive together.
    static const CipherPaths::AesPath best = CfbKernels::vaesSupported()
                                                 ? CipherPaths::AesPath::Vaes
                                             : CfbKernels::aesNiSupported()
                                                 ? CipherPaths::AesPath::AesNi
                                                 : CipherPaths::AesPath::Table;
    return best;
}

} // namespace

namespace CipherPaths {

bool isSupported(AesPath path)
{
    switch (path) {
    case AesPath::Table:
        return true;
    case AesPath::AesNi:
        return CfbKernels::aesNiSupported();
    case AesPath::Vaes:
        return CfbKernels::vaesSupported();
    }
    return false;
}

AesPath aesPath()
{
    // Relaxed order is enough because the number stands alone: no other data is published through
    // it.
    const int forced = forcedAesPath.load(std::memory_order_relaxed);
    return forced < 0 ? bestAesPath() : AesPath(forced);
}

void forceAesPath(AesPath path)
{
    Q_ASSERT(isSupported(path));
    // Where Q_ASSERT is compiled out, an unsupported path becomes Table, which isSupported()
    // accepts unconditionally.
    forcedAesPath.store(isSupported(path) ? int(path) : int(AesPath::Table));
}

void useBestAesPath()
{
    forcedAesPath.store(-1);
}

bool isSupported(CrcPath path)
{
    return path != CrcPath::Clmul || CrcKernels::clmulSupported();
}

CrcPath crcPath()
{
    static const CrcPath best = CrcKernels::clmulSupported() ? CrcPath::Clmul
                                                             : CrcPath::Slicing;
    const int forced = forcedCrcPath.load(std::memory_order_relaxed);
    return forced < 0 ? best : CrcPath(forced);
}

void forceCrcPath(CrcPath path)
{
    Q_ASSERT(isSupported(path));
    forcedCrcPath.store(isSupported(path) ? int(path) : int(CrcPath::Slicing));
}

void useBestCrcPath()
{
    forcedCrcPath.store(-1);
}

void cfbEncrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                uchar *out, std::size_t blocks)
{
    switch (aesPath()) {
    case AesPath::Table:
        CfbKernels::tableEncrypt(schedule, feedback, in, out, blocks);
        return;
    case AesPath::AesNi:
    case AesPath::Vaes:
        // Enciphering is one serial chain; wider registers do not shorten it.
        CfbKernels::aesNiEncrypt(schedule, feedback, in, out, blocks);
        return;
    }
}

void cfbDecrypt(const AesKeySchedule &schedule, quint32 feedback[4], const uchar *in,
                uchar *out, std::size_t blocks)
{
    switch (aesPath()) {
    case AesPath::Table:
        CfbKernels::tableDecrypt(schedule, feedback, in, out, blocks);
        return;
    case AesPath::AesNi:
        CfbKernels::aesNiDecrypt(schedule, feedback, in, out, blocks);
        return;
    // In CFB the keystream of a block comes from the ciphertext before it, which is all known when
    // deciphering, so several blocks can be worked on at once.
    case AesPath::Vaes:
        CfbKernels::vaesDecrypt(schedule, feedback, in, out, blocks);
        return;
    }
}

quint32 crcWords(quint32 crc, const uchar *data, std::size_t words)
{
    switch (crcPath()) {
    case CrcPath::Bitwise:
        return CrcKernels::bitwise(crc, data, words);
    case CrcPath::Slicing:
        return CrcKernels::slicing(crc, data, words);
    case CrcPath::Clmul:
        return CrcKernels::clmul(crc, data, words);
    }
    // Each enumerator returns above; this return covers a value outside the enum.
    return CrcKernels::slicing(crc, data, words);
}

} // namespace CipherPaths
