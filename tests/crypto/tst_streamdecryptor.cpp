#include "encryptedformat.h"
#include "testcipher.h"
#include "streamdecryptor.h"

#include <QRandomGenerator>
#include <QtTest>

// An encrypted file decrypted as its bytes come, in pieces of any size, gives the plaintext
// that decrypting the whole file gives, and is refused when it is not whole pieces or its
// padding is not whole.
class TestStreamDecryptor : public QObject
{
    Q_OBJECT

private slots:
    void givesThePlaintext_data();
    void givesThePlaintext();
    void refusesDamagedFiles_data();
    void refusesDamagedFiles();
    void stopsWhenTheSinkSaysSo();
};

namespace {

// Feeds `file` to a decryptor in pieces of `step` bytes (or pieces of random sizes below
// 40 for a step of 0); answers whether it finished, with the plaintext in *plaintext.
bool decryptInPieces(const QByteArray &file, int step, QByteArray *plaintext)
{
    StreamDecryptor decryptor(TestCipher::Iv, TestCipher::Key);
    const StreamDecryptor::Sink sink = [plaintext](const uchar *bytes, qint64 size) {
        plaintext->append(reinterpret_cast<const char *>(bytes), int(size));
        return true;
    };
    QRandomGenerator random(uint(file.size()));
    for (int at = 0; at < file.size();) {
        const int size = std::min(step > 0 ? step : int(random.bounded(40)), file.size() - at);
        if (!decryptor.add(reinterpret_cast<const uchar *>(file.constData()) + at, size, sink))
            return false;
        at += size;
    }
    return decryptor.finish(sink) && decryptor.plaintextSize() == plaintext->size();
}

} // namespace

void TestStreamDecryptor::givesThePlaintext_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("step");
    for (int size : {0, 1, 15, 16, 17, 31, 32, 33, (1 << 20) + 37}) {
        for (int step : {0, 1, 16, 17, 4096, 1 << 22}) {
            if (size > 4096 && step < 16)
                continue;
            QTest::addRow("%d bytes in pieces of %d", size, step) << size << step;
        }
    }
}

void TestStreamDecryptor::givesThePlaintext()
{
    QFETCH(int, size);
    QFETCH(int, step);
    QRandomGenerator random(uint(size) + 7);
    QByteArray plaintext(size, Qt::Uninitialized);
    for (char &byte : plaintext)
        byte = char(random.bounded(256));
    QByteArray decrypted;
    QVERIFY(decryptInPieces(TestCipher::encrypted(plaintext), step, &decrypted));
    QCOMPARE(decrypted, plaintext);
}

void TestStreamDecryptor::refusesDamagedFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray good = TestCipher::encrypted(QByteArray(40, 'k'));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut inside a piece") << good.left(40);
    // 40 bytes of plaintext end in 8 bytes of padding; without the last piece, the last byte
    // is plaintext ('k', over 16).
    QTest::newRow("last piece cut off") << good.left(32);
    // A count of 16 with the other padding bytes anything else: only the last byte holds it.
    QByteArray lastByteOnly = TestCipher::encrypted(QByteArray(15, 'k') + char(16));
    QTest::newRow("padding in the last byte only") << lastByteOnly.left(16);
    QByteArray zeroCount = TestCipher::encrypted(QByteArray(15, 'k') + char(0));
    QTest::newRow("a pad count of 0") << zeroCount.left(16);
}

void TestStreamDecryptor::refusesDamagedFiles()
{
    QFETCH(QByteArray, file);
    for (int step : {0, 1, 16, 4096}) {
        QByteArray plaintext;
        QVERIFY2(!decryptInPieces(file, step, &plaintext), qPrintable(QString::number(step)));
    }
}

void TestStreamDecryptor::stopsWhenTheSinkSaysSo()
{
    const QByteArray file = TestCipher::encrypted(QByteArray(100, 'x'));
    StreamDecryptor decryptor(TestCipher::Iv, TestCipher::Key);
    qint64 given = 0;
    const StreamDecryptor::Sink stopAt50 = [&given](const uchar *, qint64 size) {
        given += size;
        return given < 50;
    };
    QVERIFY(decryptor.add(reinterpret_cast<const uchar *>(file.constData()), 48, stopAt50));
    QCOMPARE(given, qint64(32)); // the third piece may hold the padding: it waits
    QVERIFY(!decryptor.add(reinterpret_cast<const uchar *>(file.constData()) + 48, 64, stopAt50));
}

QTEST_GUILESS_MAIN(TestStreamDecryptor)
#include "tst_streamdecryptor.moc"
