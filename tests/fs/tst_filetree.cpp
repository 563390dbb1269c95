// What the tree operations do beyond the engine's copyDir and removeDir (tst_kestrix,
// tst_filetree_linux): the removal flags the scratch directories use, the checks on single
// entries that packaging makes before it replaces a package, and the walk that judges a tree
// as the copy would without writing.

#include "filetree.h"
#include "immutableentries.h"
#include "rawnames.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

// Runs FileTree's removal, replacement, naming and walking functions on small inputs and checks
// both the answer and what is left on the disk. A slot with a _data partner runs once per row of
// that table, and its QFETCH calls must use the column names and types given there. The slots that
// touch files build their own temporary directory on every run, so they share nothing and can run
// in any order. The last slot sends one source tree through judgeTree and then copyTree and holds
// both to the same verdict and the same message.
class TestFileTree : public QObject
{
    Q_OBJECT

private slots:
    void removeFileOnlyWithRemoveFile_data();
    void removeFileOnlyWithRemoveFile();
    void makeRemovableOpensDirectoriesForTheRetry_data();
    void makeRemovableOpensDirectoriesForTheRetry();
    void isPlainFileOrFree_data();
    void isPlainFileOrFree();
    void replaceFile();
    void escapedName_data();
    void escapedName();
    void judgeTreeAgreesWithCopyTree_data();
    void judgeTreeAgreesWithCopyTree();
};

void TestFileTree::removeFileOnlyWithRemoveFile_data()
{
    // The flags travel as an int, a type the test table can store without a registered metatype;
    // the test turns them back into RemoveFlags.
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("removed");

    QTest::newRow("no flags") << int(FileTree::NoRemoveFlags) << false;
    // The flags act separately: MakeRemovable alone must not permit the removal of a file given as
    // the root of the tree.
    QTest::newRow("make removable only") << int(FileTree::MakeRemovable) << false;
    QTest::newRow("remove file") << int(FileTree::RemoveFile) << true;
    QTest::newRow("both") << int(FileTree::RemoveFile | FileTree::MakeRemovable) << true;
}

void TestFileTree::removeFileOnlyWithRemoveFile()
{
    QFETCH(int, flags);
    QFETCH(bool, removed);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString file = temp.filePath("file.txt");
    QVERIFY(writeFile(file, "data"));

    // The root handed to removeTree is a file here, not a directory. A refusal has to leave that
    // file in place, so its existence is the opposite of the result.
    QCOMPARE(FileTree::removeTree(file, FileTree::RemoveFlags(flags)), removed);
    QCOMPARE(QFileInfo::exists(file), !removed);
}

void TestFileTree::makeRemovableOpensDirectoriesForTheRetry_data()
{
    QTest::addColumn<bool>("makeRemovable");
    QTest::newRow("without the flag") << false;
    QTest::newRow("with the flag") << true;
}

void TestFileTree::makeRemovableOpensDirectoriesForTheRetry()
{
    // An immutable entry keeps the tree in place whatever the flags (even for root, whom
    // read-only directories cannot stop); what the flag changes is that every real directory
    // of the tree, past the entry that stayed, is opened to its owner before the second try,
    // while a link is left alone.
    QFETCH(bool, makeRemovable);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString tree = temp.filePath("tree");
    const QString outside = temp.filePath("outside");
    QVERIFY(QDir().mkpath(tree + "/a"));
    QVERIFY(QDir().mkpath(tree + "/b/inner"));
    QVERIFY(QDir().mkdir(outside));
    QVERIFY(writeFile(tree + "/a/stuck.txt", "x"));
    QVERIFY(QFile::link(outside, tree + "/b/link"));
    // Declared after temp and therefore destroyed before it: whatever this object undoes at its
    // end happens while the directory still exists.
    ImmutableEntries stuck;
    if (!stuck.add(tree + "/a/stuck.txt"))
        QSKIP("the immutable flag cannot be set here (needs root and a file system that keeps it)");
    // Mode 0500 keeps reading and searching but takes writing away from the owner, so paths below
    // these directories still resolve. The root of the tree is not in the list and keeps its own
    // mode.
    const QStringList readOnly{tree + "/a", tree + "/b/inner", tree + "/b", outside};
    for (const QString &dir : readOnly)
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0500) == 0);

    const FileTree::RemoveFlags flags =
        makeRemovable ? FileTree::MakeRemovable : FileTree::NoRemoveFlags;
    const bool removed = FileTree::removeTree(tree, flags);
    // The owner's write bit is recorded before each directory is set to 0700, or the reset would
    // hide what removeTree did. The checks wait until after this loop because a failing one
    // returns at once, which would leave read-only directories for the temporary directory to
    // clean up.
    QMap<QString, bool> opened;
    for (const QString &dir : readOnly) {
        opened.insert(dir, (QFileInfo(dir).permissions() & QFileDevice::WriteOwner) != 0);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }

    // Opening the directories cannot help against the immutable file, so the second try fails too
    // and the result is false in both rows.
    QVERIFY(!removed);
    QVERIFY(QFileInfo::exists(tree + "/a/stuck.txt"));
    QVERIFY(QFileInfo(tree + "/b/link").isSymLink()); // the first try stopped before b
    QCOMPARE(opened.value(tree + "/a"), makeRemovable);
    QCOMPARE(opened.value(tree + "/b"), makeRemovable);
    QCOMPARE(opened.value(tree + "/b/inner"), makeRemovable);
    // The directory is reachable from the tree only through b/link. Its mode must stay 0500 even
    // with the flag, which shows that the link was not followed.
    QCOMPARE(opened.value(outside), false);
}

void TestFileTree::isPlainFileOrFree_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("plainOrFree");

    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("file") << "file" << true;
    QTest::newRow("directory") << "directory" << false;
    QTest::newRow("link to a file") << "link to a file" << false;
    // An existence check that follows links finds nothing here and would call the path free, yet
    // the link itself occupies the name.
    QTest::newRow("dangling link") << "dangling link" << false;
    QTest::newRow("fifo") << "fifo" << false;
}

void TestFileTree::isPlainFileOrFree()
{
    QFETCH(QString, kind);
    QFETCH(bool, plainOrFree);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString path = temp.filePath("entry");
    const QString target = temp.filePath("target.txt");
    QVERIFY(writeFile(target, "t"));
    // No branch handles "nothing", so the entry stays absent in that row. The target is written in
    // every row but matters only to the link that leads to it.
    if (kind == "file")
        QVERIFY(writeFile(path, "p"));
    else if (kind == "directory")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "link to a file")
        QVERIFY(QFile::link(target, path));
    else if (kind == "dangling link")
        QVERIFY(QFile::link(temp.filePath("nowhere"), path));
    else if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);

    QCOMPARE(FileTree::isPlainFileOrFree(path), plainOrFree);
}

void TestFileTree::replaceFile()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString fresh = temp.filePath("fresh");
    const QString old = temp.filePath("old");
    QVERIFY(writeFile(fresh, "new"));
    QVERIFY(writeFile(old, "old"));

    QString error;
    QVERIFY(FileTree::replaceFile(fresh, old, &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(readFile(old), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(fresh));

    // The first call moved fresh away, so the same call now fails for want of a source. The
    // expected text comes from strerror, as its wording depends on the system and locale. The
    // destination must still hold "new": a failed replacement may not cost the file it was to
    // replace.
    QVERIFY(!FileTree::replaceFile(fresh, old, &error));
    QCOMPARE(error, QString::fromLocal8Bit(std::strerror(ENOENT)));
    QCOMPARE(readFile(old), QByteArray("new"));
}

void TestFileTree::escapedName_data()
{
    // A bare literal streamed into a row is stored as a QString, which suits the second column;
    // the raw names need the explicit QByteArray.
    QTest::addColumn<QByteArray>("rawName");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("valid text") << QByteArray("main.py") << "main.py";
    QTest::newRow("valid multi-byte text") << QByteArray("caf\xc3\xa9 \xe2\x82\xac.py")
                                           << QString::fromUtf8("café €.py");
    // In UTF-8 the byte e9 opens a sequence of three, but a full stop follows instead of a
    // continuation byte, so e9 is escaped and the text around it stays.
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.dat") << "caf\\xe9.dat";
    QTest::newRow("bytes that never start text") << QByteArray("\xff\xfe") << "\\xff\\xfe";
    // The byte e2 calls for two continuation bytes and only 82 follows; each byte of the broken
    // sequence gets its own escape.
    QTest::newRow("cut-off sequence at the end") << QByteArray("a\xe2\x82") << "a\\xe2\\x82";
    QTest::newRow("cut-off sequence before text") << QByteArray("\xc3x") << "\\xc3x";
    // A lax decoder would take the low bits of c0 and af, 0 and 2f, and produce a slash. UTF-8
    // forbids the longer form, so both bytes are escaped.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << "\\xc0\\xaf";
    QTest::newRow("printable ASCII")
        << QByteArray(" ~!#$%&'()+,-;=@[]^_`{}") << " ~!#$%&'()+,-;=@[]^_`{}";
    // Tab and delete are valid UTF-8 but are escaped all the same, with two lower-case hex digits:
    // 09 and 7f.
    QTest::newRow("control characters") << QByteArray("tab\tdel\x7f") << "tab\\x09del\\x7f";
    // The mark is valid UTF-8, but decoders may drop it at the start of a text; it is escaped
    // there and, in the next row, further on as well.
    QTest::newRow("byte order mark first") << QByteArray("\xef\xbb\xbfx") << "\\xef\\xbb\\xbfx";
    QTest::newRow("byte order mark later") << QByteArray("x\xef\xbb\xbf") << "x\\xef\\xbb\\xbf";
}

void TestFileTree::escapedName()
{
    QFETCH(QByteArray, rawName);
    QFETCH(QString, escaped);
    QCOMPARE(FileTree::escapedName(rawName), escaped);
}

void TestFileTree::judgeTreeAgreesWithCopyTree_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // with SRC for the tree copied, empty for none
    QTest::newRow("plain tree") << "plain" << QString();
    QTest::newRow("hidden entries, FIFO and dangling link left out") << "left out" << QString();
    QTest::newRow("links followed") << "links" << QString();
    QTest::newRow("name not text")
        << "not text" << "The name caf\\xe9.txt in SRC/sub is not valid text in the local "
                         "encoding";
    QTest::newRow("control character")
        << "control" << "The name tab\\x09.txt in SRC/sub holds a control character, which "
                        "a package cannot keep";
    // A FIFO lying in the tree is left out without an error, as is a link that leads nowhere. A
    // link that leads to a FIFO fails the whole copy.
    QTest::newRow("link to a FIFO")
        << "link to fifo" << "Could not copy SRC/sub/data: it leads to a FIFO, socket or device";
    // Following this link would enter the source again at every level and never end.
    QTest::newRow("link back up")
        << "loop" << "Could not copy SRC/sub/up: it leads back to SRC, which is being copied";
}

void TestFileTree::judgeTreeAgreesWithCopyTree()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    RawTemporaryDir dir;
    const QString source = dir.filePath("source");
    QVERIFY(makeTree(source, {{"a.txt", "a"}, {"sub/b.txt", "bb"}, {"sub/deeper/c.txt", "c"}}));
    const QString sub = source + "/sub";
    if (kind == "left out") {
        QVERIFY(writeFile(sub + "/.hidden", "h"));
        QVERIFY(::mkfifo(QFile::encodeName(sub + "/pipe").constData(), 0600) == 0);
        QVERIFY(QFile::link(sub + "/nothing", sub + "/dangling"));
    } else if (kind == "links") {
        QVERIFY(QFile::link(sub + "/b.txt", source + "/b-link.txt"));
        QVERIFY(QFile::link(sub + "/deeper", source + "/deeper-link"));
    } else if (kind == "not text") {
        // The name is given as raw bytes because a QString holding é would be encoded as c3 a9 in
        // a UTF-8 locale, which is valid text.
        QVERIFY(writeRawFile(sub, "caf\xe9.txt", "x"));
    } else if (kind == "control") {
        QVERIFY(writeRawFile(sub, "tab\t.txt", "x"));
    } else if (kind == "link to fifo") {
        // The FIFO lies beside the source, so the walk can meet it only through the link.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        QVERIFY(QFile::link(dir.filePath("fifo"), sub + "/data"));
    } else if (kind == "loop") {
        QVERIFY(QFile::link(source, sub + "/up"));
    }
    // The source path is known only at run time. Each SRC is replaced, which the loop row needs
    // because its message names the source twice.
    error.replace("SRC", source);

    QVector<FileTree::CopiedEntry> entries;
    QString judged;
    const bool judgedGood = FileTree::judgeTree(source, &entries, &judged);
    QString copied;
    // The copy goes beside the source, not into it, so it cannot become part of the tree being
    // walked.
    const QString copy = dir.filePath("copy");
    const bool copiedGood = FileTree::copyTree(source, copy, &copied);
    // An empty expected message stands for success, so the table needs no separate column for the
    // verdict.
    QCOMPARE(judgedGood, error.isEmpty());
    QCOMPARE(copiedGood, error.isEmpty());
    QCOMPARE(judged, error);
    QCOMPARE(copied, error);
    if (!copiedGood)
        return;

    // What the walk says the copy holds is what the copy holds.
    QMap<QString, QByteArray> said;
    for (const FileTree::CopiedEntry &entry : qAsConst(entries)) {
        said.insert(entry.relativePath,
                    entry.directory ? QByteArray("dir") : readFile(entry.sourcePath));
        // For b-link.txt the size must be 2, the length of "bb" in the file it leads to, and not
        // the size of the link itself.
        if (!entry.directory)
            QCOMPARE(entry.size, qint64(readFile(entry.sourcePath).size()));
    }
    // Comparing whole maps catches an entry that only one side has as well as one whose kind or
    // content differs.
    QCOMPARE(said, snapshot(copy));
}

QTEST_GUILESS_MAIN(TestFileTree)
#include "tst_filetree.moc"
