/*
 * Turns an encrypted file into a seekable plaintext device that holds only one decrypted stretch
 * in memory. openEncrypted() checks the file's shape, sets up the key and IV, and decrypts the
 * last piece to find where the plaintext ends; reads depend on all of that. readData() then copies
 * from the stretch held and calls decryptPieces() for another when the position falls outside it.
 * Failures while opening go through close(), which puts the descriptor, sizes and stretch back to
 * their unopened values.
 */
#include "decryptingreader.h"

#include "aesnicfb.h"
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

// The processor's support is asked on each call; either way the output replaces the input in the
// same buffer.
void decrypt(const AesKeySchedule &schedule, quint32 feedback[4], uchar *pieces, qint64 count)
{
    if (AesNiCfb::supported())
        AesNiCfb::decrypt(schedule, feedback, pieces, pieces, std::size_t(count));
    else
        TableCfb::decrypt(schedule, feedback, pieces, pieces, std::size_t(count));
}

// Reads exactly `size` bytes at `offset`; false on a failure or a short file.
bool readAt(int fd, uchar *to, qint64 size, qint64 offset)
{
    // A signal or a short count does not end the read: an interrupted call is repeated, and a
    // partial one goes on from where it stopped. On false, errno holds the reason, which the
    // callers put in their messages.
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

} // namespace

DecryptingReader::DecryptingReader(QObject *parent)
    : QIODevice(parent)
{
}

DecryptingReader::~DecryptingReader()
{
    close();
}

// Can be called again on the same object for another file, key and IV, since the earlier file is
// closed first. `problem` must point to a string; it is written only on failure.
bool DecryptingReader::openEncrypted(const QString &path, const quint32 iv[4],
                                     const quint32 key[4], QString *problem)
{
    close();
    const QByteArray encoded = QFile::encodeName(path);
    do {
        m_fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    struct stat info;
    // The message is made before close(), which could change errno.
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        *problem = QStringLiteral("Could not read %1: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        close();
        return false;
    }
    m_cipherSize = info.st_size;
    // The type is tested first in the message too, because the length of something other than a
    // plain file says nothing about its content.
    if (!S_ISREG(info.st_mode) || m_cipherSize == 0 || m_cipherSize % PieceSize != 0) {
        *problem = !S_ISREG(info.st_mode)
                       ? QStringLiteral("%1 is not an encrypted file: it is not a plain file").arg(path)
                   : m_cipherSize == 0
                       ? QStringLiteral("%1 is not an encrypted file: it is empty").arg(path)
                       : QStringLiteral("%1 is not an encrypted file: its %2 bytes are not a whole "
                                        "number of 16-byte blocks")
                             .arg(path)
                             .arg(m_cipherSize);
        close();
        return false;
    }
    aesExpandKey(key, m_schedule);
    std::copy(iv, iv + 4, m_iv);
    // Stands in for the real size, which is known only after this piece is decrypted;
    // decryptPieces() limits what it holds by it.
    m_plainSize = m_cipherSize; // for the last piece's read below
    if (!decryptPieces(m_cipherSize / PieceSize - 1, 1)) {
        *problem = QStringLiteral("Could not read %1: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        close();
        return false;
    }
    // The piece was decrypted alone, so it lies at the start of m_pieces and its last byte at
    // index 15.
    const int pad = m_pieces[PieceSize - 1];
    if (pad > PieceSize) {
        *problem = QStringLiteral("%1 is not an encrypted file for this key and IV: its last block "
                                  "does not end in a padding count of at most 16")
                       .arg(path);
        close();
        return false;
    }
    // With 32 bytes of ciphertext and a count of 16, the plaintext is 16 bytes and the last piece,
    // starting at 16, keeps none. With a count of 0 both sizes stay as they are.
    m_plainSize = m_cipherSize - pad;
    m_piecesSize = std::min(m_piecesSize, m_plainSize - m_piecesAt);
    // Unbuffered, so that QIODevice keeps no second copy of bytes already held in m_pieces.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// `first` must be a piece of the file; `count` may run past the end and is cut there. For piece 6,
// bytes 80 to 95 of the file become the feedback and the result starts at plaintext byte 96.
bool DecryptingReader::decryptPieces(qint64 first, qint64 count)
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
    // A stretch that reaches the file's last piece is cut at the plaintext's end, which keeps the
    // padding out of every copy.
    m_piecesSize = std::min(count * PieceSize, m_plainSize - m_piecesAt);
    return true;
}

qint64 DecryptingReader::size() const
{
    return m_plainSize;
}

bool DecryptingReader::isSequential() const
{
    return false;
}

bool DecryptingReader::seek(qint64 position)
{
    // Refused before the base class sees it, so the position stays where it was.
    if (position < 0 || position > m_plainSize)
        return false;
    return QIODevice::seek(position);
}

void DecryptingReader::close()
{
    // Works at any stage of opening: the descriptor is released if there is one, and the base
    // class is closed only if it was opened.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_cipherSize = 0;
    m_plainSize = 0;
    m_pieces.clear();
    m_piecesAt = 0;
    m_piecesSize = 0;
    if (isOpen())
        QIODevice::close();
}

qint64 DecryptingReader::readData(char *data, qint64 maxSize)
{
    qint64 done = 0;
    // QIODevice moves pos() only after this returns, so the loop counts on with a position of its
    // own.
    qint64 position = pos();
    while (done < maxSize && position < m_plainSize) {
        if (position < m_piecesAt || position >= m_piecesAt + m_piecesSize) {
            // Ahead by much when this read carries on where the pieces held end.
            const bool following = position == m_piecesAt + m_piecesSize;
            // After opening, the stretch held ends at the plaintext's end, so a first read at 0 of
            // a longer file counts as one elsewhere and takes 4 KiB; the next one in sequence
            // takes 256 KiB.
            const qint64 wanted = std::max(maxSize - done, following ? StreamingSize : LookingSize);
            const qint64 first = position / PieceSize;
            const qint64 count = (position % PieceSize + wanted + PieceSize - 1) / PieceSize;
            // Caps one stretch at 16384 pieces, which bounds the memory whatever the caller asks.
            // A 1 MiB read from position 0 of a large file takes four rounds of the loop.
            if (!decryptPieces(first, std::min(count, StreamingSize / PieceSize))) {
                setErrorString(QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)));
                // A failure after some bytes were copied returns those bytes, with the error
                // string already set.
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

qint64 DecryptingReader::writeData(const char *, qint64)
{
    return -1;
}
