#include "decryptedfile.h"
#include "testcipher.h"
#include "testfiles.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <sys/stat.h>

// A file in the encrypted format read as its plaintext at any position, in reads of any size,
// decrypting only the pieces a read covers; a file that is not whole (another key, cut short,
// padding other than asked for) or no file at all fails to open with the reason.
class TestDecryptedFile : public QObject
{
    Q_OBJECT

private slots:
    void readsAnyRange_data();
    void readsAnyRange();
    void judgesTheFileAsAsked_data();
    void judgesTheFileAsAsked();
};

namespace {

using Padding = DecryptedFile::Padding;
using Refusal = DecryptedFile::Refusal;
using TestCipher::encrypted;
using TestCipher::Iv;
using TestCipher::Key;
const quint32 OtherKey[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};

// The ciphertext of 16 bytes of plaintext followed by `lastPiece`, without the piece of
// padding that encryption adds: the file's last piece decrypts to `lastPiece` itself.
QByteArray endingIn(const QByteArray &lastPiece)
{
    return encrypted(QByteArray(16, 'a') + lastPiece).left(32);
}

} // namespace

Q_DECLARE_METATYPE(DecryptedFile::Padding)
Q_DECLARE_METATYPE(DecryptedFile::Refusal)

void TestDecryptedFile::readsAnyRange_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<Padding>("padding");
    // Sizes around the piece and padding boundaries, and one past what one read decrypts
    // ahead, so that reads cross its end.
    const QList<QPair<const char *, int>> sizes = {{"empty", 0},
                                                   {"one byte", 1},
                                                   {"one piece short", 15},
                                                   {"one piece", 16},
                                                   {"one piece and one", 17},
                                                   {"a MiB and a little", (1 << 20) + 1037}};
    for (const auto &size : sizes) {
        QTest::newRow(qPrintable(QStringLiteral("%1, pad count only").arg(size.first)))
            << size.second << Padding::CountOnly;
        QTest::newRow(qPrintable(QStringLiteral("%1, whole padding").arg(size.first)))
            << size.second << Padding::Whole;
    }
}

void TestDecryptedFile::readsAnyRange()
{
    QFETCH(int, size);
    QFETCH(Padding, padding);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QRandomGenerator random(quint32(size) + 1);
    const QByteArray plaintext = randomBytes(size, random);
    const QString path = dir.filePath(QStringLiteral("file.enc"));
    QVERIFY(writeFile(path, encrypted(plaintext)));

    DecryptedFile file(path, Iv, Key, padding);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QCOMPARE(file.refusal(), Refusal::None);
    QCOMPARE(file.size(), qint64(size));
    QCOMPARE(file.encryptedSize(), qint64(size / 16 + 1) * 16);
    QCOMPARE(file.readAll(), plaintext);

    // Ranges that begin and end inside pieces, at the start, in the middle and at the end.
    const QList<QPair<qint64, qint64>> ranges = {
        {0, 3}, {size / 2, 33}, {qMax(0, size - 20), 20}, {qMax(0, size - 1), 5}, {7, 1 << 20}};
    for (const auto &range : ranges) {
        if (range.first > size)
            continue;
        QVERIFY(file.seek(range.first));
        QCOMPARE(file.read(range.second), plaintext.mid(int(range.first), int(range.second)));
    }
    // Reads at offsets inside and across pieces, backwards and forwards, short and long.
    for (int i = 0; i < 200; ++i) {
        const qint64 offset = random.bounded(size + 1);
        const qint64 length = random.bounded(i % 10 == 0 ? 600000 : 70);
        QVERIFY(file.seek(offset));
        QCOMPARE(file.read(length), plaintext.mid(int(offset), int(length)));
    }
    QVERIFY(!file.seek(size + 1));
    QVERIFY(!file.seek(-1));
}

void TestDecryptedFile::judgesTheFileAsAsked_data()
{
    // What stands at the path (a file holding `content`, or nothing, a folder, a pipe, or a
    // file that is opened for writing too), how its padding is judged, and the plaintext
    // found, of `size` bytes (-1: the file is refused, for `refusal`, `reason` saying it).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Padding>("padding");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<int>("size");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QString>("reason");
    const QString notWhole = QStringLiteral("its length (%1 bytes) is not a whole number of "
                                            "16-byte cipher pieces, so it is cut short or not an "
                                            "encrypted file");
    const QString notOurs = QStringLiteral("it does not decrypt with the cipher key in use (%1): "
                                           "it was encrypted with another key, or it is cut short "
                                           "or damaged");
    const QString notWholePadding = notOurs.arg("its padding is not whole");
    const QString noCount = notOurs.arg("its last piece ends in no pad count of at most 16");

    // The plaintext's last piece: only the last byte holds the pad count, so one file in
    // sixteen passes a reader that looks at that byte alone, and a count of 0 is no padding
    // to it. Sizes for the pad count alone, then for whole padding.
    const struct
    {
        const char *name;
        QByteArray lastPiece;
        int countOnly;
        int whole;
    } endings[] = {
        {"two bytes of padding", QByteArray(14, 'x') + QByteArray("\x02\x02", 2), 30, 30},
        {"sixteen bytes of padding", QByteArray(16, '\x10'), 16, 16},
        {"a count of five over one padding byte", QByteArray(15, 'x') + QByteArray("\x05", 1),
         27, -1},
        {"a count of sixteen over fifteen", QByteArray(15, '\x10').prepend('y'), 16, -1},
        {"a count of zero", QByteArray(15, 'x') + QByteArray(1, '\0'), 32, -1},
        {"a count of seventeen", QByteArray(16, '\x11'), -1, -1},
        {"a text's last byte", QByteArray(16, 'k'), -1, -1},
    };
    for (const auto &ending : endings) {
        const QByteArray content = endingIn(ending.lastPiece);
        const QByteArray plaintext = QByteArray(16, 'a') + ending.lastPiece;
        QTest::newRow(qPrintable(QStringLiteral("%1, pad count only").arg(ending.name)))
            << "file" << content << Padding::CountOnly << plaintext.left(ending.countOnly)
            << ending.countOnly
            << (ending.countOnly < 0 ? Refusal::BadPadding : Refusal::None)
            << (ending.countOnly < 0 ? noCount : QString());
        QTest::newRow(qPrintable(QStringLiteral("%1, whole padding").arg(ending.name)))
            << "file" << content << Padding::Whole << plaintext.left(ending.whole) << ending.whole
            << (ending.whole < 0 ? Refusal::BadPadding : Refusal::None)
            << (ending.whole < 0 ? notWholePadding : QString());
    }

    // 100 bytes of plaintext end in 12 bytes of padding; without them the last byte is 'a'.
    const QByteArray good = encrypted(QByteArray(100, 'a'));
    for (const Padding padding : {Padding::CountOnly, Padding::Whole}) {
        const char *mode = padding == Padding::Whole ? "whole padding" : "pad count only";
        QTest::newRow(qPrintable(QStringLiteral("empty file, %1").arg(mode)))
            << "file" << QByteArray() << padding << QByteArray() << -1 << Refusal::NotWholePieces
            << notWhole.arg(0);
        QTest::newRow(qPrintable(QStringLiteral("cut inside a piece, %1").arg(mode)))
            << "file" << good.left(good.size() - 5) << padding << QByteArray() << -1
            << Refusal::NotWholePieces
            << notWhole.arg(good.size() - 5);
        QTest::newRow(qPrintable(QStringLiteral("cut at a piece, %1").arg(mode)))
            << "file" << good.left(good.size() - 16) << padding << QByteArray() << -1
            << Refusal::BadPadding << (padding == Padding::Whole ? notWholePadding : noCount);
    }
    QTest::newRow("another key, whole padding")
        << "file" << encrypted(QByteArray(100, 'a'), OtherKey) << Padding::Whole << QByteArray()
        << -1 << Refusal::BadPadding << notWholePadding;

    for (const char *kind : {"missing", "folder", "pipe", "writing"}) {
        const bool noFile = std::strcmp(kind, "missing") == 0;
        const bool plain = std::strcmp(kind, "writing") == 0;
        // Opening a pipe waits for no writer.
        QTest::newRow(kind) << kind << QByteArray() << Padding::Whole << QByteArray() << -1
                            << (noFile || plain ? Refusal::Unreadable : Refusal::NotPlainFile)
                            << (noFile  ? "No such file or directory"
                                : plain ? "an encrypted file is only read"
                                        : "it is not a plain file");
    }
}

void TestDecryptedFile::judgesTheFileAsAsked()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(Padding, padding);
    QFETCH(QByteArray, plaintext);
    QFETCH(int, size);
    QFETCH(Refusal, refusal);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.enc"));
    if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind != "missing")
        QVERIFY(writeFile(path, content));

    DecryptedFile file(path, Iv, Key, padding);
    QCOMPARE(file.open(kind == "writing" ? QIODevice::ReadWrite : QIODevice::ReadOnly),
             size >= 0);
    QCOMPARE(file.refusal(), refusal);
    QCOMPARE(file.encryptedSize(), qint64(content.size()));
    if (size < 0) {
        QCOMPARE(file.errorString(), reason);
        QVERIFY(!file.isOpen());
        QCOMPARE(file.size(), qint64(0));
        return;
    }
    QCOMPARE(file.size(), qint64(size));
    QCOMPARE(file.readAll(), plaintext);
}

QTEST_GUILESS_MAIN(TestDecryptedFile)
#include "tst_decryptedfile.moc"
