// The Debian package as CPack makes it from this build: its name, dependencies and files,
// lintian's verdict, the program run from the package's tree through its link, and the
// manual page the build wrote.

#include "processrunner.h"
#include "testapps.h"
#include "testfiles.h"

#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString sourceFile(const QString &relative)
{
    return QStringLiteral(KESTRIX_SOURCE_DIR "/") + relative;
}

} // namespace

class TestDebianPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nameAndControlFields();
    void contents();
    void lintianFindsNothingWrong();
    void extractedProgramFindsItsDirectoryThroughTheLink();
    void packagedManualPageIsTheBuiltOne();
    void releaseNotesNameTheVersion();

private:
    // Runs a tool to its end with both channels merged.
    static ProcessResult runTool(const QString &program, const QStringList &arguments,
                                 const QString &workingDirectory = QString());

    QTemporaryDir m_packageDir;
    QTemporaryDir m_root;
    QString m_package;
    QString m_architecture;
};

ProcessResult TestDebianPackage::runTool(const QString &program, const QStringList &arguments,
                                         const QString &workingDirectory)
{
    ProcessOptions options;
    options.channels = QProcess::MergedChannels;
    options.workingDirectory = workingDirectory;
    options.timeoutMs = 300000;
    return runProcess(program, arguments, options);
}

void TestDebianPackage::initTestCase()
{
    QVERIFY(m_packageDir.isValid() && m_root.isValid());
    const ProcessResult architecture = runTool("dpkg", {"--print-architecture"});
    QVERIFY2(architecture.code() == 0, architecture.out.constData());
    m_architecture = QString::fromUtf8(architecture.out).trimmed();

    // The package is made in a directory of the test's own, never in the build directory.
    const ProcessResult cpack =
        runTool("cpack", {"-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake", "-B",
                          m_packageDir.path()});
    QVERIFY2(cpack.code() == 0, cpack.out.constData());
    m_package = m_packageDir.filePath(
        QStringLiteral("kestrix_%1_%2.deb").arg(QStringLiteral(KESTRIX_VERSION), m_architecture));
    QVERIFY2(QFileInfo(m_package).isFile(),
             qPrintable(QDir(m_packageDir.path()).entryList().join(' ')));

    const ProcessResult extract = runTool("dpkg-deb", {"-x", m_package, m_root.path()});
    QVERIFY2(extract.code() == 0, extract.out.constData());
}

void TestDebianPackage::nameAndControlFields()
{
    const ProcessResult fields =
        runTool("dpkg-deb", {"-f", m_package, "Package", "Version", "Architecture", "Depends"});
    QVERIFY2(fields.code() == 0, fields.out.constData());
    QMap<QString, QString> control;
    for (const QString &line : fields.outLines()) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            control.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    QCOMPARE(control.value("Package"), QString("kestrix"));
    QCOMPARE(control.value("Version"), QString(KESTRIX_VERSION));
    QCOMPARE(control.value("Architecture"), m_architecture);

    // unzip is run and the SVG icon engine is loaded as a plugin: no library links them, so
    // they are named by hand; the rest comes from the libraries that the programs link.
    QStringList depends;
    for (const QString &alternatives : control.value("Depends").split(',')) {
        depends << alternatives.trimmed().section(' ', 0, 0);
    }
    for (const char *package : {"unzip", "libqt5svg5", "libqt5core5a", "libqt5widgets5",
                                "libyajl2", "libdeflate0", "zlib1g", "libarchive13"}) {
        QVERIFY2(depends.contains(package),
                 qPrintable(QStringLiteral("%1 missing in: %2")
                                .arg(package, control.value("Depends"))));
    }
}

void TestDebianPackage::contents()
{
    const ProcessResult listing = runTool("dpkg-deb", {"--contents", m_package});
    QVERIFY2(listing.code() == 0, listing.out.constData());

    // Every entry other than a directory: its path and what it is.
    QMap<QString, QString> entries;
    static const QRegularExpression line(
        R"(^(\S+) (\S+)\s+\d+ \S+ \S+ \./(\S+?)(?: -> (\S+))?$)");
    for (const QString &text : listing.outLines()) {
        if (text.isEmpty())
            continue;
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        const QString mode = match.captured(1);
        if (mode.startsWith('d'))
            continue;
        entries.insert(match.captured(3),
                       mode.startsWith('l') ? "link to " + match.captured(4)
                                            : mode + ' ' + match.captured(2));
    }

    const QMap<QString, QString> expected{
        {"usr/bin/kestrix", "link to ../lib/kestrix/kestrix"},
        {"usr/lib/kestrix/kestrix", "-rwxr-xr-x root/root"},
        {"usr/lib/kestrix/zip", "-rwxr-xr-x root/root"},
        {"usr/lib/kestrix/unzip", "link to ../../bin/unzip"},
        {"usr/lib/kestrix/kestrix.ini", "-rw-r--r-- root/root"},
        {"usr/share/applications/kestrix.desktop", "-rw-r--r-- root/root"},
        {"usr/share/mime/packages/kestrix.xml", "-rw-r--r-- root/root"},
        {"usr/share/icons/hicolor/scalable/apps/kestrix.svg", "-rw-r--r-- root/root"},
        {"usr/share/man/man1/kestrix.1.gz", "-rw-r--r-- root/root"},
        {"usr/share/doc/kestrix/changelog.gz", "-rw-r--r-- root/root"},
        {"usr/share/doc/kestrix/copyright", "-rw-r--r-- root/root"},
    };
    QCOMPARE(entries, expected);

    // The cipher settings are the project's own.
    QCOMPARE(readFile(m_root.filePath("usr/lib/kestrix/kestrix.ini")),
             readFile(sourceFile("config/kestrix.ini")));
}

void TestDebianPackage::lintianFindsNothingWrong()
{
    if (QStandardPaths::findExecutable("lintian").isEmpty())
        QSKIP("lintian is not installed (scripts/install-deps installs it)");
    const ProcessResult lintian = runTool("lintian", {m_package});
    QStringList findings;
    for (const QString &line : lintian.outLines()) {
        if (line.startsWith("E: ") || line.startsWith("W: "))
            findings << line;
    }
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join('\n')));
    QVERIFY2(lintian.code() == 0, lintian.out.constData());
}

// The program looks for zip, unzip and kestrix.ini in its own directory; started as
// usr/bin/kestrix, that is the link's target directory usr/lib/kestrix, wherever the tree
// lies.
void TestDebianPackage::extractedProgramFindsItsDirectoryThroughTheLink()
{
    // The package's unzip leads to usr/bin/unzip of the same tree, where the unzip package
    // would stand on a real system.
    const QString systemUnzip = QStandardPaths::findExecutable("unzip");
    QVERIFY(!systemUnzip.isEmpty());
    QVERIFY(QFile::link(systemUnzip, m_root.filePath("usr/bin/unzip")));
    const QString program = m_root.filePath("usr/bin/kestrix");

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString pong = makePythonApp(work.path(), "pong");
    const QString elsewhere = work.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.workingDirectory = elsewhere;

    ProcessResult result = runProcess(program, {"--version"}, options);
    QCOMPARE(result.out, QByteArray("kestrix " KESTRIX_VERSION "\n"));
    QCOMPARE(result.code(), 0);

    // Packaging needs the package's zip, its unzip (verification) and its kestrix.ini.
    result = runProcess(program, {"-verbose", pong}, options);
    QCOMPARE(result.outLines(), QStringList({"packaging " + pong, "idle", ""}));
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code(), 0);
    // The build's own program reads the package: the same settings were used.
    result = runProcess(kestrixProgram(), {"-verify", work.filePath("pong.vellapp")}, options);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.code(), 0);

    // Without the settings file in that directory the program says where it looked.
    const QString settings = m_root.filePath("usr/lib/kestrix/kestrix.ini");
    QVERIFY(QFile::rename(settings, settings + ".away"));
    result = runProcess(program, {"-py-files-only", pong}, options);
    QVERIFY(QFile::rename(settings + ".away", settings));
    QVERIFY2(result.err.contains("the settings file " + QFile::encodeName(settings)
                                 + " does not exist"),
             result.err.constData());
    QCOMPARE(result.code(), 1);
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// The package holds the page the build wrote from the table of options (tst_documentation
// checks it against --help and the manual's examples).
void TestDebianPackage::packagedManualPageIsTheBuiltOne()
{
    const ProcessResult source =
        runTool("gzip", {"-dc", m_root.filePath("usr/share/man/man1/kestrix.1.gz")});
    QCOMPARE(source.code(), 0);
    QCOMPARE(source.out, readFile(buildDir() + "/dist/kestrix.1"));
}

void TestDebianPackage::releaseNotesNameTheVersion()
{
    const ProcessResult changelog =
        runTool("gzip", {"-dc", m_root.filePath("usr/share/doc/kestrix/changelog.gz")});
    QCOMPARE(changelog.code(), 0);
    QCOMPARE(changelog.outLines().first().section(';', 0, 0),
             QString("kestrix (" KESTRIX_VERSION ") unstable"));
    QVERIFY(readFile(sourceFile("CHANGELOG.md")).contains("\n## " KESTRIX_VERSION "\n"));
}

QTEST_GUILESS_MAIN(TestDebianPackage)

#include "tst_debianpackage.moc"
