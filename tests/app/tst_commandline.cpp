// The program run as a user runs it from a shell, without a display.

#include "kestrix.h"
#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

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

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void usageWithoutArguments_data();
    void usageWithoutArguments();
    void optionPositions_data();
    void optionPositions();
    void batchWithFailingApp();
    void verboseBatchContinuesTheErrorLine();
    void relativePathAndWorkingDirectory();
    void installedProgramRunsAnywhere();

private:
    // Runs the program (the built one unless another is given) and waits for its end.
    static ProcessResult run(const QStringList &arguments, const QString &workingDir = QString(),
                             const QProcessEnvironment &environment = headlessEnvironment(),
                             const QString &program = kestrixProgram());
};

ProcessResult TestCommandLine::run(const QStringList &arguments, const QString &workingDir,
                                   const QProcessEnvironment &environment,
                                   const QString &program)
{
    ProcessOptions options;
    options.workingDirectory = workingDir;
    options.environment = environment;
    options.timeoutMs = 300000;
    return runProcess(program, arguments, options);
}

void TestCommandLine::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(), qPrintable(kestrixProgram()));
}

void TestCommandLine::usageWithoutArguments_data()
{
    QTest::addColumn<QString>("platform");
    // Without any display the program picks the offscreen platform by itself.
    QTest::newRow("no display, no platform chosen") << QString();
    QTest::newRow("offscreen") << "offscreen";
    QTest::newRow("minimal") << "minimal";
}

void TestCommandLine::usageWithoutArguments()
{
    QFETCH(QString, platform);
    QProcessEnvironment env = headlessEnvironment();
    if (platform.isEmpty())
        env.remove("QT_QPA_PLATFORM");
    else
        env.insert("QT_QPA_PLATFORM", platform);

    const ProcessResult result = run(QStringList(), QString(), env);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.out, usageText);
    QCOMPARE(result.exitCode, 2);
}

void TestCommandLine::optionPositions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("echo");
    QTest::addColumn<QStringList>("errorLines");
    QTest::addColumn<QStringList>("files");

    // %APP is a Python app "pong" in the scratch directory, %PKG a package of it, %BAD an app
    // whose copy always fails, %PY a single Python source; the files column lists the scratch
    // directory afterwards.
    const QStringList app = pythonAppFiles("pong", false);
    const QStringList appEncrypted = pythonAppFiles("pong", true);
    const QStringList packaged = app + QStringList{"pong.vellapp"};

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
    QTest::newRow("-verbose after a mode option is a path")
        << QStringList{"-verify", "-verbose", "%APP"} << 0 << QStringList() << QStringList()
        << packaged;
    QTest::newRow("second mode option is a path")
        << QStringList{"-verbose", "-py-files-only", "-unpackage-for-runtime", "%APP"} << 0
        << QStringList{"idle", "encrypting py files in %APP", "idle"} << QStringList()
        << appEncrypted;
    QTest::newRow("options in other letter case are paths")
        << QStringList{"-verbose", "-Verify", "-VERBOSE", "%APP"} << 0
        << QStringList{"idle", "idle", "packaging %APP", "idle"} << QStringList() << packaged;
    QTest::newRow("-verbose twice") << QStringList{"-verbose", "-verbose", "%APP"} << 0
        << QStringList{"idle", "packaging %APP", "idle"} << QStringList() << packaged;
    QTest::newRow("only missing paths") << QStringList{"-verbose", "%MISSING", "%MISSING"} << 1
        << QStringList{"idle", "idle"} << QStringList() << QStringList();
    QTest::newRow("one path fails, one succeeds") << QStringList{"-verbose", "%BAD", "%APP"} << 1
        << QStringList{"packaging %BAD", "Error: Failed to copy directory.",
                       "Failed to copy directory.", "idle", "packaging %APP", "idle"}
        << QStringList{"Failed to copy directory."}
        << (packaged + QStringList{"broken/main.js", "broken/manifest.json", "broken/loop"});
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
    QTest::newRow("package decrypted in py-files-only mode")
        << QStringList{"-verbose", "-py-files-only", "%PKG"} << 0
        << QStringList{"unpackaging %PKG", "idle"} << QStringList() << packaged;
    QTest::newRow("single .py file encrypted") << QStringList{"-verbose", "-py-files-only", "%PY"}
        << 0 << QStringList{"encrypting py file %PY", "idle"} << QStringList()
        << QStringList{"main.epy"};
    QTest::newRow(".py file left alone in normal mode") << QStringList{"-verbose", "%PY"} << 1
        << QStringList{"idle"} << QStringList() << QStringList{"main.py"};
    QTest::newRow("good package verified") << QStringList{"-verbose", "-verify", "%PKG"} << 0
        << QStringList{"verifying %PKG", "idle"} << QStringList() << QStringList{"pong.vellapp"};
    QTest::newRow("damaged package fails verification")
        << QStringList{"-verbose", "-verify", "%DAMAGED"} << 1
        << QStringList{"verifying %DAMAGED", "Error: Could not decrypt %DAMAGED",
                       "Could not decrypt %DAMAGED", "idle"}
        << QStringList{"Could not decrypt %DAMAGED"} << QStringList{"pong.vellapp"};
    QTest::newRow("app packaged in verify mode") << QStringList{"-verbose", "-verify", "%APP"}
        << 0 << QStringList{"packaging %APP", "idle"} << QStringList() << packaged;
}

void TestCommandLine::optionPositions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, echo);
    QFETCH(QStringList, errorLines);
    QFETCH(QStringList, files);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString all = arguments.join(' ') + ' ' + echo.join(' ') + errorLines.join(' ');
    QHash<QString, QString> paths;
    paths["%APP"] = tmp.filePath("pong");
    paths["%BAD"] = tmp.filePath("broken");
    paths["%PY"] = tmp.filePath("main.py");
    paths["%MISSING"] = tmp.filePath("missing");
    paths["%PKGCAPS"] = tmp.filePath("pong.VELLAPP");
    paths["%PKG"] = tmp.filePath("pong.vellapp");
    paths["%DAMAGED"] = tmp.filePath("pong.vellapp");

    if (all.contains("%PKG") || all.contains("%DAMAGED")) {
        Kestrix engine;
        engine.package(QDir(makePythonApp(tmp.path(), "pong")));
        QVERIFY(Kestrix::removeDir(tmp.filePath("pong")));
        if (all.contains("%PKGCAPS"))
            QVERIFY(QFile::rename(paths["%PKG"], paths["%PKGCAPS"]));
        if (all.contains("%DAMAGED")) {
            QFile package(paths["%DAMAGED"]);
            QVERIFY(package.resize(package.size() - 3));
        }
    }
    if (all.contains("%APP"))
        makePythonApp(tmp.path(), "pong");
    if (all.contains("%BAD"))
        makeUncopyableApp(tmp.path(), "broken");
    if (all.contains("%PY"))
        QVERIFY(writeFile(paths["%PY"], "main.py\n"));

    // Longer placeholders first, so that %PKGCAPS is not read as %PKG.
    const QStringList order{"%PKGCAPS", "%DAMAGED", "%MISSING", "%APP", "%BAD", "%PKG", "%PY"};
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
    if (errorLines.isEmpty())
        QVERIFY2(!result.err.contains("Error") && !result.err.contains("Could not"),
                 result.err.constData());

    QCOMPARE(result.exitCode, exitCode);
    files.sort();
    QCOMPARE(filesBelow(tmp.path()), files);
    // No scratch directory is left beside the paths.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(QRegularExpression("^\\.")),
             QStringList());
}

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
    QVERIFY2(!failure.isEmpty(), result.err.constData());
    // The batch's report on standard output has no line break of its own.
    QCOMPARE(result.out, ("Error: " + failure).toUtf8());
    QVERIFY2(result.errLines().contains(failure), result.err.constData());
    // A path was handled, but an error text was sent.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
    QVERIFY(QFileInfo(tmp.filePath("clock.vellapp")).isFile());
    QVERIFY(!QFileInfo::exists(tmp.filePath("broken.vellapp")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("_drafts/draft.vellapp")));
}

void TestCommandLine::verboseBatchContinuesTheErrorLine()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    makeUncopyableApp(tmp.path() + "/a", "broken");
    const QString pong = makePythonApp(tmp.path() + "/b", "pong");

    // Directories are visited in the file system's order; two separate batches fix it here.
    const ProcessResult result = run(QStringList{"-verbose", tmp.filePath("a"), tmp.filePath("b")});
    const QString failure = QRegularExpression(
                                QRegularExpression::escape("Could not copy source to working copy at "
                                                           + tmp.path())
                                + "/a/\\._packaging-[-0-9a-f]{36}/broken")
                                .match(QString::fromUtf8(result.out))
                                .captured();
    QVERIFY2(!failure.isEmpty(), result.out.constData());
    QCOMPARE(result.outLines(), QStringList()
             << "packaging " + tmp.path() + "/a/broken" << "Error: " + failure << failure
             // The batch's "Error: " text runs into the next echo line.
             << "Error: " + failure + "idle" << "packaging " + pong << "idle" << QString());
    QCOMPARE(result.exitCode, 1);
}

void TestCommandLine::relativePathAndWorkingDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString pong = makePythonApp(tmp.path(), "pong");

    ProcessResult result = run(QStringList{"-verbose", "pong"}, tmp.path());
    QCOMPARE(result.outLines(), QStringList() << "packaging pong" << "idle" << QString());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(QFile::remove(tmp.filePath("pong.vellapp")));

    // An empty argument names the working directory.
    result = run(QStringList{"-verbose", ""}, pong);
    QCOMPARE(result.outLines(), QStringList() << "packaging " + pong + "/" << "idle" << QString());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
}

void TestCommandLine::installedProgramRunsAnywhere()
{
    QTemporaryDir prefix;
    QTemporaryDir work;
    QVERIFY(prefix.isValid() && work.isValid());

    const ProcessResult install =
        runProcess("cmake", QStringList{"--install", buildDir(), "--prefix", prefix.path()});
    QVERIFY2(install.code() == 0, install.err.constData());

    const QString bin = prefix.filePath("bin");
    QStringList installed = QDir(bin).entryList(QDir::Files);
    installed.sort();
    QCOMPARE(installed, QStringList() << "kestrix" << "kestrix.ini" << "unzip" << "zip");

    const QString pong = makePythonApp(work.path(), "pong");
    const QString elsewhere = work.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    ProcessResult result = run(QStringList{"-verbose", pong}, elsewhere, headlessEnvironment(),
                     bin + "/kestrix");
    QCOMPARE(result.outLines(), QStringList() << "packaging " + pong << "idle" << QString());
    QCOMPARE(result.exitCode, 0);

    // The package reads back with the installed program too.
    QVERIFY(QDir(pong).rename(pong, work.filePath("original")));
    result = run(QStringList{"-verbose", "-verify", work.filePath("pong.vellapp")}, elsewhere,
                 headlessEnvironment(), bin + "/kestrix");
    QCOMPARE(result.exitCode, 0);
    result = run(QStringList{work.filePath("pong.vellapp")}, elsewhere, headlessEnvironment(),
                 bin + "/kestrix");
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(pong + "/lib/util.py"), QByteArray("lib/util.py\n"));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
