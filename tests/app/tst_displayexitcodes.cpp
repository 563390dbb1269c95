// The program run from a desktop terminal: with a display, the exit code says what happened
// as it does without one. Each error box is closed as a user closes it, and the window
// too when the program waits in it; the test's own X server stands for the desktop.

#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"
#include "xserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

class TestDisplayExitCodes : public QObject
{
    Q_OBJECT

private slots:
    void exitCodeWithADisplay_data();
    void exitCodeWithADisplay();
    void platformOffscreenOnADesktop();

private:
    QProcessEnvironment desktopEnvironment(const QString &settings) const;
};

QProcessEnvironment TestDisplayExitCodes::desktopEnvironment(const QString &settings) const
{
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", qEnvironmentVariable("DISPLAY"));
    environment.insert("XDG_CONFIG_HOME", settings);
    return environment;
}

void TestDisplayExitCodes::exitCodeWithADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    // How many paths end with "idle" before the program either ends or waits in its window.
    QTest::addColumn<int>("idles");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<bool>("waitsInWindow");
    QTest::addColumn<int>("exitCode");
    // All that the program writes on each stream, line by line; the error texts themselves
    // are in the boxes.
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");

    // %APP a good app, %BROKEN one whose manifest does not parse, %DIR a folder holding an
    // app that fails, %MISSING a path where nothing is.
    const QStringList none;
    const QStringList packaged{"packaging %APP", "idle"};
    const QStringList missing{"Error: No such file or directory: %MISSING",
                              "No such file or directory: %MISSING", "idle"};
    QTest::newRow("good app: ends at once") << QStringList{"-verbose", "%APP"} << 1 << 0 << false
                                            << 0 << packaged << none;
    QTest::newRow("missing path: 1 once the window is closed")
        << QStringList{"-verbose", "%MISSING"} << 1 << 1 << true << 1 << missing << none;
    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    QTest::newRow("broken manifest: 1 once the window is closed")
        << QStringList{"-verbose", "%BROKEN"} << 1 << 1 << true << 1
        << QStringList{"packaging %BROKEN", loadFailure, loadFailure, "idle"}
        << QStringList{"AppFactory failed to create app. Unable to parse manifest: "
                       "%BROKEN/manifest.json",
                       "%BROKEN/manifest.json: line 1, column 10: parse error: premature EOF"};
    const QString copyFailure = "Could not copy source to working copy at %DIR/._packaging-ID/"
                                "failing";
    const QString loop = "Could not copy %DIR/failing/loop: it leads back to %DIR/failing, "
                         "which is being copied";
    QTest::newRow("batch with a failing app: 1 at once") << QStringList{"-verbose", "%DIR"} << 1
        << 1 << false << 1
        << QStringList{"packaging %DIR/failing", "Error: " + copyFailure, copyFailure, "idle"}
        << QStringList{loop};
    // The batch's own line, whole, with a window too.
    QTest::newRow("batch without -verbose") << QStringList{"%DIR"} << 0 << 1 << false << 1
        << QStringList{"Error: " + copyFailure} << QStringList{loop};
    QTest::newRow("one good, one missing: 1 at once")
        << QStringList{"-verbose", "%APP", "%MISSING"} << 2 << 1 << false << 1
        << (packaged + missing) << none;
    QTest::newRow("-stay-open, good app: 0 once closed")
        << QStringList{"-verbose", "-stay-open", "%APP"} << 1 << 0 << true << 0 << packaged
        << none;
    QTest::newRow("-stay-open, missing path: 1 once closed")
        << QStringList{"-verbose", "-stay-open", "%MISSING"} << 1 << 1 << true << 1 << missing
        << none;
    // The usage text, word for word, and the window waits for drops.
    QTest::newRow("no argument: 0 once closed") << QStringList() << 0 << 0 << true << 0
        << QStringList{"",
                       "Package or unpackage vellable apps. Output currently becomes a file "
                       "system sibling of input.",
                       "",
                       "Usage:",
                       "    Kestrix directory-containing-app-directories",
                       "    Kestrix app-directory [app-directory app-directory ... ]",
                       "    Kestrix -unpackage-for-runtime app-file [app-file app-file... ]",
                       "    Kestrix -verify app-file [app-file app-file... ]",
                       "    Kestrix -py-files-only directory [directory directory... ]",
                       "",
                       "-unpackage-for-runtime will not decrypt python files in unpackaged "
                       "vellapps.",
                       "-py-files-only will only encrypt py files in the passed directories"}
        << none;
    // Refused before anything is done: no window, no box.
    QTest::newRow("--verify: 2 at once") << QStringList{"--verify", "%APP"} << 0 << 0 << false
        << 2 << none << QStringList{"Unknown option --verify (did you mean -verify?)"};
    QTest::newRow("-Verify after a path: 2 at once")
        << QStringList{"-verbose", "%APP", "-Verify"} << 0 << 0 << false << 2 << none
        << QStringList{"Unknown option -Verify (did you mean -verify?)"};
}

void TestDisplayExitCodes::exitCodeWithADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, idles);
    QFETCH(int, boxes);
    QFETCH(bool, waitsInWindow);
    QFETCH(int, exitCode);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);

    QTemporaryDir tmp;
    QTemporaryDir settings;
    QVERIFY(tmp.isValid() && settings.isValid());
    QHash<QString, QString> paths;
    paths["%APP"] = makeJavaScriptApp(tmp.filePath("single"), "alpha");
    paths["%BROKEN"] = makeApp(tmp.filePath("single"), "broken", "{\"app\": {", {"main.js"});
    paths["%DIR"] = tmp.filePath("batch");
    QVERIFY(!makeUncopyableApp(paths["%DIR"], "failing").isEmpty());
    paths["%MISSING"] = tmp.filePath("missing");
    QString expectedOut = wholeLines(out);
    QString expectedErr = wholeLines(err);
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        arguments.replaceInStrings(it.key(), it.value());
        expectedOut.replace(it.key(), it.value());
        expectedErr.replace(it.key(), it.value());
    }

    QProcess program;
    program.setProcessEnvironment(desktopEnvironment(settings.path()));
    program.start(kestrixProgram(), arguments);
    QVERIFY(program.waitForStarted());

    const QString closer = buildDir() + QStringLiteral("/kestrix_closewindow");
    const QString pid = QString::number(program.processId());
    QByteArray output;
    int boxesClosed = 0;
    bool windowClosed = false;
    QElapsedTimer sinceLastIdle;
    QElapsedTimer overall;
    overall.start();
    while (program.state() != QProcess::NotRunning && overall.elapsed() < 120000) {
        program.waitForFinished(50);
        output += program.readAllStandardOutput();
        // A box waits for the user: close it as a user does.
        if (QProcess::execute(closer, {pid, "dialogs"}) == 0) {
            ++boxesClosed;
            QTest::qWait(200);
            continue;
        }
        if (output.count("idle\n") < idles)
            continue;
        if (!sinceLastIdle.isValid())
            sinceLastIdle.start();
        // Done with its paths: the program either ends by itself or waits in its window.
        if (!windowClosed && sinceLastIdle.elapsed() > 3000
            && QProcess::execute(closer, {pid, "windows"}) == 0) {
            windowClosed = true;
        }
    }
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
        QFAIL("the program did not end");
    }
    output += program.readAllStandardOutput();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(boxesClosed, boxes);
    QCOMPARE(windowClosed, waitsInWindow);
    QCOMPARE(program.exitCode(), exitCode);
    // The batch's working directory has a name of its own for every run.
    const QRegularExpression scratch("\\._packaging-[-0-9a-f]{36}");
    QCOMPARE(QString::fromUtf8(output).replace(scratch, "._packaging-ID"), expectedOut);
    QCOMPARE(QString::fromUtf8(program.readAllStandardError()), expectedErr);
}

// Qt's -platform offscreen runs headless on a desktop: no window and no box, the error on
// standard error, the exit code at once.
void TestDisplayExitCodes::platformOffscreenOnADesktop()
{
    QTemporaryDir tmp;
    QTemporaryDir settings;
    QVERIFY(tmp.isValid() && settings.isValid());
    const QString missing = tmp.filePath("missing");
    ProcessOptions options;
    options.environment = desktopEnvironment(settings.path());
    options.timeoutMs = 60000;
    ProcessResult result =
        runProcess(kestrixProgram(), {"-platform", "offscreen", missing}, options);
    QCOMPARE(result.code(), 1);
    QCOMPARE(QString::fromLocal8Bit(result.err), "No such file or directory: " + missing + "\n");
    QCOMPARE(result.out, QByteArray());

    const QString app = makeJavaScriptApp(tmp.path(), "alpha");
    result = runProcess(kestrixProgram(), {"-verbose", app, "-platform", "offscreen"}, options);
    QCOMPARE(result.code(), 0);
    QCOMPARE(result.out, ("packaging " + app + "\nidle\n").toUtf8());
    QCOMPARE(result.err, QByteArray());
}

int main(int argc, char **argv)
{
    XServer server;
    const QByteArray display = server.start();
    if (display.isEmpty()) {
        std::fprintf(stderr, "Could not start Xvfb for the display test\n");
        return 1;
    }
    qputenv("DISPLAY", display);
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    TestDisplayExitCodes test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_displayexitcodes.moc"
