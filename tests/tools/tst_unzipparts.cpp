/*
 * Feeds UnzipParts::firstPart hand-made directory summaries and compares the unzip patterns it
 * returns. A row spells the top-level items as name:entries:bytes, which the test turns into a
 * ZipEntryNames::Result, so no archive is needed. An empty list means that the app is not split.
 */
#include "unzipparts.h"
#include "zipentrynames.h"

#include <QtTest>

// The plan that extracts a large app in two parts at once, from what its zip directory says.
class TestUnzipParts : public QObject
{
    Q_OBJECT

private slots:
    void twoPartsOnlyWhenWorthIt_data();
    void twoPartsOnlyWhenWorthIt();
};

void TestUnzipParts::twoPartsOnlyWhenWorthIt_data()
{
    // What lies in the app folder: name, entries, bytes.
    QTest::addColumn<QStringList>("contents");
    QTest::addColumn<QStringList>("firstPart");
    const QString mib = QString::number(1 << 20);
    QTest::newRow("small") << QStringList{"a/:100:" + mib, "b/:100:" + mib} << QStringList();
    QTest::newRow("one folder holds most")
        << QStringList{"a/:10:" + QString::number(200 << 20), "b/:100:" + mib,
                       "c:1:" + QString::number(40 << 20)}
        << QStringList();
    QTest::newRow("halves")
        << QStringList{"a/:10:" + QString::number(40 << 20), "b/:10:" + QString::number(30 << 20),
                       "c:1:" + QString::number(20 << 20)}
        << QStringList{"app/a/*"};
    // Brackets have a meaning of their own in unzip's patterns, so [a]/ is left to the rest: b/
    // and c make 50 MiB against its 40. A plain file gets no star.
    QTest::newRow("pattern names stay in the rest")
        << QStringList{"[a]/:10:" + QString::number(40 << 20),
                       "b/:10:" + QString::number(30 << 20), "c:1:" + QString::number(20 << 20)}
        << QStringList{"app/b/*", "app/c"};
}

void TestUnzipParts::twoPartsOnlyWhenWorthIt()
{
    QFETCH(QStringList, contents);
    QFETCH(QStringList, firstPart);
    ZipEntryNames::Result names;
    names.verdict = ZipEntryNames::Sound;
    names.folder = "app";
    for (const QString &content : contents) {
        const QStringList fields = content.split(QLatin1Char(':'));
        ZipEntryNames::Result::Share share;
        share.entries = fields.at(1).toULongLong();
        share.bytes = fields.at(2).toULongLong();
        names.contents.insert(fields.at(0).toUtf8(), share);
    }
    QCOMPARE(UnzipParts::firstPart(names), firstPart);
    // With the same contents, an Unread verdict alone must cancel the split.
    names.verdict = ZipEntryNames::Unread;
    QCOMPARE(UnzipParts::firstPart(names), QStringList());
}

QTEST_GUILESS_MAIN(TestUnzipParts)
#include "tst_unzipparts.moc"
