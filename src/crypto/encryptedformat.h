#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QIODevice;

// The encrypted-file format of .epy files and .vellapp packages: AES-128 in CFB-128 mode
// over the padded plaintext, 16-byte pieces read as four little-endian words.
//
// A large file on a device that knows its size is read ahead and written behind on threads
// of their own while the cipher works (ChunkPipeline); memory stays the same whatever the
// size, and so do the bytes written.

// Told, after each chunk passed on, how many bytes of the source that chunk took; answers
// whether to go on. The function that was stopped then answers false without a debug line,
// since whoever stopped it knows why. A large file is worked through in many chunks, so a caller can show how
// far it has come and stop it halfway.
using ChunkObserver = std::function<bool(qint64 bytes)>;

// Encrypts the source from its current position to its end into the destination at its
// current position. False (with one debug line) when a read or a write fails, and false when
// the observer asked to stop.
bool encryptDevice(QIODevice *source, QIODevice *destination,
                   const quint32 iv[4], const quint32 key[4],
                   const ChunkObserver &observer = ChunkObserver());

// Decrypts the source into the destination. False (with one debug line) when a read or a
// write fails, when the ciphertext is not whole blocks, or when the pad count is over 16; and
// false when the observer asked to stop.
bool decryptDevice(QIODevice *source, QIODevice *destination,
                   const quint32 iv[4], const quint32 key[4],
                   const ChunkObserver &observer = ChunkObserver());

// The pad count of the last plaintext piece of an encrypted file, 1 to 16, when every one of
// its padding bytes holds it; 0 when its padding is not whole. Every reader that insists on
// whole padding asks here.
int wholePaddingCount(const uchar lastPiece[16]);

// Whether an encrypted file of `size` bytes ends in whole padding: whole pieces, and every
// padding byte of its last piece holding the pad count, 1 to 16. `tail` holds the file's last
// min(size, 32) bytes: the last piece and the one before it, whose ciphertext is the last
// piece's feedback.
bool endsInWholePadding(const uchar *tail, qint64 size, const quint32 iv[4], const quint32 key[4]);

// Why the file shown as `path`, `size` bytes long, is not one that decrypts, as decryption
// says it on the warning channel: empty, not a whole number of pieces, or else a last piece
// that holds no pad count of at most 16 (with `wholePadding`, no whole padding).
QString notEncryptedText(const QString &path, qint64 size, bool wholePadding);
