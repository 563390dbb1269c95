// Reproducible packages: with SOURCE_DATE_EPOCH set, the same app gives the same package
// bytes however its files were made (order, times, owners), through the directory batch and
// the single app alike, on one worker or several, with the zip program on one thread or
// several. The program runs as a user runs it, from copies that differ only in their zip's
// thread count.

#include "packagefixture.h"
#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint64 epoch = 1600000000;

bool setTime(const QString &path, qint64 seconds)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times,
                       AT_SYMLINK_NOFOLLOW) == 0;
}

// The apps of the batch below `root`: a Python app "pong" with sources, sounds, data and an
// empty folder, a JavaScript app "clock" and a second Python app "tennis". In `reverse`
// order every file and folder is made last-first; every entry gets its own time, `base`
// plus a few seconds each.
bool makeApps(const QString &root, bool reverse, qint64 base)
{
    QByteArray text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + QByteArray::number(i) + " of the level data\n";
    QList<QPair<QString, QByteArray>> files{
        {"pong/manifest.json", pythonManifest()},
        {"pong/main.py", "import lib.util\nprint('pong')\n"},
        {"pong/lib/util.py", text.left(30000)},
        {"pong/lib/deep/deeper/names ünï.py", "# ü\n"},
        {"pong/sounds/beep.wav", randomBytes(100000, 1)},
        {"pong/data/levels.txt", text},
        {"pong/data/empty", QByteArray()},
        {"pong/bin/run", "#!/bin/sh\necho run\n"},
        {"clock/manifest.json", javaScriptManifest()},
        {"clock/main.js", text.left(5000)},
        {"tennis/manifest.json", pythonManifest("Cube Tennis")},
        {"tennis/main.py", "print('tennis')\n"},
        {"tennis/assets/ball.png", randomBytes(3000, 2)},
    };
    const QStringList emptyDirs{"pong/cache/empty"};
    if (reverse)
        std::reverse(files.begin(), files.end());
    if (!reverse && !QDir().mkpath(root + "/" + emptyDirs.first()))
        return false;
    for (const auto &file : files) {
        if (!writeFile(root + "/" + file.first, file.second))
            return false;
    }
    if (reverse && !QDir().mkpath(root + "/" + emptyDirs.first()))
        return false;
    if (!QFile::setPermissions(root + "/pong/bin/run",
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                   | QFile::ExeOther)
        || !QFile::setPermissions(root + "/pong/main.py", QFile::ReadOwner | QFile::WriteOwner)) {
        return false;
    }

    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    if (reverse)
        std::reverse(paths.begin(), paths.end());
    qint64 seconds = base;
    for (const QString &path : qAsConst(paths)) {
        if (!setTime(path, seconds += 7))
            return false;
    }
    return true;
}

} // namespace

class TestReproducibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void samePackageBytes();
    void bothRoadsAgree_data();
    void bothRoadsAgree();

private:
    // A copy of the program whose zip runs the build's zip program on `threads` threads.
    QString programWithZipThreads(int threads);
    // Packages `path` (a directory of apps or one app) with the program in `bin` and moves
    // every package it wrote below `root` to `results`/<name>.vellapp.
    void package(const QString &bin, const QString &path, const QString &root,
                 const QMap<QString, QString> &settings, const QString &results);

    QTemporaryDir m_tmp;
};

void TestReproducibility::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(), qPrintable(kestrixProgram()));
}

QString TestReproducibility::programWithZipThreads(int threads)
{
    const QString bin = m_tmp.filePath(QString("bin-%1").arg(threads));
    if (QFileInfo::exists(bin + "/kestrix"))
        return bin;
    if (!QDir().mkpath(bin) || !QFile::copy(kestrixProgram(), bin + "/kestrix")
        || !QFile::copy(buildDir() + "/kestrix.ini", bin + "/kestrix.ini")
        || !QFile::link(buildDir() + "/unzip", bin + "/unzip")
        || !writeFile(bin + "/zip", QString("#!/bin/sh\nexec '%1/zip' --threads %2 \"$@\"\n")
                                        .arg(buildDir())
                                        .arg(threads)
                                        .toUtf8())
        || !QFile::setPermissions(bin + "/zip", QFile::ReadOwner | QFile::ExeOwner)) {
        return QString();
    }
    return bin;
}

void TestReproducibility::package(const QString &bin, const QString &path, const QString &root,
                                  const QMap<QString, QString> &settings, const QString &results)
{
    QProcessEnvironment environment = headlessEnvironment();
    environment.remove("SOURCE_DATE_EPOCH");
    environment.remove("KESTRIX_JOBS");
    for (auto it = settings.begin(); it != settings.end(); ++it)
        environment.insert(it.key(), it.value());
    const QString tempDir = m_tmp.filePath("tmp");
    QVERIFY(QDir().mkpath(tempDir));
    environment.insert("TMPDIR", tempDir);
    ProcessOptions options;
    options.environment = environment;
    const ProcessResult result = runProcess(bin + "/kestrix", {path}, options);
    QVERIFY2(result.code() == 0, result.err.constData());

    QVERIFY(QDir().mkpath(results));
    for (const QString &package : QDir(root).entryList({"*.vellapp"}, QDir::Files))
        QVERIFY(QFile::rename(root + "/" + package, results + "/" + package));
}

void TestReproducibility::samePackageBytes()
{
    // Two copies of the apps, made in opposite orders, with other times (all later than the
    // epoch) and, where the machine allows it, another owner.
    const QString a = m_tmp.filePath("a");
    const QString b = m_tmp.filePath("b");
    QVERIFY(makeApps(a, false, epoch + 1000));
    QVERIFY(makeApps(b, true, epoch + 900000));
    if (::geteuid() == 0) {
        const ProcessResult chown =
            runProcess("chown", {"-R", "nobody:nogroup", b + "/pong", b + "/clock", b + "/tennis"});
        QVERIFY2(chown.code() == 0, chown.err.constData());
    }
    const QString oneThread = programWithZipThreads(1);
    const QString fourThreads = programWithZipThreads(4);
    QVERIFY(!oneThread.isEmpty() && !fourThreads.isEmpty());
    const QString epochText = QString::number(epoch);

    // Without SOURCE_DATE_EPOCH the times of the working copies are stored, and those are
    // the times of the runs: packages made in different seconds differ.
    const QString results = m_tmp.filePath("results");
    package(oneThread, a, a, {}, results + "/a without epoch");
    const qint64 firstRunEnded = QDateTime::currentSecsSinceEpoch();
    while (QDateTime::currentSecsSinceEpoch() == firstRunEnded)
        QTest::qSleep(50);
    package(oneThread, b, b, {}, results + "/b without epoch");
    QVERIFY(readFile(results + "/a without epoch/pong.vellapp")
            != readFile(results + "/b without epoch/pong.vellapp"));

    struct Run
    {
        QString name;
        QString bin;
        QString copy;
        bool batch;
        QString jobs;
    };
    const QList<Run> runs{
        {"batch, one worker, zip on one thread", oneThread, a, true, "1"},
        {"batch, three workers, zip on four threads", fourThreads, b, true, "3"},
        {"batch, one worker, zip on four threads", fourThreads, b, true, "1"},
        {"batch, three workers, zip on one thread", oneThread, a, true, "3"},
        {"single app, zip on one thread", oneThread, b, false, "1"},
        {"single app, zip on four threads", fourThreads, a, false, "3"},
    };
    for (const Run &run : runs) {
        package(run.bin, run.batch ? run.copy : run.copy + "/pong", run.copy,
                {{"SOURCE_DATE_EPOCH", epochText}, {"KESTRIX_JOBS", run.jobs}},
                results + "/" + run.name);
    }

    const QString reference = results + "/" + runs.first().name;
    QCOMPARE(QDir(reference).entryList(QDir::Files),
             (QStringList{"clock.vellapp", "pong.vellapp", "tennis.vellapp"}));
    for (const Run &run : runs) {
        const QStringList packages = run.batch ? QStringList{"clock.vellapp", "pong.vellapp",
                                                             "tennis.vellapp"}
                                               : QStringList{"pong.vellapp"};
        QCOMPARE(QDir(results + "/" + run.name).entryList(QDir::Files), packages);
        for (const QString &name : packages) {
            const QByteArray expected = readFile(reference + "/" + name);
            QVERIFY(expected.size() > 200);
            QVERIFY2(readFile(results + "/" + run.name + "/" + name) == expected,
                     qPrintable(run.name + ": " + name + " differs"));
        }
    }
}

void TestReproducibility::bothRoadsAgree_data()
{
    // Each app is packaged named on its own (the app model and the packaging steps) and
    // through its parent folder (the batch): the same decisions, the same package bytes.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QStringList>("files");
    // The entries of the package below the app folder; empty when the app is refused.
    QTest::addColumn<QStringList>("entries");

    const QStringList sources{"main.py", "lib/util.py", "data.txt"};
    const QStringList encrypted{"data.txt", "lib/", "lib/util.epy", "main.epy", "manifest.json"};
    const QStringList plain{"data.txt", "lib/", "lib/util.py", "main.py", "manifest.json"};
    QTest::newRow("pythonqt, language Python")
        << "pong"
        << QByteArray(R"({"app": {"title": "P", "appModule": "m", "appClass": "c",
                                  "language": "Python"}})")
        << sources << encrypted;
    QTest::newRow("runtime pythonqt") << "pong"
                                      << QByteArray(R"({"app": {"title": "t", "runtime": "pythonqt"}})")
                                      << sources << encrypted;
    QTest::newRow("network app") << "net" << QByteArray(R"({"app": {"title": "N", "server": "s"}})")
                                 << sources << encrypted;
    QTest::newRow("executable with a helper script")
        << "dice" << QByteArray(R"({"app": {"title": "Dice", "executable": "bin/dice"}})")
        << QStringList{"bin/dice", "bin/roll.py"}
        << QStringList{"bin/", "bin/dice", "bin/roll.py", "manifest.json"};
    QTest::newRow("runtime executable")
        << "tool" << QByteArray(R"({"app": {"title": "T", "runtime": "executable"}})") << sources
        << plain;
    QTest::newRow("javascript") << "clock"
                                << QByteArray(R"({"app": {"title": "C", "server": "s",
                                                          "language": "javascript"}})")
                                << sources << plain;
    QTest::newRow("dotted folder name")
        << "my.game" << QByteArray(R"({"app": {"title": "G", "appModule": "m", "appClass": "c"}})")
        << sources << encrypted;
    // A data file named like an encrypted source: shipped as it is by an app whose sources
    // stay plain, refused by one whose sources are encrypted (it would never unpack).
    QTest::newRow("data named .epy, executable app")
        << "tool" << QByteArray(R"({"app": {"title": "T", "runtime": "executable"}})")
        << QStringList{"main.py", "level.epy"}
        << QStringList{"level.epy", "main.py", "manifest.json"};
    QTest::newRow("data named .epy, Python app")
        << "pong" << QByteArray(R"({"app": {"title": "P", "appModule": "m", "appClass": "c"}})")
        << QStringList{"main.py", "level.epy"} << QStringList();
    // Refused on both roads before anything is copied.
    QTest::newRow("empty app object") << "empty" << QByteArray(R"({"app": {}})") << sources
                                      << QStringList();
    QTest::newRow("no title") << "untitled" << QByteArray(R"({"app": {"server": "s"}})")
                              << sources << QStringList();
    QTest::newRow("no kind") << "kindless" << QByteArray(R"({"app": {"title": "T"}})")
                             << sources << QStringList();
    QTest::newRow("not JSON") << "broken" << QByteArray("{\"app\": {\"title\": ,}}")
                              << sources << QStringList();
}

void TestReproducibility::bothRoadsAgree()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, manifest);
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QMap<QString, QByteArray> package;
    QMap<QString, int> codes;
    for (const QString road : {"single", "batch"}) {
        const QString parent = tmp.filePath(road);
        QVERIFY(writeFile(parent + "/" + name + "/manifest.json", manifest));
        for (const QString &file : files)
            QVERIFY(writeFile(parent + "/" + name + "/" + file, file.toUtf8() + "\n"));
        QVERIFY(setTime(parent, epoch + 10));

        QProcessEnvironment environment = headlessEnvironment();
        environment.insert("SOURCE_DATE_EPOCH", QString::number(epoch));
        const QString tempDir = tmp.filePath(road + QStringLiteral("-tmp"));
        QVERIFY(QDir().mkpath(tempDir));
        environment.insert("TMPDIR", tempDir);
        ProcessOptions options;
        options.environment = environment;
        const QString path = road == QLatin1String("single") ? parent + "/" + name : parent;
        const ProcessResult result = runProcess(kestrixProgram(), {path}, options);
        codes[road] = result.code();
        if (entries.isEmpty()) {
            QVERIFY2(result.code() == 1, result.err.constData());
        } else {
            QVERIFY2(result.code() == 0, result.err.constData());
        }
        // Nothing but the app and its package beside it; nothing left in the temporary
        // directory.
        QStringList expectedBeside{name};
        if (!entries.isEmpty())
            expectedBeside << name + ".vellapp";
        expectedBeside.sort();
        QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                        QDir::Name),
                 expectedBeside);
        QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        if (!entries.isEmpty())
            package[road] = readFile(parent + "/" + name + ".vellapp");
    }
    QCOMPARE(codes["single"], codes["batch"]);
    if (entries.isEmpty())
        return;
    QVERIFY2(package["single"] == package["batch"], "the two roads wrote different packages");

    const QString zip = tmp.filePath("package.zip");
    QVERIFY(PackageFixture::decryptInto(tmp.filePath("single/" + name + ".vellapp"), zip));
    QStringList found;
    for (const QString &entry : PackageFixture::zipEntries(zip)) {
        if (entry != name + "/")
            found << entry.mid(name.size() + 1);
    }
    found.sort();
    QCOMPARE(found, entries);
}

QTEST_GUILESS_MAIN(TestReproducibility)

#include "tst_reproducibility.moc"
