/*
 * Checks LocalApp from the outside: which manifests let an app be built, how its identifier, paths
 * and counts are derived, when it signals changes, and what its destructor removes. TestApp makes
 * the class concrete, and the tests that need an app build one in a temporary directory through
 * makeAppDir(). Construction only validates the manifest and sets defaults; the attributes arrive
 * when a test passes decoded JSON to loadAttributes(). Automatic identifiers come from a counter
 * shared by the whole process, so main() can also run the program as a child that prints the first
 * two and exits without running a test.
 */
#include "appfactory.h"
#include "currentdirguard.h"
#include "immutableentries.h"
#include "jsonreader.h"
#include "kestrix.h"
#include "localapp.h"
#include "modeltestutil.h"
#include "processrunner.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The smallest concrete app; editable on request, so that the guarded setters can act.
class TestApp : public LocalApp
{
public:
    // An empty sourcePath gives an app that lives in its own directory. With a source path the app
    // is temporary, and its destructor deletes the parent of dir, so pass one only where that
    // parent may go.
    TestApp(const QDir &dir, const QString &sourcePath = QString(), bool developmentApp = false,
            bool editable = false)
        : LocalApp(dir, sourcePath, developmentApp, nullptr), m_editable(editable)
    {
    }

    QString runtime() const override { return QStringLiteral("test"); }
    bool isEditable() const override { return m_editable; }

private:
    // Fixed for the life of the object. It is set after the LocalApp constructor has finished, and
    // virtual calls made during that constructor would not reach TestApp anyway.
    bool m_editable;
};

// The least a manifest needs to be accepted. Construction does not store the title, so title()
// stays empty until loadAttributes() is called.
const QByteArray TitleOnly = R"({"app": {"title": "T"}})";

// Returns the hash of the top-level JSON object, not of its "app" member. Callers that decode a
// whole manifest take "app" out themselves; the others pass bare attributes.
QVariantHash appObject(const QByteArray &json)
{
    return JsonReader::decode(json);
}

// Run as a process of its own: the first two apps of a process, in directories alpha and
// beta, get the automatic identifiers printed on standard output.
int printFirstAutomaticIdentifiers(const QString &base)
{
    // Declaration order is construction order, so alpha draws 0 and beta draws 1. Both directories
    // must already hold a manifest, or the constructor throws.
    TestApp alpha(QDir(base + QStringLiteral("/alpha")));
    TestApp beta(QDir(base + QStringLiteral("/beta")));
    // The stream is a temporary, so it is flushed when the statement ends, before the process
    // exits.
    QTextStream(stdout) << alpha.appID() << ' ' << beta.appID() << '\n';
    return 0;
}

// When this environment variable is not empty, main() runs as the child process and takes the
// value as the base directory. Empty and unset mean the same.
const char *const FirstIdsVariable = "KESTRIX_TEST_FIRST_IDS_BASE";

} // namespace

// Qt Test calls the private slots in the order declared here and runs a test once per row of the
// slot of the same name ending in _data. No members are kept between tests; what does carry over
// within the process is the counter of automatic identifiers.
class TestLocalApp : public QObject
{
    Q_OBJECT

private slots:
    void constructionFailures_data();
    void constructionFailures();
    void manifestsAtABoundedCost_data();
    void manifestsAtABoundedCost();
    void manifestsThatLoad_data();
    void manifestsThatLoad();
    void identifiers_data();
    void identifiers();
    void automaticIdentifiersCountUp();
    void firstAutomaticIdentifiersOfAProcess();
    void manifestReads_data();
    void manifestReads();
    void temporaryApp();
    void temporaryAppRemovalFailure();
    void soundsOnConstruction();
    void propertyLayout();
    void invokableMethodLayout();
    void propertiesThroughMetaObject();
    void countPropertiesKeepLowByte_data();
    void countPropertiesKeepLowByte();
    void invokableMethods();
    void guardedSetters();
    void coalescing_data();
    void coalescing();
    void loadAttributes();
    void loadAttributesConversions_data();
    void loadAttributesConversions();
    void loadAttributesWithoutTitle();
    void loadAttributesAppendsHandledTypes();
    void pathsInsideAppDirectory_data();
    void pathsInsideAppDirectory();
    void urlEncodedPath_data();
    void urlEncodedPath();
    void urlEncodedRelativePath();
};

// A null QByteArray means that no manifest file is written, while an empty one means a file of
// zero bytes; the two fail differently. messageStart is the text that comes before the manifest
// path, and it is left empty where formatError selects the message about the directory instead.
void TestLocalApp::constructionFailures_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("manifestIsDirectory");
    QTest::addColumn<QString>("messageStart");
    QTest::addColumn<bool>("formatError");

    const QString parse = QStringLiteral("Could not parse manifest: ");
    const QString title = QStringLiteral("Could read 'title' from manifest: ");
    QTest::newRow("no manifest") << QByteArray() << false << QString() << true;
    // The manifest is null here so that the name manifest.json is free for the directory the test
    // creates.
    QTest::newRow("unreadable manifest") << QByteArray() << true
                                         << QStringLiteral("Could not open manifest: ") << false;
    QTest::newRow("not JSON") << QByteArray("hello") << false << parse << false;
    QTest::newRow("empty file") << QByteArray("") << false << parse << false;
    QTest::newRow("truncated") << QByteArray(R"({"app": {"title": "T")") << false << parse
                               << false;
    QTest::newRow("top-level array") << QByteArray(R"([{"app": {"title": "T"}}])") << false
                                     << parse << false;
    // Unquoted keys and a function call are not JSON. If the text were evaluated as a script, it
    // would create a file called x, which the test looks for afterwards.
    QTest::newRow("JavaScript instead of JSON")
        << QByteArray(R"({"app": {title: "T", run: require('child_process').exec('touch x')}})")
        << false << parse << false;
    QTest::newRow("app without title") << QByteArray(R"({"app": {"description": "d"}})")
                                       << false << title << false;
    // A title is looked up inside an object, so an "app" that is a mere string counts as having
    // none, even when its text is "title".
    QTest::newRow("app not an object") << QByteArray(R"({"app": "title"})") << false << title
                                       << false;
    QTest::newRow("title outside app") << QByteArray(R"({"title": "T", "other": {}})") << false
                                       << title << false;
    // With several top-level objects in a row the last one counts, and here that one has no title.
    // The opposite order loads, as a row of manifestsThatLoad_data() shows.
    QTest::newRow("title only in first of two objects")
        << QByteArray(R"({"app": {"title": "T"}} {"app": {"description": "d"}})") << false
        << title << false;
}

// Builds an app from the row's manifest and expects one of two exception types. formatError tells
// which: the handler of the other type fails the row with the message it received. Both types
// carry the code -2, so only type and message tell the failures apart.
void TestLocalApp::constructionFailures()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, manifestIsDirectory);
    QFETCH(QString, messageStart);
    QFETCH(bool, formatError);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), manifest);
    const QString manifestPath = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    if (manifestIsDirectory)
        QVERIFY(QDir().mkdir(manifestPath));

    // A format error names the app directory in quotes, while a load error ends with the path of
    // the manifest file.
    const QString expected = formatError
        ? QLatin1Char('"') + dir.absolutePath() + "\" does not appear to a Mirvex cube app."
        : messageStart + manifestPath;
    try {
        TestApp app(dir);
        QFAIL("construction did not throw");
    } catch (const LocalApp::AppFormatException &e) {
        QVERIFY2(formatError, qPrintable(e.message()));
        QCOMPARE(e.message(), expected);
        QCOMPARE(e.code(), -2);
    } catch (const LocalApp::AppLoadException &e) {
        QVERIFY2(!formatError, qPrintable(e.message()));
        QCOMPARE(e.message(), expected);
        QCOMPARE(e.code(), -2);
    }
    // Nothing in the manifest ran.
    QVERIFY(!QFileInfo::exists(dir.absoluteFilePath(QStringLiteral("x"))));
    // A command started by the manifest could have run in the current directory rather than in the
    // app directory, so both places are checked.
    QVERIFY(!QFileInfo::exists(QStringLiteral("x")));
}

// What stands at manifest.json in manifestsAtABoundedCost().
enum HostileManifest {
    // Opening a FIFO for reading normally blocks until a writer turns up, and none ever does here.
    ManifestFifo,
    ManifestLinkToFifo,
    // The device reports a size of 0 yet its data never ends, so a limit that trusts the reported
    // size would not stop the read.
    ManifestLinkToDevZero,
    ManifestLinkToDirectory,
    ManifestOneByteTooLarge,
    ManifestExactlySixteenMiB,
    // The brackets are never closed, so this text is invalid at whatever depth a parser gives up.
    ManifestDeepOpen,
    // This text is well-formed JSON, so only a limit on the depth can make it fail to parse.
    ManifestDeepClosed
};

// A manifest costs at most 16 MiB to read and a bounded depth to decode, and nothing named
// manifest.json can make loading wait: app loading, the app factory and the language probe
// all take a manifest that is not a regular file, or is too large, as one that cannot be
// opened, and a deeply nested one as one that does not parse.
void TestLocalApp::manifestsAtABoundedCost_data()
{
    // The enum travels through the table as an int, which needs no meta-type declaration.
    QTest::addColumn<int>("manifest");
    QTest::addColumn<QString>("message");        // of LocalApp; %1: manifest path. Null: loads
    QTest::addColumn<QString>("factoryWarning"); // %1: manifest path

    const QString open = QStringLiteral("Could not open manifest: %1");
    const QString parse = QStringLiteral("Could not parse manifest: %1");
    const QString factoryOpen =
        QStringLiteral("AppFactory failed to create app. Unable to open manifest: %1");
    const QString factoryParse =
        QStringLiteral("AppFactory failed to create app. Unable to parse manifest: %1");
    QTest::newRow("FIFO without a writer") << int(ManifestFifo) << open << factoryOpen;
    QTest::newRow("link to a FIFO") << int(ManifestLinkToFifo) << open << factoryOpen;
    QTest::newRow("link to /dev/zero") << int(ManifestLinkToDevZero) << open << factoryOpen;
    QTest::newRow("link to a directory") << int(ManifestLinkToDirectory) << open << factoryOpen;
    QTest::newRow("16 MiB and one byte") << int(ManifestOneByteTooLarge) << open << factoryOpen;
    // The null message marks the row that loads. Its warning text is not looked at, because the
    // test returns before that point.
    QTest::newRow("exactly 16 MiB") << int(ManifestExactlySixteenMiB) << QString() << QString();
    QTest::newRow("100,000 levels, left open") << int(ManifestDeepOpen) << parse << factoryParse;
    QTest::newRow("100,000 levels, closed") << int(ManifestDeepClosed) << parse << factoryParse;
}

// Puts the row's kind of entry at manifest.json, then asks the constructor,
// AppFactory::createApp() and Kestrix::appLanguage() in turn about the same directory. The
// constructor reports failure by throwing, the factory by a warning and a null pointer, and the
// probe by LanguageUnknown.
void TestLocalApp::manifestsAtABoundedCost()
{
    QFETCH(int, manifest);
    QFETCH(QString, message);
    QFETCH(QString, factoryWarning);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The null manifest leaves the name manifest.json unused, so that the switch below can create
    // a FIFO, a link or a file there.
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), QByteArray());
    const QString path = dir.absoluteFilePath(QStringLiteral("manifest.json"));
    const QString target = tmp.filePath(QStringLiteral("target"));
    const QByteArray good = R"({"app": {"title": "T", "executable": "run"}})";
    // Fills the file up to the wanted size with spaces after the JSON. Trailing white space keeps
    // it valid, so the size alone decides: 16777216 bytes load and 16777217 do not. Returns false
    // if a write falls short.
    const auto padded = [&](qint64 size) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(good) == good.size()
            && file.write(QByteArray(int(size - good.size()), ' ')) == size - good.size();
    };
    // Has a title as well, so that a failure can only come from the nesting under "x".
    const QByteArray deep = R"({"app": {"title": "T", "x": )" + QByteArray(100000, '[');
    switch (manifest) {
    case ManifestFifo:
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        break;
    case ManifestLinkToFifo:
        QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
        QVERIFY(QFile::link(target, path));
        break;
    case ManifestLinkToDevZero:
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        break;
    case ManifestLinkToDirectory:
        QVERIFY(QDir().mkdir(target));
        QVERIFY(QFile::link(target, path));
        break;
    case ManifestOneByteTooLarge:
        QVERIFY(padded(16 * 1024 * 1024 + 1));
        break;
    case ManifestExactlySixteenMiB:
        QVERIFY(padded(16 * 1024 * 1024));
        break;
    case ManifestDeepOpen:
        // A second makeAppDir() call on the same directory adds the manifest to it; exists()
        // merely turns the returned QDir into something QVERIFY can test.
        QVERIFY(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), deep).exists());
        break;
    case ManifestDeepClosed:
        // The 100000 closing brackets match the opening ones, and the two braces end the "app"
        // object and the top-level object.
        QVERIFY(makeAppDir(QDir(tmp.path()), QStringLiteral("app"),
                           deep + QByteArray(100000, ']') + "}}")
                    .exists());
        break;
    }

    // Should anything wait on the manifest, the test program ends instead of hanging.
    ::alarm(30);
    // SIGALRM ends the process by default. The guard cancels the alarm on every return, including
    // those hidden in QVERIFY and QCOMPARE; otherwise it could go off in the middle of a later
    // test.
    const auto cancelAlarm = qScopeGuard([] { ::alarm(0); });

    // isNull() is what tells this row apart: a null message means that loading must succeed.
    if (message.isNull()) {
        TestApp app(dir);
        // The manifest text has one character per byte and keeps the padding, so its length equals
        // the file size.
        QCOMPARE(app.getManifest().size(), 16 * 1024 * 1024);
        // The factory gets no parent object, so the caller owns the result and has to delete it.
        std::unique_ptr<LocalApp> made(AppFactory::createApp(dir, QString(), false, nullptr));
        QVERIFY(made);
        QCOMPARE(made->getManifest().size(), 16 * 1024 * 1024);
        QCOMPARE(Kestrix::appLanguage(dir), Kestrix::LanguagePython);
        return;
    }

    try {
        TestApp app(dir);
        QFAIL("construction did not throw");
    } catch (const LocalApp::AppFormatException &e) {
        // The format exception is the answer to a missing manifest, as in constructionFailures().
        // Here something does exist under that name, so it must be reported as not opened or not
        // parsed.
        QFAIL(qPrintable(e.message()));
    } catch (const LocalApp::AppLoadException &e) {
        QCOMPARE(e.message(), message.arg(path));
    }
    // The expected message has to be registered before the call that logs it. Qt Test also fails
    // the test if the message never arrives, so this line checks the warning as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(factoryWarning.arg(path)));
    QCOMPARE(AppFactory::createApp(dir, QString(), false, nullptr), nullptr);
    QCOMPARE(Kestrix::appLanguage(dir), Kestrix::LanguageUnknown);
}

// Construction asks only whether "title" is present in "app", not what type it has, which is why
// null and 5 pass. Comments are accepted although standard JSON has none.
void TestLocalApp::manifestsThatLoad_data()
{
    QTest::addColumn<QByteArray>("manifest");

    QTest::newRow("null title") << QByteArray(R"({"app": {"title": null}})");
    QTest::newRow("numeric title") << QByteArray(R"({"app": {"title": 5}})");
    QTest::newRow("comments") << QByteArray("/* header */ {\"app\": {// the name\n"
                                            "\"title\": /* inline */ \"T\"}}\n// end\n");
    QTest::newRow("title in last of two objects")
        << QByteArray(R"({"app": {"description": "d"}} {"app": {"title": "T"}})");
    QTest::newRow("other top-level members ignored")
        << QByteArray(R"({"language": "python", "app": {"title": "T"}, "x": [1, 2]})");
}

// Checks the state straight after construction, before loadAttributes(): the manifest text is
// kept, id() is the directory name, sourcePath() falls back to the directory itself, and both
// counts start at 3.
void TestLocalApp::manifestsThatLoad()
{
    QFETCH(QByteArray, manifest);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), manifest);
    TestApp app(dir);
    QCOMPARE(app.getManifest(), QString::fromLatin1(manifest));
    QCOMPARE(app.id(), QStringLiteral("app"));
    // All rows have a title, yet it stays empty here, since the constructor checks for it without
    // storing it.
    QCOMPARE(app.title(), QString());
    QCOMPARE(app.directory().absolutePath(), dir.absolutePath());
    QCOMPARE(app.sourcePath(), dir.absolutePath());
    QVERIFY(!app.isTemporary());
    QVERIFY(app.createdTime().isNull());
    QCOMPARE(app.requiredVellCount(), quint8(3));
    QCOMPARE(app.optimalVellCount(), quint8(3));
    QVERIFY(app.isPlayable());
    QCOMPARE(app.errorCode(), 0);
}

// A directory name that is a number becomes the identifier. For a development app a devAppID in
// the manifest takes precedence over the name. The count column holds the default of both counts,
// 3 for ordinary apps and 0 for development apps.
void TestLocalApp::identifiers_data()
{
    QTest::addColumn<QString>("dirName");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("developmentApp");
    QTest::addColumn<quint32>("appID");
    QTest::addColumn<quint8>("count");

    QTest::newRow("number") << "123" << TitleOnly << false << quint32(123) << quint8(3);
    // The value is stored in 32 unsigned bits, so -7 becomes 4294967296 - 7 = 4294967289.
    QTest::newRow("negative number") << "-7" << TitleOnly << false << quint32(4294967289u)
                                     << quint8(3);
    QTest::newRow("devAppID ignored for others")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": 5}})") << false
        << quint32(88) << quint8(3);
    QTest::newRow("devAppID fraction truncated")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": 42.9}})") << true
        << quint32(42) << quint8(0);
    // Once the key is present it decides, even with a value that is no number: the result is 0 and
    // not the 88 of the directory name. The null row behaves alike.
    QTest::newRow("devAppID text")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": "x"}})") << true
        << quint32(0) << quint8(0);
    QTest::newRow("devAppID null")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": null}})") << true
        << quint32(0) << quint8(0);
    // With no devAppID to read, the development app falls back to its directory name, 77.
    QTest::newRow("devAppID absent") << "77" << TitleOnly << true << quint32(77) << quint8(0);
    // Text is read as a decimal number and then cut off, so "42.9" gives 42, the same as the bare
    // number.
    QTest::newRow("devAppID decimal text")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": "42.9"}})") << true
        << quint32(42) << quint8(0);
    QTest::newRow("devAppID negative")
        << "88" << QByteArray(R"({"app": {"title": "T", "devAppID": -1}})") << true
        << quint32(4294967295u) << quint8(0);
}

// id() is compared with the directory name in all rows, because devAppID replaces only the numeric
// identifier and not the textual one.
void TestLocalApp::identifiers()
{
    QFETCH(QString, dirName);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, developmentApp);
    QFETCH(quint32, appID);
    QFETCH(quint8, count);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), dirName, manifest), QString(), developmentApp);
    QCOMPARE(app.appID(), appID);
    QCOMPARE(app.id(), dirName);
    QCOMPARE(app.requiredVellCount(), count);
    QCOMPARE(app.optimalVellCount(), count);
}

// Earlier tests in this process have already drawn numbers, so only differences can be checked. If
// alpha got 12, beta has to get 13 and delta 14, whatever was built in between with a number of
// its own.
void TestLocalApp::automaticIdentifiersCountUp()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    TestApp alpha(makeAppDir(base, QStringLiteral("alpha"), TitleOnly));
    // Neither a numbered directory nor a development app with devAppID uses up a number.
    TestApp numbered(makeAppDir(base, QStringLiteral("5"), TitleOnly));
    TestApp development(makeAppDir(base, QStringLiteral("gamma"),
                                   R"({"app": {"title": "T", "devAppID": 9}})"),
                        QString(), true);
    TestApp beta(makeAppDir(base, QStringLiteral("beta"), TitleOnly));
    QCOMPARE(development.appID(), quint32(9));
    QCOMPARE(beta.appID(), alpha.appID() + 1);
    // A development app without devAppID takes the next automatic number too.
    TestApp delta(makeAppDir(base, QStringLiteral("delta"), TitleOnly), QString(), true);
    QCOMPARE(delta.appID(), beta.appID() + 1);
}

// The start of the counter can be seen only in a process that has not built an app yet, so this
// program starts itself again and reads what printFirstAutomaticIdentifiers() writes.
void TestLocalApp::firstAutomaticIdentifiersOfAProcess()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The child only opens these directories, so they must be complete before it starts.
    makeAppDir(QDir(tmp.path()), QStringLiteral("alpha"), TitleOnly);
    makeAppDir(QDir(tmp.path()), QStringLiteral("beta"), TitleOnly);

    ProcessOptions options;
    // This variable is what makes main() in the child print identifiers instead of running the
    // tests, which would start yet another child.
    options.environment.insert(QLatin1String(FirstIdsVariable), tmp.path());
    options.timeoutMs = 30000;
    const ProcessResult child =
        runProcess(QCoreApplication::applicationFilePath(), QStringList(), options);
    QVERIFY(child.endedNormally());
    QCOMPARE(child.exitCode, 0);
    // The numbering begins at 0, and the line ends with the newline the child writes.
    QCOMPARE(child.out, QByteArray("0 1\n"));
}

// The columns text and number hold what the output arguments contain after the read. "untouched"
// and 12345 are the values manifestReads() puts there beforehand, so these two in a row mean that
// the call must not write to its argument.
void TestLocalApp::manifestReads_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("number");

    // Inserts the value as raw JSON, so a string needs its own quotes: "42" with quotes is text
    // and without them a number.
    const auto withKey = [](const char *value) {
        return QByteArray(R"({"app": {"title": "T", "key": )") + value + "}}";
    };
    QTest::newRow("absent") << TitleOnly << false << "untouched" << quint32(12345);
    QTest::newRow("key outside app") << QByteArray(R"({"key": 5, "app": {"title": "T"}})")
                                     << false << "untouched" << quint32(12345);
    QTest::newRow("string") << withKey(R"("snd")") << true << "snd" << quint32(0);
    // A key with the value null counts as present, so both outputs are overwritten, with empty
    // text and 0.
    QTest::newRow("null") << withKey("null") << true << "" << quint32(0);
    QTest::newRow("integer") << withKey("42") << true << "42" << quint32(42);
    QTest::newRow("fraction") << withKey("42.9") << true << "42.9" << quint32(42);
    // The fraction is cut off towards zero, giving -2, which wraps to 4294967296 - 2 = 4294967294.
    QTest::newRow("negative fraction") << withKey("-2.5") << true << "-2.5"
                                       << quint32(4294967294u);
    QTest::newRow("decimal text") << withKey(R"("42.9")") << true << "42.9" << quint32(42);
    QTest::newRow("integer text") << withKey(R"("17")") << true << "17" << quint32(17);
    QTest::newRow("true") << withKey("true") << true << "true" << quint32(1);
    QTest::newRow("false") << withKey("false") << true << "false" << quint32(0);
    // The text keeps the full number, while the integer keeps its low 32 bits: 4294967297 is 2^32
    // + 1 and so gives 1.
    QTest::newRow("beyond 32 bits") << withKey("4294967297") << true << "4294967297"
                                    << quint32(1);
    // Lists and objects have no text or number form, so they read as empty and 0, yet the key is
    // still reported as present.
    QTest::newRow("list") << withKey("[1]") << true << "" << quint32(0);
    QTest::newRow("object") << withKey(R"({"a": 1})") << true << "" << quint32(0);
    QTest::newRow("last object counts")
        << QByteArray(R"({"app": {"title": "T", "key": 1}} {"app": {"title": "T", "key": 2}})")
        << true << "2" << quint32(2);
}

// Calls both readers on the same key. Their return value says only whether the key exists in
// "app", not whether its value could be converted, so a caller cannot take true to mean that a
// usable number was found.
void TestLocalApp::manifestReads()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, present);
    QFETCH(QString, text);
    QFETCH(quint32, number);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), manifest));
    QString textOut = QStringLiteral("untouched");
    quint32 numberOut = 12345;
    QCOMPARE(app.readManifestString(QStringLiteral("key"), textOut), present);
    QCOMPARE(app.readManifestInt(QStringLiteral("key"), numberOut), present);
    QCOMPARE(textOut, text);
    QCOMPARE(numberOut, number);
}

// Lays out a package file and its unpacked app as base/unpacked/314/game. For such an app the
// identifiers come from the parent directory, 314, and not from the directory name "game".
void TestLocalApp::temporaryApp()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QString package = base.absoluteFilePath(QStringLiteral("game.vellapp"));
    QVERIFY(touchFile(package));
    const QDir dir = makeAppDir(base, QStringLiteral("unpacked/314/game"), TitleOnly);
    // A file in a subdirectory makes sure that the removal has to descend into the tree.
    QVERIFY(touchFile(dir.absoluteFilePath(QStringLiteral("data/level.txt"))));

    // The package was touched before this moment, so its time may lie slightly earlier. Five
    // seconds of slack on either side also absorb coarse file times.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
    {
        // The app must be destroyed at the end of this block, because the checks that follow look
        // at what its destructor left on disk.
        TestApp app(dir, package);
        QVERIFY(app.isTemporary());
        QCOMPARE(app.sourcePath(), package);
        QCOMPARE(app.id(), QStringLiteral("314"));
        QCOMPARE(app.appID(), quint32(314));
        QCOMPARE(app.createdTime().timeSpec(), Qt::UTC);
        QVERIFY2(app.createdTime() >= before, qPrintable(app.createdTime().toString()));
        QVERIFY(app.createdTime() <= QDateTime::currentDateTimeUtc().addSecs(5));
    }
    // Destruction removed the unpack directory (the parent of the app directory), nothing else.
    QVERIFY(!QFileInfo::exists(base.absoluteFilePath(QStringLiteral("unpacked/314"))));
    QVERIFY(QFileInfo::exists(base.absoluteFilePath(QStringLiteral("unpacked"))));
    QVERIFY(QFileInfo::exists(package));

    // Without its source file a temporary app has no creation time.
    const QDir second = makeAppDir(base, QStringLiteral("unpacked/x/game"), TitleOnly);
    {
        // A source path that names no existing file still makes the app temporary, so its
        // directory x is deleted as well.
        TestApp app(second, base.absoluteFilePath(QStringLiteral("gone.vellapp")));
        QVERIFY(app.createdTime().isNull());
        QCOMPARE(app.id(), QStringLiteral("x"));
    }
    QVERIFY(!QFileInfo::exists(base.absoluteFilePath(QStringLiteral("unpacked/x"))));

    // An app in its own directory leaves the disk alone.
    const QDir own = makeAppDir(base, QStringLiteral("own/app"), TitleOnly);
    { TestApp app(own); }
    QVERIFY(QFileInfo::exists(own.absoluteFilePath(QStringLiteral("manifest.json"))));
}

// When the unpack directory cannot be deleted completely, the destructor must only log a debug
// message. A stray file that resists removal, next to the app directory, brings this about.
void TestLocalApp::temporaryAppRemovalFailure()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QDir dir = makeAppDir(base, QStringLiteral("unpack/game"), TitleOnly);
    const QString unpackDir = base.absoluteFilePath(QStringLiteral("unpack"));
    QVERIFY(touchFile(base.absoluteFilePath(QStringLiteral("unpack/stray"))));

    // A file marked immutable cannot be removed, even by root; without the right to mark
    // it, a folder without write permission keeps it just as well.
    ImmutableEntries immutable;
    // Gives the directory its write permission back on every way out, and does so before tmp is
    // destroyed; otherwise QTemporaryDir could not delete its contents.
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(unpackDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    if (!immutable.add(base.absoluteFilePath(QStringLiteral("unpack/stray")))) {
        // Permission bits do not hold root back, so for root the fallback below would keep nothing
        // and the test would have no failure to observe.
        if (::geteuid() == 0)
            QSKIP("this file system cannot keep a file from root");
        // Deleting an entry needs write permission on the directory that holds it, not on the file
        // itself.
        QVERIFY(QFile::setPermissions(unpackDir, QFile::ReadOwner | QFile::ExeOwner));
    }

    // Held by pointer so that the destructor runs at reset(), after the expected message has been
    // registered.
    auto app = std::make_unique<TestApp>(dir, base.absoluteFilePath(QStringLiteral("p.vellapp")));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(
        QStringLiteral("Could not remove temp app \"%1\"").arg(unpackDir)));
    app.reset();
    QVERIFY(QFileInfo::exists(unpackDir));
}

// Sounds are collected by the constructor from the directory named by soundsPath. The asset is
// named after the file without its suffix, and note.txt is passed over.
void TestLocalApp::soundsOnConstruction()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QDir withSounds = makeAppDir(base, QStringLiteral("a"),
                                       R"({"app": {"title": "T", "soundsPath": "snd"}})");
    QVERIFY(touchFile(withSounds.absoluteFilePath(QStringLiteral("snd/bell.wav"))));
    QVERIFY(touchFile(withSounds.absoluteFilePath(QStringLiteral("snd/note.txt"))));
    TestApp app(withSounds);
    const QList<AudioAsset> sounds = app.sounds();
    QCOMPARE(sounds.size(), 1);
    QCOMPARE(sounds.first().name(), QStringLiteral("bell"));
    QCOMPARE(sounds.first().path(), withSounds.absoluteFilePath(QStringLiteral("snd/bell.wav")));

    const QDir without = makeAppDir(base, QStringLiteral("b"), TitleOnly);
    // The sound file is there, but the manifest names no soundsPath, so the directory must not be
    // searched by default.
    QVERIFY(touchFile(without.absoluteFilePath(QStringLiteral("snd/bell.wav"))));
    QVERIFY(TestApp(without).sounds().isEmpty());

    const QDir missing = makeAppDir(base, QStringLiteral("c"),
                                    R"({"app": {"title": "T", "soundsPath": "none"}})");
    // A soundsPath that leads nowhere gives an empty list and does not make construction fail.
    QVERIFY(TestApp(missing).sounds().isEmpty());
}

// Pins down the order, type and writability of the properties that LocalApp itself declares. Code
// that reaches them by name or index through the meta-object depends on these, so a change to the
// class declaration has to be matched here on purpose.
void TestLocalApp::propertyLayout()
{
    const QMetaObject &meta = LocalApp::staticMetaObject;
    QCOMPARE(meta.className(), "LocalApp");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);

    struct Expected { const char *name; int type; bool writable; };
    const QList<Expected> expected{
        {"kind", QMetaType::QString, false},      {"id", QMetaType::QString, false},
        {"title", QMetaType::QString, true},      {"iconURL", QMetaType::QString, false},
        {"description", QMetaType::QString, true},
        {"instructionsHTML", QMetaType::QString, false},
        {"requiredVellCount", QMetaType::Int, true}, {"optimalVellCount", QMetaType::Int, true},
        {"playable", QMetaType::Bool, true},      {"cloneable", QMetaType::Bool, false},
        {"editable", QMetaType::Bool, false},     {"hasAssets", QMetaType::Bool, false},
    };
    // Subtracting the offset leaves out the properties inherited from QObject, and the loop below
    // starts at that offset for the same reason.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        QCOMPARE(property.name(), expected[i].name);
        QCOMPARE(property.userType(), expected[i].type);
        QCOMPARE(property.isWritable(), expected[i].writable);
        QVERIFY(property.isReadable());
        // No property has a notify signal of its own, so observers have to connect to
        // appDataChanged(), which does not say what changed.
        QVERIFY(!property.hasNotifySignal());
        QVERIFY(!property.isResettable());
    }
}

// Pins down the methods that can be called by name, in index order. The meta-object lists signals
// ahead of other methods, which is why appDataChanged() stands first and is the one checked as a
// signal at the end.
void TestLocalApp::invokableMethodLayout()
{
    const QMetaObject &meta = LocalApp::staticMetaObject;
    QStringList signatures;
    QStringList returnTypes;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.access(), QMetaMethod::Public);
        signatures << QString::fromLatin1(method.methodSignature());
        returnTypes << QString::fromLatin1(method.typeName());
    }
    QCOMPARE(signatures,
             (QStringList{"appDataChanged()", "getURLEncodedPath()", "getTitle()",
                          "setTitle(QString)", "getInstructionsPath()",
                          "getInstructionsContent()", "getLookupKey()", "getManifest()",
                          "getAppID()", "startCoalescingChanges()", "stopCoalescingChanges()"}));
    // The list runs parallel to the signatures above. The type uint is what the meta-type system
    // calls quint32.
    QCOMPARE(returnTypes, (QStringList{"void", "QString", "QString", "void", "QString", "QString",
                                       "QString", "QString", "uint", "void", "void"}));
    QCOMPARE(meta.method(meta.methodOffset()).methodType(), QMetaMethod::Signal);
}

// Reads and writes through QObject::property() and setProperty(). The app is made editable, as the
// setters of title and description would otherwise ignore the write.
void TestLocalApp::propertiesThroughMetaObject()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"),
                                R"({"app": {"title": "Game", "description": "Fun",
                                    "coverArt": "art/cover.png"}})");
    TestApp app(dir, QString(), false, true);
    // The manifest is decoded again and its "app" object handed over, because construction alone
    // leaves these attributes empty.
    QVERIFY(app.loadAttributes(appObject(app.getManifest().toLatin1())
                                   .value(QStringLiteral("app")).toHash()));

    QCOMPARE(app.property("kind"), QVariant(QStringLiteral("application")));
    QCOMPARE(app.property("id"), QVariant(QStringLiteral("app")));
    QCOMPARE(app.property("title"), QVariant(QStringLiteral("Game")));
    // Despite its name the property holds a plain absolute file path, without a file scheme.
    QCOMPARE(app.property("iconURL"),
             QVariant(dir.absoluteFilePath(QStringLiteral("art/cover.png"))));
    QCOMPARE(app.property("description"), QVariant(QStringLiteral("Fun")));
    QCOMPARE(app.property("instructionsHTML"), QVariant(QString()));
    QCOMPARE(app.property("requiredVellCount"), QVariant(3));
    QCOMPARE(app.property("playable"), QVariant(true));
    QCOMPARE(app.property("cloneable"), QVariant(false));
    QCOMPARE(app.property("editable"), QVariant(true));
    QCOMPARE(app.property("hasAssets"), QVariant(false));

    // Created after loading, so it counts only the three writes that follow, one signal for each.
    QSignalSpy changes(&app, &LocalApp::appDataChanged);
    QVERIFY(app.setProperty("title", QStringLiteral("New")));
    QVERIFY(app.setProperty("description", QStringLiteral("Other")));
    QVERIFY(app.setProperty("playable", false));
    QCOMPARE(app.title(), QStringLiteral("New"));
    QCOMPARE(app.description(), QStringLiteral("Other"));
    QVERIFY(!app.isPlayable());
    QCOMPARE(changes.count(), 3);

    // setProperty() returns false for a property without a write accessor and leaves the value as
    // it was.
    QVERIFY(!app.setProperty("kind", QStringLiteral("x")));
    QVERIFY(!app.setProperty("editable", false));
    QCOMPARE(app.property("kind"), QVariant(QStringLiteral("application")));
}

// The properties are declared as int but the counts are stored in a quint8. Values out of range
// are neither refused nor clamped: 300 is 256 + 44 and reads back as 44, and -1 reads back as 255.
void TestLocalApp::countPropertiesKeepLowByte_data()
{
    QTest::addColumn<QVariant>("written");
    QTest::addColumn<int>("read");

    QTest::newRow("in range") << QVariant(7) << 7;
    QTest::newRow("largest") << QVariant(255) << 255;
    QTest::newRow("above a byte") << QVariant(300) << 44;
    QTest::newRow("negative widens unsigned") << QVariant(-1) << 255;
}

void TestLocalApp::countPropertiesKeepLowByte()
{
    QFETCH(QVariant, written);
    QFETCH(int, read);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly), QString(), false,
                true);
    // The write reports success even when the stored value differs from the one passed, so the
    // loss shows only on reading back.
    QVERIFY(app.setProperty("requiredVellCount", written));
    QVERIFY(app.setProperty("optimalVellCount", written));
    QCOMPARE(app.property("requiredVellCount"), QVariant(read));
    QCOMPARE(app.property("optimalVellCount"), QVariant(read));
    QCOMPARE(int(app.requiredVellCount()), read);
    QCOMPARE(int(app.optimalVellCount()), read);
}

// Calls the methods by name, as code without the C++ type would. invokeMethod() returns false if
// no method fits the name and arguments, hence the QVERIFY around the calls.
void TestLocalApp::invokableMethods()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The manifest's bytes come back one character per byte.
    const QByteArray manifest =
        "{\"app\": {\"title\": \"Caf\xc3\xa9\", \"instructions\": \"help.html\"}}";
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("42"), manifest);
    TestApp app(dir, QString(), false, true);
    QVERIFY(app.loadAttributes(appObject(manifest).value(QStringLiteral("app")).toHash()));

    QString text;
    QVERIFY(QMetaObject::invokeMethod(&app, "getTitle", Q_RETURN_ARG(QString, text)));
    // The title is decoded as UTF-8 and has 4 characters, whereas in the manifest text the last
    // letter takes two characters, one for each of its bytes.
    QCOMPARE(text, QString::fromUtf8("Caf\xc3\xa9"));
    QVERIFY(QMetaObject::invokeMethod(&app, "getLookupKey", Q_RETURN_ARG(QString, text)));
    QCOMPARE(text, QStringLiteral("42"));
    QVERIFY(QMetaObject::invokeMethod(&app, "getManifest", Q_RETURN_ARG(QString, text)));
    QCOMPARE(text, QString::fromLatin1(manifest));
    QCOMPARE(text.size(), manifest.size());
    QVERIFY(QMetaObject::invokeMethod(&app, "getInstructionsPath", Q_RETURN_ARG(QString, text)));
    QCOMPARE(text, dir.absoluteFilePath(QStringLiteral("help.html")));
    QVERIFY(QMetaObject::invokeMethod(&app, "getInstructionsContent",
                                      Q_RETURN_ARG(QString, text)));
    // help.html was never created. The path is returned all the same, while the content of a file
    // that is not there is empty.
    QCOMPARE(text, QString());
    QVERIFY(QMetaObject::invokeMethod(&app, "getURLEncodedPath", Q_RETURN_ARG(QString, text)));
    QCOMPARE(text, dir.absolutePath());
    quint32 appID = 0;
    QVERIFY(QMetaObject::invokeMethod(&app, "getAppID", Q_RETURN_ARG(quint32, appID)));
    QCOMPARE(appID, quint32(42));
    // Replaces the identifier taken from the directory name, and getAppID() must return the
    // current value.
    app.setAppID(7);
    QVERIFY(QMetaObject::invokeMethod(&app, "getAppID", Q_RETURN_ARG(quint32, appID)));
    QCOMPARE(appID, quint32(7));

    // Two title changes between start and stop merge into a single signal, sent by
    // stopCoalescingChanges(), and the later title wins.
    QSignalSpy changes(&app, &LocalApp::appDataChanged);
    QVERIFY(QMetaObject::invokeMethod(&app, "startCoalescingChanges"));
    QVERIFY(QMetaObject::invokeMethod(&app, "setTitle", Q_ARG(QString, QStringLiteral("A"))));
    QVERIFY(QMetaObject::invokeMethod(&app, "setTitle", Q_ARG(QString, QStringLiteral("B"))));
    QCOMPARE(changes.count(), 0);
    QVERIFY(QMetaObject::invokeMethod(&app, "stopCoalescingChanges"));
    QCOMPARE(changes.count(), 1);
    QCOMPARE(app.title(), QStringLiteral("B"));
}

// On an app that is not editable, the setters for title, description and counts do nothing: no
// error and no signal. The same calls on an editable app store the value and signal.
void TestLocalApp::guardedSetters()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    TestApp locked(makeAppDir(base, QStringLiteral("locked"), TitleOnly));
    QSignalSpy lockedChanges(&locked, &LocalApp::appDataChanged);
    locked.setTitle(QStringLiteral("X"));
    locked.setDescription(QStringLiteral("X"));
    locked.setRequiredVellCount(9);
    locked.setOptimalVellCount(9);
    QCOMPARE(locked.title(), QString());
    QCOMPARE(locked.description(), QString());
    QCOMPARE(locked.requiredVellCount(), quint8(3));
    QCOMPARE(locked.optimalVellCount(), quint8(3));
    QCOMPARE(lockedChanges.count(), 0);
    // setPlayable does not ask whether the app is editable.
    locked.setPlayable(false);
    QVERIFY(!locked.isPlayable());
    QCOMPARE(lockedChanges.count(), 1);

    TestApp open(makeAppDir(base, QStringLiteral("open"), TitleOnly), QString(), false, true);
    QSignalSpy openChanges(&open, &LocalApp::appDataChanged);
    open.setTitle(QString());          // same value as before: stored and signalled anyway
    open.setDescription(QStringLiteral("D"));
    open.setRequiredVellCount(4);
    open.setOptimalVellCount(5);
    open.setPlayable(true);
    // Five setters give five signals. setPlayable(true) is among them although the app was
    // playable already, so new values are not compared with old ones.
    QCOMPARE(openChanges.count(), 5);
    QCOMPARE(open.description(), QStringLiteral("D"));
    QCOMPARE(open.requiredVellCount(), quint8(4));
    QCOMPARE(open.optimalVellCount(), quint8(5));
}

// In the steps column each letter stands for one call, carried out from left to right; emitted is
// the number of signals at the end.
void TestLocalApp::coalescing_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("emitted");

    // s: start coalescing, t: stop coalescing, f/p: setPlayable(false/true)
    QTest::newRow("changes while coalescing emit once") << "sfpt" << 1;
    // The second start forgets the change made by f, so the stop has nothing left to announce.
    QTest::newRow("restart drops pending change") << "sfst" << 0;
    QTest::newRow("stop alone") << "t" << 0;
    QTest::newRow("coalescing without change") << "st" << 0;
    QTest::newRow("second stop emits nothing") << "sftt" << 1;
    // The first f is dropped by the second start, but the f after it is pending when t comes,
    // which makes one signal.
    QTest::newRow("change after restart counts") << "sfsft" << 1;
    QTest::newRow("not coalescing") << "fp" << 2;
    // The stop sends one signal for the pending change, then f and p send one each: 3 in all.
    QTest::newRow("after stop changes emit again") << "sftfp" << 3;
}

// Runs the steps on an app that is not editable. setPlayable() serves as the change because it
// works on such apps too.
void TestLocalApp::coalescing()
{
    QFETCH(QString, steps);
    QFETCH(int, emitted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly));
    QSignalSpy changes(&app, &LocalApp::appDataChanged);
    for (const QChar step : steps) {
        switch (step.toLatin1()) {
        case 's': app.startCoalescingChanges(); break;
        case 't': app.stopCoalescingChanges(); break;
        case 'f': app.setPlayable(false); break;
        case 'p': app.setPlayable(true); break;
        }
    }
    QCOMPARE(changes.count(), emitted);
}

// Loads a full set of attributes and then a partial one. Relative paths are resolved against the
// app directory, and none of the files named has to exist.
void TestLocalApp::loadAttributes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly);
    // A development app starts with both counts at 0, so the 2 and 6 found later must come from
    // the attributes.
    TestApp app(dir, QString(), true);
    QSignalSpy changes(&app, &LocalApp::appDataChanged);
    const QVariantHash attributes = appObject(R"({
        "version": "1.2b", "title": "Game", "coverArt": "c.png", "description": "D",
        "instructions": "i.html", "imagesPath": "img", "requiredVellCount": 2,
        "optimalVellCount": 6, "handlesType": "text/x-game", "minSdkVersion": "3.0"})");

    QVERIFY(app.loadAttributes(attributes));
    // The version text is split at the dot and also between digits and letters, so "1.2b" gives
    // three tokens.
    QCOMPARE(app.version().tokens(), (QStringList{"1", "2", "b"}));
    QCOMPARE(app.minSdkVersion().tokens(), (QStringList{"3", "0"}));
    QCOMPARE(app.title(), QStringLiteral("Game"));
    QCOMPARE(app.iconURL(), dir.absoluteFilePath(QStringLiteral("c.png")));
    QCOMPARE(app.description(), QStringLiteral("D"));
    QCOMPARE(app.instructionsPath(), dir.absoluteFilePath(QStringLiteral("i.html")));
    QCOMPARE(app.imagesPath(), dir.absoluteFilePath(QStringLiteral("img")));
    QCOMPARE(app.requiredVellCount(), quint8(2));
    QCOMPARE(app.optimalVellCount(), quint8(6));
    QCOMPARE(app.handledTypes(), QStringList{"text/x-game"});
    QCOMPARE(app.errorCode(), 0);
    QCOMPARE(app.errorString(), QString());
    // Loading stores the fields directly: no signal, and no editable app needed.
    QCOMPARE(changes.count(), 0);

    // Absent keys keep what is there.
    QVERIFY(app.loadAttributes(appObject(R"({"title": "Other"})")));
    QCOMPARE(app.title(), QStringLiteral("Other"));
    QCOMPARE(app.description(), QStringLiteral("D"));
    QCOMPARE(app.requiredVellCount(), quint8(2));
    QCOMPARE(app.version().tokens(), (QStringList{"1", "2", "b"}));
}

// These conversions differ from those of readManifestInt(): there 42.9 and "42.9" both give 42,
// here they give 43 and 0. The rows without a count expect the default of 3.
void TestLocalApp::loadAttributesConversions_data()
{
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("count");

    // Plain variant conversions: fractions round, texts with a fraction give 0.
    QTest::newRow("fraction rounds") << QByteArray(R"({"title": "T", "requiredVellCount": 42.9})")
                                     << "T" << 43;
    QTest::newRow("decimal text") << QByteArray(R"({"title": "T", "requiredVellCount": "42.9"})")
                                  << "T" << 0;
    QTest::newRow("integer text") << QByteArray(R"({"title": "T", "requiredVellCount": "12"})")
                                  << "T" << 12;
    // The count is cut to its low byte here as well: 300 - 256 = 44.
    QTest::newRow("low byte") << QByteArray(R"({"title": "T", "requiredVellCount": 300})") << "T"
                              << 44;
    QTest::newRow("boolean count") << QByteArray(R"({"title": "T", "requiredVellCount": true})")
                                   << "T" << 1;
    QTest::newRow("numeric title") << QByteArray(R"({"title": 5})") << "5" << 3;
    QTest::newRow("boolean title") << QByteArray(R"({"title": false})") << "false" << 3;
    // A null title counts as present, so loading succeeds and the title is empty text.
    QTest::newRow("null title") << QByteArray(R"({"title": null})") << "" << 3;
}

void TestLocalApp::loadAttributesConversions()
{
    QFETCH(QByteArray, attributes);
    QFETCH(QString, title);
    QFETCH(int, count);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly));
    QVERIFY(app.loadAttributes(appObject(attributes)));
    QCOMPARE(app.title(), title);
    QCOMPARE(int(app.requiredVellCount()), count);
}

// A missing title makes loadAttributes() return false and set an error, but it does not undo what
// was stored by then. The version is taken before the title is checked; description and
// minSdkVersion come after it and stay empty. A caller must therefore not treat the object as
// unchanged.
void TestLocalApp::loadAttributesWithoutTitle()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly));
    QVERIFY(!app.loadAttributes(appObject(
        R"({"version": "2.0", "description": "D", "minSdkVersion": "1"})")));
    QCOMPARE(app.errorCode(), 3);
    QCOMPARE(app.errorString(), QStringLiteral("Missing required attribute title"));
    QCOMPARE(app.version().tokens(), (QStringList{"2", "0"}));
    QCOMPARE(app.description(), QString());
    QCOMPARE(app.minSdkVersion().tokens(), QStringList());
}

// handlesType is added to the list without a look for duplicates, unlike the other attributes,
// which are overwritten. Loading the same attributes twice therefore lists the type twice.
void TestLocalApp::loadAttributesAppendsHandledTypes()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    TestApp app(makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly));
    const QVariantHash attributes = appObject(R"({"title": "T", "handlesType": "image/png"})");
    QVERIFY(app.loadAttributes(attributes));
    QVERIFY(app.loadAttributes(attributes));
    QCOMPARE(app.handledTypes(), (QStringList{"image/png", "image/png"}));
}

// kept tells whether the path survives. Two dots in a row drop it wherever they stand, so
// "a..b.png" is refused although it would not leave the directory, while single dots pass.
void TestLocalApp::pathsInsideAppDirectory_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("kept");

    QTest::newRow("plain") << "art/cover.png" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parent") << "../x.png" << false;
    QTest::newRow("dots inside name") << "a..b.png" << false;
    QTest::newRow("single dots") << "./a.b/c.png" << true;
}

// Puts the same relative path into three attributes. A refused path is no loading error:
// loadAttributes() still returns true and the attribute ends up empty, so callers have to check
// for an empty path.
void TestLocalApp::pathsInsideAppDirectory()
{
    QFETCH(QString, relative);
    QFETCH(bool, kept);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly);
    TestApp app(dir);
    QVariantHash attributes{{"title", "T"}, {"coverArt", relative}, {"instructions", relative},
                            {"imagesPath", relative}};
    QVERIFY(app.loadAttributes(attributes));
    const QString expected = kept ? dir.absoluteFilePath(relative) : QString();
    // The icon path is compared in the form it has after a round trip through QUrl, the other
    // paths directly with the result of absoluteFilePath().
    QCOMPARE(app.iconURL(), kept ? QUrl::fromLocalFile(expected).toLocalFile() : QString());
    QCOMPARE(app.instructionsPath(), expected);
    QCOMPARE(app.imagesPath(), expected);
    QCOMPARE(app.getInstructionsPath(), expected);
}

// Rows pair a directory below the scratch directory with its encoded form. A percent sign must
// itself be encoded, or "100%" could be read as the start of an escape; other characters are
// encoded byte by byte from UTF-8.
void TestLocalApp::urlEncodedPath_data()
{
    QTest::addColumn<QString>("relativeDir");
    QTest::addColumn<QString>("encodedSuffix");

    QTest::newRow("space") << "a b/app" << "/a%20b/app";
    QTest::newRow("percent") << "100%/app" << "/100%25/app";
    QTest::newRow("non-ASCII") << QString::fromUtf8("caf\xc3\xa9") << "/caf%C3%A9";
    QTest::newRow("plain") << "games/app" << "/games/app";
}

void TestLocalApp::urlEncodedPath()
{
    QFETCH(QString, relativeDir);
    QFETCH(QString, encodedSuffix);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The scratch directory's own path needs no encoding.
    const QString base = QDir(tmp.path()).canonicalPath();
    // If this fails, the comparison below would fail because of where the temporary directory lies
    // and not because of LocalApp.
    QCOMPARE(QString::fromLatin1(QUrl::fromLocalFile(base).toEncoded()), "file://" + base);
    TestApp app(makeAppDir(QDir(base), relativeDir, TitleOnly));
    QCOMPARE(app.getURLEncodedPath(), base + encodedSuffix);
}

// An app built from a relative path keeps that path in directory(), yet its encoded path must be
// absolute.
void TestLocalApp::urlEncodedRelativePath()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The current directory is reported with symbolic links resolved, so the expected path has to
    // start from the resolved form too.
    const QString base = QDir(tmp.path()).canonicalPath();
    makeAppDir(QDir(base), QStringLiteral("a b/app"), TitleOnly);

    // The app directory is given relative to the current directory, which is put back on
    // every way out of this test.
    const CurrentDirGuard guard;
    // The guard was declared after tmp and is therefore destroyed first, so the process has left
    // the directory by the time it is deleted.
    QVERIFY(QDir::setCurrent(base));
    TestApp app(QDir(QStringLiteral("a b/app")));
    QCOMPARE(app.directory().path(), QStringLiteral("a b/app"));
    QCOMPARE(app.getURLEncodedPath(), base + QStringLiteral("/a%20b/app"));
}

// Either runs the tests or, in the child started by firstAutomaticIdentifiersOfAProcess(), prints
// two identifiers. The application object comes first because that test asks it for the path of
// this program.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Looked up before the tests are run, so that the child's two apps really are the first in
    // their process.
    const QString firstIdsBase = qEnvironmentVariable(FirstIdsVariable);
    if (!firstIdsBase.isEmpty())
        return printFirstAutomaticIdentifiers(firstIdsBase);
    TestLocalApp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localapp.moc"
