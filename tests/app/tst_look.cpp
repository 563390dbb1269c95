/*
 * Checks the program's two read-only commands against independent witnesses: the output of "-list"
 * against unzip's own reading of the decrypted zip, and the verdict of "-check" against real
 * packaging runs of the same app. Each program test builds its apps and packages below a root
 * directory of its own, with the program's temporary directory inside that root in all but the
 * unusual mounts. It then takes a snapshot with treeState, runs the program through runKestrix and
 * compares the snapshot again. The snapshot has to come after the last step that prepares the tree
 * and before the first packaging run, since both change what it records. Two table tests call
 * EntryListing directly and need neither a process nor a file.
 */
#include "entrylisting.h"
#include "kestrix.h"

#include "packagefixture.h"
#include "processrunner.h"
#include "rawnames.h"
#include "testapps.h"
#include "testfiles.h"
#include "../reliability/reliabilityfixture.h"
#include "../reliability/scopedmount.h"

#include <QDateTime>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Looking without writing, through the program as users run it: "-list" prints what a
// package holds as Info-ZIP's zipinfo reads it from the decrypted zip, and fails with the
// reason on what does not decrypt or has a damaged directory; "-check" judges an app exactly
// as packaging does, on both packaging roads, and says what the package would hold. Neither
// writes anything, beside the input or in the temporary directory.
class TestLook : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs private slots in the order they are declared here; a slot ending in _data fills
    // the rows for the slot of the same name without that ending.
    void modeText_data();
    void modeText();
    void entryLine_data();
    void entryLine();
    void listsSamplePackages();
    void listReadsOnlyTheDirectory();
    void listFailsWithTheReason_data();
    void listFailsWithTheReason();
    void checkAgreesWithPackaging_data();
    void checkAgreesWithPackaging();
};

namespace {

// Given to the program in the "another key" row only, while the package is made without it, so it
// has to differ from the key the fixture encrypts with.
const QString OtherKey = QStringLiteral("00112233445566778899aabbccddeeff");

// What a directory holds, without reading any file (one may be a FIFO): path -> type, size,
// permissions and modification time. Two equal states mean that nothing was written.
QMap<QString, QString> treeState(const QString &root)
{
    QMap<QString, QString> state;
    // Hidden and System bring in dot files, FIFOs and dangling links, which a plain listing would
    // miss. Links are not followed, so a link leading back to its own folder cannot make the walk
    // endless.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        struct stat info;
        const QByteArray path = QFile::encodeName(it.filePath());
        // lstat describes a link itself, so a dangling link still gets an entry. An entry that
        // cannot be examined is left out of the state.
        if (::lstat(path.constData(), &info) != 0)
            continue;
        // The mode is in octal with its type bits, so a regular file of mode 0644 starts with
        // "100644". Nanoseconds show a rewrite of equal size within the same second. A file made
        // and removed again inside a folder below root still shows, through that folder's own
        // time. Access times stay out, because reading is allowed.
        state.insert(it.filePath(), QStringLiteral("%1 %2 %3.%4")
                                        .arg(info.st_mode, 0, 8)
                                        .arg(qint64(info.st_size))
                                        .arg(qint64(info.st_mtim.tv_sec))
                                        .arg(qint64(info.st_mtim.tv_nsec)));
    }
    return state;
}

// Runs the program headless with `tmpDir` as its temporary directory; with `asNobody`, as
// the unprivileged user through its copy there (permissions do not bind root).
ProcessResult runKestrix(const QStringList &arguments, const QString &tmpDir,
                         const QString &key = QString(),
                         const ReliabilityFixture::Unprivileged *asNobody = nullptr)
{
    ProcessOptions options;
    options.environment = headlessEnvironment();
    // Qt takes its temporary directory from TMPDIR, so scratch files of the program land where the
    // caller's snapshot can see them.
    options.environment.insert(QStringLiteral("TMPDIR"), tmpDir);
    // An empty key means no override: the variable stays as headlessEnvironment left it, so a
    // caller cannot use this to test an empty setting.
    if (!key.isEmpty())
        options.environment.insert(QStringLiteral("KESTRIX_CIPHER_KEY"), key);
    if (!asNobody)
        return runProcess(kestrixProgram(), arguments, options);
    // From here on the program runs as another user, who needs a home, a runtime directory and a
    // working directory of its own instead of those of the account running the test.
    options.environment.insert(QStringLiteral("HOME"), tmpDir);
    // A runtime directory of the user's own, as a session gives it: Qt makes one otherwise.
    const QString runtime = asNobody->ownDirectory(QStringLiteral("runtime"));
    // Mode 0700 is what Qt expects of a runtime directory; with other permissions it prints a
    // warning, and the tests compare standard error exactly.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                       | QFileDevice::ExeOwner);
    options.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    options.workingDirectory = tmpDir;
    // The command is setpriv, with the program's copy in bin as its first argument and the
    // caller's arguments after it.
    return runProcess(asNobody->setpriv,
                      asNobody->arguments(QStringList{asNobody->bin + QStringLiteral("/kestrix")}
                                          + arguments),
                      options);
}

// The lines of zipinfo's long listing of `zip`, times in UTC, as "-list" prints them:
// mode, size, ISO 8601 time, name.
QStringList zipinfoLines(const QString &zip)
{
    ProcessOptions options;
    // zipinfo prints times in the local zone, whereas "-list" prints them in UTC with a closing Z.
    // Without this the comparison would hold only on machines set to UTC.
    options.environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // -Z turns unzip into zipinfo, -l asks for the long listing with compressed sizes, and -T for
    // times as yyyymmdd.hhmmss, the form the expression below takes apart.
    const ProcessResult result = runProcess(buildDir() + QStringLiteral("/unzip"),
                                            {QStringLiteral("-Z"), QStringLiteral("-l"),
                                             QStringLiteral("-T"), zip},
                                            options);
    // A failure becomes a line that no listing can hold, so the caller's comparison fails and
    // shows it instead of passing on an empty list.
    if (result.code() != 0)
        return {QStringLiteral("<unzip -Z failed>")};
    QStringList lines;
    // The skipped columns are version and system before the size, then text type, compressed size
    // and method after it. "-rw-r--r--  3.0 unx  123 tx  80 defN 20240501.120000 app/main.py"
    // gives the mode, 123, the six time fields and the name. A single blank is taken before the
    // name, so blanks that begin a name stay in it.
    const QRegularExpression entry(QStringLiteral(
        "^([-dl][-rwxsStT]{9})\\s+\\S+\\s+\\S+\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+\\S+\\s+"
        "(\\d{4})(\\d\\d)(\\d\\d)\\.(\\d\\d)(\\d\\d)(\\d\\d)\\s(.*)$"));
    for (const QString &line : result.outLines()) {
        const QRegularExpressionMatch match = entry.match(line);
        // The archive's heading and totals do not start with a mode, so they drop out here.
        if (!match.hasMatch())
            continue;
        // One call with nine arguments replaces all markers at once; chained calls would take a
        // "%1" inside a file name for a marker. The example above becomes "-rw-r--r-- 123
        // 2024-05-01T12:00:00Z app/main.py".
        lines.append(QStringLiteral("%1 %2 %3-%4-%5T%6:%7:%8Z %9")
                         .arg(match.captured(1), match.captured(2), match.captured(3),
                              match.captured(4), match.captured(5), match.captured(6),
                              match.captured(7), match.captured(8), match.captured(9)));
    }
    return lines;
}

// The listing lines of "-list" with the size column's padding taken out.
QStringList listedLines(const ProcessResult &result)
{
    QStringList lines;
    for (const QString &line : result.outLines()) {
        // The empty line after the last newline is dropped, which leaves the closing summary as
        // the last element; callers take it off with takeLast. simplified() shortens every run of
        // blanks, also one inside a name, so this suits only apps whose file names hold no such
        // run.
        if (!line.isEmpty())
            lines.append(line.simplified());
    }
    return lines;
}

// Makes the app of one row of the check table in root/apps/<name> and answers its path
// (empty when it could not be made). Each row is one kind of app: good ones, and one for
// each way packaging refuses an app.
QString makeCheckedApp(const QString &root, const QString &kind)
{
    const QString apps = root + QStringLiteral("/apps");
    // Stays empty for a kind that no branch knows, so a misspelt row in the table fails in the
    // caller instead of testing nothing.
    QString app;
    // 48 bytes are three whole 16-byte cipher pieces, so a file with this content cannot be
    // refused for its length, only for what it decrypts to.
    const QByteArray garbage(48, 'g');
    if (kind == QLatin1String("python")) {
        app = makePythonApp(apps, QStringLiteral("pong"));
        // Compiled files stay out; hidden files and FIFOs are left out by the copy.
        if (!writeFile(app + QStringLiteral("/lib/util.pyc"), "compiled")
            || !writeFile(app + QStringLiteral("/.hidden"), "x")
            || ::mkfifo(QFile::encodeName(app + QStringLiteral("/pipe")).constData(), 0600) != 0)
            return QString();
    } else if (kind == QLatin1String("javascript")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // This link ends at a regular file inside the app, in contrast to the rows whose links
        // lead to a FIFO, to nothing or back to the app.
        if (!QFile::link(app + QStringLiteral("/main.js"), app + QStringLiteral("/linked.js")))
            return QString();
    } else if (kind == QLatin1String("no title")) {
        app = makeApp(apps, QStringLiteral("app"), "{\"app\": {\"runtime\": \"qtscript\"}}", {});
    } else if (kind == QLatin1String("no kind")) {
        app = makeApp(apps, QStringLiteral("app"), "{\"app\": {\"title\": \"T\"}}", {});
    } else if (kind == QLatin1String("manifest not json")) {
        app = makeApp(apps, QStringLiteral("app"), "{\"app\": ", {});
    } else if (kind == QLatin1String("name not text")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // The single byte e9 is not valid UTF-8, so the name goes through writeRawFile as bytes; a
        // QString could not carry it unchanged.
        if (!writeRawFile(app, "caf\xe9.txt", "x"))
            return QString();
    } else if (kind == QLatin1String("control character")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // This name is valid text but holds a control byte, and it lies one folder down, so only a
        // search of the whole tree meets it.
        if (!QDir().mkpath(app + QStringLiteral("/lib"))
            || !writeRawFile(app + QStringLiteral("/lib"), "bell\x07.txt", "x"))
            return QString();
    } else if (kind == QLatin1String("link to a FIFO")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // The FIFO lies outside the app, which holds just the link. A FIFO directly in an app is
        // left out by the copy, as in the Python row.
        const QString fifo = root + QStringLiteral("/fifo");
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0
            || !QFile::link(fifo, app + QStringLiteral("/data")))
            return QString();
    } else if (kind == QLatin1String("link back to the app")) {
        app = makeUncopyableApp(apps, QStringLiteral("clock"));
    } else if (kind == QLatin1String("colliding sources")) {
        app = makePythonApp(apps, QStringLiteral("pong"));
        if (!writeFile(app + QStringLiteral("/a.b.py"), "1")
            || !writeFile(app + QStringLiteral("/a.c.py"), "2"))
            return QString();
    } else if (kind == QLatin1String("folder in a source's way")) {
        app = makePythonApp(apps, QStringLiteral("pong"));
        // The folder takes the name under which an encrypted main.py would be stored.
        if (!writeFile(app + QStringLiteral("/main.epy/inside.txt"), "x"))
            return QString();
    } else if (kind == QLatin1String(".epy of another key")) {
        app = makePythonApp(apps, QStringLiteral("pong"));
        if (!writeFile(app + QStringLiteral("/level.epy"), garbage))
            return QString();
    } else if (kind == QLatin1String(".epy of the key in use")) {
        app = makePythonApp(apps, QStringLiteral("pong"));
        // The plain source is written outside the app, so the app holds only its encrypted form
        // and pythonSources does not count it.
        const QString plain = root + QStringLiteral("/level.py");
        if (!writeFile(plain, "print('level')\n")
            || !PackageFixture::encryptInto(plain, app + QStringLiteral("/level.epy")))
            return QString();
    } else if (kind == QLatin1String(".epy in an executable app")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        if (!writeFile(app + QStringLiteral("/level.epy"), garbage))
            return QString();
    } else if (kind == QLatin1String("image without checksum")) {
        app = makeJavaScriptApp(apps, QStringLiteral("assets"));
        if (!writeFile(app + QStringLiteral("/images/logo.png"), "not a checked image"))
            return QString();
    } else if (kind == QLatin1String("image with checksum")) {
        app = makeJavaScriptApp(apps, QStringLiteral("assets"));
        if (!writeFile(app + QStringLiteral("/images/logo.png"),
                       PackageFixture::withChecksum("12345678"))) {
            return QString();
        }
    } else if (kind == QLatin1String("version suffix")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        if (!writeFile(app + QStringLiteral("/notes;1"), "x"))
            return QString();
    } else if (kind == QLatin1String("directory at the package")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // A folder stands exactly where the package file of this app would have to be written.
        if (!QDir().mkpath(apps + QStringLiteral("/clock.vellapp")))
            return QString();
    } else if (kind == QLatin1String("no app object")) {
        app = makeApp(apps, QStringLiteral("app"), "{\"title\": \"T\", \"runtime\": \"qtscript\"}",
                      {});
    } else if (kind == QLatin1String("app member not an object")) {
        app = makeApp(apps, QStringLiteral("app"), "{\"app\": [\"title\", \"runtime\"]}", {});
    } else if (kind == QLatin1String("FIFO and dangling link left out")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // Nothing creates "nowhere", so the link dangles. Both entries sit in an otherwise
        // ordinary app.
        if (::mkfifo(QFile::encodeName(app + QStringLiteral("/pipe")).constData(), 0600) != 0
            || !QFile::link(root + QStringLiteral("/nowhere"), app + QStringLiteral("/gone")))
            return QString();
    } else if (kind == QLatin1String("unreadable file")) {
        app = makeJavaScriptApp(apps, QStringLiteral("clock"));
        // Still readable at this point; checkAgreesWithPackaging takes the permissions away after
        // the tree has been handed to the user who runs the program.
        if (!writeFile(app + QStringLiteral("/secret.txt"), "x"))
            return QString();
    } else if (kind == QLatin1String("executable app with .py")) {
        app = makeApp(apps, QStringLiteral("dice"),
                      "{\"app\": {\"title\": \"Dice\", \"runtime\": \"executable\", "
                      "\"executable\": \"bin/roll.py\"}}",
                      {QStringLiteral("bin/roll.py"), QStringLiteral("bin/dice.py")});
    } else if (kind == QLatin1String("executable app, .epy of another key")) {
        // No runtime: the language probe of earlier releases, which unpackaging still
        // follows, takes it for a Python app.
        app = makeApp(apps, QStringLiteral("dice"),
                      "{\"app\": {\"title\": \"Dice\", \"executable\": \"roll.py\"}}",
                      {QStringLiteral("roll.py")});
        // An app that could not be made passes through as the empty path, without a write to a
        // path built from it.
        if (!app.isEmpty() && !writeFile(app + QStringLiteral("/level.epy"), garbage))
            return QString();
    } else if (kind == QLatin1String("executable app, one source twice")) {
        app = makeApp(apps, QStringLiteral("dice"),
                      "{\"app\": {\"title\": \"Dice\", \"executable\": \"roll.py\"}}",
                      {QStringLiteral("roll.py")});
        // roll.epy is made from roll.py itself, so the app holds one source in both its plain and
        // its encrypted form, and the .epy does decrypt.
        if (app.isEmpty()
            || !PackageFixture::encryptInto(app + QStringLiteral("/roll.py"),
                                            app + QStringLiteral("/roll.epy")))
            return QString();
    }
    return app;
}

// The Python sources of the app at `app` that packaging encrypts, by their path in it: its
// .py files, hidden ones and those below hidden folders left out.
QStringList pythonSources(const QString &app)
{
    QStringList sources;
    // Without the Hidden flag the iterator neither reports hidden entries nor enters hidden
    // folders.
    QDirIterator it(app, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(app).relativeFilePath(it.next());
        // The suffix counts in any case, so "A.PY" is a source, and isFile() keeps out a folder
        // named like one.
        if (path.endsWith(QLatin1String(".py"), Qt::CaseInsensitive) && it.fileInfo().isFile())
            sources.append(path);
    }
    // The iterator promises no order, and the caller compares this list with another sorted one.
    sources.sort();
    return sources;
}

} // namespace

void TestLook::modeText_data()
{
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<QString>("text");
    QTest::newRow("directory") << quint32(S_IFDIR | 0755) << "drwxr-xr-x";
    QTest::newRow("file") << quint32(S_IFREG | 0644) << "-rw-r--r--";
    QTest::newRow("private") << quint32(S_IFREG | 0600) << "-rw-------";
    QTest::newRow("link") << quint32(S_IFLNK | 0777) << "lrwxrwxrwx";
    // 06755 sets both set-id bits where execute is set as well, so each x turns into a small s.
    QTest::newRow("setuid, setgid") << quint32(S_IFREG | 06755) << "-rwsr-sr-x";
    // 07644 sets all three special bits with no execute bit below them, which makes the letters
    // capital: rw- becomes rwS, r-- becomes r-S, and the last r-- becomes r-T.
    QTest::newRow("special bits without x") << quint32(S_IFREG | 07644) << "-rwSr-Sr-T";
    QTest::newRow("sticky directory") << quint32(S_IFDIR | 01777) << "drwxrwxrwt";
}

void TestLook::modeText()
{
    QFETCH(quint32, mode);
    QFETCH(QString, text);
    QCOMPARE(EntryListing::modeText(mode), text);
}

void TestLook::entryLine_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<qint64>("mtime");
    QTest::addColumn<QString>("line");
    // The size is right-aligned in 12 columns after one blank: "123" gets nine blanks of padding
    // and the separator, ten in all.
    QTest::newRow("file") << QByteArray("app/main.py") << quint32(S_IFREG | 0644)
                          << quint64(123) << qint64(1714564800)
                          << "-rw-r--r--          123 2024-05-01T12:00:00Z app/main.py";
    QTest::newRow("folder") << QByteArray("app/lib/") << quint32(S_IFDIR | 0700) << quint64(0)
                            << qint64(0) << "drwx------            0 1970-01-01T00:00:00Z app/lib/";
    // The smallest signed 32-bit value, 2147483648 seconds before 1970. It is written as a
    // subtraction because 2147483648 itself does not fit an int.
    QTest::newRow("earliest Unix time field")
        << QByteArray("app/old") << quint32(S_IFREG | 0600) << quint64(1)
        << qint64(-2147483647 - 1) << "-rw-------            1 1901-12-13T20:45:52Z app/old";
    // MS-DOS times count years from 1980 in seven bits and seconds in steps of two, so they end at
    // 2107-12-31 23:59:58. Both numbers in this row exceed 32 bits: the time is above 4294967295,
    // and the size is five times 2^30.
    QTest::newRow("latest MS-DOS time")
        << QByteArray("app/late") << quint32(S_IFREG | 0644) << quint64(5368709120)
        << qint64(4354819198) << "-rw-r--r--   5368709120 2107-12-31T23:59:58Z app/late";
    // Thirteen digits overflow the 12-column field. The line grows and keeps its separating blank;
    // the number is not cut.
    QTest::newRow("size wider than its column")
        << QByteArray("app/huge") << quint32(S_IFREG | 0644) << quint64(1234567890123)
        << qint64(0) << "-rw-r--r-- 1234567890123 1970-01-01T00:00:00Z app/huge";
    // A lone byte e9 is not valid UTF-8 and is printed as the four characters \xe9; the doubled
    // backslash stands for one in the output.
    QTest::newRow("name that is not text")
        << QByteArray("app/caf\xe9.txt") << quint32(S_IFREG | 0644) << quint64(2) << qint64(0)
        << "-rw-r--r--            2 1970-01-01T00:00:00Z app/caf\\xe9.txt";
    QTest::newRow("control character")
        << QByteArray("app/bell\x07") << quint32(S_IFREG | 0644) << quint64(2) << qint64(0)
        << "-rw-r--r--            2 1970-01-01T00:00:00Z app/bell\\x07";
    // The bytes c3 a9 are valid UTF-8 for one letter, so they are printed as that letter and not
    // escaped like the lone byte above.
    QTest::newRow("multi-byte text") << QByteArray("app/caf\xc3\xa9") << quint32(S_IFREG | 0644)
                                     << quint64(2) << qint64(0)
                                     << QString::fromUtf8("-rw-r--r--            2 "
                                                          "1970-01-01T00:00:00Z app/café");
}

void TestLook::entryLine()
{
    QFETCH(QByteArray, name);
    QFETCH(quint32, mode);
    QFETCH(quint64, size);
    QFETCH(qint64, mtime);
    QFETCH(QString, line);
    // The entry is filled by hand, so times and sizes at their limits can be tested without a zip
    // that holds them.
    ZipEntryNames::Entry entry;
    entry.name = name;
    entry.mode = mode;
    entry.size = size;
    entry.mtime = mtime;
    QCOMPARE(EntryListing::line(entry), line);
}

// Packages a copy of each sample, derives the expected listing from the decrypted zip, and holds
// "-list" to it line by line, including the closing totals.
void TestLook::listsSamplePackages()
{
    RawTemporaryDir root;
    // Lies inside root, so one snapshot of root also covers what the program would leave in its
    // temporary directory.
    const QString tmp = root.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tmp));
    const QString examples = QStringLiteral(KESTRIX_SOURCE_DIR "/examples");
    const QStringList samples =
        QDir(examples).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    int listed = 0;
    for (const QString &sample : samples) {
        if (sample.startsWith(QLatin1Char('_')))
            continue;
        const QString app = root.filePath(sample);
        // The package is written beside the app, so packaging a copy keeps the source tree's
        // examples unchanged.
        QVERIFY(Kestrix::copyDir(examples + QLatin1Char('/') + sample, app));
        const ProcessResult packaged = runKestrix({app}, tmp);
        QVERIFY2(packaged.code() == 0, packaged.err.constData());
        const QString package = app + QStringLiteral(".vellapp");

        const QString zip = root.filePath(sample + QStringLiteral(".zip"));
        QVERIFY(PackageFixture::decryptInto(package, zip));
        const QStringList expected = zipinfoLines(zip);
        QVERIFY(!expected.isEmpty());
        QVERIFY(QFile::remove(zip));

        // Packaging and the zip's removal both change root, so the snapshot follows them. Only
        // runs with "-list" come after it, and it has to hold until the end of this round.
        const QMap<QString, QString> before = treeState(root.path());
        const ProcessResult result = runKestrix({QStringLiteral("-list"), package}, tmp);
        QVERIFY2(result.code() == 0, result.err.constData());
        QVERIFY2(result.err.isEmpty(), result.err.constData());
        QStringList lines = listedLines(result);
        const QString closing = lines.takeLast();
        QCOMPARE(lines, expected);
        quint64 bytes = 0;
        // The second blank-separated field is the size: "-rw-r--r-- 123 2024-05-01T12:00:00Z
        // app/main.py" adds 123. Entries of 123, 2 and 0 bytes make the closing line "3 entries,
        // 125 bytes".
        for (const QString &line : expected)
            bytes += line.section(QLatin1Char(' '), 1, 1).toULongLong();
        QCOMPARE(closing, QStringLiteral("%1 entries, %2 bytes").arg(expected.size()).arg(bytes));
        // With "-verbose" the status texts come around the same listing.
        const ProcessResult verbose =
            runKestrix({QStringLiteral("-verbose"), QStringLiteral("-list"), package}, tmp);
        QVERIFY2(verbose.code() == 0, verbose.err.constData());
        // outLines keeps the empty text after the last newline as its final element. Inserting at
        // size - 1 therefore puts "idle" after the closing totals and before that end.
        QStringList echoed = result.outLines();
        echoed.prepend(QStringLiteral("listing ") + package);
        echoed.insert(echoed.size() - 1, QStringLiteral("idle"));
        QCOMPARE(verbose.outLines(), echoed);
        QCOMPARE(treeState(root.path()), before);
        ++listed;
    }
    // Shows that the loop really ran; with an empty or misplaced examples folder it would
    // otherwise pass without testing anything.
    QVERIFY(listed >= 3);
}

void TestLook::listReadsOnlyTheDirectory()
{
    // A listing needs only the zip directory at the end of the package: it lists a package
    // whose first half is damaged as it listed it whole, and lists where nothing at all can
    // be written (read-only media, with the temporary directory on them too).
    RawTemporaryDir root;
    // Holds the package and the temporary directory but not the app, so this folder alone can be
    // mounted read-only further down.
    const QString packages = root.filePath(QStringLiteral("packages"));
    QVERIFY(!makeLargeApp(root.path(), QStringLiteral("clock"), 4).isEmpty());
    const QString package = packages + QStringLiteral("/clock.vellapp");
    QVERIFY(PackageFixture::makePackage(root.path(), QStringLiteral("clock"), package));
    const QString tmp = packages + QStringLiteral("/tmp");
    // Made before the mount, because nothing can be created below it afterwards.
    QVERIFY(QDir().mkpath(tmp));
    const ProcessResult sound = runKestrix({QStringLiteral("-list"), package}, tmp);
    QVERIFY2(sound.code() == 0, sound.err.constData());

    QFile file(package);
    // ReadWrite keeps the existing content; opening for writing alone would cut the file to
    // nothing first.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Overwrites the first half with zeros, rounded down to whole 16-byte pieces: for 1040 bytes,
    // 1040 / 2 / 16 * 16 is 512. The file keeps its length, and the second half, with the zip
    // directory at its end, stays as it was.
    QCOMPARE(file.write(QByteArray(int(file.size() / 2 / 16 * 16), '\0')), file.size() / 2 / 16 * 16);
    file.close();
    const ProcessResult damaged = runKestrix({QStringLiteral("-list"), package}, tmp);
    QVERIFY2(damaged.code() == 0, damaged.err.constData());
    QCOMPARE(damaged.out, sound.out);

    const QString readOnly = root.filePath(QStringLiteral("media"));
    // Declared after root and so destroyed before it, while the folder that holds the mount point
    // still exists. Where such a mount cannot be made, the rest of the test is skipped.
    const ScopedMount mount = ScopedMount::readOnlyBind(packages, readOnly);
    if (!mount.isValid())
        QSKIP(qPrintable(mount.errorString()));
    const QMap<QString, QString> before = treeState(readOnly);
    const ProcessResult onMedia = runKestrix(
        {QStringLiteral("-list"), readOnly + QStringLiteral("/clock.vellapp")},
        readOnly + QStringLiteral("/tmp"));
    QVERIFY2(onMedia.code() == 0, onMedia.err.constData());
    QCOMPARE(onMedia.out, sound.out);
    QCOMPARE(treeState(readOnly), before);
}

void TestLook::listFailsWithTheReason_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");
    // An empty reason marks the one row that must list successfully, which shows that the steps
    // shared by all rows do not cause the failures.
    QTest::newRow("sound") << "none" << QString();
    QTest::newRow("another key") << "another key"
                                 << "it does not decrypt with the cipher key in use";
    // A whole package is a multiple of 16 bytes long, so taking off 7 leaves 9 bytes beyond the
    // last full piece.
    QTest::newRow("cut inside a piece")
        << "cut 7" << "is not a whole number of 16-byte cipher pieces";
    // Taking off exactly one piece keeps the length valid, so the failure has to come from the
    // decryption.
    QTest::newRow("cut at a piece") << "cut 16" << "it does not decrypt with the cipher key in use";
    QTest::newRow("cut in half") << "half" << "it does not decrypt with the cipher key in use";
    QTest::newRow("damaged zip directory")
        << "damaged directory"
        << "it decrypts, but its zip directory is damaged or missing (a damaged central "
           "directory)";
}

void TestLook::listFailsWithTheReason()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    RawTemporaryDir root;
    const QString tmp = root.filePath(QStringLiteral("tmp"));
    const QString packages = root.filePath(QStringLiteral("packages"));
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(!makePythonApp(root.path(), QStringLiteral("pong")).isEmpty());
    const QString package = packages + QStringLiteral("/pong.vellapp");
    if (damage == QLatin1String("damaged directory")) {
        const QString zip = root.filePath(QStringLiteral("pong.zip"));
        QVERIFY(PackageFixture::zipInto(root.path(), zip, {QStringLiteral("pong")}));
        // "PK", 1, 2 is the signature that begins each record of a zip's central directory. It is
        // broken before encryption, so the package decrypts correctly and only the directory
        // inside is wrong.
        QVERIFY(PackageFixture::patchFile(zip, QByteArray("PK\x01\x02", 4), "PK\x01\x09"));
        QVERIFY(QDir().mkpath(packages));
        QVERIFY(PackageFixture::encryptInto(zip, package));
    } else {
        QVERIFY(PackageFixture::makePackage(root.path(), QStringLiteral("pong"), package));
    }
    QFile file(package);
    // The number follows the four characters "cut ", so "cut 7" shortens the file by 7 bytes. Rows
    // that match neither condition keep the package as it was made.
    if (damage.startsWith(QLatin1String("cut ")))
        QVERIFY(file.resize(file.size() - damage.mid(4).toInt()));
    // Half the length in whole pieces: 1040 / 32 * 16 is 512. The division comes first, so the
    // result is a multiple of 16 and the length check cannot be what refuses it.
    if (damage == QLatin1String("half"))
        QVERIFY(file.resize(file.size() / 32 * 16));

    // Taken once the damage is done, and valid for both runs below, since neither may write.
    const QMap<QString, QString> before = treeState(root.path());
    // The package named, and the package found below a folder, as "-verify" finds it.
    for (const QString &path : {package, packages}) {
        const ProcessResult result =
            runKestrix({QStringLiteral("-list"), path}, tmp,
                       damage == QLatin1String("another key") ? OtherKey : QString());
        QCOMPARE(treeState(root.path()), before);
        if (reason.isEmpty()) {
            QVERIFY2(result.code() == 0, result.err.constData());
            // Three folders, four files and the closing line.
            QCOMPARE(listedLines(result).size(), 8);
            continue;
        }
        QCOMPARE(result.code(), 1);
        QVERIFY(result.out.isEmpty());
        // The message has to name the package itself, also when the command line named only the
        // folder that holds it.
        const QString expected =
            QStringLiteral("Could not list %1: ").arg(QFileInfo(package).absoluteFilePath());
        QVERIFY2(result.errLines().first().startsWith(expected), result.err.constData());
        QVERIFY2(result.errLines().first().contains(reason), result.err.constData());
    }
}

// Each row's kind is both the test's name and the key by which makeCheckedApp picks the app, so
// the two spellings must agree. The exceptions are "read-only folder" and "malformed cipher key",
// whose cause lies outside the app.
void TestLook::checkAgreesWithPackaging_data()
{
    QTest::addColumn<QString>("kind");
    // Whether the package holds the app's Python sources encrypted.
    QTest::addColumn<bool>("encrypts");
    // For an app that does not package, what packaging's messages on both roads hold of the
    // check's cause ("%1" for the app's path): all of it (empty), or the parts in packaging's
    // own words where packaging meets the cause in its scratch directory (a file the copy
    // cannot read, named with its copy; the name rules of unpackaging, met when it verifies
    // its package; a folder it cannot write in, met when it writes there).
    QTest::addColumn<QStringList>("shared");
    // Whether the program runs as an unprivileged user (root reads every file).
    QTest::addColumn<bool>("unprivileged");
    // Whether the apps' folder is mounted read-only.
    QTest::addColumn<bool>("readOnly");
    const struct
    {
        const char *kind;
        // Looked at only when the check succeeds, so its value has no effect in the rows that are
        // refused.
        bool encrypts;
        QStringList shared;
        bool unprivileged;
        bool readOnly;
    } rows[] = {
        {"python", true, {}, false, false},
        {"javascript", false, {}, false, false},
        {"FIFO and dangling link left out", false, {}, false, false},
        {"executable app with .py", false, {}, false, false},
        {".epy of the key in use", true, {}, false, false},
        {"image with checksum", false, {}, false, false},
        {"manifest not json", false, {}, false, false},
        {"no app object", false, {}, false, false},
        {"app member not an object", false, {}, false, false},
        {"no title", false, {}, false, false},
        {"no kind", false, {}, false, false},
        {"name not text", false, {}, false, false},
        {"control character", false, {}, false, false},
        {"link to a FIFO", false, {}, false, false},
        {"link back to the app", false, {}, false, false},
        {"unreadable file", false, {"Could not copy %1/secret.txt", ": Permission denied"}, true,
         false},
        {"colliding sources", false, {}, false, false},
        {"folder in a source's way", false, {}, false, false},
        {".epy of another key", false, {}, false, false},
        {".epy in an executable app", false, {}, false, false},
        {"executable app, .epy of another key", false, {}, false, false},
        {"executable app, one source twice", false,
         {"it holds both dice/roll.py and dice/roll.epy, one Python source twice"}, false, false},
        {"image without checksum", false, {}, false, false},
        {"version suffix", false, {"(the version suffix \";1\")"}, false, false},
        {"directory at the package", false, {}, false, false},
        {"read-only folder", false, {"(Read-only file system)"}, false, true},
        {"malformed cipher key", false, {}, false, false},
    };
    for (const auto &row : rows) {
        QTest::newRow(row.kind) << QString::fromLatin1(row.kind) << row.encrypts << row.shared
                                << row.unprivileged << row.readOnly;
    }
}

// Runs "-check" on the app and on its folder, then packages both ways, and requires one verdict
// from all four. The table states no expected verdict: on success the check's summary is compared
// with the real package's listing, on failure its cause with packaging's messages.
void TestLook::checkAgreesWithPackaging()
{
    QFETCH(QString, kind);
    QFETCH(bool, encrypts);
    QFETCH(QStringList, shared);
    QFETCH(bool, unprivileged);
    QFETCH(bool, readOnly);

    // Root reads every file: an unprivileged user's run shows what an unreadable file does.
    std::unique_ptr<ReliabilityFixture::Unprivileged> nobody;
    // Held by pointer because only one of the two kinds of root is made: this one, or a directory
    // owned by the unprivileged user.
    std::unique_ptr<RawTemporaryDir> ownRoot;
    QString rootPath;
    // When the tests do not run as root, file permissions already bind them, so nobody stays null
    // and runKestrix starts the program directly.
    if (unprivileged && ::geteuid() == 0) {
        nobody.reset(new ReliabilityFixture::Unprivileged);
        if (!nobody->skipReason.isEmpty())
            QSKIP(qPrintable(nobody->skipReason));
        rootPath = nobody->ownDirectory(QStringLiteral("look"));
    } else {
        ownRoot.reset(new RawTemporaryDir);
        rootPath = ownRoot->path();
    }
    const QString tmp = rootPath + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(tmp));
    // The cause of these two failures is the mount or the environment, so an ordinary Python app
    // serves for both.
    const bool anyApp =
        kind == QLatin1String("read-only folder") || kind == QLatin1String("malformed cipher key");
    QString app = makeCheckedApp(rootPath, anyApp ? QStringLiteral("python") : kind);
    QVERIFY(!app.isEmpty());
    // The paths are relative to the app, so they stay valid when app is pointed at the read-only
    // mount below.
    const QStringList sources = pythonSources(app);
    if (nobody) {
        // The tree was made by root; without the change of owner the unprivileged user could not
        // write a package or scratch files, and the run would fail for another reason than the
        // row's.
        QCOMPARE(ReliabilityFixture::run(QStringLiteral("chown"),
                                         {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"),
                                          rootPath},
                                         rootPath),
                 0);
    }
    if (kind == QLatin1String("unreadable file"))
        QVERIFY(QFile::setPermissions(app + QStringLiteral("/secret.txt"), {}));
    // A read-only file system holds the apps' folder: nothing can be written beside an app.
    std::unique_ptr<ScopedMount> mount;
    // Only the apps' folder becomes read-only. The temporary directory stays writable, so the
    // failure can come only from the place beside the app.
    if (readOnly) {
        const QString media = rootPath + QStringLiteral("/media");
        mount.reset(
            new ScopedMount(ScopedMount::readOnlyBind(QFileInfo(app).absolutePath(), media)));
        if (!mount->isValid())
            QSKIP(qPrintable(mount->errorString()));
        // All later paths, the package's included, derive from this value, so it has to change
        // before they are formed.
        app = media + QLatin1Char('/') + QFileInfo(app).fileName();
    }
    const QString apps = QFileInfo(app).absolutePath();
    const QString package = app + QStringLiteral(".vellapp");
    const QString key =
        kind == QLatin1String("malformed cipher key") ? QStringLiteral("not-hex") : QString();
    const auto run = [&](const QStringList &arguments) {
        return runKestrix(arguments, tmp, key, nobody.get());
    };

    // The app named, and the app found below a folder as the batch finds it.
    const QMap<QString, QString> before = treeState(rootPath);
    const ProcessResult check = run({QStringLiteral("-check"), app});
    QCOMPARE(treeState(rootPath), before);
    const ProcessResult checkBelow = run({QStringLiteral("-check"), apps});
    QCOMPARE(treeState(rootPath), before);
    QCOMPARE(checkBelow.code(), check.code());
    QCOMPARE(checkBelow.out, check.out);
    // A setting that would fail every app is said once for the folder, before its search.
    if (kind == QLatin1String("malformed cipher key"))
        QCOMPARE(QString::fromUtf8(checkBelow.err), QString::fromUtf8(check.err).section(": ", 1));
    else
        QCOMPARE(checkBelow.err, check.err);
    // A crash or another exit code, such as the 2 for a refused option, must not count as
    // agreement just because all the runs share it.
    QVERIFY(check.code() == 0 || check.code() == 1);

    // Packaging writes, so from here on the earlier snapshot no longer describes the tree.
    const ProcessResult single = run({app});
    // isFile() and not mere existence: in the row "directory at the package" a folder already has
    // this name.
    const bool singleMadePackage = QFileInfo(package).isFile();
    ProcessResult listing;
    if (singleMadePackage) {
        listing = run({QStringLiteral("-list"), package});
        // Removed so that the batch meets the apps' folder as the check and the single run met it.
        QVERIFY(QFile::remove(package));
    }
    const ProcessResult batch = run({apps});

    QCOMPARE(single.code(), check.code());
    QCOMPARE(batch.code(), check.code());
    if (check.code() == 0) {
        QVERIFY2(check.err.isEmpty(), check.err.constData());
        // What the check said the package would hold is what it holds.
        QVERIFY(singleMadePackage);
        QVERIFY2(listing.code() == 0, listing.err.constData());
        QStringList lines = listedLines(listing);
        const QString closing = lines.takeLast();
        int files = 0;
        int folders = 0;
        QStringList listedPaths;
        for (const QString &line : lines) {
            (line.startsWith(QLatin1Char('d')) ? folders : files) += 1;
            // Everything from the fourth field on, so a name with single blanks in it stays whole.
            listedPaths.append(line.section(QLatin1Char(' '), 3));
        }
        QStringList said = QString::fromUtf8(check.out).split(QLatin1Char('\n'));
        // The text ends with a newline, so the split leaves one empty element at the end; it is
        // taken off before the lines are read.
        QCOMPARE(said.takeLast(), QString());
        const auto counted = [](qint64 count, const char *one, const char *many) {
            return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
        };
        // The summary comes first and counts files and folders apart, while the listing's closing
        // line counts them together. The byte count is the third field of that line: "7 entries,
        // 345 bytes" gives 345, and so "(345 bytes)".
        QCOMPARE(said.takeFirst(),
                 QStringLiteral("%1: the package would hold %2 (%3) in %4")
                     .arg(app, counted(files, "file", "files"),
                          counted(closing.section(QLatin1Char(' '), 2, 2).toLongLong(), "byte",
                                  "bytes"),
                          counted(folders, "folder", "folders")));
        // Each source said to be encrypted is one: stored as its .epy, not as itself.
        QStringList encrypted;
        for (const QString &line : qAsConst(said)) {
            QVERIFY2(line.startsWith(QLatin1String("  encrypted: ")), qPrintable(line));
            // 13 is the length of "  encrypted: " with its two leading blanks and the one after
            // the colon; the rest is the path within the app.
            encrypted.append(line.mid(13));
        }
        encrypted.sort();
        QCOMPARE(encrypted, encrypts ? sources : QStringList());
        const QString name = QFileInfo(app).fileName() + QLatin1Char('/');
        for (const QString &source : sources) {
            // Only the last suffix is exchanged, so "lib/util.py" is looked for as "lib/util.epy".
            const QString epy = source.left(source.lastIndexOf(QLatin1Char('.')))
                                + QStringLiteral(".epy");
            // Together with the next comparison this requires exactly one form of each source: the
            // .epy in an app that encrypts, the .py in one that does not.
            QCOMPARE(listedPaths.contains(name + source), !encrypts);
            QCOMPARE(listedPaths.contains(name + epy), encrypts);
        }
        return;
    }

    // One failure, and the cause that packaging gives on both roads.
    QVERIFY(check.out.isEmpty());
    const QStringList errors = check.errLines();
    QCOMPARE(errors.size(), 2); // one line, and the end of the text
    const QString prefix = app + QStringLiteral(" would not package: ");
    QVERIFY2(errors.first().startsWith(prefix), check.err.constData());
    const QString cause = errors.first().mid(prefix.size());
    QVERIFY(!cause.isEmpty());
    QStringList expected;
    // A copy, because replace() changes the string in place and the row's list is const.
    for (QString part : shared)
        expected.append(part.replace(QStringLiteral("%1"), app));
    // With no parts given, the check's whole cause must occur word for word in the messages of
    // both packaging runs.
    if (expected.isEmpty())
        expected.append(cause);
    for (const QString &part : qAsConst(expected)) {
        QVERIFY2(cause.contains(part), qPrintable(cause));
        QVERIFY2(QString::fromUtf8(single.err).contains(part),
                 qPrintable(part + QStringLiteral("\nnot in\n") + QString::fromUtf8(single.err)));
        // The batch's message may be on either stream, so both are searched; the single run has to
        // give it on standard error.
        QVERIFY2(QString::fromUtf8(batch.err + batch.out).contains(part),
                 qPrintable(part + QStringLiteral("\nnot in\n")
                            + QString::fromUtf8(batch.err + batch.out)));
    }
}

// Creates a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestLook)
#include "tst_look.moc"
