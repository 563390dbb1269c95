// An opened directory reaches its entries by name and never through a link: each kind of
// entry that may stand where a walk expects a folder or a file, and what each operation does
// with it. The tree removal built on it removes a link in a folder's place as a link.

#include "directoryhandle.h"
#include "filetree.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestDirectoryHandle : public QObject
{
    Q_OBJECT

private slots:
    void entries_data();
    void entries();
    void temporaryFilesNeverReplaceAnything();
    void movesStayInTheOpenedDirectories();
    void removalTakesTheLinkNotWhatItLeadsTo();
};

void TestDirectoryHandle::entries_data()
{
    // What stands at the name "entry", and whether a subdirectory or a file for reading can
    // be opened there (with the cause when not).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("asDirectory"); // empty: it opens
    QTest::addColumn<QString>("asFile");
    const QString notADirectory = "it is not a directory (a link or a file took its place";
    QTest::newRow("directory") << "directory" << "" << "it is not a regular file";
    QTest::newRow("file") << "file" << notADirectory << "";
    QTest::newRow("link to a directory") << "link to a directory" << notADirectory
                                         << "it is a link";
    QTest::newRow("link to a file") << "link to a file" << notADirectory << "it is a link";
    QTest::newRow("FIFO") << "fifo" << notADirectory << "it is not a regular file";
    QTest::newRow("nothing") << "nothing" << "No such file or directory"
                             << "No such file or directory";
}

void TestDirectoryHandle::entries()
{
    QFETCH(QString, kind);
    QFETCH(QString, asDirectory);
    QFETCH(QString, asFile);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    QVERIFY(writeFile(outside + "/secret.txt", "secret\n"));
    const QString dir = tmp.filePath("dir");
    QVERIFY(QDir().mkpath(dir));
    const QString entry = dir + "/entry";
    if (kind == "directory")
        QVERIFY(QDir().mkpath(entry));
    else if (kind == "file")
        QVERIFY(writeFile(entry, "data\n"));
    else if (kind == "link to a directory")
        QVERIFY(QFile::link(outside, entry));
    else if (kind == "link to a file")
        QVERIFY(QFile::link(outside + "/secret.txt", entry));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(entry).constData(), 0600), 0);

    QString error;
    const DirectoryHandle handle = DirectoryHandle::open(dir, &error);
    QVERIFY2(handle.isOpen(), qPrintable(error));

    error.clear();
    const DirectoryHandle sub = handle.subdirectory("entry", &error);
    QCOMPARE(sub.isOpen(), asDirectory.isEmpty());
    if (!asDirectory.isEmpty()) {
        QVERIFY2(error.startsWith("Could not read the directory " + entry + ": " + asDirectory),
                 qPrintable(error));
    } else {
        QCOMPARE(sub.path(), entry);
    }

    error.clear();
    // Never blocks, on a FIFO either.
    const int fd = handle.openFileForReading("entry", &error);
    QCOMPARE(fd >= 0, asFile.isEmpty());
    if (fd >= 0)
        ::close(fd);
    else
        QCOMPARE(error, asFile);
}

void TestDirectoryHandle::temporaryFilesNeverReplaceAnything()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString error;
    const DirectoryHandle handle = DirectoryHandle::open(tmp.path(), &error);
    QVERIFY(handle.isOpen());
    QSet<QByteArray> names;
    for (int i = 0; i < 50; ++i) {
        QByteArray name;
        const int fd = handle.createTemporary("main.epy", &name, &error);
        QVERIFY2(fd >= 0, qPrintable(error));
        ::close(fd);
        QVERIFY(name.startsWith(".main.epy.") && name.size() == 16);
        QVERIFY(!names.contains(name));
        names.insert(name);
        struct stat info;
        QVERIFY(handle.entryStatus(name, &info));
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }
}

void TestDirectoryHandle::movesStayInTheOpenedDirectories()
{
    // The opened directory is swapped for a link to another after it was opened: a move
    // still happens where it was opened, and the other directory sees nothing.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("dir");
    const QString other = tmp.filePath("other");
    QVERIFY(writeFile(dir + "/a.txt", "a\n"));
    QVERIFY(writeFile(dir + "/b.txt", "b\n"));
    QVERIFY(QDir().mkpath(other));
    QString error;
    const DirectoryHandle handle = DirectoryHandle::open(dir, &error);
    QVERIFY(handle.isOpen());
    QVERIFY(QFile::rename(dir, dir + ".real") && QFile::link(other, dir));

    QVERIFY2(handle.move("a.txt", handle, "c.txt", false, &error), qPrintable(error));
    // Without replacing, an entry in the way fails the move.
    QVERIFY(!handle.move("c.txt", handle, "b.txt", true, &error));
    QCOMPARE(error, QStringLiteral("File exists"));
    QVERIFY2(handle.remove("b.txt", &error), qPrintable(error));
    QVERIFY(handle.sync(&error) && handle.syncFileSystem(&error));

    QCOMPARE(entriesIn(other), QStringList());
    QCOMPARE(entriesIn(dir + ".real"), QStringList{"c.txt"});
}

void TestDirectoryHandle::removalTakesTheLinkNotWhatItLeadsTo()
{
    // A folder of the tree that is a link when the removal comes to it: the link goes, what
    // it leads to stays.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    QVERIFY(writeFile(outside + "/keep/secret.txt", "secret\n"));
    const QString tree = tmp.filePath("tree");
    QVERIFY(writeFile(tree + "/a/b/file.txt", "x\n"));
    QVERIFY(QFile::link(outside, tree + "/a/link"));
    QVERIFY(QFile::link(outside + "/keep", tree + "/keep"));
    const auto before = snapshot(outside);
    QString error;
    const DirectoryHandle parent = DirectoryHandle::open(tmp.path(), &error);
    QVERIFY(parent.isOpen());
    QVERIFY(FileTree::removeTree(parent, "tree"));
    QVERIFY(!QFileInfo::exists(tree));
    QCOMPARE(snapshot(outside), before);
}

QTEST_GUILESS_MAIN(TestDirectoryHandle)

#include "tst_directoryhandle.moc"
