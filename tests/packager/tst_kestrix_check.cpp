// The one judgement of an app folder that packaging (alone and in a batch), the app model,
// unpackaging and verification share: whether the program packages it, as which kind of
// app, whether its Python sources are stored encrypted, and whether unpackaging decrypts its
// .epy files; and what packaging it would come to, judged without writing anything.

#include "kestrix.h"
#include "testapps.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(Kestrix::AppCheck::Problem)

class TestKestrixCheck : public QObject
{
    Q_OBJECT

private slots:
    void judgesTheManifest_data();
    void judgesTheManifest();
    void unpackagingDecrypts_data();
    void unpackagingDecrypts();
    void epyFilesThatUnpackagingDecrypts_data();
    void epyFilesThatUnpackagingDecrypts();
};

void TestKestrixCheck::judgesTheManifest_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<Kestrix::AppCheck::Problem>("problem");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("epyDecrypted");

    using P = Kestrix::AppCheck;
    // Every kind of app, and every way of naming a language, a runtime and an executable.
    QTest::newRow("pythonqt") << QByteArray(R"({"app": {"title": "T", "appModule": "m",
                                                        "appClass": "c"}})")
                              << P::NoProblem << "pythonqt" << true << true;
    QTest::newRow("pythonqt, language Python")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "language": "Python"}})")
        << P::NoProblem << "pythonqt" << true << true;
    QTest::newRow("pythonqt, language PYTHON")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "language": "PYTHON"}})")
        << P::NoProblem << "pythonqt" << true << true;
    QTest::newRow("pythonqt, language javascript")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "language": "javascript"}})")
        << P::NoProblem << "pythonqt" << false << false;
    QTest::newRow("runtime pythonqt") << QByteArray(R"({"app": {"title": "T",
                                                                "runtime": "pythonqt"}})")
                                      << P::NoProblem << "executable" << true << true;
    QTest::newRow("network") << QByteArray(R"({"app": {"title": "T", "server": "s"}})")
                             << P::NoProblem << "network" << true << true;
    QTest::newRow("network, language python")
        << QByteArray(R"({"app": {"title": "T", "server": "s", "language": "python"}})")
        << P::NoProblem << "network" << true << true;
    QTest::newRow("network, language lua")
        << QByteArray(R"({"app": {"title": "T", "server": "s", "language": "lua"}})")
        << P::NoProblem << "network" << false << false;
    QTest::newRow("network, language a number")
        << QByteArray(R"({"app": {"title": "T", "server": "s", "language": 5}})")
        << P::NoProblem << "network" << false << false;
    QTest::newRow("network, language null")
        << QByteArray(R"({"app": {"title": "T", "server": "s", "language": null}})")
        << P::NoProblem << "network" << false << false;
    QTest::newRow("mono") << QByteArray(R"({"app": {"title": "T", "assembly": "a.dll"}})")
                          << P::NoProblem << "mono" << true << true;
    QTest::newRow("creation") << QByteArray(R"({"app": {"title": "T", "creationType": "c",
                                                        "creationTemplate": "t"}})")
                              << P::NoProblem << "creation" << true << true;
    // An executable app runs its .py files as programs. Release 0.2.0 encrypted those of one
    // without a runtime, so unpackaging still decrypts its .epy files.
    QTest::newRow("executable, no runtime")
        << QByteArray(R"({"app": {"title": "T", "executable": "bin/dice"}})") << P::NoProblem
        << "executable" << false << true;
    QTest::newRow("executable, no runtime, language python")
        << QByteArray(R"({"app": {"title": "T", "executable": "x", "language": "python"}})")
        << P::NoProblem << "executable" << false << true;
    QTest::newRow("executable, no runtime, language Python")
        << QByteArray(R"({"app": {"title": "T", "executable": "x", "language": "Python"}})")
        << P::NoProblem << "executable" << false << false;
    QTest::newRow("runtime executable")
        << QByteArray(R"({"app": {"title": "T", "runtime": "executable"}})") << P::NoProblem
        << "executable" << false << false;
    QTest::newRow("runtime executable, language python")
        << QByteArray(R"({"app": {"title": "T", "runtime": "executable",
                                  "language": "python"}})")
        << P::NoProblem << "executable" << false << false;
    QTest::newRow("runtime executable, a pythonqt app")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m", "appClass": "c",
                                  "runtime": "executable"}})")
        << P::NoProblem << "pythonqt" << false << false;
    // A runtime named runs the executable through it: its sources are encrypted...
    QTest::newRow("runtime native with an executable")
        << QByteArray(R"({"app": {"title": "T", "runtime": "native", "executable": "x"}})")
        << P::NoProblem << "executable" << true << true;
    QTest::newRow("runtime pythonqt with an executable")
        << QByteArray(R"({"app": {"title": "T", "runtime": "pythonqt", "executable": "x"}})")
        << P::NoProblem << "executable" << true << true;
    QTest::newRow("runtime native, language javascript")
        << QByteArray(R"({"app": {"title": "T", "runtime": "native",
                                  "language": "javascript"}})")
        << P::NoProblem << "executable" << false << false;
    // ... but a runtime of no text is none, as the app model reads it.
    QTest::newRow("empty runtime with an executable")
        << QByteArray(R"({"app": {"title": "T", "runtime": "", "executable": "x"}})")
        << P::NoProblem << "executable" << false << true;
    QTest::newRow("null runtime with an executable")
        << QByteArray(R"({"app": {"title": "T", "runtime": null, "executable": "x"}})")
        << P::NoProblem << "executable" << false << true;
    QTest::newRow("empty runtime alone")
        << QByteArray(R"({"app": {"title": "T", "runtime": ""}})") << P::NoProblem
        << "executable" << true << true;
    QTest::newRow("last of two objects")
        << QByteArray(R"({"app": {"title": "T", "server": "s"}}
                         {"app": {"title": "T", "executable": "x"}})")
        << P::NoProblem << "executable" << false << true;

    // Apps that no road packages.
    QTest::newRow("empty app object") << QByteArray(R"({"app": {}})") << P::NoTitle << ""
                                      << false << false;
    QTest::newRow("no title") << QByteArray(R"({"app": {"server": "s"}})") << P::NoTitle << ""
                              << false << false;
    QTest::newRow("no kind") << QByteArray(R"({"app": {"title": "T", "language": "python"}})")
                             << P::NoKind << "" << false << false;
    QTest::newRow("module without class")
        << QByteArray(R"({"app": {"title": "T", "appModule": "m"}})") << P::NoKind << ""
        << false << false;
    QTest::newRow("app a number") << QByteArray(R"({"app": 5})") << P::NoAppObject << ""
                                  << false << false;
    QTest::newRow("no app") << QByteArray(R"({"other": {}})") << P::NoAppObject << "" << false
                            << false;
    QTest::newRow("not JSON") << QByteArray(R"({"app": {"title": ,}})") << P::ManifestUnparsable
                              << "" << false << false;
    QTest::newRow("empty") << QByteArray() << P::ManifestUnparsable << "" << false << false;
}

void TestKestrixCheck::judgesTheManifest()
{
    QFETCH(QByteArray, manifest);
    QFETCH(Kestrix::AppCheck::Problem, problem);
    QFETCH(QString, kind);
    QFETCH(bool, encrypted);
    QFETCH(bool, epyDecrypted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makeApp(tmp.path(), "app", manifest, {});
    QVERIFY(!app.isEmpty());

    const Kestrix::AppCheck check = Kestrix::checkApp(app);
    QCOMPARE(check.problem, problem);
    QCOMPARE(check.packaged, problem == Kestrix::AppCheck::NoProblem);
    QCOMPARE(check.kind, kind);
    QCOMPARE(check.sourcesEncrypted, encrypted);
    QCOMPARE(check.epyDecrypted, epyDecrypted);
    // A refusal names the manifest.
    QCOMPARE(check.cause.isEmpty(), check.packaged);
    if (!check.packaged)
        QVERIFY2(check.cause.startsWith(app + "/manifest.json"), qPrintable(check.cause));
    // The bytes as a package holds them are judged alike.
    const Kestrix::AppCheck inPackage = Kestrix::checkManifest(manifest, "app/manifest.json");
    QCOMPARE(inPackage.problem, problem);
    QCOMPARE(inPackage.sourcesEncrypted, encrypted);
    QCOMPARE(inPackage.epyDecrypted, epyDecrypted);
    // Unpackaging and verification decrypt the .epy files of exactly the packaged apps that
    // the judgement says they do.
    if (check.packaged) {
        QCOMPARE(Kestrix::manifestHasPythonSources(manifest), epyDecrypted);
        QCOMPARE(Kestrix::hasPythonSources(QDir(app)), epyDecrypted);
    }
}

void TestKestrixCheck::unpackagingDecrypts_data()
{
    // Unpackaging unpacks what is there, apps that are no longer packaged included: the .epy
    // files of a package written by release 0.2.0 are decrypted where that release encrypted
    // them.
    QTest::addColumn<QByteArray>("manifest"); // null: no manifest.json
    QTest::addColumn<bool>("decrypted");
    QTest::newRow("no manifest") << QByteArray() << false;
    QTest::newRow("not JSON") << QByteArray("{\"app\": ") << false;
    QTest::newRow("empty app object") << QByteArray(R"({"app": {}})") << true;
    QTest::newRow("no title, javascript")
        << QByteArray(R"({"app": {"runtime": "browser", "language": "javascript"}})") << false;
    QTest::newRow("no title, language Python") << QByteArray(R"({"app": {"language": "Python"}})")
                                               << true;
    QTest::newRow("app a number") << QByteArray(R"({"app": 5})") << true;
    QTest::newRow("no app object") << QByteArray(R"({"other": {"language": "python"}})")
                                   << false;
    QTest::newRow("executable without a title") << QByteArray(R"({"app": {"executable": "x"}})")
                                                << true;
    QTest::newRow("runtime executable without a title")
        << QByteArray(R"({"app": {"runtime": "executable"}})") << false;
}

void TestKestrixCheck::unpackagingDecrypts()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, decrypted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    if (!manifest.isNull())
        QVERIFY(writeFile(tmp.filePath("manifest.json"), manifest));
    QCOMPARE(Kestrix::hasPythonSources(QDir(tmp.path())), decrypted);
    if (!manifest.isNull())
        QCOMPARE(Kestrix::manifestHasPythonSources(manifest), decrypted);
}

void TestKestrixCheck::epyFilesThatUnpackagingDecrypts_data()
{
    // An executable app without a runtime keeps its .py files as they are, but unpackaging
    // decrypts its .epy files (release 0.2.0 wrote them): the check refuses one that would
    // not come back, in the words of verification, which refuses its package.
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("epy");          // an .epy file of the app; empty: none
    QTest::addColumn<bool>("encryptedSource"); // the .epy holds an encrypted source
    QTest::addColumn<QString>("cause");        // %1: the app; empty: it would package
    QTest::addColumn<QStringList>("encrypted");

    const QByteArray executable = R"({"app": {"title": "T", "executable": "bin/run"}})";
    const QByteArray runtimeExecutable = R"({"app": {"title": "T", "runtime": "executable"}})";
    const QByteArray python = R"({"app": {"title": "T", "server": "s"}})";
    const QString notEncrypted = QStringLiteral(
        "Could not package %1/%2: its length (6 bytes) is not a whole number of 16-byte cipher "
        "pieces, so it is cut short or not an encrypted file; an .epy file in a Python app "
        "must be a source encrypted with that key");
    QTest::newRow("executable, no .epy")
        << executable << QString() << false << QString() << QStringList();
    QTest::newRow("executable, data named .epy")
        << executable << "level.epy" << false << "Could not decrypt %1/level.epy" << QStringList();
    QTest::newRow("executable, encrypted source")
        << executable << "bin/roll.epy" << true << QString() << QStringList();
    QTest::newRow("executable, encrypted source beside its plain one")
        << executable << "main.epy" << true
        << "Could not package %1: it holds both app/main.py and app/main.epy, one Python source "
           "twice"
        << QStringList();
    // Where nothing is decrypted, an .epy is data like any other.
    QTest::newRow("runtime executable, data named .epy")
        << runtimeExecutable << "level.epy" << false << QString() << QStringList();
    QTest::newRow("Python app, data named .epy")
        << python << "level.epy" << false << notEncrypted.arg("%1", "level.epy") << QStringList();
    QTest::newRow("Python app, encrypted source beside its plain one")
        << python << "main.epy" << true << QString() << QStringList{"main.py"};
}

void TestKestrixCheck::epyFilesThatUnpackagingDecrypts()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, epy);
    QFETCH(bool, encryptedSource);
    QFETCH(QString, cause);
    QFETCH(QStringList, encrypted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = makeApp(tmp.path(), "app", manifest, {"main.py", "bin/run"});
    QVERIFY(!app.isEmpty());
    if (!epy.isEmpty()) {
        if (encryptedSource) {
            QVERIFY(writeFile(tmp.filePath("source.py"), "print('roll')\n"));
            QFile source(tmp.filePath("source.py"));
            QFile destination(app + "/" + epy);
            QVERIFY(QDir().mkpath(QFileInfo(destination).absolutePath()));
            Kestrix engine;
            QVERIFY(engine.encryptFile(source, destination));
        } else {
            QVERIFY(writeFile(app + "/" + epy, "level\n"));
        }
    }

    const Kestrix::PackagingCheck check = Kestrix::checkPackaging(app);
    QCOMPARE(check.cause, cause.isEmpty() ? QString() : cause.arg(app));
    QCOMPARE(check.packages, cause.isEmpty());
    QCOMPARE(check.encryptedSources, encrypted);
}

QTEST_GUILESS_MAIN(TestKestrixCheck)

#include "tst_kestrix_check.moc"
