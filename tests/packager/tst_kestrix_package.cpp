#include "kestrix.h"

#include "packagefixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using Snapshot = QMap<QString, QByteArray>;

// Packaging an app directory into a verified package beside it, and back again.
class TestKestrixPackage : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void packageToAnotherPlace();
    void existingPackageIsReplaced();
    void packageThroughALink();
    void packagePathIsADirectory();
    void retryAfterAFailureWorks();
    void staleWorkingCopyIsReplaced();
    void missingAppDirectory();
    void appNamedLikeTheWorkingDirectory();
    void failedVerificationKeepsAnEarlierPackage_data();
    void failedVerificationKeepsAnEarlierPackage();

private:
    static bool makeApp(const QString &dir, const QByteArray &manifest);
    // The non-hidden entries of a snapshot, as copying an app keeps them.
    static Snapshot withoutHidden(const Snapshot &snapshot);
    static Snapshot withoutCompiled(const Snapshot &snapshot);
};

bool TestKestrixPackage::makeApp(const QString &dir, const QByteArray &manifest)
{
    return writeFile(dir + "/manifest.json", manifest)
           && writeFile(dir + "/main.py", "import lib.util\nprint('ü')\n")
           && writeFile(dir + "/main.pyc", "compiled")
           && writeFile(dir + "/lib/util.py", QByteArray(70000, 'u'))
           && writeFile(dir + "/lib/__pycache__/util.cpython-311.pyc", "compiled")
           && writeFile(dir + "/lib/sub dir/ünï cødé.py", "# ü\n")
           && writeFile(dir + "/lib/plugin.v2.py", "# dotted\n")
           && writeFile(dir + "/assets/logo.png", QByteArray("\x89PNG\0\1\2", 7))
           && writeFile(dir + "/with space.txt", "spaced")
           && writeFile(dir + "/.hidden", "not shipped")
           && writeFile(dir + "/.git/config", "not shipped either")
           && writeFile(dir + "/.hiddendir/x.py", "hidden source")
           && QDir().mkpath(dir + "/empty");
}

Snapshot TestKestrixPackage::withoutHidden(const Snapshot &snapshot)
{
    Snapshot result;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        if (!it.key().startsWith(QLatin1Char('.')) && !it.key().contains(QLatin1String("/.")))
            result.insert(it.key(), it.value());
    }
    return result;
}

Snapshot TestKestrixPackage::withoutCompiled(const Snapshot &snapshot)
{
    Snapshot result;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        if (!it.key().endsWith(QLatin1String(".pyc")))
            result.insert(it.key(), it.value());
    }
    return result;
}

void TestKestrixPackage::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("python");

    const QByteArray plain("{\"app\": {}}");
    QTest::newRow("python app")
        << "myapp" << QByteArray("{\"app\": {\"runtime\": \"pythonqt\"}}") << true;
    QTest::newRow("javascript app")
        << "js app" << QByteArray("{\"app\": {\"language\": \"javascript\"}}") << false;
    QTest::newRow("executable app")
        << "tool" << QByteArray("{\"app\": {\"runtime\": \"executable\"}}") << false;
    QTest::newRow("dotted name") << "my.app" << plain << true;
    QTest::newRow("name like an option")
        << "-x" << QByteArray("{\"app\": {\"language\": \"python\"}}") << true;
    QTest::newRow("lone dash") << "-" << plain << true;
    QTest::newRow("non-ASCII name") << QStringLiteral("äpp ünï") << plain << true;
}

void TestKestrixPackage::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, python);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work dir");
    const QString app = work + "/" + name;
    QVERIFY(makeApp(app, manifest));
    // A file of the user's where a careless packager would put its temporary archive.
    QVERIFY(writeFile(work + "/" + name + ".zip", "the user's own archive"));
    const Snapshot original = snapshot(app);

    Kestrix engine;
    engine.package(QDir(app));

    QCOMPARE(snapshot(app), original);
    QCOMPARE(entriesIn(work), (QStringList{name, name + ".vellapp", name + ".zip"}));
    QCOMPARE(readFile(work + "/" + name + ".zip"),
             QByteArray("the user's own archive"));

    // Back for editing: every shipped file byte for byte, no hidden or compiled files; a
    // Python source comes back under its base name (plugin.v2.py as plugin.py).
    Snapshot shipped = withoutHidden(original);
    if (python) {
        const Snapshot sources = withoutCompiled(shipped);
        shipped.clear();
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            QString path = it.key();
            if (path.endsWith(".py"))
                path = path.left(path.lastIndexOf('/') + 1) + QFileInfo(path).baseName() + ".py";
            shipped.insert(path, it.value());
        }
    }
    QFile package(work + "/" + name + ".vellapp");
    QVERIFY(QDir().mkpath(tmp.filePath("edit")));
    engine.unpackageTo(package, QDir(tmp.filePath("edit")), false);
    QCOMPARE(entriesIn(tmp.filePath("edit")), QStringList{name});
    QCOMPARE(snapshot(tmp.filePath("edit/") + name), shipped);

    // Back for the runtime: the same, with .epy files in place of the sources of a Python app.
    QVERIFY(QDir().mkpath(tmp.filePath("runtime")));
    package.close();
    engine.unpackageTo(package, QDir(tmp.filePath("runtime")), true);
    const QString runtime = tmp.filePath("runtime/") + name;
    const Snapshot runtimeTree = snapshot(runtime);
    QStringList expectedNames;
    for (const QString &path : shipped.keys()) {
        if (python && path.endsWith(".py"))
            expectedNames.append(path.left(path.lastIndexOf('/') + 1)
                                 + QFileInfo(path).baseName() + ".epy");
        else
            expectedNames.append(path);
    }
    expectedNames.sort();
    QCOMPARE(runtimeTree.keys(), expectedNames);
    engine.decryptPyFiles(runtime);
    QCOMPARE(snapshot(runtime), shipped);
}

void TestKestrixPackage::packageToAnotherPlace()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("src/myapp"), "{\"app\": {}}"));
    QVERIFY(QDir().mkpath(tmp.filePath("out")));
    Kestrix engine;
    QFile package(tmp.filePath("out/release.vellapp"));
    engine.packageTo(QDir(tmp.filePath("src/myapp")), package);

    // Left open for reading, as verification reopened it.
    QVERIFY(package.isOpen());
    QCOMPARE(package.openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
    QCOMPARE(entriesIn(tmp.filePath("out")), QStringList{"release.vellapp"});
    QCOMPARE(entriesIn(tmp.filePath("src")), QStringList{"myapp"});

    package.close();
    engine.unpackage(package, false);
    QCOMPARE(entriesIn(tmp.filePath("out")), (QStringList{"myapp", "release.vellapp"}));
    QCOMPARE(readFile(tmp.filePath("out/myapp/main.py")),
             QByteArray("import lib.util\nprint('ü')\n"));
}

void TestKestrixPackage::existingPackageIsReplaced()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {}}"));
    const QByteArray old(400000, 'o'); // longer than the new package
    QVERIFY(writeFile(tmp.filePath("myapp.vellapp"), old));

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    const QByteArray written = readFile(tmp.filePath("myapp.vellapp"));
    QVERIFY(written.size() < old.size());
    QCOMPARE(written.size() % 16, 0);
    QFile package(tmp.filePath("myapp.vellapp"));
    QVERIFY(engine.verify(package));
}

void TestKestrixPackage::packageThroughALink()
{
    // A link at the package's path stays a link; the package lands in the file it names.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("src/myapp"), "{\"app\": {}}"));
    QVERIFY(writeFile(tmp.filePath("store/real.vellapp"), "old"));
    QVERIFY(QFile::link(tmp.filePath("store/real.vellapp"), tmp.filePath("src/myapp.vellapp")));

    Kestrix engine;
    engine.package(QDir(tmp.filePath("src/myapp")));
    QVERIFY(QFileInfo(tmp.filePath("src/myapp.vellapp")).isSymLink());
    QCOMPARE(entriesIn(tmp.filePath("src")), (QStringList{"myapp", "myapp.vellapp"}));
    QFile package(tmp.filePath("store/real.vellapp"));
    QVERIFY(engine.verify(package));
    QVERIFY(QFileInfo(package).size() > 1000);
}

void TestKestrixPackage::packagePathIsADirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {}}"));
    QVERIFY(writeFile(tmp.filePath("myapp.vellapp/keep.txt"), "keep"));

    Kestrix engine;
    try {
        engine.package(QDir(tmp.filePath("myapp")));
        QFAIL("packaged into a directory");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not open destination file %1 to encrypt.")
                                  .arg(tmp.filePath("myapp.vellapp")));
    }
    QCOMPARE(entriesIn(tmp.filePath("myapp.vellapp")), QStringList{"keep.txt"});
}

void TestKestrixPackage::retryAfterAFailureWorks()
{
    // Two sources that would both become a.epy stop the packaging in the working copy; once
    // the user has renamed one, packaging the same app again works.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("myapp");
    QVERIFY(makeApp(app, "{\"app\": {}}"));
    QVERIFY(writeFile(app + "/a.b.py", "b"));
    QVERIFY(writeFile(app + "/a.c.py", "c"));
    const QString copy = tmp.filePath("._packaging/myapp");

    Kestrix engine;
    try {
        engine.package(QDir(app));
        QFAIL("colliding sources were packaged");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not encrypt %1 and %2: both would become %3")
                                  .arg(copy + "/a.b.py", copy + "/a.c.py", copy + "/a.epy"));
    }
    QVERIFY(!QFileInfo::exists(tmp.filePath("myapp.vellapp")));
    QCOMPARE(entriesIn(tmp.filePath("._packaging")), QStringList{"myapp"});

    QVERIFY(QFile::rename(app + "/a.c.py", app + "/c.py"));
    engine.package(QDir(app));
    QCOMPARE(entriesIn(tmp.path()), (QStringList{"myapp", "myapp.vellapp"}));
}

void TestKestrixPackage::staleWorkingCopyIsReplaced()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeApp(tmp.filePath("myapp"), "{\"app\": {}}"));
    QVERIFY(writeFile(tmp.filePath("._packaging/myapp/main.py"), "stale"));
    QVERIFY(writeFile(tmp.filePath("._packaging/myapp/stale.txt"), "stale"));

    Kestrix engine;
    engine.package(QDir(tmp.filePath("myapp")));
    QCOMPARE(entriesIn(tmp.path()), (QStringList{"myapp", "myapp.vellapp"}));

    QVERIFY(QDir().mkpath(tmp.filePath("check")));
    QFile package(tmp.filePath("myapp.vellapp"));
    engine.unpackageTo(package, QDir(tmp.filePath("check")), false);
    QVERIFY(!QFileInfo::exists(tmp.filePath("check/myapp/stale.txt")));
    QCOMPARE(readFile(tmp.filePath("check/myapp/main.py")),
             QByteArray("import lib.util\nprint('ü')\n"));
}

void TestKestrixPackage::missingAppDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Kestrix engine;
    try {
        engine.package(QDir(tmp.filePath("gone")));
        QFAIL("packaged a missing directory");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not copy source to working copy at %1")
                                  .arg(tmp.filePath("._packaging/gone")));
    }
    QVERIFY(!QFileInfo::exists(tmp.filePath("gone.vellapp")));
}

// An app whose folder has the working directory's name is the user's, never a leftover.
void TestKestrixPackage::appNamedLikeTheWorkingDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("._packaging");
    QVERIFY(makeApp(app, R"({"app": {"title": "Hidden"}})"));
    const Snapshot before = snapshot(app);
    Kestrix engine;
    try {
        engine.package(QDir(app));
        QFAIL("packaged an app over its own working directory");
    } catch (const Kestrix::PackagingException &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Could not make the working directory %1: ")
                                            .arg(app)),
                 qPrintable(e.message()));
    }
    QCOMPARE(snapshot(app), before);
    QVERIFY(!QFileInfo::exists(tmp.filePath("._packaging.vellapp")));
}

void TestKestrixPackage::failedVerificationKeepsAnEarlierPackage_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::newRow("no earlier package") << false;
    QTest::newRow("earlier package beside the app") << true;
}

void TestKestrixPackage::failedVerificationKeepsAnEarlierPackage()
{
    // An app named "assets" with an images folder lands where verification checks image
    // checksums, and its image carries none, so its verification fails.
    QFETCH(bool, earlier);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("assets");
    QVERIFY(makeApp(app, "{\"app\": {}}"));
    QVERIFY(writeFile(app + "/images/logo.png", "no trailer"));
    const QByteArray earlierBytes(5000, 'e');
    if (earlier)
        QVERIFY(writeFile(tmp.filePath("assets.vellapp"), earlierBytes));

    Kestrix engine;
    try {
        engine.package(QDir(app));
        QFAIL("verification passed");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Verification failed!"));
    }
    // The unverified package was checked apart from the package file.
    const QRegularExpression reason(QRegularExpression::anchoredPattern(
        QStringLiteral("The image %1/\\._package-[0-9a-f-]{36}/\\._verification/assets/images/"
                       "logo\\.png failed its checksum check\\.")
            .arg(QRegularExpression::escape(tmp.path()))));
    QVERIFY2(reason.match(engine.lastVerifyError()).hasMatch(),
             qPrintable(engine.lastVerifyError()));

    // Only the working copy stays; an earlier package is as it was.
    QStringList expected{"._packaging", "assets"};
    if (earlier)
        expected.append("assets.vellapp");
    QCOMPARE(entriesIn(tmp.path()), expected);
    QCOMPARE(entriesIn(tmp.filePath("._packaging")), QStringList{"assets"});
    if (earlier)
        QCOMPARE(readFile(tmp.filePath("assets.vellapp")), earlierBytes);
}

QTEST_GUILESS_MAIN(TestKestrixPackage)
#include "tst_kestrix_package.moc"
