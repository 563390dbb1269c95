/*
 * Checks that VersionNumber and AudioAsset behave as values although they are QObjects, and that
 * scanning a directory turns sound files into a map from base name to asset. Qt Test runs the
 * private slots; a slot with the suffix _data fills a table, and the slot of the same name then
 * runs once per row and fetches the columns by name. The scan tests create their files in a fresh
 * temporary directory, so they share no state and may run in any order.
 */
#include "audioasset.h"
#include "modeltestutil.h"
#include "versionnumber.h"

#include <QTemporaryDir>
#include <QtTest>

class TestAssets : public QObject
{
    Q_OBJECT

private slots:
    void versionTokens_data();
    void versionTokens();
    void versionCopiesAreParentlessValues();
    void audioAssetCopiesAreParentlessValues();
    void soundScan_data();
    void soundScan();
    void soundScanSkipsLinksAndHiddenFiles();
    void soundScanLaterSameNameWins();
};

void TestAssets::versionTokens_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");

    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("dotted") << "1.2.10" << QStringList{"1", "2", "10"};
    // Tokens end at separators and also where digits meet letters, so "2.0RC1" gives 2, 0, RC and
    // 1.
    QTest::newRow("release candidate") << "2.0RC1" << QStringList{"2", "0", "RC", "1"};
    // Capitals and small letters form separate runs, which cuts "Beta" into B and eta.
    QTest::newRow("case change splits") << "ver1.0-Beta"
                                        << QStringList{"ver", "1", "0", "B", "eta"};
    QTest::newRow("double dot") << "1..2" << QStringList{"1", "2"};
    // Tokens stay text: turning "010" into a number and back would lose the zero.
    QTest::newRow("leading zero kept") << "010" << QStringList{"010"};
    // The literal is split before the b because b is a hex digit and would otherwise be read as
    // part of the escape \xa9.
    QTest::newRow("non-ASCII letters separate") << QString::fromUtf8("1\xc3\xa9" "b")
                                                << QStringList{"1", "b"};
    QTest::newRow("separators only") << " .-_" << QStringList();
}

void TestAssets::versionTokens()
{
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);
    QCOMPARE(VersionNumber(text).tokens(), tokens);
}

void TestAssets::versionCopiesAreParentlessValues()
{
    // The owner is declared before its children, so it is destroyed after them. In the reverse
    // order it would try to delete objects that live on the stack.
    QObject owner;
    VersionNumber original(QStringLiteral("3.1b"));
    original.setParent(&owner);

    VersionNumber copy(original);
    QCOMPARE(copy.tokens(), (QStringList{"3", "1", "b"}));
    QCOMPARE(copy.parent(), nullptr);

    VersionNumber assigned;
    assigned.setParent(&owner);
    // Assignment takes over the tokens but leaves the target's own parent in place, whereas the
    // copy constructor above starts without a parent.
    assigned = original;
    QCOMPARE(assigned.tokens(), original.tokens());
    QCOMPARE(assigned.parent(), &owner);

    // Self-assignment must keep the tokens; an operator that emptied its target before reading the
    // source would lose them here.
    VersionNumber &self = assigned;
    assigned = self;
    QCOMPARE(assigned.tokens(), (QStringList{"3", "1", "b"}));
    QCOMPARE(VersionNumber().tokens(), QStringList());
}

void TestAssets::audioAssetCopiesAreParentlessValues()
{
    QObject owner;
    AudioAsset original(QStringLiteral("bell"), QStringLiteral("/sounds/bell.wav"));
    original.setParent(&owner);

    AudioAsset copy(original);
    QCOMPARE(copy.name(), QStringLiteral("bell"));
    QCOMPARE(copy.path(), QStringLiteral("/sounds/bell.wav"));
    QCOMPARE(copy.parent(), nullptr);

    // Both fields start out different from the original's, so an assignment that skipped one of
    // them would show.
    AudioAsset assigned(QStringLiteral("other"), QStringLiteral("/other.mp3"));
    assigned = original;
    QCOMPARE(assigned.name(), QStringLiteral("bell"));
    QCOMPARE(assigned.path(), QStringLiteral("/sounds/bell.wav"));

    AudioAsset &self = assigned;
    assigned = self;
    QCOMPARE(assigned.name(), QStringLiteral("bell"));
    QCOMPARE(assigned.path(), QStringLiteral("/sounds/bell.wav"));
}

void TestAssets::soundScan_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("soundsPath");
    QTest::addColumn<QStringList>("names");

    // Files are relative to a scratch directory; the app directory is its "app".
    QTest::newRow("filters ignore case, subdirectories and other types")
        << QStringList{"app/snd/a.wav", "app/snd/b.MP3", "app/snd/c.ogg", "app/snd/sub/d.wav"}
        << "snd" << QStringList{"a", "b"};
    QTest::newRow("missing directory") << QStringList{"app/snd/a.wav"} << "nothing"
                                       << QStringList();
    QTest::newRow("nested relative path") << QStringList{"app/res/audio/jump.wav"}
                                          << "res/audio" << QStringList{"jump"};
    // From "app", the path ".." leads to the scratch directory itself. shared.wav lies directly in
    // it, while app/a.wav is one level down and is not found.
    QTest::newRow("parent reference allowed") << QStringList{"shared.wav", "app/a.wav"} << ".."
                                              << QStringList{"shared"};
    QTest::newRow("base name up to first dot") << QStringList{"app/snd/hit.loud.wav"} << "snd"
                                               << QStringList{"hit"};
}

void TestAssets::soundScan()
{
    QFETCH(QStringList, files);
    QFETCH(QString, soundsPath);
    QFETCH(QStringList, names);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir appDir(tmp.filePath(QStringLiteral("app")));
    QVERIFY(QDir().mkpath(appDir.path()));
    for (const QString &file : files)
        QVERIFY(touchFile(tmp.filePath(file)));

    const QHash<QString, AudioAsset> sounds = AudioAsset::scanSounds(appDir, soundsPath);
    // A QHash returns its keys in no fixed order, so they are sorted first; the expected names in
    // the table must therefore be in sorted order too.
    QStringList found = sounds.keys();
    found.sort();
    QCOMPARE(found, names);
    for (auto it = sounds.constBegin(); it != sounds.constEnd(); ++it) {
        QCOMPARE(it.value().name(), it.key());
        QVERIFY2(QFileInfo(it.value().path()).isAbsolute(), qPrintable(it.value().path()));
        QVERIFY2(QFileInfo::exists(it.value().path()), qPrintable(it.value().path()));
        // Key, asset name and the file's base name must agree; for hit.loud.wav all three are
        // "hit".
        QCOMPARE(QFileInfo(it.value().path()).baseName(), it.key());
    }
}

void TestAssets::soundScanSkipsLinksAndHiddenFiles()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir appDir(tmp.path());
    QVERIFY(touchFile(tmp.filePath(QStringLiteral("elsewhere/real.wav"))));
    QVERIFY(touchFile(tmp.filePath(QStringLiteral("snd/.hidden.wav"))));
    QVERIFY(touchFile(tmp.filePath(QStringLiteral("snd/kept.mp3"))));
    // The link has a matching suffix and a real sound file as its target, so being a link is the
    // one thing that can keep it out.
    QVERIFY(QFile::link(tmp.filePath(QStringLiteral("elsewhere/real.wav")),
                        tmp.filePath(QStringLiteral("snd/linked.wav"))));

    const QHash<QString, AudioAsset> sounds = AudioAsset::scanSounds(appDir, QStringLiteral("snd"));
    QCOMPARE(sounds.keys(), QStringList{"kept"});
    QCOMPARE(sounds.value(QStringLiteral("kept")).path(),
             tmp.filePath(QStringLiteral("snd/kept.mp3")));
}

void TestAssets::soundScanLaterSameNameWins()
{
    // Unsorted listing: whichever file the directory lists later stands in the map.
    const QList<QStringList> pairs{{"x.wav", "x.mp3"}, {"x.wav", "x.old.mp3"}};
    // The second pair clashes as well, because the base name of x.old.mp3 ends at its first dot
    // and is again "x".
    for (const QStringList &pair : pairs) {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        for (const QString &file : pair)
            QVERIFY(touchFile(tmp.filePath(QStringLiteral("snd/") + file)));

        const QDir soundsDir(tmp.filePath(QStringLiteral("snd")));
        // The order of an unsorted listing depends on the file system, so the expected winner is
        // read from a listing made here with no sorting. With both files listed, the last entry is
        // the one the scan must have stored last.
        const QFileInfoList listed = soundsDir.entryInfoList(
            {QStringLiteral("*.wav"), QStringLiteral("*.mp3")},
            QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::NoSort);
        QCOMPARE(listed.size(), 2);

        const QHash<QString, AudioAsset> sounds =
            AudioAsset::scanSounds(QDir(tmp.path()), QStringLiteral("snd"));
        QCOMPARE(sounds.size(), 1);
        QCOMPARE(sounds.value(QStringLiteral("x")).path(), listed.last().absoluteFilePath());
    }
}

QTEST_GUILESS_MAIN(TestAssets)
#include "tst_assets.moc"
