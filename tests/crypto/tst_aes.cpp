/*
 * Checks the program's AES-128 key expansion and block encryption, first against fixed vectors and
 * then against OpenSSL on generated input. Test data is kept as byte strings while the cipher
 * works on four 32-bit words, so two helpers convert between them, most significant byte first. A
 * test expands its key into a schedule of its own before it enciphers a block, and no state passes
 * from one test to the next.
 */
#include "aes.h"
#include "opensslaes.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Words of the standard's byte string, most significant byte first.
void wordsFromBytes(const QByteArray &bytes, quint32 words[4])
{
    // Reads 16 bytes without looking at the size, so `bytes` must hold at least that many. Bytes
    // 2b 7e 15 16 become the word 0x2b7e1516.
    for (int i = 0; i < 4; ++i)
        words[i] = qFromBigEndian<quint32>(bytes.constData() + 4 * i);
}

// The inverse of wordsFromBytes, so that results can be compared with byte-string vectors and with
// OpenSSL's output.
QByteArray bytesFromWords(const quint32 words[4])
{
    // Sized in advance because qToBigEndian writes straight into the array's memory and cannot
    // make it grow.
    QByteArray bytes(16, '\0');
    for (int i = 0; i < 4; ++i)
        qToBigEndian(words[i], bytes.data() + 4 * i);
    return bytes;
}

} // namespace

class TestAes : public QObject
{
    Q_OBJECT

private slots:
    void keyExpansionMatchesStandard();
    void encryptBlock_data();
    void encryptBlock();
    void matchesOpenSslOnRandomKeysAndBlocks();
};

// FIPS-197 Appendix A.1: every word of the expanded key, the last round key included.
void TestAes::keyExpansionMatchesStandard()
{
    const quint32 key[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
    const quint32 expected[44] = {
        0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c, 0xa0fafe17, 0x88542cb1, 0x23a33939,
        0x2a6c7605, 0xf2c295f2, 0x7a96b943, 0x5935807a, 0x7359f67f, 0x3d80477d, 0x4716fe3e,
        0x1e237e44, 0x6d7a883b, 0xef44a541, 0xa8525b7f, 0xb671253b, 0xdb0bad00, 0xd4d1c6f8,
        0x7c839d87, 0xcaf2b8bc, 0x11f915bc, 0x6d88a37a, 0x110b3efd, 0xdbf98641, 0xca0093fd,
        0x4e54f70e, 0x5f5fc9f3, 0x84a64fb2, 0x4ea6dc4f, 0xead27321, 0xb58dbad2, 0x312bf560,
        0x7f8d292f, 0xac7766f3, 0x19fadc21, 0x28d12941, 0x575c006e, 0xd014f9a8, 0xc9ee2589,
        0xe13f0cc8, 0xb6630ca6};
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    // Compared as hexadecimal text, so that a failure prints the words in the notation of the
    // table above. The first wrong word ends the test.
    for (int i = 0; i < 44; ++i)
        QCOMPARE(QString::number(schedule.words[i], 16), QString::number(expected[i], 16));
}

// The column names and types have to match the QFETCH lines of encryptBlock.
void TestAes::encryptBlock_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("ciphertext");

    QTest::newRow("FIPS-197 appendix B")
        << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c")
        << QByteArray::fromHex("3243f6a8885a308d313198a2e0370734")
        << QByteArray::fromHex("3925841d02dc09fbdc118597196a0b32");
    QTest::newRow("FIPS-197 appendix C.1")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f")
        << QByteArray::fromHex("00112233445566778899aabbccddeeff")
        << QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("all zero")
        << QByteArray(16, '\0') << QByteArray(16, '\0')
        << QByteArray::fromHex("66e94bd4ef8a2c3b884cfa59ca342b2e");
}

void TestAes::encryptBlock()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, ciphertext);

    quint32 keyWords[4];
    quint32 source[4];
    wordsFromBytes(key, keyWords);
    wordsFromBytes(plaintext, source);
    AesKeySchedule schedule;
    aesExpandKey(keyWords, schedule);

    quint32 destination[4] = {0, 0, 0, 0};
    aesEncryptBlock(source, destination, schedule);
    QCOMPARE(bytesFromWords(destination).toHex(), ciphertext.toHex());
    // With a separate destination the input block must come out unchanged; the in-place call below
    // also relies on `source` still being the plaintext.
    QCOMPARE(bytesFromWords(source).toHex(), plaintext.toHex());

    // In place: the feedback block of the file format is enciphered this way.
    aesEncryptBlock(source, source, schedule);
    QCOMPARE(bytesFromWords(source).toHex(), ciphertext.toHex());
}

void TestAes::matchesOpenSslOnRandomKeysAndBlocks()
{
    // A fixed seed gives the same keys and blocks on every run, so a failing trial can be
    // repeated.
    QRandomGenerator random(20261216);
    for (int trial = 0; trial < 4000; ++trial) {
        QByteArray key(16, '\0');
        QByteArray block(16, '\0');
        // The count is in 32-bit words, not bytes: 4 words fill the 16-byte array.
        random.fillRange(reinterpret_cast<quint32 *>(key.data()), 4);
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), 4);

        quint32 keyWords[4];
        quint32 blockWords[4];
        wordsFromBytes(key, keyWords);
        wordsFromBytes(block, blockWords);
        AesKeySchedule schedule;
        aesExpandKey(keyWords, schedule);
        aesEncryptBlock(blockWords, blockWords, schedule);

        const QByteArray expected = OpenSslAes::ecbEncrypt(key, block);
        // ecbEncrypt answers an empty array when an OpenSSL call fails, so this tells a broken
        // oracle from a wrong cipher result.
        QCOMPARE(expected.size(), 16);
        // Compared by hand rather than with QCOMPARE, so that the failure message can name the key
        // and the block that led to it.
        if (bytesFromWords(blockWords) != expected)
            QFAIL(qPrintable(QStringLiteral("key %1 block %2: %3, OpenSSL %4")
                                 .arg(QString::fromLatin1(key.toHex()),
                                      QString::fromLatin1(block.toHex()),
                                      QString::fromLatin1(bytesFromWords(blockWords).toHex()),
                                      QString::fromLatin1(expected.toHex()))));
    }
}

QTEST_GUILESS_MAIN(TestAes)
#include "tst_aes.moc"
