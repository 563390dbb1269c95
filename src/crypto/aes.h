#pragma once

#include <QtGlobal>

// AES-128 in the word convention: word i of a block holds bytes 4i..4i+3 of the
// standard's byte string, byte 4i most significant.

// The 44 words of an expanded AES-128 key (11 round keys of four words).
struct AesKeySchedule
{
    quint32 words[44];
};

// Expands a 128-bit key given as four words.
void aesExpandKey(const quint32 key[4], AesKeySchedule &schedule);

// Enciphers one block; source and destination may be the same four words.
void aesEncryptBlock(const quint32 source[4], quint32 destination[4],
                     const AesKeySchedule &schedule);
