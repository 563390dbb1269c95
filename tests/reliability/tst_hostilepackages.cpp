#include "kestrix.h"
#include "reliabilityfixture.h"

#include <QTemporaryDir>
#include <QtTest>

using Fx = ReliabilityFixture;

// Packages made the way an attacker or a broken disk would make them. Unpackaging them with
// the engine, with the program, or checking them with "-verify" must fail with a message that
// says why, write nothing outside the target directory and leave everything that was there
// before byte for byte as it was. A package that is accepted never brings a symbolic link.
//
// The layout of every case, inside its own temporary directory:
//   outside/        an app of the user's (manifest.json, main.epy, notes.txt) next to the target
//   victim.txt      a file of the user's next to the target
//   dl/             the directory that holds the package, and so the target of unpackaging
//   dl/existing/    an app of the user's already there
//   dl/hostile.vellapp
class TestHostilePackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Qt Test pairs slots by name: it calls the slot ending in _data once to fill the table, then
    // runs the slot without the suffix once per row. Renaming one of a pair without the other cuts
    // the test off from its rows.
    void hostileArchive_data();
    void hostileArchive();

    void packageCutAtBlockBoundary();

    void packageWithFlippedByte_data();
    void packageWithFlippedByte();

    void deeplyNestedManifest_data();
    void deeplyNestedManifest();

    void linksOfTheAppNeverReachThePackage();
    void plantedScratchLink_data();
    void plantedScratchLink();
    void unpackedFolderNamedLikeScratchSurvivesVerify();
    void hostileArchiveAsNobody_data();
    void hostileArchiveAsNobody();

private:
    // Engine calls the library in this process and sees exceptions; Program and Verify start the
    // built program and see an exit code and error output. The table of hostileArchive carries the
    // value as an int, and the test casts it back.
    enum Way { Engine, Program, Verify };

    // Holds paths only and owns nothing on disk, so the temporary directory behind root has to
    // outlive it. The other three paths lie below root, and thus a snapshot of root covers them
    // all.
    struct Layout
    {
        QString root;
        QString outside;
        QString target;
        QString package;
    };

    static Layout makeLayout(const QString &root);
    // Answers false with the reason in *detail, which is left alone on success.
    static bool buildCase(const QString &name, const Layout &layout, QString *detail);
    // Answers the directory of the app's source. zipCopy may be null when the caller has no use
    // for the plain archive.
    static QString goodPackage(const Layout &layout, const QString &appName, QString *zipCopy);
    // Unpackages (or verifies) the package one way; answers the error text, empty on success.
    static QString attempt(Way way, const Layout &layout, bool *ok);
    // The pattern of unzip's failure with `code` whose output matches `outputPattern`.
    static QString unzipFailure(int code, const QString &outputPattern);
};

namespace {

// The three helpers leave the entry's mode at its default; a case that needs special permissions
// sets it afterwards, as the one with the locked directory does.
Fx::ZipEntry file(const QString &name, const QByteArray &data)
{
    return {name, Fx::ZipEntry::File, data};
}

Fx::ZipEntry directory(const QString &name)
{
    return {name, Fx::ZipEntry::Directory, QByteArray()};
}

// A ZIP archive keeps the target of a symbolic link as the content of the entry, so the path goes
// where a file's data would.
Fx::ZipEntry link(const QString &name, const QString &target)
{
    return {name, Fx::ZipEntry::Link, target.toUtf8()};
}

} // namespace

// Runs once before the tests. When it fails, Qt Test runs none of them, so a missing build shows
// up as one clear message instead of a failure in each row.
void TestHostilePackages::initTestCase()
{
    QVERIFY2(QFileInfo(kestrixProgram()).isExecutable(),
             qPrintable(QStringLiteral("the program is missing at ") + kestrixProgram()));
    // The tools are expected in the build directory; unzipFailure likewise expects unzip's path
    // there in the error text.
    const QString zip = buildDir() + QStringLiteral("/zip");
    QVERIFY2(QFileInfo(zip).isExecutable(), qPrintable(QStringLiteral("zip is missing at ") + zip));
}

TestHostilePackages::Layout TestHostilePackages::makeLayout(const QString &root)
{
    Layout layout;
    layout.root = root;
    layout.outside = root + QStringLiteral("/outside");
    layout.target = root + QStringLiteral("/dl");
    layout.package = layout.target + QStringLiteral("/hostile.vellapp");

    // No directory is made beforehand: writeFile has to create the missing parents, here and for
    // dl/existing.
    writeFile(layout.outside + QStringLiteral("/manifest.json"), pythonManifest());
    writeFile(layout.outside + QStringLiteral("/main.py"), "print('mine')\n");
    // The user's app outside is to hold encrypted source, so main.py is written, encrypted into
    // main.epy and then removed.
    Kestrix engine;
    QFile source(layout.outside + QStringLiteral("/main.py"));
    QFile encrypted(layout.outside + QStringLiteral("/main.epy"));
    engine.encryptFile(source, encrypted);
    // Pushes out whatever is still buffered, so that buildCase reads main.epy back complete.
    encrypted.close();
    QFile::remove(layout.outside + QStringLiteral("/main.py"));
    writeFile(layout.outside + QStringLiteral("/notes.txt"), "notes of the user\n");
    // The hostile entries aimed at this file carry the text "overwritten", so a write that gets
    // through changes its bytes and shows in the snapshots.
    writeFile(root + QStringLiteral("/victim.txt"), "do not touch\n");
    writeFile(layout.target + QStringLiteral("/existing/manifest.json"), pythonManifest());
    writeFile(layout.target + QStringLiteral("/existing/main.py"), "print('existing')\n");
    return layout;
}

// Writes the package of one hostile case to layout.package. Archives that the zip program can
// express are made with it; the others entry by entry.
bool TestHostilePackages::buildCase(const QString &name, const Layout &layout, QString *detail)
{
    const QString stage = layout.root + QStringLiteral("/stage");
    const QString archive = stage + QStringLiteral("/hostile.zip");
    QDir().mkpath(stage);
    const QByteArray manifest = pythonManifest();
    const QByteArray epy = readFile(layout.outside + QStringLiteral("/main.epy"));
    bool built = false;
    QByteArray out;
    const auto runZip = [&](const QStringList &arguments) {
        return PackageFixture::runTool(QStringLiteral("zip"), arguments, stage, &out) == 0;
    };

    if (name == QLatin1String("dot-dot entry")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("../evil.txt", "escaped\n")});
    } else if (name == QLatin1String("dot-dot inside a path")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/../../victim.txt", "overwritten\n")});
    } else if (name == QLatin1String("absolute entry")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file(layout.root + "/victim.txt", "overwritten\n")});
    } else if (name == QLatin1String("dot component")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/./main.epy", epy)});
    } else if (name == QLatin1String("empty component")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app//main.epy", epy)});
    } else if (name == QLatin1String("control character in a name")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/a~b.txt", "data\n")})
                && PackageFixture::patchFile(archive, "app/a~b.txt", "app/a\nb.txt");
    } else if (name == QLatin1String("version suffix")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/main.epy;1", epy)});
    } else if (name == QLatin1String("link to outside")) {
        // The zip program stores the link itself with -y.
        writeFile(stage + QStringLiteral("/app/manifest.json"), manifest);
        QFile::link(layout.outside, stage + QStringLiteral("/app/out"));
        built = runZip({"-r", "-y", "-q", archive, "app"});
    } else if (name == QLatin1String("link to outside, then an entry through it")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       link("app/out", layout.outside),
                                       file("app/out/main.epy", "replaced\n"),
                                       file("app/out/evil.py", "planted\n")});
    } else if (name == QLatin1String("relative link upwards, then an entry through it")) {
        built = Fx::craftZip(archive, {directory("app/"), file("app/manifest.json", manifest),
                                       link("app/up", "../../../../outside"),
                                       file("app/up/notes.txt", "replaced\n")});
    } else if (name == QLatin1String("a file, then an entry inside it")) {
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/out", "a file\n"),
                                       file("app/out/evil.py", "planted\n")});
    } else if (name == QLatin1String("local name other than the directory's")) {
        // The local header comes first: only its name changes.
        built = Fx::craftZip(archive, {file("app/manifest.json", manifest),
                                       file("app/AAA.txt", "data\n")});
        QByteArray zip = readFile(archive);
        const int local = zip.indexOf("app/AAA.txt");
        built = built && local >= 0 && writeFile(archive, zip.replace(local, 11, "app/BBB.txt"));
    } else if (name == QLatin1String("top-level link to an app outside")) {
        QFile::link(layout.outside, stage + QStringLiteral("/app"));
        built = runZip({"-y", "-q", archive, "app"});
    } else if (name == QLatin1String("top-level link, then entries through it")) {
        built = Fx::craftZip(archive, {link("app", layout.outside),
                                       file("app/manifest.json", manifest),
                                       file("app/main.epy", epy + "tail"),
                                       file("app/evil.epy", epy)});
    } else if (name == QLatin1String("link whose name is not valid text")) {
        // The zip program never writes such a name: the placeholder byte is patched.
        built = Fx::craftZip(archive, {directory("app/"), file("app/manifest.json", manifest),
                                       link("app/lnk~", "/etc")})
                && PackageFixture::patchFile(archive, "app/lnk~", "app/lnk\xe9");
    } else if (name == QLatin1String("file whose name is not valid text")) {
        built = Fx::craftZip(archive, {directory("app/"), file("app/manifest.json", manifest),
                                       file("app/caf~.dat", "data\n")})
                && PackageFixture::patchFile(archive, "app/caf~.dat", "app/caf\xe9.dat");
    } else if (name == QLatin1String("link inside a directory stored without permissions")) {
        Fx::ZipEntry locked = directory("app/locked/");
        locked.mode = 0;
        built = Fx::craftZip(archive, {directory("app/"), file("app/manifest.json", manifest),
                                       locked, link("app/locked/etc", "/etc")});
    } else if (name == QLatin1String("top-level file")) {
        writeFile(stage + QStringLiteral("/app.txt"), "a file, not an app\n");
        built = runZip({"-q", archive, "app.txt"});
    } else if (name == QLatin1String("top-level name of an existing directory")) {
        writeFile(stage + QStringLiteral("/existing/manifest.json"), manifest);
        writeFile(stage + QStringLiteral("/existing/main.py"), "print('replacement')\n");
        built = runZip({"-r", "-q", archive, "existing"});
    } else if (name == QLatin1String("several top-level folders")) {
        writeFile(stage + QStringLiteral("/one/manifest.json"), manifest);
        writeFile(stage + QStringLiteral("/two/manifest.json"), manifest);
        built = runZip({"-r", "-q", archive, "one", "two"});
    } else if (name == QLatin1String("empty archive")) {
        built = Fx::craftZip(archive, {});
    } else if (name.startsWith(QLatin1String("damaged"))) {
        writeFile(stage + QStringLiteral("/app/manifest.json"), manifest);
        writeFile(stage + QStringLiteral("/app/data.bin"), randomBytes(8192, 7));
        built = runZip({"-r", "-q", archive, "app"});
        QByteArray zip = readFile(archive);
        if (name == QLatin1String("damaged file data")) {
            // The middle of the archive lies in data.bin's stored bytes: its CRC no longer holds.
            for (int i = 0; i < 16; ++i)
                zip[zip.size() / 2 + i] = char(zip[zip.size() / 2 + i] ^ 0x5a);
        } else if (name == QLatin1String("damaged central directory")) {
            const int central = zip.lastIndexOf(QByteArray("PK\x01\x02", 4));
            zip.replace(central, 4, QByteArray("XXXX"));
        } else {
            zip.truncate(zip.size() / 2);
        }
        built = built && writeFile(archive, zip);
    }
    if (!built) {
        *detail = QStringLiteral("could not build the archive: ") + QString::fromLocal8Bit(out);
        return false;
    }
    if (!PackageFixture::encryptInto(archive, layout.package)) {
        *detail = QStringLiteral("could not encrypt the archive");
        return false;
    }
    return true;
}

// Joins escaped literal text with parts that stay patterns, so callers must escape outputPattern
// themselves where they mean it literally. An empty one accepts whatever unzip printed.
QString TestHostilePackages::unzipFailure(int code, const QString &outputPattern)
{
    // A negative code stands for any exit code but 0.
    const QString codePattern =
        code < 0 ? QStringLiteral("[1-9][0-9]*") : QString::number(code);
    // With code 2 and the pattern "bad CRC" the end reads "failed with exit code 2; its output:
    // .*bad CRC.*". The semicolon right after the number keeps 2 from matching the start of 23.
    return Fx::esc(QStringLiteral("Could not unzip! %1/unzip failed with exit code ").arg(buildDir()))
           + codePattern + Fx::esc(QStringLiteral("; its output: ")) + QStringLiteral(".*")
           + outputPattern + QStringLiteral(".*");
}

// The verdict is *ok, not the text: for the program the text is its whole error output, whatever
// the exit code, while the engine's text is empty on success.
QString TestHostilePackages::attempt(Way way, const Layout &layout, bool *ok)
{
    if (way == Engine) {
        Kestrix engine;
        QFile package(layout.package);
        // Only a PackagingException counts as a refusal. Another exception leaves this method and
        // breaks the test instead of passing for an orderly error.
        try {
            engine.unpackage(package, false);
        } catch (const Kestrix::PackagingException &e) {
            *ok = false;
            return e.message();
        }
        *ok = true;
        return QString();
    }
    // Program and Verify differ by the option alone, which has to stand before the package's path.
    QStringList arguments;
    if (way == Verify)
        arguments << QStringLiteral("-verify");
    arguments << layout.package;
    QByteArray err;
    const int code = Fx::runKestrix(arguments, layout.root, nullptr, &err);
    *ok = code == 0;
    // 0 means accepted and 1 refused with a message. Another code, as after a crash, is put in
    // front of the text so that the failure report shows it.
    if (code != 0 && code != 1)
        return QStringLiteral("<unexpected exit code %1> ").arg(code) + QString::fromLocal8Bit(err);
    return QString::fromLocal8Bit(err);
}

void TestHostilePackages::hostileArchive_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<QString>("caseName");
    // The error text, as a pattern in which PACKAGE and TARGET stand for the package's and
    // the target's paths; empty where the way accepts the package.
    QTest::addColumn<QString>("expected");

    const QString unpackage = Fx::esc(QStringLiteral("Could not unpackage PACKAGE: "));
    // The refusal of an entry that unzip would extract under another name.
    const auto renamed = [](const QString &entry, const QString &why) {
        return Fx::esc(QStringLiteral("its entry %1 cannot be extracted under its own name (%2).")
                           .arg(entry, why));
    };
    // -verify reads the package in memory with a reader of its own, which meets a link
    // before anything is written through it, and says what it finds in its own words.
    const auto unreadable = [&unpackage](const QString &why) {
        return unpackage + Fx::esc(QStringLiteral("its zip archive cannot be read (%1).").arg(why));
    };
    struct Case
    {
        const char *name;
        QString expected;
        bool verifyAccepts;
        QString verifyExpected = QString(); // when -verify says something else
    };
    const QList<Case> cases = {
        {"dot-dot entry", unpackage + renamed("../evil.txt", "a \"..\" component"), false},
        {"dot-dot inside a path",
         unpackage + renamed("app/../../victim.txt", "a \"..\" component"), false},
        {"absolute entry",
         unpackage + Fx::esc("its entry ") + QStringLiteral("/.*/victim\\.txt")
             + Fx::esc(" cannot be extracted under its own name (an absolute path)."),
         false},
        {"dot component", unpackage + renamed("app/./main.epy", "a \".\" component"), false},
        {"empty component", unpackage + renamed("app//main.epy", "an empty component"), false},
        {"control character in a name",
         unpackage + renamed("app/a\\x0ab.txt", "the control character \\x0a"), false},
        {"version suffix", unpackage + renamed("app/main.epy;1", "the version suffix \";1\""),
         false},
        {"link to outside", unpackage + Fx::esc("it holds the symbolic link app/out."), false},
        {"link to outside, then an entry through it",
         unzipFailure(2, Fx::esc("app/out exists but is not directory")), false,
         unpackage + Fx::esc("it holds the symbolic link app/out.")},
        {"relative link upwards, then an entry through it",
         unzipFailure(2, Fx::esc("app/up exists but is not directory")), false,
         unpackage + Fx::esc("it holds the symbolic link app/up.")},
        {"a file, then an entry inside it",
         unpackage + renamed("app/out/evil.py", "app/out is a file"), false},
        {"local name other than the directory's",
         unzipFailure(1, Fx::esc("app/AAA.txt:  mismatching \"local\" filename (app/BBB.txt)")),
         false,
         unpackage + Fx::esc("its entry app/AAA.txt is damaged (its local header names it "
                             "app/BBB.txt).")},
        {"top-level link to an app outside",
         unpackage + Fx::esc("its top-level entry app is a symbolic link."), false},
        {"top-level link, then entries through it",
         unzipFailure(2, Fx::esc("app exists but is not directory")), false,
         unpackage + Fx::esc("its top-level entry app is a symbolic link.")},
        {"link whose name is not valid text",
         unpackage + Fx::esc("it holds the symbolic link app/lnk\\xe9."), false},
        {"file whose name is not valid text",
         unpackage + Fx::esc("the folder app holds the name caf\\xe9.dat, which is not valid text."),
         false},
        {"link inside a directory stored without permissions",
         unpackage + Fx::esc("it holds the symbolic link app/locked/etc."), false},
        {"top-level file", unpackage + Fx::esc("its top-level entry app.txt is not a directory."),
         false},
        {"top-level name of an existing directory",
         unpackage + Fx::esc("TARGET/existing already exists and was left as it is."), true},
        {"several top-level folders",
         unpackage + Fx::esc("the package holds 2 top-level entries (one, two) instead of one app "
                         "directory."),
         false},
        {"empty archive", unzipFailure(1, Fx::esc("zipfile is empty")), false,
         unreadable("no entries")},
        {"damaged file data", unzipFailure(2, Fx::esc("bad CRC")), false,
         unpackage + Fx::esc("its entry app/data.bin is damaged (ZIP bad CRC") + QStringLiteral(".*")},
        {"damaged central directory", unzipFailure(3, QString()), false,
         unreadable("a damaged central directory")},
        {"damaged, cut in half", unzipFailure(9, Fx::esc("End-of-central-directory signature not found")),
         false, unreadable("no end record")},
    };
    for (const Case &c : cases) {
        QTest::newRow(qPrintable(QStringLiteral("engine: ") + c.name)) << int(Engine) << c.name
                                                                       << c.expected;
        QTest::newRow(qPrintable(QStringLiteral("program: ") + c.name)) << int(Program) << c.name
                                                                        << c.expected;
        QTest::newRow(qPrintable(QStringLiteral("-verify: ") + c.name))
            << int(Verify) << c.name
            << (c.verifyAccepts ? QString() : c.verifyExpected.isEmpty() ? c.expected : c.verifyExpected);
    }
}

void TestHostilePackages::hostileArchive()
{
    QFETCH(int, way);
    QFETCH(QString, caseName);
    QFETCH(QString, expected);

    // Declared before the layout and everything that uses it, since its destructor deletes the
    // whole tree.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    QString detail;
    // craftZip depends on Python, so without it those cases are skipped. When Python is there, an
    // archive that cannot be built is a failure.
    if (!buildCase(caseName, layout, &detail)) {
        if (Fx::python().isEmpty())
            QSKIP("python3 is needed to write archives entry by entry and was not found");
        QFAIL(qPrintable(detail));
    }
    // Taken after buildCase, so the stage, the archive and the package count as things that must
    // stay as they are.
    const auto before = Fx::snapshot(layout.root);

    bool ok = false;
    const QString text = attempt(Way(way), layout, &ok);

    if (expected.isEmpty()) {
        QVERIFY2(ok, qPrintable(text));
    } else {
        QVERIFY2(!ok, "the hostile package was accepted");
        // The paths are escaped before they go in, because a dot or a plus in one would otherwise
        // act as a pattern.
        QString pattern = expected;
        pattern.replace(QStringLiteral("PACKAGE"), Fx::esc(layout.package));
        pattern.replace(QStringLiteral("TARGET"), Fx::esc(layout.target));
        QVERIFY2(Fx::matches(pattern, text),
                 qPrintable(QStringLiteral("error text:\n%1\nexpected pattern:\n%2")
                                .arg(text, pattern)));
    }
    // Compared for an accepted package too: the rows that expect success are runs of "-verify",
    // which must leave no trace either.
    const auto after = Fx::snapshot(layout.root);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

// A manifest nested 100,000 levels deep costs no more than any broken manifest: packaging
// an app directory refuses it as one that does not load, and no road ends in a crash.
void TestHostilePackages::deeplyNestedManifest_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<bool>("closed"); // the brackets are closed again

    // Four roads with two forms of the manifest make eight rows.
    for (const char *road : {"app directory", "batch", "unpackage", "-verify"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, left open").arg(road))) << road << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, closed").arg(road))) << road << true;
    }
}

void TestHostilePackages::deeplyNestedManifest()
{
    QFETCH(QString, road);
    QFETCH(bool, closed);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString apps = temp.filePath(QStringLiteral("apps"));
    const QString app = apps + QStringLiteral("/deep");
    // The text opens two objects and then 100,000 arrays. Left open, the manifest is also broken
    // JSON; with the closing brackets and the two braces it is well formed, so its depth is the
    // only thing left to object to.
    QByteArray manifest = R"({"app": {"title": "Deep", "x": )" + QByteArray(100000, '[');
    if (closed)
        manifest += QByteArray(100000, ']') + "}}";
    QVERIFY(writeFile(app + QStringLiteral("/manifest.json"), manifest));
    QVERIFY(writeFile(app + QStringLiteral("/main.py"), "print('deep')\n"));

    QStringList arguments;
    if (road == QLatin1String("app directory")) {
        // Naming the app's own directory packages that app, while naming its parent below starts a
        // batch over the apps in it.
        arguments << app;
    } else if (road == QLatin1String("batch")) {
        arguments << apps;
    } else {
        // Packaging would refuse this manifest, so the package is made directly from zip's
        // archive, which nobody has checked for depth.
        const QString archive = temp.filePath(QStringLiteral("deep.zip"));
        const QString package = temp.filePath(QStringLiteral("deep.vellapp"));
        QByteArray out;
        QCOMPARE(PackageFixture::runTool(QStringLiteral("zip"), {"-r", "-q", archive, "deep"}, apps,
                                         &out),
                 0);
        QVERIFY(PackageFixture::encryptInto(archive, package));
        // Leaves the program nothing but the package to work on, and no folder named deep beside
        // it.
        QVERIFY(Fx::removeTree(apps));
        if (road == QLatin1String("-verify"))
            arguments << QStringLiteral("-verify");
        arguments << package;
    }

    QByteArray err;
    const int code = Fx::runKestrix(arguments, temp.path(), nullptr, &err);
    // Packaging the app directly has to load the manifest, so its code and message are fixed. On
    // the other roads either orderly end will do; what counts is that the program ends by itself.
    if (road == QLatin1String("app directory")) {
        QCOMPARE(code, 1);
        QVERIFY2(err.contains("Error: Failed to load app.  Check manifest.json."), err.constData());
    } else {
        // -1 stands for a crash or a run that never ended.
        QVERIFY2(code == 0 || code == 1, qPrintable(QStringLiteral("exit code %1: %2")
                                                        .arg(code)
                                                        .arg(QString::fromLocal8Bit(err))));
    }
}

// A good package made by packaging a real app; its decrypted archive goes to *zipCopy.
QString TestHostilePackages::goodPackage(const Layout &layout, const QString &appName,
                                         QString *zipCopy)
{
    const QString apps = layout.root + QStringLiteral("/apps");
    const QString app = makePythonApp(apps, appName);
    // Data that does not compress gives the archive one long stretch belonging to a single file.
    // packageWithFlippedByte relies on that to hit file data and not a header.
    writeFile(app + QStringLiteral("/assets/data.bin"), randomBytes(6000, 11));
    Kestrix engine;
    engine.package(QDir(app));
    // The package appears next to the app's directory, under the app's name.
    const QString built = apps + QStringLiteral("/") + appName + QStringLiteral(".vellapp");
    // QFile::copy does not overwrite, so this method can fill a layout only once. The app and the
    // first package stay below root and are part of later snapshots.
    QFile::copy(built, layout.package);
    if (zipCopy) {
        *zipCopy = layout.root + QStringLiteral("/plain.zip");
        PackageFixture::decryptInto(layout.package, *zipCopy);
    }
    return app;
}

void TestHostilePackages::packageCutAtBlockBoundary()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    QString plainZip;
    goodPackage(layout, QStringLiteral("cube"), &plainZip);
    const QByteArray whole = readFile(layout.package);
    const int zipSize = int(QFileInfo(plainZip).size());
    QVERIFY(whole.size() > 4096);

    // What the intact package gives, to compare with a cut package that is still accepted.
    {
        Kestrix engine;
        QFile package(layout.package);
        engine.unpackage(package, false);
    }
    const auto intact = Fx::snapshot(layout.target + QStringLiteral("/cube"));
    QVERIFY(Fx::removeTree(layout.target + QStringLiteral("/cube")));

    const QString decryptFailure = Fx::esc(QStringLiteral("Could not decrypt ") + layout.package);
    // -verify's own reader says that the archive cannot be read, or which entry is damaged.
    const QString unzipPattern = unzipFailure(9, QString()) + QStringLiteral("|")
                                 + unzipFailure(3, QString()) + QStringLiteral("|")
                                 + unzipFailure(2, QString()) + QStringLiteral("|")
                                 + Fx::esc(QStringLiteral("Could not unpackage ") + layout.package)
                                 + QStringLiteral(": its (zip archive cannot be read|entry .* is damaged) .*");
    for (int cut = 16; cut <= 2048; cut += 16) {
        QVERIFY(writeFile(layout.package, whole.left(whole.size() - cut)));
        const auto before = Fx::snapshot(layout.root);
        for (Way way : {Engine, Verify}) {
            // The program's check of every fourth cut is enough to show it reports the same.
            if (way == Verify && cut % 64 != 16)
                continue;
            const QString label = QStringLiteral("%1 bytes cut, %2")
                                      .arg(cut)
                                      .arg(way == Engine ? "engine" : "-verify");
            bool ok = false;
            const QString text = attempt(way, layout, &ok);
            if (ok) {
                // Only the last block can go without loss: when the archive fills whole blocks,
                // that block holds nothing but padding.
                QVERIFY2(cut == 16 && zipSize % 16 == 0,
                         qPrintable(label + QStringLiteral(": the cut package was accepted")));
                if (way == Engine) {
                    const QString app = layout.target + QStringLiteral("/cube");
                    QCOMPARE(Fx::snapshot(app), intact);
                    QVERIFY(Fx::removeTree(app));
                }
            } else {
                QVERIFY2(Fx::matches(decryptFailure + QStringLiteral("|") + unzipPattern, text),
                         qPrintable(label + QStringLiteral(": ") + text));
            }
            const auto after = Fx::snapshot(layout.root);
            QVERIFY2(before == after,
                     qPrintable(label + QStringLiteral(":\n")
                                + Fx::differences(before, after).join('\n')));
        }
    }
}

void TestHostilePackages::packageWithFlippedByte_data()
{
    // The place is a word and not a number, since the offsets are known only when the package has
    // been made.
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("mustFail");

    // In cipher-feedback mode a flipped byte flips the same byte of the archive and scrambles
    // the block after it. Inside a file's stored data the archive's CRC always notices; in
    // the headers unzip may or may not, so there the package is either refused or its app
    // arrives confined to the target without links.
    QTest::newRow("stored file data") << "data" << true;
    QTest::newRow("padding, last byte") << "last" << true;
    QTest::newRow("first byte") << "first" << false;
    QTest::newRow("central directory") << "central" << false;
    QTest::newRow("end of central directory") << "end" << false;
}

void TestHostilePackages::packageWithFlippedByte()
{
    QFETCH(QString, where);
    QFETCH(bool, mustFail);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    QString plainZip;
    goodPackage(layout, QStringLiteral("cube"), &plainZip);
    QByteArray package = readFile(layout.package);
    // Offsets are looked up in the plain archive and used unchanged in the package, which holds
    // because byte n of the one decrypts to byte n of the other.
    const QByteArray zip = readFile(plainZip);

    // Stays 0 for "first": with the mask 0x01 the archive's first letter P (0x50) becomes Q
    // (0x51), which spoils the first signature.
    int position = 0;
    quint8 mask = 0x01;
    if (where == QLatin1String("data")) {
        // The first match is the name in the file's own header, ahead of its data. 64 bytes go
        // past the rest of that header and 1000 more lead well into the 6000 bytes of data.
        const int start = zip.indexOf(QByteArray("data.bin")) + 64;
        position = start + 1000;
    } else if (where == QLatin1String("last")) {
        // The pad count of the last block grows past 16.
        position = package.size() - 1;
        // A pad count lies between 1 and 16, so flipping this bit makes it 65 to 80, more than a
        // block can hold. No block follows that could be scrambled.
        mask = 0x40;
    } else if (where == QLatin1String("central")) {
        // Byte 20 of a central directory header is the lowest byte of the compressed size, here
        // that of the last entry.
        position = zip.lastIndexOf(QByteArray("PK\x01\x02", 4)) + 20;
    } else if (where == QLatin1String("end")) {
        // Byte 12 of the end record is the lowest byte of the central directory's size.
        position = zip.lastIndexOf(QByteArray("PK\x05\x06", 4)) + 12;
    }
    QVERIFY(position >= 0 && position < package.size());
    package[position] = char(package[position] ^ mask);
    QVERIFY(writeFile(layout.package, package));
    const auto before = Fx::snapshot(layout.root);

    // The three ways share one damaged package and one tree, so each must leave the tree as it
    // found it for the next.
    for (Way way : {Engine, Program, Verify}) {
        bool ok = false;
        const QString text = attempt(way, layout, &ok);
        if (ok) {
            QVERIFY2(!mustFail, "the damaged package was accepted");
            if (way != Verify) {
                const QString app = layout.target + QStringLiteral("/cube");
                QVERIFY(QFileInfo(app).isDir());
                // Looks through the whole target, not just the new app, so a link dropped beside
                // it is found as well.
                QCOMPARE(linksBelow(layout.target), QStringList());
                // If the folder stayed, the next way would be refused because of it, and that
                // message fits the pattern below: the test would pass without having tried the
                // package.
                QVERIFY(Fx::removeTree(app));
            }
        } else {
            // Whatever unzip's complaint, the text names the tool, its exit code and its words.
            const QString pattern = Fx::esc(QStringLiteral("Could not decrypt ") + layout.package)
                                    + QStringLiteral("|")
                                    + unzipFailure(-1, QString())
                                    + QStringLiteral("|") + Fx::esc(QStringLiteral("Could not unpackage "))
                                    + QStringLiteral(".*");
            QVERIFY2(Fx::matches(pattern, text), qPrintable(text));
        }
        const auto after = Fx::snapshot(layout.root);
        QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
    }
}

void TestHostilePackages::linksOfTheAppNeverReachThePackage()
{
    // An app may hold links to files and folders elsewhere; its package holds copies, and
    // what unpackaging extracts holds no link while the linked originals stay as they were.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    const QString apps = layout.root + QStringLiteral("/apps");
    const QString app = makePythonApp(apps, QStringLiteral("linked"));
    // One link leads to a file and one to a directory, since the second has to be packed with
    // everything below it.
    QVERIFY(QFile::link(layout.outside + QStringLiteral("/notes.txt"),
                        app + QStringLiteral("/notes.txt")));
    QVERIFY(QFile::link(layout.outside, app + QStringLiteral("/shared")));
    {
        Kestrix engine;
        engine.package(QDir(app));
    }
    // Moved and not copied, so the package lies in dl/ like the others and the unpacked app will
    // land there.
    QVERIFY(QFile::rename(apps + QStringLiteral("/linked.vellapp"), layout.package));
    const auto before = Fx::snapshot(layout.root);

    QByteArray err;
    QCOMPARE(Fx::runKestrix({QStringLiteral("-verify"), layout.package}, layout.root, nullptr, &err),
             0);
    // Checked before unpackaging, while nothing at all may have changed yet; the same snapshot
    // serves again at the end.
    QCOMPARE(Fx::snapshot(layout.root), before);

    Kestrix engine;
    QFile package(layout.package);
    engine.unpackage(package, true);
    const QString unpacked = layout.target + QStringLiteral("/linked");
    QCOMPARE(linksBelow(unpacked), QStringList());
    QCOMPARE(readFile(unpacked + QStringLiteral("/notes.txt")), QByteArray("notes of the user\n"));
    // The linked file was encrypted already and has to come out with the same bytes, not encrypted
    // a second time.
    QCOMPARE(readFile(unpacked + QStringLiteral("/shared/main.epy")),
             readFile(layout.outside + QStringLiteral("/main.epy")));
    // The app's own main.py, in contrast, arrives in its encrypted form.
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/main.epy")).isFile());

    // Keys are paths relative to root, so taking out those that start with dl/linked leaves the
    // files that were there before, among them the originals behind the links.
    auto after = Fx::snapshot(layout.root);
    for (auto it = after.begin(); it != after.end();) {
        if (it.key().startsWith(QLatin1String("dl/linked")))
            it = after.erase(it);
        else
            ++it;
    }
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

void TestHostilePackages::plantedScratchLink_data()
{
    QTest::addColumn<QString>("scratchName");
    QTest::addColumn<bool>("verifyOnly");

    // Someone who can write to the directory that holds the app (a shared folder) plants a
    // link under a name the program once used for its working directories, leading to an app
    // of the user's named like the one being packaged. The program works in directories of
    // its own and never follows it.
    QTest::newRow("._packaging, batch packaging") << "._packaging" << false;
    QTest::newRow("._verification, -verify") << "._verification" << true;
}

void TestHostilePackages::plantedScratchLink()
{
    QFETCH(QString, scratchName);
    QFETCH(bool, verifyOnly);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    const QString apps = layout.root + QStringLiteral("/apps");
    // Both apps are called cube, so a program that worked through the planted link would hit the
    // folder of the same name in the user's other copy.
    const QString app = makePythonApp(apps, QStringLiteral("cube"));
    // The user's other copy of the app, where the link leads.
    const QString elsewhere = layout.root + QStringLiteral("/elsewhere");
    makePythonApp(elsewhere, QStringLiteral("cube"));
    writeFile(elsewhere + QStringLiteral("/cube/only-here.txt"), "the only copy\n");
    // Only "-verify" needs a package in advance; the batch makes its own. This comes before the
    // link is planted, so making the package cannot touch it.
    if (verifyOnly) {
        Kestrix engine;
        engine.package(QDir(app));
    }
    const QString planted = apps + QLatin1Char('/') + scratchName;
    QVERIFY(QFile::link(elsewhere, planted));
    // Covers only the place the link leads to, because a batch rightly adds cube.vellapp to apps.
    const auto before = Fx::snapshot(elsewhere);

    QByteArray err;
    const QStringList arguments = verifyOnly
                                      ? QStringList{QStringLiteral("-verify"),
                                                    apps + QStringLiteral("/cube.vellapp")}
                                      : QStringList{apps};
    const int code = Fx::runKestrix(arguments, layout.root, nullptr, &err);

    const auto after = Fx::snapshot(elsewhere);
    // Compared before the exit code is judged, so a harmed copy is reported as such, together with
    // the code and the error output.
    QVERIFY2(before == after, qPrintable(QStringLiteral("exit code %1, %2\n").arg(code).arg(
                                             QString::fromLocal8Bit(err))
                                         + Fx::differences(before, after).join('\n')));
    QVERIFY2(code == 0, err.constData());
    // The link must survive as well: still there and still leading to the same place.
    QCOMPARE(QFile::symLinkTarget(planted), elsewhere);
    // The exact list also shows that no working directory stays behind next to the app.
    QCOMPARE(entriesIn(apps), (QStringList{scratchName, "cube", "cube.vellapp"}));
    // The source in the app's folder must still be main.py; encryption belongs in the package
    // alone.
    QVERIFY(QFileInfo(app + QStringLiteral("/main.py")).isFile());
}

// A package whose app folder bears the name the program once used for verification lands
// like any other app; a later -verify beside it leaves it as it is.
void TestHostilePackages::unpackedFolderNamedLikeScratchSurvivesVerify()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const Layout layout = makeLayout(temp.path());
    const QString stage = layout.root + QStringLiteral("/stage");
    QVERIFY(writeFile(stage + QStringLiteral("/._verification/manifest.json"),
                      "{\"app\": {\"title\": \"T\", \"server\": \"s\"}}"));
    QVERIFY(writeFile(stage + QStringLiteral("/._verification/data.txt"), "unpacked\n"));
    QVERIFY(PackageFixture::makePackage(stage, QStringLiteral("._verification"), layout.package));
    Kestrix engine;
    QFile package(layout.package);
    engine.unpackage(package, false);
    const QString unpacked = layout.target + QStringLiteral("/._verification");
    QCOMPARE(readFile(unpacked + QStringLiteral("/data.txt")), QByteArray("unpacked\n"));
    const auto before = Fx::snapshot(layout.root);

    QByteArray err;
    QCOMPARE(Fx::runKestrix({QStringLiteral("-verify"), layout.package}, layout.root, nullptr, &err),
             0);
    const auto after = Fx::snapshot(layout.root);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

// Repeats two link cases of hostileArchive, for the program and for "-verify". The engine has no
// row because it runs inside the test's own process, which does not change its user.
void TestHostilePackages::hostileArchiveAsNobody_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("expected");
    const QString unpackage = Fx::esc(QStringLiteral("Could not unpackage PACKAGE: "));
    const QList<QPair<const char *, QString>> cases = {
        {"link inside a directory stored without permissions",
         unpackage + Fx::esc("it holds the symbolic link app/locked/etc.")},
        {"link whose name is not valid text",
         unpackage + Fx::esc("it holds the symbolic link app/lnk\\xe9.")},
    };
    for (const auto &c : cases) {
        QTest::newRow(qPrintable(QStringLiteral("program: ") + c.first)) << c.first << false << c.second;
        QTest::newRow(qPrintable(QStringLiteral("-verify: ") + c.first)) << c.first << true << c.second;
    }
}

void TestHostilePackages::hostileArchiveAsNobody()
{
    // As a user whom permissions bind, a directory stored without them cannot hide a link.
    QFETCH(QString, caseName);
    QFETCH(bool, verify);
    QFETCH(QString, expected);
    // Gives the reason when the test cannot act as another user here; the rows are then skipped,
    // not failed.
    const Fx::Unprivileged nobody;
    if (!nobody.skipReason.isEmpty())
        QSKIP(qPrintable(nobody.skipReason));

    const QString work = nobody.ownDirectory(QStringLiteral("work"));
    const Layout layout = makeLayout(work);
    QString detail;
    QVERIFY2(buildCase(caseName, layout, &detail), qPrintable(detail));
    // Called a second time because makeLayout and buildCase have written into the directory since,
    // as the test's own user.
    nobody.ownDirectory(QStringLiteral("work"));
    // Comes after the directory is handed over, so that step cannot show up as a difference.
    const auto before = Fx::snapshot(layout.root);

    QStringList arguments;
    if (verify)
        arguments << QStringLiteral("-verify");
    arguments << layout.package;
    QByteArray err;
    // Only 1, an orderly refusal, will do: 0 would mean the link was overlooked.
    QCOMPARE(nobody.runKestrix(arguments, layout.root, &err), 1);
    QString pattern = expected;
    // TARGET needs no replacement, since neither of the two expected texts contains it.
    pattern.replace(QStringLiteral("PACKAGE"), Fx::esc(layout.package));
    QVERIFY2(Fx::matches(pattern, QString::fromLocal8Bit(err)), err.constData());
    const auto after = Fx::snapshot(layout.root);
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));
}

// Makes a main without a graphical interface, so the test needs no display. The .moc file included
// below is needed because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestHostilePackages)

#include "tst_hostilepackages.moc"
