#pragma once

#include <QtGlobal>

class QIODevice;

// The encrypted-file format of .epy files and .vellapp packages: AES-128 in CFB-128 mode
// over the padded plaintext, 16-byte pieces read as four little-endian words.
//
// A large file on a device that knows its size is read ahead and written behind on threads
// of their own while the cipher works (ChunkPipeline); memory stays the same whatever the
// size, and so do the bytes written.

// Asked before each chunk of the work: answering true stops it. The function that was
// stopped then answers false without a debug line, since whoever asked knows why.
using StopRequest = bool (*)();

// Encrypts the source from its current position to its end into the destination at its
// current position. False (with one debug line) when a read or a write fails.
bool encryptDevice(QIODevice *source, QIODevice *destination,
                   const quint32 iv[4], const quint32 key[4],
                   StopRequest stopRequested = nullptr);

// Decrypts the source into the destination. False (with one debug line) when a read or a
// write fails, when the ciphertext is not whole blocks, or when the pad count is over 16.
bool decryptDevice(QIODevice *source, QIODevice *destination,
                   const quint32 iv[4], const quint32 key[4],
                   StopRequest stopRequested = nullptr);
