/*
 * Checks how Kestrix::appLanguage() classifies an application directory by its manifest.json. Each
 * row of probe_data() pairs the manifest's bytes, or a marker for a directory without a readable
 * one, with the expected language; probe() builds that directory and asks once. Together the rows
 * fix an order of decisions: an unreadable or malformed manifest is unknown, then an executable
 * runtime wins, then a named language counts, and Python is the default when no language is named.
 */
#include "kestrix.h"

#include <QTemporaryDir>
#include <QtTest>

// Needed for the enum to be a column type; it must come before the table that uses it.
Q_DECLARE_METATYPE(Kestrix::AppLanguage)

class TestKestrixLanguage : public QObject
{
    Q_OBJECT

private slots:
    void probe_data();
    void probe();
};

namespace {
// Markers in the manifest column for directories without a readable manifest file.
const QByteArray NoManifest = "<no manifest>";
const QByteArray ManifestIsDirectory = "<manifest is a directory>";
} // namespace

void TestKestrixLanguage::probe_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<Kestrix::AppLanguage>("expected");

    const auto unknown = Kestrix::LanguageUnknown;
    const auto python = Kestrix::LanguagePython;
    const auto javaScript = Kestrix::LanguageJavaScript;
    const auto executable = Kestrix::LanguageExecutable;

    // Nothing to read.
    QTest::newRow("no manifest") << NoManifest << unknown;
    QTest::newRow("manifest is a directory") << ManifestIsDirectory << unknown;
    // An empty array equals neither marker, so probe() creates a manifest of zero bytes.
    QTest::newRow("empty manifest") << QByteArray() << unknown;

    // Text that does not decode into an object with an app member.
    QTest::newRow("truncated") << QByteArray(R"({"app": {"language": "python"})") << unknown;
    QTest::newRow("garbage after the object")
        << QByteArray(R"({"app": {"language": "python"}} x)") << unknown;
    QTest::newRow("top-level array") << QByteArray(R"([{"app": {}}])") << unknown;
    // Both members are known names, but they count only inside "app".
    QTest::newRow("no app member")
        << QByteArray(R"({"language": "javascript", "runtime": "executable"})") << unknown;

    // The default is Python.
    QTest::newRow("app without language and runtime") << QByteArray(R"({"app": {}})") << python;
    QTest::newRow("other runtime, no language")
        << QByteArray(R"({"app": {"runtime": "pythonqt"}})") << python;
    // The runtime is compared exactly, so "Executable" is just another runtime and the absent
    // language leads to Python.
    QTest::newRow("runtime differing in case only")
        << QByteArray(R"({"app": {"runtime": "Executable"}})") << python;
    QTest::newRow("runtime as list") << QByteArray(R"({"app": {"runtime": ["executable"]}})")
                                     << python;
    // "app" only has to be present: a value that is no object has no runtime or language, so the
    // default applies.
    QTest::newRow("app is a string") << QByteArray(R"({"app": "executable"})") << python;
    QTest::newRow("app is null") << QByteArray(R"({"app": null})") << python;
    QTest::newRow("app is a list")
        << QByteArray(R"({"app": [{"runtime": "executable", "language": "javascript"}]})")
        << python;

    // Named languages, compared exactly.
    QTest::newRow("python") << QByteArray(R"({"app": {"language": "python"}})") << python;
    QTest::newRow("javascript") << QByteArray(R"({"app": {"language": "javascript"}})")
                                << javaScript;
    QTest::newRow("Python in other case") << QByteArray(R"({"app": {"language": "Python"}})")
                                          << unknown;
    QTest::newRow("JavaScript in other case")
        << QByteArray(R"({"app": {"language": "JavaScript"}})") << unknown;
    QTest::newRow("trailing space") << QByteArray(R"({"app": {"language": "python "}})")
                                    << unknown;
    QTest::newRow("other language") << QByteArray(R"({"app": {"language": "lua"}})") << unknown;
    // A null language is present and matches no name, so it is unknown; only an absent one gives
    // Python.
    QTest::newRow("null language") << QByteArray(R"({"app": {"language": null}})") << unknown;
    QTest::newRow("language as list") << QByteArray(R"({"app": {"language": ["python"]}})")
                                      << unknown;
    QTest::newRow("language as object")
        << QByteArray(R"({"app": {"language": {"python": true}}})") << unknown;
    QTest::newRow("language as number") << QByteArray(R"({"app": {"language": 1}})") << unknown;

    // The runtime is asked first.
    QTest::newRow("executable runtime wins over python")
        << QByteArray(R"({"app": {"language": "python", "runtime": "executable"}})")
        << executable;
    // Without the runtime this manifest would be unknown, which shows that the language is not
    // consulted.
    QTest::newRow("executable runtime with null language")
        << QByteArray(R"({"app": {"language": null, "runtime": "executable"}})") << executable;
    QTest::newRow("javascript with other runtime")
        << QByteArray(R"({"app": {"language": "javascript", "runtime": "pythonqt"}})")
        << javaScript;

    // Comments are skipped like white space; of several objects the last one counts.
    QTest::newRow("comments")
        << QByteArray("// an app\n{\"app\": /* the app */ {\"language\": // its language\n"
                      "\"javascript\"}} /* end */\n")
        << javaScript;
    // The first object alone would give JavaScript. A second object is accepted after it, while
    // the stray x in the earlier row spoils the whole text.
    QTest::newRow("last of two objects")
        << QByteArray(R"({"app": {"language": "javascript"}} {"app": {"runtime": "executable"}})")
        << executable;
}

void TestKestrixLanguage::probe()
{
    QFETCH(QByteArray, manifest);
    QFETCH(Kestrix::AppLanguage, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString appPath = tmp.filePath("My App");
    QVERIFY(QDir().mkpath(appPath));
    const QString manifestPath = appPath + "/manifest.json";
    // The markers are tested before anything is written. For NoManifest neither branch runs and
    // the directory stays empty.
    if (manifest == ManifestIsDirectory) {
        QVERIFY(QDir().mkpath(manifestPath));
    } else if (manifest != NoManifest) {
        // The file object ends with this branch, which closes it and flushes its bytes before
        // appLanguage() reads them.
        QFile file(manifestPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(manifest), qint64(manifest.size()));
    }

    QCOMPARE(Kestrix::appLanguage(QDir(appPath)), expected);
}

QTEST_GUILESS_MAIN(TestKestrixLanguage)
#include "tst_kestrix_language.moc"
