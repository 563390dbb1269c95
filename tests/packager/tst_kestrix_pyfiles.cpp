#include "kestrix.h"

#include "packagefixture.h"

#include <QTemporaryDir>
#include <QtTest>

using Snapshot = QMap<QString, QByteArray>;

// Encryption of the Python sources of a tree in place, and back.
class TestKestrixPyFiles : public QObject
{
    Q_OBJECT

private slots:
    void encryptsTheTreeAndLeavesTheRestAlone();
    void decryptionRestoresTheSources();
    void convertedFileReplacesAnOldOne_data();
    void convertedFileReplacesAnOldOne();
    void singleFile();
    void collidingNamesConvertNothingInThatDirectory_data();
    void collidingNamesConvertNothingInThatDirectory();
    void failedFileEndsTheWalkAndKeepsItsSource();
    void unwritableOutputKeepsTheSource();
    void fullDiskKeepsTheSource_data();
    void fullDiskKeepsTheSource();
    void nothingToDo_data();
    void nothingToDo();
};

void TestKestrixPyFiles::encryptsTheTreeAndLeavesTheRestAlone()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    const QString outside = tmp.filePath("outside");
    QVERIFY(writeFile(app + "/main.py", "print('main')\n"));
    QVERIFY(writeFile(app + "/main.pyc", "compiled"));
    QVERIFY(writeFile(app + "/Cache.PYC", "compiled too"));
    QVERIFY(writeFile(app + "/Main2.PY", "print('upper')\n"));
    QVERIFY(writeFile(app + "/a.b.py", "print('dotted')\n"));
    QVERIFY(writeFile(app + "/lib/util.py", QByteArray(1000, 'u')));
    QVERIFY(writeFile(app + "/lib/deeper/empty.py", ""));
    QVERIFY(writeFile(app + "/README.txt", "read me"));
    QVERIFY(writeFile(app + "/notes.py.txt", "not python"));
    QVERIFY(writeFile(app + "/.hidden.py", "hidden"));
    QVERIFY(writeFile(app + "/.hiddendir/x.py", "hidden dir"));
    QVERIFY(QDir().mkpath(app + "/emptydir"));
    QVERIFY(writeFile(outside + "/target.py", "elsewhere"));
    QVERIFY(writeFile(outside + "/dir/y.py", "elsewhere too"));
    QVERIFY(QFile::link(outside + "/target.py", app + "/link.py"));
    QVERIFY(QFile::link(outside + "/dir", app + "/linkdir"));
    const Snapshot outsideBefore = snapshot(outside);

    Kestrix engine;
    engine.encryptPyFiles(app);

    Snapshot expected;
    expected.insert("README.txt", "read me");
    expected.insert("notes.py.txt", "not python");
    expected.insert(".hidden.py", "hidden");
    expected.insert(".hiddendir", "dir");
    expected.insert(".hiddendir/x.py", "hidden dir");
    expected.insert("emptydir", "dir");
    expected.insert("lib", "dir");
    expected.insert("lib/deeper", "dir");
    expected.insert("link.py", "link -> " + (outside + "/target.py").toUtf8());
    expected.insert("linkdir", "link -> " + (outside + "/dir").toUtf8());
    Snapshot after = snapshot(app);
    const QStringList encrypted{"main.epy", "Main2.epy", "a.epy", "lib/util.epy",
                                "lib/deeper/empty.epy"};
    for (const QString &name : encrypted) {
        QVERIFY2(after.contains(name), qPrintable(name));
        after.remove(name);
    }
    QCOMPARE(after, expected);
    QCOMPARE(snapshot(outside), outsideBefore);

    QCOMPARE(PackageFixture::decrypted(app + "/main.epy"), QByteArray("print('main')\n"));
    QCOMPARE(PackageFixture::decrypted(app + "/Main2.epy"), QByteArray("print('upper')\n"));
    QCOMPARE(PackageFixture::decrypted(app + "/a.epy"), QByteArray("print('dotted')\n"));
    QCOMPARE(PackageFixture::decrypted(app + "/lib/util.epy"), QByteArray(1000, 'u'));
    QCOMPARE(PackageFixture::decrypted(app + "/lib/deeper/empty.epy"), QByteArray());
    QCOMPARE(QFileInfo(app + "/lib/deeper/empty.epy").size(), 16);
}

void TestKestrixPyFiles::decryptionRestoresTheSources()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/main.py", "import lib.util\n"));
    QVERIFY(writeFile(app + "/lib/util.py", QByteArray(4096 + 5, 'x')));
    QVERIFY(writeFile(app + "/lib/ü ñ/spaced name.py", "# ü\n"));
    QVERIFY(writeFile(app + "/lib/data.bin", QByteArray("\0\1\2", 3)));
    QVERIFY(writeFile(app + "/lib/old.pyc", "compiled"));
    QVERIFY(QDir().mkpath(app + "/empty"));
    Snapshot original = snapshot(app);
    original.remove("lib/old.pyc");

    Kestrix engine;
    engine.encryptPyFiles(app);
    QVERIFY(QFileInfo::exists(app + "/lib/ü ñ/spaced name.epy"));
    engine.decryptPyFiles(app);
    QCOMPARE(snapshot(app), original);
}

void TestKestrixPyFiles::convertedFileReplacesAnOldOne_data()
{
    QTest::addColumn<bool>("encrypting");
    QTest::newRow("encrypt over an old .epy") << true;
    QTest::newRow("decrypt over an old .py") << false;
}

void TestKestrixPyFiles::convertedFileReplacesAnOldOne()
{
    QFETCH(bool, encrypting);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("app");
    const QByteArray source = "print('new and longer than the old file ' * 3)\n";
    Kestrix engine;
    if (encrypting) {
        QVERIFY(writeFile(dir + "/main.py", source));
        QVERIFY(writeFile(dir + "/main.epy", QByteArray(5000, 'o')));
        engine.encryptPyFiles(dir);
        QVERIFY(!QFileInfo::exists(dir + "/main.py"));
        QCOMPARE(PackageFixture::decrypted(dir + "/main.epy"), source);
    } else {
        QVERIFY(writeFile(dir + "/x.py", source));
        engine.encryptPyFiles(dir);
        QVERIFY(writeFile(dir + "/x.py", QByteArray(5000, 'o')));
        engine.decryptPyFiles(dir);
        QVERIFY(!QFileInfo::exists(dir + "/x.epy"));
        QCOMPARE(readFile(dir + "/x.py"), source);
    }
}

void TestKestrixPyFiles::singleFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("tool.v2.py"), "print(2)\n"));
    QVERIFY(writeFile(tmp.filePath("other.py"), "untouched"));
    Kestrix engine;
    QFile file(tmp.filePath("tool.v2.py"));
    engine.encryptPyFile(file);
    QVERIFY(!QFileInfo::exists(tmp.filePath("tool.v2.py")));
    QCOMPARE(PackageFixture::decrypted(tmp.filePath("tool.epy")), QByteArray("print(2)\n"));
    QCOMPARE(readFile(tmp.filePath("other.py")), QByteArray("untouched"));
}

void TestKestrixPyFiles::collidingNamesConvertNothingInThatDirectory_data()
{
    QTest::addColumn<bool>("encrypting");
    QTest::addColumn<QString>("subdir"); // where the colliding pair lies
    QTest::newRow("encrypt, top directory") << true << "";
    QTest::newRow("encrypt, subdirectory") << true << "sub/";
    QTest::newRow("decrypt, top directory") << false << "";
    QTest::newRow("decrypt, subdirectory") << false << "sub/";
}

void TestKestrixPyFiles::collidingNamesConvertNothingInThatDirectory()
{
    QFETCH(bool, encrypting);
    QFETCH(QString, subdir);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    const QString from = encrypting ? ".py" : ".epy";
    const QString to = encrypting ? ".epy" : ".py";
    QVERIFY(writeFile(app + "/other.py", "print('other')\n"));
    Kestrix engine;
    if (!encrypting)
        engine.encryptPyFiles(app); // other.py -> other.epy, to be decrypted below
    const QString pair = app + "/" + subdir;
    QVERIFY(writeFile(pair + "a.b" + from, "first"));
    QVERIFY(writeFile(pair + "a.c" + from, "second"));
    QVERIFY(writeFile(pair + "z" + from, "would be converted"));
    QVERIFY(writeFile(pair + "old.pyc", "compiled"));
    const Snapshot pairBefore = snapshot(pair);

    try {
        if (encrypting)
            engine.encryptPyFiles(app);
        else
            engine.decryptPyFiles(app);
        QFAIL("the colliding names were converted");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not %1 %2 and %3: both would become %4")
                                  .arg(encrypting ? "encrypt" : "decrypt", pair + "a.b" + from,
                                       pair + "a.c" + from, pair + "a" + to));
    }
    const Snapshot pairAfter = snapshot(pair);
    if (!subdir.isEmpty()) {
        // The parent's own files were done before the walk reached the subdirectory.
        QVERIFY(QFileInfo::exists(app + "/other" + to));
        QVERIFY(!QFileInfo::exists(app + "/other" + from));
    }
    QCOMPARE(pairAfter.keys(), pairBefore.keys());
    QCOMPARE(pairAfter, pairBefore);
}

void TestKestrixPyFiles::failedFileEndsTheWalkAndKeepsItsSource()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/a.py", "print('a')\n"));
    QVERIFY(writeFile(app + "/c.py", "print('c')\n"));
    QVERIFY(writeFile(app + "/sub/d.py", "print('d')\n"));
    Kestrix engine;
    engine.encryptPyFiles(app);
    // 20 bytes: not a whole number of blocks.
    QVERIFY(writeFile(app + "/b.epy", QByteArray(20, 'b')));

    QTest::ignoreMessage(QtDebugMsg, "bad pad size, avail: 4");
    try {
        engine.decryptPyFiles(app);
        QFAIL("a broken file was decrypted");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not decrypt %1").arg(app + "/b.epy"));
    }
    QCOMPARE(readFile(app + "/a.py"), QByteArray("print('a')\n"));
    QVERIFY(!QFileInfo::exists(app + "/a.epy"));
    QCOMPARE(readFile(app + "/b.epy"), QByteArray(20, 'b'));
    QVERIFY(QFileInfo::exists(app + "/c.epy"));
    QVERIFY(!QFileInfo::exists(app + "/c.py"));
    QVERIFY(QFileInfo::exists(app + "/sub/d.epy"));
    QVERIFY(!QFileInfo::exists(app + "/sub/d.py"));
}

void TestKestrixPyFiles::unwritableOutputKeepsTheSource()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/main.py", "print('main')\n"));
    QVERIFY(QDir().mkpath(app + "/main.epy")); // a directory where the output would go

    Kestrix engine;
    try {
        engine.encryptPyFiles(app);
        QFAIL("encrypted into a directory");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not open destination file %1 to encrypt.")
                                  .arg(app + "/main.epy"));
    }
    QCOMPARE(readFile(app + "/main.py"), QByteArray("print('main')\n"));
}

void TestKestrixPyFiles::fullDiskKeepsTheSource_data()
{
    QTest::addColumn<bool>("encrypting");
    QTest::newRow("encrypt") << true;
    QTest::newRow("decrypt") << false;
}

void TestKestrixPyFiles::fullDiskKeepsTheSource()
{
    // The converted file is written to a device that accepts no data; the source must stay.
    QFETCH(bool, encrypting);
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/main.py", "print('main')\n"));
    Kestrix engine;
    if (!encrypting) {
        engine.encryptPyFiles(app);
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), app + "/main.py"));
    } else {
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), app + "/main.epy"));
    }
    const QString source = app + (encrypting ? "/main.py" : "/main.epy");
    const QByteArray sourceBytes = readFile(source);

    try {
        if (encrypting)
            engine.encryptPyFiles(app);
        else
            engine.decryptPyFiles(app);
        QFAIL("a full disk went unnoticed");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), encrypting ? QStringLiteral("Could not encrypt file %1").arg(source)
                                         : QStringLiteral("Could not decrypt %1").arg(source));
    }
    QCOMPARE(readFile(source), sourceBytes);
}

void TestKestrixPyFiles::nothingToDo_data()
{
    QTest::addColumn<QString>("path"); // relative to the fixture
    QTest::newRow("missing path") << "missing";
    QTest::newRow("a file, not a directory") << "tree/main.txt";
    QTest::newRow("tree without Python") << "tree";
    QTest::newRow("empty directory") << "tree/empty";
}

void TestKestrixPyFiles::nothingToDo()
{
    QFETCH(QString, path);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("tree/main.txt"), "text"));
    QVERIFY(writeFile(tmp.filePath("tree/sub/data.pyx"), "not python"));
    QVERIFY(QDir().mkpath(tmp.filePath("tree/empty")));
    const Snapshot before = snapshot(tmp.path());
    Kestrix engine;
    engine.encryptPyFiles(tmp.filePath(path));
    engine.decryptPyFiles(tmp.filePath(path));
    QCOMPARE(snapshot(tmp.path()), before);
}

QTEST_GUILESS_MAIN(TestKestrixPyFiles)
#include "tst_kestrix_pyfiles.moc"
