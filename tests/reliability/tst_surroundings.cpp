// The program in the surroundings users run it in: a working directory deleted under it, the
// root of the file system, a reader that goes away, a full disk for its output, a file size
// limit, stray signals, signals ignored by whoever started it, and the C locale. Each row is a
// real run of the program from a shell, and each must end with the user's files intact, a
// clear message, an honest exit code and no scratch directory left.

#include "packagefixture.h"
#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Entries below `root` whose names the program gives its scratch directories.
QStringList scratchBelow(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(QLatin1String("._")))
            found << it.filePath();
    }
    return found;
}

} // namespace

class TestSurroundings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void surroundings_data();
    void surroundings();
    void namesAreBytesInAnyLocale_data();
    void namesAreBytesInAnyLocale();
    void dataIsOnDiskBeforeTheOldGoes();
    void controlCharactersAreRefused();
    void exhaustionIsAnError();
    void permissionBitsTravelSafely();
    void ambiguousPackagesAreRefused_data();
    void ambiguousPackagesAreRefused();
};

void TestSurroundings::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(), qPrintable(kestrixProgram()));
}

void TestSurroundings::surroundings_data()
{
    // The script runs in bash with $K the program, $W the work folder holding the apps in
    // $W/apps, $T the temporary directory; it ends by printing the program's exit code.
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // part of standard error; empty: nothing asked
    // The packages there afterwards: "pong" is large, "clock" small.
    QTest::addColumn<QStringList>("packaged");
    const QStringList both{"clock.vellapp", "pong.vellapp"};
    const QStringList none;

    const QString gone = QStringLiteral("mkdir \"$W/gone\" && cd \"$W/gone\" && rmdir \"$W/gone\" && ");
    QTest::newRow("deleted working directory, empty path")
        << gone + "\"$K\" \"\"; echo $?" << 1 << "The working directory no longer exists" << none;
    QTest::newRow("deleted working directory, relative path")
        << gone + "\"$K\" apps; echo $?" << 1 << "The working directory no longer exists" << none;
    QTest::newRow("deleted working directory, python walk")
        << gone + "\"$K\" -py-files-only apps; echo $?" << 1
        << "The working directory no longer exists" << none;
    QTest::newRow("root, verification") << "\"$K\" -verify /; echo $?" << 1
                                        << "Refusing to work on every folder" << none;
    QTest::newRow("root, python walk") << "\"$K\" -py-files-only /; echo $?" << 1
                                       << "Refusing to work on every folder" << none;
    QTest::newRow("root, batch from the root as working directory")
        << "cd / && \"$K\" \"\"; echo $?" << 1 << "Refusing to work on every folder" << none;
    // The reader goes away after one byte: the work goes on and is done, the exit code says
    // that its texts were lost.
    QTest::newRow("reader that goes away")
        << "\"$K\" -verbose \"$W/apps\" | head -c1 >/dev/null; echo ${PIPESTATUS[0]}" << 1
        << "" << both;
    QTest::newRow("full disk for standard output")
        << "\"$K\" -verbose \"$W/apps\" >/dev/full; echo $?" << 1 << "" << both;
    QTest::newRow("file size limit")
        << "(ulimit -f 64; \"$K\" \"$W/apps\"; echo $? >\"$W/code\"); cat \"$W/code\"" << 1
        << "File too large" << QStringList{"clock.vellapp"};
    // $S is the program beside a zip that takes its time before it works. (Without job
    // control, bash starts background commands with SIGQUIT ignored.)
    QTest::newRow("SIGQUIT cancels")
        << "set -m; \"$S\" \"$W/apps\" & p=$!; sleep 1; kill -QUIT $p; wait $p; echo $?" << 131 << ""
        << none;
    QTest::newRow("a signal ignored at the start stays ignored")
        << "trap '' QUIT; \"$S\" \"$W/apps\" & p=$!; sleep 1; kill -QUIT $p; wait $p; echo $?"
        << 0 << "" << both;
}

void TestSurroundings::surroundings()
{
    QFETCH(QString, script);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, packaged);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work");
    const QString apps = work + "/apps";
    QVERIFY(!makePythonApp(apps, "pong").isEmpty());
    QVERIFY(!makeJavaScriptApp(apps, "clock").isEmpty());
    QVERIFY(writeFile(apps + "/pong/data.bin", randomBytes(1 << 20, 5)));
    // The program beside a zip that waits two seconds first: a signal finds it at work.
    const QString slow = tmp.filePath("slow");
    QVERIFY(QDir().mkpath(slow));
    QVERIFY(QFile::copy(kestrixProgram(), slow + "/kestrix"));
    QVERIFY(QFile::setPermissions(slow + "/kestrix", QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(QFile::copy(buildDir() + "/kestrix.ini", slow + "/kestrix.ini"));
    QVERIFY(QFile::link(buildDir() + "/unzip", slow + "/unzip"));
    QVERIFY(writeFile(slow + "/zip", QString("#!/bin/sh\nsleep 2\nexec '%1/zip' \"$@\"\n")
                                         .arg(buildDir()).toUtf8()));
    QVERIFY(QFile::setPermissions(slow + "/zip", QFile::ReadOwner | QFile::ExeOwner));
    const auto before = snapshot(apps);
    const QString tempDir = tmp.filePath("tmp");
    QVERIFY(QDir().mkpath(tempDir));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("K", kestrixProgram());
    options.environment.insert("S", slow + "/kestrix");
    options.environment.insert("W", work);
    options.environment.insert("T", tempDir);
    options.environment.insert("TMPDIR", tempDir);
    options.workingDirectory = work;
    const ProcessResult result = runProcess("/bin/bash", {"-c", script}, options);
    QVERIFY2(result.endedNormally(), result.err.constData());

    QCOMPARE(QString::fromUtf8(result.out).trimmed().split('\n').last().toInt(), exitCode);
    if (!message.isEmpty())
        QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    // The apps as they were; their packages there exactly when the run did its work.
    auto after = snapshot(apps);
    for (const QString &name : {QStringLiteral("clock.vellapp"), QStringLiteral("pong.vellapp")}) {
        QCOMPARE(after.contains(name), packaged.contains(name));
        after.remove(name);
    }
    QVERIFY(after == before);
    QCOMPARE(scratchBelow(work), QStringList());
    QCOMPARE(entriesIn(tempDir), QStringList());
}

void TestSurroundings::namesAreBytesInAnyLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("C") << "C";
    QTest::newRow("POSIX") << "POSIX";
    QTest::newRow("UTF-8") << "C.UTF-8";
}

void TestSurroundings::namesAreBytesInAnyLocale()
{
    QFETCH(QString, locale);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    QVERIFY(!makePythonApp(apps, "intl").isEmpty());
    QVERIFY(writeFile(apps + QStringLiteral("/intl/café.txt"), "coffee\n"));
    QVERIFY(writeFile(apps + QStringLiteral("/intl/日本.py"), "print('nihon')\n"));
    QVERIFY(writeFile(apps + QStringLiteral("/intl/données/ünï.py"), "x = 1\n"));
    const auto original = snapshot(apps + "/intl");

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.remove("LANG");
    options.environment.remove("LANGUAGE");
    for (const QString &name : options.environment.keys()) {
        if (name.startsWith("LC_"))
            options.environment.remove(name);
    }
    options.environment.insert("LC_ALL", locale);
    options.environment.insert("TMPDIR", tmp.path());

    ProcessResult run = runProcess(kestrixProgram(), {apps}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    run = runProcess(kestrixProgram(), {"-verify", apps + "/intl.vellapp"}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    const QString elsewhere = tmp.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::rename(apps + "/intl.vellapp", elsewhere + "/intl.vellapp"));
    run = runProcess(kestrixProgram(), {elsewhere + "/intl.vellapp"}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    // Every name byte for byte, every file as it was.
    QCOMPARE(snapshot(elsewhere + "/intl"), original);
}

void TestSurroundings::dataIsOnDiskBeforeTheOldGoes()
{
    // The order of the system calls, as the kernel sees them: a power cut at any moment
    // leaves either the old file or the new one complete.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.filePath("tree");
    QVERIFY(writeFile(tree + "/main.py", "print('main')\n"));
    QVERIFY(writeFile(tree + "/lib/util.py", "x = 1\n"));
    QVERIFY(!makePythonApp(tmp.filePath("apps"), "pong").isEmpty());
    QVERIFY(writeFile(tmp.filePath("apps/pong.vellapp"), "an earlier package"));
    const QString trace = tmp.filePath("trace");

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.path());
    // The leak checker of a sanitizer build cannot work under a tracer.
    if (options.environment.contains("ASAN_OPTIONS")) {
        options.environment.insert("ASAN_OPTIONS",
                                   options.environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    }
    const auto traced = [&](const QStringList &arguments) {
        return runProcess("strace", QStringList{"-f", "-y", "-qq", "-o", trace, "-e",
                                                "trace=fsync,fdatasync,syncfs,rename,renameat,"
                                                "renameat2,unlink,unlinkat"}
                                        + QStringList{kestrixProgram()} + arguments,
                          options);
    };
    const auto lines = [&] { return QString::fromUtf8(readFile(trace)).split('\n'); };
    // The first line from `from` on of a call whose name begins with `call` (rename,
    // renameat, renameat2) that mentions `part`.
    const auto find = [](const QStringList &log, int from, const QString &call,
                         const QString &part) {
        const QRegularExpression name("\\b" + call + "[a-z0-9]*\\(");
        for (int i = std::max(from, 0); i < log.size(); ++i) {
            if (log.at(i).contains(name) && log.at(i).contains(part))
                return i;
        }
        return -1;
    };

    ProcessResult run = traced({"-py-files-only", tree});
    QVERIFY2(run.code() == 0, run.err.constData());
    QStringList log = lines();
    for (const QString &source : {QStringLiteral("main"), QStringLiteral("lib/util")}) {
        const QString dir = QFileInfo(tree + "/" + source).absolutePath();
        const QString base = QFileInfo(source).fileName();
        const int synced = find(log, 0, "fsync", "/." + base + ".epy.");
        const int renamed = find(log, synced, "rename", base + ".epy\"");
        const int dirSynced = find(log, renamed, "fsync", dir + ">");
        const int removed = find(log, dirSynced, "unlink", "\"" + base + ".py\"");
        QVERIFY2(synced >= 0 && renamed > synced && dirSynced > renamed && removed > dirSynced,
                 qPrintable(source + ":\n" + log.join('\n')));
    }

    // An earlier package is replaced only by one that is on disk.
    run = traced({tmp.filePath("apps")});
    QVERIFY2(run.code() == 0, run.err.constData());
    log = lines();
    const int packageSynced = find(log, 0, "fsync", "/pong.vellapp>");
    const int packageRenamed = find(log, packageSynced, "rename", "/pong.vellapp\"");
    QVERIFY2(packageSynced >= 0 && packageRenamed > packageSynced, qPrintable(log.join('\n')));

    // An unpacked app is on disk before it appears in its place.
    const QString elsewhere = tmp.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::rename(tmp.filePath("apps/pong.vellapp"), elsewhere + "/pong.vellapp"));
    run = traced({elsewhere + "/pong.vellapp"});
    QVERIFY2(run.code() == 0, run.err.constData());
    log = lines();
    const int flushed = find(log, 0, "syncfs", "/pong>");
    const int moved = find(log, flushed, "rename", elsewhere + ">, \"pong\"");
    QVERIFY2(flushed >= 0 && moved > flushed, qPrintable(log.join('\n')));
}

void TestSurroundings::controlCharactersAreRefused()
{
    // A name with a line break in it is refused when the app is walked, on both roads, at
    // the app's own path, and nothing is packaged.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    QVERIFY(!makePythonApp(apps, "pong").isEmpty());
    QVERIFY(writeFile(apps + "/pong/two\nlines.txt", "text\n"));
    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.path());
    for (const QString &path : {apps, apps + "/pong"}) {
        const ProcessResult run = runProcess(kestrixProgram(), {path}, options);
        QVERIFY2(run.code() == 1, run.err.constData());
        QVERIFY2(run.err.contains("The name two\\x0alines.txt in " + QFile::encodeName(apps)
                                  + "/pong holds a control character"),
                 run.err.constData());
        QVERIFY(!QFileInfo::exists(apps + "/pong.vellapp"));
        QCOMPARE(scratchBelow(tmp.path()), QStringList());
    }
}

void TestSurroundings::exhaustionIsAnError()
{
    // Under address-space limits from generous to tight, threads and then memory run out
    // somewhere in the run: whatever gives, the program ends with 0 or 1 and a message,
    // never with a signal, and leaves no scratch directory.
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        QSKIP("the address sanitizer's runtime reserves more address space than any limit");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    QVERIFY(!makePythonApp(apps, "pong").isEmpty());
    QVERIFY(!makeJavaScriptApp(apps, "clock").isEmpty());
    QVERIFY(writeFile(apps + "/pong/data.bin", randomBytes(4 << 20, 9)));
    for (const int kib : {400000, 200000, 150000, 120000, 100000}) {
        ProcessOptions options;
        options.environment = headlessEnvironment();
        options.environment.insert("TMPDIR", tmp.path());
        options.environment.insert("K", kestrixProgram());
        options.environment.insert("A", apps);
        const ProcessResult run = runProcess(
            "/bin/bash", {"-c", QString("ulimit -v %1; \"$K\" \"$A\"; echo $?").arg(kib)},
            options);
        QVERIFY(run.endedNormally());
        const int code = QString::fromUtf8(run.out).trimmed().split('\n').last().toInt();
        QVERIFY2(code == 0 || (code == 1 && !run.err.isEmpty()),
                 qPrintable(QString("limit %1 KiB: exit %2\n%3").arg(kib).arg(code).arg(
                     QString::fromUtf8(run.err))));
        QCOMPARE(scratchBelow(tmp.path()), QStringList());
        QFile::remove(apps + "/pong.vellapp");
        QFile::remove(apps + "/clock.vellapp");
    }
}

void TestSurroundings::permissionBitsTravelSafely()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    const QString app = makePythonApp(apps, "pong");
    QVERIFY(!app.isEmpty());
    const auto setMode = [](const QString &path, mode_t mode) {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    QVERIFY(writeFile(app + "/private/notes.txt", "mine\n"));
    QVERIFY(writeFile(app + "/shared/data.txt", "ours\n"));
    QVERIFY(writeFile(app + "/tool", "#!/bin/sh\n"));
    QVERIFY(writeFile(app + "/world.txt", "anyone\n"));
    QVERIFY(setMode(app + "/private/notes.txt", 0600) && setMode(app + "/private", 0700)
            && setMode(app + "/shared", 0750) && setMode(app + "/tool", 0755)
            && setMode(app + "/world.txt", 0666));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.path());
    ProcessResult run = runProcess(kestrixProgram(), {apps}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    run = runProcess(kestrixProgram(), {"-verify", apps + "/pong.vellapp"}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    const QString elsewhere = tmp.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::rename(apps + "/pong.vellapp", elsewhere + "/pong.vellapp"));
    run = runProcess(kestrixProgram(), {elsewhere + "/pong.vellapp"}, options);
    QVERIFY2(run.code() == 0, run.err.constData());

    const auto modeOf = [](const QString &path) {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                        : -1;
    };
    // A private folder stays private; nothing comes back writable by others.
    QCOMPARE(modeOf(elsewhere + "/pong/private"), 0700);
    QCOMPARE(modeOf(elsewhere + "/pong/private/notes.txt"), 0600);
    QCOMPARE(modeOf(elsewhere + "/pong/shared"), 0750);
    QCOMPARE(modeOf(elsewhere + "/pong/tool"), 0755);
    QCOMPARE(modeOf(elsewhere + "/pong/world.txt"), 0664);

    // A package from elsewhere with a folder anyone may write and a setuid program: both
    // come out without those bits.
    const QString stage = tmp.filePath("stage");
    QVERIFY(writeFile(stage + "/evil/manifest.json", R"({"app": {"title": "E", "server": "s"}})"));
    QVERIFY(writeFile(stage + "/evil/open/file.txt", "x\n"));
    QVERIFY(writeFile(stage + "/evil/run", "#!/bin/sh\n"));
    QVERIFY(setMode(stage + "/evil/open", 0777) && setMode(stage + "/evil/run", 04755));
    const QString hostile = tmp.filePath("hostile/evil.vellapp");
    QVERIFY(PackageFixture::makePackage(stage, "evil", hostile));
    run = runProcess(kestrixProgram(), {hostile}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    QCOMPARE(modeOf(tmp.filePath("hostile/evil/open")), 0775);
    QCOMPARE(modeOf(tmp.filePath("hostile/evil/run")), 0755);
}

void TestSurroundings::ambiguousPackagesAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("a path twice") << "twice" << "it holds the path pong/aaaa.txt twice";
    QTest::newRow("a source beside its encrypted form")
        << "both" << "main.epy";
}

void TestSurroundings::ambiguousPackagesAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString stage = tmp.filePath("stage");
    QVERIFY(!makePythonApp(stage, "pong").isEmpty());
    const QString package = tmp.filePath("work/pong.vellapp");
    if (kind == "twice") {
        // Two entries of one name, which the zip program never writes: made by renaming.
        QVERIFY(writeFile(stage + "/pong/aaaa.txt", "first\n"));
        QVERIFY(writeFile(stage + "/pong/bbbb.txt", "second\n"));
        const QString archive = tmp.filePath("twice.zip");
        QVERIFY(PackageFixture::zipInto(stage, archive, {"pong"}));
        QVERIFY(PackageFixture::patchFile(archive, "pong/bbbb.txt", "pong/aaaa.txt"));
        QVERIFY(QDir().mkpath(tmp.filePath("work")));
        QVERIFY(PackageFixture::encryptInto(archive, package));
    } else {
        // main.py, and a main.epy that is a real encrypted source.
        QVERIFY(PackageFixture::encryptInto(stage + "/pong/main.py", stage + "/pong/main.epy"));
        QVERIFY(PackageFixture::makePackage(stage, "pong", package));
    }
    const auto before = snapshot(tmp.filePath("work"));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.filePath("work"));
    for (const QStringList &arguments : {QStringList{package}, QStringList{"-verify", package}}) {
        const ProcessResult run = runProcess(kestrixProgram(), arguments, options);
        QVERIFY2(run.code() == 1, qPrintable(arguments.join(' ') + ": " + run.err));
        // Each road says it in its own words, naming the entry.
        QVERIFY2(run.err.contains(cause.toUtf8()), run.err.constData());
        if (kind == "both")
            QVERIFY2(run.err.contains("main.py"), run.err.constData());
        QVERIFY(snapshot(tmp.filePath("work")) == before);
    }
}

QTEST_GUILESS_MAIN(TestSurroundings)

#include "tst_surroundings.moc"
