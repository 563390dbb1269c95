/*
 * Tests how the cipher key and IV are loaded from two environment variables or the [cipher] group
 * of an INI file, each as 32 hex digits that become four 32-bit words. Two tests go through
 * CipherSettings::load and the settings file beside the test program; the table-driven ones give
 * CipherSettingsReader::load a path in a temporary folder. The expected words come from small
 * helpers here, so a parsing mistake in the program is not repeated in the expectation. The
 * environment belongs to the whole process, so both variables are cleared before and after every
 * test row.
 */
#include "ciphersettings.h"
#include "ciphersettingsreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

namespace {

const char *const KeyVariable = "KESTRIX_CIPHER_KEY";
const char *const IvVariable = "KESTRIX_CIPHER_IV";

// The key's letters are lower case and the IV's upper case, so both forms get parsed. The bytes of
// a word all differ, so a word read in the wrong byte order cannot compare equal.
const QString KeyText = QStringLiteral("00112233445566778899aabbccddeeff");
const QString IvText = QStringLiteral("F0E1D2C3B4A5968778695A4B3C2D1E0F");

// Words from 32 hex digits, each group of 8 most significant first, read independently of
// the program's own parser.
QVector<quint32> wordsOf(const QString &hex)
{
    // fromHex skips characters that are not hex digits, so this does not validate; a text from a
    // file has its length checked by the caller first.
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    QVector<quint32> words;
    // An incomplete last group would be left out. 32 digits give 16 bytes and words at offsets 0,
    // 4, 8 and 12; "00112233" becomes 0x00112233.
    for (int i = 0; i + 4 <= bytes.size(); i += 4)
        words << qFromBigEndian<quint32>(bytes.constData() + i);
    return words;
}

// The parameter is really a pointer, so the caller must pass at least four words. The copy lets
// QCOMPARE compare the words themselves instead of two addresses.
QVector<quint32> toVector(const quint32 words[4])
{
    return {words[0], words[1], words[2], words[3]};
}

// The value of one entry of the [cipher] group, read line by line.
QString iniValue(const QString &path, const QString &name)
{
    QFile file(path);
    // An unreadable file and a missing entry both give a null string; the callers' check for 32
    // characters turns either into a failure.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool inCipher = false;
    while (!file.atEnd()) {
        // Trimming also removes the line end that readLine keeps, without which the comparison
        // with "[cipher]" would fail.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inCipher = line == QLatin1String("[cipher]");
        else if (inCipher && line.startsWith(name + QLatin1Char('=')))
            return line.mid(name.size() + 1).trimmed();
    }
    return QString();
}

} // namespace

// Qt Test runs the private slots as tests and calls init and cleanup around each row that a _data
// slot supplies.
class TestCipherSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void shippedFileWithEnvironmentCleared();
    void environmentOverridesFile();
    void validValues_data();
    void validValues();
    void failures_data();
    void failures();
};

// A variable inherited from the shell that starts the tests would override the file and change the
// results.
void TestCipherSettings::init()
{
    qunsetenv(KeyVariable);
    qunsetenv(IvVariable);
}

// A failed QVERIFY or QCOMPARE returns from the test at once, so unsetting the variables at the
// end of a test would not be enough; cleanup still runs then.
void TestCipherSettings::cleanup()
{
    qunsetenv(KeyVariable);
    qunsetenv(IvVariable);
}

// The build puts the repository's kestrix.ini beside the programs.
void TestCipherSettings::shippedFileWithEnvironmentCleared()
{
    QCOMPARE(CipherSettings::settingsFilePath(),
             QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("kestrix.ini"));
    // __FILE__ lies in tests/crypto, so two folders up is the repository's root. The expectation
    // comes from the repository's file and not from the copy beside the program, so an outdated
    // copy fails here.
    const QString repositoryFile =
        QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(
            "../../config/kestrix.ini");
    const QString key = iniValue(repositoryFile, "key");
    const QString iv = iniValue(repositoryFile, "iv");
    // Checked before the words are compared, because iniValue reports a missing entry only by an
    // empty text.
    QCOMPARE(key.size(), 32);
    QCOMPARE(iv.size(), 32);

    CipherSettings settings;
    QString message;
    QVERIFY2(settings.load(&message), qPrintable(message));
    QCOMPARE(toVector(settings.key), wordsOf(key));
    QCOMPARE(toVector(settings.iv), wordsOf(iv));
}

void TestCipherSettings::environmentOverridesFile()
{
    // Taken from the file that load falls back on, as the first half of this test expects the IV
    // from there.
    const QString shippedIv = iniValue(CipherSettings::settingsFilePath(), "iv");
    QCOMPARE(shippedIv.size(), 32);

    // Each value on its own: the other one still comes from the file.
    qputenv(KeyVariable, KeyText.toLatin1());
    CipherSettings settings;
    QString message;
    QVERIFY2(settings.load(&message), qPrintable(message));
    // The words are written out here, which fixes the byte order without relying on wordsOf.
    QCOMPARE(toVector(settings.key),
             QVector<quint32>({0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}));
    QCOMPARE(toVector(settings.iv), wordsOf(shippedIv));

    // The key variable is still set, so now both values have a variable. The same object is loaded
    // again, and the IV from the file must be replaced.
    qputenv(IvVariable, IvText.toLatin1());
    QVERIFY2(settings.load(&message), qPrintable(message));
    QCOMPARE(toVector(settings.iv),
             QVector<quint32>({0xF0E1D2C3, 0xB4A59687, 0x78695A4B, 0x3C2D1E0F}));
}

void TestCipherSettings::validValues_data()
{
    QTest::addColumn<QByteArray>("fileText");
    QTest::newRow("plain") << QByteArray("[cipher]\nkey=" + KeyText.toLatin1() + "\niv="
                                         + IvText.toLatin1() + "\n");
    // The key of group [other] is not hexadecimal, so a reader that ignored groups would fail on
    // it. Blanks and a tab around the values must not count as digits.
    QTest::newRow("blanks and other groups")
        << QByteArray("; comment\n[other]\nkey=zz\n[cipher]\nkey = " + KeyText.toLatin1()
                      + "  \niv=\t" + IvText.toLatin1() + "\n");
}

void TestCipherSettings::validValues()
{
    QFETCH(QByteArray, fileText);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("kestrix.ini");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(fileText), qint64(fileText.size()));
    // Closing writes out what QFile still buffers, before the loader opens the same path.
    file.close();

    CipherSettings settings;
    QString message;
    QVERIFY2(CipherSettingsReader::load(path, settings, &message), qPrintable(message));
    QCOMPARE(toVector(settings.key), wordsOf(KeyText));
    QCOMPARE(toVector(settings.iv), wordsOf(IvText));
}

void TestCipherSettings::failures_data()
{
    QTest::addColumn<QByteArray>("keyVariable"); // null: not set
    QTest::addColumn<QByteArray>("ivVariable");
    QTest::addColumn<QByteArray>("fileText"); // null: no file
    QTest::addColumn<QString>("message");     // %1: the settings file

    const QByteArray key = KeyText.toLatin1();
    const QByteArray iv = IvText.toLatin1();
    // Null, unlike an empty array: failures() leaves the variable unset or the file uncreated for
    // a null value.
    const QByteArray none;

    // Both values are missing here, yet the message is about the key: it is judged before the IV.
    QTest::newRow("no file")
        << none << none << none
        << "The cipher key is not set: the environment variable KESTRIX_CIPHER_KEY is not "
           "set and the settings file %1 does not exist.";
    QTest::newRow("no file, key from the environment")
        << key << none << none
        << "The cipher IV is not set: the environment variable KESTRIX_CIPHER_IV is not set "
           "and the settings file %1 does not exist.";
    // A FIFO or a folder in the file's place is named as what it is, and a FIFO is never
    // opened (which would wait for a writer for ever).
    QTest::newRow("a FIFO in the file's place")
        << none << none << QByteArray("<fifo>")
        << "The cipher key is not set: the environment variable KESTRIX_CIPHER_KEY is not "
           "set and the settings file %1 is not a regular file.";
    QTest::newRow("a folder in the file's place")
        << none << none << QByteArray("<folder>")
        << "The cipher key is not set: the environment variable KESTRIX_CIPHER_KEY is not "
           "set and the settings file %1 is not a regular file.";
    QTest::newRow("no key entry")
        << none << none << QByteArray("[cipher]\niv=" + iv + "\n")
        << "The cipher key is not set: the environment variable KESTRIX_CIPHER_KEY is not "
           "set and the settings file %1 has no entry key of group [cipher].";
    // The entry stands before any group header, so it does not belong to [cipher].
    QTest::newRow("iv outside the group")
        << none << none << QByteArray("iv=" + iv + "\n[cipher]\nkey=" + key + "\n")
        << "The cipher IV is not set: the environment variable KESTRIX_CIPHER_IV is not set "
           "and the settings file %1 has no entry iv of group [cipher].";
    QTest::newRow("key of 31 digits")
        << none << none << QByteArray("[cipher]\nkey=" + key.left(31) + "\niv=" + iv + "\n")
        << "The cipher key in the entry key of group [cipher] of the settings file %1 is "
           "malformed: it must be 32 hexadecimal digits.";
    // The text still has 32 characters, so a check of the length alone would accept it.
    QTest::newRow("key with a letter beyond F")
        << none << none
        << QByteArray("[cipher]\nkey=" + key.left(31) + "G\niv=" + iv + "\n")
        << "The cipher key in the entry key of group [cipher] of the settings file %1 is "
           "malformed: it must be 32 hexadecimal digits.";
    // All 32 digits are present; the comma between the two halves is enough to refuse the value.
    QTest::newRow("iv with a comma")
        << none << none
        << QByteArray("[cipher]\nkey=" + key + "\niv=" + iv.left(16) + "," + iv.mid(16) + "\n")
        << "The cipher IV in the entry iv of group [cipher] of the settings file %1 is "
           "malformed: it must be 32 hexadecimal digits.";
    QTest::newRow("iv with a 0x prefix")
        << none << none << QByteArray("[cipher]\nkey=" + key + "\niv=0x" + iv + "\n")
        << "The cipher IV in the entry iv of group [cipher] of the settings file %1 is "
           "malformed: it must be 32 hexadecimal digits.";
    // A variable that is set but empty counts as set: it is malformed, and the good key in the
    // file is not used instead.
    QTest::newRow("empty key in the environment")
        << QByteArray("") << none << QByteArray("[cipher]\nkey=" + key + "\niv=" + iv + "\n")
        << "The cipher key in the environment variable KESTRIX_CIPHER_KEY is malformed: it "
           "must be 32 hexadecimal digits.";
    // The file holds a good IV, so this row also shows that a malformed variable does not fall
    // back on the file.
    QTest::newRow("iv of 33 digits in the environment")
        << none << QByteArray(iv + "0") << QByteArray("[cipher]\nkey=" + key + "\niv=" + iv)
        << "The cipher IV in the environment variable KESTRIX_CIPHER_IV is malformed: it "
           "must be 32 hexadecimal digits.";
}

// Every failure names the setting and where it was looked for, and never the value.
void TestCipherSettings::failures()
{
    QFETCH(QByteArray, keyVariable);
    QFETCH(QByteArray, ivVariable);
    QFETCH(QByteArray, fileText);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("kestrix.ini");
    // The two marker texts stand for something other than a file at the path; other non-null text
    // is written as the file's content.
    if (fileText == "<fifo>") {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (fileText == "<folder>") {
        QVERIFY(QDir().mkdir(path));
    } else if (!fileText.isNull()) {
        // The file is closed at the end of this block, so its content is on disk before load runs.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(fileText), qint64(fileText.size()));
    }
    if (!keyVariable.isNull())
        qputenv(KeyVariable, keyVariable);
    if (!ivVariable.isNull())
        qputenv(IvVariable, ivVariable);

    CipherSettings settings;
    QString error;
    QVERIFY(!CipherSettingsReader::load(path, settings, &error));
    // Messages about a variable hold no %1, and QString::arg would warn about a missing place
    // marker.
    QCOMPARE(error, message.contains("%1") ? message.arg(path) : message);
    // The first eight digits are enough to find a value that leaked into the message, in either
    // letter case, even when the row cut or extended its end.
    QVERIFY(!error.contains(KeyText.left(8), Qt::CaseInsensitive));
    QVERIFY(!error.contains(IvText.left(8), Qt::CaseInsensitive));
    // A failure leaves neither value behind, even when only one was at fault: in the row "iv with
    // a comma" the key is valid and still must not appear in the settings.
    QCOMPARE(toVector(settings.key), QVector<quint32>({0, 0, 0, 0}));
    QCOMPARE(toVector(settings.iv), QVector<quint32>({0, 0, 0, 0}));
}

QTEST_GUILESS_MAIN(TestCipherSettings)
#include "tst_ciphersettings.moc"
