// The program in the surroundings users run it in, one table for each kind of surrounding:
// the working directory and the root of the file system; standard output and error that fail
// and a file size limit; signals and stops; limits on memory, processes and open files; a
// power cut; the locale; other processes that swap folders for links while it works; root on
// another user's files and the permission bits of folders; ambiguous packages; and causes that
// must be named as they are. Each row is a real run of the program (or of its zip program), and
// each must end with the user's files intact, a clear message, an honest exit code and no
// scratch directory left.

#include "packagefixture.h"
#include "processrunner.h"
#include "reliabilityfixture.h"
#include "scopedmount.h"
#include "testapps.h"
#include "testfiles.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Fx = ReliabilityFixture;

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

// What every script of the tables below may use, before its own lines:
//   seize PID NAME  waits until the process PID runs a tool named NAME, stops the tool
//                   (SIGSTOP) so that it cannot end by itself, and prints its process id;
//                   fails when PID ends first
//   large           makes the app $W/large/tape, whose 96 MiB keep zip and unzip busy
const char ScriptPrelude[] = R"(
seize() {
    local i=0 c
    while [ $i -lt 3000 ]; do
        if c=$(pgrep -P "$1" -x "$2"); then kill -STOP $c; echo $c; return 0; fi
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.01; i=$((i + 1))
    done
    return 1
}
large() {
    mkdir -p "$W/large/tape" && cp "$A/clock/manifest.json" "$A/clock/main.js" "$W/large/tape/" &&
    head -c 100663296 /dev/urandom > "$W/large/tape/tape.bin"
}
)";

// The environment of a run of the program, with no locale of the user's at all.
QProcessEnvironment withoutLocale(const QProcessEnvironment &from)
{
    QProcessEnvironment environment = from;
    environment.remove("LANG");
    environment.remove("LANGUAGE");
    for (const QString &name : environment.keys()) {
        if (name.startsWith("LC_"))
            environment.remove(name);
    }
    return environment;
}

// Whether the test runs as root (mounts, other users' files).
bool runsAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

class TestSurroundings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // A deleted working directory and the root of the file system, in every mode.
    void anywhere_data();
    void anywhere();
    // Standard output and error that fail, a reader that goes away, a file size limit.
    void failingStreams_data();
    void failingStreams();
    // Signals, signals ignored by whoever started the program, and stops.
    void signalsAndStops_data();
    void signalsAndStops();
    // Limits on memory, processes and open files, in the program and in the zip program.
    void exhaustion_data();
    void exhaustion();

    // Power loss: the order of the system calls, and a simulated power cut.
    void durableOrder_data();
    void durableOrder();
    void powerCut_data();
    void powerCut();

    // Names byte for byte in any locale, every road.
    void namesAreBytesInAnyLocale_data();
    void namesAreBytesInAnyLocale();

    // Folders swapped for links by another process while the program works in them.
    void swapsNeverReachOutside_data();
    void swapsNeverReachOutside();

    // Root on another user's files; the permission bits of folders.
    void rootKeepsOwners_data();
    void rootKeepsOwners();
    void permissionBitsTravelSafely();

    // Packages that could mean two things, and data files that look like sources.
    void ambiguousPackagesAreRefused_data();
    void ambiguousPackagesAreRefused();

    // Causes named as they are.
    void namesAreRefusedWhenTheAppIsWalked_data();
    void namesAreRefusedWhenTheAppIsWalked();

private:
    // The body of the tables whose rows are shell scripts (see scriptColumns).
    void runScriptRow();
    static void scriptColumns();
};

void TestSurroundings::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(), qPrintable(kestrixProgram()));
}

// The columns of the tables whose rows are scripts. The script runs in bash with $K the
// program, $Z its zip program, $W the work folder holding the apps in $A ($W/apps: "pong", a
// Python app with a 1 MiB data file, and "clock", a JavaScript app), $T the temporary
// directory, $S the program beside a zip that waits two seconds before it works, and the
// prelude's helpers. Every line "exit N" it prints is the exit code of one run, and each
// must be among `codes`; a line beginning with "WRONG" fails the row. Standard error must
// hold `message`, when given. Afterwards the apps are as they were, beside exactly the
// packages `packaged`, and no scratch directory is left anywhere. With `asNobody` the whole
// script runs as the user nobody (rows that need a user without root's privileges, and rows
// that would reach the whole machine should the program fail them).
void TestSurroundings::scriptColumns()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("packaged");
    QTest::addColumn<bool>("asNobody");
}

void TestSurroundings::runScriptRow()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, codes);
    QFETCH(QString, message);
    QFETCH(QStringList, packaged);
    QFETCH(bool, asNobody);

    // As nobody, everything lies in a place that nobody may enter, with a copy of the
    // program that nobody may run.
    std::unique_ptr<Fx::Unprivileged> nobody;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString base = tmp.path();
    QString program = kestrixProgram();
    QString zipProgram = buildDir() + "/zip";
    if (asNobody) {
        nobody.reset(new Fx::Unprivileged);
        if (!nobody->skipReason.isEmpty())
            QSKIP(qPrintable(nobody->skipReason));
        base = nobody->temp.path();
        program = nobody->bin + "/kestrix";
        zipProgram = nobody->bin + "/zip";
    }
    const QString work = base + "/work";
    const QString apps = work + "/apps";
    QVERIFY(!makePythonApp(apps, "pong").isEmpty());
    QVERIFY(!makeJavaScriptApp(apps, "clock").isEmpty());
    QVERIFY(writeFile(apps + "/pong/data.bin", randomBytes(1 << 20, 5)));
    // The program beside a zip that waits two seconds first: a signal finds it at work.
    const QString slow = base + "/slow";
    QVERIFY(QDir().mkpath(slow));
    QVERIFY(QFile::copy(kestrixProgram(), slow + "/kestrix"));
    QVERIFY(QFile::setPermissions(slow + "/kestrix", QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(QFile::copy(buildDir() + "/kestrix.ini", slow + "/kestrix.ini"));
    QVERIFY(QFile::link(buildDir() + "/unzip", slow + "/unzip"));
    QVERIFY(writeFile(slow + "/zip", QString("#!/bin/sh\nsleep 2\nexec '%1/zip' \"$@\"\n")
                                         .arg(buildDir()).toUtf8()));
    QVERIFY(QFile::setPermissions(slow + "/zip", QFile::ReadOwner | QFile::ExeOwner));
    const QString tempDir = base + "/tmp";
    QVERIFY(QDir().mkpath(tempDir));
    if (asNobody) {
        nobody->ownDirectory("work");
        nobody->ownDirectory("tmp");
    }
    const auto before = snapshot(apps);

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("K", program);
    options.environment.insert("Z", zipProgram);
    options.environment.insert("S", slow + "/kestrix");
    options.environment.insert("W", work);
    options.environment.insert("A", apps);
    options.environment.insert("T", tempDir);
    options.environment.insert("TMPDIR", tempDir);
    // The leak checker of a sanitizer build starts a thread of its own at the program's end,
    // which a limit on processes refuses.
    if (options.environment.contains("ASAN_OPTIONS") && script.contains("ulimit -u")) {
        options.environment.insert("ASAN_OPTIONS",
                                   options.environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    }
    if (asNobody) {
        const QString runtime = nobody->ownDirectory("runtime");
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner
                                                   | QFile::ExeOwner));
        options.environment.insert("XDG_RUNTIME_DIR", runtime);
    }
    options.workingDirectory = work;
    options.timeoutMs = 240000;
    const QStringList bash{"/bin/bash", "-c", QString::fromLatin1(ScriptPrelude) + script};
    const ProcessResult result =
        asNobody ? runProcess(nobody->setpriv, nobody->arguments(bash), options)
                 : runProcess(bash.first(), bash.mid(1), options);
    QVERIFY2(result.endedNormally(), result.err.constData());

    const QString report = QString::fromUtf8(result.out + "\n" + result.err);
    int runs = 0;
    for (const QString &line : result.outLines()) {
        QVERIFY2(!line.startsWith("WRONG"), qPrintable(report));
        if (!line.startsWith("exit "))
            continue;
        ++runs;
        QVERIFY2(codes.contains(line.mid(5).toInt()), qPrintable(report));
    }
    QVERIFY2(runs > 0, qPrintable(report));
    if (!message.isEmpty())
        QVERIFY2(result.err.contains(message.toUtf8()), qPrintable(report));
    // The apps as they were; their packages there exactly when the run did its work.
    auto after = snapshot(apps);
    for (const QString &name : {QStringLiteral("clock.vellapp"), QStringLiteral("pong.vellapp")}) {
        QVERIFY2(after.contains(name) == packaged.contains(name), qPrintable(name + "\n" + report));
        after.remove(name);
    }
    QVERIFY2(after == before, qPrintable(Fx::differences(before, after).join('\n')));
    QCOMPARE(scratchBelow(work), QStringList());
    QVERIFY2(entriesIn(tempDir).isEmpty(), qPrintable(entriesIn(tempDir).join(' ') + "\n" + report));
}

void TestSurroundings::anywhere_data()
{
    scriptColumns();
    const QList<int> refused{1};
    const QStringList none;
    // Run as nobody where the test can: should the program fail these rows, it cannot reach
    // the machine's own files.
    const bool asNobody = runsAsRoot();

    // In a working directory that has been deleted, every relative path and the empty one
    // are refused, in every mode.
    const QString gone = QStringLiteral(
        "for a in '' . apps ./apps/pong pong.vellapp ../x lib/util.py; do "
        "(mkdir \"$W/gone\" && cd \"$W/gone\" && rmdir \"$W/gone\" && exec \"$K\" %1 \"$a\"); "
        "echo exit $?; done");
    const QString deleted = QStringLiteral("The working directory no longer exists");
    for (const QString &mode : QStringList{"", "-verify", "-py-files-only",
                                           "-unpackage-for-runtime", "-list", "-check"}) {
        QTest::addRow("deleted working directory, %s",
                      mode.isEmpty() ? "no mode" : qPrintable(mode))
            << gone.arg(mode) << refused << deleted << none << asNobody;
    }
    // The root of the file system, however it is spelled, from anywhere.
    const QString root = QStringLiteral(
        "for a in / /. // /tmp/.. /../ ///. \"$W/..\"/../../../../../../../..; do "
        "\"$K\" %1 \"$a\"; echo exit $?; done; "
        "for a in '' . ./ tmp/..; do (cd / && exec \"$K\" %1 \"$a\"); echo exit $?; done");
    const QString every = QStringLiteral("Refusing to work on every folder of the file system");
    for (const QString &mode : QStringList{"", "-verify", "-py-files-only", "-list", "-check"}) {
        QTest::addRow("root, %s", mode.isEmpty() ? "batch" : qPrintable(mode))
            << root.arg(mode) << refused << every << none << asNobody;
    }
}

void TestSurroundings::anywhere()
{
    runScriptRow();
}

void TestSurroundings::failingStreams_data()
{
    scriptColumns();
    const QList<int> lost{1};
    const QStringList both{"clock.vellapp", "pong.vellapp"};
    const QStringList none;
    const QString package = QStringLiteral(
        "\"$K\" \"$A/pong\" && mkdir \"$W/in\" && mv \"$A/pong.vellapp\" \"$W/in/\" || "
        "echo WRONG: no package; ");

    // The reader goes away after one byte: the work goes on and is done, the exit code says
    // that its texts were lost.
    QTest::newRow("reader that goes away, batch")
        << "\"$K\" -verbose \"$A\" | head -c1 >/dev/null; echo exit ${PIPESTATUS[0]}" << lost
        << "" << both << false;
    // Standard output on a full disk, in every mode that writes to it.
    QTest::newRow("full disk for standard output, batch")
        << "\"$K\" -verbose \"$A\" >/dev/full; echo exit $?" << lost << "" << both << false;
    QTest::newRow("full disk for standard output, single app")
        << "\"$K\" -verbose \"$A/pong\" >/dev/full; echo exit $?" << lost << ""
        << QStringList{"pong.vellapp"} << false;
    QTest::newRow("full disk for standard output, unpackaging")
        << package + "\"$K\" -verbose \"$W/in/pong.vellapp\" >/dev/full; echo exit $?; "
                     "diff -r \"$A/pong\" \"$W/in/pong\" >/dev/null || echo WRONG: not unpacked"
        << lost << "" << none << false;
    for (const QString &mode : QStringList{"-verify", "-list"}) {
        QTest::addRow("full disk for standard output, %s", qPrintable(mode))
            << package + QString("\"$K\" -verbose %1 \"$W/in/pong.vellapp\" >/dev/full; "
                                 "echo exit $?").arg(mode)
            << lost << "" << none << false;
    }
    QTest::newRow("full disk for standard output, -check")
        << "\"$K\" -check \"$A\" >/dev/full; echo exit $?" << lost << "" << none << false;
    QTest::newRow("full disk for standard output, -py-files-only")
        << "cp -r \"$A/pong\" \"$W/copy\" && \"$K\" -verbose -py-files-only \"$W/copy\" "
           ">/dev/full; echo exit $?; [ -e \"$W/copy/main.epy\" ] || echo WRONG: not encrypted"
        << lost << "" << none << false;
    QTest::newRow("full disk for standard output, --help")
        << "\"$K\" --help >/dev/full; echo exit $?" << lost << "" << none << false;
    QTest::newRow("full disk for standard error, with an error")
        << "\"$K\" \"$W/nothing\" 2>/dev/full; echo exit $?" << lost << "" << none << false;
    // A file size limit: the program reports the failed write, and nothing is half made.
    QTest::newRow("file size limit, batch")
        << "(ulimit -f 64; \"$K\" \"$A\"; echo exit $? >\"$W/code\"); cat \"$W/code\"" << lost
        << "File too large" << QStringList{"clock.vellapp"} << false;
    QTest::newRow("file size limit, unpackaging")
        << package + "(ulimit -f 256; exec \"$K\" \"$W/in/pong.vellapp\"); echo exit $?; "
                     "[ -e \"$W/in/pong\" ] && echo WRONG: half an app"
        << lost << "File too large" << none << false;
    QTest::newRow("file size limit, -py-files-only")
        << "cp -r \"$A/pong\" \"$W/copy\" && (ulimit -f 0; exec \"$K\" -py-files-only "
           "\"$W/copy\"); echo exit $?; diff -r \"$A/pong\" \"$W/copy\" >/dev/null || "
           "echo WRONG: the copy changed"
        << lost << "File too large" << none << false;
}

void TestSurroundings::failingStreams()
{
    runScriptRow();
}

void TestSurroundings::signalsAndStops_data()
{
    scriptColumns();
    const QStringList both{"clock.vellapp", "pong.vellapp"};
    const QStringList none;

    // (Without job control, bash starts background commands with SIGINT and SIGQUIT ignored:
    // set -m gives each its own process group, with the signals as they were.)
    QTest::newRow("SIGQUIT cancels")
        << "set -m; \"$S\" \"$A\" & p=$!; sleep 1; kill -QUIT $p; wait $p; echo exit $?"
        << QList<int>{131} << "" << none << false;
    QTest::newRow("SIGQUIT ignored at the start stays ignored")
        << "trap '' QUIT; \"$S\" \"$A\" & p=$!; sleep 1; kill -QUIT $p; wait $p; echo exit $?"
        << QList<int>{0} << "" << both << false;
    // A hangup reaches the whole process group, the zip program too: under nohup, neither
    // may end of it.
    QTest::newRow("nohup, a hangup of the whole group while zip runs")
        << "large; set -m; nohup \"$K\" \"$W/large\" >\"$W/out\" 2>&1 & p=$!; "
           "z=$(seize $p zip) || echo WRONG: zip never seen; kill -HUP -- -$p; kill -CONT $z; "
           "wait $p; echo exit $?; [ -f \"$W/large/tape.vellapp\" ] || echo WRONG: not packaged"
        << QList<int>{0} << "" << none << false;
    // Info-ZIP's unzip catches SIGINT whatever it inherits.
    QTest::newRow("SIGINT ignored, an interrupt of the whole group while unzip runs")
        << "large; \"$K\" \"$W/large\" && mkdir \"$W/in\" && "
           "mv \"$W/large/tape.vellapp\" \"$W/in/\" || echo WRONG: no package; "
           "set -m; (trap '' INT; exec \"$K\" \"$W/in/tape.vellapp\") & p=$!; "
           "u=$(seize $p unzip) || echo WRONG: unzip never seen; kill -INT -- -$p; kill -CONT $u; "
           "wait $p; echo exit $?; cmp \"$W/large/tape/tape.bin\" \"$W/in/tape/tape.bin\" || "
           "echo WRONG: not unpacked"
        << QList<int>{0} << "" << none << false;
    // Stopped with its tool (Ctrl+Z, a debugger) for longer than the tool's 30-second
    // silence limit, then continued: the packaging goes on as if nothing had happened.
    QTest::newRow("stopped with its tool for longer than the silence limit")
        << "large; set -m; \"$K\" \"$W/large\" & p=$!; z=$(seize $p zip) || "
           "echo WRONG: zip never seen; kill -STOP -- -$p; sleep 32; kill -CONT -- -$p; "
           "wait $p; echo exit $?; [ -f \"$W/large/tape.vellapp\" ] || echo WRONG: not packaged"
        << QList<int>{0} << "" << none << false;
}

void TestSurroundings::signalsAndStops()
{
    runScriptRow();
}

void TestSurroundings::exhaustion_data()
{
    scriptColumns();
    const QStringList none;
    // Whatever gives, every run ends with 0 or 1 (the zip program with its own codes for
    // "out of memory" and "could not write"), never with a signal; a failure says why.
    const QList<int> program{0, 1};
    const QList<int> zip{0, 4, 15, 18};
    const bool sanitized = qEnvironmentVariableIsSet("ASAN_OPTIONS");

    // Address space from generous to tight: threads, then memory, run out somewhere. (The
    // address sanitizer's runtime reserves more address space than any of these. Below about
    // 82 MB Qt's own set-up cannot load its fonts and fails before anything is done.)
    const QString limits =
        QStringLiteral("400000 200000 150000 120000 110000 100000 95000 92000 90000");
    const QString memory = QStringLiteral(
        "for v in %1; do %2(ulimit -v $v; exec \"$K\" %3); c=$?; echo exit $c; "
        "[ $c = 1 ] && ! grep -q . \"$W/err\" && echo WRONG: no message at $v; done 2>\"$W/err\"; "
        "cat \"$W/err\" >&2; rm -f \"$A\"/*.vellapp");
    const QString package = QStringLiteral(
        "\"$K\" \"$A/pong\" && mkdir \"$W/in\" && mv \"$A/pong.vellapp\" \"$W/in/\"; ");
    if (!sanitized) {
        QTest::newRow("memory limits, batch")
            << memory.arg(limits, "", "\"$A\"") << program << "" << none << false;
        QTest::newRow("memory limits, single app")
            << memory.arg(limits, "", "\"$A/pong\"") << program << "" << none << false;
        QTest::newRow("memory limits, unpackaging")
            << package + memory.arg(limits, "rm -rf \"$W/in/pong\"; ", "\"$W/in/pong.vellapp\"")
            << program << "" << none << false;
        QTest::newRow("memory limits, -verify")
            << package + memory.arg(limits, "", "-verify \"$W/in\"") << program << "" << none
            << false;
        QTest::newRow("memory limits, -list")
            << package + memory.arg(limits, "", "-list \"$W/in/pong.vellapp\"") << program << ""
            << none << false;
        QTest::newRow("memory limits, -check")
            << memory.arg(limits, "", "-check \"$A\"") << program << "" << none << false;
        QTest::newRow("memory limits, -py-files-only")
            << memory.arg(limits, "rm -rf \"$W/copy\"; cp -r \"$A/pong\" \"$W/copy\"; ",
                          "-py-files-only \"$W/copy\"")
            << program << "" << none << false;
        QTest::newRow("memory limits, the zip program")
            << "cd \"$A\" && for v in 100000 60000 40000 30000 20000 10000; do "
               "(ulimit -v $v; exec \"$Z\" -r -q --threads 8 \"$W/out.zip\" pong); echo exit $?; "
               "rm -f \"$W/out.zip\"; done; ls -a | grep -q '^zi' && echo WRONG: temporary left"
            << zip << "" << none << false;
    }
    // Processes (threads count as processes) of a user without root's privileges.
    const QString processes = QStringLiteral(
        "for u in 2 3 4 6 8 12 20; do (ulimit -u $u; exec %1 %2); echo exit $?; %3done");
    QTest::newRow("process limits, batch")
        << processes.arg("\"$K\"", "\"$A\"", "rm -f \"$A\"/*.vellapp; ") << program << "" << none
        << true;
    QTest::newRow("process limits, unpackaging")
        << package + processes.arg("\"$K\"", "\"$W/in/pong.vellapp\"", "rm -rf \"$W/in/pong\"; ")
        << program << "" << none << true;
    QTest::newRow("process limits, the zip program")
        << "cd \"$A\" && " + processes.arg("\"$Z\"", "-r -q --threads 8 \"$W/out.zip\" pong",
                                          "rm -f \"$W/out.zip\"; ")
        << zip << "" << none << true;
    // Open files: too few to start is said before anything is done.
    QTest::newRow("open file limits, batch")
        << "for n in 8 12 16 32 40 64 128; do (ulimit -n $n; exec \"$K\" \"$A\"); echo exit $?; "
           "rm -f \"$A\"/*.vellapp; done"
        << program << "Too few files may be open at once: the limit is 8 (ulimit -n)" << none
        << false;
}

void TestSurroundings::exhaustion()
{
    runScriptRow();
}

void TestSurroundings::durableOrder_data()
{
    // The system calls that must come in this order, each as the name it begins with and a
    // part of its line in strace's output ("{T}" stands for the test's folder; a folder's
    // own descriptor shows as "<folder>", a file's as "<folder/file>").
    QTest::addColumn<QString>("road");
    QTest::addColumn<QStringList>("calls");
    // A .py encrypted in place: the .epy on disk, renamed into place, that on disk, and only
    // then the source goes.
    for (const QString &source : {QStringLiteral("main"), QStringLiteral("lib/util")}) {
        const QString base = QFileInfo(source).fileName();
        const QString dir = QFileInfo("{T}/tree/" + source).path();
        QTest::addRow("-py-files-only, %s.py", qPrintable(source))
            << "py" << QStringList{"fsync|/." + base + ".epy.", "rename|\"" + base + ".epy\"",
                                    "fsync|" + dir + ">", "unlink|\"" + base + ".py\""};
    }
    // A package replaced on either road: the new one on disk before it is renamed over the
    // old one, and the rename on disk after.
    for (const QString &road : {QStringLiteral("batch"), QStringLiteral("single")}) {
        QTest::addRow("%s road, replacing a package", qPrintable(road))
            << road << QStringList{"fsync|/pong.vellapp>", "rename|{T}/apps/pong.vellapp\"",
                                   "fsync|{T}/apps>"};
    }
    // An unpacked app: its file system flushed once before it moves into place.
    QTest::newRow("unpackaging")
        << "unpack" << QStringList{"syncfs|/content/pong>", "rename|{T}/elsewhere>, \"pong\"",
                                   "fsync|{T}/elsewhere>"};
}

void TestSurroundings::durableOrder()
{
    QFETCH(QString, road);
    QFETCH(QStringList, calls);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.filePath("tree");
    QVERIFY(writeFile(tree + "/main.py", "print('main')\n"));
    QVERIFY(writeFile(tree + "/lib/util.py", "x = 1\n"));
    QVERIFY(!makePythonApp(tmp.filePath("apps"), "pong").isEmpty());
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

    QStringList arguments;
    if (road == "py") {
        arguments = QStringList{"-py-files-only", tree};
    } else if (road == "unpack") {
        QVERIFY(QDir().mkpath(tmp.filePath("elsewhere")));
        QVERIFY(PackageFixture::makePackage(tmp.filePath("apps"), "pong",
                                            tmp.filePath("elsewhere/pong.vellapp")));
        arguments = QStringList{tmp.filePath("elsewhere/pong.vellapp")};
    } else {
        QVERIFY(writeFile(tmp.filePath("apps/pong.vellapp"), "an earlier package"));
        arguments = QStringList{road == "batch" ? tmp.filePath("apps") : tmp.filePath("apps/pong")};
    }
    const ProcessResult run = traced(arguments);
    QVERIFY2(run.code() == 0, run.err.constData());

    const QStringList log = QString::fromUtf8(readFile(trace)).split('\n');
    int at = 0;
    for (const QString &call : calls) {
        const QString name = call.section('|', 0, 0);
        const QString part = call.section('|', 1).replace("{T}", tmp.path());
        const QRegularExpression pattern("\\b" + name + "[a-z0-9]*\\(");
        while (at < log.size() && !(log.at(at).contains(pattern) && log.at(at).contains(part)))
            ++at;
        QVERIFY2(at < log.size(), qPrintable("no " + call + " after the calls before it in:\n"
                                              + log.join('\n')));
        ++at;
    }
}

void TestSurroundings::powerCut_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("-py-files-only over 20 sources") << "py";
    QTest::newRow("batch road, replacing a package") << "batch";
    QTest::newRow("single app road, replacing a package") << "single";
    QTest::newRow("unpackaging") << "unpack";
    // The cut itself is real: a file written without a flush is lost by it.
    QTest::newRow("a file written without a flush is lost") << "unflushed";
}

void TestSurroundings::powerCut()
{
    // The program's file system is an ext4 image whose journal is committed only when a flush
    // asks (commit=600). The moment the program has ended, the image is copied as the disk
    // holds it (what the kernel holds in memory is not on it): that copy is the disk after a
    // power cut at that moment. Mounted again, it must hold everything the program reported
    // done, and nothing half made.
    QFETCH(QString, road);
    if (!runsAsRoot())
        QSKIP("the power cut needs a loop-mounted image, which needs root");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = tmp.filePath("disk.img");
    const QString disk = tmp.filePath("disk");
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 << 20));
    }
    QCOMPARE(Fx::run("mkfs.ext4", {"-q", "-F", image}, tmp.path()), 0);
    // Root on CI mounts it; where root cannot, the test fails rather than skip in silence.
    ScopedMount mounted = ScopedMount::loopImage(image, disk, "commit=600");
    QVERIFY2(mounted.isValid(), qPrintable(mounted.errorString()));

    // The state before the run, on disk before it.
    QMap<QString, QByteArray> sources;
    const QString tree = disk + "/tree";
    const QString apps = disk + "/apps";
    const QString elsewhere = disk + "/elsewhere";
    QByteArray oldPackage;
    if (road == "py") {
        for (int i = 0; i < 20; ++i) {
            const QString name = QStringLiteral("%1/source%2.py").arg(i % 2 ? "lib" : ".").arg(i);
            sources.insert(QDir::cleanPath(name), randomBytes(3000 + i, quint32(i)));
            QVERIFY(writeFile(tree + "/" + QDir::cleanPath(name), sources.value(QDir::cleanPath(name))));
        }
    } else if (road == "batch" || road == "single") {
        QVERIFY(!makePythonApp(apps, "pong").isEmpty());
        QVERIFY(writeFile(apps + "/pong/data.bin", randomBytes(2 << 20, 3)));
        oldPackage = randomBytes(4096, 4);
        QVERIFY(writeFile(apps + "/pong.vellapp", oldPackage));
    } else if (road == "unpack") {
        QVERIFY(!makePythonApp(tmp.filePath("stage"), "pong").isEmpty());
        QVERIFY(writeFile(tmp.filePath("stage/pong/data.bin"), randomBytes(2 << 20, 3)));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(PackageFixture::makePackage(tmp.filePath("stage"), "pong",
                                            elsewhere + "/pong.vellapp"));
    }
    QCOMPARE(Fx::run("sync", {}, tmp.path()), 0);

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.path());
    ProcessResult run;
    if (road == "py")
        run = runProcess(kestrixProgram(), {"-py-files-only", tree}, options);
    else if (road == "batch")
        run = runProcess(kestrixProgram(), {apps}, options);
    else if (road == "single")
        run = runProcess(kestrixProgram(), {apps + "/pong"}, options);
    else if (road == "unpack")
        run = runProcess(kestrixProgram(), {elsewhere + "/pong.vellapp"}, options);
    else
        QVERIFY(writeFile(disk + "/unflushed.bin", randomBytes(1 << 20, 6)));
    QVERIFY2(run.code() == 0 || road == "unflushed", run.err.constData());

    // The cut.
    const QString cut = tmp.filePath("cut.img");
    QCOMPARE(Fx::run("cp", {"--sparse=always", image, cut}, tmp.path()), 0);
    const QString after = tmp.filePath("after");
    ScopedMount remounted = ScopedMount::loopImage(cut, after, QString());
    QVERIFY2(remounted.isValid(), qPrintable(remounted.errorString()));

    if (road == "unflushed") {
        QVERIFY2(readFile(after + "/unflushed.bin") != randomBytes(1 << 20, 6),
                 "a file nobody flushed outlived the cut: the cut is no cut");
    } else if (road == "py") {
        // Every source encrypted and on disk. (Its removal may not be: then the source is
        // still there as it was, beside its .epy.)
        for (auto it = sources.constBegin(); it != sources.constEnd(); ++it) {
            const QString source = after + "/tree/" + it.key();
            if (QFileInfo::exists(source))
                QCOMPARE(readFile(source), it.value());
            const QString encrypted = source.left(source.size() - 3) + ".epy";
            QVERIFY2(PackageFixture::decrypted(encrypted) == it.value(),
                     qPrintable(it.key() + ": " + PackageFixture::decrypted(encrypted).left(200)));
        }
    } else if (road == "unpack") {
        QCOMPARE(snapshot(after + "/elsewhere/pong"), snapshot(tmp.filePath("stage/pong")));
    } else {
        // The new package, whole: it verifies.
        const QString package = after + "/apps/pong.vellapp";
        QVERIFY(readFile(package) != oldPackage);
        const ProcessResult verified = runProcess(kestrixProgram(), {"-verify", package}, options);
        QVERIFY2(verified.code() == 0, verified.err.constData());
    }
}

void TestSurroundings::namesAreBytesInAnyLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("C") << "C";
    QTest::newRow("POSIX") << "POSIX";
    QTest::newRow("UTF-8") << "C.UTF-8";
    // An 8-bit locale, as older systems and some services run in.
    QTest::newRow("Latin-1") << "fr_FR.ISO-8859-1";
}

void TestSurroundings::namesAreBytesInAnyLocale()
{
    QFETCH(QString, locale);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    ProcessOptions options;
    options.environment = withoutLocale(headlessEnvironment());
    options.environment.insert("LC_ALL", locale);
    options.environment.insert("TMPDIR", tmp.path());
    if (locale.contains("ISO-8859-1")) {
        // Made for the test from the C library's sources, as the locales package does.
        const QString locales = tmp.filePath("locales");
        QVERIFY(QDir().mkpath(locales));
        const ProcessResult made = runProcess("localedef", {"-i", "fr_FR", "-f", "ISO-8859-1",
                                                            locales + "/" + locale});
        QVERIFY2(made.code() == 0 || made.code() == 1,
                 qPrintable("localedef (package locales): " + made.errorString + made.err));
        options.environment.insert("LOCPATH", locales);
        const ProcessResult charmap = runProcess("locale", {"charmap"}, options);
        QCOMPARE(QString::fromUtf8(charmap.out).trimmed(), QStringLiteral("ISO-8859-1"));
    }

    const QString apps = tmp.filePath("apps");
    QVERIFY(!makePythonApp(apps, "intl").isEmpty());
    QVERIFY(writeFile(apps + QStringLiteral("/intl/café.txt"), "coffee\n"));
    QVERIFY(writeFile(apps + QStringLiteral("/intl/日本.py"), "print('nihon')\n"));
    QVERIFY(writeFile(apps + QStringLiteral("/intl/données/ünï.py"), "x = 1\n"));
    // U+FFFD is a character like any other (written by its bytes: the test's own locale may
    // read them otherwise).
    const QByteArray replacement = QFile::encodeName(apps) + "/intl/\xef\xbf\xbd.txt";
    const int written = ::open(replacement.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(written >= 0 && ::write(written, "?\n", 2) == 2 && ::close(written) == 0);
    const QString app = apps + "/intl";
    const auto original = snapshot(app);
    const auto kestrix = [&](const QStringList &arguments) {
        return runProcess(kestrixProgram(), arguments, options);
    };

    // Judged and packaged on both roads, verified, listed: every name as it is.
    ProcessResult run = kestrix({"-check", app});
    QVERIFY2(run.code() == 0, run.err.constData());
    QVERIFY2(run.out.contains(QStringLiteral("  encrypted: 日本.py\n").toUtf8())
                 && run.out.contains(QStringLiteral("  encrypted: données/ünï.py\n").toUtf8()),
             run.out.constData());
    for (const QString &path : {app, apps}) {
        QFile::remove(apps + "/intl.vellapp");
        run = kestrix({path});
        QVERIFY2(run.code() == 0, run.err.constData());
    }
    run = kestrix({"-verify", apps + "/intl.vellapp"});
    QVERIFY2(run.code() == 0, run.err.constData());
    run = kestrix({"-list", apps + "/intl.vellapp"});
    QVERIFY2(run.code() == 0, run.err.constData());
    for (const QString &name : {QStringLiteral("intl/café.txt"), QStringLiteral("intl/日本.epy"),
                                QStringLiteral("intl/données/ünï.epy")}) {
        QVERIFY2(run.out.contains(" " + name.toUtf8() + "\n"), run.out.constData());
    }

    // Unpacked both ways.
    for (const bool forRuntime : {false, true}) {
        const QString elsewhere = tmp.filePath(forRuntime ? "runtime" : "elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::copy(apps + "/intl.vellapp", elsewhere + "/intl.vellapp"));
        run = kestrix(forRuntime ? QStringList{"-unpackage-for-runtime", elsewhere + "/intl.vellapp"}
                                 : QStringList{elsewhere + "/intl.vellapp"});
        QVERIFY2(run.code() == 0, run.err.constData());
        if (!forRuntime) {
            QCOMPARE(snapshot(elsewhere + "/intl"), original);
        } else {
            QCOMPARE(PackageFixture::decrypted(elsewhere + QStringLiteral("/intl/日本.epy")),
                     QByteArray("print('nihon')\n"));
            QCOMPARE(PackageFixture::decrypted(elsewhere + QStringLiteral("/intl/données/ünï.epy")),
                     QByteArray("x = 1\n"));
        }
    }

    // Encrypted in place.
    run = kestrix({"-py-files-only", app});
    QVERIFY2(run.code() == 0, run.err.constData());
    QCOMPARE(PackageFixture::decrypted(app + QStringLiteral("/日本.epy")),
             QByteArray("print('nihon')\n"));
    QCOMPARE(PackageFixture::decrypted(app + QStringLiteral("/données/ünï.epy")),
             QByteArray("x = 1\n"));

    // A name that is not valid UTF-8 is refused on every road, its bytes shown escaped.
    const QString bad = apps + "/latin";
    QVERIFY(!makePythonApp(apps, "latin").isEmpty());
    // (Written by its bytes: the test's own locale may read them otherwise.)
    const QByteArray latinName = QFile::encodeName(bad) + "/caf\xe9.py";
    const int fd = ::open(latinName.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0 && ::write(fd, "x = 2\n", 6) == 6 && ::close(fd) == 0);
    const auto latin = snapshot(bad);
    for (const QStringList &arguments : {QStringList{bad}, QStringList{apps}, QStringList{"-check", bad},
                                         QStringList{"-py-files-only", bad}}) {
        run = kestrix(arguments);
        QVERIFY2(run.code() == 1, qPrintable(arguments.join(' ') + ": " + run.err));
        QVERIFY2(run.err.contains("caf\\xe9.py") && run.err.contains(QFile::encodeName(bad)),
                 qPrintable(arguments.join(' ') + ": " + run.err));
    }
    QCOMPARE(snapshot(bad), latin);
    QCOMPARE(scratchBelow(tmp.path()), QStringList());
}

void TestSurroundings::swapsNeverReachOutside_data()
{
    QTest::addColumn<QString>("road");
    // Another process swaps a folder of the tree for a link to a folder outside it, and back,
    // again and again while the program works there.
    QTest::newRow("-py-files-only, a subfolder of the tree") << "py";
    QTest::newRow("batch packaging, a subfolder of the app") << "batch";
    QTest::newRow("single app packaging, a subfolder of the app") << "single";
    // (What unpackaging extracts lies in a scratch folder of its own that only its owner may
    // enter, until the finished app moves out of it.)
    QTest::newRow("unpackaging, the folder it unpacks into") << "target";
}

void TestSurroundings::swapsNeverReachOutside()
{
    // Each run of the program races the swaps anew; the runs stop after a while, or after
    // enough of them. Whatever the race gives, nothing outside the tree is written, renamed
    // or removed, and no file of the tree is lost.
    QFETCH(QString, road);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    for (int i = 0; i < 100; ++i) {
        QVERIFY(writeFile(QStringLiteral("%1/s%2.py").arg(outside).arg(i), "secret\n"));
        QVERIFY(writeFile(QStringLiteral("%1/s%2.epy").arg(outside).arg(i), "not ours\n"));
    }
    QVERIFY(writeFile(outside + "/pong/keep.txt", "keep\n"));
    const auto outsideBefore = snapshot(outside);

    const QString work = tmp.filePath("work");
    const QString stage = tmp.filePath("stage");
    QMap<QString, QByteArray> sources;
    for (int i = 0; i < 100; ++i)
        sources.insert(QStringLiteral("lib/m%1.py").arg(i), "x = " + QByteArray::number(i) + "\n");
    QVERIFY(!makePythonApp(stage, "pong").isEmpty());
    for (auto it = sources.constBegin(); it != sources.constEnd(); ++it)
        QVERIFY(writeFile(stage + "/pong/" + it.key(), it.value()));
    const QString package = tmp.filePath("package.vellapp");
    QVERIFY(PackageFixture::makePackage(stage, "pong", package));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.filePath("tmp"));
    QVERIFY(QDir().mkpath(tmp.filePath("tmp")));

    QElapsedTimer time;
    time.start();
    int runs = 0;
    while (runs < 40 && (runs < 3 || time.elapsed() < 15000)) {
        ++runs;
        QVERIFY(Fx::removeTree(work));
        QVERIFY(QDir().mkpath(work));
        QStringList arguments;
        // The folder that the other process swaps, relative to `work`, or a pattern of them.
        QString swapped;
        if (road == "py") {
            QVERIFY(makeTree(work + "/tree", sources));
            arguments = QStringList{"-py-files-only", work + "/tree"};
            swapped = "tree/lib";
        } else if (road == "batch" || road == "single") {
            QVERIFY(Fx::run("cp", {"-r", stage + "/pong", work + "/pong"}, tmp.path()) == 0);
            arguments = QStringList{road == "batch" ? work : work + "/pong"};
            swapped = "pong/lib";
        } else {
            QVERIFY(QDir().mkpath(work + "/in"));
            QVERIFY(QFile::copy(package, work + "/in/pong.vellapp"));
            arguments = QStringList{work + "/in/pong.vellapp"};
            swapped = "in";
        }

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const QByteArray target = QFile::encodeName(outside);
            while (!stop) {
                const QByteArray path = QFile::encodeName(work + "/" + swapped);
                const QByteArray aside = path + ".real";
                if (::rename(path.constData(), aside.constData()) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (::symlink(target.constData(), path.constData()) == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200 + runs * 37 % 500));
                    ::unlink(path.constData());
                }
                ::rename(aside.constData(), path.constData());
                std::this_thread::sleep_for(std::chrono::microseconds(runs * 53 % 700));
            }
        });
        const ProcessResult run = runProcess(kestrixProgram(), arguments, options);
        stop = true;
        swapper.join();
        QVERIFY2(run.endedNormally() && (run.exitCode == 0 || run.exitCode == 1),
                 run.err.constData());
        const QString report = QStringLiteral("run %1: %2").arg(runs).arg(QString::fromUtf8(run.err));

        // Nothing outside written, renamed or removed.
        const auto outsideAfter = snapshot(outside);
        QVERIFY2(outsideAfter == outsideBefore,
                 qPrintable(report + Fx::differences(outsideBefore, outsideAfter).join('\n')));
        // Nothing of the tree lost.
        if (road == "py") {
            const QString faults = Fx::pyTreeFaults(sources, work + "/tree");
            QVERIFY2(faults.isEmpty(), qPrintable(report + faults));
        } else if (road == "batch" || road == "single") {
            QCOMPARE(snapshot(work + "/pong"), snapshot(stage + "/pong"));
        } else {
            // Unpacked whole into the folder it was opened as, or not at all.
            QString in = work + "/in";
            if (QFileInfo(in).isSymLink())
                in += ".real";
            if (QFileInfo::exists(in + "/pong"))
                QCOMPARE(snapshot(in + "/pong"), snapshot(stage + "/pong"));
            else
                QVERIFY2(run.exitCode == 1, qPrintable(report));
        }
        QCOMPARE(scratchBelow(work), QStringList());
        QCOMPARE(entriesIn(tmp.filePath("tmp")), QStringList());
    }
}

void TestSurroundings::rootKeepsOwners_data()
{
    QTest::addColumn<bool>("walk"); // the folder walked, or the file named
    QTest::newRow("a folder walked") << true;
    QTest::newRow("a file named") << false;
}

void TestSurroundings::rootKeepsOwners()
{
    // Run by root on another user's 0600 source, -py-files-only gives the .epy that user's
    // owner, group and mode: the owner can still read it.
    QFETCH(bool, walk);
    if (!runsAsRoot())
        QSKIP("only root can make files of another user");
    const Fx::Unprivileged nobody;
    if (!nobody.skipReason.isEmpty())
        QSKIP(qPrintable(nobody.skipReason));
    const QString tree = nobody.ownDirectory("tree");
    QVERIFY(writeFile(tree + "/main.py", "print('mine')\n"));
    QVERIFY(writeFile(tree + "/lib/util.py", "x = 1\n"));
    QCOMPARE(Fx::run("chown", {"-R", "nobody:nogroup", tree}, tree), 0);
    QVERIFY(::chmod(QFile::encodeName(tree + "/main.py").constData(), 0600) == 0);
    QVERIFY(::chmod(QFile::encodeName(tree + "/lib/util.py").constData(), 0640) == 0);
    struct stat owner;
    QVERIFY(::stat(QFile::encodeName(tree + "/main.py").constData(), &owner) == 0);

    ProcessOptions options;
    options.environment = headlessEnvironment();
    const ProcessResult run = runProcess(
        kestrixProgram(), {"-py-files-only", walk ? tree : tree + "/main.py"}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    for (const auto &file : {std::make_pair(QStringLiteral("main.epy"), 0600),
                             std::make_pair(QStringLiteral("lib/util.epy"), 0640)}) {
        if (!walk && file.first != "main.epy")
            continue;
        struct stat info;
        QVERIFY(::stat(QFile::encodeName(tree + "/" + file.first).constData(), &info) == 0);
        QCOMPARE(info.st_uid, owner.st_uid);
        QCOMPARE(info.st_gid, owner.st_gid);
        QCOMPARE(int(info.st_mode & 07777), file.second);
    }
    // The owner reads it.
    QCOMPARE(Fx::run(nobody.setpriv, nobody.arguments({"cat", tree + "/main.epy"}), tree), 0);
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

    // A package from elsewhere with a folder anyone may write, a setgid folder and a setuid
    // program: all come out without those bits.
    const QString stage = tmp.filePath("stage");
    QVERIFY(writeFile(stage + "/evil/manifest.json", R"({"app": {"title": "E", "server": "s"}})"));
    QVERIFY(writeFile(stage + "/evil/open/file.txt", "x\n"));
    QVERIFY(writeFile(stage + "/evil/group/file.txt", "x\n"));
    QVERIFY(writeFile(stage + "/evil/run", "#!/bin/sh\n"));
    QVERIFY(setMode(stage + "/evil/open", 0777) && setMode(stage + "/evil/group", 02775)
            && setMode(stage + "/evil/run", 04755));
    const QString hostile = tmp.filePath("hostile/evil.vellapp");
    QVERIFY(PackageFixture::makePackage(stage, "evil", hostile));
    run = runProcess(kestrixProgram(), {hostile}, options);
    QVERIFY2(run.code() == 0, run.err.constData());
    QCOMPARE(modeOf(tmp.filePath("hostile/evil/open")), 0775);
    QCOMPARE(modeOf(tmp.filePath("hostile/evil/group")), 0775);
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
    for (const QStringList &arguments :
         {QStringList{package}, QStringList{"-unpackage-for-runtime", package},
          QStringList{"-verify", package}}) {
        const ProcessResult run = runProcess(kestrixProgram(), arguments, options);
        QVERIFY2(run.code() == 1, qPrintable(arguments.join(' ') + ": " + run.err));
        // Each road says it in its own words, naming the entry.
        QVERIFY2(run.err.contains(cause.toUtf8()), run.err.constData());
        if (kind == "both")
            QVERIFY2(run.err.contains("main.py"), run.err.constData());
        QVERIFY(snapshot(tmp.filePath("work")) == before);
    }
}

void TestSurroundings::namesAreRefusedWhenTheAppIsWalked_data()
{
    // A name that no package can keep, or a data file that looks like an encrypted source,
    // is refused when the app is first walked, on every road that packages or judges it,
    // naming the app's own path (not a scratch copy's), and nothing is packaged.
    QTest::addColumn<QStringList>("mode"); // before the path
    QTest::addColumn<bool>("batch"); // the folder of apps rather than the app
    QTest::addColumn<QString>("kind");
    for (const QString &kind : {QStringLiteral("control character"), QStringLiteral("data .epy")}) {
        QTest::addRow("%s, single app", qPrintable(kind)) << QStringList() << false << kind;
        QTest::addRow("%s, batch", qPrintable(kind)) << QStringList() << true << kind;
        QTest::addRow("%s, -check", qPrintable(kind)) << QStringList{"-check"} << false << kind;
    }
}

void TestSurroundings::namesAreRefusedWhenTheAppIsWalked()
{
    QFETCH(QStringList, mode);
    QFETCH(bool, batch);
    QFETCH(QString, kind);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    QVERIFY(!makePythonApp(apps, "pong").isEmpty());
    QString cause;
    if (kind == "control character") {
        QVERIFY(writeFile(apps + "/pong/two\nlines.txt", "text\n"));
        cause = "The name two\\x0alines.txt in " + apps + "/pong holds a control character";
    } else {
        // 64 random bytes: whatever their last byte decrypts to, the whole padding is checked.
        QVERIFY(writeFile(apps + "/pong/level.epy", randomBytes(64, 11)));
        cause = "Could not package " + apps + "/pong/level.epy: it does not decrypt with the "
                                               "cipher key in use";
    }
    const auto before = snapshot(apps);
    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", tmp.path());
    const ProcessResult run =
        runProcess(kestrixProgram(), mode + QStringList{batch ? apps : apps + "/pong"}, options);
    QVERIFY2(run.code() == 1, run.err.constData());
    QVERIFY2(run.err.contains(cause.toUtf8()), run.err.constData());
    QCOMPARE(snapshot(apps), before);
    QCOMPARE(scratchBelow(tmp.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestSurroundings)

#include "tst_surroundings.moc"
