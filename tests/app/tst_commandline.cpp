// The program run as a user runs it from a shell, without a display.

#include "filetree.h"
#include "kestrix.h"
#include "packagefixture.h"
#include "processrunner.h"
#include "rawnames.h"
#include "testapps.h"
#include "testfiles.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Compared byte for byte with standard output by usageWithoutArguments, so the leading blank line,
// the indents and the final line break all count. A change to the program's usage text has to be
// made here as well. The --help answer is another text: helpAndVersion asserts that it holds
// neither "vellable" nor "Kestrix " with a capital, both of which stand here.
const QByteArray usageText =
    "\n"
    "Package or unpackage vellable apps. Output currently becomes a file system sibling of input.\n"
    "\n"
    "Usage:\n"
    "    Kestrix directory-containing-app-directories\n"
    "    Kestrix app-directory [app-directory app-directory ... ]\n"
    "    Kestrix -unpackage-for-runtime app-file [app-file app-file... ]\n"
    "    Kestrix -verify app-file [app-file app-file... ]\n"
    "    Kestrix -py-files-only directory [directory directory... ]\n"
    "\n"
    "-unpackage-for-runtime will not decrypt python files in unpackaged vellapps.\n"
    "-py-files-only will only encrypt py files in the passed directories\n";

} // namespace

// Starts the real program as a child process and judges it from outside: exit code, standard
// output, standard error and the files left on disk. Slots ending in _data fill a table, and Qt
// Test calls the slot of the same name once per row. Almost all runs go through run(); the tests
// that need merged streams or a terminal start the program themselves. Files are made in temporary
// directories local to a function, and the class has no data members, so no row depends on
// another. In these tables 0 means done, 1 that something failed, and 2 that the command line was
// not accepted.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void searchesSayWhatTheyFound_data();
    void searchesSayWhatTheyFound();
    void usageWithoutArguments_data();
    void usageWithoutArguments();
    void helpAndVersion_data();
    void helpAndVersion();
    void optionPositions_data();
    void optionPositions();
    void batchWithFailingApp();
    void verboseBatchWritesTheErrorLineOnce();
    void relativePathAndWorkingDirectory();
    void errorsAloneOnStandardError();
    void pyFilesOnlyNeverLosesASource_data();
    void pyFilesOnlyNeverLosesASource();
    void batchReportsAFolderWhoseNameIsNotText();
    void installedProgramRunsAnywhere();
    void alteredArchiveFailsVerification_data();
    void alteredArchiveFailsVerification();
    void verifyDirectory_data();
    void verifyDirectory();
    void verifyWritesNothing_data();
    void verifyWritesNothing();
    void verifyChecksTheManifest_data();
    void verifyChecksTheManifest();
    void badSettingWritesNothing_data();
    void badSettingWritesNothing();
    void batchOutputWhateverTheWorkers();
    void progressLineOnATerminalOnly();
    void unknownOptionRefusedOnEveryRoad_data();
    void unknownOptionRefusedOnEveryRoad();
    void eachTextOnceOnEveryRoad_data();
    void eachTextOnceOnEveryRoad();

private:
    // Runs the program (the built one unless another is given) and waits for its end.
    static ProcessResult run(const QStringList &arguments, const QString &workingDir = QString(),
                             const QProcessEnvironment &environment = headlessEnvironment(),
                             const QString &program = kestrixProgram());
};

// Each row is one search of one folder. An empty mode is the batch; otherwise the mode is the
// option put before the folder. Every row expects exit code 1, also those where a good app beside
// the bad folder is handled: one error anywhere is enough.
void TestCommandLine::searchesSayWhatTheyFound_data()
{
    // A folder searched by the batch or by -verify: what it holds, the error text (%D: the
    // folder) and the exit code. Both searches meet a folder whose name is not valid text.
    QTest::addColumn<QString>("mode");
    // A keyword that the test turns into files: "empty" leaves the folder bare, "underscore" puts
    // an app below _templates, "badname" makes a folder with an undecodable name, and "badname
    // beside an app" adds a good app and its package. A new keyword needs a branch of its own in
    // the test, or it acts like "empty".
    QTest::addColumn<QString>("content");
    // In the expected texts "\\xe9" is four plain characters, a backslash, x, e and 9: the program
    // spells out the byte it cannot decode instead of printing it raw.
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("code");
    QTest::newRow("batch, nothing") << "" << "empty" << "No app found below %D" << 1;
    QTest::newRow("batch, only skipped folders")
        << "" << "underscore" << "No app found below %D" << 1;
    QTest::newRow("-verify, nothing") << "-verify" << "empty" << "No package found below %D" << 1;
    QTest::newRow("-verify, a folder whose name is not text")
        << "-verify" << "badname" << "The name caf\\xe9 in %D is not valid text in the local encoding"
        << 1;
    QTest::newRow("batch, a folder whose name is not text")
        << "" << "badname" << "The name caf\\xe9 in %D is not valid text in the local encoding"
        << 1;
    QTest::newRow("-list, nothing") << "-list" << "empty" << "No package found below %D" << 1;
    QTest::newRow("-list, a folder whose name is not text")
        << "-list" << "badname"
        << "The name caf\\xe9 in %D is not valid text in the local encoding" << 1;
    QTest::newRow("-check, only skipped folders")
        << "-check" << "underscore" << "No app found below %D" << 1;
    QTest::newRow("-check, a folder whose name is not text")
        << "-check" << "badname"
        << "The name caf\\xe9 in %D is not valid text in the local encoding" << 1;
    // Every search below a folder is the batch's: beside a good package or app, the folder
    // is the one error, and what is good is handled.
    for (const QString &mode : {QStringLiteral(""), QStringLiteral("-verify"),
                                QStringLiteral("-list"), QStringLiteral("-check")}) {
        // Built as a temporary that lives to the end of the statement. That is long enough,
        // because newRow keeps a copy of the name. The batch's mode is an empty string, so the
        // word "batch" takes its place to keep the row names readable and distinct.
        QTest::newRow(qPrintable((mode.isEmpty() ? "batch" : mode)
                                 + ", an app and its package beside a folder whose name is not "
                                   "text"))
            << mode << "badname beside an app"
            << "The name caf\\xe9 in %D is not valid text in the local encoding" << 1;
    }
}

// Builds the folder that `content` asks for, runs the search once and checks the report. With a
// good app beside the bad folder, standard error must equal the one expected line, which proves
// that the good app raised nothing. In the other rows the line only has to be among those written.
void TestCommandLine::searchesSayWhatTheyFound()
{
    QFETCH(QString, mode);
    QFETCH(QString, content);
    QFETCH(QString, error);
    QFETCH(int, code);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("apps");
    QVERIFY(QDir().mkpath(dir));
    if (content == "underscore")
        QVERIFY(!makeJavaScriptApp(dir + "/_templates", "clock").isEmpty());
    const bool besideAnApp = content == QLatin1String("badname beside an app");
    // A folder named with a byte that is not UTF-8, which the temporary directory could not
    // remove.
    const QByteArray bad = QFile::encodeName(dir) + "/caf\xe9";
    // Declared after `tmp`, so it runs before the temporary directory's destructor, which then
    // finds only names it can handle. It also runs when a QVERIFY returns early. In rows that
    // never made the folder, rmdir simply fails and changes nothing.
    const auto removeBad = qScopeGuard([&bad] { ::rmdir(bad.constData()); });
    if (content.startsWith("badname"))
        QVERIFY(::mkdir(bad.constData(), 0755) == 0);
    // The app is packaged by a run of its own first, so that the folder offers something good to
    // every mode: the batch and -check look for apps, -verify and -list for packages.
    if (besideAnApp) {
        const QString app = makeJavaScriptApp(dir + "/games", "clock");
        QVERIFY(!app.isEmpty());
        const ProcessResult packaging = run({app});
        QVERIFY2(packaging.code() == 0, packaging.err.constData());
    }
    QStringList arguments;
    // An empty mode must add nothing at all: an empty argument would itself be a path, the working
    // directory, as relativePathAndWorkingDirectory shows.
    if (!mode.isEmpty())
        arguments << mode;
    arguments << dir;
    const ProcessResult result = run(arguments);
    QCOMPARE(result.code(), code);
    if (besideAnApp)
        QCOMPARE(QString::fromUtf8(result.err), QString(error).replace("%D", dir) + "\n");
    else
        QVERIFY2(result.errLines().contains(QString(error).replace("%D", dir)),
                 result.err.constData());
    // What was found beside it was handled.
    if (besideAnApp && mode == QLatin1String("-list"))
        QVERIFY2(result.out.contains("clock/main.js"), result.out.constData());
    if (besideAnApp && mode == QLatin1String("-check"))
        QVERIFY2(result.out.contains("/games/clock: the package would hold"), result.out.constData());
}

// Takes an environment by value from headlessEnvironment() at each call, since default arguments
// are evaluated anew every time; a test may therefore change its own copy without touching other
// runs. `program` lets the same road start an installed copy, a copy with an altered zip beside
// it, or the zip program itself.
ProcessResult TestCommandLine::run(const QStringList &arguments, const QString &workingDir,
                                   const QProcessEnvironment &environment,
                                   const QString &program)
{
    ProcessOptions options;
    options.workingDirectory = workingDir;
    options.environment = environment;
    // 300000 ms is five minutes, far above what the small apps here need, so that a slow machine
    // does not fail the test.
    options.timeoutMs = 300000;
    return runProcess(program, arguments, options);
}

// Without a runtime directory (a root shell, a container, CI) Qt would add a note of its own;
// standard error carries the program's error texts and nothing else.
void TestCommandLine::errorsAloneOnStandardError()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString missing = temp.filePath(QStringLiteral("missing.vellapp"));
    QProcessEnvironment environment = headlessEnvironment();
    // Changes only this test's copy of the environment. The comparison below is of the whole of
    // standard error, so a single added line from a library would fail it.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const ProcessResult result = run({missing}, temp.path(), environment);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(QString::fromLocal8Bit(result.err),
             QStringLiteral("No such file or directory: %1\n").arg(missing));
}

// Qt Test calls this before the first test function, and a failure here keeps the others from
// running. A program that was not built is thus reported once, with its path, instead of as a
// failure in every row.
void TestCommandLine::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(), qPrintable(kestrixProgram()));
}

// An empty platform does not mean an empty variable: the test removes QT_QPA_PLATFORM altogether,
// so that the program has to choose for itself.
void TestCommandLine::usageWithoutArguments_data()
{
    QTest::addColumn<QString>("platform");
    // Without any display the program picks the offscreen platform by itself.
    QTest::newRow("no display, no platform chosen") << QString();
    QTest::newRow("offscreen") << "offscreen";
    QTest::newRow("minimal") << "minimal";
}

// With no arguments the usage text goes to standard output, yet the exit code is 2, the code of a
// command line that asks for nothing that can be done. The option rows in optionPositions_data
// that name no path also end with 2, but print nothing there.
void TestCommandLine::usageWithoutArguments()
{
    QFETCH(QString, platform);
    QProcessEnvironment env = headlessEnvironment();
    if (platform.isEmpty())
        env.remove("QT_QPA_PLATFORM");
    else
        env.insert("QT_QPA_PLATFORM", platform);

    const ProcessResult result = run(QStringList(), QString(), env);
    // Checked before the output and the code, because an exit code means something only after a
    // normal exit; a crash shows up here as a crash.
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.out, usageText);
    QCOMPARE(result.exitCode, 2);
}

// Rows with an answer expect exit code 0 and silence on standard error; rows without one expect a
// refusal with code 2 and exactly the lines in `errorLines`. An option counts as a request for
// help or the version only when it is the one argument.
void TestCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    // "help", "version", or empty when every argument is a path.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("errorLines");

    QTest::newRow("--help alone") << QStringList{"--help"} << "help" << QStringList();
    QTest::newRow("-h alone") << QStringList{"-h"} << "help" << QStringList();
    QTest::newRow("--version alone") << QStringList{"--version"} << "version" << QStringList();
    // Anywhere else they are refused before anything is done: the first argument that
    // is no option in its place, with a hint or a suggestion.
    const QString sole = " (it counts only as the sole argument)";
    QTest::newRow("--help before a path") << QStringList{"--help", "%APP"} << ""
        << QStringList{"Unknown option --help" + sole};
    QTest::newRow("--version after a path") << QStringList{"%APP", "--version"} << ""
        << QStringList{"Unknown option --version" + sole};
    QTest::newRow("-h after -verbose") << QStringList{"-verbose", "-h", "%APP"} << ""
        << QStringList{"Unknown option -h" + sole};
    QTest::newRow("--help after a mode option") << QStringList{"-py-files-only", "--help", "%APP"}
        << "" << QStringList{"Unknown option --help" + sole};
    QTest::newRow("--help twice") << QStringList{"--help", "--help", "%APP"} << ""
        << QStringList{"Unknown option --help" + sole};
    // Three arguments are wrong here and only the first is named: checking stops at --Help, so
    // neither -H nor --VERSION gets a line. The expected list holds one entry for that reason.
    QTest::newRow("other letter case") << QStringList{"--Help", "-H", "--VERSION", "%APP"} << ""
        << QStringList{"Unknown option --Help (did you mean --help?)"};
    QTest::newRow("single dash") << QStringList{"-help", "-version", "%APP"} << ""
        << QStringList{"Unknown option -help (did you mean --help?)"};
}

// Makes an app in every row, also in those that never name it, so that the final file listing can
// show that neither an answer nor a refusal packaged or changed anything.
void TestCommandLine::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, answer);
    QFETCH(QStringList, errorLines);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makePythonApp(tmp.path(), "pong");
    arguments.replaceInStrings("%APP", app);

    QProcessEnvironment environment = headlessEnvironment();
    if (!answer.isEmpty()) {
        // A display that cannot be reached: the answer comes without any window, or the
        // program would end on the failed connection instead.
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", ":65432");
    }
    const ProcessResult result = run(arguments, tmp.path(), environment);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);

    if (answer == "version") {
        // The version macro is joined to the text around it by the compiler, which works only
        // while KESTRIX_VERSION is a string literal.
        QCOMPARE(result.out, QByteArray("kestrix " KESTRIX_VERSION "\n"));
    } else if (answer == "help") {
        // A summary of its own (not the usage text), the synopsis, then one line for every
        // kind of path, option, exit code and variable.
        QVERIFY2(result.out.startsWith("kestrix " KESTRIX_VERSION ": package and unpackage apps"
                                       " for the Mirvex cube platform\n\nUsage:\n"
                                       "  kestrix [-verbose] [-stay-open] [mode option] path "
                                       "[path ...]\n"),
                 result.out.constData());
        const QStringList help = QString::fromUtf8(result.out).split('\n');
        for (const char *term :
             {"app directory", "other directory", "name.vellapp", "-verbose", "-stay-open",
              "-verify", "-py-files-only", "-unpackage-for-runtime", "-platform offscreen",
              "-h, --help", "--version", "0", "1", "2", "128+n", "KESTRIX_CIPHER_KEY",
              "KESTRIX_CIPHER_IV", "KESTRIX_JOBS", "SOURCE_DATE_EPOCH", "DISPLAY",
              "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TMPDIR"}) {
            // An entry is two blanks, the term, at least two more blanks and then some text. This
            // keeps a term from matching in running text or inside another: "0", "1" and "2" must
            // stand alone in their column, so the line for 128+n does not satisfy the search for
            // "1". The term is escaped because of characters such as the plus in 128+n.
            const QRegularExpression entry("^  " + QRegularExpression::escape(term) + "  +\\S");
            QVERIFY2(!help.filter(entry).isEmpty(),
                     qPrintable(QString("%1 missing in:\n%2").arg(term, help.join('\n'))));
        }
        // At most 79 characters, so that no line reaches the last column of a terminal 80 wide.
        for (const QString &line : help)
            QVERIFY2(line.size() < 80, qPrintable(line));
        QVERIFY(!result.out.contains("vellable"));
        QVERIFY(!result.out.contains("Kestrix "));
    }
    if (!answer.isEmpty()) {
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(filesBelow(tmp.path()), pythonAppFiles("pong", false));
        return;
    }

    // Refused before anything is done: one line on standard error, nothing else anywhere.
    QCOMPARE(result.errLines(), errorLines + QStringList{QString()});
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(filesBelow(tmp.path()), pythonAppFiles("pong", false));
}

// Each row gives a command line, the exit code, the whole of standard output, lines that standard
// error must contain, and the files left afterwards. Placeholders stand for paths that are known
// only once the temporary directory exists. They also decide what is made: the test builds only
// what a row mentions.
void TestCommandLine::optionPositions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("echo");
    QTest::addColumn<QStringList>("errorLines");
    QTest::addColumn<QStringList>("files");

    // %APP is a Python app "pong" in the scratch directory, %PKG a package of it, %BAD an app
    // whose copy always fails, %PY a single Python source, %DIR the scratch directory itself;
    // the files column lists the scratch directory afterwards.
    const QStringList app = pythonAppFiles("pong", false);
    // The same app after its Python sources were encrypted, which is how it looks after
    // -py-files-only and after -unpackage-for-runtime.
    const QStringList appEncrypted = pythonAppFiles("pong", true);
    const QStringList packaged = app + QStringList{"pong.vellapp"};

    // An option without any path ends with code 2 and no output. The empty files column holds
    // because the row has no placeholder, so nothing was made in the scratch directory to begin
    // with.
    QTest::newRow("-verbose alone") << QStringList{"-verbose"} << 2 << QStringList()
                                    << QStringList() << QStringList();
    QTest::newRow("mode option alone") << QStringList{"-verify"} << 2 << QStringList()
                                       << QStringList() << QStringList();
    QTest::newRow("-verbose and mode option only") << QStringList{"-verbose", "-py-files-only"}
        << 2 << QStringList() << QStringList() << QStringList();
    QTest::newRow("app packaged") << QStringList{"-verbose", "%APP"} << 0
        << QStringList{"packaging %APP", "idle"} << QStringList() << packaged;
    QTest::newRow("without -verbose nothing is echoed") << QStringList{"%APP"} << 0
        << QStringList() << QStringList() << packaged;
    // The zip program's progress lines go to the engine, never to the program's own output.
    QTest::newRow("directory of apps packaged") << QStringList{"-verbose", "%DIR"} << 0
        << QStringList{"packaging %APP", "idle"} << QStringList() << packaged;
    // An option out of its place, or in other letter case, names nothing: it is refused
    // before anything is done (it used to be taken as a path).
    QTest::newRow("-verbose after a mode option is refused")
        << QStringList{"-verify", "-verbose", "%APP"} << 2 << QStringList()
        << QStringList{"Unknown option -verbose (it counts only as the first argument)"}
        << app;
    // Of several mode options the first is taken and the second refused, even though each would be
    // valid alone. The files column is the untouched app: the refusal comes before the accepted
    // mode does any work.
    QTest::newRow("second mode option is refused")
        << QStringList{"-verbose", "-py-files-only", "-unpackage-for-runtime", "%APP"} << 2
        << QStringList()
        << QStringList{"Unknown option -unpackage-for-runtime (one mode option counts, right "
                       "after -verbose)"}
        << app;
    QTest::newRow("options in other letter case are refused")
        << QStringList{"-verbose", "-Verify", "-VERBOSE", "%APP"} << 2 << QStringList()
        << QStringList{"Unknown option -Verify (did you mean -verify?)"} << app;
    QTest::newRow("-verbose twice") << QStringList{"-verbose", "-verbose", "%APP"} << 2
        << QStringList()
        << QStringList{"Unknown option -verbose (it counts only as the first argument)"} << app;
    QTest::newRow("-stay-open and a mode option in any order")
        << QStringList{"-verbose", "-py-files-only", "-stay-open", "%APP"} << 0
        << QStringList{"encrypting py files in %APP", "idle"} << QStringList() << appEncrypted;
    QTest::newRow("-stay-open before the mode option")
        << QStringList{"-stay-open", "-py-files-only", "%APP"} << 0 << QStringList()
        << QStringList() << appEncrypted;
    QTest::newRow("Qt's -platform anywhere") << QStringList{"-verbose", "%APP", "-platform",
                                                            "offscreen"}
        << 0 << QStringList{"packaging %APP", "idle"} << QStringList() << packaged;
    // Each path is handled and closed with "idle" separately, so the echo holds the same three
    // lines twice. The error column lists the text once because the test only asks whether
    // standard error contains it.
    QTest::newRow("only missing paths") << QStringList{"-verbose", "%MISSING", "%MISSING"} << 1
        << QStringList{"Error: No such file or directory: %MISSING",
                       "No such file or directory: %MISSING", "idle",
                       "Error: No such file or directory: %MISSING",
                       "No such file or directory: %MISSING", "idle"}
        << QStringList{"No such file or directory: %MISSING"} << QStringList();
    // A failing path does not stop the next one: pong is packaged after broken has failed, and the
    // exit code still is 1. The folder "broken" stays as it was, with the link "loop" that leads
    // back to its own folder and makes the copy impossible.
    QTest::newRow("one path fails, one succeeds") << QStringList{"-verbose", "%BAD", "%APP"} << 1
        << QStringList{"packaging %BAD", "Error: Failed to copy directory.",
                       "Failed to copy directory.", "idle", "packaging %APP", "idle"}
        << QStringList{"Failed to copy directory."}
        << (packaged + QStringList{"broken/main.js", "broken/manifest.json", "broken/loop"});
    // The test deletes the app folder once the package is made, so the app files expected here can
    // only have come out of the package. The package itself stays.
    QTest::newRow("package unpackaged") << QStringList{"-verbose", "%PKG"} << 0
        << QStringList{"unpackaging %PKG", "idle"} << QStringList() << packaged;
    QTest::newRow("package in capitals unpackaged") << QStringList{"-verbose", "%PKGCAPS"} << 0
        << QStringList{"unpackaging %PKGCAPS", "idle"} << QStringList()
        << (app + QStringList{"pong.VELLAPP"});
    QTest::newRow("package unpackaged for the runtime")
        << QStringList{"-verbose", "-unpackage-for-runtime", "%PKG"} << 0
        << QStringList{"unpackaging %PKG", "idle"} << QStringList()
        << (appEncrypted + QStringList{"pong.vellapp"});
    QTest::newRow("app packaged in runtime mode")
        << QStringList{"-verbose", "-unpackage-for-runtime", "%APP"} << 0
        << QStringList{"packaging %APP", "idle"} << QStringList() << packaged;
    // An option meant for folders and single sources does not change what happens to a package: it
    // is unpackaged with its sources readable again, as without the option. Compare the
    // -unpackage-for-runtime row above, where they stay encrypted.
    QTest::newRow("package decrypted in py-files-only mode")
        << QStringList{"-verbose", "-py-files-only", "%PKG"} << 0
        << QStringList{"unpackaging %PKG", "idle"} << QStringList() << packaged;
    QTest::newRow("single .py file encrypted") << QStringList{"-verbose", "-py-files-only", "%PY"}
        << 0 << QStringList{"encrypting py file %PY", "idle"} << QStringList()
        << QStringList{"main.epy"};
    // No error text is expected, yet the code is 1: in this mode a single source file is nothing
    // the program handles, and a run that handled no path does not count as a success.
    QTest::newRow(".py file left alone in normal mode") << QStringList{"-verbose", "%PY"} << 1
        << QStringList{"idle"} << QStringList() << QStringList{"main.py"};
    QTest::newRow("good package verified") << QStringList{"-verbose", "-verify", "%PKG"} << 0
        << QStringList{"verifying %PKG", "idle"} << QStringList() << QStringList{"pong.vellapp"};
    QTest::newRow("damaged package fails verification")
        << QStringList{"-verbose", "-verify", "%DAMAGED"} << 1
        << QStringList{"verifying %DAMAGED", "Error: Could not decrypt %DAMAGED",
                       "Could not decrypt %DAMAGED", "idle"}
        << QStringList{"Could not decrypt %DAMAGED"} << QStringList{"pong.vellapp"};
    QTest::newRow("good and missing package verified")
        << QStringList{"-verbose", "-verify", "%PKG", "%MISSING"} << 1
        << QStringList{"verifying %PKG", "idle", "Error: No such file or directory: %MISSING",
                       "No such file or directory: %MISSING", "idle"}
        << QStringList{"No such file or directory: %MISSING"} << QStringList{"pong.vellapp"};
    // Looking: the echo around what is printed; nothing is written.
    QTest::newRow("app checked") << QStringList{"-verbose", "-check", "%APP"} << 0
        << QStringList{"checking %APP",
                       "%APP: the package would hold 4 files (144 bytes) in 3 folders",
                       "  encrypted: main.py", "  encrypted: lib/util.py", "idle"}
        << QStringList() << app;
    // Naming the folder gives the same lines as naming the app inside it, because each app found
    // is reported under its own path and the folder adds no line of its own.
    QTest::newRow("directory of apps checked") << QStringList{"-verbose", "-check", "%DIR"} << 0
        << QStringList{"checking %APP",
                       "%APP: the package would hold 4 files (144 bytes) in 3 folders",
                       "  encrypted: main.py", "  encrypted: lib/util.py", "idle"}
        << QStringList() << app;
    QTest::newRow("app that would not package checked")
        << QStringList{"-verbose", "-check", "%BAD"} << 1
        << QStringList{"checking %BAD",
                       "Error: %BAD would not package: Could not copy %BAD/loop: it leads back "
                       "to %BAD, which is being copied",
                       "%BAD would not package: Could not copy %BAD/loop: it leads back to %BAD, "
                       "which is being copied",
                       "idle"}
        << QStringList{"%BAD would not package: Could not copy %BAD/loop: it leads back to "
                       "%BAD, which is being copied"}
        << QStringList{"broken/main.js", "broken/manifest.json", "broken/loop"};
    // The length in the text is that of the shortened file, filled in through %LENGTH after the
    // test has cut it. The row needs no fixed number, so a change in the size of the sample
    // package does not break it.
    QTest::newRow("damaged package listed") << QStringList{"-verbose", "-list", "%DAMAGED"} << 1
        << QStringList{"listing %DAMAGED",
                       "Error: Could not list %DAMAGED: its length (%LENGTH bytes) is not a "
                       "whole number of 16-byte cipher pieces, so it is cut short or not an "
                       "encrypted file",
                       "Could not list %DAMAGED: its length (%LENGTH bytes) is not a whole number "
                       "of 16-byte cipher pieces, so it is cut short or not an encrypted file",
                       "idle"}
        << QStringList{"Could not list %DAMAGED: its length (%LENGTH bytes) is not a whole "
                       "number of 16-byte cipher pieces, so it is cut short or not an encrypted "
                       "file"}
        << QStringList{"pong.vellapp"};
    QTest::newRow("app not packaged in verify mode")
        << QStringList{"-verbose", "-verify", "%APP"} << 1
        << QStringList{"Error: No package found below %APP", "No package found below %APP",
                       "idle"}
        << QStringList{"No package found below %APP"} << app;
}

// Works in a fixed order: make what the row mentions, put real paths for the placeholders, run
// once, then compare streams, code and files. The placeholders have to be intact while the files
// are made, since they tell which ones are needed.
void TestCommandLine::optionPositions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, echo);
    QFETCH(QStringList, errorLines);
    QFETCH(QStringList, files);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The echo and error columns are searched as well as the arguments. The row for a directory of
    // apps passes only %DIR, and it is the "packaging %APP" in its echo that causes the app to be
    // made. A placeholder that stood in the files column alone would make nothing.
    const QString all = arguments.join(' ') + ' ' + echo.join(' ') + errorLines.join(' ');
    QHash<QString, QString> paths;
    paths["%DIR"] = tmp.path();
    paths["%APP"] = tmp.filePath("pong");
    paths["%BAD"] = tmp.filePath("broken");
    paths["%PY"] = tmp.filePath("main.py");
    paths["%MISSING"] = tmp.filePath("missing");
    paths["%PKGCAPS"] = tmp.filePath("pong.VELLAPP");
    paths["%PKG"] = tmp.filePath("pong.vellapp");
    paths["%DAMAGED"] = tmp.filePath("pong.vellapp");

    // The package is made by the engine inside the test, not by the program under test, and then
    // the app is removed so that only the package is left. Looking for "%PKG" also catches
    // %PKGCAPS, which is renamed from the same file just below.
    if (all.contains("%PKG") || all.contains("%DAMAGED")) {
        Kestrix engine;
        engine.package(QDir(makePythonApp(tmp.path(), "pong")));
        QVERIFY(Kestrix::removeDir(tmp.filePath("pong")));
        if (all.contains("%PKGCAPS"))
            QVERIFY(QFile::rename(paths["%PKG"], paths["%PKGCAPS"]));
        if (all.contains("%DAMAGED")) {
            QFile package(paths["%DAMAGED"]);
            // Whole packages are a multiple of 16 bytes long, so cutting 3 leaves a remainder of
            // 13, which no decryption of whole blocks can take. The length is read after the cut,
            // since that is the number the program reports.
            QVERIFY(package.resize(package.size() - 3));
            paths["%LENGTH"] = QString::number(package.size());
        }
    }
    // Has to come after the package is made, because that step ends by removing the folder "pong";
    // in the other order a row with both placeholders would lose its app.
    if (all.contains("%APP"))
        makePythonApp(tmp.path(), "pong");
    if (all.contains("%BAD"))
        makeUncopyableApp(tmp.path(), "broken");
    if (all.contains("%PY"))
        QVERIFY(writeFile(paths["%PY"], "main.py\n"));

    // Longer placeholders first, so that %PKGCAPS is not read as %PKG.
    const QStringList order{"%PKGCAPS", "%DAMAGED", "%MISSING", "%LENGTH", "%APP", "%BAD",
                            "%PKG", "%PY", "%DIR"};
    // Looking up a key that was never set gives an empty string. That matters only for %LENGTH,
    // which is set for damaged packages alone, and the one row that uses it has such a package.
    for (const QString &key : order) {
        arguments.replaceInStrings(key, paths[key]);
        echo.replaceInStrings(key, paths[key]);
        errorLines.replaceInStrings(key, paths[key]);
    }

    const ProcessResult result = run(arguments);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);

    QStringList expectedOut = echo;
    expectedOut << QString(); // every echo line ends with a line break
    if (echo.isEmpty())
        QCOMPARE(result.out, QByteArray());
    else
        QCOMPARE(result.outLines(), expectedOut);

    // Headless, each error text is one line on standard error.
    for (const QString &line : qAsConst(errorLines))
        QVERIFY2(result.errLines().contains(line), result.err.constData());
    // Where no error is expected, standard error may still carry other text, such as a note from a
    // library, so it is not compared with nothing; it only must not hold the two phrases that the
    // program's failures use.
    if (errorLines.isEmpty())
        QVERIFY2(!result.err.contains("Error") && !result.err.contains("Could not"),
                 result.err.constData());

    QCOMPARE(result.exitCode, exitCode);
    // The lists are put together from pieces, for example a package name added behind the app's
    // files, while the comparison depends on order.
    files.sort();
    QCOMPARE(filesBelow(tmp.path()), files);
    // No scratch directory is left beside the paths.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(QRegularExpression("^\\.")),
             QStringList());
}

// One batch with a good Python app, a good JavaScript app, one that cannot be copied, and one
// below a folder with a leading underscore. The failure must be reported once on each stream and
// must not keep the good apps from being packaged, and the underscore folder must not be searched.
void TestCommandLine::batchWithFailingApp()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    makePythonApp(tmp.path(), "pong");
    makeJavaScriptApp(tmp.path(), "clock");
    makeUncopyableApp(tmp.path(), "broken");
    makePythonApp(tmp.path() + "/_drafts", "draft");

    const ProcessResult result = run(QStringList{tmp.path()});
    // The working directory has a name of its own for every run.
    const QString failure = QRegularExpression(
                                QRegularExpression::escape("Could not copy source to working copy at "
                                                           + tmp.path())
                                + "/\\._packaging-[-0-9a-f]{36}/broken")
                                .match(QString::fromUtf8(result.err))
                                .captured();
    // The captured text is empty when the pattern does not match. It has to be ruled out first,
    // because the comparisons below are all built on this text and would report something
    // confusing. The 36 characters in the pattern are a UUID written with its hyphens: 32 digits
    // and 4 hyphens.
    QVERIFY2(!failure.isEmpty(), result.err.constData());
    // The batch's report on standard output is a line of its own (it used to be left open
    // at its end), and the error is on standard error once.
    QCOMPARE(result.out, ("Error: " + failure + "\n").toUtf8());
    QVERIFY2(result.errLines().contains(failure), result.err.constData());
    // Counts the text anywhere in the stream, not just as a whole line, so a second copy with a
    // prefix or joined to another line would be noticed too.
    QCOMPARE(result.err.count(failure.toUtf8()), 1);
    // A path was handled, but an error text was sent.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
    QVERIFY(QFileInfo(tmp.filePath("clock.vellapp")).isFile());
    QVERIFY(!QFileInfo::exists(tmp.filePath("broken.vellapp")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("_drafts/draft.vellapp")));
}

// The batch writes its own "Error: " line to standard output, and -verbose echoes errors there as
// well. This pins down that the two do not add up: one line with the prefix, one without, and a
// single copy on standard error.
void TestCommandLine::verboseBatchWritesTheErrorLineOnce()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    makeUncopyableApp(tmp.path() + "/a", "broken");
    const QString pong = makePythonApp(tmp.path() + "/b", "pong");

    // Directories are visited in the file system's order; two separate batches fix it here.
    const ProcessResult result = run(QStringList{"-verbose", tmp.filePath("a"), tmp.filePath("b")});
    // Taken from standard output here, since the echo is what is examined; batchWithFailingApp
    // takes the same text from standard error.
    const QString failure = QRegularExpression(
                                QRegularExpression::escape("Could not copy source to working copy at "
                                                           + tmp.path())
                                + "/a/\\._packaging-[-0-9a-f]{36}/broken")
                                .match(QString::fromUtf8(result.out))
                                .captured();
    QVERIFY2(!failure.isEmpty(), result.out.constData());
    // The echo holds the batch's "Error: " line already: it is not written again.
    QCOMPARE(result.outLines(), QStringList()
             << "packaging " + tmp.path() + "/a/broken" << "Error: " + failure << failure
             << "idle" << "packaging " + pong << "idle" << QString());
    QCOMPARE(result.err.count(failure.toUtf8()), 1);
    QCOMPARE(result.exitCode, 1);
}

// Two runs on the same app: first named relative to the working directory, then with an empty
// argument from inside it. The echo shows how each path is understood: "pong" is repeated as
// typed, while the empty one turns into the absolute path with a slash at its end.
void TestCommandLine::relativePathAndWorkingDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString pong = makePythonApp(tmp.path(), "pong");

    ProcessResult result = run(QStringList{"-verbose", "pong"}, tmp.path());
    QCOMPARE(result.outLines(), QStringList() << "packaging pong" << "idle" << QString());
    QCOMPARE(result.exitCode, 0);
    // A single app never replaces a package that is already there, so the second run needs the
    // place free. Removing the file also means that the check at the end sees the second run's
    // package and not the first one's.
    QVERIFY(QFile::remove(tmp.filePath("pong.vellapp")));

    // An empty argument names the working directory.
    result = run(QStringList{"-verbose", ""}, pong);
    // In spite of the slash at the end of the path, the package has to be made beside the folder
    // and under its name, not inside it; the last check looks for it there.
    QCOMPARE(result.outLines(), QStringList() << "packaging " + pong + "/" << "idle" << QString());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
}

void TestCommandLine::pyFilesOnlyNeverLosesASource_data()
{
    // Runs of "kestrix -py-files-only" in a directory holding t/NAME (each file holding its
    // own name), one run per entry of `runs` (paths separated by blanks). The last run fails
    // with the error line `expected` (T stands for the absolute path of t); `kept` are the
    // files that must still hold what they held, `epyHolds` what t/a.epy decrypts to.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("runs");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("epyHolds");

    // A name is cut at its first dot before the new ending is put on, so a.b.py, a.c.py and a.py
    // all lead to a.epy. With the names of the first row this reads "Could not encrypt T/a.b.py
    // and T/a.c.py: both would become T/a.epy".
    const QString both = "Could not encrypt T/%1 and T/%2: both would become T/a.epy";
    // The first file wins: a.b.py is encrypted and gives up its place, so it is not among the kept
    // files, and a.epy has to decrypt to its text. The second file is the one that must survive as
    // it was.
    QTest::newRow("two files, one run")
        << QStringList{"a.b.py", "a.c.py"} << QStringList{"t/a.b.py t/a.c.py"}
        << both.arg("a.b.py", "a.c.py") << QStringList{"a.c.py"} << "a.b.py";
    QTest::newRow("a file and its tree, one run")
        << QStringList{"a.b.py", "a.py"} << QStringList{"t/a.b.py t"}
        << both.arg("a.b.py", "a.py") << QStringList{"a.py"} << "a.b.py";
    // The collision comes from an earlier run here, so the program cannot see it among its own
    // arguments and has to notice the a.epy on disk. The first run must succeed, the second must
    // leave both a.epy and a.b.py alone.
    QTest::newRow("a.py, then a.b.py in a second run")
        << QStringList{"a.py", "a.b.py"} << QStringList{"t/a.py", "t/a.b.py"}
        << "Could not encrypt T/a.b.py: T/a.epy already exists" << QStringList{"a.b.py"}
        << "a.py";
    QTest::newRow("a link named")
        << QStringList{"x.py"} << QStringList{"t/link.py"}
        << "Could not encrypt T/link.py: it is a link" << QStringList{"x.py"} << "";
    QTest::newRow("a hidden file named")
        << QStringList{".x.py"} << QStringList{"t/.x.py"}
        << "Could not encrypt T/.x.py: it is hidden" << QStringList{".x.py"} << "";
    QTest::newRow("a link at the .epy")
        << QStringList{"x.py"} << QStringList{"t/a.py"}
        << "Could not encrypt T/a.py: T/a.epy is a link" << QStringList{"x.py"} << "";
}

// Proves that no source's text is lost when an encryption is refused: each kept file is read back
// and compared with the name it was filled with, and a.epy is decrypted to see whose text it
// holds.
void TestCommandLine::pyFilesOnlyNeverLosesASource()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, runs);
    QFETCH(QString, expected);
    QFETCH(QStringList, kept);
    QFETCH(QString, epyHolds);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString t = tmp.filePath("t");
    for (const QString &name : files)
        QVERIFY(writeFile(t + "/" + name, name.toUtf8()));
    // Made in every row, also where x.py does not exist and the link leads nowhere. The row that
    // encrypts the whole tree thus meets a link as well, and the last check asks in each row that
    // it still is one.
    QVERIFY(QFile::link(t + "/x.py", t + "/link.py"));
    // This row is found by its name, so renaming it in the data function means changing the text
    // here. Writing a.epy through the link would overwrite x.py, which is why both x.py and a.py
    // are kept.
    if (QTest::currentDataTag() == QLatin1String("a link at the .epy")) {
        QVERIFY(writeFile(t + "/a.py", "a.py"));
        QVERIFY(QFile::link(t + "/x.py", t + "/a.epy"));
        kept << "a.py";
    }

    ProcessResult result;
    // The paths of one run are separated by blanks and are relative to the temporary directory,
    // while the messages name them absolutely. Only the last run is expected to fail; `result`
    // then still holds that run for the checks below.
    for (int i = 0; i < runs.size(); ++i) {
        result = run(QStringList{"-py-files-only"} + runs.at(i).split(' '), tmp.path());
        QCOMPARE(result.exitCode, i < runs.size() - 1 ? 0 : 1);
    }
    // "T/" with its slash is replaced, so a capital T elsewhere in a message would stay.
    // `expected` is changed in place, which does no harm as nothing reads it afterwards.
    QVERIFY2(result.errLines().contains(expected.replace("T/", t + "/")), result.err.constData());
    for (const QString &name : kept)
        QCOMPARE(readFile(t + "/" + name), name.toUtf8());
    if (!epyHolds.isEmpty())
        QCOMPARE(PackageFixture::decrypted(t + "/a.epy"), epyHolds.toUtf8());
    QVERIFY(QFileInfo(t + "/link.py").isSymLink());
}

void TestCommandLine::batchReportsAFolderWhoseNameIsNotText()
{
    // An app whose folder name is not valid text (or a folder on the way to one) cannot be
    // packaged; the batch says so, as for any app that fails, and packages the others.
    RawTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    makePythonApp(tmp.path(), "pong");
    // The byte 0xe9 followed by a slash or the end of the name is no valid UTF-8, so the folder is
    // made through the helpers that take raw bytes. The slash in the next two names also ends the
    // hexadecimal escape, which would otherwise go on through any digits or letters a to f behind
    // it.
    QVERIFY(makeRawDir(tmp.path(), "caf\xe9"));
    QVERIFY(writeRawFile(tmp.path(), "caf\xe9/manifest.json", pythonManifest()));
    QVERIFY(writeRawFile(tmp.path(), "caf\xe9/main.py", "print(1)\n"));

    const ProcessResult result = run(QStringList{tmp.path()});
    const QString failure =
        "The name caf\\xe9 in " + tmp.path() + " is not valid text in the local encoding";
    // The failing folder is reported just as an app that could not be copied: one "Error: " line
    // on standard output, the bare text on standard error and exit code 1, with pong packaged all
    // the same.
    QCOMPARE(result.out, ("Error: " + failure + "\n").toUtf8());
    QVERIFY2(result.errLines().contains(failure), result.err.constData());
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
}

// Installs the build into an empty prefix and then uses nothing but the installed link, from a
// working directory that has nothing to do with either. This shows that the program finds its
// settings and tools by its own location and not by where it is started.
void TestCommandLine::installedProgramRunsAnywhere()
{
    QTemporaryDir prefix;
    QTemporaryDir work;
    QVERIFY(prefix.isValid() && work.isValid());

    // Needs cmake on the search path and a finished build, since --install only copies what has
    // already been built.
    const ProcessResult install =
        runProcess("cmake", QStringList{"--install", buildDir(), "--prefix", prefix.path()});
    QVERIFY2(install.code() == 0, install.err.constData());

    // The program and its tools live apart from bin/, where only a link to the program
    // stands; the program finds its tools through the link's target.
    const QString bin = prefix.filePath("bin");
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"kestrix"});
    QCOMPARE(QFileInfo(bin + "/kestrix").symLinkTarget(),
             prefix.filePath("lib/kestrix/kestrix"));
    QStringList installed =
        QDir(prefix.filePath("lib/kestrix")).entryList(QDir::Files | QDir::NoDotAndDotDot);
    installed.sort();
    // A full list, so a file added to the installation has to be added here too. It includes the
    // unzip link, because a link to a file counts as a file in this listing.
    QCOMPARE(installed, QStringList() << "kestrix" << "kestrix.ini" << "unzip" << "zip");
    // unzip outside the prefix is linked by its absolute path.
    QCOMPARE(QFile::symLinkTarget(prefix.filePath("lib/kestrix/unzip")),
             QFileInfo(QStandardPaths::findExecutable("unzip")).canonicalFilePath());

    const QString pong = makePythonApp(work.path(), "pong");
    const QString elsewhere = work.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    ProcessResult result = run(QStringList{"-verbose", pong}, elsewhere, headlessEnvironment(),
                     bin + "/kestrix");
    QCOMPARE(result.outLines(), QStringList() << "packaging " + pong << "idle" << QString());
    QCOMPARE(result.exitCode, 0);

    // The package reads back with the installed program too.
    QVERIFY(QDir(pong).rename(pong, work.filePath("original")));
    // The app was moved aside first. The folder "pong" is therefore gone when the package is
    // unpackaged, and whatever is found there later was written by the installed program.
    result = run(QStringList{"-verbose", "-verify", work.filePath("pong.vellapp")}, elsewhere,
                 headlessEnvironment(), bin + "/kestrix");
    QCOMPARE(result.exitCode, 0);
    result = run(QStringList{work.filePath("pong.vellapp")}, elsewhere, headlessEnvironment(),
                 bin + "/kestrix");
    QCOMPARE(result.exitCode, 0);
    // The sample source holds its own path as its text. Reading it back in clear shows that the
    // file was encrypted, archived, extracted and decrypted with the installed zip and unzip.
    QCOMPARE(readFile(pong + "/lib/util.py"), QByteArray("lib/util.py\n"));
    // The working directory was only a place to start from; any scratch file, hidden or not, would
    // show here.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// Every alteration becomes two rows, one for a single app and one for a folder of apps, since both
// roads have to catch it. The causes stop before the parts that vary, such as a byte position or a
// CRC, because the test only looks for them inside the error output.
void TestCommandLine::alteredArchiveFailsVerification_data()
{
    QTest::addColumn<bool>("batch");
    QTest::addColumn<bool>("python");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause");

    // `how` names the change and `file` the entry it is made in, as a path below the app folder;
    // both are handed to the altering zip through the environment. `cause` may hold %1 for that
    // file. It is left out where the message names an altered path, such as pong/main.jr, or no
    // path at all.
    struct Alteration
    {
        const char *name;
        bool python;
        const char *how;
        const char *file;
        QString cause;
    };
    const QString bytes = "pong/%1: its content differs from the packaged file at byte ";
    const QString damaged = "its entry pong/%1 is damaged";
    const QString localCrc = "its entry pong/%1 is damaged (its local header gives the CRC ";
    const QList<Alteration> alterations{
        // The working copy changed while zip read it.
        {"bytes", false, "bytes", "main.js", bytes},
        {"bytes of a Python app's sound", true, "bytes", "sounds/beep.wav", bytes},
        {"bytes of an encrypted source", true, "bytes", "lib/util.epy", bytes},
        {"an encrypted source that does not decrypt to its source", true, "kept",
         "lib/util.epy", "pong/%1 does not decrypt to its source "},
        {"permissions", false, "mode", "main.js", "pong/%1 has the permissions "},
        {"extra file", false, "extra", "extra.txt",
         "pong/%1 is in the package but was not packaged"},
        {"missing file", false, "missing", "main.js",
         "pong/%1 was packaged but is missing from the package"},
        // The archive itself damaged after zip wrote it, in one entry.
        {"archive data", false, "archive-data", "main.js", damaged},
        {"archive data of a Python app's sound", true, "archive-data", "sounds/beep.wav",
         damaged},
        {"archive CRC", false, "archive-crc", "main.js", damaged},
        {"archive CRC of an encrypted source", true, "archive-crc", "lib/util.epy", damaged},
        {"archive CRC in the local header", false, "archive-local-crc", "main.js", localCrc},
        {"archive CRC in the directory", false, "archive-central-crc", "main.js", localCrc},
        {"archive name", false, "archive-name", "main.js",
         "pong/main.jr is in the package but was not packaged"},
        {"archive name in the local header", false, "archive-local-name", "main.js",
         "its entry pong/main.js is damaged (its local header names it pong/main.jr)"},
        {"archive name in the directory", false, "archive-central-name", "main.js",
         "its entry pong/main.jr is damaged (its local header names it pong/main.js)"},
        {"archive mode bits", false, "archive-mode", "main.js", "pong/%1 has the permissions "},
        // A folder's bits are compared as a file's are.
        {"a folder's mode bits in the archive", true, "archive-mode", "lib/",
         "pong/lib has the permissions "},
        {"archive file type", true, "archive-type", "sounds/beep.wav",
         "it holds the symbolic link pong/%1"},
        {"truncated archive", false, "truncate", "main.js", "its zip archive cannot be read"},
        {"archive entry left out of the directory", false, "archive-unlisted", "main.js",
         "its zip archive holds the entry pong/%1 at byte "},
        {"archive entry listed twice", false, "archive-twice", "main.js",
         "it holds the path pong/%1 twice"},
    };
    for (const Alteration &alteration : alterations) {
        // Gives each pair its own name, for example "single app, bytes" and "directory of apps,
        // bytes", so that a failure tells which road let the change through.
        for (const bool batch : {false, true}) {
            QTest::addRow("%s, %s", batch ? "directory of apps" : "single app", alteration.name)
                << batch << alteration.python << alteration.how << alteration.file
                << alteration.cause;
        }
    }
}

// Packages a healthy app with a zip that spoils the archive and expects the program to notice by
// comparing the result with what it set out to package. Nothing of the attempt may stay: no
// package, and the app folder exactly as before.
void TestCommandLine::alteredArchiveFailsVerification()
{
    QFETCH(bool, batch);
    QFETCH(bool, python);
    QFETCH(QString, how);
    QFETCH(QString, file);
    QFETCH(QString, cause);

    // A copy of the program whose zip changes one file as it archives it.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString bin = tmp.filePath("bin");
    QVERIFY(QDir().mkdir(bin));
    // Copied, not linked: the program looks for its tools where a link to it leads, so a link
    // would take it back to the build directory and the real zip there. unzip is not altered, so a
    // link is enough for that one.
    QVERIFY(QFile::copy(kestrixProgram(), bin + "/kestrix"));
    QVERIFY(QFile::copy(buildDir() + "/kestrix.ini", bin + "/kestrix.ini"));
    QVERIFY(QFile::copy(buildDir() + "/kestrix_alteringzip", bin + "/zip"));
    QVERIFY(QFile::link(buildDir() + "/unzip", bin + "/unzip"));

    const QString work = tmp.filePath("work");
    const QString app = python ? makePythonApp(work, "pong") : makeJavaScriptApp(work, "pong");
    QVERIFY(!app.isEmpty());
    const QMap<QString, QByteArray> before = snapshot(app, true);

    QProcessEnvironment environment = headlessEnvironment();
    // Tells the altering zip where the real one is, since its own place beside the program has
    // taken over that name.
    environment.insert("KESTRIX_TEST_REAL_ZIP", buildDir() + "/zip");
    environment.insert("KESTRIX_TEST_ALTER", file);
    environment.insert("KESTRIX_TEST_HOW", how);
    const ProcessResult result = run(QStringList{batch ? work : app}, work, environment,
                                     bin + "/kestrix");

    QCOMPARE(result.code(), 1);
    QVERIFY2(result.errLines().contains("Verification failed!"), result.err.constData());
    // Asking arg() to fill a text without %1 makes Qt print a warning, so it is called only where
    // there is something to fill. For "permissions" the outcome is "pong/main.js has the
    // permissions ".
    const QString expected = cause.contains("%1") ? cause.arg(file) : cause;
    QVERIFY2(result.err.contains(expected.toUtf8()), result.err.constData());
    QVERIFY(!QFileInfo::exists(work + "/pong.vellapp"));
    QCOMPARE(snapshot(app, true), before);
}

// Holds the kinds of damage that a package shows by itself. Changed file contents or permissions
// in a well-formed archive are not among them, because without the original app there is nothing
// to compare them with; alteredArchiveFailsVerification covers those.
void TestCommandLine::verifyWritesNothing_data()
{
    QTest::addColumn<bool>("python");
    QTest::addColumn<QString>("how"); // empty: a good package
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause");

    QTest::newRow("good package") << false << "" << "" << "";
    QTest::newRow("good package of a Python app") << true << "" << "" << "";
    // What a package on its own shows of the damage, without the app it was made from.
    const QString damaged = "its entry pong/%1 is damaged";
    const QString localCrc = "its entry pong/%1 is damaged (its local header gives the CRC ";
    QTest::newRow("data") << false << "archive-data" << "main.js" << damaged;
    QTest::newRow("data of a Python source") << true << "archive-data" << "lib/util.epy"
        << damaged;
    QTest::newRow("CRC") << true << "archive-crc" << "sounds/beep.wav" << damaged;
    QTest::newRow("CRC in the local header") << false << "archive-local-crc" << "main.js"
        << localCrc;
    QTest::newRow("CRC in the directory") << true << "archive-central-crc" << "lib/util.epy"
        << localCrc;
    // This change renames the entry in both of its headers, so the archive stays consistent and no
    // entry counts as damaged. What gives it away is that the app folder then has no
    // manifest.json. The two rows after it change one header each, and there the mismatch itself
    // is the error.
    QTest::newRow("name of the manifest") << false << "archive-name" << "manifest.json"
        << "Verification failed! The app folder pong of the package holds no manifest.json.";
    QTest::newRow("name in the local header") << false << "archive-local-name" << "main.js"
        << "its entry pong/main.js is damaged (its local header names it pong/main.jr)";
    QTest::newRow("name in the directory") << true << "archive-central-name" << "lib/util.epy"
        << "its entry pong/lib/util.epx is damaged (its local header names it pong/lib/util.epy)";
    QTest::newRow("file type") << false << "archive-type" << "main.js"
        << "it holds the symbolic link pong/%1";
    QTest::newRow("truncated") << true << "truncate" << "sounds/beep.wav"
        << "its zip archive cannot be read";
    QTest::newRow("entry left out of the directory") << true << "archive-unlisted" << "main.epy"
        << "its zip archive holds the entry pong/%1 at byte ";
    QTest::newRow("entry listed twice") << false << "archive-twice" << "main.js"
        << "it holds the path pong/%1 twice";
}

// Makes a package by hand, good or damaged, and runs -verify on it while the kernel watches the
// package's folder and the temporary directory. Comparing the folders before and after would not
// show a file that was made and deleted in between; the watch does.
void TestCommandLine::verifyWritesNothing()
{
    QFETCH(bool, python);
    QFETCH(QString, how);
    QFETCH(QString, file);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work");
    const QString app = python ? makePythonApp(work, "pong") : makeJavaScriptApp(work, "pong");
    QVERIFY(!app.isEmpty());
    // A Python app's package holds its sources encrypted.
    if (python) {
        // Does by hand what packaging does to Python sources: each gets an encrypted twin and the
        // readable file is removed, so that the archive looks as a real package's would.
        QVERIFY(PackageFixture::encryptInto(app + "/lib/util.py", app + "/lib/util.epy"));
        QVERIFY(PackageFixture::encryptInto(app + "/main.py", app + "/main.epy"));
        QVERIFY(QFile::remove(app + "/lib/util.py") && QFile::remove(app + "/main.py"));
    }
    // The archive as the zip program writes it, or as the stand-in zip damages it, encrypted
    // as a package.
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("KESTRIX_TEST_REAL_ZIP", buildDir() + "/zip");
    environment.insert("KESTRIX_TEST_ALTER", file);
    environment.insert("KESTRIX_TEST_HOW", how);
    const QString archive = tmp.filePath("pong.zip");
    // Here run() starts zip instead of the program. It works from the folder above the app and is
    // given the relative name "pong", so the entries begin with "pong/" as verification expects.
    // Without a kind of damage the real zip is called directly.
    QCOMPARE(run(QStringList{"-r", "-q", archive, "pong"}, work, environment,
                 buildDir() + (how.isEmpty() ? "/zip" : "/kestrix_alteringzip"))
                 .code(),
             0);
    const QString packages = tmp.filePath("packages");
    QVERIFY(QDir().mkdir(packages));
    const QString package = packages + "/pong.vellapp";
    QVERIFY(PackageFixture::encryptInto(archive, package));
    const QMap<QString, QByteArray> before = snapshot(packages, true);
    // A temporary directory of the run's own, to see that nothing goes there either.
    const QString temporary = tmp.filePath("temporary");
    QVERIFY(QDir().mkdir(temporary));
    QProcessEnvironment verifyEnvironment = headlessEnvironment();
    // Points the program's temporary files at a folder that is known to be empty, so that an
    // extraction made there would be seen and not be lost among other programs' files.
    verifyEnvironment.insert("TMPDIR", temporary);

    // Both folders watched while the program runs: nothing is made in them, even for a
    // moment, nor changed or removed.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // Opening and reading are left out on purpose, since the program has to read the package.
    // IN_CLOSE_WRITE reports a file that was opened for writing and closed, even if not a byte was
    // written.
    const uint32_t changes = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE
                             | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    // The watches are set only after the package and both folders are finished, or the test's own
    // writing would be reported. A watch does not reach into subfolders, but making one is an
    // event in the folder above.
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(packages).constData(), changes) >= 0);
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(temporary).constData(), changes) >= 0);
    const ProcessResult result = run(QStringList{"-verify", package}, tmp.path(), verifyEnvironment);
    char events[4096];
    // The descriptor does not block, so with no event waiting the read fails at once with EAGAIN,
    // and that failure is the good outcome. The kernel queues the events, so reading once after
    // the program has ended misses nothing that happened earlier.
    const ssize_t seen = ::read(watch, events, sizeof events);
    // Saved before close(), which may set errno itself.
    const int readError = errno;
    ::close(watch);
    QVERIFY2(seen < 0 && readError == EAGAIN,
             qPrintable(QStringLiteral("the program changed a watched folder: %1")
                            .arg(seen > 0 ? QString::fromLocal8Bit(
                                                reinterpret_cast<inotify_event *>(events)->name)
                                          : QString::fromLocal8Bit(std::strerror(readError)))));

    if (cause.isEmpty()) {
        QVERIFY2(result.code() == 0, result.err.constData());
    } else {
        QCOMPARE(result.code(), 1);
        const QString expected = cause.contains("%1") ? cause.arg(file) : cause;
        QVERIFY2(result.err.contains(expected.toUtf8()), result.err.constData());
    }
    QCOMPARE(snapshot(packages, true), before);
    QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                       | QDir::NoDotAndDotDot),
             QStringList());
}

// The packages in places that must not be searched are all damaged. If one of them were opened
// after all, the exit code would turn to 1 and its line would appear in the echo, so the expected
// 0 shows that they were passed over. `verified` lists the rest in the order they are visited, a
// folder's own packages before those of its subfolders.
void TestCommandLine::verifyDirectory_data()
{
    QTest::addColumn<QStringList>("good");
    QTest::addColumn<QStringList>("damaged");
    QTest::addColumn<QStringList>("verified");
    QTest::addColumn<int>("exitCode");

    // Packages in the directory given and below it are verified, in name order; hidden
    // folders, "_" folders and links are not searched.
    QTest::newRow("packages below")
        << QStringList{"pong.vellapp", "games/b.VELLAPP", "games/more/c.vellapp"}
        << QStringList{"_old/x.vellapp", ".hidden/y.vellapp", "games/.z.vellapp"}
        << QStringList{"pong.vellapp", "games/b.VELLAPP", "games/more/c.vellapp"} << 0;
    QTest::newRow("one damaged package") << QStringList{"a.vellapp"}
        << QStringList{"games/b.vellapp"} << QStringList{"a.vellapp", "games/b.vellapp"} << 1;
}

// Fills a tree with copies of one good package and of a shortened one, verifies it as a single
// path and builds the expected echo from the table.
void TestCommandLine::verifyDirectory()
{
    QFETCH(QStringList, good);
    QFETCH(QStringList, damaged);
    QFETCH(QStringList, verified);
    QFETCH(int, exitCode);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.filePath("root");
    QVERIFY(makePythonApp(tmp.path(), "pong") != QString());
    QVERIFY(PackageFixture::makePackage(tmp.path(), "pong", tmp.filePath("good.vellapp")));
    // Three bytes less than a whole number of cipher blocks, the same damage as in
    // optionPositions, so these copies fail already at decryption.
    QByteArray broken = readFile(tmp.filePath("good.vellapp"));
    broken.chop(3);
    for (const QString &name : good) {
        QVERIFY(QDir().mkpath(QFileInfo(root + "/" + name).absolutePath()));
        QVERIFY(QFile::copy(tmp.filePath("good.vellapp"), root + "/" + name));
    }
    for (const QString &name : damaged)
        QVERIFY(writeFile(root + "/" + name, broken));
    // A link to a folder with a damaged package, and a link to a damaged package.
    QVERIFY(writeFile(tmp.filePath("elsewhere/d.vellapp"), broken));
    // Both links lead to a damaged package outside the tree. Following either of them would add
    // lines to the echo and make the first row's exit code 1.
    QVERIFY(QFile::link(tmp.filePath("elsewhere"), root + "/linked"));
    QVERIFY(QFile::link(tmp.filePath("elsewhere/d.vellapp"), root + "/linked.vellapp"));
    const QMap<QString, QByteArray> before = snapshot(tmp.path());

    const ProcessResult result = run(QStringList{"-verbose", "-verify", root});

    QStringList echo;
    for (const QString &name : verified) {
        echo << "verifying " + root + "/" + name;
        if (damaged.contains(name)) {
            echo << "Error: Could not decrypt " + root + "/" + name
                 << "Could not decrypt " + root + "/" + name;
        }
    }
    // The folder counts as one path, so "idle" comes once at the end, however many packages were
    // verified. The empty string behind it stands for the line break that ends the last line.
    echo << "idle" << QString();
    QCOMPARE(result.outLines(), echo);
    QCOMPARE(result.code(), exitCode);
    // Nothing is packaged, unpacked or left behind.
    QCOMPARE(snapshot(tmp.path()), before);
}

// A null manifest means that the file is not written at all. The others are written and packaged
// as they are: text that is no JSON, JSON that is no object, and objects whose "app" is absent or
// of the wrong type.
void TestCommandLine::verifyChecksTheManifest_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("cause");

    QTest::newRow("no manifest") << QByteArray()
        << "The app folder pong of the package holds no manifest.json.";
    QTest::newRow("not JSON") << QByteArray("hello")
        << "pong/manifest.json of the package is not a JSON object.";
    QTest::newRow("a list") << QByteArray("[{\"app\": {}}]")
        << "pong/manifest.json of the package is not a JSON object.";
    QTest::newRow("no app member") << QByteArray("{\"other\": {}}")
        << "pong/manifest.json of the package has no \"app\" object.";
    QTest::newRow("app not an object") << QByteArray("{\"app\": 5}")
        << "pong/manifest.json of the package has no \"app\" object.";
}

void TestCommandLine::verifyChecksTheManifest()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("work/pong/main.js"), "main.js\n"));
    // isNull() and not isEmpty(): an empty but non-null value would write an empty manifest.json,
    // which is another case than having none.
    if (!manifest.isNull())
        QVERIFY(writeFile(tmp.filePath("work/pong/manifest.json"), manifest));
    const QString package = tmp.filePath("pong.vellapp");
    // The fixture makes the package without the program, which would have to load the manifest
    // first and refuses apps whose manifest does not parse.
    QVERIFY(PackageFixture::makePackage(tmp.filePath("work"), "pong", package));

    const ProcessResult result = run(QStringList{"-verify", package});

    QCOMPARE(result.code(), 1);
    QVERIFY2(result.errLines().contains("Verification failed! " + cause), result.err.constData());
    // The names come sorted. Only the package and the source folder may be there, so neither an
    // unpackaged app nor a scratch directory was left by the failed check.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList() << "pong.vellapp" << "work");
}

void TestCommandLine::badSettingWritesNothing_data()
{
    // The road: "batch" (a folder of apps), "single" (one app folder), "-check", "-verify"
    // or "-list" of the folder, which holds two apps and their packages.
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("failure");

    const QString epoch =
        "SOURCE_DATE_EPOCH is not a whole number from 0 to 9223372036854775807: \"%1\"";
    // A variable that is set but empty is refused like any other bad value. The last number is one
    // above the largest allowed, 9223372036854775807, so it checks the limit itself; " 12" shows
    // that blanks are not trimmed.
    const QStringList values{"", "-1", "abc", "1.5", " 12", "9223372036854775808"};
    for (const QString &value : values) {
        QTest::newRow(qPrintable("directory of apps, SOURCE_DATE_EPOCH \"" + value + "\""))
            << "batch" << "SOURCE_DATE_EPOCH" << value << epoch.arg(value);
        // The pipeline's texts carry their own "Error: ".
        QTest::newRow(qPrintable("single app, SOURCE_DATE_EPOCH \"" + value + "\""))
            << "single" << "SOURCE_DATE_EPOCH" << value << "Error: " + epoch.arg(value);
    }
    QTest::newRow("-check of a directory, SOURCE_DATE_EPOCH \"abc\"")
        << "-check" << "SOURCE_DATE_EPOCH" << "abc" << epoch.arg("abc");
    const QString jobs = "KESTRIX_JOBS is not a whole number from 1 to 2147483647: \"%1\"";
    for (const QString &value : QStringList{"0", "two", "-3", ""})
        QTest::newRow(qPrintable("directory of apps, KESTRIX_JOBS \"" + value + "\""))
            << "batch" << "KESTRIX_JOBS" << value << jobs.arg(value);
    QTest::newRow("-check of a directory, KESTRIX_JOBS \"two\"")
        << "-check" << "KESTRIX_JOBS" << "two" << jobs.arg("two");
    // A cipher key that every app and every package would need: said once for the folder.
    const QString key = "The cipher key in the environment variable KESTRIX_CIPHER_KEY is "
                        "malformed: it must be 32 hexadecimal digits.";
    // Verifying and listing need the key as much as packaging and checking do, so all four roads
    // have to stop at it. With two apps and two packages in the folder, a check made per app would
    // repeat the text.
    for (const char *road : {"batch", "-check", "-verify", "-list"})
        QTest::newRow(qPrintable(QString(road) + ", a malformed cipher key"))
            << road << "KESTRIX_CIPHER_KEY" << "zz" << key;
    QTest::newRow("single app, a malformed cipher key")
        << "single" << "KESTRIX_CIPHER_KEY" << "zz" << "Error: " + key;
}

// Sets one bad value, walks one road and expects a single error before any work. The snapshot
// covers the whole temporary tree, including the folder that TMPDIR names, so a scratch directory
// in either place would show.
void TestCommandLine::badSettingWritesNothing()
{
    QFETCH(QString, road);
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, failure);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString apps = tmp.filePath("apps");
    const QString pong = makePythonApp(apps, "pong");
    makeJavaScriptApp(apps, "clock");
    // Both packages are made in advance by the fixture, under the test's own environment, so that
    // -verify and -list have something to look at when the bad setting stops them.
    QVERIFY(PackageFixture::makePackage(apps, "pong", apps + "/pong.vellapp"));
    QVERIFY(PackageFixture::makePackage(apps, "clock", apps + "/clock.vellapp"));
    const QString tempDir = tmp.filePath("tmp");
    QVERIFY(QDir().mkpath(tempDir));
    const QMap<QString, QByteArray> before = snapshot(tmp.path(), true);

    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("TMPDIR", tempDir);
    environment.insert(variable, value);
    QStringList arguments{"-verbose"};
    if (road.startsWith('-'))
        arguments << road;
    arguments << (road == "single" ? pong : apps);
    const ProcessResult result = run(arguments, tmp.path(), environment);

    QCOMPARE(result.code(), 1);
    // Once, whatever the number of apps, and before any app is begun.
    QCOMPARE(QString::fromLocal8Bit(result.err), failure + "\n");
    // -verbose echoes a failure twice, with "Error: " and without. On the single road the failure
    // text has that prefix already, so for "abc" the lines are the "packaging" line, "Error:
    // Error: SOURCE_DATE_EPOCH ...", "Error: SOURCE_DATE_EPOCH ..." and "idle". On the other roads
    // no app is begun, so there is no line in front of the error.
    QCOMPARE(QString::fromLocal8Bit(result.out),
             (road == "single" ? "packaging " + pong + "\n" : QString()) + "Error: " + failure
                 + "\n" + failure + "\nidle\n");
    // No package, no scratch directory, here or in the temporary directory.
    QCOMPARE(snapshot(tmp.path(), true), before);
}

void TestCommandLine::batchOutputWhateverTheWorkers()
{
    // The first app the system lists is large, the second fails, the third is quick: on
    // several workers the second and third finish first, and are still reported after the
    // first, each whole, exactly as one worker reports them.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    // The order in which a file system lists names cannot be known beforehand. The empty folders
    // are therefore made first and listed, and only then filled according to the place each one
    // turned out to have.
    for (const QString &name : QStringList{"a", "b", "c"})
        QVERIFY(QDir().mkpath(root + "/" + name));
    QVector<FileTree::Entry> entries;
    QString error;
    QVERIFY2(FileTree::listEntries(root, &entries, &error), qPrintable(error));
    QCOMPARE(entries.size(), 3);
    QVERIFY(!makeJavaScriptApp(root, entries[0].name).isEmpty());
    // A fixed seed gives the same content in every run. Twelve files of 1 << 20 bytes make 12 MiB
    // of data that hardly compresses, which keeps the first worker busy well after the small apps
    // are done.
    QRandomGenerator random(3);
    for (int i = 0; i < 12; ++i)
        QVERIFY(writeFile(root + "/" + entries[0].name + QString("/data/%1.bin").arg(i),
                          randomBytes(1 << 20, random)));
    QVERIFY(!makeUncopyableApp(root, entries[1].name).isEmpty());
    QVERIFY(!makePythonApp(root, entries[2].name).isEmpty());

    QStringList outputs;
    for (const char *jobs : {"1", "3"}) {
        QProcessEnvironment environment = headlessEnvironment();
        environment.insert("KESTRIX_JOBS", jobs);
        // run() keeps the two streams apart, so the options are set here: with merged channels the
        // order of lines between standard output and standard error becomes part of what is
        // compared.
        ProcessOptions options;
        options.environment = environment;
        options.channels = QProcess::MergedChannels;
        const ProcessResult result = runProcess(kestrixProgram(), {"-verbose", root}, options);
        QCOMPARE(result.code(), 1);
        // Each run's scratch directory has its own random name, which is replaced by a fixed one
        // so that the two outputs can be equal.
        outputs << QString::fromLocal8Bit(result.out)
                       .replace(QRegularExpression("\\._packaging-[-0-9a-f]{36}"),
                                "._packaging-ID");
    }
    const QString failure = "Could not copy source to working copy at " + root
                            + "/._packaging-ID/" + entries[1].name;
    // The failure stands there three times because both streams are in one text: twice from the
    // echo on standard output, with and without "Error: ", and once from standard error. The
    // warning that gives the cause comes before them, within the lines of its own app.
    QCOMPARE(outputs[0],
             "packaging " + root + "/" + entries[0].name + "\n"
             "packaging " + root + "/" + entries[1].name + "\n"
             "Could not copy " + root + "/" + entries[1].name + "/loop: it leads back to "
                 + root + "/" + entries[1].name + ", which is being copied\n"
             "Error: " + failure + "\n" + failure + "\n" + failure + "\n"
             "packaging " + root + "/" + entries[2].name + "\n"
             "idle\n");
    QCOMPARE(outputs[1], outputs[0]);
}

// With standard error on a terminal, a progress line there while a large app is packaged:
// drawn over itself within the terminal's width and cleared at the end. Standard output is
// the same as ever, and with standard error in a pipe nothing of the line appears.
void TestCommandLine::progressLineOnATerminalOnly()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // Two copies of one app: a single app directory never replaces its package.
    const QString onTerminal = makeLargeApp(temp.filePath("terminal"), "large");
    const QString inPipe = makeLargeApp(temp.filePath("pipe"), "large");
    QVERIFY(!onTerminal.isEmpty() && !inPipe.isEmpty());

    // A pseudo-terminal of 60 columns.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(terminal >= 0);
    // Both calls have to succeed before the other end of the terminal, the one that ptsname()
    // names, can be opened by the child process.
    QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
    // The width is set before the program starts, so it is there from the first drawing. The limit
    // checked at the end depends on this number; change both together.
    winsize size = {};
    size.ws_col = 60;
    size.ws_row = 24;
    QCOMPARE(::ioctl(terminal, TIOCSWINSZ, &size), 0);
    ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);

    // Started directly because standard error has to be the terminal, while standard output stays
    // a pipe as usual.
    QProcess program;
    program.setProcessEnvironment(headlessEnvironment());
    program.setStandardErrorFile(QString::fromLocal8Bit(::ptsname(terminal)));
    program.start(kestrixProgram(), QStringList{"-verbose", onTerminal});
    QVERIFY(program.waitForStarted());
    QByteArray shown;
    // Takes whatever is waiting and returns. The loop ends when nothing more is there or when the
    // other end has been closed, as both make read() give no positive count.
    const auto readTerminal = [&] {
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(terminal, buffer, sizeof buffer)) > 0)
            shown.append(buffer, int(count));
    };
    // The terminal's buffer is small, and a program that fills it would block for good if nobody
    // read. So the wait is cut into steps of 20 ms with a read after each. The state is looked at
    // first, because waitForFinished() also returns false for a process that has already ended.
    while (program.state() != QProcess::NotRunning && !program.waitForFinished(20))
        readTerminal();
    // Fetches what the program wrote between the last step and its end, which includes the
    // clearing of the line. It must come before the terminal is closed.
    readTerminal();
    ::close(terminal);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput(), ("packaging " + onTerminal + "\nidle\n").toUtf8());

    QVERIFY2(shown.contains("encrypting  ") && shown.contains("% "), shown.constData());
    // A carriage return followed by the sequence that erases to the end of the line: the last
    // thing written leaves the line empty with the cursor at its start.
    QVERIFY2(shown.endsWith("\r\033[K"), shown.right(80).constData());
    // Every drawing begins with a carriage return, so the pieces between them are the single
    // states of the line. The erase sequence is taken out first, since it takes up no column, and
    // the width is counted in characters after decoding, not in bytes.
    const QList<QByteArray> drawings = shown.split('\r');
    for (QByteArray drawing : drawings) {
        drawing.replace("\033[K", "");
        QVERIFY2(!drawing.contains('\n'), drawing.constData());
        // At most 59 of the 60 columns. A longer drawing could wrap to the next line, and a
        // carriage return would then no longer lead back to its beginning.
        QVERIFY2(QString::fromUtf8(drawing).size() < 60, drawing.constData());
    }

    // The second copy of the app is needed here, because the first one has its package by now.
    // Standard error must be completely empty, which also rules out stray control characters.
    const ProcessResult piped = run({"-verbose", inPipe});
    QCOMPARE(piped.exitCode, 0);
    QCOMPARE(piped.out, ("packaging " + inPipe + "\nidle\n").toUtf8());
    QCOMPARE(piped.err, QByteArray());
}

// The wrong option stands before, between and behind paths and on each mode's road, so that the
// check cannot depend on which road is taken. A suggestion is expected where the spelling is near
// a known option; "-x" and a lone dash are close to none. An empty refusal marks the row that must
// succeed.
void TestCommandLine::unknownOptionRefusedOnEveryRoad_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("refusal");

    // %DIR holds the app "pong" and its package; "-game" is a folder of the working
    // directory, %PKG the package, %APP the app.
    const QString verify = "Unknown option --verify (did you mean -verify?)";
    QTest::newRow("--verify and a folder (the batch)") << QStringList{"--verify", "%DIR"}
                                                       << verify;
    QTest::newRow("--verify and a package (unpackaging)") << QStringList{"--verify", "%PKG"}
                                                          << verify;
    QTest::newRow("-Verify") << QStringList{"-Verify", "%PKG"}
                             << "Unknown option -Verify (did you mean -verify?)";
    // The misspelt option comes first, so it is the one reported. "-verify" behind it is not
    // named, although it would not stand in its proper place either.
    QTest::newRow("--verbose before -verify") << QStringList{"--verbose", "-verify", "%PKG"}
        << "Unknown option --verbose (did you mean -verbose?)";
    QTest::newRow("after -verify") << QStringList{"-verify", "%PKG", "-Verbose"}
                                   << "Unknown option -Verbose (did you mean -verbose?)";
    QTest::newRow("a single app") << QStringList{"%APP", "-x"} << "Unknown option -x";
    QTest::newRow("-py-files-only") << QStringList{"-py-files-only", "%APP", "--py-files-only"}
        << "Unknown option --py-files-only (did you mean -py-files-only?)";
    QTest::newRow("a second mode option") << QStringList{"-verify", "-verify", "%PKG"}
        << "Unknown option -verify (one mode option counts, right after -verbose)";
    QTest::newRow("-unpackage-for-runtime")
        << QStringList{"-unpackage-for-runtime", "%PKG", "-unpackage-for-Runtime"}
        << "Unknown option -unpackage-for-Runtime (did you mean -unpackage-for-runtime?)";
    QTest::newRow("-verfy and a folder") << QStringList{"-verfy", "%DIR"}
                                         << "Unknown option -verfy (did you mean -verify?)";
    QTest::newRow("--list and a package") << QStringList{"--list", "%PKG"}
                                          << "Unknown option --list (did you mean -list?)";
    QTest::newRow("-chek after -verbose") << QStringList{"-verbose", "-chek", "%APP"}
                                          << "Unknown option -chek (did you mean -check?)";
    QTest::newRow("-VERBOSE after a package") << QStringList{"%PKG", "-VERBOSE"}
        << "Unknown option -VERBOSE (did you mean -verbose?)";
    QTest::newRow("--stay-open") << QStringList{"--stay-open", "%APP"}
                                 << "Unknown option --stay-open (did you mean -stay-open?)";
    QTest::newRow("a lone dash") << QStringList{"-", "%APP"} << "Unknown option -";
    // An argument that names something that exists is a path, whatever its first character.
    QTest::newRow("a folder named -game") << QStringList{"-verbose", "-game"} << QString();
}

// An option that is no option in its place is refused before anything is done, on every
// road: nothing packaged, unpacked, verified or encrypted, one line on standard error, exit
// code 2.
void TestCommandLine::unknownOptionRefusedOnEveryRoad()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makePythonApp(tmp.path(), "pong");
    QVERIFY(PackageFixture::makePackage(tmp.path(), "pong", tmp.filePath("pong.vellapp")));
    // Made in the temporary directory, which is also the working directory of the run. The
    // argument "-game" therefore names something that exists and is taken as a path; without this
    // folder it would be refused like the others.
    QVERIFY(!makeJavaScriptApp(tmp.path(), "-game").isEmpty());
    arguments.replaceInStrings("%DIR", tmp.path());
    arguments.replaceInStrings("%APP", app);
    arguments.replaceInStrings("%PKG", tmp.filePath("pong.vellapp"));
    const QMap<QString, QByteArray> before = snapshot(tmp.path(), true);

    const ProcessResult result = run(arguments, tmp.path());
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    if (refusal.isEmpty()) {
        QCOMPARE(result.outLines(),
                 QStringList({"packaging -game", "idle", QString()}));
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QVERIFY(QFileInfo(tmp.filePath("-game.vellapp")).isFile());
        return;
    }
    QCOMPARE(QString::fromLocal8Bit(result.err), refusal + "\n");
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.exitCode, 2);
    // The refused commands named a real app and a real package, so packaging, unpackaging or
    // encrypting would each have left a trace in this comparison.
    QCOMPARE(snapshot(tmp.path(), true), before);
}

// Each row lists both streams completely, once without and once with -verbose. Exit codes have a
// single column, because -verbose may change what is written but not how the run ends.
void TestCommandLine::eachTextOnceOnEveryRoad_data()
{
    // Everything the program writes on each stream, without and with -verbose, for a failure
    // on every road. %BROKEN is an app whose manifest does not parse, %BATCH a folder holding
    // such an app alone, %DAMAGED a package of 100 bytes, %PYT a folder with a.b.py and
    // a.c.py, %ASSETS an app named "assets" whose image has no checksum trailer (in the
    // folder %IMAGES), %MISSING a path where nothing is.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");
    QTest::addColumn<QStringList>("verboseOut");
    QTest::addColumn<QStringList>("verboseErr");

    // The sample manifest {"app": { is nine characters long, so the parser runs out of text at
    // column 10.
    const QString parse = "%BROKEN/manifest.json: line 1, column 10: parse error: premature EOF";
    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    const QStringList loadErr{
        "AppFactory failed to create app. Unable to parse manifest: %BROKEN/manifest.json", parse,
        loadFailure};
    QTest::newRow("single app") << QStringList{"%BROKEN"} << 1 << QStringList() << loadErr
        << QStringList{"packaging %BROKEN", loadFailure, loadFailure, "idle"} << loadErr;

    const QString batchFailure =
        "Could not package %BATCH/broken: %BATCH/broken/manifest.json: line 1, column 10: parse "
        "error: premature EOF";
    // The batch's own "Error: " line is a whole line, and the echo does not repeat it.
    QTest::newRow("batch") << QStringList{"%BATCH"} << 1 << QStringList{"Error: " + batchFailure}
        << QStringList{batchFailure}
        << QStringList{"packaging %BATCH/broken", "Error: " + batchFailure, batchFailure, "idle"}
        << QStringList{batchFailure};

    // 100 bytes are six blocks of 16 and 4 bytes more, so the file is turned down for its length
    // alone, whatever it contains.
    const QStringList undecryptable{
        "%DAMAGED is not an encrypted file: its 100 bytes are not a whole number of 16-byte "
        "blocks",
        "Could not decrypt %DAMAGED"};
    // The cipher's debug line repeats the cause: only -verbose shows it.
    QTest::newRow("unpackaging") << QStringList{"%DAMAGED"} << 1 << QStringList() << undecryptable
        << QStringList{"unpackaging %DAMAGED", "Error: Could not decrypt %DAMAGED",
                       "Could not decrypt %DAMAGED", "idle"}
        << (QStringList{"bad pad size, avail: 4"} + undecryptable);
    QTest::newRow("-verify") << QStringList{"-verify", "%DAMAGED"} << 1 << QStringList()
        << undecryptable
        << QStringList{"verifying %DAMAGED", "Error: Could not decrypt %DAMAGED",
                       "Could not decrypt %DAMAGED", "idle"}
        << undecryptable;

    // -list gives the length in its own message, so it needs only one line where unpackaging and
    // -verify write a cause and a failure.
    const QString unlisted = "Could not list %DAMAGED: its length (100 bytes) is not a whole "
                             "number of 16-byte cipher pieces, so it is cut short or not an "
                             "encrypted file";
    QTest::newRow("-list") << QStringList{"-list", "%DAMAGED"} << 1 << QStringList()
        << QStringList{unlisted}
        << QStringList{"listing %DAMAGED", "Error: " + unlisted, unlisted, "idle"}
        << QStringList{unlisted};

    const QString unchecked = "%BROKEN would not package: " + parse;
    QTest::newRow("-check") << QStringList{"-check", "%BROKEN"} << 1 << QStringList()
        << QStringList{unchecked}
        << QStringList{"checking %BROKEN", "Error: " + unchecked, unchecked, "idle"}
        << QStringList{unchecked};

    const QString collision = "Could not encrypt %PYT/a.b.py and %PYT/a.c.py: both would become "
                              "%PYT/a.epy";
    QTest::newRow("-py-files-only") << QStringList{"-py-files-only", "%PYT"} << 1
        << QStringList() << QStringList{collision}
        << QStringList{"encrypting py files in %PYT", "Error: " + collision, collision, "idle"}
        << QStringList{collision};

    // The checksum's debug line repeats the cause that the warning gives.
    const QString image = "The image %ASSETS/images/logo.png failed its checksum check.";
    // The sample image is the five bytes "12345", which is no multiple of four; hence the debug
    // line about alignment that appears in front of these texts with -verbose.
    const QStringList batchImageErr{"verification failed on %ASSETS.vellapp: " + image,
                                    "Verification failed!"};
    QTest::newRow("image in a batch") << QStringList{"%IMAGES"} << 1
        << QStringList{"Error: Verification failed!"} << batchImageErr
        << QStringList{"packaging %ASSETS", "Error: Verification failed!",
                       "Verification failed!", "idle"}
        << (QStringList{"error: CRC data was not 4-byte aligned."} + batchImageErr);
    // The single app's road words the cause as the batch does.
    const QStringList singleImageErr{
        "verification failed on %ASSETS.vellapp: " + image,
        "Nothing was written for %ASSETS: no package was made or replaced, and no copy of the "
        "app is left.",
        "Verification failed!"};
    // A single app gets one line more than a batch, saying that nothing was written for it. The
    // cause before it and "Verification failed!" after it are the same on both roads.
    QTest::newRow("image of a single app") << QStringList{"%ASSETS"} << 1 << QStringList()
        << singleImageErr
        << QStringList{"packaging %ASSETS", "Error: Verification failed!",
                       "Verification failed!", "idle"}
        << (QStringList{"error: CRC data was not 4-byte aligned."} + singleImageErr);

    QTest::newRow("missing path") << QStringList{"%MISSING"} << 1 << QStringList()
        << QStringList{"No such file or directory: %MISSING"}
        << QStringList{"Error: No such file or directory: %MISSING",
                       "No such file or directory: %MISSING", "idle"}
        << QStringList{"No such file or directory: %MISSING"};
}

// Each text is a whole line, and each error comes once on standard error, on every road,
// with and without -verbose; debug diagnostics only with it.
void TestCommandLine::eachTextOnceOnEveryRoad()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);
    QFETCH(QStringList, verboseOut);
    QFETCH(QStringList, verboseErr);

    // Everything is made anew for each of the two runs, so that files changed by the first, such
    // as a source encrypted by -py-files-only, cannot alter what the second reports.
    for (const bool verbose : {false, true}) {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QHash<QString, QString> paths;
        paths["%BROKEN"] = makeApp(tmp.filePath("single"), "broken", "{\"app\": {", {"main.js"});
        paths["%BATCH"] = tmp.filePath("batch");
        QVERIFY(!makeApp(paths["%BATCH"], "broken", "{\"app\": {", {"main.js"}).isEmpty());
        paths["%DAMAGED"] = tmp.filePath("damaged.vellapp");
        QVERIFY(writeFile(paths["%DAMAGED"], QByteArray(100, '\0')));
        paths["%PYT"] = tmp.filePath("pyt");
        QVERIFY(writeFile(paths["%PYT"] + "/a.b.py", "b\n"));
        QVERIFY(writeFile(paths["%PYT"] + "/a.c.py", "c\n"));
        paths["%IMAGES"] = tmp.filePath("images");
        paths["%ASSETS"] = makeJavaScriptApp(paths["%IMAGES"], "assets");
        QVERIFY(writeFile(paths["%ASSETS"] + "/images/logo.png", "12345"));
        paths["%MISSING"] = tmp.filePath("missing");

        // Copies, because the placeholders are replaced in place: the fetched lists must still
        // hold them when the loop comes round with another temporary directory.
        QStringList args = arguments;
        QString expectedOut = wholeLines(verbose ? verboseOut : out);
        QString expectedErr = wholeLines(verbose ? verboseErr : err);
        // None of these names is the beginning of another, so unlike in optionPositions the order
        // of replacement does not matter.
        for (const QString &key : QStringList{"%BROKEN", "%BATCH", "%DAMAGED", "%PYT", "%ASSETS",
                                              "%IMAGES", "%MISSING"}) {
            args.replaceInStrings(key, paths[key]);
            expectedOut.replace(key, paths[key]);
            expectedErr.replace(key, paths[key]);
        }
        // Put in front because -verbose counts only as the first argument; anywhere else it would
        // be refused as unknown.
        if (verbose)
            args.prepend("-verbose");

        const ProcessResult result = run(args, tmp.path());
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        // Both streams are compared as whole texts and not line by line, so a line left open at
        // its end, a repeated error or an unexpected extra line each fail the row.
        QCOMPARE(QString::fromUtf8(result.out), expectedOut);
        QCOMPARE(QString::fromUtf8(result.err), expectedErr);
        QCOMPARE(result.exitCode, exitCode);
    }
}

// The test itself runs with a QCoreApplication and needs no display; only the programs it starts
// deal with platforms. The included file below is generated from the Q_OBJECT class defined in
// this source and has to come after it.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
