/*
 * Runs the same encryption and checksum work through each selectable implementation and requires
 * identical results. The path is not an argument of the calls under test: it is chosen beforehand
 * through CipherPaths and stays in force, so each test forces it first and cleanup restores the
 * best one. OpenSSL serves as the outside reference for the cipher, while the table path and the
 * bitwise checksum serve as references for the faster ones. Paths the processor does not support
 * are left out.
 */
#include "assetchecksum.h"
#include "cipherpaths.h"
#include "encryptedformat.h"
#include "opensslaes.h"
#include "testfiles.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtTest>

#include <vector>

using CipherPaths::AesPath;
using CipherPaths::CrcPath;

// Lets QtTest keep an AesPath in a data column and QFETCH read it back. The macro specialises a Qt
// template, so it stands at global scope.
Q_DECLARE_METATYPE(AesPath)
Q_DECLARE_METATYPE(CrcPath)

namespace {

// Sends `input` through the device functions on whichever AES path is in force, so callers force
// the path first. Encryption adds the padding and decryption removes it.
bool runDevice(bool encrypt, const QByteArray &input, QByteArray &output, const quint32 iv[4],
               const quint32 key[4])
{
    // QBuffer takes a pointer to a modifiable array, which the const input cannot give.
    QByteArray copy = input;
    QBuffer source(&copy);
    source.open(QIODevice::ReadOnly);
    // QBuffer writes over existing bytes without shortening the array, so a longer earlier output
    // would leave its tail behind.
    output.clear();
    QBuffer destination(&output);
    destination.open(QIODevice::WriteOnly);
    return encrypt ? encryptDevice(&source, &destination, iv, key)
                   : decryptDevice(&source, &destination, iv, key);
}

// The CFB loop of one path over whole pieces, in place or into a separate buffer; answers
// the output followed by the final feedback block.
QByteArray runKernel(AesPath path, bool encrypt, bool inPlace, const QByteArray &input,
                     const quint32 iv[4], const AesKeySchedule &schedule)
{
    CipherPaths::forceAesPath(path);
    // A working copy, because the loops replace the feedback as they go; the caller's `iv` must
    // stay the same for the next run.
    quint32 feedback[4] = {iv[0], iv[1], iv[2], iv[3]};
    const std::size_t blocks = std::size_t(input.size() / 16);
    std::vector<uchar> in(input.begin(), input.end());
    // The extra byte keeps the vector from being empty when there are no blocks, so data() still
    // points at real storage.
    std::vector<uchar> separate(in.size() + 1);
    uchar *out = inPlace ? in.data() : separate.data();
    if (encrypt)
        CipherPaths::cfbEncrypt(schedule, feedback, in.data(), out, blocks);
    else
        CipherPaths::cfbDecrypt(schedule, feedback, in.data(), out, blocks);
    QByteArray result(reinterpret_cast<const char *>(out), input.size());
    // Appending the feedback lets one comparison cover the output and the state left for a
    // following call. The space keeps words of different lengths apart.
    for (quint32 word : feedback)
        result += QByteArray::number(word, 16) + ' ';
    return result;
}

} // namespace

class TestCipherPaths : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void devicesGiveTheSameBytes_data();
    void devicesGiveTheSameBytes();
    void largeBuffers_data();
    void largeBuffers();
    void kernelsOnEveryBlockCount_data();
    void kernelsOnEveryBlockCount();
    void checksumPathsAgree();
};

// QtTest calls this after every test function and every data row, also after a failure or a skip,
// so a forced path does not leak into the next one.
void TestCipherPaths::cleanup()
{
    CipherPaths::useBestAesPath();
    CipherPaths::useBestCrcPath();
}

// Fills the table of the data function that is running, so it may be called only from a _data
// function.
static void addAesPaths()
{
    QTest::addColumn<AesPath>("path");
    QTest::newRow("table") << AesPath::Table;
    QTest::newRow("aes-ni") << AesPath::AesNi;
    QTest::newRow("vaes") << AesPath::Vaes;
}

void TestCipherPaths::devicesGiveTheSameBytes_data()
{
    addAesPaths();
}

// Every length from 0 to 300 bytes: the path's ciphertext equals the independent
// implementation's, and decrypts back on the same path.
void TestCipherPaths::devicesGiveTheSameBytes()
{
    QFETCH(AesPath, path);
    if (!CipherPaths::isSupported(path))
        QSKIP("this processor cannot run the path");
    CipherPaths::forceAesPath(path);
    // Confirms that the choice took effect; otherwise the comparisons below could pass on another
    // path.
    QCOMPARE(CipherPaths::aesPath(), path);

    QRandomGenerator random(300);
    for (int size = 0; size <= 300; ++size) {
        quint32 key[4];
        quint32 iv[4];
        random.fillRange(key);
        random.fillRange(iv);
        const QByteArray plaintext = randomBytes(size, random);
        QByteArray ciphertext;
        QVERIFY(runDevice(true, plaintext, ciphertext, iv, key));
        // The expected text is padded here because formatCrypt adds nothing itself. Lengths 0 and
        // 15 both give 16 bytes, 16 gives 32, and 300 gives 304.
        QCOMPARE(ciphertext.toHex(),
                 OpenSslAes::formatCrypt(key, iv, OpenSslAes::padded(plaintext), true).toHex());
        QByteArray back;
        QVERIFY(runDevice(false, ciphertext, back, iv, key));
        QCOMPARE(back.toHex(), plaintext.toHex());
    }
}

void TestCipherPaths::largeBuffers_data()
{
    QTest::addColumn<AesPath>("path");
    QTest::addColumn<int>("size");
    // The table path has no rows because it supplies the expected bytes.
    for (const AesPath path : {AesPath::AesNi, AesPath::Vaes}) {
        const QString name = path == AesPath::AesNi ? "aes-ni" : "vaes";
        // The sizes lie on and next to block boundaries: 65535 needs one byte of padding, 65536 a
        // whole extra block, and the last size ends 5 bytes into a block.
        for (int size : {65535, 65536, 1 << 20, (3 << 20) + 5})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 bytes").arg(name).arg(size)))
                << path << size;
    }
}

// Several chunks of data: each fast path against the table path, in both directions.
void TestCipherPaths::largeBuffers()
{
    QFETCH(AesPath, path);
    QFETCH(int, size);
    if (!CipherPaths::isSupported(path))
        QSKIP("this processor cannot run the path");
    QRandomGenerator random{quint32(size)};
    quint32 key[4];
    quint32 iv[4];
    random.fillRange(key);
    random.fillRange(iv);
    QByteArray plaintext(size, '\0');
    // Fills whole words only, so up to three bytes at the end stay zero: three for 65535, one for
    // the largest size.
    for (int i = 0; i + 4 <= size; i += 4)
        qToLittleEndian(random.generate(), plaintext.data() + i);

    CipherPaths::forceAesPath(AesPath::Table);
    QByteArray expected;
    QVERIFY(runDevice(true, plaintext, expected, iv, key));
    CipherPaths::forceAesPath(path);
    QByteArray ciphertext;
    QVERIFY(runDevice(true, plaintext, ciphertext, iv, key));
    // QVERIFY on a plain comparison reports only that the buffers differ, without printing their
    // contents.
    QVERIFY(ciphertext == expected);
    QByteArray back;
    QVERIFY(runDevice(false, ciphertext, back, iv, key));
    QVERIFY(back == plaintext);
}

void TestCipherPaths::kernelsOnEveryBlockCount_data()
{
    addAesPaths();
}

// The block loops on their own, for every count of pieces up to a few groups of the
// widest path, in place and into separate memory, including the feedback left behind.
void TestCipherPaths::kernelsOnEveryBlockCount()
{
    QFETCH(AesPath, path);
    if (!CipherPaths::isSupported(path))
        QSKIP("this processor cannot run the path");
    QRandomGenerator random(77);
    quint32 key[4];
    quint32 iv[4];
    random.fillRange(key);
    random.fillRange(iv);
    // One schedule serves all paths and both directions, since this chaining runs the block cipher
    // forwards for decryption too.
    AesKeySchedule schedule;
    aesExpandKey(key, schedule);
    // Starts at 0, where the result is only the four feedback words and they must equal those of
    // the table path.
    for (int blocks = 0; blocks <= 100; ++blocks) {
        const QByteArray data = randomBytes(16 * blocks, random);
        for (const bool encrypt : {true, false}) {
            const QByteArray expected =
                OpenSslAes::formatCrypt(key, iv, data, encrypt);
            // The table path is first checked against OpenSSL, then stands in for it below because
            // its result also holds the final feedback, which formatCrypt does not return.
            const QByteArray reference =
                runKernel(AesPath::Table, encrypt, false, data, iv, schedule);
            QCOMPARE(reference.left(data.size()).toHex(), expected.toHex());
            for (const bool inPlace : {false, true})
                QCOMPARE(runKernel(path, encrypt, inPlace, data, iv, schedule).toHex(),
                         reference.toHex());
        }
    }
}

// The faster checksum paths against the register stepped bit by bit, on every length up to
// 300 bytes and on data that spans several chunks.
void TestCipherPaths::checksumPathsAgree()
{
    QRandomGenerator random(4);
    QList<int> sizes;
    for (int size = 0; size <= 300; ++size)
        sizes << size;
    // 65537 and 1000003 leave one and three bytes over, so long input is tried with an incomplete
    // last word as well.
    sizes << 65536 << 65537 << 1000003;
    for (int size : sizes) {
        QByteArray data = randomBytes(size, random);
        QMap<int, quint32> results;
        for (const CrcPath path : {CrcPath::Bitwise, CrcPath::Slicing, CrcPath::Clmul}) {
            // Passes over this path only; a QSKIP here would end the whole test and leave the
            // remaining paths and sizes untried.
            if (!CipherPaths::isSupported(path))
                continue;
            CipherPaths::forceCrcPath(path);
            QCOMPARE(CipherPaths::crcPath(), path);
            // A new buffer for each path, so that reading starts at the first byte again.
            QBuffer buffer(&data);
            QVERIFY(buffer.open(QIODevice::ReadOnly));
            if (size % 4 != 0)
                QTest::ignoreMessage(QtDebugMsg, "error: CRC data was not 4-byte aligned.");
            bool ok = false;
            results[int(path)] = calculateCrc(&buffer, &ok);
            QCOMPARE(ok, size % 4 == 0);
        }
        // Bitwise is the yardstick and must have an entry in the map: for a missing key value()
        // would answer 0.
        for (const quint32 result : results)
            QCOMPARE(QString::number(result, 16),
                     QString::number(results.value(int(CrcPath::Bitwise)), 16));
    }
}

QTEST_GUILESS_MAIN(TestCipherPaths)
#include "tst_cipherpaths.moc"
