// The zip program beside kestrix, run as the engine runs it: the archives it writes are read
// and tested by Info-ZIP's unzip and zipinfo, Python's zipfile, libarchive's bsdtar and
// 7-Zip; they give back every file with its bytes, permission bits and time; they are the
// same bytes for the same files under SOURCE_DATE_EPOCH; and failures end with Info-ZIP's
// exit codes, leaving no archive behind.

#include "processrunner.h"
#include "testfiles.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program is taken from the build directory, so a zip installed on the system is not tested by
// mistake.
QString zipProgram()
{
    return buildDir() + QStringLiteral("/zip");
}

// The leading dash makes the name look like an option. The tests therefore pass ./-app, while the
// entries in the archive are expected as -app/... without the "./".
const QString rootName = QStringLiteral("-app");
// An even number of seconds, so rounding to the two-second steps of MS-DOS time leaves it as it
// is.
const qint64 epoch = 1000000000; // SOURCE_DATE_EPOCH of the reproducibility tests
// makeSampleApp() sizes its files by this value, with both random and compressible data at half of
// it and at twice or more, so the two sides of the limit are covered.
const int threshold = 64 * 1024; // --stream-threshold of the tests that stream

ProcessResult zip(const QString &directory, const QStringList &arguments,
                  const QMap<QString, QString> &environment = {})
{
    ProcessOptions options;
    options.workingDirectory = directory;
    // Removed before the test's own variables go in: a value left in the environment of the test
    // run would otherwise change the times stored in the archives.
    options.environment.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        options.environment.insert(it.key(), it.value());
    return runProcess(zipProgram(), arguments, options);
}

ProcessResult python(const QString &script, const QStringList &arguments)
{
    // With -c, the first of `arguments` is sys.argv[1] in the script.
    return runProcess(QStringLiteral("python3"),
                      QStringList{QStringLiteral("-c"), script} + arguments);
}

bool setTime(const QString &path, qint64 seconds)
{
    // Sets access and modification time alike. The nanoseconds are zero because the archive's
    // timestamps hold whole seconds, and a fraction could not come back from it.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Every entry below root with its permission bits and modification time, for comparing a
// tree with its extracted copy.
QMap<QString, QString> modesAndTimes(const QString &root)
{
    QMap<QString, QString> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        // One entry that cannot be read empties the whole result, so a partial listing is not
        // returned.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return {};
        // The mode is octal with the file type included, as in "100644 1700000003". A folder has
        // nothing after the space, as in "40755 ", so folder times are not compared, but splitting
        // at the space still gives two parts.
        result.insert(QDir(root).relativeFilePath(path),
                      QString::number(info.st_mode, 8) + QLatin1Char(' ')
                          + (S_ISDIR(info.st_mode) ? QString()
                                                   : QString::number(qint64(info.st_mtime))));
    }
    return result;
}

// The tree every archive test zips: `root` is made below `parent`. In `reverse` order the
// files are created last-first; times are `base` plus a few seconds each.
bool makeSampleApp(const QString &parent, bool reverse = false, qint64 base = 1700000000)
{
    const QString root = parent + QLatin1Char('/') + rootName;
    QList<QPair<QString, QByteArray>> files;
    QByteArray text;
    // Adds lines until the text has at least 196,608 bytes, three times the threshold.
    for (int i = 0; text.size() < 3 * threshold; ++i)
        text += "line " + QByteArray::number(i) + " of some compressible text\n";
    // These are 14 files in 10 folders; with the two empty folders made separately, the archive
    // has 26 entries. readersAcceptTheArchive_data() expects these counts, so adding a file here
    // means changing them there.
    files << qMakePair(QStringLiteral("main.py"), QByteArray("print('hello')\n"))
          << qMakePair(QStringLiteral(".hidden"), QByteArray("hidden file"))
          << qMakePair(QStringLiteral(".config/settings"), QByteArray("a=1\n"))
          << qMakePair(QStringLiteral("-dash.txt"), QByteArray("dash"))
          << qMakePair(QStringLiteral("lib/ünï cødé/名前.txt"), QByteArray("utf-8 names"))
          << qMakePair(QStringLiteral("lib/deep/deeper/deepest/leaf.txt"), text.left(5000))
          << qMakePair(QStringLiteral("bin/run"), QByteArray("#!/bin/sh\necho run\n"))
          << qMakePair(QStringLiteral("data/random.bin"), randomBytes(threshold / 2, 7))
          << qMakePair(QStringLiteral("data/text.txt"), text.left(threshold / 2))
          << qMakePair(QStringLiteral("data/empty"), QByteArray())
          << qMakePair(QStringLiteral("data/big.txt"), text)
          // Deflated in several pieces when streamed.
          << qMakePair(QStringLiteral("data/large.txt"), text.repeated(14))
          << qMakePair(QStringLiteral("data/big-random.bin"), randomBytes(2 * threshold, 8))
          << qMakePair(QStringLiteral("assets/picture.png"), text.left(20000));
    // Creating the files in the opposite order can change the order in which the file system lists
    // them, which a reproducible archive must not show.
    if (reverse)
        std::reverse(files.begin(), files.end());
    // The empty folders are made first in normal order and last in reverse, to vary their place in
    // the listing as well.
    if (!reverse && !QDir().mkpath(root + QStringLiteral("/empty/nested-empty")))
        return false;
    for (const auto &file : files) {
        if (!writeFile(root + QLatin1Char('/') + file.first, file.second))
            return false;
    }
    if (reverse && !QDir().mkpath(root + QStringLiteral("/empty/nested-empty")))
        return false;
    // Gives bin/run mode 0755 and main.py mode 0440, two modes that a default for new files would
    // not produce, so lost permission bits show up.
    if (!QFile::setPermissions(root + QStringLiteral("/bin/run"),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                   | QFile::ExeOther)
        || !QFile::setPermissions(root + QStringLiteral("/main.py"),
                                  QFile::ReadOwner | QFile::ReadGroup))
        return false;
    // Times come last because creating a file changes the modification time of its folder. Steps
    // of three seconds from an even base give odd and even times in turn, such as 1700000003 and
    // 1700000006, so rounding to two seconds is exercised.
    qint64 seconds = base;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // All paths are collected before the first time is set; the root is added by hand because the
    // iterator lists just what is below it.
    QStringList paths;
    while (it.hasNext())
        paths << it.next();
    paths << root;
    for (const QString &path : paths) {
        if (!setTime(path, seconds += 3))
            return false;
    }
    return true;
}

// The readers that must accept an archive: program, arguments (ARCHIVE for the archive).
struct Reader
{
    QString program;
    QStringList arguments;
};

const char *testzipScript =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "bad = z.testzip()\n"
    "if bad is not None: sys.exit('bad entry: ' + bad)\n"
    "print(len(z.infolist()))\n";

} // namespace

// initTestCase() makes the sample tree in m_dir and one archive of it, m_archive, and the tests
// that read these rely on finding them unchanged. Tests that write anything do so in a temporary
// folder of their own. When initTestCase() fails, Qt Test runs none of the others.
class TestKestrixZip : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readersAcceptTheArchive_data();
    void readersAcceptTheArchive();
    void roundTrip_data();
    void roundTrip();
    void storesWhatCannotShrink();
    void storesTheSuffixesGiven();
    void linksFollowedOrStored_data();
    void linksFollowedOrStored();
    void reproducible_data();
    void reproducible();
    void zip64ForManyEntries();
    void failures_data();
    void failures();
    void progressLines();

private:
    QTemporaryDir m_dir;
    QString m_archive;
};

void TestKestrixZip::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(makeSampleApp(m_dir.path()));
    // The archive goes to out/, beside the sample folder, so that it is not part of the tree being
    // zipped.
    m_archive = m_dir.filePath(QStringLiteral("out/sample.zip"));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("out"))));
    // The engine's own command line, with a small streaming threshold so that both roads of
    // the writer are in the archive.
    const ProcessResult result =
        zip(m_dir.path(), {QStringLiteral("-r"), QStringLiteral("-dd"), QStringLiteral("-ds"),
                           QStringLiteral("8m"), QStringLiteral("--stream-threshold"),
                           QString::number(threshold), m_archive, QStringLiteral("./") + rootName});
    QVERIFY2(result.code() == 0, result.err.constData());
    // Warnings go to standard error without always changing the exit code, so an empty error
    // output is required as well.
    QVERIFY2(result.err.isEmpty(), result.err.constData());
}

void TestKestrixZip::readersAcceptTheArchive_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // What the reader's output shows when it has read every entry (empty: extraction).
    QTest::addColumn<QString>("shows");
    QTest::newRow("unzip -t") << "unzip" << QStringList{"-t", "ARCHIVE"}
                              << "No errors detected in compressed data";
    // 14 files and 12 folders, the top folder -app/ among them. The row for 7-Zip expects 14
    // because it counts folders separately.
    QTest::newRow("zipinfo") << "zipinfo" << QStringList{"ARCHIVE"}
                             << "26 files, ";
    QTest::newRow("python zipfile") << "python3" << QStringList{"-c", testzipScript, "ARCHIVE"}
                                    << "26";
    QTest::newRow("bsdtar list") << "bsdtar" << QStringList{"-tvf", "ARCHIVE"}
                                 << "-app/data/big-random.bin";
    QTest::newRow("bsdtar extract") << "bsdtar"
                                    << QStringList{"-xf", "ARCHIVE", "-C", "TARGET"} << "";
    QTest::newRow("7-Zip") << "7zz" << QStringList{"t", "ARCHIVE"} << "Files: 14";
}

void TestKestrixZip::readersAcceptTheArchive()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, shows);
    QString path = QStandardPaths::findExecutable(program);
    // 7-Zip's program is called 7zz or 7z depending on the package, so the second name is tried
    // before the row is skipped.
    if (path.isEmpty() && program == QLatin1String("7zz"))
        path = QStandardPaths::findExecutable(QStringLiteral("7z"));
    if (path.isEmpty())
        QSKIP(qPrintable(program + " is not installed (scripts/install-deps installs it)"));
    QTemporaryDir target;
    QVERIFY(target.isValid());
    // ARCHIVE and TARGET are replaced in this run's own copy of the arguments; the table of rows
    // stays as it is.
    arguments.replaceInStrings(QStringLiteral("ARCHIVE"), m_archive);
    arguments.replaceInStrings(QStringLiteral("TARGET"), target.path());

    const ProcessResult result = runProcess(path, arguments);
    QVERIFY2(result.code() == 0, result.out + result.err);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    // A reader can complain on standard output and still end with 0, so the text is searched too,
    // whatever its case.
    QVERIFY2(!result.out.toLower().contains("warning"), result.out.constData());
    // An extracting reader has no text to look for. Its result is judged by comparing the contents
    // and then the modes and times with the source tree.
    if (shows.isEmpty()) {
        QCOMPARE(snapshot(target.path() + "/" + rootName, true),
                 snapshot(m_dir.path() + "/" + rootName, true));
        QCOMPARE(modesAndTimes(target.path() + "/" + rootName),
                 modesAndTimes(m_dir.path() + "/" + rootName));
    } else {
        QVERIFY2(result.out.contains(shows.toUtf8()), result.out.constData());
    }
}

void TestKestrixZip::roundTrip_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default") << QStringList{"-r"};
    QTest::newRow("one thread, quiet") << QStringList{"-rq", "--threads", "1"};
    // A threshold of one byte sends even the smallest files with content down the streaming road,
    // with three threads at work.
    QTest::newRow("everything streamed") << QStringList{"-r", "--stream-threshold", "1", "--threads", "3"};
    // -X leaves out the extra fields, so the exact time is gone and roundTrip() has to expect a
    // rounded one for this row.
    QTest::newRow("stored, no extras") << QStringList{"-r", "-0", "-X"};
    QTest::newRow("level 9") << QStringList{"-r", "-9"};
}

void TestKestrixZip::roundTrip()
{
    QFETCH(QStringList, options);
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString archive = out.filePath(QStringLiteral("app.zip"));
    const ProcessResult zipped = zip(m_dir.path(), options + QStringList{archive, "./" + rootName});
    QVERIFY2(zipped.code() == 0, zipped.err.constData());
    // Holds in both directions: the quiet row must not print the line, and the others must. The
    // test looks for the exact option "-rq", so a quiet row spelled otherwise would need a change
    // here.
    QCOMPARE(zipped.out.contains("  adding: -app/main.py"), !options.contains("-rq"));

    const ProcessResult unzipped =
        runProcess(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"),
                                             out.filePath(QStringLiteral("x"))});
    QVERIFY2(unzipped.code() == 0, unzipped.out + unzipped.err);
    const QString source = m_dir.path() + QLatin1Char('/') + rootName;
    const QString extracted = out.filePath(QStringLiteral("x/")) + rootName;
    QCOMPARE(snapshot(extracted, true), snapshot(source, true));
    if (options.contains(QStringLiteral("-X"))) {
        // Without the extended timestamp the time comes back from the DOS field: to two
        // seconds (rounded up to even, as Info-ZIP stores it).
        const QMap<QString, QString> expected = modesAndTimes(source);
        const QMap<QString, QString> actual = modesAndTimes(extracted);
        // The names must agree first: for an entry missing from `actual` the lookup would give an
        // empty text, whose split has one part, and got[1] would be out of range.
        QCOMPARE(actual.keys(), expected.keys());
        for (const QString &key : expected.keys()) {
            const QStringList want = expected[key].split(' ');
            const QStringList got = actual[key].split(' ');
            QCOMPARE(got[0], want[0]);
            // Folders have no time and are skipped. For files, 1700000003 becomes 1700000004,
            // while 1700000006 stays: adding one and clearing the lowest bit rounds up to even.
            if (!want[1].isEmpty())
                QCOMPARE(got[1].toLongLong(), (want[1].toLongLong() + 1) & ~qint64(1));
        }
    } else {
        QCOMPARE(modesAndTimes(extracted), modesAndTimes(source));
    }
}

void TestKestrixZip::storesWhatCannotShrink()
{
    // Prints name, method and UTF-8 flag for each file: method 0 is stored, 8 is deflated, and
    // 2048 is the flag bit 0x800.
    const ProcessResult result = python(
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    if not i.is_dir(): print(i.filename, i.compress_type, i.flag_bits & 0x800)\n",
        {m_archive});
    QVERIFY2(result.code() == 0, result.err.constData());
    const QStringList lines = result.outLines();
    // Random data cannot shrink and is stored on either side of the threshold: random.bin has 32
    // KiB, big-random.bin 128 KiB. Text is deflated on both sides likewise. picture.png really
    // holds compressible text, so its method 0 comes from the suffix. The empty file and the 11
    // bytes of 名前.txt have nothing to gain.
    for (const char *expected :
         {"-app/assets/picture.png 0 2048", "-app/data/random.bin 0 2048",
          "-app/data/big-random.bin 0 2048", "-app/data/text.txt 8 2048",
          "-app/data/big.txt 8 2048", "-app/data/empty 0 2048",
          "-app/lib/ünï cødé/名前.txt 0 2048"})
        QVERIFY2(lines.contains(QString::fromUtf8(expected)), qPrintable(lines.join('\n')));
}

void TestKestrixZip::storesTheSuffixesGiven()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QString archive = out.filePath(QStringLiteral("n.zip"));
    // The suffix is given as .TXT while the files end in .txt, so the list must match without
    // regard to case. Just the data folder is zipped, yet its entries keep the full path from
    // -app/ on.
    const ProcessResult zipped =
        zip(m_dir.path(), {"-rq", "-n", ":.TXT:.py", archive, "./" + rootName + "/data"});
    QVERIFY2(zipped.code() == 0, zipped.err.constData());
    const ProcessResult result = python(
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type)\n",
        {archive});
    QVERIFY2(result.code() == 0, result.err.constData());
    // The three text files would be deflated without -n, so their method 0 shows that the option
    // works. The last, empty element comes from the line break at the end of the output.
    QCOMPARE(result.outLines(),
             (QStringList{"-app/data/ 0", "-app/data/big-random.bin 0", "-app/data/big.txt 0",
                          "-app/data/empty 0", "-app/data/large.txt 0", "-app/data/random.bin 0",
                          "-app/data/text.txt 0",
                          ""}));
}

void TestKestrixZip::linksFollowedOrStored_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expected");
    // Followed by default (the target's content and mode); stored as links with -y.
    QTest::newRow("followed") << QStringList{"-rq"} << "file 6644: target text|dir 7755";
    QTest::newRow("stored with -y") << QStringList{"-rqy"}
                                    << "link -> LINKS/t/file.txt|link -> LINKS/t/dir";
}

void TestKestrixZip::linksFollowedOrStored()
{
    QFETCH(QStringList, options);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("t/file.txt")), "target text"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("t/dir/inner")), "inner"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("links"))));
    // The links are relative and lead out of the folder that is zipped. t/ itself is not in the
    // archive, so content found under the extracted links can only come from following them.
    QVERIFY(QFile::link(QStringLiteral("../t/file.txt"), dir.filePath(QStringLiteral("links/file"))));
    QVERIFY(QFile::link(QStringLiteral("../t/dir"), dir.filePath(QStringLiteral("links/dir"))));
    const ProcessResult zipped = zip(dir.path(), options + QStringList{"l.zip", "links"});
    QVERIFY2(zipped.code() == 0, zipped.err.constData());
    const ProcessResult unzipped = runProcess(
        QStringLiteral("unzip"), {"-q", dir.filePath("l.zip"), "-d", dir.filePath("x")});
    QVERIFY2(unzipped.code() == 0, unzipped.out + unzipped.err);
    const auto extracted = snapshot(dir.filePath(QStringLiteral("x/links")), true);
    // An extracted link points to ../t, which from x/links is x/t. That path need not exist; the
    // comparison is about where the link leads.
    expected.replace(QStringLiteral("LINKS"), dir.filePath(QStringLiteral("x")));
    const QStringList parts = expected.split('|');
    // Modes as Qt's permission flags in hexadecimal: 6644 is rw-r--r--, 7755 rwxr-xr-x.
    QCOMPARE(QString::fromUtf8(extracted.value("file")), parts[0]);
    QCOMPARE(QString::fromUtf8(extracted.value("dir")), parts[1]);
    // A followed folder link brings in what the folder holds; a stored link must not.
    QCOMPARE(extracted.contains("dir/inner"), !options.contains("-rqy"));
}

void TestKestrixZip::reproducible_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    // With the same options on both sides, a difference can come only from the two copies or their
    // surroundings; the later rows also vary the number of threads.
    QTest::newRow("one thread") << QStringList{"--threads", "1"} << QStringList{"--threads", "1"};
    QTest::newRow("one thread and three") << QStringList{"--threads", "1"}
                                          << QStringList{"--threads", "3"};
    QTest::newRow("streamed, one thread and four")
        << QStringList{"--threads", "1", "--stream-threshold", "1k"}
        << QStringList{"--threads", "4", "--stream-threshold", "1k"};
}

void TestKestrixZip::reproducible()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString a = dir.filePath(QStringLiteral("a"));
    const QString b = dir.filePath(QStringLiteral("b"));
    // The files' times start at 103 and 5003 seconds after the epoch, so they differ between the
    // copies and are all later than the epoch: the stored time must be cut down to it.
    QVERIFY(makeSampleApp(a, false, epoch + 100));
    QVERIFY(makeSampleApp(b, true, epoch + 5000));
    // A file older than the epoch keeps its own time, in both copies.
    const qint64 old = 900000000;
    // Set after makeSampleApp(), which gives every file a time of its own and would overwrite this
    // one.
    QVERIFY(setTime(a + "/" + rootName + "/main.py", old));
    QVERIFY(setTime(b + "/" + rootName + "/main.py", old));
    // Another owner, where the machine allows it: owners are never stored.
    if (::geteuid() == 0)
        QCOMPARE(runProcess(QStringLiteral("chown"), {"-R", "nobody:nogroup", b}).code(), 0);

    // The two copies are zipped in time zones hours apart: a reproducible archive is the same
    // wherever it is made.
    const QMap<QString, QString> environment{{"SOURCE_DATE_EPOCH", QString::number(epoch)},
                                             {"TZ", "America/Los_Angeles"}};
    QMap<QString, QString> elsewhere = environment;
    elsewhere.insert("TZ", "Asia/Kolkata");
    const QStringList common{"-r", "-q"};
    // Each copy is zipped from inside its own parent folder under the same relative name, so the
    // different paths of a and b do not get into the entry names. ../a.zip lies outside the tree.
    const ProcessResult one = zip(a, common + first + QStringList{"../a.zip", "./" + rootName},
                                  environment);
    QVERIFY2(one.code() == 0, one.err.constData());
    const ProcessResult two = zip(b, common + second + QStringList{"../b.zip", "./" + rootName},
                                  elsewhere);
    QVERIFY2(two.code() == 0, two.err.constData());
    const QByteArray bytes = readFile(dir.filePath(QStringLiteral("a.zip")));
    // Two files that could not be read would also be equal, so a plausible size is required before
    // the comparison.
    QVERIFY(bytes.size() > 1000);
    QVERIFY(bytes == readFile(dir.filePath(QStringLiteral("b.zip"))));

    // Times: the epoch for everything newer, the file's own for main.py, each as MS-DOS time
    // in UTC and in its extra field, the only extra field.
    const ProcessResult times = python(
        "import struct, sys, zipfile\n"
        "entries = zipfile.ZipFile(sys.argv[1]).infolist()\n"
        "names = [i.filename.encode() for i in entries]\n"
        "if names != sorted(names): sys.exit('not in the byte order of the names')\n"
        "for i in entries:\n"
        "    tag, size, flags, seconds = struct.unpack('<HHBi', i.extra)\n"
        "    if (tag, size, flags) != (0x5455, 5, 1): sys.exit('extra field of ' + i.filename)\n"
        "    print(i.filename, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, seconds)\n",
        {dir.filePath(QStringLiteral("a.zip"))});
    // The script's unpack takes exactly nine bytes, so an additional extra field raises an error
    // and ends up here, as do wrong names, sizes or flags.
    QVERIFY2(times.code() == 0, times.err.constData());
    // Builds the line the script prints for a time: the MS-DOS time rounded up to even, then the
    // exact seconds. For the epoch that is "2001-09-09 01:46:40 1000000000".
    auto stored = [](qint64 seconds) {
        return QDateTime::fromSecsSinceEpoch((seconds + 1) & ~qint64(1), Qt::UTC)
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            + ' ' + QString::number(seconds);
    };
    const QStringList lines = times.outLines();
    QVERIFY(lines.contains(rootName + "/main.py " + stored(old)));
    QVERIFY(lines.contains(rootName + "/data/big.txt " + stored(epoch)));
    QVERIFY(lines.contains(rootName + "/empty/nested-empty/ " + stored(epoch)));
    // Every entry but main.py has the epoch's time.
    const QStringList entries = lines.filter(QRegularExpression(QStringLiteral("\\S")));
    // The leading space makes the search hit the seconds column. main.py, with 900000000, is the
    // one line left out; folders are counted too.
    QCOMPARE(entries.filter(" " + QString::number(epoch)).size(), entries.size() - 1);

    // unzip gives every file its time back exactly, in another time zone again.
    const QString extracted = dir.filePath(QStringLiteral("extracted"));
    QVERIFY(QDir().mkpath(extracted));
    ProcessOptions options;
    // MS-DOS time names no time zone, so reading it here would give a time hours off. The exact
    // result shows that unzip takes the seconds from the extra field.
    options.environment.insert(QStringLiteral("TZ"), QStringLiteral("Pacific/Auckland"));
    const ProcessResult unzipped = runProcess(
        QStringLiteral("unzip"), {"-qq", dir.filePath(QStringLiteral("a.zip")), "-d", extracted},
        options);
    QVERIFY2(unzipped.code() == 0, unzipped.out + unzipped.err);
    QCOMPARE(QFileInfo(extracted + "/" + rootName + "/main.py").lastModified().toSecsSinceEpoch(),
             old);
    QCOMPARE(QFileInfo(extracted + "/" + rootName + "/data/big.txt")
                 .lastModified()
                 .toSecsSinceEpoch(),
             epoch);
}

void TestKestrixZip::zip64ForManyEntries()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Beyond the 65,535 entries that the ordinary end record can count.
    const int count = 65600;
    const QString root = dir.filePath(QStringLiteral("many"));
    // These 41 folders and their parent are 42 entries, which is why the loop below makes count -
    // 42 = 65,558 files.
    for (int d = 0; d < 41; ++d)
        QVERIFY(QDir().mkpath(root + QStringLiteral("/d%1").arg(d)));
    for (int i = 0; i < count - 42; ++i) {
        QFile file(root + QStringLiteral("/d%1/f%2").arg(i % 41).arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Every thousandth file gets some content, so the archive is not made of empty entries
        // alone.
        if (i % 1000 == 0)
            file.write(QByteArray::number(i));
    }
    const ProcessResult zipped = zip(dir.path(), {"-rq", "many.zip", "many"});
    QVERIFY2(zipped.code() == 0, zipped.err.constData());
    const QString archive = dir.filePath(QStringLiteral("many.zip"));
    // The zip64 end of central directory record and its locator are there.
    const QByteArray tail = readFile(archive).right(22 + 20 + 56);
    // Without a comment the file ends in the 56-byte zip64 record, its 20-byte locator and the
    // 22-byte end record. The last 98 bytes must therefore begin with the first of these and have
    // the locator at 56.
    QVERIFY(tail.startsWith(QByteArray("PK\x06\x06", 4)));
    QCOMPARE(tail.mid(56, 4), QByteArray("PK\x06\x07", 4));

    const ProcessResult tested = runProcess(QStringLiteral("unzip"), {QStringLiteral("-tqq"), archive});
    QVERIFY2(tested.code() == 0, tested.out + tested.err);
    const ProcessResult read = python(testzipScript, {archive});
    QVERIFY2(read.code() == 0, read.err.constData());
    QCOMPARE(read.out.trimmed(), QByteArray::number(count));
}

// A null sourceDateEpoch leaves the variable unset, while an empty one sets it to nothing, which
// is an error of its own. The rows must keep QString() and "" apart for this reason.
void TestKestrixZip::failures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sourceDateEpoch");
    // What to make unusable for the user nobody: "", "file" (unreadable), "out" (read-only).
    QTest::addColumn<QString>("asNobody");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QStringList normal{"-r", "out/app.zip", "app"};
    QTest::newRow("unknown option") << QStringList{"-r", "-z", "out/app.zip", "app"} << QString()
                                    << "" << 16
                                    << "zip error: Invalid command arguments (unknown option: -z)";
    QTest::newRow("unknown long option")
        << QStringList{"--frobnicate", "-r", "out/app.zip", "app"} << QString() << "" << 16
        << "zip error: Invalid command arguments (unknown option: --frobnicate)";
    QTest::newRow("bad thread count")
        << QStringList{"--threads", "0", "-r", "out/app.zip", "app"} << QString() << "" << 16
        << "zip error: Invalid command arguments (--threads needs a whole number from 1 to "
           "1024, not \"0\")";
    // Covers a word, a negative number, a trailing space, an empty value and a number too large
    // for 64 bits; each must be refused, not partly read.
    for (const char *value : {"soon", "-1", "12 ", "", "99999999999999999999999"})
        QTest::newRow(qPrintable(QStringLiteral("SOURCE_DATE_EPOCH \"%1\"").arg(value)))
            << normal << QString::fromLatin1(value) << "" << 16
            << QStringLiteral("zip error: SOURCE_DATE_EPOCH is not a non-negative integer: \"%1\"")
                   .arg(value);
    // Both lines are expected, in this order: the warning names what was not found, and the error
    // follows because nothing else was given.
    QTest::newRow("nothing matched") << QStringList{"-r", "out/app.zip", "missing"} << QString()
                                     << "" << 12
                                     << "zip warning: name not matched: missing\n"
                                        "zip error: Nothing to do! (out/app.zip)";
    QTest::newRow("archive directory missing")
        << QStringList{"-r", "nowhere/app.zip", "app"} << QString() << "" << 15
        << "zip error: could not create nowhere/app.zip: No such file or directory";
    QTest::newRow("archive directory not writable")
        << normal << QString() << "out" << 15
        << "zip error: could not create out/app.zip: Permission denied";
    QTest::newRow("file not readable")
        << normal << QString() << "file" << 18
        << "zip error: could not open for reading: app/sub/secret.txt: Permission denied";
}

void TestKestrixZip::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sourceDateEpoch);
    QFETCH(QString, asNobody);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("app/a.txt")), "a"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("app/sub/secret.txt")), "secret"));
    // The target exists beforehand with known text, so a failed run that overwrites, empties or
    // removes it is noticed at the end.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("out/app.zip")), "the old archive"));

    QString program = zipProgram();
    QStringList all = arguments;
    if (!asNobody.isEmpty()) {
        // Root is not stopped by permission bits, so the program has to run as another user, and
        // only root can switch to one.
        if (::geteuid() != 0)
            QSKIP("running the program as nobody needs root");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is needed to run the program as nobody");
        // The whole tree goes to nobody, so that the owner's bits set below are the ones that
        // apply to the program.
        QVERIFY(runProcess(QStringLiteral("chown"), {"-R", "nobody:nogroup", dir.path()}).code() == 0);
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner
                                                      | QFile::ExeOwner | QFile::ExeOther));
        // An empty set of permissions keeps even the owner from reading the file. The folder out
        // stays readable but takes no new files, so creating the archive there fails.
        if (asNobody == QLatin1String("file"))
            QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("app/sub/secret.txt")), {}));
        else
            QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("out")),
                                          QFile::ReadOwner | QFile::ExeOwner));
        // setpriv runs what follows its options, so the zip program goes between them and its own
        // arguments. This line must come before `program` is replaced by setpriv.
        all = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program} + all;
        program = setpriv;
    }
    ProcessOptions options;
    options.workingDirectory = dir.path();
    options.environment.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    // isNull, not isEmpty: the row with an empty value must reach the program as a variable that
    // is set.
    if (!sourceDateEpoch.isNull())
        options.environment.insert(QStringLiteral("SOURCE_DATE_EPOCH"), sourceDateEpoch);
    const ProcessResult result = runProcess(program, all, options);
    QCOMPARE(result.code(), exitCode);
    QCOMPARE(QString::fromUtf8(result.err).trimmed(), message);
    // The old archive is untouched and no temporary file is left beside it.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("out/app.zip"))), QByteArray("the old archive"));
    QCOMPARE(entriesIn(dir.filePath(QStringLiteral("out"))), QStringList{"app.zip"});
}

void TestKestrixZip::progressLines()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const ProcessResult result =
        zip(m_dir.path(), {"-rq", "--progress", "--stream-threshold", "1k",
                           out.filePath(QStringLiteral("p.zip")), "./" + rootName});
    QVERIFY2(result.code() == 0, result.err.constData());
    // The expected total is the sum of the uncompressed sizes of the files, which the program must
    // announce from its first progress line on.
    qint64 total = 0;
    for (const QByteArray &content : readTree(m_dir.path() + "/" + rootName))
        total += content.size();
    QStringList lines = result.outLines();
    // The output ends with a line break, so the last element is empty; it is taken off before the
    // lines are examined.
    QCOMPARE(lines.takeLast(), QString());
    // Without this check an output with no progress at all would skip the loop and leave
    // lines.last() with nothing to return.
    QVERIFY(!lines.isEmpty());
    qint64 previous = 0;
    for (const QString &line : lines) {
        const QStringList parts = line.split(' ');
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[0], QStringLiteral("progress"));
        // The count may stand still from one line to the next, but it must not go back, even
        // though several files are worked on.
        QVERIFY(parts[1].toLongLong() >= previous);
        previous = parts[1].toLongLong();
        QCOMPARE(parts[2].toLongLong(), total);
    }
    // The single argument fills both places: the last line must report all bytes as done.
    QCOMPARE(lines.last(), QStringLiteral("progress %1 %1").arg(total));
}

QTEST_GUILESS_MAIN(TestKestrixZip)
#include "tst_kestrixzip.moc"
