/*
 * Decrypts a CFB stream that arrives in chunks of arbitrary length, holding back the newest whole
 * piece because it may contain padding. An add call that completes a piece joins the leftover
 * bytes to the new ones, saves the closing ciphertext, decrypts in place and passes plaintext to
 * the sink in file order. Once the input has ended, finish checks the padding against the saved
 * ciphertext and releases the rest.
 */
#include "streamdecryptor.h"

#include "aesnicfb.h"
#include "encryptedformat.h"
#include "tablecfb.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 PieceSize = 16;

} // namespace

StreamDecryptor::StreamDecryptor(const quint32 iv[4], const quint32 key[4])
{
    aesExpandKey(key, m_schedule);
    std::copy(key, key + 4, m_key);
    std::copy(iv, iv + 4, m_iv);
    std::copy(iv, iv + 4, m_feedback);
}

bool StreamDecryptor::add(const uchar *data, qint64 size, const Sink &sink)
{
    if (size <= 0)
        return true;
    // With 5 bytes left over and 30 arriving, 35 / 16 gives 2 pieces: 27 new bytes are taken and 3
    // wait in m_partial.
    const qint64 pieces = (m_partialSize + size) / PieceSize;
    if (pieces == 0) {
        std::memcpy(m_partial + m_partialSize, data, size_t(size));
        m_partialSize += int(size);
        m_cipherSize += size;
        return true;
    }
    // The whole pieces now at hand, the piece begun earlier first.
    const qint64 bytes = pieces * PieceSize;
    const qint64 taken = bytes - m_partialSize;
    m_pieces.resize(size_t(bytes));
    std::memcpy(m_pieces.data(), m_partial, size_t(m_partialSize));
    std::memcpy(m_pieces.data() + m_partialSize, data, size_t(taken));
    // The ciphertext of the last two pieces, for the padding at the end.
    if (bytes >= 2 * PieceSize) {
        // Has to happen before the decryption below, which overwrites m_pieces in place.
        std::memcpy(m_tail, m_pieces.data() + bytes - 2 * PieceSize, 2 * PieceSize);
    } else {
        // A lone piece moves the previous one to the front half.
        std::memmove(m_tail, m_tail + PieceSize, PieceSize);
        std::memcpy(m_tail + PieceSize, m_pieces.data(), PieceSize);
    }
    if (AesNiCfb::supported())
        AesNiCfb::decrypt(m_schedule, m_feedback, m_pieces.data(), m_pieces.data(), size_t(pieces));
    else
        TableCfb::decrypt(m_schedule, m_feedback, m_pieces.data(), m_pieces.data(), size_t(pieces));
    m_partialSize = int(size - taken);
    std::memcpy(m_partial, data + taken, size_t(m_partialSize));
    m_cipherSize += size;

    // Everything but the newest piece is plaintext.
    if (m_haveLast) {
        if (!sink(m_last, PieceSize))
            return false;
        m_handedOn += PieceSize;
    }
    const qint64 sure = bytes - PieceSize;
    if (sure > 0) {
        if (!sink(m_pieces.data(), sure))
            return false;
        m_handedOn += sure;
    }
    std::memcpy(m_last, m_pieces.data() + sure, PieceSize);
    m_haveLast = true;
    return true;
}

bool StreamDecryptor::finish(const Sink &sink)
{
    if (m_partialSize != 0 || !m_haveLast)
        return false;
    // A file of one piece has filled only the back half of m_tail.
    const uchar *tail = m_cipherSize > PieceSize ? m_tail : m_tail + PieceSize;
    if (!endsInWholePadding(tail, m_cipherSize, m_iv, m_key))
        return false;
    // A pad count of 16 leaves 0 bytes and no call to the sink; a count of 1 leaves 15.
    const qint64 plain = PieceSize - m_last[PieceSize - 1];
    if (plain > 0 && !sink(m_last, plain))
        return false;
    m_handedOn += plain;
    m_haveLast = false;
    return true;
}
