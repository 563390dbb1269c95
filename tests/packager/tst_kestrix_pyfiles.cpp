#include "kestrix.h"

#include "filesizelimit.h"
#include "packagefixture.h"
#include "rawnames.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

using Snapshot = QMap<QString, QByteArray>;

// Encryption of the Python sources of a tree in place, and back.
class TestKestrixPyFiles : public QObject
{
    Q_OBJECT

private slots:
    // The methods tested fall into two groups: encryptPyFiles and decryptPyFiles walk a directory,
    // while encryptPyFile takes one named file. The walk passes over what it does not handle; the
    // call for one file has to report it.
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
    void neverWritesThroughALink_data();
    void neverWritesThroughALink();
    void neverLosesASource_data();
    void neverLosesASource();
    void permissionsTravelWithTheSource_data();
    void permissionsTravelWithTheSource();
    void namesThatAreNotTextFailTheWalk_data();
    void namesThatAreNotTextFailTheWalk();
    void otherNamesThatAreNotTextStay();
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
    // The extensions are matched whatever their case: this file goes like main.pyc, and Main2.PY
    // below is encrypted, keeping the capital letter of its base name.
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
    // Both links lead to Python sources outside the tree. Following them would encrypt files that
    // are not part of the app, which the snapshot of outside would show.
    QVERIFY(QFile::link(outside + "/target.py", app + "/link.py"));
    QVERIFY(QFile::link(outside + "/dir", app + "/linkdir"));
    const Snapshot outsideBefore = snapshot(outside);

    Kestrix engine;
    engine.encryptPyFiles(app);

    // The fixture records a directory as "dir" and a link as "link -> " with its target, so a link
    // replaced by a copy of its file would not match. The compiled files are absent from the list
    // because encryption deletes them.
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
    // The encrypted files are taken out once they are known to exist, because their bytes are
    // checked by decrypting them below. What is left has to match exactly, so a source that stayed
    // behind would fail the comparison.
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
    // The padding always adds at least one byte, so a source of 0 bytes becomes one full block of
    // 16 bytes. The .epy file of an empty source is therefore not empty itself.
    QCOMPARE(QFileInfo(app + "/lib/deeper/empty.epy").size(), 16);
}

void TestKestrixPyFiles::decryptionRestoresTheSources()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/main.py", "import lib.util\n"));
    // 4101 bytes are 256 blocks of 16 and 5 bytes more, so the last block is partly padding, which
    // decryption has to remove again.
    QVERIFY(writeFile(app + "/lib/util.py", QByteArray(4096 + 5, 'x')));
    QVERIFY(writeFile(app + "/lib/ü ñ/spaced name.py", "# ü\n"));
    QVERIFY(writeFile(app + "/lib/data.bin", QByteArray("\0\1\2", 3)));
    QVERIFY(writeFile(app + "/lib/old.pyc", "compiled"));
    QVERIFY(QDir().mkpath(app + "/empty"));
    Snapshot original = snapshot(app);
    // Encrypting deletes the compiled file and decrypting cannot bring it back. The other names
    // here have a single dot, so their base names lose nothing and the trees can be compared as a
    // whole.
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
        // A source beside its encrypted form is ambiguous: decryption refuses it and
        // changes neither.
        QVERIFY(writeFile(dir + "/x.py", QByteArray(5000, 'o')));
        const QByteArray encrypted = readFile(dir + "/x.epy");
        QVERIFY_EXCEPTION_THROWN(engine.decryptPyFiles(dir), Kestrix::PackagingException);
        QCOMPARE(readFile(dir + "/x.epy"), encrypted);
        QCOMPARE(readFile(dir + "/x.py"), QByteArray(5000, 'o'));
    }
}

void TestKestrixPyFiles::singleFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("tool.v2.py"), "print(2)\n"));
    QVERIFY(writeFile(tmp.filePath("other.py"), "untouched"));
    Kestrix engine;
    // The engine takes the file as a QFile that has not been opened. The output drops everything
    // after the first dot of the name, so tool.v2.py becomes tool.epy.
    QFile file(tmp.filePath("tool.v2.py"));
    engine.encryptPyFile(file);
    QVERIFY(!QFileInfo::exists(tmp.filePath("tool.v2.py")));
    QCOMPARE(PackageFixture::decrypted(tmp.filePath("tool.epy")), QByteArray("print(2)\n"));
    QCOMPARE(readFile(tmp.filePath("other.py")), QByteArray("untouched"));
}

void TestKestrixPyFiles::collidingNamesConvertNothingInThatDirectory_data()
{
    QTest::addColumn<bool>("encrypting");
    // The directory ends in a slash, or is empty for the top one, so that the test can put it
    // straight before a file name.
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
    // This has to come before the pair is written, so that only other.py is converted and the
    // decryption has one valid file to work on.
    if (!encrypting)
        engine.encryptPyFiles(app); // other.py -> other.epy, to be decrypted below
    const QString pair = app + "/" + subdir;
    // When decrypting, these .epy files hold plain words and could not be decrypted. The expected
    // message is about the names, so the collision has to be found before any of them is read as
    // ciphertext.
    QVERIFY(writeFile(pair + "a.b" + from, "first"));
    QVERIFY(writeFile(pair + "a.c" + from, "second"));
    // Has no part in the collision. It shows that the names of a directory are all checked before
    // its first file is converted, instead of the walk stopping halfway through.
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
    // In the top-directory rows other lies in the same directory as the pair and is covered by the
    // comparison of snapshots below: there it must not have been converted.
    if (!subdir.isEmpty()) {
        // The parent's own files were done before the walk reached the subdirectory.
        QVERIFY(QFileInfo::exists(app + "/other" + to));
        QVERIFY(!QFileInfo::exists(app + "/other" + from));
    }
    // The names are compared first, because a difference in them is easier to read in the test's
    // output than one between whole snapshots.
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

    // The cipher code prints this while it fails: 20 bytes are one block of 16 and 4 left over.
    // QTest has to be told before the call, and it fails the test if the message does not come.
    QTest::ignoreMessage(QtDebugMsg, "bad pad size, avail: 4");
    try {
        engine.decryptPyFiles(app);
        QFAIL("a broken file was decrypted");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not decrypt %1").arg(app + "/b.epy"));
    }
    // The walk goes by name and does not undo what it has done: a is already decrypted and stays
    // so, b keeps its encrypted file, and c and the subdirectory are not reached.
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
    // A directory also stops the opening when the tests run as root, which permission bits would
    // not do.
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
    // The converted file cannot be written whole (this process may write no file larger than
    // 1000 bytes): the source must stay, and nothing new may be left beside it.
    QFETCH(bool, encrypting);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    // 4000 bytes are exactly 250 blocks, and the padding adds one more, so the encrypted file
    // would take 4016 bytes. Either direction writes well past the limit of 1000.
    QVERIFY(writeFile(app + "/main.py", QByteArray(4000, 'm')));
    Kestrix engine;
    if (!encrypting)
        engine.encryptPyFiles(app);
    const QString source = app + (encrypting ? "/main.py" : "/main.epy");
    const Snapshot before = snapshot(app);

    {
        // The limit applies to the whole process, so it covers just the conversion: the source
        // and, for decryption, its encrypted form are written before. Leaving the block ends it,
        // also when QFAIL returns from inside.
        FileSizeLimit limit(1000);
        QVERIFY(limit.isActive());
        try {
            if (encrypting)
                engine.encryptPyFiles(app);
            else
                engine.decryptPyFiles(app);
            QFAIL("a full disk went unnoticed");
        } catch (const Kestrix::PackagingException &e) {
            QCOMPARE(e.message(), encrypting
                                      ? QStringLiteral("Could not encrypt file %1").arg(source)
                                      : QStringLiteral("Could not decrypt %1").arg(source));
        }
    }
    // The tree has no subdirectories, so the listed names and the snapshot's keys must be the
    // same. A partly written output would appear here as an extra name.
    QCOMPARE(entriesIn(app), before.keys());
    QCOMPARE(snapshot(app), before);
}

void TestKestrixPyFiles::neverWritesThroughALink_data()
{
    QTest::addColumn<bool>("encrypting");
    QTest::addColumn<bool>("dangling"); // the link leads to a file that does not exist yet
    QTest::newRow("encrypt, link to a file") << true << false;
    // Opening a dangling link for writing creates the file it points to, so this row would leave a
    // new file in outside if the engine did not look at the link itself.
    QTest::newRow("encrypt, dangling link") << true << true;
    QTest::newRow("decrypt, link to a file") << false << false;
    QTest::newRow("decrypt, dangling link") << false << true;
}

void TestKestrixPyFiles::neverWritesThroughALink()
{
    QFETCH(bool, encrypting);
    QFETCH(bool, dangling);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    const QString outside = tmp.filePath("outside");
    QVERIFY(writeFile(app + "/main.py", "print('main')\n"));
    QVERIFY(QDir().mkpath(outside));
    if (!dangling)
        QVERIFY(writeFile(outside + "/target", "the user's own"));
    Kestrix engine;
    if (!encrypting)
        engine.encryptPyFiles(app);
    const QString source = app + (encrypting ? "/main.py" : "/main.epy");
    const QString output = app + (encrypting ? "/main.epy" : "/main.py");
    // Can be made only now: in the decrypt rows the output is main.py, which had to be encrypted
    // and removed first, because QFile::link fails on a name that is taken.
    QVERIFY(QFile::link(outside + "/target", output));
    const Snapshot before = snapshot(tmp.path());

    try {
        if (encrypting)
            engine.encryptPyFiles(app);
        else
            engine.decryptPyFiles(app);
        QFAIL("converted through a link");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not %1 %2: %3 is a link")
                                  .arg(encrypting ? "encrypt" : "decrypt", source, output));
    }
    // Covers the app and the outside directory at once: the source is still there, the link still
    // points to the same place, and the target is unchanged or still missing.
    QCOMPARE(snapshot(tmp.path()), before);
}

void TestKestrixPyFiles::neverLosesASource_data()
{
    // Each step is "file:NAME" (encryptPyFile on t/NAME), "tree" (encryptPyFiles on t) or
    // "engine" (a new engine object: a new run of the program). The last step fails with
    // `expected`, where T stands for the directory t; `kept` lists the sources still there
    // afterwards, with what the .epy files must hold.
    QTest::addColumn<QStringList>("files"); // t/NAME holding "NAME"
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("epyHolds"); // what t/a.epy decrypts to, empty when absent

    const QString both = QStringLiteral("Could not encrypt T/%1 and T/%2: both would become T/a.epy");
    // Converting the first file removes it, so nothing on disk shows any longer that a.epy came
    // from a.b.py. The engine has to remember it; otherwise the second call would overwrite the
    // only copy of that source.
    QTest::newRow("two files named one by one")
        << QStringList{"a.b.py", "a.c.py"} << QStringList{"file:a.b.py", "file:a.c.py"}
        << both.arg("a.b.py", "a.c.py") << QStringList{"a.c.py"} << "a.b.py";
    // Without that memory this would succeed, since a.py has exactly the base name of a.epy and
    // could replace an old one.
    QTest::newRow("a file, then its tree")
        << QStringList{"a.b.py", "a.py"} << QStringList{"file:a.b.py", "tree"}
        << both.arg("a.b.py", "a.py") << QStringList{"a.py"} << "a.b.py";
    QTest::newRow("a file, then the file with exactly the base name")
        << QStringList{"a.b.py", "a.py"} << QStringList{"file:a.b.py", "file:a.py"}
        << both.arg("a.b.py", "a.py") << QStringList{"a.py"} << "a.b.py";
    // A new engine knows nothing of the first run, so the message can only say that a.epy exists.
    // That is enough to refuse a.b.py, whose name is not the exact counterpart of a.epy.
    QTest::newRow("two runs: a.py, then a.b.py")
        << QStringList{"a.py", "a.b.py"} << QStringList{"file:a.py", "engine", "file:a.b.py"}
        << QStringLiteral("Could not encrypt T/a.b.py: T/a.epy already exists")
        << QStringList{"a.b.py"} << "a.py";
    QTest::newRow("a hand-made a.epy beside a.b.py, named")
        << QStringList{"a.b.py", "a.epy"} << QStringList{"file:a.b.py"}
        << QStringLiteral("Could not encrypt T/a.b.py: T/a.epy already exists")
        << QStringList{"a.b.py"} << "";
    // z.py has to stay as well, because an output that is already there stops the directory before
    // any of its files is converted.
    QTest::newRow("a hand-made a.epy beside a.b.py, in a tree")
        << QStringList{"a.b.py", "a.epy", "z.py"} << QStringList{"tree"}
        << QStringLiteral("Could not encrypt T/a.b.py: T/a.epy already exists")
        << QStringList{"a.b.py", "z.py"} << "";
    // In a tree a link or a hidden file is passed over in silence. Here the caller has named it,
    // so leaving it alone without a word would look like success.
    QTest::newRow("a link named")
        << QStringList{"a.py"} << QStringList{"file:link.py"}
        << QStringLiteral("Could not encrypt T/link.py: it is a link") << QStringList{"a.py"}
        << "";
    QTest::newRow("a hidden file named")
        << QStringList{".a.py"} << QStringList{"file:.a.py"}
        << QStringLiteral("Could not encrypt T/.a.py: it is hidden") << QStringList{".a.py"}
        << "";
}

void TestKestrixPyFiles::neverLosesASource()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    QFETCH(QStringList, kept);
    QFETCH(QString, epyHolds);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString t = tmp.filePath("t");
    for (const QString &name : files)
        QVERIFY(writeFile(t + "/" + name, name.toUtf8()));
    // The link is made in every row, even where it leads to an a.py that is not there, and a
    // failure is accepted only in that case. Tree steps have to pass over it.
    QVERIFY(QFile::link(t + "/a.py", t + "/link.py") || !QFileInfo::exists(t + "/a.py"));

    auto engine = std::make_unique<Kestrix>();
    QString failure;
    for (int i = 0; i < steps.size(); ++i) {
        const QString &step = steps.at(i);
        try {
            if (step == QLatin1String("engine")) {
                engine = std::make_unique<Kestrix>();
            } else if (step == QLatin1String("tree")) {
                engine->encryptPyFiles(t);
            } else {
                // Cuts off the five characters of "file:", so "file:a.b.py" names a.b.py in the
                // directory t.
                QFile file(t + "/" + step.mid(5));
                engine->encryptPyFile(file);
            }
            // Reached only when the step did not throw, so it fails for the last step alone. The
            // catch below asks the opposite of the earlier ones: an exception is accepted at the
            // last index only.
            QVERIFY2(i < steps.size() - 1, "the last step did not fail");
        } catch (const Kestrix::PackagingException &e) {
            QCOMPARE(i, steps.size() - 1);
            failure = e.message();
        }
    }
    // replace changes the string it is called on, hence the copy. Each T/ in the message becomes
    // the real directory, also where it names several files.
    QCOMPARE(failure, QString(expected).replace("T/", t + "/"));
    for (const QString &name : kept)
        QCOMPARE(readFile(t + "/" + name), name.toUtf8());
    // An a.epy made by the engine is decrypted to see whose source it holds. A hand-made one
    // contains just its own name in plain text and must still do so.
    if (!epyHolds.isEmpty())
        QCOMPARE(PackageFixture::decrypted(t + "/a.epy"), epyHolds.toUtf8());
    else if (files.contains("a.epy"))
        QCOMPARE(readFile(t + "/a.epy"), QByteArray("a.epy"));
}

void TestKestrixPyFiles::permissionsTravelWithTheSource_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("executable") << 0755;
    QTest::newRow("private") << 0600;
    // Under the common umask of 022 a file created with mode 0664 ends up as 0644. This row fails
    // under such a umask unless the mode is set explicitly after creation.
    QTest::newRow("group-writable") << 0664;
    // The output has to be filled before it becomes read-only, or through a handle opened earlier,
    // and a source that is read-only itself must still be removed.
    QTest::newRow("read-only") << 0444;
}

void TestKestrixPyFiles::permissionsTravelWithTheSource()
{
    QFETCH(int, mode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/tool.py", "#!/usr/bin/python3\n"));
    QCOMPARE(::chmod(QFile::encodeName(app + "/tool.py").constData(), mode_t(mode)), 0);
    // Gives -1 when there is no such file, which matches no mode in the rows, so a missing output
    // fails the comparison instead of comparing an uninitialised struct.
    const auto modeOf = [](const QString &path) {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                        : -1;
    };

    Kestrix engine;
    engine.encryptPyFiles(app);
    QCOMPARE(modeOf(app + "/tool.epy"), mode);
    engine.decryptPyFiles(app);
    QCOMPARE(modeOf(app + "/tool.py"), mode);
    QCOMPARE(readFile(app + "/tool.py"), QByteArray("#!/usr/bin/python3\n"));
}

void TestKestrixPyFiles::namesThatAreNotTextFailTheWalk_data()
{
    // The raw name is made in DIR (relative to the tree); the walk must fail on it with the
    // message naming DIR, and nothing of DIR may be converted.
    QTest::addColumn<bool>("encrypting");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QByteArray>("rawName");
    QTest::addColumn<bool>("isDirectory");
    // A lone byte E9 is é in Latin-1 but is not valid UTF-8. The rows cover the kinds of entry the
    // walk would act on: sources to convert, compiled files to delete, directories to enter and
    // .epy files to decrypt.
    QTest::newRow("source at the top") << true << "" << QByteArray("m\xe9.py") << false;
    QTest::newRow("source below") << true << "/lib" << QByteArray("m\xe9.py") << false;
    QTest::newRow("compiled file") << true << "" << QByteArray("m\xe9.pyc") << false;
    QTest::newRow("directory") << true << "" << QByteArray("d\xe9") << true;
    QTest::newRow("encrypted file") << false << "" << QByteArray("\xff.epy") << false;
}

void TestKestrixPyFiles::namesThatAreNotTextFailTheWalk()
{
    QFETCH(bool, encrypting);
    QFETCH(QString, dir);
    QFETCH(QByteArray, rawName);
    QFETCH(bool, isDirectory);
    RawTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + dir + "/other.py", "other"));
    Kestrix engine;
    // Done before the raw name exists, so that the tree holds a valid other.epy which decryption
    // could convert. That it is left alone is part of the test.
    if (!encrypting)
        engine.encryptPyFiles(app);
    QVERIFY(isDirectory ? makeRawDir(app + dir, rawName)
                        : writeRawFile(app + dir, rawName, "raw"));
    // Gives the directory a source of its own, so that passing over it would leave a file
    // unencrypted without notice.
    if (isDirectory)
        QVERIFY(writeFile(QFile::decodeName(rawPath(app + dir, rawName)) + "/x.py", "x"));
    const Snapshot before = snapshot(app + dir);

    // fromLatin1 turns each byte into the character of the same number, so E9 and FF can be found
    // and replaced by their written form. The four characters of the name m, E9 and so on thus
    // appear in the message as a backslash, x and two digits in place of the bad byte.
    QString escaped = QString::fromLatin1(rawName);
    escaped.replace(QChar(0xe9), "\\xe9").replace(QChar(0xff), "\\xff");
    try {
        if (encrypting)
            engine.encryptPyFiles(app);
        else
            engine.decryptPyFiles(app);
        QFAIL("a name that is not text went unnoticed");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("The name %1 in %2 is not valid text in the local "
                                             "encoding")
                                  .arg(escaped, app + dir));
    }
    // other was not converted although its own name is fine: the names of a directory are checked
    // before work on it begins. The odd name is then looked up by its bytes.
    QCOMPARE(snapshot(app + dir), before);
    QVERIFY(rawExists(app + dir, rawName));
}

void TestKestrixPyFiles::otherNamesThatAreNotTextStay()
{
    // A file the walk does not convert is no reason to fail, whatever its name.
    RawTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(writeFile(app + "/main.py", "main"));
    // Neither of these is something the walk would touch: one has another extension and the other
    // is hidden. The plain main.py beside them must still be encrypted.
    QVERIFY(writeRawFile(app, "caf\xe9.dat", "data"));
    QVERIFY(writeRawFile(app, ".hidden\xe9.py", "hidden"));
    Kestrix engine;
    engine.encryptPyFiles(app);
    QCOMPARE(PackageFixture::decrypted(app + "/main.epy"), QByteArray("main"));
    QVERIFY(rawExists(app, "caf\xe9.dat"));
    QVERIFY(rawExists(app, ".hidden\xe9.py"));
}

void TestKestrixPyFiles::nothingToDo_data()
{
    QTest::addColumn<QString>("path"); // relative to the fixture
    // A path that does not exist is no error for the walk and must not be created by it, unlike
    // packaging, which throws when the app directory is missing.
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
    // The extension begins like .py but is a different one, so a comparison of the beginning alone
    // would convert this file.
    QVERIFY(writeFile(tmp.filePath("tree/sub/data.pyx"), "not python"));
    QVERIFY(QDir().mkpath(tmp.filePath("tree/empty")));
    const Snapshot before = snapshot(tmp.path());
    Kestrix engine;
    // Both directions run one after the other on the same path. Neither may throw, as an exception
    // would fail the test, and the snapshot covers the whole temporary directory, not only the
    // path given.
    engine.encryptPyFiles(tmp.filePath(path));
    engine.decryptPyFiles(tmp.filePath(path));
    QCOMPARE(snapshot(tmp.path()), before);
}

QTEST_GUILESS_MAIN(TestKestrixPyFiles)
#include "tst_kestrix_pyfiles.moc"
