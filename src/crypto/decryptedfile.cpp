/*
 * Serves reads at any plaintext position of an encrypted file by decrypting a run of pieces into a
 * window and copying out of it. open() has to succeed first: it decrypts the last piece alone,
 * takes the pad count from it and so learns the plaintext's size, which bounds the later reads.
 * From then on readData() has decryptPieces() move the window when the position lies outside it.
 * The descriptor, the plaintext's size and the window are shared by these methods, and close()
 * resets them.
 */
#include "decryptedfile.h"

#include "aesnicfb.h"
#include "encryptedformat.h"
#include "tablecfb.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 PieceSize = 16;
// A read that follows the last one decrypts this much ahead; one elsewhere (a seek, as the
// reader of a zip directory makes for every entry's header) only a little, so that reading
// the headers of many entries costs little more than the headers themselves.
constexpr qint64 StreamingSize = 256 * 1024;
constexpr qint64 LookingSize = 4 * 1024;

// Works in place: the same buffer is ciphertext going in and plaintext coming out. `feedback` must
// hold the ciphertext piece just before `pieces`.
void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], uchar *pieces, qint64 count)
{
    if (AesNiCfb::supported())
        AesNiCfb::decrypt(schedule, feedback, pieces, pieces, std::size_t(count));
    else
        TableCfb::decrypt(schedule, feedback, pieces, pieces, std::size_t(count));
}

// Reads exactly `size` bytes at `offset`; false with errno on a failure or a short file.
bool readAt(int fd, uchar *to, qint64 size, qint64 offset)
{
    // pread() may hand back fewer bytes than asked, so the loop asks for the rest. It neither uses
    // nor moves the descriptor's own offset, so calls may come in any order.
    while (size > 0) {
        const ssize_t got = ::pread(fd, to, size_t(size), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the file became shorter than it was
            return false;
        }
        to += got;
        size -= got;
        offset += got;
    }
    return true;
}

// Has to run before another system call can change errno; an errno of 0 is told as an input/output
// error.
QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno ? errno : EIO));
}

} // namespace

DecryptedFile::DecryptedFile(const QString &path, const quint32 iv[4], const quint32 key[4],
                             Padding padding)
    : m_path(path)
    , m_padding(padding)
{
    // The key is expanded once here, so the object can be opened again without being given the
    // key.
    aesExpandKey(key, m_schedule);
    std::copy(iv, iv + 4, m_iv);
}

DecryptedFile::~DecryptedFile()
{
    // The descriptor is a plain number that nothing else would release.
    close();
}

bool DecryptedFile::open(OpenMode mode)
{
    // An earlier file is let go before the mode is judged, so a refused mode still leaves the
    // device closed.
    close();
    m_cipherSize = 0;
    // An exact comparison: ReadOnly joined with another flag, such as Text, is refused too.
    if (mode != ReadOnly)
        return refuse(Refusal::Unreadable, QStringLiteral("an encrypted file is only read"));
    const QByteArray encoded = QFile::encodeName(m_path);
    // Not held up by a pipe, which is refused below.
    do {
        m_fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (m_fd < 0 && errno == EINTR);
    // Asks the open descriptor rather than the path, so the type and length belong to the very
    // file that will be read.
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return refuse(Refusal::Unreadable, systemReason());
    if (!S_ISREG(info.st_mode))
        return refuse(Refusal::NotPlainFile, QStringLiteral("it is not a plain file"));
    m_cipherSize = info.st_size;
    if (m_cipherSize == 0 || m_cipherSize % PieceSize != 0) {
        return refuse(Refusal::NotWholePieces,
                      QStringLiteral("its length (%1 bytes) is not a whole number of 16-byte "
                                     "cipher pieces, so it is cut short or not an encrypted file")
                          .arg(m_cipherSize));
    }
    // decryptPieces() cuts the window at m_plainSize, which close() left at 0; without this the
    // window's size would come out as zero or negative.
    m_plainSize = m_cipherSize; // for the last piece's read below
    if (!decryptPieces(m_cipherSize / PieceSize - 1, 1))
        return refuse(Refusal::Unreadable, systemReason());
    const uchar *last = m_pieces.constData();
    // The two ways signal failure differently: wholePaddingCount() gives 0, the last byte alone
    // gives -1, because there 0 is a valid count. A last byte of 0 is thus refused under Whole but
    // means no padding under CountOnly; 17 is refused under both.
    const int pad = m_padding == Padding::Whole ? wholePaddingCount(last)
                    : last[PieceSize - 1] <= PieceSize ? last[PieceSize - 1]
                                                       : -1;
    if (m_padding == Padding::Whole ? pad == 0 : pad < 0) {
        return refuse(Refusal::BadPadding,
                      QStringLiteral("it does not decrypt with the cipher key in use (%1): it was "
                                     "encrypted with another key, or it is cut short or damaged")
                          .arg(m_padding == Padding::Whole
                                   ? QStringLiteral("its padding is not whole")
                                   : QStringLiteral("its last piece ends in no pad count of at "
                                                    "most 16")));
    }
    // A 48-byte file with a pad count of 5 holds 43 bytes of plaintext. Its last piece starts at
    // 32, so the window shrinks from 16 bytes to 11 and the padding is never handed out.
    m_plainSize = m_cipherSize - pad;
    m_piecesSize = std::min(m_piecesSize, m_plainSize - m_piecesAt);
    m_refusal = Refusal::None;
    // Reads go straight to the pieces: a buffer here would only copy what readers window.
    return QIODevice::open(ReadOnly | Unbuffered);
}

// The caller builds `why` before close() runs, so closing the descriptor cannot disturb a reason
// drawn from errno.
bool DecryptedFile::refuse(Refusal refusal, const QString &why)
{
    const qint64 cipherSize = m_cipherSize;
    close();
    m_cipherSize = cipherSize;
    m_refusal = refusal;
    setErrorString(why);
    return false;
}

bool DecryptedFile::decryptPieces(qint64 first, qint64 count)
{
    const qint64 last = m_cipherSize / PieceSize;
    count = std::min(count, last - first);
    m_pieces.resize(int((count + 1) * PieceSize));
    // The piece before the first is the feedback; the IV before the file's first piece.
    uchar *pieces = m_pieces.data();
    quint32 feedback[4];
    if (first == 0) {
        std::copy(m_iv, m_iv + 4, feedback);
        if (!readAt(m_fd, pieces, count * PieceSize, 0))
            return false;
    } else {
        // Feedback is ciphertext, while the window holds plaintext once decrypted, so this piece
        // is read from the file again even when reading straight on.
        uchar before[PieceSize];
        if (!readAt(m_fd, before, PieceSize, (first - 1) * PieceSize)
            || !readAt(m_fd, pieces, count * PieceSize, first * PieceSize)) {
            return false;
        }
        for (int i = 0; i < 4; ++i)
            feedback[i] = qFromLittleEndian<quint32>(before + 4 * i);
    }
    decrypt(m_schedule, feedback, pieces, count);
    m_piecesAt = first * PieceSize;
    m_piecesSize = std::min(count * PieceSize, m_plainSize - m_piecesAt);
    return true;
}

qint64 DecryptedFile::size() const
{
    return m_plainSize;
}

bool DecryptedFile::isSequential() const
{
    return false;
}

bool DecryptedFile::seek(qint64 position)
{
    // The end itself is a valid position; a read there gives 0 bytes.
    if (position < 0 || position > m_plainSize)
        return false;
    return QIODevice::seek(position);
}

void DecryptedFile::close()
{
    // The descriptor and the base class are tested apart because a failed open() holds a
    // descriptor while QIODevice is not open yet. m_cipherSize is left alone for encryptedSize().
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_plainSize = 0;
    m_pieces.clear();
    m_piecesAt = 0;
    m_piecesSize = 0;
    if (isOpen())
        QIODevice::close();
}

qint64 DecryptedFile::readData(char *data, qint64 maxSize)
{
    qint64 done = 0;
    qint64 position = pos();
    while (done < maxSize && position < m_plainSize) {
        if (position < m_piecesAt || position >= m_piecesAt + m_piecesSize) {
            // Ahead by much when this read carries on where the pieces held end.
            const bool following = position == m_piecesAt + m_piecesSize;
            const qint64 wanted = std::max(maxSize - done, following ? StreamingSize : LookingSize);
            const qint64 first = position / PieceSize;
            // Rounds up to whole pieces, counting the bytes skipped in the first one. A 10-byte
            // read at 100, away from the window, wants 4096 bytes: first is 6 and count is (4 +
            // 4096 + 15) / 16 = 257, so the window starts at 96 and the copy at offset 4.
            const qint64 count = (position % PieceSize + wanted + PieceSize - 1) / PieceSize;
            errno = 0;
            if (!decryptPieces(first, std::min(count, StreamingSize / PieceSize))) {
                setErrorString(systemReason());
                // Bytes already copied are handed over; -1 is left for a failure that comes before
                // the first of them.
                return done > 0 ? done : -1;
            }
        }
        const qint64 offset = position - m_piecesAt;
        const qint64 size = std::min(maxSize - done, m_piecesSize - offset);
        std::memcpy(data + done, m_pieces.constData() + offset, size_t(size));
        done += size;
        position += size;
    }
    return done;
}

qint64 DecryptedFile::writeData(const char *, qint64)
{
    return -1;
}
