#pragma once

#include "aes.h"

#include <QtGlobal>

#include <functional>
#include <vector>

// A file in the encrypted format decrypted as its bytes come, in pieces of any size (as an
// archive reader hands over an entry's data), without the whole file ever being held: every
// byte that is plaintext for sure is handed on at once, and only the last piece seen, which
// may hold the padding, waits for the end.
class StreamDecryptor
{
public:
    // Takes `size` bytes of plaintext; answers whether to go on.
    using Sink = std::function<bool(const uchar *plaintext, qint64 size)>;

    StreamDecryptor(const quint32 iv[4], const quint32 key[4]);

    // The next `size` bytes of the file. False when the sink asked to stop.
    bool add(const uchar *data, qint64 size, const Sink &sink);
    // The end of the file: hands on the rest of the plaintext and answers true when the file
    // is whole pieces ending in whole padding (every padding byte holding the pad count, 1 to
    // 16); false, handing on nothing more, otherwise or when the sink asked to stop.
    bool finish(const Sink &sink);

    // The bytes of plaintext handed on so far.
    qint64 plaintextSize() const { return m_handedOn; }

private:
    AesKeySchedule m_schedule;
    quint32 m_key[4];
    quint32 m_iv[4];
    quint32 m_feedback[4];
    qint64 m_cipherSize = 0;
    qint64 m_handedOn = 0;
    // The start of a piece not yet complete.
    uchar m_partial[16];
    int m_partialSize = 0;
    // The last whole piece, decrypted, and the ciphertext of it and the piece before it.
    uchar m_last[16];
    bool m_haveLast = false;
    uchar m_tail[32];
    std::vector<uchar> m_pieces;
};
