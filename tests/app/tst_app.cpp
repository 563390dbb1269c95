/*
 * Runs the App class end to end on small apps written to temporary directories and checks three
 * things after a run: the return value of handleFilePath, the texts carried by statusChanged and
 * error, and the files on disk. A single App object, built in main, serves the whole run, and its
 * mode stays set from one test to the next. The table-driven tests take their rows from a data
 * slot, build the input that a row's keyword names, and compare the outcome with the row's
 * expectations. Two tests go past handleFilePath and call static functions directly:
 * App::isAppDirectory and MainWindow::droppedPath.
 */
#include "app.h"
#include "envguard.h"
#include "currentdirguard.h"
#include "kestrix.h"
#include "mainwindow.h"
#include "testapps.h"
#include "testfiles.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// A test that calls handle() or handleFilePath has to call setMode first, because the App still
// carries the mode that the previous test or table row left behind. Nothing resets it between
// slots.
class TestApp : public QObject
{
    Q_OBJECT

public:
    explicit TestApp(App *app) : m_app(app) {}

private slots:
    // Qt Test calls these slots in the order of their declaration. A slot ending in _data is no
    // test of its own: it fills the table for the slot of the same name without the suffix, which
    // then runs once per row.
    void isAppDirectory_data();
    void isAppDirectory();
    void singleAppRoundTrip_data();
    void singleAppRoundTrip();
    void singleAppFailure_data();
    void singleAppFailure();
    void pythonStepFailureKeepsItsPrefix();
    void pathsByMode_data();
    void pathsByMode();
    void verifyDamagedPackage();
    void batchOverDirectoryOfApps();
    void batchCausesOnSeveralWorkers();
    void relativeAndEmptyPaths();
    void droppedPaths_data();
    void droppedPaths();

private:
    // Runs handleFilePath and collects what the two signals carried.
    bool handle(const QString &path, QStringList *statuses, QStringList *errors);
    // Writes root/name.vellapp from a fresh Python app and removes the app again.
    QString makePackage(const QString &root, const QString &name);

    // Not owned: it points to the App on main's stack, which is built before this object and
    // destroyed after it.
    App *m_app;
};

// Both lists are appended to and not cleared, so a caller that runs several steps clears a list to
// look at one step alone, or leaves it to check all steps so far at once. Several tests do that
// with errors.
bool TestApp::handle(const QString &path, QStringList *statuses, QStringList *errors)
{
    // The spies have to exist before the call, since they record just the signals emitted during
    // their lifetime. They keep the order of emission, which the status comparisons rely on.
    QSignalSpy statusSpy(m_app, &App::statusChanged);
    QSignalSpy errorSpy(m_app, &App::error);
    const bool result = m_app->handleFilePath(path);
    // qAsConst keeps the range-for from detaching the spy's list, which would copy it. Every entry
    // holds the arguments of one emission, and the text is the first of them.
    for (const QList<QVariant> &args : qAsConst(statusSpy))
        statuses->append(args.at(0).toString());
    for (const QList<QVariant> &args : qAsConst(errorSpy))
        errors->append(args.at(0).toString());
    return result;
}

// Works with an engine of its own, so m_app's mode and signals stay out of the preparation. The
// result of package() is not looked at here; a caller notices a missing package when it uses the
// returned path. With the app removed, files that appear later under root/name must come from
// unpackaging.
QString TestApp::makePackage(const QString &root, const QString &name)
{
    const QString dir = makePythonApp(root, name);
    Kestrix engine;
    engine.package(QDir(dir));
    Kestrix::removeDir(dir);
    return QDir(root).absoluteFilePath(name + ".vellapp");
}

void TestApp::isAppDirectory_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("expected");

    // The content "not even json" still counts as an app, and so does a directory called
    // manifest.json: the answer depends on an entry of that name directly in the directory, not on
    // what it holds. Broken manifests come to light when the app is loaded, see singleAppFailure.
    QTest::newRow("manifest file") << "file" << true;
    QTest::newRow("manifest is a directory") << "dir" << true;
    QTest::newRow("no manifest") << "none" << false;
    QTest::newRow("manifest in a subdirectory only") << "nested" << false;
    QTest::newRow("directory missing") << "missing" << false;
}

void TestApp::isAppDirectory()
{
    QFETCH(QString, layout);
    QFETCH(bool, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("app");
    if (layout != "missing")
        QVERIFY(QDir().mkpath(app));
    if (layout == "file")
        QVERIFY(writeFile(app + "/manifest.json", "not even json"));
    else if (layout == "dir")
        QVERIFY(QDir().mkpath(app + "/manifest.json"));
    else if (layout == "nested")
        QVERIFY(writeFile(app + "/sub/manifest.json", pythonManifest()));

    QCOMPARE(App::isAppDirectory(QDir(app)), expected);
}

void TestApp::singleAppRoundTrip_data()
{
    QTest::addColumn<bool>("python");
    QTest::newRow("pythonqt app") << true;
    QTest::newRow("javascript app") << false;
}

// Packages an app, then unpackages the result twice, for the runtime and for editing. The source
// directory is moved to "original" in between, so that cube.vellapp unpacks to an empty place and
// the moved files can serve as the reference for the final comparison byte by byte.
void TestApp::singleAppRoundTrip()
{
    QFETCH(bool, python);
    m_app->setMode(App::NormalMode);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = python ? makePythonApp(tmp.path(), "cube") : makeJavaScriptApp(tmp.path(), "cube");
    const QStringList sources = filesBelow(dir);

    QStringList statuses, errors;
    QVERIFY(handle(dir, &statuses, &errors));
    QCOMPARE(statuses, QStringList() << "packaging " + dir << "idle");
    QCOMPARE(errors, QStringList());
    QCOMPARE(filesBelow(dir), sources); // the app itself is never touched
    const QString package = tmp.filePath("cube.vellapp");
    QVERIFY(QFileInfo(package).isFile());

    // Read the package back for the runtime: Python sources must be stored encrypted.
    QVERIFY(QDir(dir).rename(dir, tmp.filePath("original")));
    m_app->setMode(App::UnpackageForRuntimeMode);
    statuses.clear();
    QVERIFY(handle(package, &statuses, &errors));
    QCOMPARE(statuses, QStringList() << "unpackaging " + package << "idle");
    // The lists are compared in order, and changing the suffix does not disturb it: "main.epy"
    // still sorts before "manifest.json", as "main.py" did. For the JavaScript app the names stay
    // as they are.
    QStringList stored = sources;
    if (python)
        stored.replaceInStrings(QRegularExpression("\\.py$"), ".epy");
    QCOMPARE(filesBelow(dir), stored);
    // The runtime files have to go before the second unpackaging, or the .epy files could still be
    // lying beside the .py files when the list is compared with sources.
    QVERIFY(Kestrix::removeDir(dir));

    // And for editing: the very same files come back.
    m_app->setMode(App::NormalMode);
    statuses.clear();
    QVERIFY(handle(package, &statuses, &errors));
    // errors was not cleared since the start, so this covers all three runs.
    QCOMPARE(errors, QStringList());
    QCOMPARE(filesBelow(dir), sources);
    for (const QString &source : sources)
        QCOMPARE(readFile(dir + '/' + source), readFile(tmp.filePath("original/" + source)));
}

void TestApp::singleAppFailure_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");

    // This text already carries "Error: " when it goes through error(), and the status repeats it
    // unchanged. The copy failure is different: error() carries the bare text and the status puts
    // "Error: " in front. Hence the separate columns for status and error.
    const QString loadFailure = "Error: Failed to load app.  Check manifest.json.";
    QTest::newRow("manifest names no kind") << "nokind" << loadFailure << loadFailure;
    QTest::newRow("manifest is no json") << "nojson" << loadFailure << loadFailure;
    QTest::newRow("copy step fails") << "uncopyable" << "Error: Failed to copy directory."
                                     << "Failed to copy directory.";
}

void TestApp::singleAppFailure()
{
    QFETCH(QString, kind);
    QFETCH(QString, status);
    QFETCH(QString, error);
    m_app->setMode(App::NormalMode);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString dir;
    if (kind == "nokind") {
        dir = makeApp(tmp.path(), "app", "{\"app\": {\"title\": \"T\"}}", QStringList());
    } else if (kind == "nojson") {
        dir = makeApp(tmp.path(), "app", "hello", QStringList());
        // The expected warning must be announced before the run that causes it. It also works as a
        // check, because Qt Test fails the test when an announced message does not arrive.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Unable to parse manifest: .*manifest\\.json"));
    } else {
        dir = makeUncopyableApp(tmp.path(), "app");
    }

    QStringList statuses, errors;
    QVERIFY(!handle(dir, &statuses, &errors));
    // A failed run still ends with "idle", after the error, so whoever watches the status sees the
    // end of the work in either case.
    QCOMPARE(statuses, QStringList() << "packaging " + dir << status << "idle");
    QCOMPARE(errors, QStringList() << error);
    QVERIFY(!QFileInfo::exists(tmp.filePath("app.vellapp")));
}

void TestApp::pythonStepFailureKeepsItsPrefix()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = makePythonApp(tmp.path(), "cube");

    QStringList statuses, errors;
    {
        // The block ends the guard's life right after the failing run, so the bad key is in force
        // for that call alone.
        EnvGuard key("KESTRIX_CIPHER_KEY", "not a key");
        QVERIFY(!handle(dir, &statuses, &errors));
    }
    // The Python step's text already begins with "Error: ", and the status adds another.
    QCOMPARE(errors.size(), 1);
    // The message has to name the variable, so that the user knows what to correct, but must not
    // show its value, which would put a key into logs and windows.
    QVERIFY2(errors.at(0).startsWith("Error: "), qPrintable(errors.at(0)));
    QVERIFY2(errors.at(0).contains("KESTRIX_CIPHER_KEY"), qPrintable(errors.at(0)));
    QVERIFY2(!errors.at(0).contains("not a key"), qPrintable(errors.at(0)));
    QCOMPARE(statuses, QStringList() << "packaging " + dir << "Error: " + errors.at(0) << "idle");
    QVERIFY(!QFileInfo::exists(tmp.filePath("cube.vellapp")));
    QCOMPARE(filesBelow(dir), QStringList() << "lib/util.py" << "main.py" << "manifest.json"
                                            << "sounds/beep.wav");
}

// A row gives the mode, a keyword for the input that pathsByMode builds, the return value, the
// statuses in order and the files left below the temporary directory. "%P" stands for the path
// handed to handle(), which is not known before the row runs. The mode travels as int, a type that
// needs no meta-type declaration.
void TestApp::pathsByMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QStringList>("files");

    const QStringList app = pythonAppFiles("pong", false);
    const QStringList appEncrypted = pythonAppFiles("pong", true);
    const QStringList packaged = app + QStringList{"pong.vellapp"};

    QTest::newRow("normal: app directory") << int(App::NormalMode) << "app" << true
        << QStringList{"packaging %P", "idle"} << packaged;
    QTest::newRow("normal: package") << int(App::NormalMode) << "package" << true
        << QStringList{"unpackaging %P", "idle"} << packaged;
    QTest::newRow("normal: package in capitals") << int(App::NormalMode) << "PACKAGE" << true
        << QStringList{"unpackaging %P", "idle"} << (app + QStringList{"pong.VELLAPP"});
    // A file that the mode has no use for gives false and a plain "idle" without any error, unlike
    // a missing path, which is reported. The same holds for "other" in the py-only and list modes.
    QTest::newRow("normal: .py file") << int(App::NormalMode) << "py" << false
        << QStringList{"idle"} << QStringList{"main.py"};
    QTest::newRow("normal: other file") << int(App::NormalMode) << "other" << false
        << QStringList{"idle"} << QStringList{"notes.txt"};
    QTest::newRow("normal: missing path") << int(App::NormalMode) << "missing" << false
        << QStringList{"Error: No such file or directory: %P", "idle"} << QStringList();

    QTest::newRow("runtime: app directory") << int(App::UnpackageForRuntimeMode) << "app" << true
        << QStringList{"packaging %P", "idle"} << packaged;
    QTest::newRow("runtime: package") << int(App::UnpackageForRuntimeMode) << "package" << true
        << QStringList{"unpackaging %P", "idle"} << (appEncrypted + QStringList{"pong.vellapp"});

    QTest::newRow("py-only: app directory") << int(App::PyFilesOnlyMode) << "app" << true
        << QStringList{"encrypting py files in %P", "idle"} << appEncrypted;
    QTest::newRow("py-only: package") << int(App::PyFilesOnlyMode) << "package" << true
        << QStringList{"unpackaging %P", "idle"} << packaged;
    QTest::newRow("py-only: .py file") << int(App::PyFilesOnlyMode) << "py" << true
        << QStringList{"encrypting py file %P", "idle"} << QStringList{"main.epy"};
    // Upper case matters differently for the two suffixes: .VELLAPP is accepted as a package,
    // while .PY is left alone even in the mode that encrypts .py files.
    QTest::newRow("py-only: .PY file") << int(App::PyFilesOnlyMode) << "PY" << false
        << QStringList{"idle"} << QStringList{"MAIN.PY"};
    QTest::newRow("py-only: other file") << int(App::PyFilesOnlyMode) << "other" << false
        << QStringList{"idle"} << QStringList{"notes.txt"};
    QTest::newRow("py-only: missing path") << int(App::PyFilesOnlyMode) << "missing" << false
        << QStringList{"Error: No such file or directory: %P", "idle"} << QStringList();

    QTest::newRow("verify: app directory") << int(App::VerifyMode) << "app" << false
        << QStringList{"Error: No package found below %P", "idle"} << app;
    // Here the path is a directory, so the status names the package found in it and not the path
    // that was given. The rows for listing a directory and for checking a directory of apps follow
    // the same pattern.
    QTest::newRow("verify: directory with a package") << int(App::VerifyMode) << "packages"
        << true << QStringList{"verifying %P/pong.vellapp", "idle"}
        << QStringList{"pong.vellapp"};
    QTest::newRow("verify: missing path") << int(App::VerifyMode) << "missing" << false
        << QStringList{"Error: No such file or directory: %P", "idle"} << QStringList();
    QTest::newRow("verify: package") << int(App::VerifyMode) << "package" << true
        << QStringList{"verifying %P", "idle"} << QStringList{"pong.vellapp"};
    QTest::newRow("verify: package in capitals") << int(App::VerifyMode) << "PACKAGE" << true
        << QStringList{"verifying %P", "idle"} << QStringList{"pong.VELLAPP"};

    // Looking writes nothing: the files stay exactly as they were.
    QTest::newRow("list: package") << int(App::ListMode) << "package" << true
        << QStringList{"listing %P", "idle"} << QStringList{"pong.vellapp"};
    QTest::newRow("list: directory with a package") << int(App::ListMode) << "packages"
        << true << QStringList{"listing %P/pong.vellapp", "idle"}
        << QStringList{"pong.vellapp"};
    QTest::newRow("list: app directory") << int(App::ListMode) << "app" << false
        << QStringList{"Error: No package found below %P", "idle"} << app;
    QTest::newRow("list: other file") << int(App::ListMode) << "other" << false
        << QStringList{"idle"} << QStringList{"notes.txt"};
    QTest::newRow("check: app directory") << int(App::CheckMode) << "app" << true
        << QStringList{"checking %P", "idle"} << app;
    QTest::newRow("check: directory of apps") << int(App::CheckMode) << "apps" << true
        << QStringList{"checking %P/pong", "idle"} << app;
    // A package is refused with an error in this mode, where listing an unsuitable file just ends
    // with "idle".
    QTest::newRow("check: package") << int(App::CheckMode) << "package" << false
        << QStringList{"Error: Not an app folder: %P", "idle"} << QStringList{"pong.vellapp"};
    QTest::newRow("check: missing path") << int(App::CheckMode) << "missing" << false
        << QStringList{"Error: No such file or directory: %P", "idle"} << QStringList();
}

void TestApp::pathsByMode()
{
    QFETCH(int, mode);
    QFETCH(QString, kind);
    QFETCH(bool, result);
    QFETCH(QStringList, statuses);
    QFETCH(QStringList, files);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString path;
    if (kind == "app") {
        path = makePythonApp(tmp.path(), "pong");
    } else if (kind == "package") {
        path = makePackage(tmp.path(), "pong");
    } else if (kind == "packages") {
        makePackage(tmp.path(), "pong");
        path = tmp.path();
    } else if (kind == "apps") {
        makePythonApp(tmp.path(), "pong");
        path = tmp.path();
    } else if (kind == "PACKAGE") {
        path = tmp.filePath("pong.VELLAPP");
        QVERIFY(QFile::rename(makePackage(tmp.path(), "pong"), path));
    } else if (kind == "py" || kind == "PY") {
        path = tmp.filePath(kind == "py" ? "main.py" : "MAIN.PY");
        // The content is the file's own name and a newline, because the decryption check at the
        // end expects exactly that of every .py file.
        QVERIFY(writeFile(path, "main.py\n"));
    } else if (kind == "other") {
        path = tmp.filePath("notes.txt");
        QVERIFY(writeFile(path, "notes"));
    } else {
        // Nothing is created here: this branch serves "missing", and a misspelt keyword in the
        // table would end up here too.
        path = tmp.filePath("nothing");
    }

    m_app->setMode(mode);
    QStringList gotStatuses, errors;
    QCOMPARE(handle(path, &gotStatuses, &errors), result);
    // QFETCH made local copies, so filling in the path leaves the table untouched.
    statuses.replaceInStrings("%P", path);
    QCOMPARE(gotStatuses, statuses);
    // Each failure's status is "Error: " and the text that went through error().
    QStringList expectedErrors;
    // The prefix "Error: " is 7 characters long, so "Error: Not an app folder: X" yields "Not an
    // app folder: X". Rows without such a status thereby demand that error() was not emitted at
    // all.
    for (const QString &status : qAsConst(statuses)) {
        if (status.startsWith("Error: "))
            expectedErrors << status.mid(7);
    }
    QCOMPARE(errors, expectedErrors);
    // The rows append the package at the end, but filesBelow gives sorted names. As '.' comes
    // before '/', "pong.vellapp" belongs in front of "pong/main.py".
    files.sort();
    QCOMPARE(filesBelow(tmp.path()), files);

    // Whatever was encrypted decrypts to the source it came from.
    if (!files.filter(".epy").isEmpty()) {
        Kestrix engine;
        engine.decryptPyFiles(tmp.path());
        // The pattern needs a dot right before "py", so "main.epy" does not match and encrypted
        // files are not counted as decrypted ones.
        const QStringList decrypted = filesBelow(tmp.path()).filter(QRegularExpression("\\.py$"));
        // Without this count the loop below would pass on an empty list, even if nothing had been
        // decrypted.
        QCOMPARE(decrypted.size(), files.filter(".epy").size());
        for (const QString &file : decrypted) {
            QString relative = file;
            // "pong/lib/util.py" becomes "lib/util.py", and the file must then hold "lib/util.py"
            // and a newline. A single main.py has no such prefix and is compared under its full
            // name.
            relative.remove(QRegularExpression("^pong/"));
            QCOMPARE(readFile(tmp.filePath(file)), relative.toUtf8() + "\n");
        }
    }
}

void TestApp::verifyDamagedPackage()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString package = makePackage(tmp.path(), "pong");
    QFile file(package);
    // Cutting 5 bytes off the end leaves a file that still has the right name and most of its
    // content, so the failure must come from reading it and not from looking it up.
    QVERIFY(file.resize(file.size() - 5));

    m_app->setMode(App::VerifyMode);
    // The error text says why, once: no warning repeats it.
    QStringList statuses, errors;
    QVERIFY(!handle(package, &statuses, &errors));
    const QString reason = "Could not decrypt " + package;
    QCOMPARE(errors, QStringList() << reason);
    QCOMPARE(statuses, QStringList() << "verifying " + package << "Error: " + reason << "idle");
    // Nothing is left behind, and the package stays as it was.
    QCOMPARE(filesBelow(tmp.path()), QStringList() << "pong.vellapp");
    // This listing includes directories and names that begin with a dot, so a forgotten working
    // directory shows up even if it is empty.
    QVERIFY(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            == QStringList() << "pong.vellapp");
}

// Four apps are to be tried: pong, clock.v2, broken and the one two levels down. Directories whose
// names begin with '_' or '.' are passed over at any depth shown here, and so is the link:
// following it would package "nested" a second time as linked/deeper/nested.
void TestApp::batchOverDirectoryOfApps()
{
    m_app->setMode(App::NormalMode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const QString pong = makePythonApp(root, "pong");
    const QString clock = makeJavaScriptApp(root, "clock.v2");
    const QString broken = makeUncopyableApp(root, "broken");
    const QString nested = makePythonApp(root + "/more/deeper", "nested");
    makePythonApp(root + "/_drafts", "draft");
    makePythonApp(root + "/.hidden", "secret");
    makePythonApp(root + "/plain/_skipped", "inner");
    QVERIFY(QFile::link(root + "/more", root + "/linked"));

    QStringList statuses, errors;
    // The batch answers true although one of its apps fails; the failure shows in the signals
    // alone.
    QVERIFY(handle(root, &statuses, &errors));

    // The working directory has a name of its own for every run.
    QCOMPARE(errors.size(), 1);
    const QString failure = errors.first();
    // The name holds 36 characters of hex digits and hyphens that differ from run to run, so the
    // text is matched and not compared. root is escaped because a temporary path may contain
    // characters with a meaning in a pattern.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                 QRegularExpression::escape("Could not copy source to working copy at " + root)
                 + "/\\._packaging-[-0-9a-f]{36}/broken"))
                 .match(failure)
                 .hasMatch(),
             qPrintable(failure));
    QCOMPARE(statuses.last(), QString("idle"));
    const int failed = statuses.indexOf("Error: " + failure);
    // Must be above 0, not just found: the next line reads the entry before it.
    QVERIFY(failed > 0);
    QCOMPARE(statuses.at(failed - 1), "packaging " + broken);
    QStringList packaging = statuses;
    // What remains after the error and the final "idle" are gone is one line per app. They are
    // sorted because the order in which the apps are taken up is not part of the check.
    packaging.removeAt(failed);
    packaging.removeLast();
    packaging.sort();
    QCOMPARE(packaging, QStringList() << "packaging " + broken << "packaging " + clock
                                      << "packaging " + nested << "packaging " + pong);

    // The engine names packages after the whole directory name.
    const QStringList packages = filesBelow(root).filter(QRegularExpression("\\.vellapp$"));
    // "clock.v2" keeps its ".v2"; cutting at the last dot as if it were a suffix would give
    // clock.vellapp. The broken app has no package.
    QCOMPARE(packages, QStringList() << "clock.v2.vellapp" << "more/deeper/nested.vellapp"
                                     << "pong.vellapp");
}

void TestApp::batchCausesOnSeveralWorkers()
{
    // Several apps fail at once on their workers; each error's cause is still the warning of
    // its own app, and nothing else.
    m_app->setMode(App::NormalMode);
    const EnvGuard jobs("KESTRIX_JOBS", "4");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const QString big = makeJavaScriptApp(root, "big");
    // The fixed seed makes the data the same on every run. Eight files of 1 << 20 = 1048576 bytes
    // give this app 8 MiB to package while the small ones fail.
    QRandomGenerator random(9);
    for (int i = 0; i < 8; ++i)
        QVERIFY(writeFile(big + QString("/data/%1.bin").arg(i), randomBytes(1 << 20, random)));
    const QStringList broken{"broken1", "broken2", "broken3", "broken4"};
    for (const QString &name : broken)
        QVERIFY(!makeUncopyableApp(root, name).isEmpty());

    QStringList errors, causes;
    const QMetaObject::Connection connection =
        connect(m_app, &App::error, this, [&](const QString &text) {
            errors << text;
            // The cause is read during delivery of the signal, so it lands at the same index as
            // its text and the two can be compared pairwise below.
            causes << m_app->errorCause();
        });
    QVERIFY(m_app->handleFilePath(root));
    // The lambda refers to this function's local lists, while m_app and this live on. Left
    // connected, an error in a later test would write into lists that no longer exist.
    disconnect(connection);

    QCOMPARE(errors.size(), broken.size());
    for (int i = 0; i < errors.size(); ++i) {
        // The error text is treated as a path here: it ends in ".../broken2", so fileName() gives
        // "broken2".
        const QString name = QFileInfo(errors.at(i)).fileName();
        QVERIFY2(broken.contains(name), qPrintable(errors.at(i)));
        QCOMPARE(causes.at(i), QStringLiteral("Could not copy %1/%2/loop: it leads back to "
                                              "%1/%2, which is being copied")
                                   .arg(root, name));
    }
    QVERIFY(QFileInfo(root + "/big.vellapp").isFile());
}

void TestApp::relativeAndEmptyPaths()
{
    m_app->setMode(App::NormalMode);
    // The working directory belongs to the whole process, and the tests that follow share it.
    CurrentDirGuard guard;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString pong = makePythonApp(tmp.path(), "pong");
    QVERIFY(QDir::setCurrent(tmp.path()));

    // A relative path that exists is used as it is given.
    QStringList statuses, errors;
    QVERIFY(handle("pong", &statuses, &errors));
    QCOMPARE(statuses, QStringList() << "packaging pong" << "idle");
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
    // Removed so that the same check after the next run proves a new package and does not find
    // this one. The step after that does the same.
    QVERIFY(QFile::remove(tmp.filePath("pong.vellapp")));

    // An empty path is joined to the working directory and names it: here an app.
    QVERIFY(QDir::setCurrent(pong));
    statuses.clear();
    QVERIFY(handle("", &statuses, &errors));
    // Joining an empty path leaves a slash at the end, and the status shows it. The package still
    // goes beside the app, into tmp, and not inside it.
    QCOMPARE(statuses, QStringList() << "packaging " + QDir::currentPath() + "/" << "idle");
    QCOMPARE(errors, QStringList());
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());
    QVERIFY(QFile::remove(tmp.filePath("pong.vellapp")));

    // And here a directory of apps, searched as a batch.
    QVERIFY(QDir::setCurrent(tmp.path()));
    statuses.clear();
    QVERIFY(handle("", &statuses, &errors));
    QCOMPARE(statuses, QStringList() << "packaging " + pong << "idle");
    QVERIFY(QFileInfo(tmp.filePath("pong.vellapp")).isFile());

    // A relative path that exists nowhere is reported as it was given.
    statuses.clear();
    QVERIFY(!handle("no-such-app", &statuses, &errors));
    QCOMPARE(statuses, QStringList() << "Error: No such file or directory: no-such-app"
                                     << "idle");
    // errors has collected since the first step, so a single entry also shows that the batch above
    // raised none.
    QCOMPARE(errors, QStringList() << "No such file or directory: no-such-app");
}

void TestApp::droppedPaths_data()
{
    // "%1" is an existing directory whose name holds a blank; an empty result: ignored.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("file URL") << "file://%1" << "%1";
    QTest::newRow("file URL with localhost") << "file://localhost%1" << "%1";
    QTest::newRow("localhost in capitals") << "file://LOCALHOST%1" << "%1";
    // Same template as the first row; droppedPaths recognises this row by its name and writes the
    // blank as %20. Renaming the row would turn it into a copy of the first.
    QTest::newRow("escaped blank") << "file://%1" << "%1";
    QTest::newRow("file: alone") << "file:" << "";
    QTest::newRow("file:// alone") << "file://" << "";
    QTest::newRow("localhost without a path") << "file://localhost" << "";
    // droppedPaths creates a directory "apps" and makes its parent the working directory, so this
    // would name something real if it were resolved. It must be ignored all the same.
    QTest::newRow("relative path") << "file:apps" << "";
    QTest::newRow("another machine") << "file://fileserver%1" << "";
    QTest::newRow("nothing there") << "file://%1/missing" << "";
    QTest::newRow("web address") << "https://apps.kestrix.example%1" << "";
    QTest::newRow("empty URL") << "" << "";
}

void TestApp::droppedPaths()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("dropped apps"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("apps"))));
    const CurrentDirGuard guard;
    QVERIFY(QDir::setCurrent(tmp.path()));

    QString text = url;
    text.replace(QLatin1String("%1"), QTest::currentDataTag() == QByteArray("escaped blank")
                                          ? QString(dir).replace(' ', "%20")
                                          : dir);
    // The expected path always has the real blank, so the escaped row also checks the decoding. An
    // empty expectation contains no "%1" and stays empty.
    QCOMPARE(MainWindow::droppedPath(QUrl(text)), QString(expected).replace("%1", dir));
}

int main(int argc, char **argv)
{
    // Qt chooses its platform plugin when the application object is constructed, so the variable
    // has to be set before that. A value from outside wins, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    App app(argc, argv);
    TestApp test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"
