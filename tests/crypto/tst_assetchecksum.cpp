/*
 * Tests the checksum of asset files, whose last four bytes hold the checksum of the content before
 * them. A small bitwise CRC written here serves as the oracle: it is first held against a
 * published check value, then supplies expected results for the data rows and builds files with a
 * correct trailer. The register calculation is tested on in-memory buffers. The trailer check is
 * tested on real files, where the copying check, the in-place check, the check from a device
 * position and the piecewise checksum must all agree.
 */
#include "assetchecksum.h"
#include "messagecollector.h"
#include "testfiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, most significant bit first, no
// reflection, no final XOR), written from its textbook definition byte by byte.
quint32 mpeg2Crc(const QByteArray &data)
{
    // Empty data returns this start value unchanged, which is why assetCrc answers 0 for short
    // content itself.
    quint32 crc = 0xFFFFFFFFu;
    for (char c : data) {
        // The register shifts left, so each byte enters through its top eight bits.
        crc ^= quint32(quint8(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The asset checksum: MPEG-2 over the content with each 4-byte group reversed; 0 for content
// shorter than one word.
quint32 assetCrc(const QByteArray &content)
{
    if (content.size() < 4)
        return 0;
    // Cuts the content down to whole words: six bytes give 6 / 4 * 4 = 4, so "abcdef" has the
    // checksum of "abcd".
    QByteArray swapped = content.left(content.size() / 4 * 4);
    for (int i = 0; i < swapped.size(); i += 4)
        std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
    return mpeg2Crc(swapped);
}

// Appends the checksum least significant byte first: 0xA62F1C36 for "abcd" becomes the bytes 36 1C
// 2F A6. The content should be whole words, because assetCrc leaves out any bytes after the last
// one.
QByteArray withTrailer(const QByteArray &content)
{
    const quint32 crc = assetCrc(content);
    QByteArray file = content;
    for (int i = 0; i < 4; ++i)
        file.append(char((crc >> (8 * i)) & 0xFF));
    return file;
}

} // namespace

// Qt Test runs the private slots in the order declared, and calls a slot ending in _data first to
// fill the rows its namesake fetches.
class TestAssetChecksum : public QObject
{
    Q_OBJECT

private slots:
    void oracleMatchesKnownValue();
    void calculate_data();
    void calculate();
    void calculateStartsAtCurrentPosition();
    void verify_data();
    void verify();
    void secondCopyIntoSameScratchDirectory();
    void pathsThatAreNotFiles();
};

// Calls mpeg2Crc directly, since assetCrc would reverse the groups and drop the ninth byte. The
// rows computed with assetCrc can be relied on only while this passes.
void TestAssetChecksum::oracleMatchesKnownValue()
{
    // The catalogued check value of CRC-32/MPEG-2.
    QCOMPARE(mpeg2Crc("123456789"), 0x0376E6E7u);
}

void TestAssetChecksum::calculate_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint32>("crc");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("leftAt");

    QTest::newRow("a b c d") << QByteArray("abcd") << 0xA62F1C36u << true << qint64(4);
    // Empty content counts as aligned, unlike three bytes, though both give 0.
    QTest::newRow("empty") << QByteArray() << 0u << true << qint64(0);
    QTest::newRow("four zero bytes") << QByteArray(4, '\0') << assetCrc(QByteArray(4, '\0'))
                                     << true << qint64(4);
    QTest::newRow("three bytes") << QByteArray("abc") << 0u << false << qint64(0);
    QTest::newRow("six bytes") << QByteArray("abcdef") << 0xA62F1C36u << false << qint64(4);
    // Multiples of four around the 65536-byte chunk and well past it, so a register not carried
    // from one chunk to the next would show. The size is also the seed, which keeps each row the
    // same on every run.
    for (int size : {8, 12, 16, 20, 24, 28, 64, 65536, 65540, 300000}) {
        const QByteArray content = randomBytes(size, quint32(size));
        QTest::newRow(qPrintable(QStringLiteral("%1 random bytes").arg(size)))
            << content << assetCrc(content) << true << qint64(size);
    }
    // 65539 is 65536 + 3: the whole words end exactly with the chunk, and the three bytes over
    // must stay unread.
    const QByteArray unaligned = randomBytes(65539, 3);
    QTest::newRow("a chunk and 3 bytes")
        << unaligned << assetCrc(unaligned) << false << qint64(65536);
}

// The register over whole words; bytes after the last whole word are reported and left
// unread.
void TestAssetChecksum::calculate()
{
    QFETCH(QByteArray, content);
    QFETCH(quint32, crc);
    QFETCH(bool, ok);
    QFETCH(qint64, leftAt);

    QBuffer buffer(&content);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    if (!ok)
        QTest::ignoreMessage(QtDebugMsg, "error: CRC data was not 4-byte aligned.");
    // Starts as the opposite of the expected value, so the comparison fails if the call leaves the
    // flag alone.
    bool flag = !ok;
    QCOMPARE(QString::number(calculateCrc(&buffer, &flag), 16), QString::number(crc, 16));
    QCOMPARE(flag, ok);
    QCOMPARE(buffer.pos(), leftAt);

    // The flag is optional.
    QVERIFY(buffer.seek(0));
    // An ignored message is used up by one occurrence, so the second call needs its own.
    if (!ok)
        QTest::ignoreMessage(QtDebugMsg, "error: CRC data was not 4-byte aligned.");
    QCOMPARE(calculateCrc(&buffer), crc);
}

void TestAssetChecksum::calculateStartsAtCurrentPosition()
{
    // Read from the start, these six bytes would be misaligned; from position 2 they are exactly
    // "abcd".
    QByteArray content = QByteArray("xy") + QByteArray("abcd");
    QBuffer buffer(&content);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(buffer.seek(2));
    bool ok = false;
    QCOMPARE(calculateCrc(&buffer, &ok), 0xA62F1C36u);
    QVERIFY(ok);
}

void TestAssetChecksum::verify_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QStringList>("messages");

    const QByteArray abcd("abcd");
    QTest::newRow("trailer least significant byte first")
        << abcd + QByteArray::fromHex("361C2FA6") << true << QStringList();
    QTest::newRow("trailer most significant byte first")
        << abcd + QByteArray::fromHex("A62F1C36") << false << QStringList();
    // Nothing but a trailer: the content is empty, its checksum is 0, and four zero bytes match
    // that.
    QTest::newRow("four zero bytes") << QByteArray(4, '\0') << true << QStringList();
    QTest::newRow("four other bytes") << QByteArray::fromHex("01000000") << false
                                      << QStringList();
    // Without the trailer five bytes remain, which is not a whole number of words.
    QTest::newRow("9 bytes") << QByteArray("123456789") << false
                             << QStringList({"error: CRC data was not 4-byte aligned.",
                                             "Could not calculate crc"});
    // Too short to have a four-byte trailer cut off.
    QTest::newRow("2 bytes") << QByteArray("12") << false
                             << QStringList({"Could not resize file"});
    const QByteArray large = randomBytes(200000, 11);
    QTest::newRow("large, correct") << withTrailer(large) << true << QStringList();
    QByteArray flipped = withTrailer(large);
    // Position 123456 lies within the 200000 content bytes, so the trailer stays as it was and
    // only the content differs.
    flipped[123456] = char(flipped[123456] ^ 0x10);
    QTest::newRow("large, one bit changed") << flipped << false << QStringList();
}

void TestAssetChecksum::verify()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, passes);
    QFETCH(QStringList, messages);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("scratch"));
    const QString path = dir.filePath("image.png");
    QVERIFY(writeFile(path, file));

    bool result = false;
    {
        MessageCollector capture;
        result = verifyFileCrc(path, dir.filePath("scratch"));
        QCOMPARE(capture.lines(), messages);
    }
    QCOMPARE(result, passes);
    // The check that reads the file where it is, writing nothing, gives the same answer, and
    // so does the same check of the bytes in memory after others (an image in a package).
    QCOMPARE(fileCrcMatches(path), passes);
    // The prefix is seven bytes long, matching the seek below; the check must cover only what
    // follows it.
    QByteArray held = "skipped" + file;
    QBuffer buffer(&held);
    QVERIFY(buffer.open(QIODevice::ReadOnly) && buffer.seek(7));
    QCOMPARE(crcTrailerMatches(&buffer), passes);
    // And so does the checksum taken as the bytes come, in pieces of every size around a
    // word's and the trailer's, and of random sizes (none at all among them).
    const auto *bytes = reinterpret_cast<const uchar *>(file.constData());
    QRandomGenerator random(quint32(file.size()));
    // Piece -1 draws sizes from 0 to 69999, piece 0 from 0 to 11, and 1 to 9 are fixed sizes. A
    // draw of 0 adds nothing and leaves the position alone, so the loop simply draws again.
    for (int piece = -1; piece <= 9; ++piece) {
        AssetChecksum checksum;
        for (int at = 0; at < file.size();) {
            const int size = qMin(piece > 0 ? piece : int(random.bounded(piece < 0 ? 70000 : 12)),
                                  file.size() - at);
            checksum.add(bytes + at, size);
            at += size;
        }
        QVERIFY2(checksum.trailerMatches() == passes, qPrintable(QString::number(piece)));
    }
    // The file under check is untouched; the copy without its trailer stays in scratch.
    QCOMPARE(readFile(path), file);
    QVERIFY(QFile::exists(dir.filePath("scratch/image.png")));
    // A two-byte file has no trailer to remove, so only the existence of its copy is checked.
    if (file.size() >= 4)
        QCOMPARE(readFile(dir.filePath("scratch/image.png")), file.left(file.size() - 4));
}

void TestAssetChecksum::secondCopyIntoSameScratchDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir root(dir.path());
    QVERIFY(root.mkdir("scratch") && root.mkdir("one") && root.mkdir("two"));
    // Both files are valid and share a name, so the second can fail only because the first copy
    // still occupies that name in scratch.
    const QByteArray file = withTrailer("abcdefgh");
    QVERIFY(writeFile(dir.filePath("one/icon.png"), file));
    QVERIFY(writeFile(dir.filePath("two/icon.png"), file));

    QVERIFY(verifyFileCrc(dir.filePath("one/icon.png"), dir.filePath("scratch")));
    const QString copyPath = QDir(dir.filePath("scratch")).absoluteFilePath("icon.png");
    bool result = true;
    {
        MessageCollector capture;
        result = verifyFileCrc(dir.filePath("two/icon.png"), dir.filePath("scratch"));
        QCOMPARE(capture.lines(),
                 QStringList(QStringLiteral("Could not make temp copy: \"%1\"").arg(copyPath)));
    }
    QVERIFY(!result);
}

void TestAssetChecksum::pathsThatAreNotFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("scratch"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    // Both must fail silently and leave scratch empty; checking inside the loop ties a leftover to
    // the name that caused it.
    for (const QString &name : {QStringLiteral("missing.png"), QStringLiteral("folder")}) {
        bool result = true;
        {
            MessageCollector capture;
            result = verifyFileCrc(dir.filePath(name), dir.filePath("scratch"));
            QCOMPARE(capture.lines(), QStringList());
        }
        QVERIFY(!result);
        QVERIFY(!fileCrcMatches(dir.filePath(name)));
        QVERIFY(QDir(dir.filePath("scratch")).isEmpty());
    }
}

// No GUI application is needed. The moc output is included below because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestAssetChecksum)
#include "tst_assetchecksum.moc"
