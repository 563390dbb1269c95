/*
 * Checks how an app folder's manifest.json becomes a LocalApp of a particular class, or is turned
 * down with a warning and a stated cause. The table-driven test builds one folder per row, runs
 * AppFactory on it, and holds the class, messages and last error against Kestrix::checkApp's
 * verdict on the same folder. The other tests follow what the factory hands to the app:
 * development flag, package path, owner and the attributes still to be loaded. Folders live in a
 * temporary directory declared ahead of the app, so the app is destroyed before its files are
 * swept away.
 */
#include "appfactory.h"
#include "creation.h"
#include "jsonreader.h"
#include "kestrix.h"
#include "localapp.h"
#include "messagecollector.h"
#include "modeltestutil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestAppFactory : public QObject
{
    Q_OBJECT

private slots:
    void createApp_data();
    void createApp();
    void passesFlagsAndOwner();
    void creationIsAlwaysADevelopmentAppInItsOwnDirectory();
    void attributesWaitForLoadAttributes();
};

// Rows fall into two groups: those with an empty class name expect a cause and no app, the others
// expect a class and an empty cause. Rows holding several kind keys at once pin the order of
// precedence, so reordering the factory's tests for those keys shows up here.
void TestAppFactory::createApp_data()
{
    QTest::addColumn<QByteArray>("manifest");     // null: no manifest.json at all
    QTest::addColumn<bool>("manifestIsDirectory");
    QTest::addColumn<QString>("className");       // empty: no app
    QTest::addColumn<QString>("warning");         // %1: manifest path, %2: app directory
    QTest::addColumn<QString>("cause");           // AppFactory::lastError(); %1 as above

    // The placeholders in these texts stay in the table as they are, because the manifest path is
    // known only once createApp() has made its temporary directory.
    const QString open = QStringLiteral(
        "AppFactory failed to create app. Unable to open manifest: %1");
    const QString parse = QStringLiteral(
        "AppFactory failed to create app. Unable to parse manifest: %1");
    const QString missingApp = QStringLiteral(
        "AppFactory failed to create app. Missing manifest key: app");

    QTest::newRow("no manifest") << QByteArray() << false << "" << open
        << QStringLiteral("%1: there is no such file");
    // The null manifest makes makeAppDir() write no file, which leaves the name manifest.json free
    // for the directory that createApp() puts there.
    QTest::newRow("manifest unreadable") << QByteArray() << true << "" << open
        << QStringLiteral("%1 is not a regular file");
    // The reader's message, with the line and column (in characters) where it stopped.
    QTest::newRow("not JSON") << QByteArray("hello") << false << "" << parse
        << QStringLiteral("%1: line 1, column 1: lexical error: invalid char in json text.");
    QTest::newRow("error on a later line")
        << QByteArray("// \xc3\xa9t\xc3\xa9\n{\"app\": {\"title\": \"\xc3\xa9\",, }}") << false << ""
        << parse
        << QStringLiteral("%1: line 2, column 23: parse error: invalid object key (must be a "
                          "string)");
    QTest::newRow("cut short") << QByteArray("{\"app\": {\"title\": \"T\"}\n") << false << ""
        << parse << QStringLiteral("%1: line 2, column 1: parse error: premature EOF");
    // Not zero bytes but a blank and a line break: a text without any JSON value counts as empty.
    QTest::newRow("empty") << QByteArray(" \n") << false << "" << parse
        << QStringLiteral("%1: it is empty");
    QTest::newRow("top-level array") << QByteArray("[1, 2]") << false << "" << parse
        << QStringLiteral("%1: it holds no JSON object");
    // An "app" object without a title is no app, whatever it holds: the key "app" is there.
    QTest::newRow("empty app") << QByteArray(R"({"app": {}})") << false << "" << ""
        << QStringLiteral("%1: its \"app\" object has no \"title\" member, which every app "
                          "needs");
    // An "app" member of the wrong type gets the same fixed warning as a missing one; only the
    // cause tells the two apart.
    QTest::newRow("app is a number") << QByteArray(R"({"app": 5})") << false << "" << missingApp
        << QStringLiteral("%1: its \"app\" member is not an object");
    QTest::newRow("no app") << QByteArray(R"({"other": {}})") << false << "" << missingApp
        << QStringLiteral("%1: it has no \"app\" member");
    QTest::newRow("no kind key") << QByteArray(R"({"app": {"title": "T"}})") << false << ""
                                 << ""
        << QStringLiteral("%1: its \"app\" object names no kind of app (creationType, server, "
                          "appModule with appClass, assembly, runtime or executable)");
    // The presence of the key decides, not its value: a null server still makes a NetworkApp.
    QTest::newRow("server null") << QByteArray(R"({"app": {"title": "T", "server": null}})")
                                 << false << "NetworkApp" << ""
        << QStringLiteral("");
    QTest::newRow("creation first")
        << QByteArray(R"({"app": {"title": "T", "creationType": "c", "server": "s"}})")
        << false << "Creation" << ""
        << QStringLiteral("");
    QTest::newRow("python before mono")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "assembly": "a"}})")
        << false << "PythonQtApp" << ""
        << QStringLiteral("");
    QTest::newRow("network before python")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "server": "s"}})")
        << false << "NetworkApp" << ""
        << QStringLiteral("");
    // Unlike the rows above, appClass is absent here, and appModule by itself does not select
    // PythonQtApp.
    QTest::newRow("module alone") << QByteArray(R"({"app": {"title": "T", "appModule": "m"}})")
                                  << false << "" << ""
        << QStringLiteral("%1: its \"app\" object names no kind of app (creationType, server, "
                          "appModule with appClass, assembly, runtime or executable)");
    QTest::newRow("mono before executable")
        << QByteArray(R"({"app": {"title": "T", "assembly": "a", "executable": "e"}})")
        << false << "MonoApp" << ""
        << QStringLiteral("");
    // A runtime is enough for an ExecutableApp, even with no executable member.
    QTest::newRow("runtime") << QByteArray(R"({"app": {"title": "T", "runtime": "native"}})")
                             << false << "ExecutableApp" << ""
        << QStringLiteral("");
    QTest::newRow("executable without title") << QByteArray(R"({"app": {"executable": "run"}})")
                                              << false << "" << ""
        << QStringLiteral("%1: its \"app\" object has no \"title\" member, which every app "
                          "needs");
    // The second top-level object replaces the first: had the first counted, its server key would
    // have given a NetworkApp.
    QTest::newRow("last of two objects")
        << QByteArray(R"({"app": {"title": "T", "server": "s"}} {"app": {"title": "T",
                                                                           "assembly": "a"}})")
        << false << "MonoApp" << ""
        << QStringLiteral("");
    // The two objects are not merged either, so the title of the first does not make up for its
    // absence in the second.
    QTest::newRow("title only in first of two objects")
        << QByteArray(R"({"app": {"title": "T", "assembly": "a"}} {"app": {"assembly": "a"}})")
        << false << "" << ""
        << QStringLiteral("%1: its \"app\" object has no \"title\" member, which every app "
                          "needs");
    QTest::newRow("comments") << QByteArray("// kind\n{\"app\": {/* */\"title\": \"T\", "
                                            "\"executable\": \"run\"}}")
                              << false << "ExecutableApp" << ""
        << QStringLiteral("");
}

// Builds the row's folder, runs the factory with messages captured, then compares three accounts
// of the outcome: the warnings, lastError() and checkApp().
void TestAppFactory::createApp()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, manifestIsDirectory);
    QFETCH(QString, className);
    QFETCH(QString, warning);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), manifest);
    const QString manifestPath = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    if (manifestIsDirectory)
        QVERIFY(QDir().mkdir(manifestPath));

    // The fixed warning of the failure, then its cause on a line of its own.
    QStringList expectedWarnings;
    // A row may have a cause without a fixed warning, as "empty app" does; then the cause is the
    // single line expected.
    if (!warning.isEmpty()) {
        expectedWarnings << QString(warning).replace(QLatin1String("%1"), manifestPath)
                                            .replace(QLatin1String("%2"), dir.absolutePath());
    }
    cause.replace(QLatin1String("%1"), manifestPath);
    if (!cause.isEmpty())
        expectedWarnings << cause;
    // Declared outside the block so that the app outlives the collector. The message checks sit
    // inside it, before checkApp() runs, and so cover the factory call alone.
    std::unique_ptr<LocalApp> app;
    {
        MessageCollector collector;
        app.reset(AppFactory::createApp(dir, QString(), false, nullptr));
        QCOMPARE(collector.warnings(), expectedWarnings);
        QCOMPARE(collector.otherMessages(), QStringList());
    }
    QCOMPARE(AppFactory::lastError(), cause);
    // The packaging roads judge the folder alike: an app exactly when the factory makes one,
    // of the same kind.
    const QHash<QString, QString> kindOfClass{
        {"Creation", "creation"}, {"NetworkApp", "network"}, {"PythonQtApp", "pythonqt"},
        {"MonoApp", "mono"}, {"ExecutableApp", "executable"}};
    const Kestrix::AppCheck check = Kestrix::checkApp(dir.absolutePath());
    QCOMPARE(check.packaged, !className.isEmpty());
    // For an empty class name the lookup finds nothing and yields an empty string, so a refused
    // folder must also report an empty kind.
    QCOMPARE(check.kind, kindOfClass.value(className));
    if (className.isEmpty()) {
        QVERIFY(!app);
    } else {
        QVERIFY(app);
        QCOMPARE(QString::fromLatin1(app->metaObject()->className()), className);
        QCOMPARE(app->directory().absolutePath(), dir.absolutePath());
        // The Latin-1 conversion matches because the manifests of all rows that yield an app are
        // plain ASCII.
        QCOMPARE(app->getManifest(), QString::fromLatin1(manifest));
    }
}

// One manifest is loaded twice, as a development app and as an unpacked package, so every
// difference in the results comes from the arguments and the folder.
void TestAppFactory::passesFlagsAndOwner()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QByteArray manifest = R"({"app": {"title": "T", "server": "s", "devAppID": 64}})";

    QObject owner;
    const QDir own = makeAppDir(base, QStringLiteral("own"), manifest);
    // The owner deletes this app as its child, hence a QPointer and not a unique_ptr, which would
    // claim it a second time.
    QPointer<LocalApp> development = AppFactory::createApp(own, QString(), true, &owner);
    QVERIFY(development);
    QCOMPARE(development->parent(), &owner);
    // A development app takes its ID from devAppID and requires no vells, while the packaged one
    // below ignores the 64 and is numbered 9 after the folder above "app".
    QCOMPARE(development->appID(), quint32(64));
    QCOMPARE(development->requiredVellCount(), quint8(0));
    QVERIFY(!development->isTemporary());

    const QString package = base.absoluteFilePath(QStringLiteral("p.vellapp"));
    QVERIFY(touchFile(package));
    const QDir unpacked = makeAppDir(base, QStringLiteral("unpack/9/app"), manifest);
    {
        std::unique_ptr<LocalApp> temporary(
            AppFactory::createApp(unpacked, package, false, nullptr));
        QVERIFY(temporary);
        QVERIFY(temporary->isTemporary());
        QCOMPARE(temporary->sourcePath(), package);
        QCOMPARE(temporary->id(), QStringLiteral("9"));
        QCOMPARE(temporary->appID(), quint32(9));
        QCOMPARE(temporary->requiredVellCount(), quint8(3));
    }
    // The block above has ended, so the temporary app is gone, and with it the whole "unpack/9"
    // folder, not just the "app" folder inside.
    QVERIFY(!QFileInfo::exists(base.absoluteFilePath(QStringLiteral("unpack/9"))));
}

// The arguments are those that made a temporary app in the previous test: a package path and no
// development flag. For a creation they must change nothing, since treating its folder as
// temporary would delete the user's work.
void TestAppFactory::creationIsAlwaysADevelopmentAppInItsOwnDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QDir dir = makeAppDir(base, QStringLiteral("unpack/c"),
                                R"({"app": {"title": "T", "creationType": "t", "devAppID": 8}})");
    std::unique_ptr<LocalApp> app(AppFactory::createApp(
        dir, base.absoluteFilePath(QStringLiteral("p.vellapp")), false, nullptr));
    QVERIFY(app);
    auto *creation = qobject_cast<Creation *>(app.get());
    QVERIFY(creation);
    QVERIFY(!creation->isTemporary());
    QCOMPARE(creation->requiredVellCount(), quint8(0));
    // The qualified call runs LocalApp's own appID() whatever Creation may define under that name.
    QCOMPARE(creation->LocalApp::appID(), quint32(8));
    // Destroying the app first is what gives the next check its meaning: a temporary app removes
    // its folder at that point.
    app.reset();
    QVERIFY(QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("manifest.json"))));
}

// The factory picks the class from the manifest but leaves the attributes at their defaults: empty
// texts and a count of 3 for both vell numbers. They change once the caller passes the "app"
// object to loadAttributes().
void TestAppFactory::attributesWaitForLoadAttributes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray manifest = R"({"app": {"title": "Game", "requiredVellCount": 6,
        "optimalVellCount": 9, "description": "D", "executable": "run"}})";
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), manifest);
    std::unique_ptr<LocalApp> app(AppFactory::createApp(dir, QString(), false, nullptr));
    QVERIFY(app);
    QCOMPARE(app->title(), QString());
    QCOMPARE(app->description(), QString());
    QCOMPARE(app->requiredVellCount(), quint8(3));
    QCOMPARE(app->optimalVellCount(), quint8(3));
    QCOMPARE(app->runtime(), QString());

    QVERIFY(app->loadAttributes(
        JsonReader::decode(manifest).value(QStringLiteral("app")).toHash()));
    QCOMPARE(app->title(), QStringLiteral("Game"));
    QCOMPARE(app->requiredVellCount(), quint8(6));
    QCOMPARE(app->optimalVellCount(), quint8(9));
    // The manifest names no runtime; the value follows from its executable member.
    QCOMPARE(app->runtime(), QStringLiteral("executable"));
}

QTEST_GUILESS_MAIN(TestAppFactory)
#include "tst_appfactory.moc"
