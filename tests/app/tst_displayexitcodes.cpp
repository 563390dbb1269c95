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

    // %APP a good app, %BROKEN one whose manifest does not parse, %DIR a folder holding a
    // good app and one that fails, %MISSING a path where nothing is.
    QTest::newRow("good app: ends at once") << QStringList{"%APP"} << 1 << 0 << false << 0;
    QTest::newRow("missing path: 1 once the window is closed") << QStringList{"%MISSING"} << 1
                                                               << 1 << true << 1;
    QTest::newRow("broken manifest: 1 once the window is closed") << QStringList{"%BROKEN"}
                                                                  << 1 << 1 << true << 1;
    QTest::newRow("batch with a failing app: 1 at once") << QStringList{"%DIR"} << 1 << 1
                                                         << false << 1;
    QTest::newRow("one good, one missing: 1 at once") << QStringList{"%APP", "%MISSING"} << 2
                                                      << 1 << false << 1;
    QTest::newRow("-stay-open, good app: 0 once closed") << QStringList{"-stay-open", "%APP"}
                                                         << 1 << 0 << true << 0;
    QTest::newRow("-stay-open, missing path: 1 once closed")
        << QStringList{"-stay-open", "%MISSING"} << 1 << 1 << true << 1;
}

void TestDisplayExitCodes::exitCodeWithADisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, idles);
    QFETCH(int, boxes);
    QFETCH(bool, waitsInWindow);
    QFETCH(int, exitCode);

    QTemporaryDir tmp;
    QTemporaryDir settings;
    QVERIFY(tmp.isValid() && settings.isValid());
    const QString app = makeJavaScriptApp(tmp.filePath("single"), "alpha");
    const QString broken = makeApp(tmp.filePath("single"), "broken", "{\"app\": {", {"main.js"});
    QVERIFY(!makeJavaScriptApp(tmp.filePath("batch"), "good").isEmpty());
    QVERIFY(!makeUncopyableApp(tmp.filePath("batch"), "failing").isEmpty());
    arguments.replaceInStrings("%APP", app);
    arguments.replaceInStrings("%BROKEN", broken);
    arguments.replaceInStrings("%DIR", tmp.filePath("batch"));
    arguments.replaceInStrings("%MISSING", tmp.filePath("missing"));
    arguments.prepend("-verbose");

    QProcess program;
    program.setProcessEnvironment(desktopEnvironment(settings.path()));
    program.start(kestrixProgram(), arguments);
    QVERIFY(program.waitForStarted());

    const QString closer = buildDir() + QStringLiteral("/kestrix_closewindow");
    const QString pid = QString::number(program.processId());
    QByteArray out;
    int boxesClosed = 0;
    bool windowClosed = false;
    QElapsedTimer sinceLastIdle;
    QElapsedTimer overall;
    overall.start();
    while (program.state() != QProcess::NotRunning && overall.elapsed() < 120000) {
        program.waitForFinished(50);
        out += program.readAllStandardOutput();
        // A box waits for the user: close it as a user does.
        if (QProcess::execute(closer, {pid, "dialogs"}) == 0) {
            ++boxesClosed;
            QTest::qWait(200);
            continue;
        }
        if (out.count("idle\n") < idles)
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
    out += program.readAllStandardOutput();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(boxesClosed, boxes);
    QCOMPARE(windowClosed, waitsInWindow);
    QCOMPARE(program.exitCode(), exitCode);
    QCOMPARE(QString::fromUtf8(out).count("idle\n"), idles);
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
