#include "decryptedfile.h"

#include "aesnicfb.h"
#include "encryptedformat.h"
#include "tablecfb.h"

#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

constexpr qint64 PieceSize = 16;
// How many pieces one read of the file takes at most.
constexpr qint64 PiecesPerRead = 64 * 1024;

} // namespace

DecryptedFile::DecryptedFile(const QString &path, const quint32 key[4], const quint32 iv[4])
    : m_file(path)
{
    aesExpandKey(key, m_schedule);
    for (int i = 0; i < 4; ++i)
        m_iv[i] = iv[i];
}

DecryptedFile::~DecryptedFile()
{
    close();
}

bool DecryptedFile::open(OpenMode mode)
{
    if (mode != ReadOnly) {
        setErrorString(QStringLiteral("an encrypted file is only read"));
        return false;
    }
    if (!m_file.open(QIODevice::ReadOnly)) {
        setErrorString(m_file.errorString());
        return false;
    }
    const qint64 cipherSize = m_file.size();
    const auto fail = [this](const QString &why) {
        m_file.close();
        setErrorString(why);
        return false;
    };
    if (cipherSize == 0 || cipherSize % PieceSize != 0) {
        return fail(QStringLiteral("its length (%1 bytes) is not a whole number of 16-byte "
                                   "cipher pieces, so it is cut short or not an encrypted file")
                        .arg(cipherSize));
    }
    uchar last[PieceSize];
    if (!decryptPieces(cipherSize / PieceSize - 1, 1, last))
        return fail(m_file.errorString());
    const int pad = wholePaddingCount(last);
    if (pad == 0) {
        return fail(QStringLiteral("it does not decrypt with the cipher key in use (its "
                                   "padding is not whole): it was encrypted with another key, "
                                   "or it is cut short or damaged"));
    }
    m_plainSize = cipherSize - pad;
    // Reads go straight to the file: a buffer here would only copy what readers window.
    return QIODevice::open(mode | Unbuffered);
}

void DecryptedFile::close()
{
    if (isOpen())
        QIODevice::close();
    m_file.close();
}

bool DecryptedFile::isSequential() const
{
    return false;
}

qint64 DecryptedFile::size() const
{
    return m_plainSize;
}

bool DecryptedFile::decryptPieces(qint64 first, qint64 count, uchar *out)
{
    // The piece before the first one is the feedback; the file's start has the IV.
    quint32 feedback[4] = {m_iv[0], m_iv[1], m_iv[2], m_iv[3]};
    const qint64 start = first > 0 ? (first - 1) * PieceSize : 0;
    const qint64 length = (count + (first > 0 ? 1 : 0)) * PieceSize;
    std::vector<uchar> cipher(std::size_t(length), 0);
    if (!m_file.seek(start)
        || m_file.read(reinterpret_cast<char *>(cipher.data()), length) != length) {
        return false;
    }
    const uchar *pieces = cipher.data();
    if (first > 0) {
        for (int i = 0; i < 4; ++i)
            feedback[i] = qFromLittleEndian<quint32>(pieces + 4 * i);
        pieces += PieceSize;
    }
    if (AesNiCfb::supported())
        AesNiCfb::decrypt(m_schedule, feedback, pieces, out, std::size_t(count));
    else
        TableCfb::decrypt(m_schedule, feedback, pieces, out, std::size_t(count));
    return true;
}

qint64 DecryptedFile::readData(char *data, qint64 maxSize)
{
    const qint64 position = pos();
    qint64 wanted = qMin(maxSize, m_plainSize - position);
    qint64 done = 0;
    std::vector<uchar> plain;
    while (wanted > 0) {
        const qint64 at = position + done;
        const qint64 first = at / PieceSize;
        const qint64 skip = at % PieceSize;
        const qint64 count = qMin((skip + wanted + PieceSize - 1) / PieceSize, PiecesPerRead);
        plain.resize(std::size_t(count * PieceSize));
        if (!decryptPieces(first, count, plain.data())) {
            setErrorString(m_file.errorString());
            return done > 0 ? done : -1;
        }
        const qint64 taken = qMin(count * PieceSize - skip, wanted);
        std::copy(plain.begin() + skip, plain.begin() + skip + taken, data + done);
        done += taken;
        wanted -= taken;
    }
    return done;
}

qint64 DecryptedFile::writeData(const char *, qint64)
{
    return -1;
}
