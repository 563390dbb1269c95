/*
 * Checks Kestrix's file conversions from outside: each test writes inputs into a temporary
 * directory, runs encryptFile or decryptFile through convert(), then compares output bytes, file
 * positions, thrown text and logged messages. Expected ciphertext comes from encryptWith(), which
 * runs encryptDevice over memory buffers, so the file handling is measured against a path without
 * files. The cipher settings are looked up when a conversion or encryptConfigured() runs, so the
 * moment a test changes the environment matters. The two environment variables and the
 * interruption request belong to the whole process, and init() and cleanup() reset them between
 * tests.
 */
#include "ciphersettings.h"
#include "currentdirguard.h"
#include "encryptedformat.h"
#include "interruption.h"
#include "filesizelimit.h"
#include "kestrix.h"
#include "testfiles.h"

#include <QBuffer>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// Four words from 32 hex digits, most significant digit first.
void parseWords(const QString &hex, quint32 words[4])
{
    // Word i takes digits 8i to 8i + 7, so "000102030405..." gives 0x00010203, then 0x04050607.
    // Digits that are absent or not hex give 0 without an error, so callers check the length first
    // or pass a literal of 32 digits.
    for (int i = 0; i < 4; ++i)
        words[i] = hex.mid(8 * i, 8).toUInt(nullptr, 16);
}

// The answer includes the padding, so it is 1 to 16 bytes longer than `plain`. The IV comes before
// the key here and in encryptDevice; both have the same type, so the compiler would not notice a
// swap.
QByteArray encryptWith(const QByteArray &plain, const quint32 iv[4], const quint32 key[4])
{
    QBuffer source;
    source.setData(plain);
    source.open(QIODevice::ReadOnly);
    QBuffer destination;
    destination.open(QIODevice::WriteOnly);
    encryptDevice(&source, &destination, iv, key);
    return destination.data();
}

// The ciphertext of `plain` under the key and IV the program is configured with.
QByteArray encryptConfigured(const QByteArray &plain)
{
    CipherSettings settings;
    QString message;
    // A failed load is answered as readable text rather than an empty array, so a test that
    // compares against it fails instead of matching an empty result. The settings are loaded anew
    // on each call and follow the environment of that moment.
    if (!settings.load(&message))
        return QByteArray("<no settings: ") + message.toUtf8() + '>';
    return encryptWith(plain, settings.iv, settings.key);
}

// These must match the names CipherSettings looks up. A value set here takes the place of the one
// in kestrix.ini.
const char KeyVariable[] = "KESTRIX_CIPHER_KEY";
const char IvVariable[] = "KESTRIX_CIPHER_IV";

enum Direction { Encrypt, Decrypt };

// A new Kestrix for each call keeps state in the object from passing between an encryption and the
// decryption that follows. The files belong to the caller, who may hand them over closed or
// already open and finds them open after a success.
bool convert(Direction direction, QFile &source, QFile &destination)
{
    Kestrix kestrix;
    return direction == Encrypt ? kestrix.encryptFile(source, destination)
                                : kestrix.decryptFile(source, destination);
}

// Runs the conversion and answers the message it threw, or the empty text.
QString convertFailure(Direction direction, QFile &source, QFile &destination)
{
    // Only PackagingException is turned into text; another exception would leave the helper and
    // fail the test. The bool from convert() is dropped, so a conversion that answers false
    // without throwing gives the empty text too, and the comparison with the expected message then
    // fails.
    try {
        convert(direction, source, destination);
    } catch (const Kestrix::PackagingException &e) {
        return e.message();
    }
    return QString();
}

// A file that asks for an interruption once `after` bytes of it have been read, as a signal
// arriving in the middle of a large file would.
class InterruptingFile : public QFile
{
public:
    InterruptingFile(const QString &path, qint64 after)
        : QFile(path)
        , m_after(after)
    {
    }

protected:
    // QIODevice fetches a file's bytes through this virtual method, so the conversion needs no
    // knowledge of the subclass. With buffering, one call can fetch more than the reader asked
    // for, so the count may run ahead of what the conversion has consumed.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = QFile::readData(data, maxSize);
        // A failed read answers -1; counting it as 0 keeps the total from shrinking.
        m_read += qMax<qint64>(count, 0);
        // The total never falls, so once the threshold is reached the request is repeated on each
        // later read.
        if (m_read >= m_after)
            Interruption::request(0);
        return count;
    }

private:
    const qint64 m_after;
    // Counted over the life of the object; a seek or a reopening does not reset it.
    qint64 m_read = 0;
};

} // namespace

// Lets Direction be a column type for addColumn and QFETCH. The macro specialises a Qt template,
// so it has to stand at global scope, outside the unnamed namespace, and before the first use of
// the type in a table.
Q_DECLARE_METATYPE(Direction)

class TestKestrixFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this pair around each data row, not just around each test function, so rows
    // cannot influence one another through the environment.
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the test of the same name, which then runs once
    // per row.
    void roundTrip_data();
    void roundTrip();
    void overwritesLongerDestination_data();
    void overwritesLongerDestination();
    void openFilesKeepTheirPositions();
    void failures_data();
    void failures();
    void failedDecryptionKeepsWrittenPieces();
    void fullDestination_data();
    void fullDestination();
    void interruptionStopsALargeFile_data();
    void interruptionStopsALargeFile();
    void usesShippedSettings();
    void environmentOverridesSettingsFile();
    void badSettingWritesNothing_data();
    void badSettingWritesNothing();
};

void TestKestrixFiles::init()
{
    // Whatever the machine's environment holds, each test starts from the shipped file.
    qunsetenv(KeyVariable);
    qunsetenv(IvVariable);
}

// This also runs after a failed check has left the test early, so a bad key set by one row cannot
// reach the next. The interruption request outlives the InterruptingFile that made it and has to
// be cleared here.
void TestKestrixFiles::cleanup()
{
    qunsetenv(KeyVariable);
    qunsetenv(IvVariable);
    Interruption::clear();
}

void TestKestrixFiles::roundTrip_data()
{
    QTest::addColumn<int>("size");
    // The small sizes lie on and beside the 16-byte piece borders, where the padding changes
    // length. Of the long ones, 65541 ends 5 bytes into a piece, while 300000 is exactly 18750
    // pieces and so gets a whole piece of padding.
    for (int size : {0, 1, 15, 16, 17, 31, 32, 33, 65536 + 5, 300000})
        QTest::newRow(qPrintable(QString::number(size) + " bytes")) << size;
}

void TestKestrixFiles::roundTrip()
{
    QFETCH(int, size);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(size, 7);
    QVERIFY(writeFile(tmp.filePath("main.py"), plain));

    // Both files are passed closed, so the conversion has to open them itself.
    QFile source(tmp.filePath("main.py"));
    QFile encrypted(tmp.filePath("main.epy"));
    QVERIFY(convert(Encrypt, source, encrypted));
    // Padding is added even to whole pieces: 0 and 15 bytes give 16, 16 and 17 give 32, and 300000
    // gives 300016.
    const int cipherSize = 16 * (size / 16 + 1);
    // Both files stay open, each at the end of what was read or written.
    QVERIFY(source.isOpen());
    QVERIFY(encrypted.isOpen());
    QCOMPARE(source.pos(), qint64(size));
    QCOMPARE(encrypted.pos(), qint64(cipherSize));
    source.close();
    encrypted.close();

    const QByteArray cipher = readFile(tmp.filePath("main.epy"));
    QCOMPARE(cipher.size(), cipherSize);
    QVERIFY(cipher == encryptConfigured(plain));

    // Fresh QFile objects start closed at the beginning, so decryption depends on nothing but the
    // bytes on disk.
    QFile encryptedIn(tmp.filePath("main.epy"));
    QFile decrypted(tmp.filePath("back.py"));
    QVERIFY(convert(Decrypt, encryptedIn, decrypted));
    QVERIFY(encryptedIn.isOpen());
    QVERIFY(decrypted.isOpen());
    QCOMPARE(encryptedIn.pos(), qint64(cipherSize));
    // The position equals the plain size, not the cipher size, which shows that the padding was
    // never left in the output.
    QCOMPARE(decrypted.pos(), qint64(size));
    decrypted.close();
    QVERIFY(readFile(tmp.filePath("back.py")) == plain);
}

void TestKestrixFiles::overwritesLongerDestination_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::newRow("encrypt") << Encrypt;
    QTest::newRow("decrypt") << Decrypt;
}

void TestKestrixFiles::overwritesLongerDestination()
{
    QFETCH(Direction, direction);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(21, 7);
    const QByteArray input = direction == Encrypt ? plain : encryptConfigured(plain);
    const QByteArray expected = direction == Encrypt ? encryptConfigured(plain) : plain;
    QVERIFY(writeFile(tmp.filePath("input"), input));
    // The results are 32 bytes for encryption and 21 for decryption, so without truncation the
    // tail of these 1000 bytes would remain and the comparison would fail.
    QVERIFY(writeFile(tmp.filePath("output"), QByteArray(1000, 'x')));

    QFile source(tmp.filePath("input"));
    QFile destination(tmp.filePath("output"));
    QVERIFY(convert(direction, source, destination));
    destination.close();
    QVERIFY(readFile(tmp.filePath("output")) == expected);
}

// Files that are already open are treated differently from closed ones: the conversion starts at
// their current positions and does not truncate the destination. This lets a caller keep a header
// before the ciphertext.
void TestKestrixFiles::openFilesKeepTheirPositions()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(25, 7);
    // The 20 bytes from offset 5 on fill one piece and part of a second, hence 32 bytes of
    // ciphertext.
    const QByteArray cipher = encryptConfigured(plain.mid(5));
    QCOMPARE(cipher.size(), 32);

    // Encrypt from byte 5 of the source into the destination at byte 6, over older content.
    QVERIFY(writeFile(tmp.filePath("plain"), plain));
    QVERIFY(writeFile(tmp.filePath("cipher"), "HEADER" + QByteArray(100, 'z')));
    QFile source(tmp.filePath("plain"));
    QFile destination(tmp.filePath("cipher"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(source.seek(5));
    // ReadWrite matters here: WriteOnly alone would make QFile truncate the file and lose both the
    // header and the old tail.
    QVERIFY(destination.open(QIODevice::ReadWrite));
    QVERIFY(destination.seek(6));
    QVERIFY(convert(Encrypt, source, destination));
    QCOMPARE(source.pos(), qint64(25));
    QCOMPARE(destination.pos(), qint64(6 + 32));
    QVERIFY(destination.isOpen());
    destination.close();
    // Of the 106 bytes, 6 are the header, 32 are overwritten and the last 68 keep their old
    // content.
    QVERIFY(readFile(tmp.filePath("cipher")) == "HEADER" + cipher + QByteArray(100 - 32, 'z'));

    // And back: the ciphertext from byte 6 on is only the 32 bytes of the pieces, so the
    // source is cut to them first.
    QVERIFY(writeFile(tmp.filePath("cipher"), "HEADER" + cipher));
    // The file has 60 bytes. Decryption overwrites offsets 3 to 22 with 20 plain bytes, so "012"
    // stays in front and 37 old bytes stay behind.
    QVERIFY(writeFile(tmp.filePath("back"), "0123456789" + QByteArray(50, 'q')));
    QFile cipherIn(tmp.filePath("cipher"));
    QFile back(tmp.filePath("back"));
    QVERIFY(cipherIn.open(QIODevice::ReadOnly));
    QVERIFY(cipherIn.seek(6));
    QVERIFY(back.open(QIODevice::ReadWrite));
    QVERIFY(back.seek(3));
    QVERIFY(convert(Decrypt, cipherIn, back));
    QCOMPARE(cipherIn.pos(), qint64(6 + 32));
    QCOMPARE(back.pos(), qint64(3 + 20));
    back.close();
    QVERIFY(readFile(tmp.filePath("back")) == "012" + plain.mid(5) + QByteArray(60 - 23, 'q'));
}

void TestKestrixFiles::failures_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("debugLine");
    // The placeholders are needed because the temporary directory has a different name on each
    // run; failures() fills them in.
    QTest::addColumn<QString>("message"); // with <source> and <destination> as absolute paths
    QTest::addColumn<QString>("cause"); // the warning that says why, with the same names

    // The fixture holds: plain.py (100 bytes), empty.epy, short.epy (20 bytes), badpad.epy
    // (one piece whose last plaintext byte is 255), a directory dir, and nothing at missing.
    const QString openSourceToEncrypt = "Could not open source file <source> to encrypt.";
    const QString openDestinationToEncrypt =
        "Could not open destination file <destination> to encrypt.";
    const QString openSourceToDecrypt = "Could not open source file <source> to decrypt.";
    // Here the word "file" follows the path, unlike in the encrypting message. failures() compares
    // the whole text, so the order of the words counts.
    const QString openDestinationToDecrypt =
        "Could not open destination <destination> file to decrypt.";
    const QString decryptFailed = "Could not decrypt <source>";

    // The causes hold the system's English error texts, so these rows depend on the platform's
    // wording.
    QTest::newRow("encrypt: no source")
        << Encrypt << "missing" << "out.epy" << "" << openSourceToEncrypt
        << "Could not open <source>: No such file or directory";
    // The cause for a directory depends on how it is opened: this text for a source, "Is a
    // directory" for a destination.
    QTest::newRow("encrypt: source is a directory")
        << Encrypt << "dir" << "out.epy" << "" << openSourceToEncrypt
        << "Could not open <source>: file to open is a directory";
    QTest::newRow("encrypt: destination in missing directory")
        << Encrypt << "plain.py" << "missing/out.epy" << "" << openDestinationToEncrypt
        << "Could not open <destination>: No such file or directory";
    QTest::newRow("encrypt: destination is a directory")
        << Encrypt << "plain.py" << "dir" << "" << openDestinationToEncrypt
        << "Could not open <destination>: Is a directory";
    QTest::newRow("decrypt: no source")
        << Decrypt << "missing" << "out.py" << "" << openSourceToDecrypt
        << "Could not open <source>: No such file or directory";
    // short.epy could not be decrypted either, but the expected error is about the destination: it
    // must be opened before the content of the source is judged.
    QTest::newRow("decrypt: destination in missing directory")
        << Decrypt << "short.epy" << "missing/out.py" << "" << openDestinationToDecrypt
        << "Could not open <destination>: No such file or directory";
    QTest::newRow("decrypt: destination is a directory")
        << Decrypt << "short.epy" << "dir" << "" << openDestinationToDecrypt
        << "Could not open <destination>: Is a directory";
    // A file that is no encrypted file must not read as a damaged one: the warning says so.
    QTest::newRow("decrypt: empty file")
        << Decrypt << "empty.epy" << "out.py" << "bad pad size, avail: 0" << decryptFailed
        << "<source> is not an encrypted file: it is empty";
    // "avail" is the number of bytes left after the last whole piece: 20 - 16 = 4. For the empty
    // file it is 0.
    QTest::newRow("decrypt: not whole pieces")
        << Decrypt << "short.epy" << "out.py" << "bad pad size, avail: 4" << decryptFailed
        << "<source> is not an encrypted file: its 20 bytes are not a whole number of 16-byte "
           "blocks";
    QTest::newRow("decrypt: pad count over 16")
        << Decrypt << "badpad.epy" << "out.py" << "bad pad value: 255" << decryptFailed
        << "<source> is not an encrypted file for this key and IV: its last block does not end "
           "in a padding count of at most 16";
}

void TestKestrixFiles::failures()
{
    QFETCH(Direction, direction);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, debugLine);
    QFETCH(QString, message);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("plain.py"), randomBytes(100, 7)));
    QVERIFY(writeFile(tmp.filePath("empty.epy"), QByteArray()));
    QVERIFY(writeFile(tmp.filePath("short.epy"), randomBytes(20, 7)));
    // 16 plain bytes encrypt to two pieces, the second being padding only. Keeping just the first
    // makes byte 15, set to 255, the last one decrypted, and so it is read as the padding count.
    QByteArray padded = randomBytes(16, 7);
    padded[15] = char(255);
    QVERIFY(writeFile(tmp.filePath("badpad.epy"), encryptConfigured(padded).left(16)));
    QVERIFY(QDir(tmp.path()).mkdir("dir"));

    // Given by relative names; the messages carry the absolute paths.
    for (QString *text : {&message, &cause}) {
        text->replace("<source>", tmp.filePath(source));
        text->replace("<destination>", tmp.filePath(destination));
    }
    QString thrown;
    {
        // The guard's scope covers only the conversion, the one step that uses relative names; the
        // checks after it build absolute paths from tmp.
        const CurrentDirGuard guard;
        QVERIFY(QDir::setCurrent(tmp.path()));
        QFile sourceFile(source);
        QFile destinationFile(destination);
        if (!debugLine.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, qPrintable(debugLine));
        // ignoreMessage does more than silence the log: Qt Test fails the test if the announced
        // message never arrives. It must be called before the conversion that logs it.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(cause));
        thrown = convertFailure(direction, sourceFile, destinationFile);
    }

    QCOMPARE(thrown, message);
    // A source that cannot be opened leaves the destination untouched.
    if (message.contains("source file"))
        QVERIFY(!QFileInfo::exists(tmp.filePath(destination)));
}

void TestKestrixFiles::failedDecryptionKeepsWrittenPieces()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(40, 7);
    // Three pieces cut to two and a bit: the two whole pieces are written before the
    // broken end is noticed, and they stay.
    const QByteArray cipher = encryptConfigured(plain);
    QCOMPARE(cipher.size(), 48);
    QVERIFY(writeFile(tmp.filePath("cut.epy"), cipher.left(36)));

    QFile source(tmp.filePath("cut.epy"));
    QFile destination(tmp.filePath("out.py"));
    // 36 bytes are two whole pieces and 4 bytes over, hence "avail: 4".
    QTest::ignoreMessage(QtDebugMsg, "bad pad size, avail: 4");
    QCOMPARE(convertFailure(Decrypt, source, destination),
             "Could not decrypt " + tmp.filePath("cut.epy"));
    destination.close();
    // Callers therefore cannot take the presence of an output file as a sign of success: 32 of the
    // 40 plain bytes are there although the conversion threw.
    QVERIFY(readFile(tmp.filePath("out.py")) == plain.left(32));
}

void TestKestrixFiles::fullDestination_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<int>("size");
    // 0: the destination is /dev/full, where no byte fits. Otherwise it is a file of its own
    // and this process may write no file larger than that many bytes, so the write that
    // reaches the limit writes only part of its bytes, and the system says why only when the
    // rest is tried.
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("debugLine");
    QTest::addColumn<QString>("reason");

    // A small result sits in the file's buffer until it is flushed; a large one fails while
    // it is written.
    const QString full = QStringLiteral("No space left on device");
    const QString tooLarge = QStringLiteral("File too large");
    for (const int limit : {0, 50}) {
        const QString how = limit == 0 ? QStringLiteral("full disk, ")
                                        : QStringLiteral("size limit, ");
        const QString reason = limit == 0 ? full : tooLarge;
        // 100 plain bytes encrypt to 112, more than the limit of 50 yet few enough to wait in the
        // buffer. The debug line is empty because no write call fails, only the flush.
        QTest::newRow(qPrintable(how + "encrypt, fails on flush"))
            << Encrypt << 100 << limit << "" << reason;
        QTest::newRow(qPrintable(how + "encrypt, fails on write"))
            << Encrypt << 1024 * 1024 << limit << "error writing to encrypted file!" << reason;
        // The size is that of the plaintext in both directions; for decryption the input file is
        // its ciphertext, 112 bytes here.
        QTest::newRow(qPrintable(how + "decrypt, fails on flush"))
            << Decrypt << 100 << limit << "" << reason;
        QTest::newRow(qPrintable(how + "decrypt, fails on write"))
            << Decrypt << 1024 * 1024 << limit << "error writing to decrypted file!" << reason;
    }
}

void TestKestrixFiles::fullDestination()
{
    // The error text is the short one a damaged file gives too; the warning before it says
    // that the disk was full, and where.
    QFETCH(Direction, direction);
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(QString, debugLine);
    QFETCH(QString, reason);
    // Only the rows with limit 0 need the device; the others still run on a system without it.
    if (limit == 0 && !QFileInfo::exists("/dev/full"))
        QSKIP("this system has no /dev/full");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(size, 7);
    // The input has to be written before the size limit is set, as it is itself longer than 50
    // bytes.
    QVERIFY(writeFile(tmp.filePath("input"),
                      direction == Encrypt ? plain : encryptConfigured(plain)));

    QFile source(tmp.filePath("input"));
    QFile destination(limit == 0 ? QStringLiteral("/dev/full") : tmp.filePath("output"));
    if (!debugLine.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(debugLine));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Could not write %1: %2")
                                                      .arg(destination.fileName(), reason)));
    const QString expected = direction == Encrypt ? "Could not encrypt file %1"
                                                  : "Could not decrypt %1";
    QString thrown;
    {
        // An optional lets the limit exist only in the rows that ask for one, while its lifetime
        // still ends with this block. `thrown` is declared outside, so the comparison and its
        // report come after the limited section.
        std::optional<FileSizeLimit> sizeLimit;
        if (limit > 0) {
            sizeLimit.emplace(rlim_t(limit));
            QVERIFY(sizeLimit->isActive());
        }
        thrown = convertFailure(direction, source, destination);
    }
    QCOMPARE(thrown, expected.arg(tmp.filePath("input")));
}

void TestKestrixFiles::interruptionStopsALargeFile_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::newRow("encrypt") << Encrypt;
    QTest::newRow("decrypt") << Decrypt;
}

// An interruption in the middle of a large file stops the work between two of its chunks,
// long before the end, and says so.
void TestKestrixFiles::interruptionStopsALargeFile()
{
    QFETCH(Direction, direction);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // With 32 MiB of input and a request after 2 MiB, there is ample room between the interruption
    // and the end, whatever the buffering adds.
    const QByteArray plain(32 * 1024 * 1024, 'p');
    const QByteArray input = direction == Encrypt ? plain : encryptConfigured(plain);
    QVERIFY(writeFile(tmp.filePath("input"), input));

    InterruptingFile source(tmp.filePath("input"), 2 * 1024 * 1024);
    QFile destination(tmp.filePath("output"));
    const QString expected = direction == Encrypt ? "Could not encrypt file %1: %2"
                                                  : "Could not decrypt %1: %2";
    // The two-argument arg() fills both places in one pass, so a percent sign in the path cannot
    // be taken for a place to fill.
    QCOMPARE(convertFailure(direction, source, destination),
             expected.arg(tmp.filePath("input"), Interruption::message()));
    destination.close();
    // Half the input, about 16 MiB, is a loose bound: it proves an early stop without fixing the
    // chunk size.
    QVERIFY(QFileInfo(tmp.filePath("output")).size() < input.size() / 2);
}

// The test reads the ini file with QSettings and parses it with parseWords(), not with
// CipherSettings, so an error in how the program loads its settings shows up as different
// ciphertext.
void TestKestrixFiles::usesShippedSettings()
{
    // With the environment cleared, the values come from kestrix.ini beside the program.
    QSettings ini(QCoreApplication::applicationDirPath() + "/kestrix.ini", QSettings::IniFormat);
    const QString keyText = ini.value("cipher/key").toString();
    const QString ivText = ini.value("cipher/iv").toString();
    // parseWords() would turn absent digits into zeros, so the lengths are checked before it is
    // called.
    QCOMPARE(keyText.size(), 32);
    QCOMPARE(ivText.size(), 32);
    quint32 key[4];
    quint32 iv[4];
    parseWords(keyText, key);
    parseWords(ivText, iv);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(50, 7);
    QVERIFY(writeFile(tmp.filePath("plain"), plain));
    QFile source(tmp.filePath("plain"));
    QFile destination(tmp.filePath("cipher"));
    QVERIFY(convert(Encrypt, source, destination));
    destination.close();
    QVERIFY(readFile(tmp.filePath("cipher")) == encryptWith(plain, iv, key));
}

void TestKestrixFiles::environmentOverridesSettingsFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(70, 7);
    QVERIFY(writeFile(tmp.filePath("plain"), plain));
    // This has to come before the variables are set, because encryptConfigured() would pick up the
    // new values afterwards.
    const QByteArray withShipped = encryptConfigured(plain);

    const QString keyText = "000102030405060708090a0b0c0d0e0f";
    // The IV is in upper case and the key in lower case, so both spellings of hex digits are
    // covered.
    const QString ivText = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
    qputenv(KeyVariable, keyText.toLatin1());
    qputenv(IvVariable, ivText.toLatin1());
    quint32 key[4];
    quint32 iv[4];
    parseWords(keyText, key);
    parseWords(ivText, iv);

    QFile source(tmp.filePath("plain"));
    QFile encrypted(tmp.filePath("cipher"));
    QVERIFY(convert(Encrypt, source, encrypted));
    encrypted.close();
    const QByteArray cipher = readFile(tmp.filePath("cipher"));
    QVERIFY(cipher == encryptWith(plain, iv, key));
    // Shows that the variables had an effect: the same input gives other bytes than under the
    // shipped settings.
    QVERIFY(cipher != withShipped);

    QFile encryptedIn(tmp.filePath("cipher"));
    QFile back(tmp.filePath("back"));
    QVERIFY(convert(Decrypt, encryptedIn, back));
    back.close();
    QVERIFY(readFile(tmp.filePath("back")) == plain);
}

void TestKestrixFiles::badSettingWritesNothing_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");

    // This value has the right length of 32 and fails only for its two letters outside the hex
    // range. The next two rows have only hex digits but the wrong length, 16 and 34.
    QTest::newRow("encrypt, key not hex")
        << Encrypt << QByteArray(KeyVariable) << QByteArray("zz0102030405060708090a0b0c0d0e0f");
    QTest::newRow("encrypt, key too short") << Encrypt << QByteArray(KeyVariable)
                                            << QByteArray("0001020304050607");
    QTest::newRow("encrypt, IV too long")
        << Encrypt << QByteArray(IvVariable) << QByteArray("000102030405060708090a0b0c0d0e0f00");
    QTest::newRow("decrypt, key not hex")
        << Decrypt << QByteArray(KeyVariable) << QByteArray("zz0102030405060708090a0b0c0d0e0f");
    // The inserted space makes the text 33 characters long and leaves only seven digits in its
    // first eight characters.
    QTest::newRow("decrypt, IV with a word cut short")
        << Decrypt << QByteArray(IvVariable) << QByteArray("0001020 30405060708090a0b0c0d0e0f");
}

void TestKestrixFiles::badSettingWritesNothing()
{
    QFETCH(Direction, direction);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray plain = randomBytes(40, 7);
    // Encrypted while the settings are still valid; after the variable is set, encryptConfigured()
    // would answer its error text instead of ciphertext.
    QVERIFY(writeFile(tmp.filePath("input"),
                      direction == Encrypt ? plain : encryptConfigured(plain)));
    QVERIFY(writeFile(tmp.filePath("existing"), "keep me"));

    qputenv(variable.constData(), value);
    // The expected message is taken from CipherSettings itself, so the test requires the
    // conversion to pass it on unchanged without fixing its wording here.
    CipherSettings settings;
    QString expected;
    QVERIFY(!settings.load(&expected));
    QVERIFY(!expected.isEmpty());

    // Neither a new destination nor an existing one is opened, let alone written.
    QFile source(tmp.filePath("input"));
    QFile fresh(tmp.filePath("fresh"));
    QCOMPARE(convertFailure(direction, source, fresh), expected);
    QVERIFY(!fresh.isOpen());
    QVERIFY(!QFileInfo::exists(tmp.filePath("fresh")));

    QFile existing(tmp.filePath("existing"));
    QCOMPARE(convertFailure(direction, source, existing), expected);
    QVERIFY(!existing.isOpen());
    QCOMPARE(readFile(tmp.filePath("existing")), QByteArray("keep me"));

    // The message names the setting, never the value.
    QVERIFY2(expected.contains(QString::fromLatin1(variable)), qPrintable(expected));
    // The search ignores case, so a value repeated with its hex digits in the other case is found
    // as well.
    if (!value.isEmpty())
        QVERIFY2(!expected.contains(QString::fromLatin1(value), Qt::CaseInsensitive),
                 qPrintable(expected));
}

// The guiless main creates a QCoreApplication, which applicationDirPath() needs to find
// kestrix.ini, and requires no display.
QTEST_GUILESS_MAIN(TestKestrixFiles)
#include "tst_kestrix_files.moc"
