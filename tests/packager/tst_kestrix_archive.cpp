/*
 * Builds small app folders in temporary directories, packs them with Kestrix::zip, unpacks the
 * archives with Kestrix::unzip and compares the trees and the entry names. An engine reports
 * failure by returning false and leaving its reason in lastError, so the failing cases check the
 * start of that text and the output of the tool quoted in it. Files beside the target are compared
 * before and after as well, since an extraction must touch nothing outside it. Tests with a data
 * method take their folder names, archive kinds or environment variables from its rows.
 */
#include "archivecommands.h"
#include "kestrix.h"
#include "unzipparts.h"
#include "zipentrynames.h"

#include "packagefixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

// The zip and unzip runs of the engine: real runs of the zip and unzip programs beside the
// test.
class TestKestrixArchive : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each of these slots as a test. A slot whose name ends in _data fills the table
    // for the slot of the same name, which then runs once per row.
    void zipRoundTrip_data();
    void zipRoundTrip();
    void zipReplacesAnOldArchive();
    void failedZipStillRemovedTheOldArchiveAndSaysWhy();
    void goodRunClearsAnEarlierError();
    void zipReportsItsProgress();

    void unzipLeavesOtherDirectoriesAlone();
    void largeArchiveExtractsWhole_data();
    void largeArchiveExtractsWhole();
    void unzipFailures_data();
    void unzipFailures();

    void optionVariablesChangeNothing_data();
    void optionVariablesChangeNothing();
};

// Each name serves as the folder, the base name of the archive and the root entry inside it, so it
// has to survive the command lines of both tools.
void TestKestrixArchive::zipRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "myapp";
    QTest::newRow("spaces") << "my app";
    QTest::newRow("dot") << "my.app";
    // Handed over bare, this folder name would be taken by zip for its option to exclude files.
    QTest::newRow("option-like") << "-x";
    QTest::newRow("lone dash") << "-";
    QTest::newRow("double dash") << "--";
    QTest::newRow("non-ASCII") << QStringLiteral("ünïcødé äpp");
    // Read as a pattern, this matches names that begin with a1 and not the folder itself, whose
    // name has a real bracket after the a.
    QTest::newRow("wildcard characters") << "a[1]*";
}

// Zips a folder, checks the entry names, then extracts the archive elsewhere and compares the two
// trees. The name check comes first because equal trees alone would not show how the entries are
// named.
void TestKestrixArchive::zipRoundTrip()
{
    QFETCH(QString, name);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath(QStringLiteral("src/") + name);
    QVERIFY(writeFile(source + "/manifest.json", "{\"app\": {}}"));
    QVERIFY(writeFile(source + "/lib/sub dir/ü.py", "print('ü')\n"));
    QVERIFY(writeFile(source + "/.hidden", "zip keeps what it is given"));
    // No file lies in this folder, so it survives only if the archive has a directory entry of its
    // own for it.
    QVERIFY(QDir().mkpath(source + "/empty"));
    QVERIFY(QDir().mkpath(tmp.filePath("out")));
    QVERIFY(QDir().mkpath(tmp.filePath("extracted")));

    Kestrix engine;
    QFile archive(tmp.filePath("out/" + name + ".zip"));
    QVERIFY2(engine.zip(QDir(source), archive), qPrintable(engine.lastError));
    QVERIFY(engine.lastError.isEmpty());

    // Entries begin with the folder's own name and directories end in a slash. The hidden file is
    // expected too: zip filters nothing, whereas packaging leaves such files out.
    const QStringList expectedEntries{name + "/",
                                      name + "/.hidden",
                                      name + "/empty/",
                                      name + "/lib/",
                                      name + "/lib/sub dir/",
                                      name + "/lib/sub dir/ü.py",
                                      name + "/manifest.json"};
    // The order in which zip stored the entries is not under test, so the names are compared as a
    // sorted list.
    QStringList sortedExpected = expectedEntries;
    sortedExpected.sort();
    QCOMPARE(PackageFixture::zipEntries(archive.fileName()), sortedExpected);

    QVERIFY2(engine.unzip(archive, QDir(tmp.filePath("extracted"))), qPrintable(engine.lastError));
    QCOMPARE(snapshot(tmp.filePath("extracted/" + name)),
             snapshot(source));
    // Exactly one root may appear in the target. Hidden entries are asked for as well, so that a
    // stray dot file would be noticed.
    QCOMPARE(QDir(tmp.filePath("extracted")).entryList(QDir::AllEntries | QDir::Hidden
                                                       | QDir::NoDotAndDotDot),
             QStringList{name});
}

void TestKestrixArchive::zipReplacesAnOldArchive()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("myapp/new.txt"), "new"));
    // zip would add to an old archive, or stop on one that is not an archive at all.
    QVERIFY(writeFile(tmp.filePath("myapp.zip"), "not an archive at all"));

    Kestrix engine;
    QFile archive(tmp.filePath("myapp.zip"));
    QVERIFY2(engine.zip(QDir(tmp.filePath("myapp")), archive), qPrintable(engine.lastError));
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    QCOMPARE(PackageFixture::zipEntries(archive.fileName()),
             (QStringList{"myapp/", "myapp/new.txt"}));
}

// The old archive is removed before the zip program runs, so a run that fails leaves no archive at
// all, neither the old one nor a new one.
void TestKestrixArchive::failedZipStillRemovedTheOldArchiveAndSaysWhy()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("old.zip"), "old"));

    Kestrix engine;
    QFile archive(tmp.filePath("old.zip"));
    QVERIFY(!engine.zip(QDir(tmp.filePath("missing")), archive));
    QVERIFY(!QFileInfo::exists(tmp.filePath("old.zip")));
    const QString start = QStringLiteral("%1 failed with exit code 12; its output: ")
                              .arg(ArchiveCommands::zipProgram());
    QVERIFY2(engine.lastError.startsWith(start), qPrintable(engine.lastError));
    // The tool complains about "missing" without any directory before it, which holds only if zip
    // is given the folder's last name component and not its full path.
    QVERIFY2(engine.lastError.contains(QStringLiteral("name not matched: missing")),
             qPrintable(engine.lastError));
}

// One engine goes through failure, success, failure, success. lastError must describe the latest
// run only, whether that was a zip or an unzip.
void TestKestrixArchive::goodRunClearsAnEarlierError()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("app/a.txt"), "a"));
    Kestrix engine;
    QFile archive(tmp.filePath("app.zip"));
    QVERIFY(!engine.zip(QDir(tmp.filePath("missing")), archive));
    QVERIFY(!engine.lastError.isEmpty());
    QVERIFY(engine.zip(QDir(tmp.filePath("app")), archive));
    QVERIFY(engine.lastError.isEmpty());

    // A text file of one byte stands in for an archive here, so unzip has to fail after a run that
    // went well.
    QFile notAnArchive(tmp.filePath("app/a.txt"));
    QVERIFY(!engine.unzip(notAnArchive, QDir(tmp.path())));
    QVERIFY(!engine.lastError.isEmpty());
    QVERIFY(QDir().mkpath(tmp.filePath("x")));
    QVERIFY(engine.unzip(archive, QDir(tmp.filePath("x"))));
    QVERIFY(engine.lastError.isEmpty());
}

void TestKestrixArchive::zipReportsItsProgress()
{
    // The zip program's progress lines reach the engine's callback, the last one with every
    // byte of the files read.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath(QStringLiteral("src/myapp"));
    QVERIFY(writeFile(source + "/manifest.json", "{\"app\": {}}"));
    QVERIFY(writeFile(source + "/data/big.bin", QByteArray(3 * 1024 * 1024 + 5, 'b')));
    QVERIFY(writeFile(source + "/data/empty.txt", QByteArray()));
    // 3145733 bytes of big.bin and 11 of the manifest make 3145744; the empty file adds nothing.
    const qint64 total = 3 * 1024 * 1024 + 5 + qint64(qstrlen("{\"app\": {}}"));

    Kestrix engine;
    QList<QPair<qint64, qint64>> reports;
    // The callback holds a reference to the local list, so it may be called only while this method
    // runs.
    engine.setProgressCallback(
        [&](qint64 done, qint64 whole) { reports.append({done, whole}); });
    QFile archive(tmp.filePath("myapp.zip"));
    QVERIFY2(engine.zip(QDir(source), archive), qPrintable(engine.lastError));
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last(), qMakePair(total, total));
    // The total must be the same in each report and the count of bytes done must not fall. Two
    // equal neighbours are allowed, since a step such as an empty file may add no bytes.
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports.at(i).second, total);
        QVERIFY(reports.at(i).first <= total);
        QVERIFY(i == 0 || reports.at(i - 1).first <= reports.at(i).first);
    }
}

void TestKestrixArchive::unzipLeavesOtherDirectoriesAlone()
{
    // An archive my.app.zip holds my.app/...; a directory "my" (the archive's base name)
    // beside it belongs to someone else and stays as it is.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("src/my.app/main.py"), "pass\n"));
    QVERIFY(writeFile(tmp.filePath("target/my/own.txt"), "mine"));
    const auto before = snapshot(tmp.filePath("target/my"));

    Kestrix engine;
    QFile archive(tmp.filePath("target/my.app.zip"));
    QVERIFY(engine.zip(QDir(tmp.filePath("src/my.app")), archive));
    QVERIFY2(engine.unzip(archive, QDir(tmp.filePath("target"))), qPrintable(engine.lastError));
    // The whole folder is compared, so an added file would show as well as a changed one.
    QCOMPARE(snapshot(tmp.filePath("target/my")), before);
    QCOMPARE(readFile(tmp.filePath("target/my.app/main.py")), QByteArray("pass\n"));
}

void TestKestrixArchive::largeArchiveExtractsWhole_data()
{
    // An app large enough to be extracted in two parts, unless its folder's name is one that
    // unzip would read as a pattern; folders with such names, or with names that are not
    // ASCII, are always in the second part.
    QTest::addColumn<QString>("name");
    // Whether UnzipParts::firstPart is expected to find anything to extract separately for this
    // folder name.
    QTest::addColumn<bool>("inParts");
    QTest::newRow("plain name") << "big app" << true;
    QTest::newRow("pattern characters") << "big[1]" << false;
    QTest::newRow("option-like") << "-big" << false;
}

// Six folders of 220 files give 1320 files with mixed names, permissions and times. Whichever way
// the archive is extracted, in parts or in one go, the result must equal the source.
void TestKestrixArchive::largeArchiveExtractsWhole()
{
    QFETCH(QString, name);
    QFETCH(bool, inParts);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath(QStringLiteral("src/") + name);
    const QStringList folders{"lib", "assets", "a*b", QStringLiteral("ünï"), "-x", "s[1]"};
    // A fixed time long past cannot be mistaken for the moment of extraction.
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1000000000);
    for (const QString &folder : folders) {
        for (int i = 0; i < 220; ++i) {
            const QString path = QStringLiteral("%1/%2/f%3.txt").arg(source, folder).arg(i);
            // The content depends on the number: f0 holds "0" once, f49 holds "49" fifty times and
            // f50 holds "50" once. Files mixed up within a folder would therefore be noticed.
            QVERIFY(writeFile(path, QByteArray::number(i).repeated(1 + i % 50)));
        }
        QFile stamped(QStringLiteral("%1/%2/f0.txt").arg(source, folder));
        // Setting a file time needs an open file. ReadWrite keeps the content, where WriteOnly
        // alone would cut the file to nothing.
        QVERIFY(stamped.open(QIODevice::ReadWrite));
        QVERIFY(stamped.setFileTime(old, QFileDevice::FileModificationTime));
    }
    QVERIFY(writeFile(source + "/manifest.json", "{\"app\": {}}"));
    QVERIFY(QDir().mkpath(source + "/empty"));
    QVERIFY(QFile::setPermissions(source + "/lib/f1.txt", QFile::ReadOwner | QFile::ExeOwner));
    // The folder loses its write permission only now that its files exist. Extraction meets the
    // same order: it has to fill the folder before it makes it read-only.
    QVERIFY(QFile::setPermissions(source + "/assets",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup));

    Kestrix engine;
    QFile archive(tmp.filePath(name + ".zip"));
    QVERIFY2(engine.zip(QDir(source), archive), qPrintable(engine.lastError));
    // Confirms that the row really takes the intended road; without this the test could pass while
    // never extracting in two parts.
    QCOMPARE(!UnzipParts::firstPart(ZipEntryNames::check(archive.fileName())).isEmpty(), inParts);

    QVERIFY(QDir().mkpath(tmp.filePath("extracted")));
    QVERIFY2(engine.unzip(archive, QDir(tmp.filePath("extracted"))), qPrintable(engine.lastError));
    const QString extracted = tmp.filePath("extracted/" + name);
    QCOMPARE(fingerprint(extracted), fingerprint(source));
    // The times are checked on the stamped file of each folder, and so on files of both parts when
    // the archive is split.
    for (const QString &folder : folders) {
        const QString stamped = QStringLiteral("/%1/f0.txt").arg(folder);
        QCOMPARE(QFileInfo(extracted + stamped).lastModified(), old);
    }
    // Both copies get their write permission back, as the temporary directory could not otherwise
    // delete the files in them.
    QFile::setPermissions(source + "/assets", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(extracted + "/assets", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestKestrixArchive::unzipFailures_data()
{
    // Tells unzipFailures how to build the archive: it looks for "garbage", for a start of
    // "parent" and for an end of "prefix".
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedStart"); // %1: the unzip program, %2: the archive
    QTest::addColumn<QString>("expectedOutput");

    // Names that unzip would change are refused before it runs.
    QTest::newRow("entry reaching the parent")
        << "parent"
        << "Could not extract %2: its entry ../evil.txt cannot be extracted under its own name "
           "(a \"..\" component)."
        << "";
    QTest::newRow("absolute entry")
        << "absolute"
        << "Could not extract %2: its entry /abs/evil.txt cannot be extracted under its own "
           "name (an absolute path)."
        << "";
    // An archive laid out in a way the names are not read from is extracted with unzip's
    // listing, where the stripped component is a warning that fails the run.
    QTest::newRow("entry reaching the parent, bytes before the archive")
        << "parent, prefix" << "%1 failed with exit code 1; its output: "
        << "warning:  skipped \"../\" path component(s) in ../evil.txt";
    QTest::newRow("not an archive")
        << "garbage" << "%1 failed with exit code 9; its output: "
        << "End-of-central-directory signature not found.";
}

void TestKestrixArchive::unzipFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedStart);
    QFETCH(QString, expectedOutput);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archivePath = tmp.filePath("work/bad.zip");
    QVERIFY(writeFile(tmp.filePath("work/app/ok.txt"), "ok"));
    if (kind == QLatin1String("garbage")) {
        QVERIFY(writeFile(archivePath, QByteArray(3000, 'g')));
    } else {
        const bool parent = kind.startsWith(QLatin1String("parent"));
        // Each marker is as long as the text that replaces it, 3 bytes for "Qz/" and "../", 5 for
        // "Qabs/" and "/abs/". The name lengths and offsets recorded in the archive therefore stay
        // right after the patch.
        const QByteArray marker = parent ? "Qz/" : "Qabs/";
        const QByteArray hostile = parent ? "../" : "/abs/";
        QVERIFY(writeFile(tmp.filePath("work/") + marker + "evil.txt", "evil"));
        QCOMPARE(PackageFixture::runTool("zip", {"-r", archivePath, "app", marker + "evil.txt"},
                                         tmp.filePath("work")),
                 0);
        QVERIFY(PackageFixture::patchFile(archivePath, marker + "evil.txt", hostile + "evil.txt"));
        // Ten bytes in front move every record, so the offsets stored in the archive no longer
        // give the true positions.
        if (kind.endsWith(QLatin1String("prefix")))
            QVERIFY(writeFile(archivePath, "#!/bin/sh\n" + readFile(archivePath)));
    }
    QVERIFY(QDir().mkpath(tmp.filePath("work/target")));
    // Taken once the archive and the target exist, so that any later difference comes from the
    // unzip run.
    const auto before = snapshot(tmp.path());

    Kestrix engine;
    QFile archive(archivePath);
    QVERIFY(!engine.unzip(archive, QDir(tmp.filePath("work/target"))));
    // The rows hold either %1 or %2. QString::arg would fill the lowest marker present and put the
    // program's name where the archive belongs, so each marker is replaced by its own text.
    expectedStart.replace(QLatin1String("%1"), ArchiveCommands::unzipProgram())
        .replace(QLatin1String("%2"), archivePath);
    QVERIFY2(engine.lastError.startsWith(expectedStart), qPrintable(engine.lastError));
    QVERIFY2(engine.lastError.contains(expectedOutput), qPrintable(engine.lastError));

    // Whatever unzip wrote went below the target and nowhere else.
    auto after = snapshot(tmp.path());
    // Drops what lies below the target before comparing. The closing slash in the prefix keeps a
    // sibling such as work/target2 in the comparison.
    for (auto it = after.begin(); it != after.end();) {
        if (it.key().startsWith(QLatin1String("work/target/")))
            it = after.erase(it);
        else
            ++it;
    }
    QCOMPARE(after, before);
    // From work/target, the entry ../evil.txt would land here.
    QVERIFY(!QFileInfo::exists(tmp.filePath("work/evil.txt")));
    // An absolute path lies outside the temporary directory, where the snapshots cannot see it.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/abs/evil.txt")));
}

void TestKestrixArchive::optionVariablesChangeNothing_data()
{
    // Variables the Info-ZIP programs read options from; "%1" is a directory outside the
    // target. Each of them, left in the tools' environment, changes the archive or where it
    // is extracted. (UNZIP_OPTS and the ZIPINFO ones are removed as well, for builds of the
    // tools that read them; the unzip here does not.)
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("ZIPOPT junks paths") << QByteArray("ZIPOPT") << "-j";
    QTest::newRow("ZIP junks paths") << QByteArray("ZIP") << "-j";
    QTest::newRow("UNZIP junks paths") << QByteArray("UNZIP") << "-j";
    QTest::newRow("UNZIPOPT junks paths") << QByteArray("UNZIPOPT") << "-j";
    QTest::newRow("UNZIP extracts elsewhere") << QByteArray("UNZIP") << "-d %1";
}

void TestKestrixArchive::optionVariablesChangeNothing()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, value);
    // Ties the row to the engine's own list: a variable dropped from that list fails here by name.
    QVERIFY(ArchiveCommands::optionVariables().contains(QString::fromLatin1(name)));

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath(QStringLiteral("src/myapp"));
    QVERIFY(writeFile(source + "/manifest.json", "{\"app\": {}}"));
    QVERIFY(writeFile(source + "/lib/main.py", "print(1)\n"));
    QVERIFY(QDir().mkpath(tmp.filePath("extracted")));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));

    // Child processes inherit the environment of the test, so the tools would see the variable
    // unless the engine takes it out.
    qputenv(name.constData(), value.arg(elsewhere).toLocal8Bit());
    Kestrix engine;
    QFile archive(tmp.filePath("myapp.zip"));
    // Both results are kept and checked later, because a failing check returns at once and would
    // leave the variable set for the tests that follow.
    const bool zipped = engine.zip(QDir(source), archive);
    const bool unzipped = zipped && engine.unzip(archive, QDir(tmp.filePath("extracted")));
    qunsetenv(name.constData());

    QVERIFY2(zipped && unzipped, qPrintable(engine.lastError));
    // With -j in effect the entries would lose their folders, and myapp/lib/main.py would be
    // stored as main.py.
    QCOMPARE(PackageFixture::zipEntries(archive.fileName()),
             QStringList({"myapp/", "myapp/lib/", "myapp/lib/main.py", "myapp/manifest.json"}));
    QCOMPARE(snapshot(tmp.filePath("extracted/myapp")), snapshot(source));
    QCOMPARE(entriesIn(tmp.filePath("extracted")), QStringList{"myapp"});
    QVERIFY(!QFileInfo::exists(elsewhere));
}

// Supplies a main function with a QCoreApplication, so the tests need no display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestKestrixArchive)
#include "tst_kestrix_archive.moc"
