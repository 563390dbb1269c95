// The tree copy copies files with the kernel's copy calls; these tests hold every copied
// file against what QFile::copy makes of the same source: the same bytes, the same
// permissions, the same refusal to overwrite, and nothing left behind by a copy that fails.
// The tree removal reads directories with the system's own calls; it must still go through
// the entries in QDir's order (directories first, then by name with letter case counting)
// and stop at the first that cannot be removed.

#include "filesizelimit.h"
#include "filetree.h"
#include "immutableentries.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mode bits as the system keeps them, file type left out; -1 when nothing is there.
int modeOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Sets the mode bits of `path`; true when the system took them.
[[nodiscard]] bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

} // namespace

class TestFileTreeLinux : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAndPermissions_data();
    void sameBytesAndPermissions();
    void acrossFileSystems();
    void holesStayHoles();
    void linkedFileIsCopiedAsContent();
    void neverOverwrites_data();
    void neverOverwrites();
    void failedCopyLeavesNoFile();
    void removeDirStopsAtFirstStubbornEntry_data();
    void removeDirStopsAtFirstStubbornEntry();
};

void TestFileTreeLinux::sameBytesAndPermissions_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("mode");

    QTest::newRow("empty") << 0 << 0644;
    QTest::newRow("one byte") << 1 << 0644;
    QTest::newRow("a page less one") << 4095 << 0600;
    QTest::newRow("a page") << 4096 << 0755;
    QTest::newRow("odd size") << 65537 << 0444;
    QTest::newRow("several megabytes") << 3 * 1024 * 1024 + 7 << 0640;
    QTest::newRow("no permissions") << 100 << 0000;
    QTest::newRow("execute for the group only") << 100 << 0010;
    QTest::newRow("write for the owner only") << 100 << 0200;
    QTest::newRow("set-user-id bit") << 100 << 04755;
    QTest::newRow("sticky bit") << 100 << 01777;
}

void TestFileTreeLinux::sameBytesAndPermissions()
{
    QFETCH(int, size);
    QFETCH(int, mode);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.filePath("source");
    QVERIFY(QDir().mkdir(source));
    const QByteArray content = randomBytes(size, quint32(size) * 31 + quint32(mode));
    QVERIFY(writeFile(source + "/data.bin", content));
    QVERIFY(setMode(source + "/data.bin", mode));

    const QString reference = temp.filePath("reference.bin");
    QVERIFY(QFile::copy(source + "/data.bin", reference));

    const QString copy = temp.filePath("copy");
    QVERIFY(FileTree::copyTree(source, copy));

    QCOMPARE(readFile(copy + "/data.bin"), content);
    // QFile::copy's bits, except that a copy is never writable by others (unpackaging would
    // take that bit away, and a package keeps what it may give back).
    QCOMPARE(QString::number(modeOf(copy + "/data.bin"), 8),
             QString::number(modeOf(reference) & ~02, 8));
    QCOMPARE(QFileInfo(copy + "/data.bin").permissions(),
             QFileInfo(reference).permissions() & ~QFileDevice::WriteOther);
}

void TestFileTreeLinux::holesStayHoles()
{
    // A file of 256 MiB that holds two small pieces of data: the copy has the same bytes and
    // takes about as little room.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.filePath("source");
    QVERIFY(QDir().mkdir(source));
    const QByteArray path = QFile::encodeName(source + "/disk.img");
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const qint64 size = qint64(256) << 20;
    QVERIFY(::pwrite(fd, "start", 5, 4096) == 5);
    QVERIFY(::pwrite(fd, "middle", 6, size / 2) == 6);
    QVERIFY(::ftruncate(fd, size) == 0);
    ::close(fd);
    struct stat original;
    QVERIFY(::stat(path.constData(), &original) == 0);
    if (qint64(original.st_blocks) * 512 >= size)
        QSKIP("this file system keeps no holes");

    const QString copy = temp.filePath("copy");
    QVERIFY(FileTree::copyTree(source, copy));
    struct stat copied;
    QVERIFY(::stat(QFile::encodeName(copy + "/disk.img").constData(), &copied) == 0);
    QCOMPARE(qint64(copied.st_size), size);
    QVERIFY2(qint64(copied.st_blocks) * 512 <= qint64(1) << 20,
             qPrintable(QString::number(qint64(copied.st_blocks) * 512)));
    QFile file(copy + "/disk.img");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(4096));
    QCOMPARE(file.read(5), QByteArray("start"));
    QVERIFY(file.seek(size / 2));
    QCOMPARE(file.read(6), QByteArray("middle"));
    QVERIFY(file.seek(size - 4));
    QCOMPARE(file.read(4), QByteArray(4, '\0'));
}

void TestFileTreeLinux::acrossFileSystems()
{
    // A tree on a memory file system copied to the disk cannot share extents, and some
    // systems refuse copy_file_range between two file systems: the copy must still be whole.
    if (!QFileInfo(QStringLiteral("/dev/shm")).isDir())
        QSKIP("this system has no /dev/shm");
    QTemporaryDir memory(QStringLiteral("/dev/shm/tst_filetree_linux-XXXXXX"));
    QVERIFY(memory.isValid());
    QTemporaryDir disk;
    QVERIFY(disk.isValid());

    const QByteArray large = randomBytes(5 * 1024 * 1024 + 3, 7);
    const QByteArray small = randomBytes(333, 8);
    QVERIFY(writeFile(memory.filePath("large.bin"), large));
    QVERIFY(writeFile(memory.filePath("small.txt"), small));
    QVERIFY(setMode(memory.filePath("small.txt"), 0750));

    QVERIFY(FileTree::copyTree(memory.path(), disk.filePath("there")));
    QCOMPARE(readFile(disk.filePath("there/large.bin")), large);
    QCOMPARE(readFile(disk.filePath("there/small.txt")), small);
    QCOMPARE(modeOf(disk.filePath("there/small.txt")), 0750);

    // And back again.
    QVERIFY(FileTree::copyTree(disk.filePath("there"), memory.filePath("back")));
    QCOMPARE(readFile(memory.filePath("back/large.bin")), large);
    QCOMPARE(modeOf(memory.filePath("back/small.txt")), 0750);
}

void TestFileTreeLinux::linkedFileIsCopiedAsContent()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.filePath("source");
    QVERIFY(QDir().mkdir(source));
    const QByteArray content = randomBytes(10000, 3);
    QVERIFY(writeFile(temp.filePath("outside.bin"), content));
    QVERIFY(setMode(temp.filePath("outside.bin"), 0711));
    QVERIFY(QFile::link(temp.filePath("outside.bin"), source + "/linked.bin"));

    QVERIFY(FileTree::copyTree(source, temp.filePath("copy")));
    const QFileInfo copied(temp.filePath("copy/linked.bin"));
    QVERIFY(!copied.isSymLink());
    QVERIFY(copied.isFile());
    QCOMPARE(readFile(copied.filePath()), content);
    QCOMPARE(modeOf(copied.filePath()), 0711);
}

void TestFileTreeLinux::neverOverwrites_data()
{
    QTest::addColumn<QString>("inTheWay");

    QTest::newRow("file") << "file";
    QTest::newRow("read-only file") << "read-only file";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("link to a file") << "link to a file";
    QTest::newRow("directory") << "directory";
}

void TestFileTreeLinux::neverOverwrites()
{
    QFETCH(QString, inTheWay);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.filePath("source");
    QVERIFY(QDir().mkdir(source));
    QVERIFY(writeFile(source + "/a.txt", "first"));
    QVERIFY(writeFile(source + "/b.txt", "second"));
    QVERIFY(writeFile(source + "/c.txt", "third"));

    const QString copy = temp.filePath("copy");
    QVERIFY(QDir().mkdir(copy));
    const QString blocked = copy + "/b.txt";
    const QString elsewhere = temp.filePath("elsewhere.txt");
    if (inTheWay == "file" || inTheWay == "read-only file") {
        QVERIFY(writeFile(blocked, "mine"));
        if (inTheWay == "read-only file")
            QVERIFY(setMode(blocked, 0444));
    } else if (inTheWay == "dangling link") {
        QVERIFY(QFile::link(elsewhere, blocked));
    } else if (inTheWay == "link to a file") {
        QVERIFY(writeFile(elsewhere, "mine"));
        QVERIFY(QFile::link(elsewhere, blocked));
    } else {
        QVERIFY(QDir().mkdir(blocked));
    }
    const bool elsewhereExisted = QFileInfo::exists(elsewhere);

    // QFile::copy refuses the same destination.
    QVERIFY(!QFile::copy(source + "/b.txt", blocked));

    QVERIFY(!FileTree::copyTree(source, copy));
    QCOMPARE(readFile(copy + "/a.txt"), QByteArray("first"));
    QVERIFY(!QFileInfo::exists(copy + "/c.txt"));
    if (inTheWay == "directory") {
        QVERIFY(QFileInfo(blocked).isDir());
    } else if (inTheWay.contains("link")) {
        QVERIFY(QFileInfo(blocked).isSymLink());
        QCOMPARE(QFileInfo(blocked).symLinkTarget(), elsewhere);
        QCOMPARE(QFileInfo::exists(elsewhere), elsewhereExisted);
        if (elsewhereExisted)
            QCOMPARE(readFile(elsewhere), QByteArray("mine"));
    } else {
        QCOMPARE(readFile(blocked), QByteArray("mine"));
    }
}

void TestFileTreeLinux::failedCopyLeavesNoFile()
{
    // A write that fails partway (here: the file size limit, as a full disk would) fails the
    // copy, and no partial file is left where the copy was going.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.filePath("source");
    QVERIFY(QDir().mkdir(source));
    QVERIFY(writeFile(source + "/a-small.txt", "fits"));
    QVERIFY(writeFile(source + "/b-large.bin", randomBytes(1024 * 1024, 5)));
    const QString copy = temp.filePath("copy");
    const QString reference = temp.filePath("reference");
    QVERIFY(QDir().mkdir(reference));

    bool referenceCopied = true;
    bool copied = true;
    {
        FileSizeLimit limit(64 * 1024);
        QVERIFY(limit.isActive());
        referenceCopied = QFile::copy(source + "/b-large.bin", reference + "/b-large.bin");
        copied = FileTree::copyTree(source, copy);
    }
    QVERIFY(!referenceCopied);
    QVERIFY(!QFileInfo::exists(reference + "/b-large.bin"));

    QVERIFY(!copied);
    QCOMPARE(readFile(copy + "/a-small.txt"), QByteArray("fits"));
    QVERIFY(!QFileInfo::exists(copy + "/b-large.bin"));
    QCOMPARE(QDir(copy).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot),
             QStringList {"a-small.txt"});
}

void TestFileTreeLinux::removeDirStopsAtFirstStubbornEntry_data()
{
    QTest::addColumn<QString>("stubborn");
    QTest::addColumn<QStringList>("left");

    // The tree: directories "B", "D" (holding "inner.txt"), "a", ".hidden-dir", a link
    // "c-link" to a directory outside; files "A.txt", "Z.txt", "b.txt", "m.txt", ".hidden",
    // a dangling link "q-dangling" and "n.txt". Removal order: .hidden-dir, B, D, a, c-link,
    // .hidden, A.txt, Z.txt, b.txt, m.txt, n.txt, q-dangling.
    QTest::newRow("file in the middle")
        << "m.txt" << QStringList {"m.txt", "n.txt", "q-dangling"};
    QTest::newRow("file inside a directory") << "D/inner.txt"
                                            << QStringList {".hidden", "A.txt", "D", "D/inner.txt",
                                                            "Z.txt", "a", "a/deep.txt", "b.txt",
                                                            "c-link", "m.txt", "n.txt",
                                                            "q-dangling"};
    QTest::newRow("hidden file") << ".hidden"
                                 << QStringList {".hidden", "A.txt", "Z.txt", "b.txt", "m.txt",
                                                 "n.txt", "q-dangling"};
}

void TestFileTreeLinux::removeDirStopsAtFirstStubbornEntry()
{
    QFETCH(QString, stubborn);
    QFETCH(QStringList, left);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString tree = temp.filePath("tree");
    const QString outside = temp.filePath("outside");
    for (const QString &dir : {tree, tree + "/B", tree + "/D", tree + "/a", tree + "/.hidden-dir",
                               outside})
        QVERIFY(QDir().mkdir(dir));
    QVERIFY(writeFile(tree + "/D/inner.txt", "x"));
    QVERIFY(writeFile(tree + "/a/deep.txt", "x"));
    QVERIFY(writeFile(tree + "/.hidden-dir/h.txt", "x"));
    QVERIFY(writeFile(outside + "/kept.txt", "kept"));
    QVERIFY(QFile::link(outside, tree + "/c-link"));
    const QStringList files {"A.txt", "Z.txt", "b.txt", "m.txt", ".hidden", "n.txt"};
    for (const QString &file : files)
        QVERIFY(writeFile(tree + "/" + file, "x"));
    QVERIFY(QFile::link(temp.filePath("nowhere"), tree + "/q-dangling"));

    ImmutableEntries immutable;
    if (!immutable.add(tree + "/" + stubborn))
        QSKIP("the immutable flag cannot be set here (needs root and a file system that keeps "
              "it)");

    QVERIFY(!FileTree::removeTree(tree));
    QCOMPARE(snapshot(tree).keys(), left);
    QCOMPARE(readFile(outside + "/kept.txt"), QByteArray("kept"));
}

QTEST_GUILESS_MAIN(TestFileTreeLinux)
#include "tst_filetree_linux.moc"
