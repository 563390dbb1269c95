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
// its trailer, the rest of it is whole words, and the trailer matches their CRC. Verification
// asks so of an image in a package, packaging's check of the image's file (fileCrcMatches).
bool crcTrailerMatches(QIODevice *device);
bool fileCrcMatches(const QString &path);
