/*
 * Builds small app trees, packages them and checks what the engine leaves on disk and what it says
 * when it refuses. The usual path writes a tree under a temporary work directory, encrypts its
 * sources in place with encryptPyFiles(), zips and encrypts it through PackageFixture, then calls
 * unpackage(), unpackageTo() or verify() on the result. Refused unpackaging is seen as a
 * PackagingException, refused verification as a false return with a stored cause. The tests share
 * no state, as each makes its own temporary directory. Log lines a call is expected to print have
 * to be registered with ignoreMessage() before that call.
 */
#include "archivecommands.h"
#include "kestrix.h"

#include "packagefixture.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using Snapshot = QMap<QString, QByteArray>;

// Unpackaging of package files, safe against packages that would reach outside their target
// or replace what is there, and the verification of written packages.
class TestKestrixUnpackage : public QObject
{
    Q_OBJECT

private slots:
    void unpackagesBesideThePackage_data();
    void unpackagesBesideThePackage();
    void languageDecidesDecryption_data();
    void languageDecidesDecryption();
    void dottedNameLeavesTheBaseNameDirectoryAlone();
    void existingEntryIsLeftAsItIs_data();
    void existingEntryIsLeftAsItIs();
    void brokenAndHostilePackages_data();
    void brokenAndHostilePackages();
    void missingTarget();
    void brokenSourceInsideTheApp_data();
    void brokenSourceInsideTheApp();

    void verifyGoodPackage();
    void verifyBrokenPackageSaysWhy_data();
    void verifyBrokenPackageSaysWhy();
    void verifyLeavesTheUsersVerificationFolder_data();
    void verifyLeavesTheUsersVerificationFolder();
    void verifyProbesImagesBesideTheApp();
    void verifyRefusesASourceTwice_data();
    void verifyRefusesASourceTwice();
    void verifyWantsWholePadding_data();
    void verifyWantsWholePadding();
    void verifyReadsSizesAfterTheData_data();
    void verifyReadsSizesAfterTheData();

private:
    // A Python app with subdirectories, an empty directory and names with spaces and
    // non-ASCII letters.
    static bool makeApp(const QString &dir, const QByteArray &manifest = "{\"app\": {}}");
    // A package of a Python app (sources encrypted as packaging does) named `appName`,
    // written to `packagePath`; *sources gets the app as it was before encryption.
    static bool makePythonPackage(const QString &workDir, const QString &appName,
                                  const QString &packagePath, Snapshot *sources = nullptr,
                                  Snapshot *encrypted = nullptr);
    // Why verifyPackage() finds the package at `packagePath` bad on its own; empty when it
    // verifies.
    static QString verificationProblem(const QString &packagePath)
    {
        // The cause is returned for a failed verification alone, so comparing the result with
        // refused() covers both outcomes: for a row without a refusal both sides are empty
        // strings.
        Kestrix engine;
        QFile package(packagePath);
        QString cause;
        return engine.verifyPackage(package, QString(), &cause) ? QString() : cause;
    }
    // The cause of verification's refusal of the package for `why`; empty for no refusal.
    static QString refused(const QString &packagePath, const QString &why)
    {
        // Both values go into one arg() call, which replaces them in a single pass. With two
        // chained calls, a path that itself held something like %2 would be expanded a second
        // time.
        return why.isEmpty() ? QString()
                             : QStringLiteral("Could not unpackage %1: %2.").arg(packagePath, why);
    }
    // What a failed unpackaging must leave behind: exactly what was there before.
    static Snapshot everything(const QTemporaryDir &tmp)
    {
        // The snapshot starts at the root of the temporary directory, so it takes in the package,
        // the work tree and the places links point to, not just the target. It has to be taken
        // after the setup is complete, or the setup itself would show up as a change.
        return snapshot(tmp.path());
    }
};

bool TestKestrixUnpackage::makeApp(const QString &dir, const QByteArray &manifest)
{
    // The chain stops at the first write that fails and gives false. The 3000 bytes of util.py are
    // 187 blocks of 16 and 8 bytes more, so its encryption needs partial padding. The logo is
    // given its length of 6 because it holds a zero byte, at which a plain C string would end. The
    // default manifest names neither language nor runtime, and unpackaging treats such an app as
    // Python.
    return writeFile(dir + "/manifest.json", manifest)
           && writeFile(dir + "/main.py", "import lib.util\nprint('ü')\n")
           && writeFile(dir + "/lib/util.py", QByteArray(3000, 'u'))
           && writeFile(dir + "/lib/sub dir/ünï cødé.py", "# ü\n")
           && writeFile(dir + "/assets/logo.png", QByteArray("\x89PNG\0\1", 6))
           && QDir().mkpath(dir + "/empty");
}

// Leaves the encrypted app in workDir/appName, since encryption works on the tree in place and the
// package is made from it. Callers that compare the whole temporary directory therefore take their
// snapshot after this call. A false result means the app could not be written or the package could
// not be made.
bool TestKestrixUnpackage::makePythonPackage(const QString &workDir, const QString &appName,
                                      const QString &packagePath, Snapshot *sources,
                                      Snapshot *encrypted)
{
    const QString app = workDir + "/" + appName;
    if (!makeApp(app))
        return false;
    // This has to come before encryptPyFiles(), which replaces each main.py by a main.epy in the
    // same tree; taken later, it would equal the encrypted snapshot and the check of decryption
    // would compare the wrong files.
    if (sources)
        *sources = snapshot(app);
    Kestrix engine;
    engine.encryptPyFiles(app);
    if (encrypted)
        *encrypted = snapshot(app);
    return PackageFixture::makePackage(workDir, appName, packagePath);
}

void TestKestrixUnpackage::unpackagesBesideThePackage_data()
{
    // True asks for the app as the runtime takes it, with its sources still encrypted; false asks
    // for readable sources.
    QTest::addColumn<bool>("forRuntime");
    QTest::newRow("for editing") << false;
    QTest::newRow("for the runtime") << true;
}

void TestKestrixUnpackage::unpackagesBesideThePackage()
{
    QFETCH(bool, forRuntime);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dl = tmp.filePath("dl");
    Snapshot sources, encrypted;
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", dl + "/myapp.vellapp", &sources,
                              &encrypted));
    // The archive bears the package's base name with the suffix .zip, the name an intermediate
    // archive would most easily get. If unpackaging wrote its decrypted archive there, this
    // content would be lost.
    QVERIFY(writeFile(dl + "/myapp.zip", "the user's own archive"));
    const QByteArray packageBytes = readFile(dl + "/myapp.vellapp");

    Kestrix engine;
    QFile package(dl + "/myapp.vellapp");
    engine.unpackage(package, forRuntime);

    // Whole trees are compared, so the empty directory, the names with spaces and the non-ASCII
    // letters have to survive the round trip along with the contents.
    QCOMPARE(snapshot(dl + "/myapp"), forRuntime ? encrypted : sources);
    // Hidden entries are listed too, so a scratch directory left behind under a name with a
    // leading dot would fail the comparison. QDir sorts by name by default, which gives the fixed
    // order of the expected list.
    QCOMPARE(QDir(dl).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"myapp", "myapp.vellapp", "myapp.zip"}));
    QCOMPARE(readFile(dl + "/myapp.zip"), QByteArray("the user's own archive"));
    QCOMPARE(readFile(dl + "/myapp.vellapp"), packageBytes);
}

void TestKestrixUnpackage::languageDecidesDecryption_data()
{
    // A separate flag tells a missing manifest from one that is there but cannot be parsed; an
    // empty byte array alone could stand for either.
    QTest::addColumn<bool>("withManifest");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("decrypted");
    // The runtime is given but no language, and the app still counts as Python.
    QTest::newRow("no language named")
        << true << QByteArray("{\"app\": {\"runtime\": \"pythonqt\"}}") << true;
    QTest::newRow("python")
        << true << QByteArray("{\"app\": {\"language\": \"python\"}}") << true;
    QTest::newRow("javascript")
        << true << QByteArray("{\"app\": {\"language\": \"javascript\"}}") << false;
    // The runtime outweighs the language here: the manifest says python, yet the sources have to
    // stay encrypted.
    QTest::newRow("executable")
        << true << QByteArray("{\"app\": {\"runtime\": \"executable\", \"language\": \"python\"}}")
        << false;
    // The JSON breaks off in the middle of an object. An unreadable manifest is no reason to
    // refuse the package; the app arrives with its sources left encrypted, as it does without a
    // manifest.
    QTest::newRow("manifest not JSON") << true << QByteArray("{\"app\": ") << false;
    QTest::newRow("no manifest") << false << QByteArray() << false;
}

void TestKestrixUnpackage::languageDecidesDecryption()
{
    QFETCH(bool, withManifest);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, decrypted);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("work/app");
    QVERIFY(writeFile(app + "/main.py", "print(1)\n"));
    if (withManifest)
        QVERIFY(writeFile(app + "/manifest.json", manifest));
    Kestrix engine;
    // The source is encrypted whatever the manifest says, so each row starts from a package
    // holding main.epy and the difference in the outcome comes from unpackaging alone.
    engine.encryptPyFiles(app);
    QVERIFY(PackageFixture::makePackage(tmp.filePath("work"), "app", tmp.filePath("app.vellapp")));
    // unpackageTo() does not create its target directory; missingTarget() checks that it refuses a
    // path that is not there.
    QVERIFY(QDir().mkpath(tmp.filePath("target")));

    QFile package(tmp.filePath("app.vellapp"));
    engine.unpackageTo(package, QDir(tmp.filePath("target")), false);
    // One of the two files must exist and the other must not: decryption replaces main.epy by
    // main.py and does not leave both.
    QCOMPARE(QFileInfo::exists(tmp.filePath("target/app/main.py")), decrypted);
    QCOMPARE(QFileInfo::exists(tmp.filePath("target/app/main.epy")), !decrypted);
    if (decrypted)
        QCOMPARE(readFile(tmp.filePath("target/app/main.py")),
                 QByteArray("print(1)\n"));
}

void TestKestrixUnpackage::dottedNameLeavesTheBaseNameDirectoryAlone()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dl = tmp.filePath("dl");
    Snapshot sources;
    // For my.app.vellapp, QFileInfo::baseName() cuts at the first dot and gives "my", while
    // completeBaseName() cuts at the last and gives "my.app". The files placed under "my" below
    // are the ones that a cut at the first dot would hit.
    QVERIFY(makePythonPackage(tmp.filePath("work"), "my.app", dl + "/my.app.vellapp", &sources));
    QVERIFY(writeFile(dl + "/my/own work.py", "mine"));
    QVERIFY(writeFile(dl + "/my.zip", "mine too"));
    const Snapshot mine = snapshot(dl + "/my");

    Kestrix engine;
    QFile package(dl + "/my.app.vellapp");
    engine.unpackage(package, false);

    // The app lands under its full name, my.app, while the directory and the archive named after
    // the shorter form keep their contents.
    QCOMPARE(snapshot(dl + "/my.app"), sources);
    QCOMPARE(snapshot(dl + "/my"), mine);
    QCOMPARE(readFile(dl + "/my.zip"), QByteArray("mine too"));
}

void TestKestrixUnpackage::existingEntryIsLeftAsItIs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory with the user's sources") << "directory";
    QTest::newRow("file") << "file";
    // QFileInfo::exists() follows links and says false for one that leads nowhere, so a check by
    // that call alone would take the name for free.
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("link to a directory") << "link";
}

void TestKestrixUnpackage::existingEntryIsLeftAsItIs()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", tmp.filePath("in/myapp.vellapp")));
    const QString existing = tmp.filePath("target/myapp");
    QVERIFY(QDir().mkpath(tmp.filePath("target")));
    // This is where the "link" row points. It lies inside the temporary directory, so files
    // written or removed through the link would show in the comparison at the end.
    QVERIFY(writeFile(tmp.filePath("elsewhere/keep.txt"), "keep"));
    if (kind == "directory") {
        // The two files clash with names in the package, and the .epy cannot be decrypted. Merging
        // the app into this directory, or decrypting what is already there, would change the
        // user's main.py or fail with another message than the one expected.
        QVERIFY(writeFile(existing + "/main.py", "the user's own main.py"));
        QVERIFY(writeFile(existing + "/main.epy", "not encrypted at all"));
    } else if (kind == "file") {
        QVERIFY(writeFile(existing, "a file"));
    } else if (kind == "dangling link") {
        // The path "nowhere" is not created at any point, so the link stays dangling; if something
        // were written through it, that path would appear in the snapshot.
        QVERIFY(QFile::link(tmp.filePath("nowhere"), existing));
    } else {
        QVERIFY(QFile::link(tmp.filePath("elsewhere"), existing));
    }
    const Snapshot before = everything(tmp);

    Kestrix engine;
    QFile package(tmp.filePath("in/myapp.vellapp"));
    try {
        engine.unpackageTo(package, QDir(tmp.filePath("target")), false);
        QFAIL("unpackaged over an existing entry");
    } catch (const Kestrix::PackagingException &e) {
        // The message names the entry in the way, not just the package, and is compared as a
        // whole. An exception of another type is not caught here and fails the test as well.
        QCOMPARE(e.message(),
                 QStringLiteral("Could not unpackage %1: %2 already exists and was left as it is.")
                     .arg(package.fileName(), existing));
    }
    QCOMPARE(everything(tmp), before);
}

void TestKestrixUnpackage::brokenAndHostilePackages_data()
{
    QTest::addColumn<QString>("kind");
    // The number after "avail" is what is left over after the last whole block of 16 bytes, which
    // is why it can be worked out from the size of each broken package.
    QTest::addColumn<QString>("debugLine"); // printed by the cipher, if any
    QTest::addColumn<QString>("pattern");   // %1: the package, %2: the unzip program

    // The patterns are regular expressions, so literal dots and parentheses in them are escaped.
    // The markers %1 and %2 stay in place until the test knows the paths and can put in their
    // escaped forms.
    const QString unzipFailed = QStringLiteral("Could not unzip! %2 failed with exit code ");
    const QString refused = QStringLiteral("Could not unpackage %1: ");
    // An encrypted package is a whole number of 16-byte blocks. Cutting 5 bytes off leaves 16 - 5
    // = 11 in the last one.
    QTest::newRow("truncated")
        << "truncated" << "bad pad size, avail: 11" << "Could not decrypt %1";
    // The file has 4001 bytes, which is 250 blocks of 16 and 1 byte over.
    QTest::newRow("random bytes")
        << "random" << "bad pad size, avail: 1" << "Could not decrypt %1";
    QTest::newRow("empty file")
        << "empty" << "bad pad size, avail: 0" << "Could not decrypt %1";
    // The text is encrypted correctly, so decryption succeeds and the failure comes from unzip.
    // The closing wildcard takes in whatever unzip prints after the line about the missing
    // signature.
    QTest::newRow("encrypted, not an archive")
        << "text" << ""
        << unzipFailed + "9; its output: .*End-of-central-directory signature not found.*";
    QTest::newRow("entry reaching the parent")
        << "parent" << ""
        << refused + "its entry \\.\\./evil\\.txt cannot be extracted under its own name "
                     "\\(a \"\\.\\.\" component\\)\\.";
    QTest::newRow("absolute entry")
        << "absolute" << ""
        << refused + "its entry /abs/evil\\.txt cannot be extracted under its own name "
                     "\\(an absolute path\\)\\.";
    QTest::newRow("top-level file")
        << "file" << "" << refused + "its top-level entry readme\\.txt is not a directory\\.";
    QTest::newRow("two top-level folders")
        << "two" << ""
        << refused + "the package holds 2 top-level entries \\(a, b\\) instead of one app "
                     "directory\\.";
    // Read-only folders must not keep the scratch directory alive after the refusal.
    QTest::newRow("read-only folders")
        << "read-only" << ""
        << refused + "the package holds 2 top-level entries \\(a, b\\) instead of one app "
                     "directory\\.";
    // Both link rows point to a directory inside the temporary tree but outside the target. The
    // refusal has to name the link itself, at the top level here and below lib in the next row.
    QTest::newRow("top-level link")
        << "top link" << "" << refused + "its top-level entry myapp is a symbolic link\\.";
    QTest::newRow("link inside the app")
        << "inner link" << "" << refused + "it holds the symbolic link myapp/lib/escape\\.";
}

void TestKestrixUnpackage::brokenAndHostilePackages()
{
    QFETCH(QString, kind);
    QFETCH(QString, debugLine);
    QFETCH(QString, pattern);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work");
    const QString archive = tmp.filePath("work.zip");
    const QString packagePath = tmp.filePath("in/myapp.vellapp");
    QVERIFY(QDir().mkpath(tmp.filePath("in")));
    QVERIFY(writeFile(tmp.filePath("outside/keep.txt"), "keep"));
    QVERIFY(QDir().mkpath(work));

    if (kind == "truncated") {
        QVERIFY(makePythonPackage(work, "myapp", packagePath));
        QFile file(packagePath);
        // Five bytes fewer than a whole number of blocks, which leaves the 11 that the expected
        // debug line reports.
        QVERIFY(file.resize(file.size() - 5));
    } else if (kind == "random") {
        QByteArray bytes(4001, '\0');
        // The fixed seed gives the same bytes in each run, so the row cannot pass or fail by
        // chance.
        QRandomGenerator generator(20261216);
        for (char &byte : bytes)
            byte = char(generator.bounded(256));
        QVERIFY(writeFile(packagePath, bytes));
    } else if (kind == "empty") {
        QVERIFY(writeFile(packagePath, ""));
    } else if (kind == "text") {
        QVERIFY(writeFile(work + "/plain.txt", "This is no zip archive.\n"));
        QVERIFY(PackageFixture::encryptInto(work + "/plain.txt", packagePath));
    } else if (kind == "parent" || kind == "absolute") {
        // Each marker is as long as the text that replaces it: "Qz/" and "../" have 3 characters,
        // "Qabs/" and "/abs/" have 5. The name lengths and offsets stored in the archive therefore
        // stay right after patching, and the odd name is the one thing wrong with it. Keep the
        // lengths equal when changing either.
        const QByteArray marker = kind == "parent" ? "Qz/" : "Qabs/";
        const QByteArray hostile = kind == "parent" ? "../" : "/abs/";
        QVERIFY(makeApp(work + "/myapp"));
        QVERIFY(writeFile(work + "/" + marker + "evil.txt", "evil"));
        // The sound app goes into the archive as well, so the refusal has to come from the one bad
        // entry and must hold back the good ones too.
        QVERIFY(PackageFixture::zipInto(work, archive, {"myapp", marker + "evil.txt"}));
        QVERIFY(PackageFixture::patchFile(archive, marker + "evil.txt", hostile + "evil.txt"));
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    } else if (kind == "file") {
        QVERIFY(writeFile(work + "/readme.txt", "just a file"));
        QVERIFY(PackageFixture::zipInto(work, archive, {"readme.txt"}));
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    } else if (kind == "two") {
        QVERIFY(makeApp(work + "/a"));
        QVERIFY(makeApp(work + "/b"));
        QVERIFY(PackageFixture::zipInto(work, archive, {"a", "b"}));
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    } else if (kind == "read-only") {
        QVERIFY(makeApp(work + "/a"));
        QVERIFY(makeApp(work + "/b"));
        // Read and execute permission let zip list and enter the folders. Without write permission
        // the entries inside them cannot be deleted, which is what makes cleaning up an unpacked
        // copy harder.
        const QFileDevice::Permissions readOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
        QVERIFY(QFile::setPermissions(work + "/a/lib", readOnly));
        QVERIFY(QFile::setPermissions(work + "/a", readOnly));
        // The result is kept and checked after the permissions are restored. QVERIFY returns from
        // the test when it fails, and a return at this point would leave folders that the
        // temporary directory could not remove.
        const bool zipped = PackageFixture::zipInto(work, archive, {"a", "b"});
        const QFileDevice::Permissions writable = readOnly | QFileDevice::WriteOwner;
        QVERIFY(QFile::setPermissions(work + "/a", writable));
        QVERIFY(QFile::setPermissions(work + "/a/lib", writable));
        QVERIFY(zipped);
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    } else if (kind == "top link") {
        QVERIFY(QFile::link(tmp.filePath("outside"), work + "/myapp"));
        // The row expects a symbolic link to arrive in the package, not a copy of the directory it
        // points to; the last argument is set for the two link rows alone.
        QVERIFY(PackageFixture::zipInto(work, archive, {"myapp"}, true));
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    } else if (kind == "inner link") {
        QVERIFY(makeApp(work + "/myapp"));
        QVERIFY(QFile::link(tmp.filePath("outside"), work + "/myapp/lib/escape"));
        QVERIFY(PackageFixture::zipInto(work, archive, {"myapp"}, true));
        QVERIFY(PackageFixture::encryptInto(archive, packagePath));
    }
    // The target is not empty, so a cleanup that removed more than its own scratch files would be
    // noticed. The archive again has the package's base name.
    QVERIFY(writeFile(tmp.filePath("target/keep.txt"), "the user's"));
    QVERIFY(writeFile(tmp.filePath("target/myapp.zip"), "the user's archive"));
    const Snapshot before = everything(tmp);

    // A registered message that does not arrive fails the test, so rows whose package decrypts
    // must not register one.
    if (!debugLine.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(debugLine));
    Kestrix engine;
    QFile package(packagePath);
    try {
        engine.unpackageTo(package, QDir(tmp.filePath("target")), false);
        QFAIL("a broken package was unpackaged");
    } catch (const Kestrix::PackagingException &e) {
        // anchoredPattern() makes the expression match the whole message, not a part of it. The
        // paths are escaped because a dot in them would otherwise match other characters too. The
        // output of unzip runs over several lines, hence the option that lets a dot match line
        // breaks.
        const QRegularExpression expected(
            QRegularExpression::anchoredPattern(
                QString(pattern)
                    .replace("%1", QRegularExpression::escape(packagePath))
                    .replace("%2", QRegularExpression::escape(ArchiveCommands::unzipProgram()))),
            QRegularExpression::DotMatchesEverythingOption);
        QVERIFY2(expected.match(e.message()).hasMatch(), qPrintable(e.message()));
    }
    QCOMPARE(everything(tmp), before);
    // This path is outside the temporary directory and so not covered by the snapshots.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/abs/evil.txt")));
}

void TestKestrixUnpackage::missingTarget()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", tmp.filePath("myapp.vellapp")));
    const QString target = tmp.filePath("missing");
    Kestrix engine;
    QFile package(tmp.filePath("myapp.vellapp"));
    try {
        engine.unpackageTo(package, QDir(target), false);
        QFAIL("unpackaged into nowhere");
    } catch (const Kestrix::PackagingException &e) {
        // The scratch directory is meant to lie inside the target, under a name ending in a UUID:
        // 32 hexadecimal digits and 4 hyphens make the 36 characters. The name differs from run to
        // run, so a pattern is used instead of an exact text.
        const QRegularExpression expected(QRegularExpression::anchoredPattern(
            QStringLiteral("Could not unpackage %1: could not create the scratch directory "
                           "%2/\\._unpack-[0-9a-f-]{36} because %2 is not a directory\\.")
                .arg(QRegularExpression::escape(package.fileName()),
                     QRegularExpression::escape(target))));
        QVERIFY2(expected.match(e.message()).hasMatch(), qPrintable(e.message()));
    }
    // The refusal must not create the missing directory on the way.
    QVERIFY(!QFileInfo::exists(target));
}

void TestKestrixUnpackage::brokenSourceInsideTheApp_data()
{
    QTest::addColumn<QByteArray>("broken");
    QTest::addColumn<QString>("cause"); // %1: the file as it would land in the target
    // 20 bytes are one block of 16 and 4 bytes over, so the length alone rules the file out. In
    // the next row 16 bytes pass that test and the padding count in the decrypted block is what
    // gives the file away.
    QTest::newRow("not whole blocks")
        << QByteArray(20, 'x')
        << "%1 is not an encrypted file: its 20 bytes are not a whole number of 16-byte blocks";
    QTest::newRow("one block of garbage")
        << QByteArray(16, 'x')
        << "%1 is not an encrypted file for this key and IV: its last block does not end in a "
           "padding count of at most 16";
    QTest::newRow("empty") << QByteArray() << "%1 is not an encrypted file: it is empty";
}

void TestKestrixUnpackage::brokenSourceInsideTheApp()
{
    // The app itself is sound, one of its encrypted sources is not: the failure names the
    // file that could not be decrypted, as the app's file in the target (not the scratch
    // directory it was met in), a warning says what is wrong with it, and no app arrives at
    // all, so neither a garbage source nor a half-decrypted app is left to stand in the way
    // of a retry.
    QFETCH(QByteArray, broken);
    QFETCH(QString, cause);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work");
    QVERIFY(makeApp(work + "/myapp"));
    Kestrix engine;
    engine.encryptPyFiles(work + "/myapp");
    // Written after encryptPyFiles(), so these bytes go into the package exactly as the row gives
    // them.
    QVERIFY(writeFile(work + "/myapp/broken.epy", broken));
    QVERIFY(PackageFixture::makePackage(work, "myapp", tmp.filePath("myapp.vellapp")));
    QVERIFY(QDir().mkpath(tmp.filePath("target")));

    // This file does not come into being at any time; the path is where it would have landed, and
    // both the warning and the exception have to use it.
    const QString landed = tmp.filePath("target/myapp/broken.epy");
    // The 20-byte row fails on the size, the 16-byte row on the padding value, and the pattern
    // accepts either. The empty row registers nothing, as an expected message that stays away
    // would fail it.
    if (!broken.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^bad pad (size|value)"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(cause.arg(landed)));
    QFile package(tmp.filePath("myapp.vellapp"));
    try {
        engine.unpackageTo(package, QDir(tmp.filePath("target")), false);
        QFAIL("a broken source was decrypted");
    } catch (const Kestrix::PackagingException &e) {
        QCOMPARE(e.message(), QStringLiteral("Could not decrypt %1").arg(landed));
    }
    // The sound files of the app must not be delivered either: one bad source holds back the whole
    // app.
    QCOMPARE(entriesIn(tmp.filePath("target")), QStringList());
}

void TestKestrixUnpackage::verifyGoodPackage()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", tmp.filePath("out/myapp.vellapp")));
    const Snapshot before = everything(tmp);
    Kestrix engine;
    QFile package(tmp.filePath("out/myapp.vellapp"));
    QVERIFY(engine.verify(package));
    QVERIFY(engine.lastVerifyError().isEmpty());
    // Verification unpacks the package into a scratch directory, which must be gone again
    // afterwards, and the package itself must be unchanged.
    QCOMPARE(everything(tmp), before);
}

void TestKestrixUnpackage::verifyBrokenPackageSaysWhy_data()
{
    // What stands at the package's path (null: nothing; "folder": a folder; "unpadded": two
    // blocks of text encrypted, without the block of padding after them), and why it does not
    // decrypt (%1: the package), as the decryption of a package says it.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("why");
    QTest::newRow("not whole blocks")
        << QByteArray(20, 'b')
        << "%1 is not an encrypted file: its 20 bytes are not a whole number of 16-byte blocks";
    // An empty but not null array: the test writes a file of no bytes for it. The null array of
    // the "missing" row makes it write nothing.
    QTest::newRow("empty") << QByteArray("") << "%1 is not an encrypted file: it is empty";
    // Its last block decrypts to text, whose last byte is over 16.
    QTest::newRow("no pad count") << QByteArray("unpadded")
        << "%1 is not an encrypted file for this key and IV: its last block does not end in a "
           "padding count of at most 16";
    QTest::newRow("missing") << QByteArray()
                             << "Could not read %1: No such file or directory";
    QTest::newRow("folder") << QByteArray("folder")
                            << "%1 is not an encrypted file: it is not a plain file";
}

void TestKestrixUnpackage::verifyBrokenPackageSaysWhy()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString broken = tmp.filePath("out/broken.vellapp");
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", tmp.filePath("out/myapp.vellapp")));
    if (content == "folder") {
        QVERIFY(QDir().mkpath(broken));
    } else if (content == "unpadded") {
        // 32 bytes of text encrypt to 48, the last 16 being a block of padding. Keeping the first
        // 32 leaves blocks that decrypt to plain 'k', whose code 107 is over the largest padding
        // count of 16.
        QVERIFY(writeFile(tmp.filePath("plain"), QByteArray(32, 'k')));
        QVERIFY(PackageFixture::encryptInto(tmp.filePath("plain"), tmp.filePath("cipher")));
        QVERIFY(writeFile(broken, readFile(tmp.filePath("cipher")).left(32)));
    } else if (!content.isNull()) {
        QVERIFY(writeFile(broken, content));
    }
    const Snapshot before = everything(tmp);

    Kestrix engine;
    QFile package(broken);
    // Two warnings are expected from one call: first the reason the file does not decrypt, then
    // the line saying that verification failed. Each names the package by its full path.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(why.arg(broken)));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("verification failed on %1: "
                                                   "Could not decrypt %1").arg(broken)));
    // verify() does not let the failure out as an exception, not even for a missing file or a
    // folder; it returns false and keeps the text for lastVerifyError().
    QVERIFY(!engine.verify(package));
    QCOMPARE(engine.lastVerifyError(), QStringLiteral("Could not decrypt %1").arg(broken));
    QCOMPARE(everything(tmp), before);

    // The same engine is used on purpose: a successful verification has to clear the error that
    // the failed one left behind.
    QFile good(tmp.filePath("out/myapp.vellapp"));
    QVERIFY(engine.verify(good));
    QVERIFY(engine.lastVerifyError().isEmpty());
}

void TestKestrixUnpackage::verifyLeavesTheUsersVerificationFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory holding the app") << "directory";
    QTest::newRow("file") << "file";
    QTest::newRow("link to a directory elsewhere") << "link";
}

void TestKestrixUnpackage::verifyLeavesTheUsersVerificationFolder()
{
    // Whatever bears the old fixed name of the verification directory is the user's: it is
    // left exactly as it is, and verification works beside it.
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makePythonPackage(tmp.filePath("work"), "myapp", tmp.filePath("out/myapp.vellapp")));
    const QString stale = tmp.filePath("out/._verification");
    // The path repeats the app's name, so an app unpacked through the link below would meet this
    // directory, and the snapshot would show the difference.
    QVERIFY(writeFile(tmp.filePath("elsewhere/myapp/keep.txt"), "keep"));
    if (kind == "directory")
        QVERIFY(writeFile(stale + "/myapp/left.txt", "the user's"));
    else if (kind == "file")
        QVERIFY(writeFile(stale, "the user's"));
    else
        QVERIFY(QFile::link(tmp.filePath("elsewhere"), stale));
    const Snapshot before = everything(tmp);

    Kestrix engine;
    QFile package(tmp.filePath("out/myapp.vellapp"));
    // With the cause as the message of the check, a failure here says why verification refused the
    // package.
    QVERIFY2(engine.verify(package), qPrintable(engine.lastVerifyError()));
    QCOMPARE(everything(tmp), before);
}

void TestKestrixUnpackage::verifyProbesImagesBesideTheApp()
{
    // The image check looks at assets/images directly inside the verification directory,
    // where only an app named "assets" lands; every file it lists there must carry its
    // checksum. Images inside an app of another name are not looked at. A failure names the
    // entry of the package, not the scratch directory it was unpacked into.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.filePath("work");
    QVERIFY(writeFile(work + "/assets/manifest.json", "{\"app\": {}}"));
    // The app is called "assets", so this file unpacks to assets/images/logo.png directly below
    // the verification directory, where the image check looks. Its content carries no checksum and
    // has to be refused.
    QVERIFY(writeFile(work + "/assets/images/logo.png", "no trailer"));
    QVERIFY(PackageFixture::makePackage(work, "assets", tmp.filePath("out/assets.vellapp")));
    // The same content one level deeper: it unpacks to myapp/assets/images/logo.png, which the
    // image check does not reach. This app has no manifest either and is still expected to verify.
    QVERIFY(writeFile(work + "/myapp/assets/images/logo.png", "no trailer"));
    QVERIFY(PackageFixture::makePackage(work, "myapp", tmp.filePath("out/myapp.vellapp")));

    Kestrix engine;
    QFile assets(tmp.filePath("out/assets.vellapp"));
    QVERIFY(!engine.verify(assets));
    QCOMPARE(engine.lastVerifyError(),
             QStringLiteral("The image %1/assets/images/logo.png failed its checksum check.")
                 .arg(tmp.filePath("out/assets.vellapp")));
    // A failed verification must not leave its scratch directory beside the packages.
    QCOMPARE(entriesIn(tmp.filePath("out")), (QStringList{"assets.vellapp", "myapp.vellapp"}));

    QFile myapp(tmp.filePath("out/myapp.vellapp"));
    QVERIFY(engine.verify(myapp));
}

void TestKestrixUnpackage::verifyRefusesASourceTwice_data()
{
    // A Python app's folder beside its encrypted source x.epy also holds this file.
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("beside");
    QTest::addColumn<QString>("refusal"); // empty: the package verifies
    // No language is named here, and the app counts as Python all the same, as the refusals in the
    // first two rows show.
    const QByteArray python("{\"app\": {\"title\": \"T\", \"appModule\": \"m\", \"appClass\": \"C\"}}");
    QTest::newRow("Python app, util.py") << python << "util.py"
        << "it holds both myapp/lib/util.py and myapp/lib/util.epy, one Python source twice";
    // The names are matched up to their first dot: util.test.py and util.epy share "util" and so
    // count as one source.
    QTest::newRow("Python app, util.test.py") << python << "util.test.py"
        << "it holds both myapp/lib/util.test.py and myapp/lib/util.epy, one Python source twice";
    QTest::newRow("Python app, other.py") << python << "other.py" << QString();
    // The .py files of an executable app are programs, its .epy files data.
    QTest::newRow("executable app, util.py")
        << QByteArray("{\"app\": {\"title\": \"T\", \"runtime\": \"executable\", \"executable\": \"run\"}}")
        << "util.py"
        << QString();
}

void TestKestrixUnpackage::verifyRefusesASourceTwice()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, beside);
    QFETCH(QString, refusal);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("work/myapp");
    QVERIFY(writeFile(app + "/manifest.json", manifest));
    QVERIFY(writeFile(app + "/lib/" + beside, "y = 2\n"));
    // The plaintext lies outside the work directory, so it does not get into the package itself.
    QVERIFY(writeFile(tmp.filePath("util.py"), "x = 1\n"));
    // This one file is encrypted directly. Calling encryptPyFiles() would encrypt the plain file
    // beside it as well, and the pair the test needs would be gone.
    QVERIFY(PackageFixture::encryptInto(tmp.filePath("util.py"), app + "/lib/util.epy"));
    const QString packagePath = tmp.filePath("myapp.vellapp");
    QVERIFY(PackageFixture::makePackage(tmp.filePath("work"), "myapp", packagePath));

    QCOMPARE(verificationProblem(packagePath), refused(packagePath, refusal));
}

void TestKestrixUnpackage::verifyWantsWholePadding_data()
{
    // The plaintext that the .epy's last block decrypts to ends in these bytes; the reading of
    // the format looks at the last one alone, verification at every padding byte.
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("verifies");
    // The lengths are spelled out so that the bytes are taken as they stand. Here the count is 2
    // and both of the last two bytes hold 2.
    QTest::newRow("two bytes of padding") << QByteArray("x\x02\x02", 3) << true;
    // The last byte says 2, but the byte before it is 'A', so a look at the last byte alone would
    // accept it.
    QTest::newRow("a count of two over one padding byte") << QByteArray("xA\x02", 3) << false;
    QTest::newRow("sixteen bytes of padding") << QByteArray(16, '\x10') << true;
    // The count of 16 covers the whole last block, whose first byte is 'y' instead of 16.
    QTest::newRow("a count of sixteen over fifteen") << QByteArray(15, '\x10').prepend('y') << false;
    // The length of 4 is needed here: without it the array would end before the zero byte, and the
    // row would test an ending in 'z'.
    QTest::newRow("a count of zero") << QByteArray("xyz\x00", 4) << false;
}

void TestKestrixUnpackage::verifyWantsWholePadding()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, verifies);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.filePath("work/myapp");
    QVERIFY(makeApp(app));
    Kestrix engine;
    engine.encryptPyFiles(app);
    // Encrypting a plaintext of whole blocks adds a block of padding; without that block the
    // ciphertext decrypts to the plaintext itself, ending as the row says.
    QByteArray plain = QByteArray(32 - ending.size(), 'p') + ending;
    // The plaintext is exactly 32 bytes in each row: 29 of 'p' before an ending of 3, or 16 before
    // an ending of 16, which then fills the second block. It encrypts to 48 bytes, of which the
    // first 32 are kept below.
    QVERIFY(writeFile(tmp.filePath("plain"), plain));
    QVERIFY(PackageFixture::encryptInto(tmp.filePath("plain"), tmp.filePath("cipher")));
    // Replaces the util.epy that encryptPyFiles() has just made. The other sources stay properly
    // encrypted, so the verdict depends on this file alone.
    QVERIFY(writeFile(app + "/lib/util.epy", readFile(tmp.filePath("cipher")).left(32)));
    const QString packagePath = tmp.filePath("out/myapp.vellapp");
    QVERIFY(QDir().mkpath(tmp.filePath("out")));
    QVERIFY(PackageFixture::makePackage(tmp.filePath("work"), "myapp", packagePath));

    QFile package(packagePath);
    // The messages give the file as a path below the package, not below the scratch directory, so
    // they mean something after that directory is gone.
    if (!verifies) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("%1/myapp/lib/util.epy is not an encrypted "
                                                       "file for this key and IV: its last block "
                                                       "does not end in whole padding (1 to 16 "
                                                       "bytes, each holding the count)")
                                            .arg(packagePath)));
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("verification failed on %1: Could not "
                                                       "decrypt %1/myapp/lib/util.epy")
                                            .arg(packagePath)));
    }
    QCOMPARE(engine.verify(package), verifies);
}

void TestKestrixUnpackage::verifyReadsSizesAfterTheData_data()
{
    // An archive written to a stream (Python's zipfile to a pipe) gives the CRC and sizes of
    // each entry after its data; a package of one verifies, and damage there is found.
    QTest::addColumn<QByteArray>("damage"); // what changes in lib/util.py's data descriptor
    QTest::addColumn<QString>("refusal"); // empty: the package verifies
    QTest::newRow("as written") << QByteArray() << QString();
    // The descriptor starts with a 4-byte signature, followed by the CRC. The script flips the
    // lowest bit of the CRC's first byte and leaves the copy in the directory alone, so the two
    // disagree.
    QTest::newRow("the descriptor's CRC") << QByteArray("crc")
        << "its entry myapp/lib/util.py is damaged (its data descriptor gives another CRC than "
           "the directory)";
    // Byte 12 of the descriptor starts the uncompressed size, after the signature, the CRC and the
    // compressed size. The 600 bytes of util.py are 0x258 in little-endian order, so flipping the
    // lowest bit makes the descriptor say 601.
    QTest::newRow("the descriptor's size") << QByteArray("size")
        << "its entry myapp/lib/util.py is damaged (its data descriptor gives other sizes than "
           "the directory)";
}

void TestKestrixUnpackage::verifyReadsSizesAfterTheData()
{
    QFETCH(QByteArray, damage);
    QFETCH(QString, refusal);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archivePath = tmp.filePath("myapp.zip");
    // The Stream class offers no seek or tell, so zipfile cannot go back to fill in the local
    // header and writes a data descriptor after each entry's data. The first occurrence of the
    // util.py name is in its local header, since the directory comes at the end, and the next
    // descriptor signature after it belongs to that entry. The manifest names JavaScript, so the
    // plain .py file is ordinary data of the app.
    static const char script[] = R"(
import io, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)
stream = Stream()
with zipfile.ZipFile(stream, 'w', zipfile.ZIP_DEFLATED) as z:
    manifest = b'{"app": {"title": "T", "language": "javascript", "executable": "m.js"}}'
    for name, data in [('myapp/', b''), ('myapp/manifest.json', manifest),
                       ('myapp/lib/', b''), ('myapp/lib/util.py', b'x = 1\n' * 100)]:
        info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = (0o40755 if name.endswith('/') else 0o100644) << 16
        with z.open(info, 'w') as entry:
            entry.write(data)
data = stream.data
at = data.index(b'myapp/lib/util.py') + len('myapp/lib/util.py')
at = data.index(b'PK\x07\x08', at)
if sys.argv[2] == 'crc':
    data[at + 4] ^= 1
elif sys.argv[2] == 'size':
    data[at + 12] ^= 1
open(sys.argv[1], 'wb').write(data)
)";
    ProcessOptions options;
    // With -c the archive path is sys.argv[1] and the kind of damage sys.argv[2]; "none" matches
    // neither branch. If a search in the script found nothing, index() would raise an error,
    // Python would exit with a code other than 0 and the test would stop here.
    QVERIFY(runProcess(QStringLiteral("python3"),
                       {QStringLiteral("-c"), QString::fromLatin1(script), archivePath,
                        QString::fromLatin1(damage.isEmpty() ? "none" : damage)},
                       options)
                .code()
            == 0);
    const QString packagePath = tmp.filePath("myapp.vellapp");
    // The archive is encrypted as the script wrote it; PackageFixture::makePackage() would zip the
    // app itself, without the layout under test.
    QVERIFY(PackageFixture::encryptInto(archivePath, packagePath));

    QCOMPARE(verificationProblem(packagePath), refused(packagePath, refusal));
    if (refusal.isEmpty()) {
        // unzip reads it as well.
        Kestrix engine;
        QFile package(packagePath);
        // unpackage() puts the app beside the package, so it arrives as myapp in the temporary
        // directory itself.
        engine.unpackage(package, false);
        QCOMPARE(readFile(tmp.filePath("myapp/lib/util.py")),
                 QByteArray("x = 1\n").repeated(100));
    }
}

// The tests need a core application but no display, so they also run on a machine without one. The
// class is declared in a .cpp file, which is why its moc output has to be included below.
QTEST_GUILESS_MAIN(TestKestrixUnpackage)
#include "tst_kestrix_unpackage.moc"
