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
    // through its parent folder (the batch), then edited and packaged again over its first
    // package: the same decisions, the same package bytes, the same texts, nothing left
    // behind. Each package verifies and unpacks to exactly the app.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QStringList>("files");
    // The entries of the package below the app folder; empty when the app is refused.
    QTest::addColumn<QStringList>("entries");
    // What a refused app is told on standard error: alone, and in the batch (%A: the app,
    // %M: its manifest).
    QTest::addColumn<QString>("singleError");
    QTest::addColumn<QString>("batchError");

    const QStringList sources{"main.py", "lib/util.py", "data.txt"};
    const QStringList encrypted{"data.txt", "lib/", "lib/util.epy", "main.epy", "manifest.json"};
    const QStringList plain{"data.txt", "lib/", "lib/util.py", "main.py", "manifest.json"};
    const auto packaged = [&](const char *row, const QString &name, const QByteArray &manifest,
                              bool sourcesEncrypted) {
        QTest::newRow(row) << name << manifest << sources << (sourcesEncrypted ? encrypted : plain)
                           << QString() << QString();
    };

    // Every kind of app.
    packaged("pythonqt", "pong", R"({"app": {"title": "P", "appModule": "m", "appClass": "c"}})",
             true);
    packaged("network", "net", R"({"app": {"title": "N", "server": "s"}})", true);
    packaged("mono", "mono", R"({"app": {"title": "M", "assembly": "a.dll"}})", true);
    packaged("creation", "made",
             R"({"app": {"title": "C", "creationType": "c", "creationTemplate": "t"}})", true);
    packaged("runtime pythonqt", "pong", R"({"app": {"title": "t", "runtime": "pythonqt"}})",
             true);
    packaged("runtime executable", "tool", R"({"app": {"title": "T", "runtime": "executable"}})",
             false);
    // Every way of naming a language...
    packaged("pythonqt, language Python", "pong",
             R"({"app": {"title": "P", "appModule": "m", "appClass": "c", "language": "Python"}})",
             true);
    packaged("network, language PYTHON", "net",
             R"({"app": {"title": "N", "server": "s", "language": "PYTHON"}})", true);
    packaged("network, language javascript", "clock",
             R"({"app": {"title": "C", "server": "s", "language": "javascript"}})", false);
    packaged("network, language lua", "net",
             R"({"app": {"title": "N", "server": "s", "language": "lua"}})", false);
    packaged("network, language a number", "net",
             R"({"app": {"title": "N", "server": "s", "language": 3}})", false);
    packaged("network, language null", "net",
             R"({"app": {"title": "N", "server": "s", "language": null}})", false);
    // ... a runtime and an executable.
    packaged("runtime executable, language python", "tool",
             R"({"app": {"title": "T", "runtime": "executable", "language": "python"}})", false);
    packaged("executable, no runtime", "dice",
             R"({"app": {"title": "Dice", "executable": "bin/dice"}})", false);
    packaged("executable, no runtime, language python", "dice",
             R"({"app": {"title": "Dice", "executable": "bin/dice", "language": "python"}})",
             false);
    packaged("executable, empty runtime", "dice",
             R"({"app": {"title": "Dice", "runtime": "", "executable": "bin/dice"}})", false);
    packaged("executable, runtime native", "native",
             R"({"app": {"title": "N", "runtime": "native", "executable": "bin/run"}})", true);
    packaged("executable, runtime pythonqt", "native",
             R"({"app": {"title": "N", "runtime": "pythonqt", "executable": "bin/run"}})", true);
    QTest::newRow("executable with a helper script")
        << "dice" << QByteArray(R"({"app": {"title": "Dice", "executable": "bin/dice"}})")
        << QStringList{"bin/dice", "bin/roll.py"}
        << QStringList{"bin/", "bin/dice", "bin/roll.py", "manifest.json"} << QString()
        << QString();
    packaged("dotted folder name", "my.game",
             R"({"app": {"title": "G", "appModule": "m", "appClass": "c"}})", true);
    // A data file named like an encrypted source: shipped as it is by an app whose .epy
    // files are never decrypted, refused by one whose .epy files unpackaging decrypts (it
    // would never unpack).
    QTest::newRow("data named .epy, runtime executable")
        << "tool" << QByteArray(R"({"app": {"title": "T", "runtime": "executable"}})")
        << QStringList{"main.py", "level.epy"}
        << QStringList{"level.epy", "main.py", "manifest.json"} << QString() << QString();
    const QString notEncrypted = QStringLiteral(
        "Could not package %A/level.epy: its length (10 bytes) is not a whole number of "
        "16-byte cipher pieces, so it is cut short or not an encrypted file; an .epy file in a "
        "Python app must be a source encrypted with that key");
    // Alone, the step's text says what failed; the line before it, that nothing was written.
    const QString nothingWritten = QStringLiteral("Nothing was written for %A: no package was "
                                                  "made or replaced, and no copy of the app is "
                                                  "left.\n");
    QTest::newRow("data named .epy, Python app")
        << "pong" << QByteArray(R"({"app": {"title": "P", "appModule": "m", "appClass": "c"}})")
        << QStringList{"main.py", "level.epy"} << QStringList()
        << nothingWritten + "Error: " + notEncrypted << notEncrypted;
    const QString notDecrypted = QStringLiteral("%A/level.epy is not an encrypted file: its 10 "
                                                "bytes are not a whole number of 16-byte "
                                                "blocks\n");
    QTest::newRow("data named .epy, executable without a runtime")
        << "dice" << QByteArray(R"({"app": {"title": "Dice", "executable": "bin/dice"}})")
        << QStringList{"bin/dice", "level.epy"} << QStringList()
        << notDecrypted + "verification failed on %A.vellapp: Could not decrypt %A/level.epy\n"
               + nothingWritten + "Verification failed!"
        << notDecrypted + "verification failed on %A.vellapp: Could not decrypt %A/level.epy\n"
                          "Verification failed!";
    // Refused on both roads before anything is copied, with what is wrong (and, alone, the
    // app model's own warning first where it has one).
    const QString loadFailed = QStringLiteral("%M: %1\nError: Failed to load app.  Check "
                                              "manifest.json.");
    const QString notPackaged = QStringLiteral("Could not package %A: %M: %1");
    const auto refused = [&](const char *row, const QString &name, const QByteArray &manifest,
                             const QString &cause, const QString &factoryWarning = QString()) {
        QTest::newRow(row) << name << manifest << sources << QStringList()
                           << (factoryWarning.isEmpty() ? QString() : factoryWarning + "\n")
                                  + loadFailed.arg(cause)
                           << notPackaged.arg(cause);
    };
    const QString noTitle =
        QStringLiteral("its \"app\" object has no \"title\" member, which every app needs");
    refused("empty app object", "empty", R"({"app": {}})", noTitle);
    refused("no title", "untitled", R"({"app": {"server": "s"}})", noTitle);
    refused("executable without a title", "untitled", R"({"app": {"executable": "run"}})",
            noTitle);
    refused("no kind", "kindless", R"({"app": {"title": "T", "language": "python"}})",
            "its \"app\" object names no kind of app (creationType, server, appModule with "
            "appClass, assembly, runtime or executable)");
    refused("no app object", "appless", R"({"title": "T"})", "it has no \"app\" member",
            "AppFactory failed to create app. Missing manifest key: app");
    refused("not JSON", "broken", "{\"app\": {\"title\": ,}}",
            "line 1, column 19: parse error: unallowed token at this point in JSON text",
            "AppFactory failed to create app. Unable to parse manifest: %M");
}

void TestReproducibility::bothRoadsAgree()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, manifest);
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);
    QFETCH(QString, singleError);
    QFETCH(QString, batchError);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const bool packages = !entries.isEmpty();
    QMap<QString, QByteArray> firstPackage;
    QMap<QString, QByteArray> package;
    for (const QString road : {"single", "batch"}) {
        const QString parent = tmp.filePath(road);
        const QString app = parent + "/" + name;
        QVERIFY(writeFile(app + "/manifest.json", manifest));
        for (const QString &file : files)
            QVERIFY(writeFile(app + "/" + file, file.toUtf8() + "\n"));
        QVERIFY(setTime(parent, epoch + 10));

        QProcessEnvironment environment = headlessEnvironment();
        environment.insert("SOURCE_DATE_EPOCH", QString::number(epoch));
        const QString tempDir = tmp.filePath(road + QStringLiteral("-tmp"));
        QVERIFY(QDir().mkpath(tempDir));
        environment.insert("TMPDIR", tempDir);
        ProcessOptions options;
        options.environment = environment;
        const QString path = road == QLatin1String("single") ? app : parent;
        const QString packagePath = app + ".vellapp";

        // Packaged once, then again after an edit, over the first package (whose permission
        // bits the new one keeps).
        for (int run = 0; run < (packages ? 2 : 1); ++run) {
            if (run == 1) {
                firstPackage[road] = readFile(packagePath);
                QVERIFY(QFile::setPermissions(packagePath, QFile::ReadOwner | QFile::WriteOwner
                                                               | QFile::ReadGroup));
                QVERIFY(writeFile(app + "/manifest.json", manifest + "\n// edited\n"));
            }
            const ProcessResult result = runProcess(kestrixProgram(), {path}, options);
            QVERIFY2(result.code() == (packages ? 0 : 1), result.err.constData());
            const QString error = road == QLatin1String("single") ? singleError : batchError;
            QCOMPARE(QString::fromUtf8(result.err),
                     error.isEmpty() ? QString()
                                     : QString(error)
                                               .replace("%M", app + "/manifest.json")
                                               .replace("%A", app)
                                           + "\n");
            // Nothing but the app and its package beside it; nothing left in the temporary
            // directory.
            QStringList expectedBeside{name};
            if (packages)
                expectedBeside << name + ".vellapp";
            expectedBeside.sort();
            QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden
                                                | QDir::NoDotAndDotDot,
                                            QDir::Name),
                     expectedBeside);
            QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::Hidden
                                             | QDir::NoDotAndDotDot),
                     QStringList());
        }
        if (!packages)
            continue;
        package[road] = readFile(packagePath);
        QVERIFY(package[road] != firstPackage[road]);
        struct stat info;
        QVERIFY(::stat(QFile::encodeName(packagePath).constData(), &info) == 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));

        // It verifies, and unpacks to exactly the app, its sources decrypted.
        const ProcessResult verify = runProcess(kestrixProgram(), {"-verify", packagePath},
                                                options);
        QVERIFY2(verify.code() == 0, verify.err.constData());
        const QString inbox = tmp.filePath(road + QStringLiteral("-inbox"));
        QVERIFY(QDir().mkpath(inbox));
        QVERIFY(QFile::copy(packagePath, inbox + "/" + name + ".vellapp"));
        const ProcessResult unpack = runProcess(kestrixProgram(),
                                                {inbox + "/" + name + ".vellapp"}, options);
        QVERIFY2(unpack.code() == 0, unpack.err.constData());
        QCOMPARE(snapshot(inbox + "/" + name, true), snapshot(app, true));
    }
    if (!packages)
        return;
    QVERIFY2(package["single"] == package["batch"], "the two roads wrote different packages");
    QVERIFY2(firstPackage["single"] == firstPackage["batch"],
             "the two roads wrote different first packages");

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
