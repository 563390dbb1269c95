/*
 * Runs packaging, unpackaging, verification and the encryption of Python sources where they must
 * fail, partly in this process through Kestrix and partly by starting the built program. A typical
 * test builds an app in its own temporary directory, brings about the fault (a small tmpfs, a
 * read-only bind mount, removed permissions, a bad setting), and takes a snapshot before and after
 * the run. It then checks the exit code or exception, matches the message line by line against a
 * pattern, and compares the snapshots. The fault has to be in place before the first snapshot, so
 * that the run alone can account for a difference. The _data functions hold patterns with
 * placeholders for paths, which the tests fill in once their directories exist.
 */
#include "kestrix.h"
#include "messagecollector.h"
#include "rawnames.h"
#include "reliabilityfixture.h"
#include "scopedmount.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using Fx = ReliabilityFixture;

// Full disks, unwritable destinations and unreadable sources. Packaging, unpackaging and the
// encryption of Python sources must fail with a message that says why and lose nothing of
// the user's: the app directory, an earlier package, the sources of a tree.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots itself: this one first, then the tests in the order they are
    // declared here. When it fails, no test is run.
    void initTestCase();

    // A slot whose name ends in _data runs before its namesake and fills a table; the test then
    // runs once for each row. A new test with rows needs both slots, with matching names.
    void batchPackagingOnFullDisk_data();
    void batchPackagingOnFullDisk();
    void pipelinePackagingOnFullDisk_data();
    void pipelinePackagingOnFullDisk();
    void packageToDevFull();
    void unpackagingOnFullDisk_data();
    void unpackagingOnFullDisk();
    void pyFilesOnlyOnFullDisk_data();
    void pyFilesOnlyOnFullDisk();

    // The destination is on a read-only bind mount, which stops root too, so the program can run
    // as the user who runs the tests.
    void readOnlyDestination_data();
    void readOnlyDestination();

    // Removed permissions do not stop root, so this test runs the program as another user and is
    // skipped where that is impossible.
    void unreadableSourceFile_data();
    void unreadableSourceFile();

    void entriesThatCannotBePackaged_data();
    void entriesThatCannotBePackaged();
    void badCipherSettingWritesNothing_data();
    void badCipherSettingWritesNothing();
    void concurrentRunsInOneFolder_data();
    void concurrentRunsInOneFolder();
    void verifyBesideAFolderNotWritable();
    void failuresNameTheirCause_data();
    void failuresNameTheirCause();

private:
    // The size of the incompressible file that makes up most of a test app.
    static constexpr int AppKiB = 256;

    // Answers the path of the app's directory, root and name joined by makePythonApp; the package
    // then belongs beside it, as name.vellapp in root.
    static QString makeBigApp(const QString &root, const QString &name);
};

// A Python app whose size is mostly one incompressible file of AppKiB KiB, so that every
// copy of it (working copy, archive, package, verification) costs about as much again.
QString TestFaults::makeBigApp(const QString &root, const QString &name)
{
    const QString app = makePythonApp(root, name);
    // Random bytes hardly compress, so the zip and the package come out about as large as the file
    // itself. The disk sizes in the tables below rely on that. The seed 3 differs from the 9 used
    // for the earlier package in batchPackagingOnFullDisk, so the two files differ in content.
    writeFile(app + QStringLiteral("/assets/data.bin"), randomBytes(AppKiB * 1024, 3));
    return app;
}

namespace {

// Skips the test when this machine does not let it mount.
#define REQUIRE_MOUNT(mount)                                                                   \
    do {                                                                                       \
        if (!(mount).isValid()) {                                                              \
            QSKIP(qPrintable(QStringLiteral("a file system of limited size or a read-only "    \
                                            "mount is needed and could not be made (needs "    \
                                            "root and mount rights): ")                        \
                             + (mount).errorString()));                                        \
        }                                                                                      \
    } while (false)

// The headless environment with TMPDIR set, which is where Qt looks for the temporary directory on
// Unix. It lets a test put the program's scratch files on a small disk, or inside a tree it takes
// a snapshot of.
QProcessEnvironment withTempDir(const QString &tempDir)
{
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    return environment;
}

} // namespace

void TestFaults::initTestCase()
{
    // Without the program, the tests that expect exit code 1 would fail with -1 and a puzzling
    // message. Checking here gives one clear reason instead.
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(),
             qPrintable(QStringLiteral("the program is missing at ") + kestrixProgram()));
}

void TestFaults::batchPackagingOnFullDisk_data()
{
    QTest::addColumn<int>("diskKiB");
    QTest::addColumn<bool>("oldPackage");
    // PARENT stands for the directory that holds the app.
    QTest::addColumn<QString>("expected");

    // The app, its working copy, the archive, the package and its copy beside the app each
    // take about AppKiB: each size lets packaging get one step further. Verification reads the
    // package in memory and needs no room: with room for those five but for no unpacked copy
    // of the app, packaging succeeds (an empty expectation).
    const QString copy = Fx::esc(QStringLiteral("Could not copy source to working copy at PARENT/"))
                         + QStringLiteral("\\._packaging-[-0-9a-f]+/cube");
    // The rest of the line is left open, because what follows the fixed text is not ours to pin
    // down.
    const QString zip = Fx::esc(QStringLiteral("Could not zip file! ")) + QStringLiteral(".*");
    const QString encrypt = Fx::esc(QStringLiteral("Could not encrypt file PARENT/"))
                            + QStringLiteral("\\._packaging-[-0-9a-f]+/\\._archive-[-0-9a-f]+/cube\\.zip");
    for (bool old : {false, true}) {
        // An earlier package takes another 256 KiB of the disk before packaging starts. The row's
        // size grows by that and 64 KiB to spare, 320 in all, so that packaging stops at the same
        // step as without it.
        const int extra = old ? AppKiB + 64 : 0;
        const QString suffix = old ? QStringLiteral(", earlier package beside the app")
                                   : QString();
        // 256 * 3 / 2 = 384 KiB: the app takes 256, which leaves 128 for a working copy that needs
        // 256. With an earlier package the disk has 704 KiB, of which 512 are taken, so 192 are
        // left and the copy still does not fit.
        QTest::newRow(qPrintable(QStringLiteral("no room for the copy") + suffix))
            << AppKiB * 3 / 2 + extra << old << copy;
        // 640 KiB hold the app and its working copy (512), but not the archive, which would bring
        // the total to 768.
        QTest::newRow(qPrintable(QStringLiteral("no room for the archive") + suffix))
            << AppKiB * 5 / 2 + extra << old << zip;
        // 896 KiB hold the app, the copy and the archive (768), but not the encrypted package,
        // which would bring the total to 1024.
        QTest::newRow(qPrintable(QStringLiteral("no room for the package") + suffix))
            << AppKiB * 7 / 2 + extra << old << encrypt;
        // 1408 KiB hold the five pieces (1280), but a sixth of the same size would need 1536. If
        // verification began to unpack to the disk, this row would fail.
        QTest::newRow(qPrintable(QStringLiteral("no room for an unpacked copy") + suffix))
            << AppKiB * 11 / 2 + extra << old << QString();
    }
}

void TestFaults::batchPackagingOnFullDisk()
{
    QFETCH(int, diskKiB);
    QFETCH(bool, oldPackage);
    QFETCH(QString, expected);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString parent = temp.path() + QStringLiteral("/disk");
    // The mount is declared after the temporary directory and so goes first: the file system is
    // unmounted before the directory that holds the mount point is removed. Keep this order in
    // each test that mounts something.
    ScopedMount disk = ScopedMount::tmpfs(parent, diskKiB);
    // The mount point exists as a plain directory even when mounting failed. Going on would put
    // the app on the ordinary disk, where nothing fills up. The macro skips by returning from the
    // function it stands in, so it belongs in the test itself and not in a helper.
    REQUIRE_MOUNT(disk);

    const QString app = makeBigApp(parent, QStringLiteral("cube"));
    const QString package = parent + QStringLiteral("/cube.vellapp");
    if (oldPackage)
        QVERIFY(writeFile(package, randomBytes(AppKiB * 1024, 9)));
    // Not const, because the package's entry may be taken out of both snapshots further down.
    auto before = Fx::snapshot(parent);

    QString message;
    // The engine lives only inside the try block, so it is destroyed before the second snapshot is
    // taken. The message stays empty when nothing was thrown, which is how a success is told from
    // a failure below.
    try {
        Kestrix engine;
        engine.package(QDir(app));
    } catch (const Kestrix::PackagingException &e) {
        message = e.message();
    }
    // The placeholder is replaced in a pattern that is already escaped, so the path has to be
    // escaped as well. PARENT consists of letters only and therefore came through the first
    // escaping unchanged.
    expected.replace(QStringLiteral("PARENT"), Fx::esc(parent));
    if (expected.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        // The app holds 256 KiB that do not compress, so a complete package must be larger than
        // that. The earlier package was written with exactly that size, so the strict comparison
        // also fails if it is still in place.
        QVERIFY(QFileInfo(package).size() > AppKiB * 1024);
    } else {
        QVERIFY2(Fx::matches(expected, message),
                 qPrintable(QStringLiteral("message: %1\nexpected: %2").arg(message, expected)));
    }

    // A failed run leaves no scratch behind; everything else, the app and an earlier package
    // above all, is as it was. A run that succeeded leaves its package and nothing else.
    auto after = Fx::snapshot(parent);
    // With an earlier package and an expected failure, the entry stays in both snapshots, so the
    // old bytes must have survived. In the other cases the entry is dropped from both. If a
    // successful run left no package where an earlier one was, the entry stays in the first
    // snapshot alone and the comparison fails.
    if ((!oldPackage || expected.isEmpty()) && after.contains(QStringLiteral("cube.vellapp"))) {
        after.remove(QStringLiteral("cube.vellapp")); // unfinished or unverified: not the user's
        before.remove(QStringLiteral("cube.vellapp"));
    }
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));

    // Once there is room, packaging the same app again works.
    QVERIFY2(disk.resize(AppKiB * 16), qPrintable(disk.errorString()));
    Kestrix engine;
    engine.package(QDir(app));
    QCOMPARE(entriesIn(parent), (QStringList{"cube", "cube.vellapp"}));
    // The package made by the engine in this process is checked by the program in a process of its
    // own, with its working directory outside the small disk.
    QCOMPARE(Fx::runKestrix({QStringLiteral("-verify"), package}, temp.path()), 0);
}

void TestFaults::pipelinePackagingOnFullDisk_data()
{
    QTest::addColumn<int>("tempKiB");
    QTest::addColumn<int>("parentKiB");
    QTest::addColumn<QString>("expected");

    // The pipeline works in the system's temporary directory and copies the package beside
    // the app at the end.
    QTest::newRow("no room for the copy") << AppKiB / 2 << 0
                                          << Fx::esc(QStringLiteral("Failed to copy directory."));
    // 384 KiB of temporary space hold the working copy (256), but not the archive as well (512).
    QTest::newRow("no room for the archive") << AppKiB * 3 / 2 << 0
                                             << Fx::esc(QStringLiteral("Failed to zip directory."));
    QTest::newRow("no room for the package")
        << AppKiB * 5 / 2 << 0
        << Fx::esc(QStringLiteral("Error: Could not encrypt file ")) + QStringLiteral(".*");
    // A tempKiB of 0 puts the small disk under the app's folder instead. There 384 KiB hold the
    // app (256), but not the finished package beside it (512), so the run gets as far as its last
    // step.
    QTest::newRow("no room beside the app") << 0 << AppKiB * 3 / 2
                                            << Fx::esc(QStringLiteral("Failed to copy file."));
}

void TestFaults::pipelinePackagingOnFullDisk()
{
    QFETCH(int, tempKiB);
    QFETCH(int, parentKiB);
    QFETCH(QString, expected);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QString tempDir = temp.path() + QStringLiteral("/tmp");
    QString parent = temp.path() + QStringLiteral("/apps");
    // Both directories are made, since only one of them becomes a mount point and the other is
    // used as it is on the ordinary disk.
    QDir().mkpath(tempDir);
    QDir().mkpath(parent);
    // Just one of the two sizes is above 0 in each row, and it decides which directory is the
    // small one.
    ScopedMount tempDisk = tempKiB > 0 ? ScopedMount::tmpfs(tempDir, tempKiB)
                                       : ScopedMount::tmpfs(parent, parentKiB);
    REQUIRE_MOUNT(tempDisk);

    const QString app = makeBigApp(parent, QStringLiteral("cube"));
    // Taken from the directory above both, so that a half-written package beside the app and stray
    // files in the temporary directory would both show.
    const auto before = Fx::snapshot(temp.path());

    QByteArray err;
    const int code = Fx::run(kestrixProgram(), {app}, temp.path(), nullptr, &err,
                             withTempDir(tempDir));
    QCOMPARE(code, 1);
    QVERIFY2(Fx::matches(expected, QString::fromLocal8Bit(err)),
             qPrintable(QString::fromLocal8Bit(err)));
    // The app and its directory are unchanged. A failed pipeline leaves its scratch directory
    // in the temporary directory, with the output of its last good step.
    auto after = Fx::snapshot(temp.path());
    // erase() answers the iterator after the removed entry, so the loop steps forward by itself
    // only when it keeps one. The keys are paths relative to the directory of the snapshot, hence
    // the prefix "tmp/".
    for (auto it = after.begin(); it != after.end();) {
        if (it.key().startsWith(QLatin1String("tmp/MirvexPackaging-")))
            it = after.erase(it);
        else
            ++it;
    }
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::packageToDevFull()
{
    // A device at the package's path is refused before anything is written, so the full
    // disk it stands for is never met.
    if (!QFileInfo(QStringLiteral("/dev/full")).exists())
        QSKIP("/dev/full is not available here");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString app = makeBigApp(temp.path(), QStringLiteral("cube"));
    const auto before = Fx::snapshot(temp.path());

    Kestrix engine;
    QFile full(QStringLiteral("/dev/full"));
    QString message;
    try {
        // packageTo takes the destination from the caller, where package() in the other tests puts
        // it beside the app. That makes it possible to aim at the device.
        engine.packageTo(QDir(app), full);
    } catch (const Kestrix::PackagingException &e) {
        message = e.message();
    }
    // Compared as a whole and not as a pattern, since no part of this message differs between
    // runs.
    QCOMPARE(message, QStringLiteral("Could not write the package /dev/full: it is not a plain "
                                     "file, which is left as it is."));
    QCOMPARE(Fx::snapshot(temp.path()), before);
}

void TestFaults::badCipherSettingWritesNothing_data()
{
    QTest::addColumn<QString>("operation");
    for (const char *operation : {"batch", "pipeline", "unpackage", "-verify", "-py-files-only"})
        QTest::newRow(operation) << operation;
}

void TestFaults::badCipherSettingWritesNothing()
{
    // Every operation that needs the cipher asks for its setting first: a malformed one
    // fails the run before a copy, a scratch directory or a converted file is made.
    QFETCH(QString, operation);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.path() + QStringLiteral("/work");
    const QString app = makePythonApp(work, QStringLiteral("cube"));
    {
        Kestrix engine;
        // A good package is made first, in this process, which does not see the bad setting given
        // to the child below. The unpackaging and verification rows need it as input. For the
        // packaging rows it is an earlier package that must still be there, unchanged, in the
        // second snapshot.
        engine.package(QDir(app));
    }
    const QString tempDir = temp.path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(tempDir));
    const auto before = Fx::snapshot(temp.path());

    QStringList arguments;
    // The same app goes down two roads: given the folder that holds it, the program runs a batch;
    // given the app's own directory, it runs the pipeline.
    if (operation == QLatin1String("batch"))
        arguments << work;
    else if (operation == QLatin1String("pipeline"))
        arguments << app;
    else if (operation == QLatin1String("unpackage"))
        arguments << work + QStringLiteral("/cube.vellapp");
    else if (operation == QLatin1String("-verify"))
        arguments << operation << work + QStringLiteral("/cube.vellapp");
    else
        arguments << operation << app;
    QProcessEnvironment environment = headlessEnvironment();
    // Four hexadecimal digits where 32 are required, so the value is refused for its length
    // although each digit is valid.
    environment.insert(QStringLiteral("KESTRIX_CIPHER_IV"), QStringLiteral("0123"));
    // This directory lies inside the tree of the snapshots, so a scratch directory left in it
    // would be found.
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    QByteArray err;
    QCOMPARE(Fx::run(kestrixProgram(), arguments, temp.path(), nullptr, &err, environment), 1);
    QVERIFY2(err.contains("The cipher IV in the environment variable KESTRIX_CIPHER_IV is "
                          "malformed: it must be 32 hexadecimal digits."),
             err.constData());
    const auto after = Fx::snapshot(temp.path());
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::concurrentRunsInOneFolder_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("runs");
    QTest::newRow("three -verify at once") << "-verify" << 3;
    QTest::newRow("two batch runs at once") << "batch" << 2;
}

void TestFaults::concurrentRunsInOneFolder()
{
    // Every run has scratch directories of its own, so runs side by side in one folder never
    // meet, and none leaves anything behind.
    QFETCH(QString, operation);
    QFETCH(int, runs);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.path() + QStringLiteral("/work");
    const QString app = makeBigApp(work, QStringLiteral("cube"));
    // A hundred more sources give each run more files to work through, so that the runs overlap
    // for longer.
    for (int i = 0; i < 100; ++i)
        QVERIFY(writeFile(app + QStringLiteral("/lib/m%1.py").arg(i), "x = 1\n"));
    {
        Kestrix engine;
        // The package has to exist before the runs start: -verify reads it, and the batch runs
        // both replace the same file.
        engine.package(QDir(app));
    }
    const QStringList arguments =
        operation == QLatin1String("batch")
            ? QStringList{work}
            : QStringList{operation, work + QStringLiteral("/cube.vellapp")};

    // start() does not wait for the program to end, so all runs are under way before the loop
    // below waits for the first. Starting and waiting in one loop would run them one after the
    // other and test nothing.
    QList<QProcess *> processes;
    for (int i = 0; i < runs; ++i) {
        // The test object is the parent, so a process is still deleted with it if a check below
        // returns early and the delete is not reached.
        auto *process = new QProcess(this);
        process->setProcessEnvironment(headlessEnvironment());
        process->setWorkingDirectory(temp.path());
        process->start(kestrixProgram(), arguments);
        processes << process;
    }
    for (QProcess *process : qAsConst(processes)) {
        QVERIFY(process->waitForFinished(120000));
        const QByteArray err = process->readAllStandardError();
        // The exit code means something only after a normal exit, so both are checked. Two minutes
        // are allowed for each process in turn, counted from when the loop reaches it.
        QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                 err.constData());
        delete process;
    }
    // Scratch directories lie beside the app or the package under names of their own, so a run
    // that left one would add an entry to this list.
    QCOMPARE(entriesIn(work), (QStringList{"cube", "cube.vellapp"}));
    QCOMPARE(Fx::runKestrix({QStringLiteral("-verify"), work + QStringLiteral("/cube.vellapp")},
                            temp.path()),
             0);
}

void TestFaults::verifyBesideAFolderNotWritable()
{
    // A package in a folder the user cannot write to (read-only media, another user's
    // folder) verifies in the temporary directory, and leaves nothing there either.
    const Fx::Unprivileged nobody;
    if (!nobody.skipReason.isEmpty())
        QSKIP(qPrintable(nobody.skipReason));
    // Made by the user who runs the test, which is root once the skip above is passed. The user
    // nobody can enter the folder and read the package, but cannot create anything beside it.
    const QString shelf = nobody.temp.path() + QStringLiteral("/shelf");
    const QString app = makeBigApp(shelf, QStringLiteral("cube"));
    {
        Kestrix engine;
        engine.package(QDir(app));
    }
    // Only the package stays on the shelf, so verification cannot lean on the app it was made
    // from.
    QVERIFY(Fx::removeTree(app));
    // The program still needs places it can write to. These three belong to nobody and lie inside
    // the tree of the snapshots, so whatever stays behind in them is noticed.
    const QString tempDir = nobody.ownDirectory(QStringLiteral("tmp"));
    const QString home = nobody.ownDirectory(QStringLiteral("home"));
    const QString runtime = nobody.ownDirectory(QStringLiteral("runtime"));
    // A runtime directory has to be closed to other users, mode 0700; Qt complains on standard
    // error about one that is not. This comes before the snapshot, because snapshots record modes
    // too.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ExeOwner));
    const auto before = Fx::snapshot(nobody.temp.path());

    QProcessEnvironment environment = headlessEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("TMPDIR"), tempDir);
    QByteArray err;
    // Started through run() and not through the fixture's runKestrix(), which sets only HOME and
    // has no way to pass TMPDIR and the runtime directory.
    QCOMPARE(Fx::run(nobody.setpriv,
                     nobody.arguments({nobody.bin + QStringLiteral("/kestrix"),
                                       QStringLiteral("-verify"),
                                       shelf + QStringLiteral("/cube.vellapp")}),
                     home, nullptr, &err, environment),
             0);
    const auto after = Fx::snapshot(nobody.temp.path());
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::unpackagingOnFullDisk_data()
{
    QTest::addColumn<bool>("program");
    QTest::addColumn<int>("diskKiB");
    QTest::addColumn<QString>("expected");
    // A line before it that says why (a full disk is no damaged package), when not empty.
    QTest::addColumn<QString>("cause");

    const QString decrypt = Fx::esc(QStringLiteral("Could not decrypt PACKAGE"));
    // The 36 characters are a UUID without its braces, the random part of the scratch directory's
    // name. DISK is replaced by the mount point in the test.
    const QString noRoom = Fx::esc(QStringLiteral("Could not write DISK/"))
                           + QStringLiteral("\\._unpack-[-0-9a-f]{36}/cube\\.zip: ")
                           + Fx::esc(QStringLiteral("No space left on device"));
    const QString unzip = Fx::esc(QStringLiteral("Could not unzip! ") + buildDir()
                              + QStringLiteral("/unzip failed with exit code 50; its output: "))
                          + QStringLiteral(".*disk full.*");
    // Each case runs twice, through the engine in this process and through the program, since the
    // two report a failure differently: by an exception with separate warnings, or on standard
    // error.
    for (bool program : {false, true}) {
        const QString way = program ? QStringLiteral("program: ") : QStringLiteral("engine: ");
        // 384 KiB hold the package (256), but not the decrypted archive beside it (512). The error
        // alone would look like a damaged package, so this row also asks for the line that gives
        // the cause.
        QTest::newRow(qPrintable(way + QStringLiteral("no room for the archive")))
            << program << AppKiB * 3 / 2 << decrypt << noRoom;
        // 640 KiB hold the package and the archive (512), but not the unpacked app (768). The
        // error already carries unzip's own output, so no separate cause is asked for.
        QTest::newRow(qPrintable(way + QStringLiteral("no room for the app")))
            << program << AppKiB * 5 / 2 << unzip << QString();
    }
}

void TestFaults::unpackagingOnFullDisk()
{
    QFETCH(bool, program);
    QFETCH(int, diskKiB);
    QFETCH(QString, expected);
    QFETCH(QString, cause);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // The app is packaged on the ordinary disk, and only the finished package is copied to the
    // small one. The space there is then used by the package and by what unpackaging writes.
    const QString app = makeBigApp(temp.path() + QStringLiteral("/src"), QStringLiteral("cube"));
    {
        Kestrix engine;
        engine.package(QDir(app));
    }
    const QString target = temp.path() + QStringLiteral("/disk");
    ScopedMount disk = ScopedMount::tmpfs(target, diskKiB);
    REQUIRE_MOUNT(disk);
    const QString package = target + QStringLiteral("/cube.vellapp");
    QVERIFY(QFile::copy(temp.path() + QStringLiteral("/src/cube.vellapp"), package));
    // A file of the user's beside the package: cleaning up after the failure must remove what
    // unpackaging made and leave this alone.
    writeFile(target + QStringLiteral("/notes.txt"), "notes\n");
    const auto before = Fx::snapshot(target);

    QString message;
    QStringList warnings;
    if (program) {
        QByteArray err;
        QCOMPARE(Fx::runKestrix({package}, temp.path(), nullptr, &err), 1);
        message = QString::fromLocal8Bit(err);
        // The program writes the error and its causes to the same stream, so one text serves both
        // checks below.
        warnings << message;
    } else {
        // Made before the engine so that it is in place for the warnings of the whole run. It is
        // read only after the exception was caught.
        MessageCollector collector;
        try {
            Kestrix engine;
            QFile file(package);
            engine.unpackage(file, false);
        } catch (const Kestrix::PackagingException &e) {
            message = e.message();
        }
        warnings = collector.warnings();
    }
    expected.replace(QStringLiteral("PACKAGE"), Fx::esc(package));
    QVERIFY2(Fx::matches(expected, message), qPrintable(message));
    if (!cause.isEmpty()) {
        cause.replace(QStringLiteral("DISK"), Fx::esc(target));
        // The warnings are joined with line breaks because matches() looks for a whole line; the
        // cause may be any one of them.
        QVERIFY2(Fx::matches(cause, warnings.join(QLatin1Char('\n'))),
                 qPrintable(warnings.join(QLatin1Char('\n'))));
    }
    const auto after = Fx::snapshot(target);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::pyFilesOnlyOnFullDisk_data()
{
    QTest::addColumn<int>("freeKiB");

    // Each .epy needs one page more than its source: the room left decides how many sources
    // are converted before the disk is full.
    QTest::newRow("full") << 0;
    // The test frees one page more than the row says, so the rows leave about 4, 36 and 104 KiB.
    // An .epy takes five pages, 20 KiB, while its source is still there: the first row has no room
    // for even one. Converting all 40 sources adds 40 * 4 = 160 KiB even if each source goes at
    // once, so the last row runs out too.
    QTest::newRow("room for a few") << 32;
    QTest::newRow("room for many") << 100;
}

void TestFaults::pyFilesOnlyOnFullDisk()
{
    QFETCH(int, freeKiB);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString root = temp.path() + QStringLiteral("/disk");
    ScopedMount disk = ScopedMount::tmpfs(root, 1024);
    REQUIRE_MOUNT(disk);

    QMap<QString, QByteArray> originals;
    for (int i = 0; i < 40; ++i) {
        // The sources are spread over four folders, module5 for example in pkg1, so the disk fills
        // up in the middle of a tree and not in a single directory.
        const QString name = QStringLiteral("pkg%1/module%2.py").arg(i % 4).arg(i);
        // Four pages of source; the .epy, with its padding, needs a fifth.
        QByteArray content = "# module " + QByteArray::number(i) + "\n"
                             + randomBytes(8192, quint32(i)).toHex();
        // 8192 random bytes give 16384 hexadecimal digits. With the heading line the text is
        // longer than that, and cutting it to 16384 makes it end exactly on a page boundary. One
        // byte less would leave room for growth within the fourth page.
        content.truncate(4 * 4096);
        QVERIFY(writeFile(root + QLatin1Char('/') + name, content));
        originals.insert(name, content);
    }
    // Fill the disk up to the room the row leaves.
    const QString filler = temp.path() + QStringLiteral("/disk/.filler");
    {
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray page(4096, 'f');
        // The flush after each page matters: QFile buffers what is written, so write() alone could
        // report success for a page the disk has no room for. The loop ends at the first page that
        // does not get through.
        while (file.write(page) == page.size() && file.flush()) {
        }
        file.close();
        const qint64 free = qint64(freeKiB) * 1024;
        // Shrinking the filler makes the room for the row. qMax keeps the size from going below 0
        // should the filler turn out smaller than the room asked for.
        QVERIFY(file.resize(qMax<qint64>(0, file.size() - free - 4096)));
    }
    // Read after the shrinking, so it is what the filler must still hold after the failed run.
    const QByteArray fillerBytes = readFile(filler);

    QByteArray err;
    const int code = Fx::runKestrix({QStringLiteral("-py-files-only"), root}, temp.path(), nullptr,
                                    &err);
    QCOMPARE(code, 1);
    // Which source meets the full disk depends on the order of the walk, so the pattern takes any
    // of them.
    const QString pattern = Fx::esc(QStringLiteral("Could not encrypt file ") + root)
                            + QStringLiteral("/pkg[0-3]/module[0-9]+\\.py");
    QVERIFY2(Fx::matches(pattern, QString::fromLocal8Bit(err)), err.constData());

    // No set of checked sources is passed, so the .epy of each source that is gone is really
    // decrypted and compared. The decrypted copies go to a temporary directory of the fixture's
    // own and need no room on the full disk.
    const QString faults = Fx::pyTreeFaults(originals, root);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    QCOMPARE(readFile(filler), fillerBytes);

    // With room again, the same command finishes the tree.
    QVERIFY(QFile::remove(filler));
    QCOMPARE(Fx::runKestrix({QStringLiteral("-py-files-only"), root}, temp.path()), 0);
    for (auto it = originals.constBegin(); it != originals.constEnd(); ++it)
        QVERIFY2(!QFileInfo::exists(root + QLatin1Char('/') + it.key()), qPrintable(it.key()));
    // After the loop above each source is gone, so this time the check decrypts all 40. It covers
    // both the files converted before the disk was full and those converted now.
    const QString converted = Fx::pyTreeFaults(originals, root);
    QVERIFY2(converted.isEmpty(), qPrintable(converted));
}

void TestFaults::readOnlyDestination_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("expected");

    QTest::newRow("batch packaging")
        << "batch"
        << Fx::esc(QStringLiteral("Could not package RO/cube: could not create the scratch "
                                  "directory RO/"))
               + QStringLiteral("\\._packaging-[-0-9a-f]+ \\(Read-only file system\\)\\.");
    // The pipeline works in the temporary directory, which is writable, and so fails only at the
    // last step, when it copies the package beside the app. The batch makes its scratch directory
    // beside the app and fails at once.
    QTest::newRow("pipeline packaging") << "pipeline" << Fx::esc(QStringLiteral("Failed to copy file."));
    // The sentence about the scratch directory may begin with either case here, since it follows
    // another one after a colon.
    QTest::newRow("unpackaging")
        << "unpackage"
        << Fx::esc(QStringLiteral("Could not unpackage RO/old.vellapp: ")) + QStringLiteral("[Cc]")
               + Fx::esc(QStringLiteral("ould not create the scratch directory RO/"))
               + QStringLiteral("\\._unpack-[-0-9a-f]+ \\(Read-only file system\\)\\.");
    QTest::newRow("python sources")
        << "pyfiles" << Fx::esc(QStringLiteral("Could not open destination file RO/cube/main.epy to encrypt."));
}

void TestFaults::readOnlyDestination()
{
    QFETCH(QString, operation);
    QFETCH(QString, expected);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString source = temp.path() + QStringLiteral("/rw");
    const QString readOnly = temp.path() + QStringLiteral("/ro");
    const QString app = makeBigApp(source, QStringLiteral("cube"));
    {
        Kestrix engine;
        engine.package(QDir(app));
        // The new name leaves cube.vellapp free, so a package written there would be a new entry
        // in the snapshot. It also gives the unpackaging row a package to open.
        QVERIFY(QFile::rename(source + QStringLiteral("/cube.vellapp"),
                              source + QStringLiteral("/old.vellapp")));
    }
    // The same files are now seen twice, writable below rw and read-only below ro. The program is
    // given the second path only. Everything has to be prepared before this line or through the
    // first path.
    ScopedMount mount = ScopedMount::readOnlyBind(source, readOnly);
    REQUIRE_MOUNT(mount);
    // Covers both views, so a change that reached the files would show below rw as well as below
    // ro.
    const auto before = Fx::snapshot(temp.path());

    QStringList arguments;
    if (operation == QLatin1String("batch"))
        arguments << readOnly;
    else if (operation == QLatin1String("pipeline"))
        arguments << readOnly + QStringLiteral("/cube");
    else if (operation == QLatin1String("unpackage"))
        arguments << readOnly + QStringLiteral("/old.vellapp");
    else
        arguments << QStringLiteral("-py-files-only") << readOnly + QStringLiteral("/cube");
    QByteArray out;
    QByteArray err;
    QCOMPARE(Fx::runKestrix(arguments, temp.path(), &out, &err), 1);
    // The replacement minds upper and lower case, so it does not touch "Read-only" in the
    // messages.
    expected.replace(QStringLiteral("RO"), Fx::esc(readOnly));
    QVERIFY2(Fx::matches(expected, QString::fromLocal8Bit(err)), err.constData());
    if (operation == QLatin1String("batch")) {
        // The batch also writes the failure to standard output.
        QVERIFY2(QString::fromLocal8Bit(out).startsWith(QStringLiteral("Error: Could not package")),
                 out.constData());
    }
    const auto after = Fx::snapshot(temp.path());
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::unreadableSourceFile_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("unreadable"); // below the app; a file or a directory
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("cause"); // a warning line naming the entry, when not empty

    const QString batch = Fx::esc(QStringLiteral("Could not copy source to working copy at WORK/"))
                          + QStringLiteral("\\._packaging-[-0-9a-f]+/cube");
    // This message does not say what went wrong, so the rows that expect it also expect a line
    // with the entry and the reason.
    const QString pipeline = Fx::esc(QStringLiteral("Failed to copy directory."));
    const QString fileCause = Fx::esc(QStringLiteral("Could not copy WORK/cube/lib/secret.py to "))
                              + QStringLiteral(".*: Permission denied");
    const QString dirCause = Fx::esc(
        QStringLiteral("Could not read the directory WORK/cube/lib: Permission denied"));
    QTest::newRow("batch packaging, file") << "batch" << "lib/secret.py" << batch << fileCause;
    QTest::newRow("pipeline packaging, file")
        << "pipeline" << "lib/secret.py" << pipeline << fileCause;
    // The error names the file itself, so no further line is required and the last column is
    // empty.
    QTest::newRow("python sources, file")
        << "pyfiles" << "lib/secret.py"
        << Fx::esc(QStringLiteral("Could not open source file WORK/cube/lib/secret.py to encrypt."))
        << QString();
    // A directory that cannot be read must not make an app without its files.
    QTest::newRow("batch packaging, directory") << "batch" << "lib" << batch << dirCause;
    QTest::newRow("pipeline packaging, directory") << "pipeline" << "lib" << pipeline << dirCause;
    // Here the line about the directory is the error itself and so stands in the third column; for
    // the two packaging roads it is the cause that goes with a general error.
    QTest::newRow("python sources, directory") << "pyfiles" << "lib" << dirCause << QString();
}

void TestFaults::unreadableSourceFile()
{
    QFETCH(QString, operation);
    QFETCH(QString, unreadable);
    QFETCH(QString, expected);
    QFETCH(QString, cause);

    // Permissions do not bind root: the program runs as the unprivileged user "nobody", from
    // a copy of it and its tools that this user can reach.
    if (::geteuid() != 0)
        QSKIP("switching to the user nobody needs root; as another user the test would rely on "
              "a file that user cannot read but owns");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is needed to run the program as nobody and was not found");
    const QStringList asNobody = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                  QStringLiteral("--clear-groups")};
    // A harmless command is tried first, so that a setpriv that does not work here leads to a skip
    // and is not taken for a failure of the program.
    if (Fx::run(setpriv, asNobody + QStringList{QStringLiteral("true")}, QStringLiteral("/")) != 0)
        QSKIP("setpriv cannot switch to nobody:nogroup on this machine");

    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/kestrix-nobody-XXXXXX"));
    QVERIFY(temp.isValid());
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther;
    // QTemporaryDir makes its directory for the owner alone. Without this the user nobody could
    // not enter it, and each row would fail for the wrong reason.
    QVERIFY(QFile::setPermissions(temp.path(), open));
    const QString bin = temp.path() + QStringLiteral("/bin");
    QVERIFY(QDir().mkdir(bin));
    // The build directory may lie where nobody cannot go, so the program gets a copy with its
    // tools and settings beside it. The settings file is made readable but not executable.
    for (const QString &name : {QStringLiteral("kestrix"), QStringLiteral("zip"),
                                QStringLiteral("unzip"), QStringLiteral("kestrix.ini")}) {
        QVERIFY2(QFile::copy(buildDir() + QLatin1Char('/') + name, bin + QLatin1Char('/') + name),
                 qPrintable(name));
        QVERIFY(QFile::setPermissions(bin + QLatin1Char('/') + name,
                                      name.endsWith(QLatin1String(".ini"))
                                          ? QFileDevice::ReadOwner | QFileDevice::ReadOther
                                                | QFileDevice::ReadGroup
                                          : open));
    }

    const QString work = temp.path() + QStringLiteral("/work");
    const QString app = makePythonApp(work, QStringLiteral("cube"));
    QVERIFY(writeFile(app + QStringLiteral("/lib/secret.py"), "KEY = 'only mine'\n"));
    // The folder and the app belong to nobody, so the program may create scratch directories and
    // .epy files there. The one thing that stops it is the entry closed below.
    QCOMPARE(Fx::run(QStringLiteral("chown"),
                     {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), work}, temp.path()),
             0);
    // No permission bits at all: the owner cannot read the entry either. For "lib" this closes the
    // whole directory, including the files in it that are readable themselves.
    QVERIFY(QFile::setPermissions(app + QLatin1Char('/') + unreadable, QFileDevice::Permissions()));
    // The two sources that may be converted. The test runs as root and can read them even when
    // "lib" is closed. secret.py is left out here and compared by itself further down.
    QMap<QString, QByteArray> originals;
    originals.insert(QStringLiteral("main.py"), readFile(app + QStringLiteral("/main.py")));
    originals.insert(QStringLiteral("lib/util.py"), readFile(app + QStringLiteral("/lib/util.py")));
    const auto before = Fx::snapshot(temp.path());

    QStringList arguments = asNobody;
    arguments << bin + QStringLiteral("/kestrix");
    if (operation == QLatin1String("batch"))
        arguments << work;
    else if (operation == QLatin1String("pipeline"))
        arguments << app;
    else
        arguments << QStringLiteral("-py-files-only") << app;
    QByteArray err;
    QProcessEnvironment environment = headlessEnvironment();
    // The home directory has to be one that nobody can use, not that of the user who runs the
    // test.
    environment.insert(QStringLiteral("HOME"), work);
    QCOMPARE(Fx::run(setpriv, arguments, work, nullptr, &err, environment), 1);
    expected.replace(QStringLiteral("WORK"), Fx::esc(work));
    QVERIFY2(Fx::matches(expected, QString::fromLocal8Bit(err)), err.constData());
    if (!cause.isEmpty()) {
        cause.replace(QStringLiteral("WORK"), Fx::esc(work));
        QVERIFY2(Fx::matches(cause, QString::fromLocal8Bit(err)), err.constData());
    }

    // Never a package that silently lacks the file, no scratch left; the app as it was. In the
    // py-files-only mode sources that came before the unreadable one may be converted.
    QVERIFY(!QFileInfo::exists(work + QStringLiteral("/cube.vellapp")));
    auto after = Fx::snapshot(temp.path());
    // The rule for this mode is looser than an unchanged tree: main.py, for example, may already
    // be main.epy, provided that it decrypts to the same bytes. The return skips the strict
    // comparison below, which would reject that.
    if (operation == QLatin1String("pyfiles")) {
        QCOMPARE(Fx::pyTreeFaults(originals, app), QString());
        QCOMPARE(after.value(QStringLiteral("work/cube/lib/secret.py")),
                 before.value(QStringLiteral("work/cube/lib/secret.py")));
        return;
    }
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::entriesThatCannotBePackaged_data()
{
    // Something in the app that a package cannot hold, through either road: packaging fails
    // with the road's copy message, a warning line says which entry and why, and nothing is
    // left out unnoticed. A link to a FIFO must not make the program wait for a writer.
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause"); // APP stands for the app directory
    // %1 is the name with its unreadable byte written out as \xe9, %2 the directory that holds it.
    const QString notText =
        QStringLiteral("The name %1 in %2 is not valid text in the local encoding");
    const QString special =
        QStringLiteral("Could not copy APP/assets/link: it leads to a FIFO, socket or device");
    for (const QString &road : {QStringLiteral("pipeline"), QStringLiteral("batch")}) {
        QTest::newRow(qPrintable(road + ", file name not text"))
            << road << "file" << notText.arg("caf\\xe9.dat", "APP/assets");
        QTest::newRow(qPrintable(road + ", directory name not text"))
            << road << "dir" << notText.arg("d\\xe9", "APP");
        QTest::newRow(qPrintable(road + ", link to a FIFO")) << road << "fifo" << special;
        // The link leads to /dev/zero, which can be read without end, so a copy that opened it
        // would not come to a finish by itself.
        QTest::newRow(qPrintable(road + ", link to a device")) << road << "device" << special;
    }
}

void TestFaults::entriesThatCannotBePackaged()
{
    QFETCH(QString, road);
    QFETCH(QString, kind);
    QFETCH(QString, cause);

    RawTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.path() + QStringLiteral("/work");
    const QString app = makePythonApp(work, QStringLiteral("cube"));
    QVERIFY(QDir().mkpath(app + QStringLiteral("/assets")));
    if (kind == QLatin1String("file")) {
        // The byte e9 starts a longer sequence in UTF-8, and a dot cannot continue it, so the name
        // is not valid text. A QString could not carry it unchanged, which is why the name is
        // passed as bytes.
        QVERIFY(writeRawFile(app + QStringLiteral("/assets"), "caf\xe9.dat", "data"));
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(makeRawDir(app, "d\xe9"));
        // The directory gets a file, so leaving the directory out would mean losing content and
        // not just an empty folder.
        QVERIFY(writeRawFile(app, "d\xe9/level.dat", "level"));
    } else if (kind == QLatin1String("fifo")) {
        const QString fifo = temp.path() + QStringLiteral("/fifo");
        // Opening a FIFO for reading waits until someone opens it for writing, and nobody does
        // here. It lies outside the app, which only holds a link to it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, app + QStringLiteral("/assets/link")));
    } else {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), app + QStringLiteral("/assets/link")));
    }
    const auto before = Fx::snapshot(work);

    ProcessOptions options;
    options.workingDirectory = work;
    options.environment = headlessEnvironment();
    // Called with a time limit of its own, since the fault to catch here is a program that hangs.
    // After a minute the test fails instead of waiting on.
    options.timeoutMs = 60000;
    const ProcessResult result =
        runProcess(kestrixProgram(), {road == QLatin1String("batch") ? work : app}, options);
    QVERIFY2(result.endedNormally(), "the program did not end by itself");
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromLocal8Bit(result.err);
    // The batch's working directory has a name of its own for every run.
    const QString fixed = road == QLatin1String("batch")
                              ? Fx::esc(QStringLiteral("Could not copy source to working copy at ")
                                        + work + QStringLiteral("/"))
                                    + QStringLiteral("\\._packaging-[-0-9a-f]+/cube")
                              : Fx::esc(QStringLiteral("Failed to copy directory."));
    QVERIFY2(Fx::matches(fixed, err), result.err.constData());
    // Here the placeholder is replaced before the escaping, so a single call covers both the text
    // and the path.
    QVERIFY2(Fx::matches(Fx::esc(cause.replace(QStringLiteral("APP"), app)), err),
             result.err.constData());
    if (road == QLatin1String("batch")) {
        // The batch's "Error: " line, ended by its line break.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                                        Fx::esc(QStringLiteral("Error: ")) + fixed + "\n"))
                     .match(QString::fromUtf8(result.out))
                     .hasMatch(),
                 result.out.constData());
    }

    QVERIFY(!QFileInfo::exists(work + QStringLiteral("/cube.vellapp")));
    auto after = Fx::snapshot(work);
    // Entries whose path begins with the batch's scratch name are left out of the comparison, and
    // all others must be as before. erase() already answers the next entry, so std::next is used
    // only for those that are kept.
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith(QLatin1String("._packaging")) ? after.erase(it) : std::next(it);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestFaults::failuresNameTheirCause_data()
{
    // Each failure carries its cause, on the lines before the error text (the error box's
    // details in a window), and names the user's own files: never the copy of the app in
    // the scratch directory nor the folder a package is unpacked in. The patterns are whole
    // lines with APP (the app directory), WORK (the folder that holds it), TMP (the
    // temporary directory), BIN (the program's directory) and UUID (a scratch name's random
    // part).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("causes");

    // An earlier package is replaced; a directory in its place is not.
    QTest::newRow("single app, a directory at the package path")
        << "directory at the package" << "Failed to copy file."
        << QStringList{"Could not write the package WORK/cube.vellapp: it is a directory, which "
                       "is left as it is."};
    QTest::newRow("single app, link loop")
        << "link loop" << "Failed to copy directory."
        << QStringList{"Could not copy APP/loop: it leads back to APP, which is being copied"};
    // The program looks for zip in its own directory, so BIN becomes the folder with the
    // incomplete copy.
    QTest::newRow("single app, no zip beside the program")
        << "zip missing" << "Failed to zip directory."
        << QStringList{"Could not run BIN/zip: the program does not exist."};
    QTest::newRow("single app, colliding sources")
        << "colliding sources"
        << "Error: Could not encrypt APP/a.b.py and APP/a.c.py: both would become APP/a.epy"
        << QStringList();
    // An .epy that no source replaces would come back from the package as a garbage .py:
    // the Python walk refuses it before anything is zipped.
    QTest::newRow("single app, data file named .epy")
        << "data named epy"
        << "Error: Could not package APP/level.epy: its length (8 bytes) is not a whole "
           "number of 16-byte cipher pieces, so it is cut short or not an encrypted file; an "
           ".epy file in a Python app must be a source encrypted with that key"
        << QStringList{"Nothing was written for APP: no package was made or replaced, and no "
                       "copy of the app is left."};
    // The message names the place where the file would have ended up beside the package, not the
    // scratch folder it was unpacked in.
    QTest::newRow("unpackaging, data file named .epy")
        << "package with data named epy" << "Could not decrypt WORK/cube/level.epy"
        << QStringList{"WORK/cube/level.epy is not an encrypted file: its 8 bytes are not a "
                       "whole number of 16-byte blocks"};
}

void TestFaults::failuresNameTheirCause()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(QStringList, causes);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString work = temp.path() + QStringLiteral("/work");
    const QString tempDir = temp.path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(tempDir));
    // The built program is used unless the row needs a copy with a tool left out. The patterns
    // take BIN from this variable, so it has to follow such a change.
    QString bin = buildDir();
    QString app = work + QStringLiteral("/cube");
    QStringList arguments{app};

    if (kind == QLatin1String("directory at the package")) {
        QVERIFY(!makeJavaScriptApp(work, QStringLiteral("cube")).isEmpty());
        // Writing a file below cube.vellapp makes that name a directory. The file in it shows in
        // the snapshots if the folder were emptied or replaced.
        QVERIFY(writeFile(work + QStringLiteral("/cube.vellapp/notes"), "the user's own folder"));
    } else if (kind == QLatin1String("link loop")) {
        QVERIFY(!makeUncopyableApp(work, QStringLiteral("cube")).isEmpty());
    } else if (kind == QLatin1String("zip missing")) {
        QVERIFY(!makeJavaScriptApp(work, QStringLiteral("cube")).isEmpty());
        bin = temp.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        // zip is the one tool left out. unzip and the settings are there, so nothing else is
        // missing.
        for (const QString &name : {QStringLiteral("kestrix"), QStringLiteral("unzip"),
                                    QStringLiteral("kestrix.ini")}) {
            QVERIFY2(QFile::copy(buildDir() + QLatin1Char('/') + name,
                                 bin + QLatin1Char('/') + name),
                     qPrintable(name));
        }
    } else if (kind == QLatin1String("colliding sources")) {
        QVERIFY(!makePythonApp(work, QStringLiteral("cube")).isEmpty());
        // The part of a name before its first dot decides the name of the .epy, so a.b.py and
        // a.c.py both lead to a.epy and one would overwrite the other.
        QVERIFY(writeFile(app + QStringLiteral("/a.b.py"), "b = 1\n"));
        QVERIFY(writeFile(app + QStringLiteral("/a.c.py"), "c = 1\n"));
    } else if (kind == QLatin1String("data named epy")) {
        QVERIFY(!makePythonApp(work, QStringLiteral("cube")).isEmpty());
        // The text is 8 bytes long, as the expected message says, and so cannot be made of whole
        // 16-byte blocks.
        QVERIFY(writeFile(app + QStringLiteral("/level.epy"), "LEVEL 1\n"));
    } else {
        // A package that no run of the program would write: made with the fixture.
        const QString source = temp.path() + QStringLiteral("/src");
        QVERIFY(!makePythonApp(source, QStringLiteral("cube")).isEmpty());
        QVERIFY(writeFile(source + QStringLiteral("/cube/level.epy"), "LEVEL 1\n"));
        QVERIFY(PackageFixture::makePackage(source, QStringLiteral("cube"),
                                            work + QStringLiteral("/cube.vellapp")));
        arguments = QStringList{work + QStringLiteral("/cube.vellapp")};
    }
    const auto before = Fx::snapshot(work);

    QByteArray err;
    QCOMPARE(Fx::run(bin + QStringLiteral("/kestrix"), arguments, work, nullptr, &err,
                     withTempDir(tempDir)),
             1);
    const QString text = QString::fromLocal8Bit(err);
    const auto pattern = [&](const QString &line) {
        // The line is escaped before the placeholders are filled in, because UUID becomes a real
        // pattern that escaping would turn into plain text. The paths are put in afterwards and
        // are therefore escaped one by one.
        QString escaped = Fx::esc(line);
        escaped.replace(QStringLiteral("APP"), Fx::esc(app));
        escaped.replace(QStringLiteral("WORK"), Fx::esc(work));
        escaped.replace(QStringLiteral("TMP"), Fx::esc(tempDir));
        escaped.replace(QStringLiteral("BIN"), Fx::esc(bin));
        escaped.replace(QStringLiteral("UUID"), QStringLiteral("[-0-9a-f]{36}"));
        return escaped;
    };
    QVERIFY2(Fx::matches(pattern(error), text), err.constData());
    // Each cause must be a whole line of its own somewhere in the output; their order is not
    // checked.
    for (const QString &cause : qAsConst(causes))
        QVERIFY2(Fx::matches(pattern(cause), text), qPrintable(cause + QStringLiteral("\n") + text));
    // Failures change nothing of the user's.
    const auto after = Fx::snapshot(work);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestFaults)

#include "tst_faults.moc"
