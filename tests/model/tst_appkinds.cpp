/*
 * Tests five LocalApp subclasses directly, without the factory: PythonQtApp, MonoApp,
 * ExecutableApp, NetworkApp and Creation. Tables cover the static matches() checks, runtime()
 * before loading, and loadAttributes() with its error code and text. The later tests deal with
 * Creation, which answers questions about runtime, identifier, directory, instructions and sounds
 * from an attached template app and has to answer without one too. setTemplateApp() drives that:
 * the tests check its signal on a change, what happens when the template is destroyed or replaced,
 * and that a chain of creations cannot close into a loop.
 */
#include "creation.h"
#include "executableapp.h"
#include "jsonreader.h"
#include "modeltestutil.h"
#include "monoapp.h"
#include "networkapp.h"
#include "pythonqtapp.h"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Parses the text as it stands, without looking for an "app" member: the callers pass what a
// manifest holds inside "app".
QVariantHash appObject(const QByteArray &json)
{
    return JsonReader::decode(json);
}

// Constructs the kind named by kind in dir (a plain app in its own directory).
std::unique_ptr<LocalApp> makeKind(const QString &kind, const QDir &dir)
{
    // Any name that matches no branch gives a Creation, so a new kind needs its own branch here.
    if (kind == QLatin1String("PythonQtApp"))
        return std::make_unique<PythonQtApp>(dir, QString(), false, nullptr);
    if (kind == QLatin1String("MonoApp"))
        return std::make_unique<MonoApp>(dir, QString(), false, nullptr);
    if (kind == QLatin1String("ExecutableApp"))
        return std::make_unique<ExecutableApp>(dir, QString(), false, nullptr);
    if (kind == QLatin1String("NetworkApp"))
        return std::make_unique<NetworkApp>(dir, QString(), false, nullptr);
    return std::make_unique<Creation>(dir, nullptr);
}

const QByteArray TitleOnly = R"({"app": {"title": "T"}})";

} // namespace

// The slots share no members, so a test can be run on its own. A _data slot fills the table for
// the slot it is named after, which Qt Test then runs once per row.
class TestAppKinds : public QObject
{
    Q_OBJECT

private slots:
    void metaObjects();
    void matches_data();
    void matches();
    void runtimeBeforeLoading_data();
    void runtimeBeforeLoading();
    void loadAttributes_data();
    void loadAttributes();
    void kindFields();
    void creationWithoutTemplate();
    void creationEditing_data();
    void creationEditing();
    void creationWithTemplate();
    void templateDestroyedWhileAttached();
    void detachedTemplateNoLongerSignals();
    void templateChainBackToItself_data();
    void templateChainBackToItself();
};

void TestAppKinds::metaObjects()
{
    const QList<const QMetaObject *> kinds{&PythonQtApp::staticMetaObject,
                                           &MonoApp::staticMetaObject,
                                           &ExecutableApp::staticMetaObject,
                                           &NetworkApp::staticMetaObject,
                                           &Creation::staticMetaObject};
    const QStringList names{"PythonQtApp", "MonoApp", "ExecutableApp", "NetworkApp", "Creation"};
    for (int i = 0; i < kinds.size(); ++i) {
        const QMetaObject *meta = kinds[i];
        QCOMPARE(QString::fromLatin1(meta->className()), names[i]);
        QCOMPARE(meta->superClass(), &LocalApp::staticMetaObject);
        // methodCount() includes inherited methods, so equal counts mean the subclass adds no
        // signal, slot or invokable of its own.
        QCOMPARE(meta->methodCount(), LocalApp::staticMetaObject.methodCount());
        // Property counts include the base class as well; the difference is what the subclass
        // declares, one for Creation and none for the others.
        const int added = meta->propertyCount() - LocalApp::staticMetaObject.propertyCount();
        QCOMPARE(added, names[i] == QLatin1String("Creation") ? 1 : 0);
    }

    const QMetaObject &creation = Creation::staticMetaObject;
    // propertyOffset() is the index of the first property declared by the class itself, here its
    // single one.
    const QMetaProperty templ = creation.property(creation.propertyOffset());
    QCOMPARE(templ.name(), "template");
    QCOMPARE(templ.userType(), int(QMetaType::QString));
    QVERIFY(templ.isReadable());
    QVERIFY(!templ.isWritable());
}

// One column per kind rather than one expected name, because the matches() checks are independent
// and several may claim the same object.
void TestAppKinds::matches_data()
{
    QTest::addColumn<QByteArray>("app");
    QTest::addColumn<bool>("creation");
    QTest::addColumn<bool>("network");
    QTest::addColumn<bool>("pythonQt");
    QTest::addColumn<bool>("mono");
    QTest::addColumn<bool>("executable");

    QTest::newRow("title only") << QByteArray(R"({"title": "T"})")
                                << false << false << false << false << false;
    // A key with a null value still counts as present, and so do an empty server and a numeric
    // assembly below.
    QTest::newRow("creationType null") << QByteArray(R"({"creationType": null})")
                                       << true << false << false << false << false;
    QTest::newRow("server") << QByteArray(R"({"server": ""})")
                            << false << true << false << false << false;
    // PythonQtApp wants both keys; either of them alone matches nothing.
    QTest::newRow("appModule alone") << QByteArray(R"({"appModule": "m"})")
                                     << false << false << false << false << false;
    QTest::newRow("appClass alone") << QByteArray(R"({"appClass": "c"})")
                                    << false << false << false << false << false;
    QTest::newRow("module and class") << QByteArray(R"({"appModule": "m", "appClass": "c"})")
                                      << false << false << true << false << false;
    QTest::newRow("assembly") << QByteArray(R"({"assembly": 1})")
                              << false << false << false << true << false;
    QTest::newRow("runtime") << QByteArray(R"({"runtime": "native"})")
                             << false << false << false << false << true;
    QTest::newRow("executable") << QByteArray(R"({"executable": "run"})")
                                << false << false << false << false << true;
    // All five claim this object, so whoever picks a kind must ask in a fixed order.
    QTest::newRow("everything") << QByteArray(R"({"creationType": "c", "server": "s",
        "appModule": "m", "appClass": "c", "assembly": "a", "runtime": "r"})")
                                << true << true << true << true << true;
}

void TestAppKinds::matches()
{
    QFETCH(QByteArray, app);
    QFETCH(bool, creation);
    QFETCH(bool, network);
    QFETCH(bool, pythonQt);
    QFETCH(bool, mono);
    QFETCH(bool, executable);

    const QVariantHash object = appObject(app);
    QCOMPARE(Creation::matches(object), creation);
    QCOMPARE(NetworkApp::matches(object), network);
    QCOMPARE(PythonQtApp::matches(object), pythonQt);
    QCOMPARE(MonoApp::matches(object), mono);
    QCOMPARE(ExecutableApp::matches(object), executable);
}

// Three kinds have a fixed runtime. ExecutableApp takes it from its attributes and Creation from
// its template, so both start with none.
void TestAppKinds::runtimeBeforeLoading_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("runtime");

    QTest::newRow("python") << "PythonQtApp" << "pythonqt";
    QTest::newRow("mono") << "MonoApp" << "mono";
    QTest::newRow("network") << "NetworkApp" << "network";
    QTest::newRow("executable") << "ExecutableApp" << "";
    QTest::newRow("creation") << "Creation" << "";
}

void TestAppKinds::runtimeBeforeLoading()
{
    QFETCH(QString, kind);
    QFETCH(QString, runtime);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The manifest names an executable: construction alone does not read it.
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"),
                                R"({"app": {"title": "T", "runtime": "native"}})");
    const std::unique_ptr<LocalApp> app = makeKind(kind, dir);
    QCOMPARE(app->runtime(), runtime);
    QCOMPARE(app->metaObject()->className(), qPrintable(kind));
    QCOMPARE(app->kind(), kind == QLatin1String("Creation") ? QStringLiteral("creation")
                                                            : QStringLiteral("application"));
}

// The runtime is checked after failures too: the fixed runtimes stay, while an ExecutableApp that
// failed to load shows an empty one.
void TestAppKinds::loadAttributes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("runtime");

    const QString missing = QStringLiteral("Missing required attribute %1");
    const QString either = QStringLiteral("Missing required runtime or executable attribute");

    QTest::newRow("python")
        << "PythonQtApp" << QByteArray(R"({"title": "T", "appModule": "m", "appClass": "c"})")
        << true << "" << "pythonqt";
    QTest::newRow("python without module")
        << "PythonQtApp" << QByteArray(R"({"title": "T", "appClass": "c"})")
        << false << missing.arg("appModule") << "pythonqt";
    QTest::newRow("python without class")
        << "PythonQtApp" << QByteArray(R"({"title": "T", "appModule": "m"})")
        << false << missing.arg("appClass") << "pythonqt";
    QTest::newRow("python without title")
        << "PythonQtApp" << QByteArray(R"({"appModule": "m", "appClass": "c"})")
        << false << missing.arg("title") << "pythonqt";
    QTest::newRow("mono") << "MonoApp" << QByteArray(R"({"title": "T", "assembly": "a.dll"})")
                          << true << "" << "mono";
    QTest::newRow("mono without assembly") << "MonoApp" << QByteArray(R"({"title": "T"})")
                                           << false << missing.arg("assembly") << "mono";
    QTest::newRow("network") << "NetworkApp" << QByteArray(R"({"title": "T", "server": null})")
                             << true << "" << "network";
    QTest::newRow("network without server") << "NetworkApp" << QByteArray(R"({"title": "T"})")
                                            << false << missing.arg("server") << "network";
    QTest::newRow("executable only")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "executable": "run"})")
        << true << "" << "executable";
    QTest::newRow("runtime only")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "runtime": "native"})")
        << true << "" << "native";
    QTest::newRow("runtime and executable")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "runtime": "java", "executable": "a"})")
        << true << "" << "java";
    // For ExecutableApp an empty text is treated as absent, so runtime falls back to "executable".
    // With both texts empty, as in a later row, the load fails.
    QTest::newRow("empty runtime counts as missing")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "runtime": "", "executable": "run"})")
        << true << "" << "executable";
    QTest::newRow("arguments only")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "arguments": ["-x"]})")
        << false << either << "";
    QTest::newRow("both empty")
        << "ExecutableApp" << QByteArray(R"({"title": "T", "runtime": "", "executable": ""})")
        << false << either << "";
    // The title is checked before the runtime is settled: executable is present, yet runtime stays
    // empty.
    QTest::newRow("executable without title")
        << "ExecutableApp" << QByteArray(R"({"executable": "run"})")
        << false << missing.arg("title") << "";
    // creationTemplate merely names a template. Loading attaches no app, so runtime stays empty.
    QTest::newRow("creation")
        << "Creation"
        << QByteArray(R"({"title": "T", "creationType": "t", "creationTemplate": "x"})")
        << true << "" << "";
    QTest::newRow("creation without type")
        << "Creation" << QByteArray(R"({"title": "T", "creationTemplate": "x"})")
        << false << missing.arg("creationType") << "";
    QTest::newRow("creation without template")
        << "Creation" << QByteArray(R"({"title": "T", "creationType": "t"})")
        << false << missing.arg("creationTemplate") << "";
}

void TestAppKinds::loadAttributes()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, attributes);
    QFETCH(bool, loaded);
    QFETCH(QString, error);
    QFETCH(QString, runtime);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const std::unique_ptr<LocalApp> app =
        makeKind(kind, makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly));
    QCOMPARE(app->loadAttributes(appObject(attributes)), loaded);
    QCOMPARE(app->errorCode(), loaded ? 0 : 3);
    QCOMPARE(app->errorString(), error);
    QCOMPARE(app->runtime(), runtime);
}

void TestAppKinds::kindFields()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("app"), TitleOnly);

    PythonQtApp python(dir, QString(), false, nullptr);
    // A missing appClass leaves appModule stored, and the base attributes too.
    QVERIFY(!python.loadAttributes(appObject(R"({"title": "P", "appModule": "game.main"})")));
    QCOMPARE(python.appModule(), QStringLiteral("game.main"));
    QCOMPARE(python.appClass(), QString());
    QCOMPARE(python.title(), QStringLiteral("P"));
    // The same object can be loaded again after a failure. The number 7 is accepted and becomes
    // the text "7".
    QVERIFY(python.loadAttributes(appObject(R"({"title": "P", "appModule": "a", "appClass": 7})")));
    QCOMPARE(python.appClass(), QStringLiteral("7"));

    MonoApp mono(dir, QString(), false, nullptr);
    QVERIFY(mono.loadAttributes(appObject(R"({"title": "M", "assembly": "Game.dll"})")));
    QCOMPARE(mono.assembly(), QStringLiteral("Game.dll"));

    NetworkApp network(dir, QString(), false, nullptr);
    QVERIFY(network.loadAttributes(appObject(R"({"title": "N", "server": "host:1"})")));
    QCOMPARE(network.server(), QStringLiteral("host:1"));

    ExecutableApp executable(dir, QString(), false, nullptr);
    // An argument with a space comes back as one entry; the list is neither joined nor split.
    QVERIFY(executable.loadAttributes(
        appObject(R"({"title": "E", "executable": "bin/run", "arguments": ["-f", "a b"]})")));
    QCOMPARE(executable.executable(), QStringLiteral("bin/run"));
    QCOMPARE(executable.arguments(), (QStringList{"-f", "a b"}));

    Creation creation(dir, nullptr);
    QVERIFY(!creation.loadAttributes(appObject(R"({"title": "C", "creationType": "drawing"})")));
    QCOMPARE(creation.creationType(), QStringLiteral("drawing"));
    QCOMPARE(creation.creationTemplate(), QString());
    QVERIFY(creation.loadAttributes(appObject(
        R"({"title": "C", "creationType": "drawing", "creationTemplate": "painter",
            "cloneable": false})")));
    QCOMPARE(creation.creationTemplate(), QStringLiteral("painter"));
    // The property gives the name from the attributes, although no template app is attached.
    QCOMPARE(creation.property("template"), QVariant(QStringLiteral("painter")));
    // cloneable and writable are separate: turning off the first leaves editing on.
    QVERIFY(!creation.isCloneable());
    QVERIFY(creation.isEditable());
}

// Covers a Creation before a template is attached: runtime, identifier and instructions come back
// empty or zero, while directory and sounds fall back to the creation's own.
void TestAppKinds::creationWithoutTemplate()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Directory name 12 and devAppID 99 differ, so the checks below can tell which source an
    // identifier came from; the creation itself answers 0 until a template is there.
    const QDir dir = makeAppDir(QDir(tmp.path()), QStringLiteral("12"),
        R"({"app": {"title": "T", "creationType": "c", "devAppID": 99, "soundsPath": "s",
                    "instructions": "help.html"}})");
    QVERIFY(touchFile(dir.absoluteFilePath(QStringLiteral("s/own.wav"))));
    Creation creation(dir, nullptr);

    QVERIFY(!creation.isReady());
    QCOMPARE(creation.templateApp(), nullptr);
    QCOMPARE(creation.runtime(), QString());
    QCOMPARE(creation.appID(), quint32(0));
    // Starts at 1 so that the 0 below has to come from the call, which goes by name as a script's
    // would.
    quint32 viaScript = 1;
    QVERIFY(QMetaObject::invokeMethod(&creation, "getAppID", Q_RETURN_ARG(quint32, viaScript)));
    QCOMPARE(viaScript, quint32(0));
    // The creation's own identifier is taken as for a development app.
    QCOMPARE(creation.LocalApp::appID(), quint32(99));
    QCOMPARE(creation.directory().absolutePath(), dir.absolutePath());
    QCOMPARE(creation.ownDirectory().absolutePath(), dir.absolutePath());
    QVERIFY(!creation.isTemporary());
    QCOMPARE(creation.requiredVellCount(), quint8(0));
    QCOMPARE(creation.optimalVellCount(), quint8(0));
    QCOMPARE(creation.instructionsHTML(), QString());
    QVERIFY(creation.loadAttributes(appObject(
        R"({"title": "T", "creationType": "c", "creationTemplate": "x",
            "instructions": "help.html"})")));
    // Even after loading, the creation's own instructions are left out: they are the template's to
    // give.
    QCOMPARE(creation.instructionsPath(), QString());
    // The file is found through the soundsPath in the manifest on disk, since the attributes
    // loaded above have none. Its name drops the ending.
    QCOMPARE(creation.sounds().size(), 1);
    QCOMPARE(creation.sounds().first().name(), QStringLiteral("own"));
    QVERIFY(creation.isEditable());
    QVERIFY(creation.isCloneable());
    QCOMPARE(creation.property("kind"), QVariant(QStringLiteral("creation")));
}

// Editing is on unless writable says otherwise, and the value need not be a boolean: 0 and the
// text "false" turn it off too.
void TestAppKinds::creationEditing_data()
{
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<bool>("editable");

    // Holds members without the braces, so that a row can append one more before closing the
    // object.
    const QByteArray base = R"("title": "Old", "creationType": "c", "creationTemplate": "t")";
    QTest::newRow("default") << "{" + base + "}" << true;
    QTest::newRow("writable false") << "{" + base + R"(, "writable": false})" << false;
    QTest::newRow("writable true") << "{" + base + R"(, "writable": true})" << true;
    QTest::newRow("writable zero") << "{" + base + R"(, "writable": 0})" << false;
    QTest::newRow("writable text") << "{" + base + R"(, "writable": "false"})" << false;
}

void TestAppKinds::creationEditing()
{
    QFETCH(QByteArray, attributes);
    QFETCH(bool, editable);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Creation creation(makeAppDir(QDir(tmp.path()), QStringLiteral("c"), TitleOnly), nullptr);
    QVERIFY(creation.loadAttributes(appObject(attributes)));
    QCOMPARE(creation.property("editable"), QVariant(editable));

    QSignalSpy changes(&creation, &LocalApp::appDataChanged);
    // On a creation that is not editable this changes nothing and sends no signal.
    creation.setTitle(QStringLiteral("New"));
    QCOMPARE(creation.title(), editable ? QStringLiteral("New") : QStringLiteral("Old"));
    QCOMPARE(changes.count(), editable ? 1 : 0);
}

// Gives template and creation different contents under the same names, then follows the answers as
// the template is attached and detached.
void TestAppKinds::creationWithTemplate()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QDir templateDir = makeAppDir(base, QStringLiteral("501"),
        R"({"app": {"title": "Painter", "appModule": "m", "appClass": "c", "soundsPath": "s"}})");
    QVERIFY(touchFile(templateDir.absoluteFilePath(QStringLiteral("s/brush.mp3"))));
    PythonQtApp painter(templateDir, QString(), false, nullptr);
    QVERIFY(painter.loadAttributes(appObject(
        R"({"title": "Painter", "appModule": "m", "appClass": "c", "instructions": "i.html"})")));

    // Both apps use soundsPath "s", with brush.mp3 in one and own.wav in the other, so a sound's
    // name shows whose directory was read.
    const QDir ownDir = makeAppDir(base, QStringLiteral("mine"),
        R"({"app": {"title": "Mine", "creationType": "drawing", "soundsPath": "s"}})");
    QVERIFY(touchFile(ownDir.absoluteFilePath(QStringLiteral("s/own.wav"))));
    Creation creation(ownDir, nullptr);
    QSignalSpy changes(&creation, &LocalApp::appDataChanged);

    creation.setTemplateApp(&painter);
    QCOMPARE(changes.count(), 1);
    // Attaching the same app again is no change and sends no signal.
    creation.setTemplateApp(&painter);
    QCOMPARE(changes.count(), 1);

    QVERIFY(creation.isReady());
    QCOMPARE(creation.templateApp(), &painter);
    QCOMPARE(creation.runtime(), QStringLiteral("pythonqt"));
    QCOMPARE(creation.appID(), quint32(501));
    QCOMPARE(creation.getAppID(), quint32(501));
    QCOMPARE(creation.directory().absolutePath(), templateDir.absolutePath());
    QCOMPARE(creation.ownDirectory().absolutePath(), ownDir.absolutePath());
    // The relative i.html is resolved against the template's directory. The test never creates
    // that file, so the path is given whether or not it exists.
    QCOMPARE(creation.instructionsPath(), templateDir.absoluteFilePath(QStringLiteral("i.html")));
    QCOMPARE(creation.getInstructionsPath(),
             templateDir.absoluteFilePath(QStringLiteral("i.html")));
    QCOMPARE(creation.sounds().size(), 1);
    QCOMPARE(creation.sounds().first().name(), QStringLiteral("brush"));
    // Kind and id stay the creation's own; the template does not replace them.
    QCOMPARE(creation.kind(), QStringLiteral("creation"));
    QCOMPARE(creation.id(), QStringLiteral("mine"));

    // Detaching counts as a change and brings back the creation's own directory and sounds. A
    // second null, below, is again silent.
    creation.setTemplateApp(nullptr);
    QCOMPARE(changes.count(), 2);
    QVERIFY(!creation.isReady());
    QCOMPARE(creation.runtime(), QString());
    QCOMPARE(creation.directory().absolutePath(), ownDir.absolutePath());
    QCOMPARE(creation.sounds().first().name(), QStringLiteral("own"));
    creation.setTemplateApp(nullptr);
    QCOMPARE(changes.count(), 2);
}

// The creation does not own its template, so it must notice when the app is destroyed elsewhere
// and drop back to having none.
void TestAppKinds::templateDestroyedWhileAttached()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    auto network = std::make_unique<NetworkApp>(
        makeAppDir(base, QStringLiteral("77"), R"({"app": {"title": "N", "server": "s"}})"),
        QString(), false, nullptr);
    const QDir ownDir = makeAppDir(base, QStringLiteral("mine"), TitleOnly);
    Creation creation(ownDir, nullptr);
    creation.setTemplateApp(network.get());
    QCOMPARE(creation.runtime(), QStringLiteral("network"));
    QCOMPARE(creation.appID(), quint32(77));

    QSignalSpy changes(&creation, &LocalApp::appDataChanged);
    // The start value differs from the empty runtime expected later, so a signal that never came
    // would show.
    QString runtimeWhenTold = QStringLiteral("not told");
    // Asks the creation while the signal is being delivered. The empty answer shows that the
    // template was let go before the signal went out, so this listener does not reach an app in
    // mid-destruction.
    connect(&creation, &LocalApp::appDataChanged, this,
            [&]() { runtimeWhenTold = creation.runtime(); });
    network.reset();
    QCOMPARE(changes.count(), 1);
    QCOMPARE(runtimeWhenTold, QString());
    QCOMPARE(creation.templateApp(), nullptr);
    QVERIFY(!creation.isReady());
    QCOMPARE(creation.runtime(), QString());
    QCOMPARE(creation.appID(), quint32(0));
    QCOMPARE(creation.directory().absolutePath(), ownDir.absolutePath());
    // The remaining getters have to work with the template gone; the creation's own manifest names
    // no sounds or instructions, so these answers are empty.
    QCOMPARE(creation.instructionsHTML(), QString());
    QVERIFY(creation.sounds().isEmpty());
    QCOMPARE(creation.assetTotal(), qint64(0));
}

// Replacing a template must also cut the link to the old one, or the end of an app no longer in
// use would be announced as a change.
void TestAppKinds::detachedTemplateNoLongerSignals()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    const QByteArray manifest = R"({"app": {"title": "N", "server": "s"}})";
    auto first = std::make_unique<NetworkApp>(makeAppDir(base, QStringLiteral("a"), manifest),
                                              QString(), false, nullptr);
    NetworkApp second(makeAppDir(base, QStringLiteral("b"), manifest), QString(), false, nullptr);
    Creation creation(makeAppDir(base, QStringLiteral("mine"), TitleOnly), nullptr);
    creation.setTemplateApp(first.get());
    creation.setTemplateApp(&second);

    QSignalSpy changes(&creation, &LocalApp::appDataChanged);
    first.reset();
    QCOMPARE(changes.count(), 0);
    QCOMPARE(creation.templateApp(), &second);
    QVERIFY(creation.isReady());
}

void TestAppKinds::templateChainBackToItself_data()
{
    // Creations c0 -> c1 -> ... -> c(n-1); then c(n-1) is given c0 as its template.
    QTest::addColumn<int>("length");
    // With length 1 the first and last creation are the same object, so it is offered itself.
    QTest::newRow("itself") << 1;
    QTest::newRow("A->B->A") << 2;
    QTest::newRow("A->B->C->D->A") << 4;
}

// Answers such as runtime() are passed along the templates, so a closed chain would have no end to
// reach. setTemplateApp() therefore refuses the closing link. For length 4, c0 leads to c1, c2 and
// c3, and offering c0 to c3 is turned down.
void TestAppKinds::templateChainBackToItself()
{
    QFETCH(int, length);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir base(tmp.path());
    NetworkApp network(makeAppDir(base, QStringLiteral("77"),
                                  R"({"app": {"title": "N", "server": "s"}})"),
                       QString(), false, nullptr);
    std::vector<std::unique_ptr<Creation>> chain;
    for (int i = 0; i < length; ++i) {
        chain.push_back(std::make_unique<Creation>(
            makeAppDir(base, QStringLiteral("c%1").arg(i),
                       R"({"app": {"title": "C", "creationType": "drawing"}})"),
            nullptr));
    }
    // Links neighbours and leaves the last without a template; for length 1 there is nothing to
    // link.
    for (int i = 0; i + 1 < length; ++i)
        QVERIFY(chain[i]->setTemplateApp(chain[i + 1].get()));

    Creation &last = *chain.back();
    QSignalSpy changes(&last, &LocalApp::appDataChanged);
    // A refusal returns false, sends no signal and leaves the template as it was, here null.
    QVERIFY(!last.setTemplateApp(chain.front().get()));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(last.templateApp(), nullptr);
    // Every answer still comes back, from the end of the chain.
    QCOMPARE(chain.front()->runtime(), QString());
    // The question travels to the end of the chain, whose creation has no template and gives its
    // own directory. For length 1 that is the same object.
    QCOMPARE(chain.front()->directory().absolutePath(), last.ownDirectory().absolutePath());

    // The same chain may end in a real app.
    QVERIFY(last.setTemplateApp(&network));
    // The refused attempt left nothing behind: a valid template is accepted and signalled once.
    QCOMPARE(changes.count(), 1);
    // c0 now answers with the network app's runtime and its directory name, 77, through as many as
    // three creations in between.
    QCOMPARE(chain.front()->runtime(), QStringLiteral("network"));
    QCOMPARE(chain.front()->appID(), quint32(77));
}

QTEST_GUILESS_MAIN(TestAppKinds)
#include "tst_appkinds.moc"
