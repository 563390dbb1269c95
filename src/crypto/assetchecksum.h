#pragma once

#include <QString>
#include <QtGlobal>

class QIODevice;

// The checksum trailer of image assets: a 32-bit CRC (polynomial 0x04C11DB7, initial value
// all ones, no reflection, no final XOR) over the content read as little-endian words,
// stored least significant byte first after the content.

// The CRC of the device's data from its current position; 0 when fewer than 4 bytes are
// available. *ok (when given) is true only when the stream ended cleanly on a word boundary.
quint32 calculateCrc(QIODevice *device, bool *ok = nullptr);

// True when the file's trailer matches the CRC of the rest of it. The check works on a
// copy of the file made in scratchDir, which stays there.
bool verifyFileCrc(const QString &path, const QString &scratchDir);

// The same judgement as verifyFileCrc, made by reading the data where it is and writing
// nothing: true when the device's data from its current position to its end holds at least
// its trailer, the rest of it is whole words, and the trailer matches their CRC. Packaging's
// check asks so of an image's file (fileCrcMatches); both read it piece by piece
// (AssetChecksum), whatever its size.
bool crcTrailerMatches(QIODevice *device);
bool fileCrcMatches(const QString &path);

// The judgement of crcTrailerMatches made over bytes as they come, in pieces of any size (as
// an archive reader hands over an image in a package), without holding them: the CRC takes
// each word as it arrives, and only the last bytes seen, which may be the trailer, wait for
// the end. Memory stays the same whatever the size of the image.
class AssetChecksum
{
public:
    // The next `size` bytes.
    void add(const uchar *data, qint64 size);
    // Whether the bytes added so far hold at least the trailer, the rest of them is whole
    // words, and the trailer matches their CRC. Content that is not whole words is reported
    // on the debug channel, as calculateCrc reports it.
    bool trailerMatches() const;

private:
    quint32 m_crc = 0xFFFFFFFFu;
    qint64 m_size = 0;
    // The bytes not yet taken into the CRC: at least the last four seen (the trailer, when
    // they are the last), and the start of a word that is not whole yet.
    uchar m_held[8];
    int m_heldSize = 0;
};
