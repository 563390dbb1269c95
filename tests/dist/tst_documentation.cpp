// The documents as a reader meets them: every `sh` block of the README and of the pages of
// docs/ runs as written, the manual page says what --help says and shows the manual's
// examples, and the README stays a page that reads in a few minutes.

#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString sourceFile(const QString &relative)
{
    return QStringLiteral(KESTRIX_SOURCE_DIR "/") + relative;
}

// The bodies of the code blocks of a Markdown text that are marked with the language.
QStringList codeBlocks(const QString &markdown, const QString &language)
{
    QStringList blocks;
    QString block;
    bool inside = false;
    bool wanted = false;
    for (const QString &line : markdown.split('\n')) {
        if (line.startsWith("```")) {
            if (!inside) {
                inside = true;
                wanted = line.mid(3).trimmed() == language;
                block.clear();
            } else {
                inside = false;
                if (wanted)
                    blocks << block;
            }
            continue;
        }
        if (inside)
            block += line + '\n';
    }
    return blocks;
}

// The rendered manual page with every run of white space made one blank.
QString renderedManualPage(QString *error)
{
    ProcessOptions options;
    options.input = readFile(buildDir() + "/dist/kestrix.1");
    options.environment.insert("LC_ALL", "C");
    const ProcessResult rendered =
        runProcess("groff", {"-man", "-Tascii", "-P-cbou", "-rLL=200n", "-ww"}, options);
    if (rendered.code() != 0 || !rendered.err.isEmpty())
        *error = QString::fromUtf8(rendered.err);
    return QString::fromUtf8(rendered.out).simplified();
}

} // namespace

class TestDocumentation : public QObject
{
    Q_OBJECT

private slots:
    void examplesAreFound();
    void examplesRunAsWritten_data();
    void examplesRunAsWritten();
    void manualPageSaysWhatHelpSays();
    void manualPageShowsTheManualsExamples();
    void templateIsNoManualPage();
    void readmeIsShort();
    void releaseNotesNameTheVersion();
};

namespace {

// The README, the release notes and every page of docs/ that holds an `sh` block.
QStringList documentsWithExamples()
{
    QStringList documents{"README.md", "CHANGELOG.md"};
    for (const QString &page :
         QDir(sourceFile("docs")).entryList({"*.md"}, QDir::Files, QDir::Name))
        documents << "docs/" + page;
    QStringList withExamples;
    for (const QString &document : qAsConst(documents)) {
        if (!codeBlocks(QString::fromUtf8(readFile(sourceFile(document))), "sh").isEmpty())
            withExamples << document;
    }
    return withExamples;
}

} // namespace

void TestDocumentation::examplesAreFound()
{
    const QStringList documents = documentsWithExamples();
    for (const char *document : {"README.md", "docs/manual.md", "docs/format.md"})
        QVERIFY2(documents.contains(document), document);
}

void TestDocumentation::examplesRunAsWritten_data()
{
    QTest::addColumn<QString>("document");
    for (const QString &document : documentsWithExamples())
        QTest::newRow(qPrintable(document)) << document;
}

// Each document's `sh` blocks run in order, as a user runs them from a shell without a
// display, in a home folder holding the apps ~/apps/pong (Python) and ~/apps/clock
// (JavaScript) and the packages ~/inbox/pong.vellapp and ~/runtime/pong.vellapp.
void TestDocumentation::examplesRunAsWritten()
{
    QFETCH(QString, document);
    const QStringList blocks =
        codeBlocks(QString::fromUtf8(readFile(sourceFile(document))), "sh");
    QVERIFY2(!blocks.isEmpty(), qPrintable(document + " has no sh block"));

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(!makePythonApp(home.filePath("apps"), "pong").isEmpty());
    QVERIFY(!makeJavaScriptApp(home.filePath("apps"), "clock").isEmpty());
    QVERIFY(!makePythonApp(home.filePath("fixture"), "pong").isEmpty());
    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("PATH", buildDir() + ":/usr/bin:/bin");
    ProcessOptions options;
    options.environment = environment;
    options.workingDirectory = home.path();
    options.timeoutMs = 300000;
    const ProcessResult made = runProcess(kestrixProgram(), {home.filePath("fixture/pong")},
                                          options);
    QCOMPARE(made.code(), 0);
    for (const char *folder : {"inbox", "runtime"}) {
        QVERIFY(QDir(home.path()).mkdir(folder));
        QVERIFY(QFile::copy(home.filePath("fixture/pong.vellapp"),
                            home.filePath(QString(folder) + "/pong.vellapp")));
    }

    for (const QString &block : blocks) {
        const ProcessResult result = runProcess("sh", {"-e", "-c", block}, options);
        QVERIFY2(result.code() == 0,
                 qPrintable(block + "\nexit " + QString::number(result.exitCode) + "\n"
                            + QString::fromUtf8(result.out + result.err)));
        QVERIFY2(result.err.isEmpty(), qPrintable(block + "\n" + result.err));
    }

    // What the manual's examples say they make.
    if (document == "docs/manual.md") {
        for (const char *made : {"apps/pong.vellapp", "apps/clock.vellapp", "inbox/pong/main.py",
                                 "runtime/pong/main.epy", "restored/pong/lib/util.py",
                                 "apps/pong/lib/util.epy"})
            QVERIFY2(QFileInfo::exists(home.filePath(made)), made);
        QVERIFY(!QFileInfo::exists(home.filePath("apps/pong/lib/util.py")));
    }
}

// Every line of --help but its headings, the usage text and the notes of each part are on the
// manual page (both come from the program's one table of options).
void TestDocumentation::manualPageSaysWhatHelpSays()
{
    if (QStandardPaths::findExecutable("groff").isEmpty())
        QSKIP("groff is not installed (scripts/install-deps installs groff-base)");
    QString error;
    const QString page = renderedManualPage(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(page.contains("Kestrix " KESTRIX_VERSION), qPrintable(page.left(200)));
    QVERIFY(!page.contains('@'));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    const ProcessResult help = runProcess(kestrixProgram(), {"--help"}, options);
    QCOMPARE(help.code(), 0);
    const ProcessResult usage = runProcess(kestrixProgram(), {}, options);
    QCOMPARE(usage.code(), 2);
    // The summary (the first line) is the page's NAME, where the page names no version.
    QStringList helpLines = help.outLines();
    QCOMPARE(helpLines.takeFirst(), QString("kestrix " KESTRIX_VERSION ": package and unpackage "
                                            "apps for the Mirvex cube platform"));
    QVERIFY(page.contains("kestrix - package and unpackage apps for the Mirvex cube platform"));
    QStringList missing;
    for (const QString &line : helpLines + usage.outLines()) {
        if (!line.isEmpty() && !line.endsWith(':') && !page.contains(line.simplified()))
            missing << line;
    }
    QVERIFY2(missing.isEmpty(), qPrintable("not on the manual page:\n" + missing.join('\n')));
}

void TestDocumentation::manualPageShowsTheManualsExamples()
{
    if (QStandardPaths::findExecutable("groff").isEmpty())
        QSKIP("groff is not installed (scripts/install-deps installs groff-base)");
    QString error;
    const QString page = renderedManualPage(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString manual = QString::fromUtf8(readFile(sourceFile("docs/manual.md")));
    const int examples = manual.indexOf("\n## Examples\n");
    QVERIFY(examples >= 0);
    const QStringList blocks = codeBlocks(manual.mid(examples), "sh");
    QCOMPARE(blocks.size(), 1);
    QStringList missing;
    int found = 0;
    for (const QString &line : blocks.first().split('\n')) {
        const QString command = line.section('#', 0, 0).simplified();
        if (command.isEmpty())
            continue;
        ++found;
        if (!page.contains(command))
            missing << command;
    }
    QVERIFY(found >= 8);
    QVERIFY2(missing.isEmpty(), qPrintable("not on the manual page:\n" + missing.join('\n')));
}

// The source of the page is a template, named as one: no file called kestrix.1 shows
// "@VERSION@" to whoever reads it as it stands.
void TestDocumentation::templateIsNoManualPage()
{
    QVERIFY(!QFileInfo::exists(sourceFile("dist/kestrix.1")));
    QVERIFY(QFileInfo::exists(sourceFile("dist/kestrix.1.in")));
    const QByteArray page = readFile(buildDir() + "/dist/kestrix.1");
    QVERIFY(!page.isEmpty());
    QVERIFY(!page.contains("@VERSION@") && !page.contains("@PROJECT_VERSION@"));
}

// A newcomer's page: under 120 lines, with the quick start's two commands, how long they take,
// the key warning and the way to the rest.
void TestDocumentation::readmeIsShort()
{
    const QString readme = QString::fromUtf8(readFile(sourceFile("README.md")));
    QVERIFY2(readme.count('\n') < 120, qPrintable(QString::number(readme.count('\n'))));
    for (const char *needed : {"scripts/run-samples", "scripts/run-tests", "## The key is public",
                               "docs/manual.md", "docs/format.md", "docs/performance.md",
                               "CHANGELOG.md", "-platform offscreen"})
        QVERIFY2(readme.contains(needed), needed);
    QVERIFY2(!readme.contains("QUICKSTART_"), "the quick start's times are not filled in");
}

void TestDocumentation::releaseNotesNameTheVersion()
{
    const QByteArray changes = readFile(sourceFile("CHANGELOG.md"));
    QVERIFY(changes.contains("\n## " KESTRIX_VERSION "\n"));
    const QByteArray debian = readFile(sourceFile("dist/changelog"));
    QVERIFY(debian.startsWith("kestrix (" KESTRIX_VERSION ") unstable"));
}

QTEST_GUILESS_MAIN(TestDocumentation)

#include "tst_documentation.moc"
