// Kestrix on a desktop: the menu entry, the MIME type of packages as the desktop's MIME
// database reads it, and the icon on the program's window.

#include "processrunner.h"
#include "testfiles.h"
#include "xserver.h"

#include <QDeadlineTimer>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

QString sourceFile(const QString &relative)
{
    return QStringLiteral(KESTRIX_SOURCE_DIR "/") + relative;
}

// The keys of a desktop entry's [Desktop Entry] group.
QMap<QString, QString> desktopEntry(const QString &path)
{
    QMap<QString, QString> keys;
    for (const QByteArray &line : readFile(path).split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            keys.insert(QString::fromUtf8(line.left(equals)),
                        QString::fromUtf8(line.mid(equals + 1)));
    }
    return keys;
}

bool missingProgram(const QStringList &programs, QString *which)
{
    for (const QString &program : programs) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            *which = program;
            return true;
        }
    }
    return false;
}

} // namespace

class TestDesktopIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void desktopEntryValidates();
    void desktopEntryOpensPackagesOnly();
    void packagesAreKnownInAnyLetterCase_data();
    void packagesAreKnownInAnyLetterCase();
    void windowShowsTheIcon();

private:
    QTemporaryDir m_dataDir;
    bool m_mimeDatabaseBuilt = false;
};

void TestDesktopIntegration::initTestCase()
{
    QVERIFY(m_dataDir.isValid());
    // A MIME database made from our description alone, as update-mime-database makes the
    // system's, placed before the system's own; Qt reads the directories on first use.
    if (QStandardPaths::findExecutable("update-mime-database").isEmpty())
        return;
    const QString mime = m_dataDir.filePath("mime");
    QVERIFY(QDir().mkpath(mime + "/packages"));
    QVERIFY(QFile::copy(sourceFile("dist/kestrix.xml"), mime + "/packages/kestrix.xml"));
    qputenv("XDG_DATA_HOME", m_dataDir.filePath("home").toUtf8());
    qputenv("XDG_DATA_DIRS", (m_dataDir.path() + ":/usr/share").toUtf8());
    ProcessOptions options;
    options.channels = QProcess::MergedChannels;
    const ProcessResult update = runProcess("update-mime-database", {mime}, options);
    QVERIFY2(update.code() == 0 && update.out.isEmpty(), update.out.constData());
    m_mimeDatabaseBuilt = true;
}

void TestDesktopIntegration::desktopEntryValidates()
{
    if (QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
        QSKIP("desktop-file-validate is not installed (scripts/install-deps installs it)");
    ProcessOptions options;
    options.channels = QProcess::MergedChannels;
    const ProcessResult result =
        runProcess("desktop-file-validate", {sourceFile("dist/kestrix.desktop")}, options);
    // Hints and warnings come with exit code 0; the entry has none.
    QVERIFY2(result.out.isEmpty(), result.out.constData());
    QCOMPARE(result.code(), 0);
}

// The entry's MIME type is the one the description defines and its icon the one installed,
// so that a file manager opens a package with Kestrix; folders it never claims (a desktop
// without a file manager would open every folder with it, and package what lies there). The
// program started from the entry keeps its window open with the results.
void TestDesktopIntegration::desktopEntryOpensPackagesOnly()
{
    const QMap<QString, QString> entry = desktopEntry(sourceFile("dist/kestrix.desktop"));
    QCOMPARE(entry.value("Exec"), QString("kestrix -stay-open %F"));
    QCOMPARE(entry.value("MimeType").split(';', Qt::SkipEmptyParts),
             QStringList({"application/x-vellapp"}));
    QVERIFY(readFile(sourceFile("dist/kestrix.xml"))
                .contains("<mime-type type=\"application/x-vellapp\">"));
    QVERIFY(QFileInfo(sourceFile("dist/" + entry.value("Icon") + ".svg")).isFile());
}

void TestDesktopIntegration::packagesAreKnownInAnyLetterCase_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("package");
    QTest::newRow("lower case") << "pong.vellapp" << true;
    QTest::newRow("upper case") << "PONG.VELLAPP" << true;
    QTest::newRow("mixed case, dots in the name") << "my.app.VellApp" << true;
    QTest::newRow("another extension after it") << "pong.vellapp.txt" << false;
    QTest::newRow("the word alone") << "vellapp" << false;
}

void TestDesktopIntegration::packagesAreKnownInAnyLetterCase()
{
    if (!m_mimeDatabaseBuilt)
        QSKIP("update-mime-database is not installed (scripts/install-deps installs it)");
    QFETCH(QString, name);
    QFETCH(bool, package);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QCOMPARE(type.name() == "application/x-vellapp", package);
    if (package)
        QCOMPARE(type.comment(), QString("Mirvex app package"));
}

// The program's own window, on an X server, carries the icon: Qt's SVG icon engine (a plugin
// that no library links) drew it from the SVG compiled into the program.
void TestDesktopIntegration::windowShowsTheIcon()
{
    QString missing;
    if (missingProgram({"Xvfb", "xwininfo", "xprop"}, &missing))
        QSKIP(qPrintable(missing + " is not installed (scripts/install-deps installs it)"));
    XServer server;
    const QByteArray display = server.start();
    QVERIFY2(!display.isEmpty(), "Xvfb did not start");

    QProcessEnvironment environment = headlessEnvironment();
    environment.insert("DISPLAY", QString::fromUtf8(display));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess program;
    program.setProcessEnvironment(environment);
    // Without a path the program shows its window and waits for drops.
    program.start(kestrixProgram(), QStringList());
    QVERIFY(program.waitForStarted());

    ProcessOptions options;
    options.environment = environment;
    static const QRegularExpression windowLine(R"(^\s*(0x[0-9a-f]+) "Kestrix":)",
                                               QRegularExpression::MultilineOption);
    QString window;
    const QDeadlineTimer deadline(60000);
    while (window.isEmpty() && !deadline.hasExpired()
           && program.state() == QProcess::Running) {
        const ProcessResult tree = runProcess("xwininfo", {"-root", "-tree"}, options);
        window = windowLine.match(QString::fromUtf8(tree.out)).captured(1);
        if (window.isEmpty())
            QThread::msleep(100);
    }
    QVERIFY2(!window.isEmpty(), "the program's window did not appear");
    const ProcessResult icon = runProcess("xprop", {"-id", window, "_NET_WM_ICON"}, options);
    program.terminate();
    program.waitForFinished();

    const QString property = QString::fromUtf8(icon.out);
    for (const char *size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (64 x 64)"})
        QVERIFY2(property.contains(size), qPrintable(property.left(300)));
}

QTEST_GUILESS_MAIN(TestDesktopIntegration)

#include "tst_desktopintegration.moc"
