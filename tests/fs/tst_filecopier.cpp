#include "filecopier.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

// The copier must report the first failure in the order in which the walk handed files over,
// however the threads happen to finish, and copy nothing that comes after a known failure.
class TestFileCopier : public QObject
{
    Q_OBJECT

private slots:
    void firstFailureInWalkOrder_data();
    void firstFailureInWalkOrder();

private:
    // The rows of firstFailureInWalkOrder for one way of placing the files and one number of
    // threads.
    static void addRows(bool oneFolder, unsigned threads);
};

void TestFileCopier::firstFailureInWalkOrder_data()
{
    // Steps: "name" copies, "name!" fails, "name~" copies slowly, "name!~" fails slowly,
    // "@cause" is a failure of the walk at that point.
    // Each file in a folder of its own (each copied apart), or all in one (copied together).
    QTest::addColumn<bool>("oneFolder");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("failure");

    const QList<unsigned> threadCounts = {0, 1, 3};
    for (const bool oneFolder : {false, true}) {
        for (const unsigned threads : threadCounts)
            addRows(oneFolder, threads);
    }
}

void TestFileCopier::addRows(bool oneFolder, unsigned threads)
{
    const auto row = [threads, oneFolder](const char *name) {
        return &(QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads, %3")
                                              .arg(QLatin1String(name))
                                              .arg(threads)
                                              .arg(oneFolder ? QStringLiteral("one folder")
                                                             : QStringLiteral("folders"))))
                 << oneFolder);
    };
    *row("all copied") << QStringList{QString::number(threads), "a", "b~", "c", "d"}
                       << QString();
    *row("slow early copy fails before the walk does")
        << QStringList{QString::number(threads), "a!~", "b", "c", "@walk failed"}
        << QStringLiteral("a failed");
    *row("walk fails before a copy does")
        << QStringList{QString::number(threads), "a", "b~", "@walk failed", "c!"}
        << QStringLiteral("walk failed");
    *row("earlier of two failing copies")
        << QStringList{QString::number(threads), "a", "b!~", "c!", "d"}
        << QStringLiteral("b failed");
    *row("files after a slow failing copy are not kept")
        << QStringList{QString::number(threads), "a", "b!~", "c", "d", "e"}
        << QStringLiteral("b failed");
}

void TestFileCopier::firstFailureInWalkOrder()
{
    QFETCH(bool, oneFolder);
    QFETCH(QStringList, steps);
    QFETCH(QString, failure);
    const unsigned threads = steps.takeFirst().toUInt();
    QTemporaryDir target;
    QVERIFY(target.isValid());
    // Where the file of a step goes.
    const auto destination = [&target, oneFolder](const QString &step) {
        const QString folder = oneFolder ? QStringLiteral("one") : step.left(1);
        QDir().mkpath(target.filePath(folder));
        return target.filePath(folder + QLatin1Char('/') + step.left(1));
    };

    // The copy of a step makes the file named by the step's letter.
    FileCopier copier(
        [](const QString &from, const QString &to, QString *error) {
            if (from.contains(QLatin1Char('~')))
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (from.contains(QLatin1Char('!'))) {
                *error = from.left(1) + QStringLiteral(" failed");
                return false;
            }
            QFile file(to);
            return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        },
        threads);

    for (const QString &step : steps) {
        if (step.startsWith(QLatin1Char('@'))) {
            copier.failWalk(step.mid(1));
            break;
        }
        if (!copier.add(step, destination(step)))
            break;
    }
    QString error = QStringLiteral("unchanged");
    QCOMPARE(copier.finish(&error), failure.isEmpty());
    QCOMPARE(error, failure.isEmpty() ? QStringLiteral("unchanged") : failure);

    // Exactly the files before the failing step are there, as after a copy one by one.
    QStringList expected;
    for (const QString &step : steps) {
        if (step.startsWith(QLatin1Char('@')) || step.left(1) + QStringLiteral(" failed") == failure)
            break;
        if (!step.contains(QLatin1Char('!')))
            expected.append(step.left(1));
    }
    QStringList copied;
    QDirIterator files(target.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        copied.append(QFileInfo(files.next()).fileName());
    copied.sort();
    QCOMPARE(copied, expected);
}

QTEST_GUILESS_MAIN(TestFileCopier)
#include "tst_filecopier.moc"
