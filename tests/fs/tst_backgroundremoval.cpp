/*
 * Checks that a directory tree handed to a background removal disappears only if the removal was
 * started, and that nothing outside the tree is touched. Each data row gives a number of start
 * calls. The test builds a tree with links and a read-only folder, lets the removal object go out
 * of scope, then inspects what is left on disk.
 */
#include "backgroundremoval.h"
#include "testfiles.h"

#include <QtTest>

// A tree removed on a thread of its own is gone once its removal object is.
class TestBackgroundRemoval : public QObject
{
    Q_OBJECT

private slots:
    void removesWhenStarted_data();
    void removesWhenStarted();
};

void TestBackgroundRemoval::removesWhenStarted_data()
{
    QTest::addColumn<int>("starts");
    QTest::newRow("never started") << 0;
    QTest::newRow("started") << 1;
    QTest::newRow("started twice") << 2;
}

void TestBackgroundRemoval::removesWhenStarted()
{
    QFETCH(int, starts);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.filePath("tree");
    QMap<QString, QByteArray> files;
    // Index 10 becomes d3/f10; the remainders 0 to 6 guarantee the folders d1 and d3 that later
    // steps rely on.
    for (int i = 0; i < 300; ++i)
        files.insert(QStringLiteral("d%1/f%2").arg(i % 7).arg(i), randomBytes(4000, quint32(i)));
    QVERIFY(makeTree(tree, files));
    QVERIFY(writeFile(tmp.filePath("beside"), "stays"));
    // Links inside go as links: what they lead to stays.
    QVERIFY(writeFile(tmp.filePath("outside/kept"), "stays too"));
    QVERIFY(QFile::link(tmp.filePath("outside"), tree + "/d1/folder link"));
    QVERIFY(QFile::link(tmp.filePath("outside/kept"), tree + "/file link"));
    const QMap<QString, QByteArray> before = readTree(tree);
    QVERIFY(before.size() > files.size());
    // A read-only directory goes as well, with MakeRemovable.
    QVERIFY(QFile::setPermissions(tree + "/d3", QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    {
        // The inner scope matters: the checks below may run only after the destructor, since
        // start() alone doesn't promise a finished removal.
        BackgroundRemoval removal(tree, FileTree::MakeRemovable);
        for (int i = 0; i < starts; ++i)
            removal.start();
    }

    QCOMPARE(QFileInfo::exists(tree), starts == 0);
    QCOMPARE(readFile(tmp.filePath("outside/kept")), QByteArray("stays too"));
    if (starts == 0) {
        QCOMPARE(readTree(tree), before);
        // The unstarted case leaves d3 read-only, and its entries can't be deleted without write
        // permission when the temporary directory cleans up.
        QVERIFY(QFile::setPermissions(tree + "/d3", QFileDevice::ReadOwner
                                                        | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner));
    }
    const QStringList left = starts == 0 ? QStringList{"beside", "outside", "tree"}
                                         : QStringList{"beside", "outside"};
    QCOMPARE(entriesIn(tmp.path()), left);
}

QTEST_GUILESS_MAIN(TestBackgroundRemoval)
#include "tst_backgroundremoval.moc"
