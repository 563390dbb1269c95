#include "currentdirguard.h"
#include "messagecollector.h"
#include "tempfileremover.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// The guard that deletes a temporary archive on every way out of a scope.
class TestTempFileRemover : public QObject
{
    Q_OBJECT

private slots:
    void removesFile();
    void withoutFileIsSilent();
    void warnsWhenRemovalFails();
};

void TestTempFileRemover::removesFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const CurrentDirGuard guard;
    QVERIFY(QDir::setCurrent(tmp.path()));
    QVERIFY(writeFile(tmp.filePath("archive.zip"), "zip"));
    {
        // Given by a relative path; the guard holds on to the absolute one even when the
        // current directory changes before it is left.
        QFile file("archive.zip");
        QVERIFY(file.open(QIODevice::ReadOnly));
        TempFileRemover remover(file);
        QVERIFY(QDir::setCurrent(guard.saved()));
    }
    QVERIFY(!QFileInfo::exists(tmp.filePath("archive.zip")));
}

void TestTempFileRemover::withoutFileIsSilent()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    {
        MessageCollector messages;
        {
            QFile file(tmp.filePath("never-created.zip"));
            TempFileRemover remover(file);
        }
        QCOMPARE(messages.lines(), QStringList());
    }
    QVERIFY(!QFileInfo::exists(tmp.filePath("never-created.zip")));
}

void TestTempFileRemover::warnsWhenRemovalFails()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // A directory in the archive's place cannot be removed as a file.
    const QString path = tmp.filePath("busy.zip");
    QVERIFY(QDir().mkpath(path + "/inside"));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QString("could not remove  \"%1\"").arg(path)));
    {
        QFile file(path);
        TempFileRemover remover(file);
    }
    QVERIFY(QFileInfo(path + "/inside").isDir());
}

QTEST_GUILESS_MAIN(TestTempFileRemover)
#include "tst_tempfileremover.moc"
