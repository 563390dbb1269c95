#include "decryptedfile.h"
#include "encryptedformat.h"
#include "testcipher.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// A file in the encrypted format read as its plaintext at any position, decrypting only the
// pieces a read covers; files that are not whole (another key, cut short, bad padding) fail
// to open with the reason.
class TestDecryptedFile : public QObject
{
    Q_OBJECT

private slots:
    void readsAnyRange_data();
    void readsAnyRange();
    void refusesWhatDoesNotDecrypt_data();
    void refusesWhatDoesNotDecrypt();
};

namespace {

using TestCipher::encrypted;
using TestCipher::Iv;
using TestCipher::Key;
const quint32 OtherKey[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

void TestDecryptedFile::readsAnyRange_data()
{
    QTest::addColumn<int>("size");
    // Sizes around the piece and padding boundaries, and one over a read's worth of pieces.
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one piece short") << 15;
    QTest::newRow("one piece") << 16;
    QTest::newRow("one piece and one") << 17;
    QTest::newRow("over a MiB") << (1 << 20) + 1000 + 5;
}

void TestDecryptedFile::readsAnyRange()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    const QByteArray plaintext = randomBytes(size);
    const QString path = dir.filePath(QStringLiteral("file.enc"));
    QVERIFY(writeBytes(path, encrypted(plaintext)));

    DecryptedFile file(path, Key, Iv);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QCOMPARE(file.size(), qint64(size));
    QCOMPARE(file.readAll(), plaintext);

    // Ranges that begin and end inside pieces, at the start, in the middle and at the end.
    const QList<QPair<qint64, qint64>> ranges = {
        {0, 3}, {size / 2, 33}, {qMax(0, size - 20), 20}, {size - 1, 5}, {7, 1 << 20}};
    for (const auto &range : ranges) {
        if (range.first < 0 || range.first > size)
            continue;
        QVERIFY(file.seek(range.first));
        QCOMPARE(file.read(range.second), plaintext.mid(int(range.first), int(range.second)));
    }
}

void TestDecryptedFile::refusesWhatDoesNotDecrypt_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    const QString notWhole = QStringLiteral("is not a whole number of 16-byte cipher pieces");
    const QString notOurs = QStringLiteral("it does not decrypt with the cipher key in use");
    const QByteArray good = encrypted(QByteArray(100, 'a'));
    QTest::newRow("empty file") << QByteArray() << notWhole;
    QTest::newRow("cut inside a piece") << good.left(good.size() - 5) << notWhole;
    QTest::newRow("cut at a piece") << good.left(good.size() - 16) << notOurs;
    QTest::newRow("another key") << encrypted(QByteArray(100, 'a'), OtherKey) << notOurs;
    // Only the last byte holds the pad count: one file in sixteen passes a reader that looks
    // at that byte alone.
    QByteArray lastByteOnly(16, 'x');
    lastByteOnly[15] = 5;
    QTest::newRow("padding not whole") << encrypted(QByteArray(16, 'a') + lastByteOnly).left(32)
                                       << notOurs;
}

void TestDecryptedFile::refusesWhatDoesNotDecrypt()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file.enc"));
    QVERIFY(writeBytes(path, content));
    DecryptedFile file(path, Key, Iv);
    QVERIFY(!file.open(QIODevice::ReadOnly));
    QVERIFY2(file.errorString().contains(reason), qPrintable(file.errorString()));
    QVERIFY(!file.isOpen());
}

QTEST_GUILESS_MAIN(TestDecryptedFile)
#include "tst_decryptedfile.moc"
