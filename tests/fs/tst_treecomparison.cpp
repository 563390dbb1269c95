/*
 * Checks the text that TreeComparison::firstDifference returns for two directory trees. Each row
 * builds an equal pair, applies its short text commands in turn to the actual side only, and then
 * compares; an empty text means no difference. Most of the rows plant several differences, and the
 * expected one is decided by the entries' place in the walk, not by the order of the commands. The
 * last test sets an interruption request, which outlives the slot until cleanup clears it.
 */
#include "interruption.h"
#include "testfiles.h"
#include "treecomparison.h"

#include <QtTest>

// The comparison of a working copy with what its package unpacked into: whichever thread
// reads which file, the difference reported is the first one in the walk's order.
class TestTreeComparison : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void firstDifference_data();
    void firstDifference();
    void interruptionStopsAtFirstFile();

private:
    // Two equal trees, expected/app and actual/app: `files` files f0000... of 100 bytes each,
    // sub/ with 20 small files and a file of 3 MiB, and a last file t; every file and
    // directory with the permissions 644 and 755.
    bool makeTrees(const QString &root, int files);
};

namespace {

const QFileDevice::Permissions FileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ReadOther;
const QFileDevice::Permissions DirMode = FileMode | QFileDevice::ExeOwner
                                         | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Applies one change to the tree below `app`: "byte <file> <offset>" inverts a byte,
// "append <file>" adds one, "add <file>", "remove <file>", "chmod <file>" (to 600) and
// "dir <file>" (a directory in the file's place).
bool change(const QString &app, const QString &what)
{
    // Splitting at every space means that a file name in a command cannot contain one. A missing
    // word comes back from value() as an empty string instead of being read out of range.
    const QStringList words = what.split(QLatin1Char(' '));
    const QString path = app + QLatin1Char('/') + words.value(1);
    const QString verb = words.value(0);
    if (verb == QLatin1String("byte")) {
        // ReadWrite keeps the existing content, where opening for writing alone would truncate the
        // file.
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.seek(words.value(2).toLongLong()))
            return false;
        char byte = 0;
        // getChar moves the position on by one, so the second seek goes back for putChar to
        // replace the byte just read and not its neighbour.
        if (!file.getChar(&byte) || !file.seek(words.value(2).toLongLong()))
            return false;
        // The complement differs from any byte, 00 becoming ff, so the change is certain whatever
        // the random content, and the size stays the same.
        return file.putChar(char(~byte));
    }
    if (verb == QLatin1String("append")) {
        QFile file(path);
        return file.open(QIODevice::Append) && file.write("x", 1) == 1;
    }
    if (verb == QLatin1String("add"))
        return writeFile(path, "added") && QFile::setPermissions(path, FileMode);
    if (verb == QLatin1String("remove"))
        return QFile::remove(path);
    if (verb == QLatin1String("chmod"))
        return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The file has to go first, since mkdir cannot take a name that is in use.
    if (verb == QLatin1String("dir"))
        return QFile::remove(path) && QDir().mkdir(path) && QFile::setPermissions(path, DirMode);
    // An unknown verb counts as a failure, so a mistyped row stops the test with the command as
    // its message.
    return false;
}

} // namespace

// Qt Test calls this slot after every test function and every data row, even a failed one, so an
// interruption request cannot reach the next comparison.
void TestTreeComparison::cleanup()
{
    Interruption::clear();
}

bool TestTreeComparison::makeTrees(const QString &root, int files)
{
    for (const QString &side : {QStringLiteral("expected"), QStringLiteral("actual")}) {
        const QString app = root + QLatin1Char('/') + side + QStringLiteral("/app");
        QMap<QString, QByteArray> tree;
        for (int i = 0; i < files; ++i) {
            // Padding to four digits makes the order by name the order by number: 7 gives f0007,
            // which sorts before f0010. This holds up to 9999 files.
            const QString name = QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0'));
            // The seed depends only on the file's number, so both sides get the same bytes while
            // the files differ among themselves.
            tree.insert(name, randomBytes(100, quint32(i)));
        }
        for (int i = 0; i < 20; ++i)
            tree.insert(QStringLiteral("sub/s%1").arg(i), randomBytes(10 + i, quint32(1000 + i)));
        tree.insert(QStringLiteral("t"), randomBytes(50, 7));
        if (!makeTree(app, tree) || !writeLargeFile(app + QStringLiteral("/sub/big"), 3, 9))
            return false;
        // Added only once the tree is on the disk, so that the loop below sets this file's
        // permissions too. Inserted earlier, the name would have gone to makeTree with empty
        // content.
        tree.insert(QStringLiteral("sub/big"), QByteArray());
        for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
            if (!QFile::setPermissions(app + QLatin1Char('/') + it.key(), FileMode))
                return false;
        }
        // Modes are set explicitly on both sides, so the umask has no influence on the permissions
        // compared.
        if (!QFile::setPermissions(app, DirMode) || !QFile::setPermissions(app + "/sub", DirMode))
            return false;
    }
    return true;
}

void TestTreeComparison::firstDifference_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("difference");

    // The first arg() fills %1 with the path and the second fills %2 with the offset, counted from
    // 0.
    const QString content = QStringLiteral("app/%1: its content differs from the packaged file "
                                           "at byte %2");
    QTest::newRow("same") << 60 << QStringList() << QString();
    QTest::newRow("last file only") << 60 << QStringList{"byte t 7"} << content.arg("t").arg(7);
    // Later files differ too, and another thread may well read them first.
    QTest::newRow("first of several contents")
        << 60 << QStringList{"byte t 1", "byte f0040 9", "byte sub/s5 1", "byte f0010 3"}
        << content.arg("f0010").arg(3);
    QTest::newRow("content before an extra entry")
        << 60 << QStringList{"add zz", "byte f0020 2"} << content.arg("f0020").arg(2);
    // The command for "a" comes second, but the name sorts before f0030 and so is reported first.
    QTest::newRow("extra entry before content")
        << 60 << QStringList{"byte f0030 2", "add a"}
        << "app/a is in the package but was not packaged";
    QTest::newRow("content before a missing entry below")
        << 60 << QStringList{"remove sub/s7", "byte f0001 0"} << content.arg("f0001").arg(0);
    // Entries below sub come before t, so the missing s7 wins over the changed content.
    QTest::newRow("missing entry below before content")
        << 60 << QStringList{"byte t 0", "remove sub/s7"}
        << "app/sub/s7 was packaged but is missing from the package";
    // The numbers are Qt's permission flags in hexadecimal, not octal modes: owner read and write
    // are 4000 and 2000, group read 40 and others' read 4. Mode 644 thus reads 6044, and 600 reads
    // 6000.
    QTest::newRow("permissions before content")
        << 60 << QStringList{"byte f0030 5", "chmod f0003"}
        << "app/f0003 has the permissions 6000 in the package but 6044 was packaged";
    QTest::newRow("content before a kind")
        << 60 << QStringList{"dir t", "byte f0002 4"} << content.arg("f0002").arg(4);
    QTest::newRow("kind") << 60 << QStringList{"dir t"}
                          << "app/t is a directory in the package but a file was packaged";
    // 2621441 is two and a half mebibytes (2621440) plus one, so the offset must be counted from
    // the start of the file and not from a block within it. The changes to t and zz come later in
    // the walk.
    QTest::newRow("third mebibyte of a large file")
        << 60 << QStringList{"add zz", "byte t 3", "byte sub/big 2621441"}
        << content.arg("sub/big").arg(2621441);
    // One byte appended to 100 gives 101. The message names the two sizes and no offset, and f0050
    // comes before the changed f0051.
    QTest::newRow("size") << 60 << QStringList{"byte f0051 0", "append f0050"}
                          << "app/f0050: it holds 101 bytes where 100 were packaged";
    // More files than wait for the threads at a time.
    QTest::newRow("many files")
        << 8300 << QStringList{"byte f8299 1", "byte f8200 2", "add zz"}
        << content.arg("f8200").arg(2);
}

void TestTreeComparison::firstDifference()
{
    QFETCH(int, files);
    QFETCH(QStringList, changes);
    QFETCH(QString, difference);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeTrees(tmp.path(), files));
    const QString expected = tmp.filePath("expected/app");
    const QString actual = tmp.filePath("actual/app");
    for (const QString &what : changes)
        QVERIFY2(change(actual, what), qPrintable(what));

    // The third argument is the name that the messages put before each path, as in app/f0010.
    QCOMPARE(TreeComparison::firstDifference(expected, actual, "app"), difference);
}

void TestTreeComparison::interruptionStopsAtFirstFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeTrees(tmp.path(), 60));
    // With a real difference in t, a comparison that ignored the request would report t instead of
    // the interruption.
    QVERIFY(change(tmp.filePath("actual/app"), "byte t 0"));

    Interruption::request(0);
    // f0000 is equal on both sides; it is named because it is the first file in the walk, where
    // the interruption takes effect.
    QCOMPARE(TreeComparison::firstDifference(tmp.filePath("expected/app"),
                                             tmp.filePath("actual/app"), "app"),
             "app/f0000: " + Interruption::message());
}

QTEST_GUILESS_MAIN(TestTreeComparison)
#include "tst_treecomparison.moc"
