/*
 * Packages app folders into .vellapp files with Kestrix, unpacks them again and compares the
 * result with a snapshot taken before. Most tests build the same sample app with makeApp, and the
 * round trip derives what should come back from the snapshot through withoutHidden and
 * withoutCompiled. Packaging reports failure by throwing PackagingException; when verification is
 * the cause, the reason is read from lastVerifyError. After a run, failed or not, the directory
 * around the app is listed too, since the engine must leave no scratch directory and must not
 * touch what belongs to the user.
 */
#include "kestrix.h"

#include "messagecollector.h"
#include "packagefixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using Snapshot = QMap<QString, QByteArray>;

// Packaging an app directory into a verified package beside it, and back again.
class TestKestrixPackage : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void packageToAnotherPlace();
    void existingPackageIsReplaced();
    void packagePathIsNotAPlainFile_data();
    void packagePathIsNotAPlainFile();
    void replacedPackageKeepsItsPermissions_data();
    void replacedPackageKeepsItsPermissions();
    void retryAfterAFailureWorks();
    void missingAppDirectory();
    void sourceDateEpochChecked_data();
    void sourceDateEpochChecked();
    void foldersNamedLikeScratchAreTheUsers_data();
    void foldersNamedLikeScratchAreTheUsers();
    void leftoversOfKilledRunsGo();
    void failedVerificationKeepsAnEarlierPackage_data();
    void failedVerificationKeepsAnEarlierPackage();
    void imagesJudgedAlikeWhateverTheirSize_data();
    void imagesJudgedAlikeWhateverTheirSize();
    void manifestDecidesWhatIsPackaged_data();
    void manifestDecidesWhatIsPackaged();

private:
    // Writes the sample app into dir with the given manifest; false if any part could not be
    // written.
    static bool makeApp(const QString &dir, const QByteArray &manifest);
    // The non-hidden entries of a snapshot, as copying an app keeps them.
    static Snapshot withoutHidden(const Snapshot &snapshot);
    // The entries without .pyc files, which a Python app does not get back.
    static Snapshot withoutCompiled(const Snapshot &snapshot);
};

// Each file stands for a rule of packaging: compiled files, hidden files and folders, spaces and
// non-ASCII letters in names, a source with a second dot, and a folder with nothing in it.
bool TestKestrixPackage::makeApp(const QString &dir, const QByteArray &manifest)
{
    // The chain stops at the first write that fails. The picture's bytes come with their length,
    // 7, because the zero byte among them would end a C string early.
    return writeFile(dir + "/manifest.json", manifest)
           && writeFile(dir + "/main.py", "import lib.util\nprint('ü')\n")
           && writeFile(dir + "/main.pyc", "compiled")
           && writeFile(dir + "/lib/util.py", QByteArray(70000, 'u'))
           && writeFile(dir + "/lib/__pycache__/util.cpython-311.pyc", "compiled")
           && writeFile(dir + "/lib/sub dir/ünï cødé.py", "# ü\n")
           && writeFile(dir + "/lib/plugin.v2.py", "# dotted\n")
           && writeFile(dir + "/assets/logo.png", QByteArray("\x89PNG\0\1\2", 7))
           && writeFile(dir + "/with space.txt", "spaced")
           && writeFile(dir + "/.hidden", "not shipped")
           && writeFile(dir + "/.git/config", "not shipped either")
           && writeFile(dir + "/.hiddendir/x.py", "hidden source")
           && QDir().mkpath(dir + "/empty");
}

Snapshot TestKestrixPackage::withoutHidden(const Snapshot &snapshot)
{
    Snapshot result;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        // Snapshot keys are relative paths, so a hidden part is either at the start, as in
        // .git/config, or behind a slash. The dot in lib/plugin.v2.py follows neither and the file
        // stays. Files inside a hidden folder go with it.
        if (!it.key().startsWith(QLatin1Char('.')) && !it.key().contains(QLatin1String("/.")))
            result.insert(it.key(), it.value());
    }
    return result;
}

Snapshot TestKestrixPackage::withoutCompiled(const Snapshot &snapshot)
{
    Snapshot result;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        // Only the end of the name counts: lib/__pycache__/util.cpython-311.pyc goes because of
        // its suffix and not because of its folder.
        if (!it.key().endsWith(QLatin1String(".pyc")))
            result.insert(it.key(), it.value());
    }
    return result;
}

void TestKestrixPackage::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("manifest");
    // Whether the sources are stored encrypted. It decides which names the runtime tree has and
    // whether compiled files and inner suffixes are lost.
    QTest::addColumn<bool>("python");

    // Names no language at all, and the rows that use it still expect a Python app.
    const QByteArray plain("{\"app\": {\"title\": \"T\", \"server\": \"s\"}}");
    QTest::newRow("python app")
        << "myapp" << QByteArray("{\"app\": {\"title\": \"T\", \"runtime\": \"pythonqt\"}}") << true;
    QTest::newRow("javascript app")
        << "js app"
        << QByteArray("{\"app\": {\"title\": \"T\", \"server\": \"s\", \"language\": \"javascript\"}}")
        << false;
    QTest::newRow("executable app")
        << "tool" << QByteArray("{\"app\": {\"title\": \"T\", \"runtime\": \"executable\"}}") << false;
    QTest::newRow("dotted name") << "my.app" << plain << true;
    QTest::newRow("name like an option")
        << "-x" << QByteArray("{\"app\": {\"title\": \"T\", \"server\": \"s\", \"language\": \"python\"}}")
        << true;
    QTest::newRow("lone dash") << "-" << plain << true;
    QTest::newRow("non-ASCII name") << QStringLiteral("äpp ünï") << plain << true;
}

// Packages the app, then unpacks it once for editing and once for the runtime. The expected trees
// are computed from the original, so a file added to makeApp is covered without further changes
// here.
void TestKestrixPackage::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, python);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work dir");
    const QString app = work + "/" + name;
    QVERIFY(makeApp(app, manifest));
    // A file of the user's where a careless packager would put its temporary archive.
    QVERIFY(writeFile(work + "/" + name + ".zip", "the user's own archive"));
    // Serves twice: packaging must leave the app itself unchanged, and the expected contents are
    // derived from it.
    const Snapshot original = snapshot(app);

    Kestrix engine;
    engine.package(QDir(app));

    QCOMPARE(snapshot(app), original);
    // The package is the only new entry, so the scratch directories must be gone by now.
    QCOMPARE(entriesIn(work), (QStringList{name, name + ".vellapp", name + ".zip"}));
    QCOMPARE(readFile(work + "/" + name + ".zip"),
             QByteArray("the user's own archive"));

    // Back for editing: every shipped file byte for byte, no hidden or compiled files; a
    // Python source comes back under its base name (plugin.v2.py as plugin.py).
    Snapshot shipped = withoutHidden(original);
    // An app that is not Python keeps its .pyc files and full names, so its expected tree is only
    // freed of hidden entries.
    if (python) {
        const Snapshot sources = withoutCompiled(shipped);
        shipped.clear();
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            QString path = it.key();
            // For lib/plugin.v2.py the part up to the slash is "lib/" and baseName gives "plugin",
            // hence lib/plugin.py. For main.py no slash is found, lastIndexOf gives -1 and the
            // folder part is empty.
            if (path.endsWith(".py"))
                path = path.left(path.lastIndexOf('/') + 1) + QFileInfo(path).baseName() + ".py";
            shipped.insert(path, it.value());
        }
    }
    QFile package(work + "/" + name + ".vellapp");
    QVERIFY(QDir().mkpath(tmp.filePath("edit")));
    // With false the sources of a Python app are decrypted on the way out.
    engine.unpackageTo(package, QDir(tmp.filePath("edit")), false);
    QCOMPARE(entriesIn(tmp.filePath("edit")), QStringList{name});
    QCOMPARE(snapshot(tmp.filePath("edit/") + name), shipped);

    // Back for the runtime: the same, with .epy files in place of the sources of a Python app.
    QVERIFY(QDir().mkpath(tmp.filePath("runtime")));
    package.close();
    // The file was closed above, so this run too starts from a QFile that is not open. With true
    // the .epy files stay encrypted.
    engine.unpackageTo(package, QDir(tmp.filePath("runtime")), true);
    const QString runtime = tmp.filePath("runtime/") + name;
    const Snapshot runtimeTree = snapshot(runtime);
    QStringList expectedNames;
    // The paths in shipped have already lost their inner suffix, so plugin.py becomes plugin.epy
    // here.
    for (const QString &path : shipped.keys()) {
        if (python && path.endsWith(".py"))
            expectedNames.append(path.left(path.lastIndexOf('/') + 1)
                                 + QFileInfo(path).baseName() + ".epy");
        else
            expectedNames.append(path);
    }
    // The keys of a QMap come sorted, and the new suffix may have moved a name to another place in
    // that order.
    expectedNames.sort();
    QCOMPARE(runtimeTree.keys(), expectedNames);
    // Only names were compared so far. Decrypting in place must turn the runtime tree into the
    // editing one, which proves the contents too; a tree without encrypted sources must come
    // through unchanged.
    engine.decryptPyFiles(runtime);
    QCOMPARE(snapshot(runtime), shipped);
}

// The package's file name need not match the app's: release.vellapp still holds a folder called
// myapp.
void TestKestrixPackage::packageToAnotherPlace()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("src/myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    QVERIFY(QDir().mkpath(tmp.filePath("out")));
    Kestrix engine;
    QFile package(tmp.filePath("out/release.vellapp"));
    engine.packageTo(QDir(tmp.filePath("src/myapp")), package);

    // Left open for reading, as verification reopened it.
    QVERIFY(package.isOpen());
    // The mode must be exactly ReadOnly: no write access may remain from the time the package was
    // written.
    QCOMPARE(package.openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
    // Both the place of the package and the place of the app are listed, as scratch could be left
    // in either.
    QCOMPARE(entriesIn(tmp.filePath("out")), QStringList{"release.vellapp"});
    QCOMPARE(entriesIn(tmp.filePath("src")), QStringList{"myapp"});

    package.close();
    // Unpacks beside the package, so the app appears in out and not in src, where it came from.
    engine.unpackage(package, false);
    QCOMPARE(entriesIn(tmp.filePath("out")), (QStringList{"myapp", "release.vellapp"}));
    QCOMPARE(readFile(tmp.filePath("out/myapp/main.py")),
             QByteArray("import lib.util\nprint('ü')\n"));
}

// Had the old file been overwritten from its start without being cut, it would still be 400000
// bytes long, with old bytes behind the new package.
void TestKestrixPackage::existingPackageIsReplaced()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    const QByteArray old(400000, 'o'); // longer than the new package
    QVERIFY(writeFile(tmp.filePath("myapp.vellapp"), old));

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    const QByteArray written = readFile(tmp.filePath("myapp.vellapp"));
    QVERIFY(written.size() < old.size());
    // A package is a whole number of 16-byte cipher pieces. The old length is one as well, so this
    // check does not replace the comparison of sizes above.
    QCOMPARE(written.size() % 16, 0);
    QFile package(tmp.filePath("myapp.vellapp"));
    QVERIFY(engine.verify(package));
}

void TestKestrixPackage::packagePathIsNotAPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    // The words that describe the obstacle in the message of the exception.
    QTest::addColumn<QString>("what");

    QTest::newRow("link to a file elsewhere") << "link" << "a symbolic link";
    QTest::newRow("link to a missing file elsewhere") << "dangling" << "a symbolic link";
    QTest::newRow("link to a directory elsewhere") << "dirlink" << "a symbolic link";
    QTest::newRow("directory") << "dir" << "a directory";
    QTest::newRow("named pipe") << "fifo" << "not a plain file";
}

void TestKestrixPackage::packagePathIsNotAPlainFile()
{
    // Whatever is at the package's path other than a plain file is refused before anything
    // is written: nothing through a link, nothing created elsewhere, no scratch left.
    QFETCH(QString, kind);
    QFETCH(QString, what);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("src/myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    QVERIFY(writeFile(tmp.filePath("store/real.vellapp"), "old"));
    const QString packagePath = tmp.filePath("src/myapp.vellapp");
    // The dangling link points at a file that does not exist, so writing through it would create
    // store/new.vellapp. The last branch handles "fifo".
    if (kind == "link")
        QVERIFY(QFile::link(tmp.filePath("store/real.vellapp"), packagePath));
    else if (kind == "dangling")
        QVERIFY(QFile::link(tmp.filePath("store/new.vellapp"), packagePath));
    else if (kind == "dirlink")
        QVERIFY(QFile::link(tmp.filePath("store"), packagePath));
    else if (kind == "dir")
        QVERIFY(writeFile(packagePath + "/keep.txt", "keep"));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(packagePath).constData(), 0644), 0);
    // (A pipe is never read: that would block.)
    const Snapshot before = snapshot(tmp.filePath("store"));
    // Read again after the run to show that the link was neither replaced nor redirected. A
    // directory or a pipe has no target, so for them both readings agree.
    const QString linkTarget = QFile::symLinkTarget(packagePath);

    Kestrix engine;
    // QFAIL records the failure and returns from the test without throwing, so the handler sees
    // nothing but the engine's own exception.
    try {
        engine.package(QDir(tmp.filePath("src/myapp")));
        QFAIL("packaged into something that is not a plain file");
    } catch (const Kestrix::PackagingException &e) {
        // Both values are filled in by one call, so a percent sign in the path cannot be taken for
        // the second marker.
        QCOMPARE(e.message(),
                 QStringLiteral("Could not write the package %1: it is %2, which is left as it is.")
                     .arg(packagePath, what));
    }
    QCOMPARE(snapshot(tmp.filePath("store")), before);
    QCOMPARE(entriesIn(tmp.filePath("src")), (QStringList{"myapp", "myapp.vellapp"}));
    QCOMPARE(QFile::symLinkTarget(packagePath), linkTarget);
    if (kind == "dir")
        QCOMPARE(entriesIn(packagePath), QStringList{"keep.txt"});
}

void TestKestrixPackage::replacedPackageKeepsItsPermissions_data()
{
    // The permission bits in octal, as chmod takes them.
    QTest::addColumn<int>("mode");
    QTest::newRow("owner only") << 0600;
    QTest::newRow("readable by the group") << 0640;
    // An ordinary user cannot open such a file for writing, so replacing it must not depend on
    // that.
    QTest::newRow("read-only for all") << 0444;
}

void TestKestrixPackage::replacedPackageKeepsItsPermissions()
{
    QFETCH(int, mode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    const QByteArray package = QFile::encodeName(tmp.filePath("myapp.vellapp"));
    QVERIFY(writeFile(tmp.filePath("myapp.vellapp"), "old"));
    // Set after the content is written, because 0444 would stop the writing.
    QCOMPARE(::chmod(package.constData(), mode_t(mode)), 0);

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    struct stat info;
    // lstat looks at the entry itself, so a link put in place of the package would not pass for
    // the file it points to.
    QCOMPARE(::lstat(package.constData(), &info), 0);
    // The mask removes the file type and keeps the permission bits: 0100640 becomes 0640.
    QCOMPARE(int(info.st_mode & 07777), mode);
    // Equal permissions would also result if the old file had simply been left there, so the
    // content must have changed.
    QVERIFY(readFile(tmp.filePath("myapp.vellapp")) != "old");
}

void TestKestrixPackage::retryAfterAFailureWorks()
{
    // Two sources that would both become a.epy stop the packaging in the working copy, which
    // goes with the failure; the message names the app's own files. Once the user has
    // renamed one, packaging the same app again works.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("myapp");
    QVERIFY(makeApp(app, "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    // An encrypted source is named after the part before the first dot, which is "a" for both of
    // these files.
    QVERIFY(writeFile(app + "/a.b.py", "b"));
    QVERIFY(writeFile(app + "/a.c.py", "c"));

    Kestrix engine;
    try {
        engine.package(QDir(app));
        QFAIL("colliding sources were packaged");
    } catch (const Kestrix::PackagingException &e) {
        // The paths must be those of the app. The collision is found in a working copy, whose path
        // would mean nothing to the user once that copy is removed.
        QCOMPARE(e.message(),
                 QStringLiteral("Could not encrypt %1/a.b.py and %1/a.c.py: both would become "
                                "%1/a.epy")
                     .arg(app));
    }
    QCOMPARE(entriesIn(tmp.path()), QStringList{"myapp"});

    // Now a.b.py becomes a.epy and c.py becomes c.epy, and no two names meet.
    QVERIFY(QFile::rename(app + "/a.c.py", app + "/c.py"));
    engine.package(QDir(app));
    QCOMPARE(entriesIn(tmp.path()), (QStringList{"myapp", "myapp.vellapp"}));
}

void TestKestrixPackage::sourceDateEpochChecked_data()
{
    // The zip program reads SOURCE_DATE_EPOCH too and refuses what the engine refuses.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("good");
    QTest::newRow("zero") << QByteArray("0") << true;
    // The largest value of a signed 64-bit integer, 2 to the power 63 less one.
    QTest::newRow("largest") << QByteArray("9223372036854775807") << true;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("negative") << QByteArray("-1") << false;
    // Parsers in the manner of strtoll accept a plus sign and leading blanks, so these rows need a
    // check of the characters themselves.
    QTest::newRow("plus sign") << QByteArray("+12") << false;
    QTest::newRow("word") << QByteArray("abc") << false;
    QTest::newRow("fraction") << QByteArray("1.5") << false;
    QTest::newRow("leading space") << QByteArray(" 12") << false;
    QTest::newRow("trailing line break") << QByteArray("12\n") << false;
    QTest::newRow("one past the largest") << QByteArray("9223372036854775808") << false;
    // Thirty digits are too many even for an unsigned 64-bit number, so a value that wraps round
    // must not slip through.
    QTest::newRow("far too large") << QByteArray("123456789012345678901234567890") << false;
}

void TestKestrixPackage::sourceDateEpochChecked()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, good);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    QVERIFY(makeApp(app, "{\"app\": {\"title\": \"T\", \"runtime\": \"pythonqt\"}}"));
    const Snapshot before = snapshot(tmp.path(), true);

    // qgetenv alone cannot tell an unset variable from one set to nothing, so this is remembered
    // separately.
    const bool wasSet = qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH");
    const QByteArray old = qgetenv("SOURCE_DATE_EPOCH");
    qputenv("SOURCE_DATE_EPOCH", value);
    // Runs on each way out, the early return and failing checks included, so later tests see the
    // environment as it was.
    const auto restore = qScopeGuard([&] {
        if (wasSet)
            qputenv("SOURCE_DATE_EPOCH", old);
        else
            qunsetenv("SOURCE_DATE_EPOCH");
    });

    Kestrix engine;
    // Holds the message of the exception, so that good and refused values can be judged after the
    // try block.
    QString failure;
    try {
        engine.package(QDir(app));
    } catch (const Kestrix::PackagingException &e) {
        failure = e.message();
    }
    if (good) {
        QCOMPARE(failure, QString());
        QCOMPARE(entriesIn(tmp.path()), (QStringList{"app", "app.vellapp"}));
        return;
    }
    // The message quotes the value exactly as it was given, a blank or a line break included.
    QCOMPARE(failure, QStringLiteral("SOURCE_DATE_EPOCH is not a whole number from 0 to "
                                     "9223372036854775807: \"%1\"")
                          .arg(QString::fromLatin1(value)));
    // Nothing written: no package, no scratch directory.
    QCOMPARE(snapshot(tmp.path(), true), before);
}

// The copy into the scratch directory is the step that fails, so this also shows that the scratch
// directory is removed after an early failure.
void TestKestrixPackage::missingAppDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Kestrix engine;
    try {
        engine.package(QDir(tmp.filePath("gone")));
        QFAIL("packaged a missing directory");
    } catch (const Kestrix::PackagingException &e) {
        // The scratch name has a random part of 36 characters, 32 hexadecimal digits and 4 dashes,
        // so a pattern is needed. The temporary path is escaped because it may contain characters
        // with a meaning in patterns, and the anchors demand that the whole message match.
        const QRegularExpression expected(QRegularExpression::anchoredPattern(
            QStringLiteral("Could not copy source to working copy at %1/\\._packaging-[0-9a-f-]{36}/gone")
                .arg(QRegularExpression::escape(tmp.path()))));
        QVERIFY2(expected.match(e.message()).hasMatch(), qPrintable(e.message()));
    }
    // Nothing remains, and the missing folder has not been created either.
    QCOMPARE(entriesIn(tmp.path()), QStringList());
}

void TestKestrixPackage::foldersNamedLikeScratchAreTheUsers_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("._packaging") << "._packaging";
    QTest::newRow("._verification") << "._verification";
    // The prefix is one the engine uses, but what follows is no identifier of the form it
    // generates.
    QTest::newRow("._package- with a random part") << "._package-0";
    // Here even the identifier has the engine's form, so only the marker inside can tell that the
    // folder is not a leftover of this machine.
    QTest::newRow("._packaging- with a marker of another host")
        << "._packaging-1f0c8a3e-5d1b-4c1e-9a0a-000000000000";
}

void TestKestrixPackage::foldersNamedLikeScratchAreTheUsers()
{
    // Folders of the user's with the names of the engine's scratch directories, with their
    // files, are left exactly as they are; packaging works beside them.
    QFETCH(QString, name);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    QVERIFY(writeFile(tmp.filePath(name + "/myapp/main.py"), "the user's"));
    QVERIFY(writeFile(tmp.filePath(name + "/notes.txt"), "the user's"));
    // The marker is well formed but names another host. Whether process 2 runs here says nothing
    // about a process there, so the folder has to stay.
    QVERIFY(writeFile(tmp.filePath(name + "/.kestrix-scratch"),
                      "kestrix scratch directory\npid 2\nhost elsewhere.invalid\n"));
    const Snapshot before = snapshot(tmp.filePath(name), true);

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    // The names are compared in sorted order; the row's name begins with a dot and so comes before
    // myapp.
    QCOMPARE(entriesIn(tmp.path()), (QStringList{name, "myapp", "myapp.vellapp"}));
    QCOMPARE(snapshot(tmp.filePath(name), true), before);

    QVERIFY(QDir().mkpath(tmp.filePath("check")));
    QFile package(tmp.filePath("myapp.vellapp"));
    // The user's folder holds a myapp/main.py of its own. Unpacking shows that the package took
    // the app's file and not that one.
    engine.unpackageTo(package, QDir(tmp.filePath("check")), false);
    QCOMPARE(readFile(tmp.filePath("check/myapp/main.py")),
             QByteArray("import lib.util\nprint('ü')\n"));
}

void TestKestrixPackage::leftoversOfKilledRunsGo()
{
    // Scratch directories of a run that was killed carry a marker naming its process; once
    // that process is gone, the next run beside them removes them. A marker of a process that
    // still runs, or none at all, keeps a directory.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    // Builds a complete marker: a fixed first line, the process id and the host. This machine's
    // host name is used, so that the engine can judge whether the process still runs.
    const auto marker = [&host](qint64 pid) {
        return "kestrix scratch directory\npid " + QByteArray::number(pid) + "\nhost " + host
               + "\n";
    };
    // A process id that is surely free: that of a child that has ended and been reaped.
    QProcess child;
    child.start("true", QStringList());
    QVERIFY(child.waitForStarted());
    // Has to be read while the child is known to run, as QProcess gives 0 once it has finished.
    const qint64 gone = child.processId();
    QVERIFY(child.waitForFinished());
    // With a complete marker of an ended process, the directory must go together with the files in
    // it.
    QVERIFY(writeFile(tmp.filePath("._packaging-dead/.kestrix-scratch"), marker(gone)));
    QVERIFY(writeFile(tmp.filePath("._packaging-dead/myapp/main.py"), "stale"));
    QVERIFY(writeFile(tmp.filePath("._package-dead/.kestrix-scratch"), marker(gone)));
    // The test's own process is certainly running, so this directory counts as in use.
    QVERIFY(writeFile(tmp.filePath("._packaging-alive/.kestrix-scratch"),
                      marker(QCoreApplication::applicationPid())));
    // Only the name resembles scratch. Without a marker there is no proof that the engine made the
    // folder.
    QVERIFY(writeFile(tmp.filePath("._packaging-unmarked/myapp/main.py"), "the user's"));
    // A process id without the first line and the host is no valid marker, so the directory is
    // kept.
    QVERIFY(writeFile(tmp.filePath("._packaging-badmarker/.kestrix-scratch"), "pid 1\n"));
    // Killed while it made a directory: before its marker was written, or while it was, the
    // directory still bears the name that names its process.
    const QString uuid = QStringLiteral("1f0c8a3e-5d1b-4c1e-9a0a-00000000000");
    // The identifier above lacks its last digit, which n supplies, so staging(1, 4711) ends in
    // 000000000001.part-4711.
    const auto staging = [&uuid](int n, qint64 pid) {
        return "._package-" + uuid + QString::number(n) + ".part-" + QString::number(pid);
    };
    QVERIFY(QDir().mkpath(tmp.filePath(staging(1, gone))));
    // The marker was cut off while being written. The process id in the name is then all there is
    // to go by, and that process is gone, so the directory is removed.
    QVERIFY(writeFile(tmp.filePath(staging(2, gone) + "/.kestrix-scratch"), "kestrix scr"));
    // Empty as well, but its process is this test, so it stays.
    QVERIFY(QDir().mkpath(tmp.filePath(staging(3, QCoreApplication::applicationPid()))));
    // The name fits a killed run, but the file is nothing a run leaves at that stage, so the
    // directory is kept.
    QVERIFY(writeFile(tmp.filePath(staging(4, gone) + "/notes.txt"), "the user's"));

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    // What remains is all that has a live process, has no valid marker or holds a foreign file,
    // and the new package beside them.
    QCOMPARE(entriesIn(tmp.path()),
             (QStringList{staging(3, QCoreApplication::applicationPid()), staging(4, gone),
                          "._packaging-alive", "._packaging-badmarker", "._packaging-unmarked",
                          "myapp", "myapp.vellapp"}));
}

void TestKestrixPackage::failedVerificationKeepsAnEarlierPackage_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::newRow("no earlier package") << false;
    QTest::newRow("earlier package beside the app") << true;
}

// The new package must pass verification before it takes the place of an old one, so a failure may
// cost the user nothing.
void TestKestrixPackage::failedVerificationKeepsAnEarlierPackage()
{
    // An app named "assets" with an images folder lands where verification checks image
    // checksums, and its image carries none, so its verification fails.
    QFETCH(bool, earlier);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("assets");
    QVERIFY(makeApp(app, "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    // In the package this becomes assets/images/logo.png, counted from the package's root.
    QVERIFY(writeFile(app + "/images/logo.png", "no trailer"));
    // These bytes need not form a valid package, since the test only asks that they are still
    // there afterwards.
    const QByteArray earlierBytes(5000, 'e');
    if (earlier)
        QVERIFY(writeFile(tmp.filePath("assets.vellapp"), earlierBytes));

    Kestrix engine;
    try {
        engine.package(QDir(app));
        QFAIL("verification passed");
    } catch (const Kestrix::PackagingException &e) {
        // The exception says only that verification failed; the cause is kept in the engine.
        QCOMPARE(e.message(), QStringLiteral("Verification failed!"));
    }
    // The unverified package was checked apart from the package file; the reason names the
    // app's own image, which lacks its trailer.
    QCOMPARE(engine.lastVerifyError(),
             QStringLiteral("The image %1/images/logo.png failed its checksum check.").arg(app));

    // No scratch stays; an earlier package is as it was.
    QStringList expected{"assets"};
    if (earlier)
        expected.append("assets.vellapp");
    QCOMPARE(entriesIn(tmp.path()), expected);
    if (earlier)
        QCOMPARE(readFile(tmp.filePath("assets.vellapp")), earlierBytes);
}

void TestKestrixPackage::imagesJudgedAlikeWhateverTheirSize_data()
{
    // An image of an app named "assets", and whether it carries a good checksum trailer.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("good");
    const QString png = QStringLiteral("logo.png");
    // Eight bytes make two words of four bytes, followed by the trailer of four.
    QTest::newRow("a few words") << png << PackageFixture::withChecksum("12345678") << true;
    // With no content in front, a trailer of four zero bytes is the right one.
    QTest::newRow("the trailer alone") << png << QByteArray(4, '\0') << true;
    QTest::newRow("empty") << png << QByteArray("") << false;
    // Three bytes cannot hold the trailer of four, so the check must refuse the file before it
    // tries to read one.
    QTest::newRow("shorter than a trailer") << png << QByteArray("\0\0\0", 3) << false;
    // Nine bytes are two words and one byte over, which is refused although the trailer was made
    // for this content.
    QTest::newRow("content not whole words")
        << png << PackageFixture::withChecksum("123456789") << false;
    // Larger than any buffer of the readers, so that its bytes come in many pieces: as the
    // zip program stores a PNG file, and as it compresses a bitmap.
    const int large = 3 * 1024 * 1024 + 12;
    // The content is 3145740 bytes, or 786435 whole words, so its length is no reason for refusal.
    const QByteArray stored = PackageFixture::withChecksum(randomBytes(large, 7));
    // The phrase is 21 bytes long. 149798 copies give 3145758 bytes, slightly more than needed,
    // and left cuts them to size.
    const QByteArray compressed = PackageFixture::withChecksum(
        QByteArray("a compressible image ").repeated(large / 21 + 1).left(large));
    const QList<QPair<QString, QByteArray>> kinds = {{"logo.png", stored},
                                                     {"logo.bmp", compressed}};
    for (const auto &kind : kinds) {
        const QByteArray &good = kind.second;
        QTest::newRow(qPrintable("3 MiB " + kind.first)) << kind.first << good << true;
        // The file is 3145744 bytes long with its trailer in the last four. The positions are
        // 1572872, then 3145739 as the last byte of the content, then 3145743 as the last byte of
        // the trailer.
        const QList<QPair<QString, int>> changes = {
            {"a byte in the middle", good.size() / 2},
            {"its last byte before the trailer", good.size() - 5},
            {"its trailer", good.size() - 1}};
        for (const auto &change : changes) {
            QByteArray changed = good;
            // Flipping a single bit always changes the byte and keeps the length, so only the
            // checksum can tell.
            changed[change.second] = char(changed[change.second] ^ 0x20);
            QTest::newRow(qPrintable(QStringLiteral("3 MiB %1, %2 changed")
                                         .arg(kind.first, change.first)))
                << kind.first << changed << false;
        }
    }
}

void TestKestrixPackage::imagesJudgedAlikeWhateverTheirSize()
{
    // The image is judged alike by packaging's check before anything is written, by the
    // verification of the new package, and by "-verify" of a package that holds it.
    QFETCH(QString, name);
    QFETCH(QByteArray, image);
    QFETCH(bool, good);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("work/assets");
    QVERIFY(writeFile(app + "/manifest.json",
                      "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    QVERIFY(writeFile(app + "/images/" + name, image));
    // The marker %1 is replaced by itself and %2 by the name in one call. This leaves a template
    // whose place is filled in later: the app for the first two checks, the path in the package
    // for the third.
    const QString failed =
        QStringLiteral("The image %1/images/%2 failed its checksum check.").arg("%1", name);

    const Kestrix::PackagingCheck check = Kestrix::checkPackaging(app);
    QCOMPARE(check.packages, good);
    QCOMPARE(check.cause, good ? QString() : failed.arg(app));

    Kestrix engine;
    if (!good) {
        // Has to be announced before the run. Qt Test also fails the test if the message never
        // comes, so this checks the warning as well.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("verification failed on %1.vellapp: %2")
                                            .arg(app, failed.arg(app))));
    }
    try {
        engine.package(QDir(app));
        // Getting here with a bad image means that packaging let it through.
        QVERIFY2(good, "verification passed");
        QVERIFY(engine.lastVerifyError().isEmpty());
    } catch (const Kestrix::PackagingException &e) {
        QVERIFY2(!good, qPrintable(engine.lastVerifyError()));
        QCOMPARE(e.message(), QStringLiteral("Verification failed!"));
        QCOMPARE(engine.lastVerifyError(), failed.arg(app));
    }

    const QString packagePath = tmp.filePath("out/assets.vellapp");
    // Made by the fixture, because the engine refuses to write a package with a bad image and the
    // last check needs one.
    QVERIFY(PackageFixture::makePackage(tmp.filePath("work"), "assets", packagePath));
    QFile package(packagePath);
    QString cause;
    QCOMPARE(engine.verifyPackage(package, QString(), &cause), good);
    // Here the place is the package followed by the folder inside it, as in
    // assets.vellapp/assets/images/logo.png.
    QCOMPARE(cause, good ? QString() : failed.arg(packagePath + "/assets"));
}

void TestKestrixPackage::manifestDecidesWhatIsPackaged_data()
{
    // An app that the app model cannot load is refused before anything is written, with the
    // manifest and what is wrong with it. A language of another name packages its sources as
    // they are.
    QTest::addColumn<QByteArray>("manifest"); // null: a directory named manifest.json
    QTest::addColumn<QString>("error");       // %1: the app, %2: its manifest; empty: packaged
    QTest::addColumn<QStringList>("warnings");

    // Keeps both markers open for the test, which fills in the app and its manifest.
    const QString unusable = QStringLiteral("Could not package %1: %2: ");
    QTest::newRow("empty") << QByteArray("\n") << unusable + "it is empty" << QStringList();
    // In the second line three blanks and the comma take columns 1 to 4. The brace in column 5
    // stands where the next key should begin.
    QTest::newRow("not JSON")
        << QByteArray("{\"app\": {}\n   ,}")
        << unusable + "line 2, column 5: parse error: invalid object key (must be a string)"
        << QStringList();
    QTest::newRow("top-level array") << QByteArray("[{\"app\": {}}]")
                                     << unusable + "it holds no JSON object" << QStringList();
    QTest::newRow("no app") << QByteArray(R"({"title": "x"})")
                            << unusable + "it has no \"app\" member" << QStringList();
    QTest::newRow("app of the wrong type") << QByteArray(R"({"app": "x"})")
                                           << unusable + "its \"app\" member is not an object"
                                           << QStringList();
    // A null manifest makes the test put a directory in the manifest's place.
    QTest::newRow("not a regular file") << QByteArray()
                                        << "Could not package %1: %2 is not a regular file"
                                        << QStringList();
    QTest::newRow("empty app object")
        << QByteArray(R"({"app": {}})")
        << unusable + "its \"app\" object has no \"title\" member, which every app needs"
        << QStringList();
    QTest::newRow("no kind of app")
        << QByteArray(R"({"app": {"title": "T", "language": "python"}})")
        << unusable + "its \"app\" object names no kind of app (creationType, server, appModule "
                      "with appClass, assembly, runtime or executable)"
        << QStringList();
    // A language unknown to the engine is no reason to refuse the app, and no warning is expected
    // either.
    QTest::newRow("language of another name")
        << QByteArray(R"({"app": {"title": "T", "server": "s", "language": "lua"}})") << QString()
        << QStringList();
}

// Expects either the exact message and an untouched directory, or a package whose sources are
// readable as they stand.
void TestKestrixPackage::manifestDecidesWhatIsPackaged()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, error);
    QFETCH(QStringList, warnings);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("myapp");
    const QString manifestPath = app + "/manifest.json";
    // makeApp needs some manifest to write, so a null one is replaced by a placeholder that is
    // removed again below.
    QVERIFY(makeApp(app, manifest.isNull() ? QByteArray("{}") : manifest));
    if (manifest.isNull())
        QVERIFY(QFile::remove(manifestPath) && QDir().mkdir(manifestPath));
    for (QString &warning : warnings)
        warning = warning.arg(app);

    // Has to exist before the engine runs, so that warnings given during packaging are collected.
    MessageCollector messages;
    Kestrix engine;
    QString thrown;
    try {
        engine.package(QDir(app));
    } catch (const Kestrix::PackagingException &e) {
        thrown = e.message();
    }
    // Compared before the outcome is looked at, so refused and packaged apps are both held to the
    // expected warnings.
    QCOMPARE(messages.warnings(), warnings);
    if (!error.isEmpty()) {
        QCOMPARE(thrown, error.arg(app, manifestPath));
        // The refusal comes before anything is written, so the app is still alone in its
        // directory.
        QCOMPARE(entriesIn(tmp.path()), QStringList{"myapp"});
        return;
    }
    QCOMPARE(thrown, QString());
    // The sources are in the package as they are.
    QVERIFY(QDir().mkpath(tmp.filePath("runtime")));
    QFile package(tmp.filePath("myapp.vellapp"));
    // Unpacked for the runtime, an encrypted source would appear as main.epy. Finding main.py with
    // the app's own bytes shows that it was stored plain.
    engine.unpackageTo(package, QDir(tmp.filePath("runtime")), true);
    QCOMPARE(readFile(tmp.filePath("runtime/myapp/main.py")), readFile(app + "/main.py"));
}

QTEST_GUILESS_MAIN(TestKestrixPackage)
#include "tst_kestrix_package.moc"
