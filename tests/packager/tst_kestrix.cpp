#include "rawnames.h"
#include "kestrix.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Makes a listening-free Unix socket at `path`; true when it is there.
bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray raw = QFile::encodeName(path);
    if (size_t(raw.size()) >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, raw.constData(), size_t(raw.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestKestrix : public QObject
{
    Q_OBJECT

private slots:
    void copyDirCopiesVisibleTree();
    void copyDirFailsForMissingSource_data();
    void copyDirFailsForMissingSource();
    void copyDirKeepsExistingDestinationFile();
    void copyDirFailsOnLinkCycle_data();
    void copyDirFailsOnLinkCycle();
    void copyDirCopiesLinkedSiblingTwice();
    void copyDirFailsOnWhatItCannotCopy_data();
    void copyDirFailsOnWhatItCannotCopy();
    void copyDirLeavesOutSystemEntries();
    void removeDirOnWhatIsNoDirectory_data();
    void removeDirOnWhatIsNoDirectory();
    void removeDirRemovesEverythingButLinkTargets();
    void packagingExceptionIsVellException();
};

void TestKestrix::copyDirCopiesVisibleTree()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(src + "/sub/deeper"));
    QVERIFY(QDir().mkpath(src + "/empty"));
    QVERIFY(QDir().mkpath(src + "/.hiddendir"));
    QVERIFY(QDir().mkpath(outside + "/inner"));
    QVERIFY(writeFile(src + "/main.py", "print(1)\n"));
    QVERIFY(writeFile(src + "/Name with space ä.txt", "text"));
    QVERIFY(writeFile(src + "/.hidden", "secret"));
    QVERIFY(writeFile(src + "/.hiddendir/file", "in hidden dir"));
    QVERIFY(writeFile(src + "/sub/deeper/data.bin", QByteArray("\0\1\2", 3)));
    QVERIFY(writeFile(outside + "/inner/far.txt", "far"));
    QVERIFY(writeFile(outside + "/target.txt", "linked content"));
    QVERIFY(QFile::link(outside + "/target.txt", src + "/filelink.txt"));
    QVERIFY(QFile::link(outside, src + "/dirlink"));
    QVERIFY(QFile::link(tmp.filePath("nowhere"), src + "/dangling"));

    const QString dst = tmp.filePath("dst");
    QVERIFY(Kestrix::copyDir(src, dst));

    // Links are followed: the copy holds plain files and directories, and nothing hidden.
    QMap<QString, QByteArray> expected;
    expected.insert("main.py", "print(1)\n");
    expected.insert("Name with space ä.txt", "text");
    expected.insert("sub", "dir");
    expected.insert("sub/deeper", "dir");
    expected.insert("sub/deeper/data.bin", QByteArray("\0\1\2", 3));
    expected.insert("empty", "dir");
    expected.insert("filelink.txt", "linked content");
    expected.insert("dirlink", "dir");
    expected.insert("dirlink/inner", "dir");
    expected.insert("dirlink/inner/far.txt", "far");
    expected.insert("dirlink/target.txt", "linked content");
    QCOMPARE(snapshot(dst), expected);

    // The source is left as it was.
    QCOMPARE(snapshot(src).value("filelink.txt"),
             "link -> " + (outside + "/target.txt").toUtf8());
    QCOMPARE(snapshot(src).size(), 12);
}

void TestKestrix::copyDirFailsForMissingSource_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("nothing there") << "missing";
    QTest::newRow("a file") << "plain.txt";
    QTest::newRow("dangling link") << "dangling";
}

void TestKestrix::copyDirFailsForMissingSource()
{
    QFETCH(QString, source);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("plain.txt"), "x"));
    QVERIFY(QFile::link(tmp.filePath("missing"), tmp.filePath("dangling")));

    QVERIFY(!Kestrix::copyDir(tmp.filePath(source), tmp.filePath("dst")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("dst")));
}

void TestKestrix::copyDirKeepsExistingDestinationFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString dst = tmp.filePath("dst");
    QVERIFY(QDir().mkpath(src + "/sub"));
    QVERIFY(QDir().mkpath(dst));
    // Files are taken in name order without regard to letter case: A, b, C.
    QVERIFY(writeFile(src + "/A.txt", "new A"));
    QVERIFY(writeFile(src + "/b.txt", "new b"));
    QVERIFY(writeFile(src + "/C.txt", "new C"));
    QVERIFY(writeFile(src + "/sub/s.txt", "new s"));
    QVERIFY(writeFile(dst + "/b.txt", "old b, longer than the new one"));

    QVERIFY(!Kestrix::copyDir(src, dst));

    QMap<QString, QByteArray> expected;
    expected.insert("A.txt", "new A");
    expected.insert("b.txt", "old b, longer than the new one");
    QCOMPARE(snapshot(dst), expected);
}

void TestKestrix::copyDirFailsOnLinkCycle_data()
{
    QTest::addColumn<QString>("linkPath");
    QTest::addColumn<QString>("linkTarget");
    QTest::newRow("link to the root") << "src/sub/loop" << "src";
    QTest::newRow("link to its own directory") << "src/sub/self" << "src/sub";
    QTest::newRow("relative link to the parent") << "src/sub/up" << "..";
    QTest::newRow("link through another link") << "src/sub/b" << "src/zz";
}

void TestKestrix::copyDirFailsOnLinkCycle()
{
    QFETCH(QString, linkPath);
    QFETCH(QString, linkTarget);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir().mkpath(tmp.filePath("src/sub")));
    QVERIFY(writeFile(tmp.filePath("src/file.txt"), "x"));
    QVERIFY(writeFile(tmp.filePath("src/sub/inner.txt"), "y"));
    if (linkPath == "src/sub/b")
        QVERIFY(QFile::link(tmp.filePath("src/sub"), tmp.filePath("src/zz")));
    QVERIFY(QFile::link(linkTarget == ".." ? linkTarget : tmp.filePath(linkTarget),
                        tmp.filePath(linkPath)));

    const QString dst = tmp.filePath("dst");
    QVERIFY(!Kestrix::copyDir(tmp.filePath("src"), dst));

    // What came before the link was copied; the cycle itself was not entered.
    QCOMPARE(snapshot(dst).value("file.txt"), QByteArray("x"));
    QCOMPARE(snapshot(dst).value("sub/inner.txt"), QByteArray("y"));
    const QString linkInCopy = dst + linkPath.mid(3);
    QVERIFY2(!QFileInfo::exists(linkInCopy + "/file.txt"), qPrintable(linkInCopy));
    QVERIFY2(!QFileInfo::exists(linkInCopy + "/inner.txt"), qPrintable(linkInCopy));
}

void TestKestrix::copyDirCopiesLinkedSiblingTwice()
{
    // A link to a directory that is not on the way down is no cycle.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir().mkpath(tmp.filePath("src/a")));
    QVERIFY(QDir().mkpath(tmp.filePath("src/b")));
    QVERIFY(writeFile(tmp.filePath("src/b/f.txt"), "f"));
    QVERIFY(QFile::link(tmp.filePath("src/b"), tmp.filePath("src/a/tob")));

    QVERIFY(Kestrix::copyDir(tmp.filePath("src"), tmp.filePath("dst")));
    QCOMPARE(snapshot(tmp.filePath("dst")).value("a/tob/f.txt"), QByteArray("f"));
    QCOMPARE(snapshot(tmp.filePath("dst")).value("b/f.txt"), QByteArray("f"));
}

void TestKestrix::removeDirRemovesEverythingButLinkTargets()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.filePath("tree");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(tree + "/sub/deeper"));
    QVERIFY(QDir().mkpath(tree + "/.hiddendir/x"));
    QVERIFY(QDir().mkpath(tree + "/empty"));
    QVERIFY(QDir().mkpath(outside + "/inner"));
    QVERIFY(writeFile(tree + "/a.txt", "a"));
    QVERIFY(writeFile(tree + "/.hidden", "h"));
    QVERIFY(writeFile(tree + "/.hiddendir/x/y", "y"));
    QVERIFY(writeFile(tree + "/sub/deeper/z", "z"));
    QVERIFY(writeFile(outside + "/keep.txt", "keep"));
    QVERIFY(writeFile(outside + "/inner/keep2.txt", "keep2"));
    QVERIFY(QFile::link(outside, tree + "/dirlink"));
    QVERIFY(QFile::link(outside, tree + "/sub/.hiddenlink"));
    QVERIFY(QFile::link(outside + "/keep.txt", tree + "/filelink"));
    QVERIFY(QFile::link(tmp.filePath("nowhere"), tree + "/dangling"));
    const QMap<QString, QByteArray> outsideBefore = snapshot(outside);
    QCOMPARE(outsideBefore.size(), 3);

    // A name that is not valid in the local encoding (UTF-8) is removed all the same.
    const QByteArray oddName = QFile::encodeName(tree + "/sub") + "/odd\xff\xfename";
    FILE *odd = std::fopen(oddName.constData(), "w");
    QVERIFY(odd);
    std::fclose(odd);

    QVERIFY(Kestrix::removeDir(tree));

    QVERIFY(!QFileInfo::exists(tree));
    QVERIFY(!QFileInfo(tree).isSymLink());
    QCOMPARE(snapshot(outside), outsideBefore);
}

void TestKestrix::copyDirFailsOnWhatItCannotCopy_data()
{
    // What is made in SRC (or SRC/sub), and the warning that says why the copy failed.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning"); // SRC stands for the source directory
    const QString notText =
        QStringLiteral("The name %1 in %2 is not valid text in the local encoding");
    QTest::newRow("file name not text") << "file" << notText.arg("caf\\xe9.dat", "SRC");
    QTest::newRow("directory name not text") << "dir" << notText.arg("d\\xe9", "SRC");
    QTest::newRow("name not text further down")
        << "deeper" << notText.arg("caf\\xe9.dat", "SRC/sub");
    const QString special = QStringLiteral("Could not copy SRC/link: it leads to a FIFO, socket "
                                           "or device");
    QTest::newRow("link to a FIFO") << "fifo" << special;
    QTest::newRow("link to a socket") << "socket" << special;
    QTest::newRow("link to a device") << "device" << special;
}

void TestKestrix::copyDirFailsOnWhatItCannotCopy()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    RawTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    QVERIFY(writeFile(src + "/main.py", "main"));
    QVERIFY(writeFile(src + "/sub/util.py", "util"));
    if (kind == "file")
        QVERIFY(writeRawFile(src, "caf\xe9.dat", "data"));
    else if (kind == "dir")
        QVERIFY(makeRawDir(src, "d\xe9"));
    else if (kind == "deeper")
        QVERIFY(writeRawFile(src + "/sub", "caf\xe9.dat", "data"));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(tmp.filePath("fifo")).constData(), 0600), 0);
    else if (kind == "socket")
        QVERIFY(makeSocket(tmp.filePath("fifo")));
    if (kind == "fifo" || kind == "socket")
        QVERIFY(QFile::link(tmp.filePath("fifo"), src + "/link"));
    else if (kind == "device")
        QVERIFY(QFile::link("/dev/null", src + "/link"));

    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning.replace("SRC", src)));
    // A FIFO opened for reading would block this call for good.
    QVERIFY(!Kestrix::copyDir(src, tmp.filePath("dst")));
    // A level is looked at whole before anything of it is copied.
    if (kind != "deeper")
        QVERIFY(!QFileInfo::exists(tmp.filePath("dst/main.py")));
}

void TestKestrix::copyDirLeavesOutSystemEntries()
{
    // FIFOs, sockets and devices themselves, dangling links and hidden entries are no part of
    // an app, whatever their names.
    RawTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    QVERIFY(writeFile(src + "/main.py", "main"));
    QCOMPARE(::mkfifo(QFile::encodeName(src + "/fifo").constData(), 0600), 0);
    QVERIFY(makeSocket(src + "/socket"));
    QVERIFY(QFile::link(tmp.filePath("nowhere"), src + "/dangling"));
    QVERIFY(writeRawFile(src, ".caf\xe9", "hidden"));
    QVERIFY(Kestrix::copyDir(src, tmp.filePath("dst")));
    QCOMPARE(entriesIn(tmp.filePath("dst")), QStringList{"main.py"});
}

void TestKestrix::removeDirOnWhatIsNoDirectory_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("removed");

    // The scratch directory holds "file.txt", "target/sub/file.txt", "link" (a link to
    // target) and "dangling" (a link to nothing).
    QTest::newRow("nothing") << "missing" << true;
    QTest::newRow("nothing, parent missing too") << "missing/deeper" << true;
    QTest::newRow("link to a directory") << "link" << true;
    QTest::newRow("dangling link") << "dangling" << true;
    QTest::newRow("file") << "file.txt" << false;
}

void TestKestrix::removeDirOnWhatIsNoDirectory()
{
    QFETCH(QString, path);
    QFETCH(bool, removed);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString target = tmp.filePath("target");
    QVERIFY(writeFile(target + "/sub/file.txt", "content"));
    QVERIFY(writeFile(tmp.filePath("file.txt"), "data"));
    QVERIFY(QFile::link(target, tmp.filePath("link")));
    QVERIFY(QFile::link(tmp.filePath("nowhere"), tmp.filePath("dangling")));
    QMap<QString, QByteArray> expected = snapshot(tmp.path());
    if (removed)
        expected.remove(path);

    QCOMPARE(Kestrix::removeDir(tmp.filePath(path)), removed);
    // A link goes, never what it points to; a file stays as it was.
    QCOMPARE(snapshot(tmp.path()), expected);
}

void TestKestrix::packagingExceptionIsVellException()
{
    try {
        throw Kestrix::PackagingException("Could not zip file! disk full");
    } catch (const VellException &e) {
        QCOMPARE(e.message(), QString("Could not zip file! disk full"));
        QCOMPARE(e.code(), -2);
        return;
    }
    QFAIL("not caught as VellException");
}

QTEST_GUILESS_MAIN(TestKestrix)
#include "tst_kestrix.moc"
