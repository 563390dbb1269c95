#include "decryptingreader.h"
#include "encryptedformat.h"
#include "testcipher.h"
#include "testfiles.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// The plaintext of an encrypted file read at any offset, in pieces of any size, is the
// plaintext that decrypting the whole file gives; damaged files are refused when opened.
class TestDecryptingReader : public QObject
{
    Q_OBJECT

private slots:
    void readsAnywhere_data();
    void readsAnywhere();
    void refusesDamagedFiles_data();
    void refusesDamagedFiles();
};


void TestDecryptingReader::readsAnywhere_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("less than a piece") << 15;
    QTest::newRow("one piece") << 16;
    QTest::newRow("one piece and a byte") << 17;
    // Past what one read decrypts ahead, so that reads cross its end.
    QTest::newRow("a megabyte and a little") << (1 << 20) + 37;
}

void TestDecryptingReader::readsAnywhere()
{
    QFETCH(int, size);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QRandomGenerator random(uint(size) + 1);
    QByteArray plaintext(size, Qt::Uninitialized);
    for (char &byte : plaintext)
        byte = char(random.bounded(256));
    const QString path = tmp.filePath("file.epy");
    QVERIFY(writeFile(path, TestCipher::encrypted(plaintext)));

    DecryptingReader reader;
    QString problem;
    QVERIFY2(reader.openEncrypted(path, TestCipher::Iv, TestCipher::Key, &problem),
             qPrintable(problem));
    QCOMPARE(reader.size(), qint64(size));
    QCOMPARE(reader.readAll(), plaintext);

    // Reads at offsets inside and across pieces, backwards and forwards, short and long.
    for (int i = 0; i < 200; ++i) {
        const qint64 offset = random.bounded(size + 1);
        const qint64 length = random.bounded(i % 10 == 0 ? 600000 : 70);
        QVERIFY(reader.seek(offset));
        QCOMPARE(reader.read(length), plaintext.mid(int(offset), int(length)));
    }
    QVERIFY(!reader.seek(size + 1));
}

void TestDecryptingReader::refusesDamagedFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");
    const QByteArray good = TestCipher::encrypted(QByteArray(40, 'k'));
    QTest::newRow("empty") << QByteArray() << "%1 is not an encrypted file: it is empty";
    QTest::newRow("cut inside a piece") << good.left(40)
        << "%1 is not an encrypted file: its 40 bytes are not a whole number of 16-byte blocks";
    // The last piece of 40 bytes of plaintext ends in 8 bytes of padding; without it, the
    // last byte is plaintext ('k', over 16).
    QTest::newRow("last piece cut off") << good.left(32)
        << "%1 is not an encrypted file for this key and IV: its last block does not end in a "
           "padding count of at most 16";
}

void TestDecryptingReader::refusesDamagedFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath("file.epy");
    QVERIFY(writeFile(path, content));

    DecryptingReader reader;
    QString why;
    QVERIFY(!reader.openEncrypted(path, TestCipher::Iv, TestCipher::Key, &why));
    QCOMPARE(why, problem.arg(path));
    QVERIFY(!reader.isOpen());
    QVERIFY(!reader.openEncrypted(tmp.filePath("missing"), TestCipher::Iv, TestCipher::Key,
                                  &why));
    QCOMPARE(why, QStringLiteral("Could not read %1: No such file or directory")
                      .arg(tmp.filePath("missing")));
}

QTEST_GUILESS_MAIN(TestDecryptingReader)
#include "tst_decryptingreader.moc"
