/*
 * Tests encryptDevice and decryptDevice, which turn the bytes of one QIODevice into padded AES CFB
 * ciphertext on another and back, in pieces of 16 bytes. Results are compared with a separate
 * implementation built on OpenSSL, over memory buffers, files and a device that gives few bytes
 * per read or fails midway. The two cipher routes, portable tables and AES instructions, are also
 * run directly, without devices. TrickleDevice counts the bytes it hands out in a global counter,
 * which the stop test resets and its observer polls. Expected log lines are announced to Qt Test
 * before the call that prints them.
 */
#include "aesnicfb.h"
#include "encryptedformat.h"
#include "opensslaes.h"
#include "tablecfb.h"
#include "testfiles.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The same key and IV as in publishedTestVector, which writes them out again so that its vector
// does not depend on these.
const quint32 TestKey[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
const quint32 TestIv[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};

QByteArray encrypted(const QByteArray &plaintext, const quint32 iv[4] = TestIv,
                     const quint32 key[4] = TestKey)
{
    // QBuffer needs an array it may modify, hence the copy of the const argument.
    QByteArray input = plaintext;
    QBuffer source(&input);
    source.open(QIODevice::ReadOnly);
    QByteArray output;
    QBuffer destination(&output);
    destination.open(QIODevice::WriteOnly);
    // The text returned on failure is 20 bytes long, not a multiple of 16, so it cannot be
    // mistaken for a ciphertext.
    if (!encryptDevice(&source, &destination, iv, key))
        return QByteArray("encryptDevice failed");
    return output;
}

// Decrypts and answers the result and the output written, whatever the outcome.
bool decrypted(const QByteArray &ciphertext, QByteArray &plaintext,
               const quint32 iv[4] = TestIv, const quint32 key[4] = TestKey)
{
    QByteArray input = ciphertext;
    QBuffer source(&input);
    source.open(QIODevice::ReadOnly);
    // Drops what the caller's array held, so that afterwards it shows exactly what this call
    // wrote, including the part written before a failure.
    plaintext.clear();
    QBuffer destination(&plaintext);
    destination.open(QIODevice::WriteOnly);
    return decryptDevice(&source, &destination, iv, key);
}

// Bytes handed out by every TrickleDevice so far.
std::atomic<qint64> g_trickled{0};

// A device that hands out its data a few bytes per read, like a pipe or a socket, and can
// fail once a given number of bytes has been read. Unless it is sequential, it tells its
// size, as a file does (large ones are then read ahead on a thread of their own).
class TrickleDevice : public QIODevice
{
public:
    // `piece` is the most that one read hands out. `failAfter` counts bytes from the start of the
    // data; -1 means that reads do not fail.
    TrickleDevice(const QByteArray &data, qint64 piece, qint64 failAfter = -1,
                  bool sequential = true)
        : m_data(data)
        , m_piece(piece)
        , m_failAfter(failAfter)
        , m_sequential(sequential)
    {
    }

    bool isSequential() const override { return m_sequential; }
    qint64 size() const override { return m_sequential ? QIODevice::size() : m_data.size(); }

protected:
    // The device goes by its own m_position and not by pos(), so a seek would not move it: it can
    // only be read once, from the start. At the end of the data the count is 0.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_failAfter >= 0 && m_position >= m_failAfter)
            return -1;
        qint64 count = std::min({maxSize, m_piece, qint64(m_data.size()) - m_position});
        // The read before the failure is cut to end exactly at the limit. With a limit of 40 and
        // pieces of 1000, the first read gives 40 bytes and the next one -1.
        if (m_failAfter >= 0)
            count = std::min(count, m_failAfter - m_position);
        std::memcpy(data, m_data.constData() + m_position, std::size_t(count));
        m_position += count;
        g_trickled += count;
        return count;
    }

    // Required by QIODevice; the device is only a source.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_piece;
    qint64 m_failAfter;
    bool m_sequential;
    qint64 m_position = 0;
};

// Stops the cipher once g_trickled has reached g_stopAt.
std::atomic<qint64> g_stopAt{0};
bool stopOnceEnoughWasRead()
{
    // The counter can be raised on a reading thread while this is asked, which is why both values
    // are atomic.
    return g_trickled >= g_stopAt;
}

using CfbFunction = void (*)(const AesKeySchedule &, quint32 *, const uchar *, uchar *,
                             std::size_t);

// One route's CFB loop over whole pieces, in place or into separate memory; answers the
// output followed by the feedback block left behind, in file byte order.
QByteArray runRoute(CfbFunction cipher, bool inPlace, const QByteArray &input,
                    const quint32 iv[4], const AesKeySchedule &schedule)
{
    // The cipher updates the feedback in place, so it gets a copy and the caller's IV stays usable
    // for the next run.
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};
    // A copy as well: the run in place overwrites its input, which the caller compares against
    // later.
    std::vector<uchar> in(input.begin(), input.end());
    // One byte more than needed, so that there is memory to point at even for zero pieces.
    std::vector<uchar> separate(in.size() + 1);
    uchar *out = inPlace ? in.data() : separate.data();
    cipher(schedule, feedback, in.data(), out, std::size_t(input.size() / 16));
    QByteArray result(reinterpret_cast<const char *>(out), input.size());
    for (quint32 word : feedback) {
        char bytes[4];
        // Words go to bytes least significant first: 0x00010203 becomes 03 02 01 00.
        qToLittleEndian(word, bytes);
        result.append(bytes, 4);
    }
    return result;
}

} // namespace

class TestEncryptedFormat : public QObject
{
    Q_OBJECT

private slots:
    void fileSizes_data();
    void fileSizes();
    void everyShortLength();
    void routesOnEveryPieceCount_data();
    void routesOnEveryPieceCount();
    void matchesIndependentImplementation_data();
    void matchesIndependentImplementation();
    void sharedPrefixGivesSharedCiphertext();
    void publishedTestVector();
    void badPadSize_data();
    void badPadSize();
    void lastPadValue_data();
    void lastPadValue();
    void alreadyOpenDevicesKeepTheirPositions();
    void sourceGivingFewBytesPerRead_data();
    void sourceGivingFewBytesPerRead();
    void readFailingMidway_data();
    void readFailingMidway();
    void stopRequestEndsTheWork_data();
    void stopRequestEndsTheWork();
    void deviceErrors_data();
    void deviceErrors();
    void fullDisk();
};

// Files on disk, as the packager uses them: the ciphertext is the plaintext padded to the
// next whole piece, and decrypts back exactly.
void TestEncryptedFormat::fileSizes_data()
{
    QTest::addColumn<int>("plainSize");
    QTest::addColumn<int>("cipherSize");
    // Padding adds at least one byte, so a whole number of pieces grows by a full piece. The size
    // is (n / 16 + 1) * 16: 15 gives 16, 16 gives 32, and 300007 gives 18751 * 16 = 300016.
    QTest::newRow("empty") << 0 << 16;
    QTest::newRow("15 bytes") << 15 << 16;
    QTest::newRow("16 bytes") << 16 << 32;
    QTest::newRow("17 bytes") << 17 << 32;
    QTest::newRow("one chunk less one") << 65535 << 65536;
    QTest::newRow("one chunk") << 65536 << 65552;
    QTest::newRow("one chunk and one") << 65537 << 65552;
    QTest::newRow("a few chunks") << 300007 << 300016;
    // Files of more than one buffer are read ahead and written behind on threads of their own.
    QTest::newRow("one buffer") << 1048576 << 1048592;
    QTest::newRow("one buffer and one") << 1048577 << 1048592;
    // 8 MiB and 7 bytes, so the buffers have to be used again while the file is still being read.
    QTest::newRow("twice the ring of buffers") << 8388615 << 8388624;
}

void TestEncryptedFormat::fileSizes()
{
    QFETCH(int, plainSize);
    QFETCH(int, cipherSize);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Seeded with the size, so a failing row has the same data on the next run.
    QRandomGenerator random{quint32(plainSize)};
    const QByteArray plaintext = randomBytes(plainSize, random);
    QVERIFY(writeFile(dir.filePath("plain"), plaintext));

    {
        // The block closes both files, which puts the buffered end of the ciphertext on disk
        // before it is read back.
        QFile source(dir.filePath("plain"));
        QFile destination(dir.filePath("cipher"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(destination.open(QIODevice::WriteOnly));
        QVERIFY(encryptDevice(&source, &destination, TestIv, TestKey));
    }
    const QByteArray ciphertext = readFile(dir.filePath("cipher"));
    QCOMPARE(ciphertext.size(), cipherSize);
    QCOMPARE(ciphertext, OpenSslAes::formatCrypt(TestKey, TestIv,
                                                 OpenSslAes::padded(plaintext), true));
    {
        QFile source(dir.filePath("cipher"));
        QFile destination(dir.filePath("back"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(destination.open(QIODevice::WriteOnly));
        QVERIFY(decryptDevice(&source, &destination, TestIv, TestKey));
    }
    QCOMPARE(readFile(dir.filePath("back")), plaintext);
}

// Every length up to a few groups of pieces, on the route this processor takes: the
// ciphertext is the independent implementation's and decrypts back.
void TestEncryptedFormat::everyShortLength()
{
    QRandomGenerator random(300);
    // 300 bytes make 19 pieces with the padding: two groups of eight and three over. Each length
    // gets a new key and IV.
    for (int size = 0; size <= 300; ++size) {
        quint32 key[4];
        quint32 iv[4];
        random.fillRange(key);
        random.fillRange(iv);
        const QByteArray plaintext = randomBytes(size, random);
        const QByteArray ciphertext = encrypted(plaintext, iv, key);
        QCOMPARE(ciphertext.size(), (size / 16 + 1) * 16);
        QCOMPARE(ciphertext.toHex(),
                 OpenSslAes::formatCrypt(key, iv, OpenSslAes::padded(plaintext), true).toHex());
        QByteArray back;
        QVERIFY(decrypted(ciphertext, back, iv, key));
        QCOMPARE(back.toHex(), plaintext.toHex());
    }
}

void TestEncryptedFormat::routesOnEveryPieceCount_data()
{
    QTest::addColumn<bool>("aesNi");
    QTest::newRow("portable tables") << false;
    QTest::newRow("AES instructions") << true;
}

// Each cipher route on its own, whichever one this processor takes for files: every count
// of pieces up to several groups of the eight that decryption runs side by side, in place
// and into separate memory, against the independent implementation, and the feedback block
// left for the next chunk.
void TestEncryptedFormat::routesOnEveryPieceCount()
{
    QFETCH(bool, aesNi);
#ifdef KESTRIX_PORTABLE_CIPHER
    // Built as for a processor without them: every file takes the portable route.
    QVERIFY(!AesNiCfb::supported());
#endif
    // QSKIP ends only this row; the portable route is tested in its own.
    if (aesNi && !AesNiCfb::supported())
        QSKIP("this processor has no AES instructions, or the build takes none");
    QRandomGenerator random(77);
    quint32 key[4];
    quint32 iv[4];
    random.fillRange(key);
    random.fillRange(iv);
    AesKeySchedule schedule;
    // One schedule serves both directions, because CFB runs the block cipher forwards for
    // decryption too.
    aesExpandKey(key, schedule);
    // With no pieces the cipher has nothing to feed back, so the feedback left behind must still
    // be the IV, in the byte order that runRoute uses.
    QByteArray ivBytes(16, '\0');
    for (int i = 0; i < 4; ++i)
        qToLittleEndian(iv[i], ivBytes.data() + 4 * i);
    // 100 pieces are twelve groups of eight and four over, so every possible remainder after the
    // groups occurs many times.
    for (int pieces = 0; pieces <= 100; ++pieces) {
        const QByteArray data = randomBytes(16 * pieces, random);
        for (const bool encrypt : {true, false}) {
            // The data is whole pieces already and goes in without padding, as the routes know
            // nothing of padding.
            const QByteArray expected = OpenSslAes::formatCrypt(key, iv, data, encrypt);
            // The next piece's feedback is the last ciphertext piece.
            const QByteArray feedback = (encrypt ? expected : data).right(16);
            const CfbFunction cipher = aesNi
                                           ? (encrypt ? &AesNiCfb::encrypt : &AesNiCfb::decrypt)
                                           : (encrypt ? &TableCfb::encrypt : &TableCfb::decrypt);
            // In place is the harder case for decryption: each ciphertext piece is also the
            // feedback for the next one, so it must be kept before the plaintext overwrites it.
            for (const bool inPlace : {false, true})
                QCOMPARE(runRoute(cipher, inPlace, data, iv, schedule).toHex(),
                         (expected + (pieces == 0 ? ivBytes : feedback)).toHex());
        }
    }
}

void TestEncryptedFormat::matchesIndependentImplementation_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = 1; seed <= 40; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("random %1").arg(seed))) << seed;
}

// Random keys, IVs, data and lengths against the byte-string statement of the format on
// OpenSSL's block cipher, in both directions.
void TestEncryptedFormat::matchesIndependentImplementation()
{
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    quint32 key[4];
    quint32 iv[4];
    random.fillRange(key);
    random.fillRange(iv);
    // Every fourth seed, ten of the forty, may take up to 199999 bytes and so can cross chunks of
    // 65536; the others stay below 700, where the ends of pieces matter most.
    const int size = seed % 4 == 0 ? int(random.bounded(200000)) : int(random.bounded(700));
    const QByteArray plaintext = randomBytes(size, random);

    const QByteArray ours = encrypted(plaintext, iv, key);
    const QByteArray theirs =
        OpenSslAes::formatCrypt(key, iv, OpenSslAes::padded(plaintext), true);
    QCOMPARE(ours.toHex(), theirs.toHex());

    // Each side reads the other's ciphertext.
    QCOMPARE(OpenSslAes::formatCrypt(key, iv, ours, false), OpenSslAes::padded(plaintext));
    QByteArray back;
    QVERIFY(decrypted(theirs, back, iv, key));
    QCOMPARE(back, plaintext);
}

// The test vector of docs/format.md, for authors of other readers: it must keep describing
// what the program writes and reads.
void TestEncryptedFormat::publishedTestVector()
{
    const quint32 key[4] = {0x2B7E1516, 0x28AED2A6, 0xABF71588, 0x09CF4F3C};
    const quint32 iv[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
    // 17 bytes: the second ciphertext piece holds the final newline and 15 bytes of padding.
    const QByteArray plaintext = QByteArray::fromHex("7072696e7428224b65737472697822290a");
    const QByteArray ciphertext = QByteArray::fromHex(
        "bc15973ec21a4fd28c447da809948db2fe7e37bd7b238586c0827f79cb97a6b2");
    QCOMPARE(plaintext, QByteArray("print(\"Kestrix\")\n"));

    QByteArray in = plaintext;
    QBuffer source(&in);
    QByteArray out;
    QBuffer destination(&out);
    QVERIFY(source.open(QIODevice::ReadOnly) && destination.open(QIODevice::WriteOnly));
    QVERIFY(encryptDevice(&source, &destination, iv, key));
    QCOMPARE(out.toHex(), ciphertext.toHex());

    QByteArray back;
    // These two buffers hide the helper functions of the same names for the rest of this test.
    QBuffer encrypted(&out);
    QBuffer decrypted(&back);
    QVERIFY(encrypted.open(QIODevice::ReadOnly) && decrypted.open(QIODevice::WriteOnly));
    QVERIFY(decryptDevice(&encrypted, &decrypted, iv, key));
    QCOMPARE(back, plaintext);
}

// With one key and IV, a ciphertext block depends on the plaintext up to and including that block
// and on nothing after it. Two texts that begin alike therefore have ciphertexts that begin alike,
// and from the first changed block on they differ.
void TestEncryptedFormat::sharedPrefixGivesSharedCiphertext()
{
    QRandomGenerator random(7);
    const QByteArray base = randomBytes(100, random);
    const QByteArray baseCipher = encrypted(base);
    // 100 bytes and 12 of padding, seven blocks.
    QCOMPARE(baseCipher.size(), 112);
    // Positions at the first and last byte of a block, inside one, and in the last block, which
    // also holds the padding.
    for (int changed : {0, 15, 16, 40, 63, 64, 99}) {
        QByteArray other = base;
        other[changed] = char(other[changed] ^ 0x01);
        const QByteArray otherCipher = encrypted(other);
        const int changedBlock = changed / 16;
        for (int block = 0; block < 7; ++block) {
            // Checked both ways: for byte 40, in block 2, blocks 0 and 1 must be equal and blocks
            // 2 to 6 must differ, since the changed ciphertext is fed into each following block.
            const bool same = otherCipher.mid(16 * block, 16) == baseCipher.mid(16 * block, 16);
            QVERIFY2(same == (block < changedBlock),
                     qPrintable(QStringLiteral("byte %1, block %2").arg(changed).arg(block)));
        }
        // Only the changed byte differs in its own block.
        QCOMPARE(char(otherCipher[changed] ^ baseCipher[changed]), char(0x01));
    }
}

void TestEncryptedFormat::badPadSize_data()
{
    QTest::addColumn<int>("cipherSize");
    QTest::addColumn<int>("writtenSize");
    QTest::addColumn<int>("avail");
    // Even an empty plaintext encrypts to one piece, so an empty ciphertext is refused like a
    // broken one.
    QTest::newRow("empty") << 0 << 0 << 0;
    QTest::newRow("1 byte") << 1 << 0 << 1;
    QTest::newRow("15 bytes") << 15 << 0 << 15;
    QTest::newRow("20 bytes") << 20 << 16 << 4;
    QTest::newRow("47 bytes") << 47 << 32 << 15;
    QTest::newRow("a chunk and 9 bytes") << 65545 << 65536 << 9;
    // In each row the written size and the bytes left add up to the size of the ciphertext, here
    // 3145728 + 9. This one is larger than a buffer, so it is read ahead.
    QTest::newRow("three buffers and 9 bytes") << 3145737 << 3145728 << 9;
}

// A ciphertext that is not whole pieces: the pieces before the broken one are written, then
// the count of bytes left is reported and those bytes stay unread.
void TestEncryptedFormat::badPadSize()
{
    QFETCH(int, cipherSize);
    QFETCH(int, writtenSize);
    QFETCH(int, avail);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QRandomGenerator random{quint32(cipherSize)};
    // 16 bytes more than the cut needs, so left() really cuts a longer ciphertext.
    const QByteArray plaintext = randomBytes(cipherSize + 16, random);
    const QByteArray ciphertext = encrypted(plaintext).left(cipherSize);
    QVERIFY(writeFile(dir.filePath("cipher"), ciphertext));

    QFile source(dir.filePath("cipher"));
    QFile destination(dir.filePath("plain"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(destination.open(QIODevice::WriteOnly));
    // Must come before the call. Qt Test also fails the test if an announced message is not
    // printed.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("bad pad size, avail: %1")
                                                    .arg(avail)));
    QVERIFY(!decryptDevice(&source, &destination, TestIv, TestKey));
    // Holds for the row that is read ahead too: the source must end up at the first byte that was
    // not used, however far reading had got.
    QCOMPARE(source.pos(), qint64(writtenSize));
    destination.close();
    QCOMPARE(readFile(dir.filePath("plain")), plaintext.left(writtenSize));

}

void TestEncryptedFormat::lastPadValue_data()
{
    QTest::addColumn<int>("lastByte");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("keptOfLastPiece");
    // Only the last byte is judged. 0 to 16 are taken as the count of bytes to drop from the last
    // piece, so 3 keeps 13 of its 16 bytes, and anything larger is refused.
    QTest::newRow("0 keeps the whole piece") << 0 << true << 16;
    QTest::newRow("1") << 1 << true << 15;
    QTest::newRow("3 without checking the other pad bytes") << 3 << true << 13;
    QTest::newRow("16 drops the whole piece") << 16 << true << 0;
    QTest::newRow("17 is refused") << 17 << false << 0;
    QTest::newRow("255 is refused") << 255 << false << 0;
}

void TestEncryptedFormat::lastPadValue()
{
    QFETCH(int, lastByte);
    QFETCH(bool, accepted);
    QFETCH(int, keptOfLastPiece);
    QRandomGenerator random{quint32(lastByte)};
    QByteArray plaintext = randomBytes(32, random);
    // The last byte of random data is set to the count under test; the bytes before it stay
    // random, so they are not valid padding.
    plaintext[31] = char(lastByte);
    // Encrypted without adding padding. encryptDevice would append a piece of its own, and the
    // byte set above would no longer be the last.
    const QByteArray ciphertext = OpenSslAes::formatCrypt(TestKey, TestIv, plaintext, true);

    if (!accepted)
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QStringLiteral("bad pad value: %1").arg(lastByte)));
    QByteArray output;
    QCOMPARE(decrypted(ciphertext, output), accepted);
    // The first piece is written in every row, also when the count is refused, because the count
    // is judged only at the last piece.
    QCOMPARE(output.toHex(), plaintext.left(16 + keptOfLastPiece).toHex());
}

// A source is read from where it stands; a destination is written where it stands and
// keeps what lies beyond.
void TestEncryptedFormat::alreadyOpenDevicesKeepTheirPositions()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray header("HEADER");
    const QByteArray plaintext("the text after the header, 41 bytes long.");
    const QByteArray ciphertext = encrypted(plaintext);
    QCOMPARE(ciphertext.size(), 48);
    QVERIFY(writeFile(dir.filePath("plain"), header + plaintext));
    QVERIFY(writeFile(dir.filePath("out"), QByteArray(100, 'z')));

    {
        QFile source(dir.filePath("plain"));
        QFile destination(dir.filePath("out"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(source.seek(header.size()));
        // Opened for reading as well because QFile empties a file that is opened with WriteOnly
        // alone, and the bytes around the output would be lost.
        QVERIFY(destination.open(QIODevice::ReadWrite));
        QVERIFY(destination.seek(10));
        QVERIFY(encryptDevice(&source, &destination, TestIv, TestKey));
        QVERIFY(source.atEnd());
        QCOMPARE(destination.pos(), qint64(10 + 48));
    }
    // 10 bytes before the output, 48 of ciphertext and 42 after it make up the 100 that were
    // there.
    QCOMPARE(readFile(dir.filePath("out")),
             QByteArray(10, 'z') + ciphertext + QByteArray(42, 'z'));

    QVERIFY(writeFile(dir.filePath("cipher"), header + ciphertext));
    QVERIFY(writeFile(dir.filePath("back"), QByteArray(100, 'y')));
    {
        QFile source(dir.filePath("cipher"));
        QFile destination(dir.filePath("back"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(source.seek(header.size()));
        QVERIFY(destination.open(QIODevice::ReadWrite));
        QVERIFY(destination.seek(5));
        QVERIFY(decryptDevice(&source, &destination, TestIv, TestKey));
    }
    QCOMPARE(readFile(dir.filePath("back")),
             QByteArray(5, 'y') + plaintext + QByteArray(100 - 5 - plaintext.size(), 'y'));
}

void TestEncryptedFormat::sourceGivingFewBytesPerRead_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    QTest::newRow("1 byte per read") << 100 << 1;
    // Neither 7 nor 4099 divides 16 or 65536, so reads end inside pieces and across chunk ends,
    // and the rest has to be collected over several reads.
    QTest::newRow("7 bytes per read") << 70000 << 7;
    QTest::newRow("4099 bytes per read") << 300000 << 4099;
    QTest::newRow("a chunk per read") << 200000 << 65536;
}

// A source whose reads come in odd pieces gives the same bytes in both directions.
void TestEncryptedFormat::sourceGivingFewBytesPerRead()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    QRandomGenerator random{quint32(size)};
    const QByteArray plaintext = randomBytes(size, random);
    const QByteArray ciphertext = encrypted(plaintext);

    // Sequential by default, so the size of the source is not known in advance.
    TrickleDevice plainSource(plaintext, piece);
    QVERIFY(plainSource.open(QIODevice::ReadOnly));
    QByteArray output;
    QBuffer destination(&output);
    QVERIFY(destination.open(QIODevice::WriteOnly));
    QVERIFY(encryptDevice(&plainSource, &destination, TestIv, TestKey));
    QVERIFY(output == ciphertext);

    TrickleDevice cipherSource(ciphertext, piece);
    QVERIFY(cipherSource.open(QIODevice::ReadOnly));
    QByteArray back;
    QBuffer backDestination(&back);
    QVERIFY(backDestination.open(QIODevice::WriteOnly));
    QVERIFY(decryptDevice(&cipherSource, &backDestination, TestIv, TestKey));
    QVERIFY(back == plaintext);
}

void TestEncryptedFormat::readFailingMidway_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("failAfter");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("message");
    // 40 bytes hold two whole pieces, which are written; the 8 bytes over are lost with the failed
    // read.
    QTest::newRow("encrypt, after 40 bytes")
        << true << true << 40 << 32 << "error reading from file to encrypt!";
    QTest::newRow("encrypt, after a chunk and 5 bytes")
        << true << true << 65541 << 65536 << "error reading from file to encrypt!";
    QTest::newRow("decrypt, after 40 bytes")
        << false << true << 40 << 32 << "error reading from file to decrypt!";
    // Three whole pieces were read but two are written. The third could be the last one, whose pad
    // count decides how much of it is kept, so it is held back until more data or the end follows.
    QTest::newRow("decrypt, after 48 bytes")
        << false << true << 48 << 32 << "error reading from file to decrypt!";
    // Read ahead on a thread: what was read before the failure is written all the same.
    QTest::newRow("encrypt ahead, after 3 buffers and 5 bytes")
        << true << false << 3145733 << 3145728 << "error reading from file to encrypt!";
    // As with 48 bytes above, one whole piece is held back: 3145776 - 16 = 3145760.
    QTest::newRow("decrypt ahead, after 3 buffers and 48 bytes")
        << false << false << 3145776 << 3145760 << "error reading from file to decrypt!";
}

// The pieces that were read whole before a read failed are written; then the failure is
// reported.
void TestEncryptedFormat::readFailingMidway()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, sequential);
    QFETCH(int, failAfter);
    QFETCH(int, written);
    QFETCH(QString, message);
    QRandomGenerator random{quint32(failAfter)};
    // Longer than the failure point by 100000 bytes, so the source cannot reach its end before the
    // read fails.
    const QByteArray plaintext = randomBytes(failAfter + 100000, random);
    const QByteArray ciphertext = encrypted(plaintext);

    TrickleDevice source(encrypt ? plaintext : ciphertext, 1000, failAfter, sequential);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QByteArray output;
    QBuffer destination(&output);
    QVERIFY(destination.open(QIODevice::WriteOnly));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QVERIFY(!(encrypt ? encryptDevice(&source, &destination, TestIv, TestKey)
                      : decryptDevice(&source, &destination, TestIv, TestKey)));
    QCOMPARE(output.size(), written);
    // What was written must be the beginning of the full result, not merely of the right length.
    QVERIFY(output == (encrypt ? ciphertext : plaintext).left(written));
}

void TestEncryptedFormat::stopRequestEndsTheWork_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("sequential");
    QTest::newRow("encrypt") << true << true;
    QTest::newRow("decrypt") << false << true;
    QTest::newRow("encrypt, read ahead") << true << false;
    QTest::newRow("decrypt, read ahead") << false << false;
}

// An observer that asks to stop is heard between two chunks: a large source is left long before its end,
// and only whole pieces of what was read have been written.
void TestEncryptedFormat::stopRequestEndsTheWork()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, sequential);
    // For decryption this is no real ciphertext, which does not matter: the work stops long before
    // a last piece is judged.
    const QByteArray input(64 * 1024 * 1024, 's');
    TrickleDevice source(input, 1 << 20, -1, sequential);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QByteArray output;
    QBuffer destination(&output);
    QVERIFY(destination.open(QIODevice::WriteOnly));
    // Earlier tests have counted into the same variable; without the reset the observer could ask
    // to stop at its first call.
    g_trickled = 0;
    g_stopAt = 2 * 1024 * 1024;

    // The observer answers true to go on and false to stop; stopping makes the whole call answer
    // false.
    const auto goOn = [](qint64) { return !stopOnceEnoughWasRead(); };
    QVERIFY(!(encrypt ? encryptDevice(&source, &destination, TestIv, TestKey, goOn)
                      : decryptDevice(&source, &destination, TestIv, TestKey, goOn)));
    // The stop is asked for at 2 MiB, but the limit is 16 MiB, because reads may be under way or
    // done ahead before the request is heard.
    QVERIFY2(g_trickled < input.size() / 4, qPrintable(QString::number(g_trickled)));
    // No padding piece is added after a stop, so the output is not longer than the input that was
    // read.
    QVERIFY(output.size() <= g_trickled);
    QCOMPARE(output.size() % 16, 0);
}

void TestEncryptedFormat::deviceErrors_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("readFails");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("message");
    QTest::newRow("encrypt, read") << true << true << 40 << "error reading from file to encrypt!";
    // Each row lets one device refuse: the source is opened only for writing, or the destination
    // only for reading.
    QTest::newRow("encrypt, write") << true << false << 40 << "error writing to encrypted file!";
    // An empty plaintext still has its piece of padding to write, so this reaches the write at the
    // end of the data.
    QTest::newRow("encrypt, write of the pad piece")
        << true << false << 0 << "error writing to encrypted file!";
    QTest::newRow("decrypt, read") << false << true << 48 << "error reading from file to decrypt!";
    QTest::newRow("decrypt, write") << false << false << 48 << "error writing to decrypted file!";
    // A single piece is both first and last, so the failing write is the one that follows the
    // judging of the pad count.
    QTest::newRow("decrypt, write of the last piece")
        << false << false << 16 << "error writing to decrypted file!";
}

// A device that refuses the operation answers -1, which the format reports with its own
// line after Qt's warning.
void TestEncryptedFormat::deviceErrors()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, readFails);
    QFETCH(int, size);
    QFETCH(QString, message);
    // One byte short of the wanted size leaves room for one byte of padding: 47 bytes encrypt to
    // 48 and 15 to 16.
    QByteArray input = encrypt ? QByteArray(size, 'a') : encrypted(QByteArray(size - 1, 'a'));
    QCOMPARE(input.size(), size);
    QBuffer source(&input);
    QVERIFY(source.open(readFails ? QIODevice::WriteOnly : QIODevice::ReadOnly));
    QByteArray output;
    QBuffer destination(&output);
    QVERIFY(destination.open(QIODevice::ReadOnly));
    // Qt prints its own warning before the format's message. The pattern leaves room for what Qt
    // puts between the function and the reason.
    if (readFails)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^QIODevice::read.*WriteOnly device$"));
    else
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^QIODevice::write.*ReadOnly device$"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QVERIFY(!(encrypt ? encryptDevice(&source, &destination, TestIv, TestKey)
                      : decryptDevice(&source, &destination, TestIv, TestKey)));
    QVERIFY(output.isEmpty());
}

void TestEncryptedFormat::fullDisk()
{
    // On Linux each write to this device fails as if the disk were full, while opening it
    // succeeds.
    QFile full("/dev/full");
    if (!full.exists())
        QSKIP("this system has no /dev/full");
    QVERIFY(full.open(QIODevice::WriteOnly));
    // QFile buffers small writes and may notice the error only when it flushes; 200000 bytes are
    // too many to stay in that buffer.
    QByteArray input(200000, 'a');
    QBuffer source(&input);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QTest::ignoreMessage(QtDebugMsg, "error writing to encrypted file!");
    QVERIFY(!encryptDevice(&source, &full, TestIv, TestKey));
}

QTEST_GUILESS_MAIN(TestEncryptedFormat)
#include "tst_encryptedformat.moc"
