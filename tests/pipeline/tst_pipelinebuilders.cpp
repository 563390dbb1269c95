#include "appfactory.h"
#include "assetchecksum.h"
#include "creation.h"
#include "kestrix.h"
#include "localapp.h"
#include "packagingpipelinetask.h"
#include "packagingtask.h"
#include "pipelinebuilders.h"
#include "pipelinefixture.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Opens a package the way the runtime does: decrypt the whole file into a zip archive and
// extract it with the unzip program beside the tests. Encrypted Python files inside are
// decrypted as well and listed as "<name>.epy -> <plain text>", so that the tree can be
// compared with the app's own files. Answers the extracted tree below `into`.
Tree openPackage(const QString &packagePath, const QString &into)
{
    const QString archive = into + QStringLiteral("/package.zip");
    const QByteArray zipped = PackageFixture::decrypted(packagePath);
    if (zipped.startsWith('<') || !writeFile(archive, zipped))
        return {{QStringLiteral("<decrypt failed>"), zipped}};

    const QString target = into + QStringLiteral("/extracted");
    QDir().mkpath(target);
    QByteArray output;
    const int code = PackageFixture::runTool(QStringLiteral("unzip"),
                                             {QStringLiteral("-q"), archive}, target, &output);
    if (code != 0)
        return {{QStringLiteral("<unzip failed>"), output}};

    Tree tree = readTree(target);
    const QStringList names = tree.keys();
    for (const QString &name : names) {
        if (!name.endsWith(QLatin1String(".epy")))
            continue;
        tree.insert(name, PackageFixture::decrypted(target + QLatin1Char('/') + name));
    }
    return tree;
}

// What a package of `app` (under the folder name `folder`) holds: the app's files without
// the hidden ones, and for a Python app its sources as encrypted files and no compiled ones.
Tree expectedPackage(const Tree &app, const QString &folder, bool python)
{
    Tree expected;
    for (auto it = app.constBegin(); it != app.constEnd(); ++it) {
        QString name = it.key();
        const QStringList parts = name.split(QLatin1Char('/'));
        if (std::any_of(parts.begin(), parts.end(),
                        [](const QString &part) { return part.startsWith(QLatin1Char('.')); }))
            continue;
        if (python && name.endsWith(QLatin1String(".pyc"), Qt::CaseInsensitive))
            continue;
        if (python && name.endsWith(QLatin1String(".py"), Qt::CaseInsensitive)) {
            const int nameStart = name.lastIndexOf(QLatin1Char('/')) + 1;
            name = name.left(name.indexOf(QLatin1Char('.'), nameStart)) + QStringLiteral(".epy");
        }
        expected.insert(folder + QLatin1Char('/') + name, it.value());
    }
    return expected;
}

// The scratch directories of packaging that are still in `tempDir`.
QStringList scratchLeftovers(const QString &tempDir)
{
    return QDir(tempDir).entryList({QStringLiteral("MirvexPackaging-*")},
                                   QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

const QByteArray PythonManifest =
    "{\"app\": {\"title\": \"Snake\", \"appModule\": \"snake\", \"appClass\": \"Snake\"}}";
const QByteArray ExecutableManifest =
    "{\"app\": {\"title\": \"Runner\", \"executable\": \"run.sh\"}}";
const QByteArray NativeManifest = "{\"app\": {\"title\": \"Native\", \"runtime\": \"native\"}}";
const QByteArray MonoManifest = "{\"app\": {\"title\": \"Mono\", \"assembly\": \"app.dll\"}}";
const QByteArray CreationManifest =
    "{\"app\": {\"title\": \"Mine\", \"creationType\": \"level\", "
    "\"creationTemplate\": \"snake\"}}";

// An app's files besides its manifest; the Python files are there in every kind, and the
// manifest decides whether they are encrypted.
Tree appFiles(const QByteArray &manifest)
{
    return Tree{
        {"manifest.json", manifest},
        {"main.py", "print('hello')\n"},
        {"main.pyc", "compiled main"},
        {"lib/util.py", "def util():\n    return 42\n"},
        {"lib/Helper.PY", "HELP = 1\n"},
        {"assets/images/cover.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, '\7')},
        {"sounds/a b.wav", QByteArray(1000, 'w')},
        {".git/config", "hidden directory"},
        {".secret", "hidden file"},
    };
}

} // namespace

class TestPipelineBuilders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void scratchDirectoryOfEachPipeline();
    void packagesAppFromFactory_data();
    void packagesAppFromFactory();
    void manifestChoosesPipeline_data();
    void manifestChoosesPipeline();
    void creationWithTemplatePackagesTemplate();
    void existingPackageIsReplaced();
    void missingAppDirectoryFails();
    void failedEncryptionLeavesNothing();
    void failedVerificationKeepsThePackageAway_data();
    void failedVerificationKeepsThePackageAway();
    void appNamedAssetsPackages();
    void badCipherSettingWritesNothing_data();
    void badCipherSettingWritesNothing();
    void badSourceDateEpochWritesNothing_data();
    void badSourceDateEpochWritesNothing();

private:
    // The system's temporary directory of the current case: inside the case's own directory,
    // so that every scratch directory a pipeline leaves behind can be seen.
    QString useTempDir(const QTemporaryDir &tmp);

    QByteArray m_savedTmpDir;
    bool m_hadTmpDir = false;
};

void TestPipelineBuilders::init()
{
    m_hadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
    m_savedTmpDir = qgetenv("TMPDIR");
    // The packages are made with the kestrix.ini beside the tests, whatever the environment.
    qunsetenv("KESTRIX_CIPHER_KEY");
    qunsetenv("KESTRIX_CIPHER_IV");
}

void TestPipelineBuilders::cleanup()
{
    if (m_hadTmpDir)
        qputenv("TMPDIR", m_savedTmpDir);
    else
        qunsetenv("TMPDIR");
}

QString TestPipelineBuilders::useTempDir(const QTemporaryDir &tmp)
{
    const QString tempDir = tmp.path() + QStringLiteral("/systemp");
    QDir().mkdir(tempDir);
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    return tempDir;
}

void TestPipelineBuilders::scratchDirectoryOfEachPipeline()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    QCOMPARE(QDir::tempPath(), tempDir);
    const QString appDir = tmp.path() + QStringLiteral("/apps/snake");

    std::unique_ptr<PackagingPipelineTask> first(createPythonQtPipeline(QDir(appDir)));
    std::unique_ptr<PackagingPipelineTask> second(createStandardPipeline(QDir(appDir)));
    std::unique_ptr<PackagingPipelineTask> third(createStandardPipeline(QDir(appDir)));

    const QRegularExpression scratchName(QStringLiteral(
        "^MirvexPackaging-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QSet<QString> paths;
    for (PackagingPipelineTask *pipeline : {first.get(), second.get(), third.get()}) {
        const QString scratch = pipeline->outputDir().absolutePath();
        QCOMPARE(QFileInfo(scratch).absolutePath(), tempDir);
        QVERIFY2(scratchName.match(QFileInfo(scratch).fileName()).hasMatch(), qPrintable(scratch));
        QCOMPARE(pipeline->inputPath(), appDir);
        QCOMPARE(pipeline->errorCode(), quint32(0));
        paths.insert(scratch);
    }
    QCOMPARE(paths.size(), 3);

    // Building touches nothing: neither the scratch directory nor the (missing) app.
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
    QVERIFY(!QFileInfo::exists(tmp.path() + QStringLiteral("/apps")));
}

void TestPipelineBuilders::packagesAppFromFactory_data()
{
    QTest::addColumn<QString>("dirName");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("packageName");
    QTest::addColumn<bool>("python");

    QTest::newRow("pythonqt app") << "snake" << PythonManifest << "snake.vellapp" << true;
    QTest::newRow("executable app") << "runner" << ExecutableManifest << "runner.vellapp"
                                    << false;
    // An app that is not an executable one and names no language has its sources encrypted,
    // whatever its kind: the batch packages it so too.
    QTest::newRow("native runtime") << "native" << NativeManifest << "native.vellapp" << true;
    QTest::newRow("mono app") << "mono" << MonoManifest << "mono.vellapp" << true;
    QTest::newRow("creation without template")
        << "mine" << CreationManifest << "mine.vellapp" << true;
    // The package is named after the folder's whole name.
    QTest::newRow("dotted name, pythonqt")
        << "two.words" << PythonManifest << "two.words.vellapp" << true;
    QTest::newRow("dotted name, executable")
        << "my.app.v2" << ExecutableManifest << "my.app.v2.vellapp" << false;
    QTest::newRow("name like an option") << "-r" << ExecutableManifest << "-r.vellapp" << false;
    QTest::newRow("name with spaces") << "my snake" << PythonManifest << "my snake.vellapp"
                                      << true;
}

void TestPipelineBuilders::packagesAppFromFactory()
{
    QFETCH(QString, dirName);
    QFETCH(QByteArray, manifest);
    QFETCH(QString, packageName);
    QFETCH(bool, python);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    const QString appDir = apps + QLatin1Char('/') + dirName;
    const Tree app = appFiles(manifest);
    QVERIFY(makeTree(appDir, app));

    std::unique_ptr<LocalApp> loaded(AppFactory::createApp(QDir(appDir), QString(), false,
                                                           nullptr));
    QVERIFY(loaded != nullptr);
    std::unique_ptr<PackagingPipelineTask> pipeline(createPipeline(loaded.get()));
    QSignalSpy doneSpy(pipeline.get(), &PackagingTask::done);
    QSignalSpy errorSpy(pipeline.get(), &PackagingTask::error);
    QList<QPair<qint64, qint64>> progress;
    pipeline->setProgressCallback(
        [&](qint64 done, qint64 total) { progress.append({done, total}); });

    pipeline->run();

    const QString package = apps + QLatin1Char('/') + packageName;
    QCOMPARE(pipeline->errorString(), QString());
    QCOMPARE(pipeline->errorCode(), quint32(0));
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), package);

    // Only the package is new beside the app, the app itself is unchanged, and no scratch
    // directory is left.
    QStringList expectedEntries{dirName, packageName};
    expectedEntries.sort();
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name),
             expectedEntries);
    QCOMPARE(readTree(appDir), app);
    QCOMPARE(scratchLeftovers(tempDir), QStringList());

    const Tree expected = expectedPackage(app, dirName, python);
    QCOMPARE(openPackage(package, tmp.path() + QStringLiteral("/opened")), expected);

    // The zip step reported its progress, last with every byte of the working copy read
    // (encrypted sources are whole 16-byte pieces, one more than their text fills).
    qint64 zipped = 0;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const qint64 size = it.value().size();
        zipped += it.key().endsWith(QLatin1String(".epy")) ? (size / 16 + 1) * 16 : size;
    }
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), qMakePair(zipped, zipped));
}

void TestPipelineBuilders::manifestChoosesPipeline_data()
{
    QTest::addColumn<QByteArray>("appObject");
    QTest::addColumn<bool>("python");

    // Sources stay as they are for an executable app; else the language decides; else they
    // are encrypted.
    QTest::newRow("pythonqt") << QByteArray(R"("appModule": "m", "appClass": "c")") << true;
    QTest::newRow("pythonqt, language Python")
        << QByteArray(R"("appModule": "m", "appClass": "c", "language": "Python")") << true;
    QTest::newRow("pythonqt, language javascript")
        << QByteArray(R"("appModule": "m", "appClass": "c", "language": "javascript")") << false;
    QTest::newRow("runtime pythonqt") << QByteArray(R"("runtime": "pythonqt")") << true;
    QTest::newRow("network") << QByteArray(R"("server": "s")") << true;
    QTest::newRow("runtime executable") << QByteArray(R"("runtime": "executable")") << false;
    QTest::newRow("executable alone") << QByteArray(R"("executable": "run")") << false;
    QTest::newRow("executable with another runtime")
        << QByteArray(R"("executable": "run", "runtime": "native")") << true;
    QTest::newRow("executable, language python")
        << QByteArray(R"("executable": "run", "language": "python")") << false;
    QTest::newRow("mono, language lua") << QByteArray(R"("assembly": "a", "language": "lua")")
                                        << false;
}

void TestPipelineBuilders::manifestChoosesPipeline()
{
    QFETCH(QByteArray, appObject);
    QFETCH(bool, python);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString appDir = tmp.path() + QStringLiteral("/apps/app");
    const Tree app = appFiles("{\"app\": {\"title\": \"T\", " + appObject + "}}");
    QVERIFY(makeTree(appDir, app));

    std::unique_ptr<LocalApp> loaded(AppFactory::createApp(QDir(appDir), QString(), false,
                                                           nullptr));
    QVERIFY(loaded != nullptr);
    std::unique_ptr<PackagingPipelineTask> pipeline(createPipeline(loaded.get()));
    pipeline->run();

    QCOMPARE(pipeline->errorString(), QString());
    const QString package = tmp.path() + QStringLiteral("/apps/app.vellapp");
    QCOMPARE(openPackage(package, tmp.path() + QStringLiteral("/opened")),
             expectedPackage(app, QStringLiteral("app"), python));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
}

void TestPipelineBuilders::creationWithTemplatePackagesTemplate()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    const Tree templateTree = appFiles(PythonManifest);
    const Tree creationTree{{"manifest.json", CreationManifest}, {"level.py", "LEVEL = 3\n"}};
    QVERIFY(makeTree(apps + QStringLiteral("/snake"), templateTree));
    QVERIFY(makeTree(tmp.path() + QStringLiteral("/mine"), creationTree));

    std::unique_ptr<LocalApp> templateApp(
        AppFactory::createApp(QDir(apps + QStringLiteral("/snake")), QString(), false, nullptr));
    QVERIFY(templateApp != nullptr);
    Creation creation(QDir(tmp.path() + QStringLiteral("/mine")), nullptr);
    creation.setTemplateApp(templateApp.get());

    // The creation runs from its template's directory with its template's runtime, so the
    // template's directory is what gets packaged, beside it.
    std::unique_ptr<PackagingPipelineTask> pipeline(createPipeline(&creation));
    pipeline->run();

    QCOMPARE(pipeline->errorString(), QString());
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"snake", "snake.vellapp"}));
    QCOMPARE(QDir(tmp.path()).entryList({"*.vellapp"}, QDir::Files), QStringList());
    QCOMPARE(readTree(tmp.path() + QStringLiteral("/mine")), creationTree);
    QCOMPARE(openPackage(apps + QStringLiteral("/snake.vellapp"),
                         tmp.path() + QStringLiteral("/opened")),
             expectedPackage(templateTree, QStringLiteral("snake"), true));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
}

void TestPipelineBuilders::existingPackageIsReplaced()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    const Tree app = appFiles(PythonManifest);
    QVERIFY(makeTree(apps + QStringLiteral("/two.words"), app));
    // The package of an earlier run, longer than the new one, and readable by its owner only.
    const QString packagePath = apps + QStringLiteral("/two.words.vellapp");
    QVERIFY(writeFile(packagePath, QByteArray("an earlier package\0\1\2", 21).repeated(5000)));
    QVERIFY(QFile::setPermissions(packagePath, QFile::ReadOwner | QFile::WriteOwner));
    // The package of the folder "two", which an earlier release gave this app too, is not
    // this app's any more and stays as it is.
    QVERIFY(writeFile(apps + QStringLiteral("/two.vellapp"), "another app's package"));

    std::unique_ptr<PackagingPipelineTask> pipeline(
        createPythonQtPipeline(QDir(apps + QStringLiteral("/two.words"))));
    QSignalSpy doneSpy(pipeline.get(), &PackagingTask::done);
    pipeline->run();

    QCOMPARE(pipeline->errorString(), QString());
    QCOMPARE(pipeline->errorCode(), quint32(0));
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(openPackage(packagePath, tmp.path() + QStringLiteral("/opened")),
             expectedPackage(app, QStringLiteral("two.words"), true));
    QCOMPARE(QFile::permissions(packagePath) & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(readFile(apps + QStringLiteral("/two.vellapp")), QByteArray("another app's package"));
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name),
             (QStringList{"two.vellapp", "two.words", "two.words.vellapp"}));
    QCOMPARE(readTree(apps + QStringLiteral("/two.words")), app);
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
}

void TestPipelineBuilders::missingAppDirectoryFails()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);

    std::unique_ptr<PackagingPipelineTask> pipeline(
        createStandardPipeline(QDir(tmp.path() + QStringLiteral("/apps/gone"))));
    pipeline->run();

    QCOMPARE(pipeline->errorCode(), quint32(PackagingTask::CopyFailed));
    QCOMPARE(pipeline->errorString(), QStringLiteral("Not a directory"));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
    QVERIFY(!QFileInfo::exists(tmp.path() + QStringLiteral("/apps")));
}

void TestPipelineBuilders::failedEncryptionLeavesNothing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    // A directory where main.py's encrypted file would go stops the Python step.
    const Tree app = appFiles(PythonManifest);
    QVERIFY(makeTree(apps + QStringLiteral("/snake"), app));
    QVERIFY(QDir().mkpath(apps + QStringLiteral("/snake/main.epy")));

    std::unique_ptr<PackagingPipelineTask> pipeline(
        createPythonQtPipeline(QDir(apps + QStringLiteral("/snake"))));
    QSignalSpy errorSpy(pipeline.get(), &PackagingTask::error);
    pipeline->run();

    const QString scratch = pipeline->outputDir().absolutePath();
    QCOMPARE(pipeline->errorCode(), quint32(PackagingTask::EncryptPyFilesFailed));
    // The directory in the way is the app's own, and so named.
    QCOMPARE(pipeline->errorString(),
             QStringLiteral("Error: Could not open destination file %1/snake/main.epy to encrypt.")
                 .arg(apps));
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(errorSpy.at(0).at(0).value<quint32>(), quint32(1));

    // Nothing beside the app, the app unchanged, and no copy of its sources in plain text
    // left in the temporary directory.
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"snake"});
    QCOMPARE(readTree(apps + QStringLiteral("/snake")), app);
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
    QVERIFY(!QFileInfo::exists(scratch));
}

void TestPipelineBuilders::badCipherSettingWritesNothing_data()
{
    QTest::addColumn<bool>("python");
    QTest::addColumn<quint32>("code");
    QTest::newRow("pythonqt pipeline") << true << quint32(PackagingTask::EncryptPyFilesFailed);
    QTest::newRow("standard pipeline") << false << quint32(PackagingTask::EncryptFailed);
}

void TestPipelineBuilders::badCipherSettingWritesNothing()
{
    // A malformed setting stops the run before the app is copied anywhere.
    QFETCH(bool, python);
    QFETCH(quint32, code);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    QVERIFY(makeTree(apps + QStringLiteral("/snake"), appFiles(PythonManifest)));

    const QByteArray saved = qgetenv("KESTRIX_CIPHER_IV");
    const bool wasSet = qEnvironmentVariableIsSet("KESTRIX_CIPHER_IV");
    qputenv("KESTRIX_CIPHER_IV", "not hexadecimal");
    const QDir appDir(apps + QStringLiteral("/snake"));
    std::unique_ptr<PackagingPipelineTask> pipeline(python ? createPythonQtPipeline(appDir)
                                                           : createStandardPipeline(appDir));
    pipeline->run();
    if (wasSet)
        qputenv("KESTRIX_CIPHER_IV", saved);
    else
        qunsetenv("KESTRIX_CIPHER_IV");

    QCOMPARE(pipeline->errorCode(), code);
    QCOMPARE(pipeline->errorString(),
             QStringLiteral("Error: The cipher IV in the environment variable KESTRIX_CIPHER_IV "
                            "is malformed: it must be 32 hexadecimal digits."));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"snake"});
}

void TestPipelineBuilders::badSourceDateEpochWritesNothing_data()
{
    QTest::addColumn<bool>("python");
    QTest::newRow("pythonqt pipeline") << true;
    QTest::newRow("standard pipeline") << false;
}

void TestPipelineBuilders::badSourceDateEpochWritesNothing()
{
    // A time that the zip step's program would refuse stops the run before the app is
    // copied anywhere, with the zip step's code.
    QFETCH(bool, python);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    QVERIFY(makeTree(apps + QStringLiteral("/snake"), appFiles(PythonManifest)));

    const QByteArray saved = qgetenv("SOURCE_DATE_EPOCH");
    const bool wasSet = qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH");
    qputenv("SOURCE_DATE_EPOCH", "yesterday");
    const QDir appDir(apps + QStringLiteral("/snake"));
    std::unique_ptr<PackagingPipelineTask> pipeline(python ? createPythonQtPipeline(appDir)
                                                           : createStandardPipeline(appDir));
    pipeline->run();
    if (wasSet)
        qputenv("SOURCE_DATE_EPOCH", saved);
    else
        qunsetenv("SOURCE_DATE_EPOCH");

    QCOMPARE(pipeline->errorCode(), quint32(PackagingTask::ZipFailed));
    QCOMPARE(pipeline->errorString(),
             QStringLiteral("Error: SOURCE_DATE_EPOCH is not a whole number from 0 to "
                            "9223372036854775807: \"yesterday\""));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"snake"});
}

void TestPipelineBuilders::failedVerificationKeepsThePackageAway_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("python");
    QTest::addColumn<Tree>("app");
    // A pattern of the cause, which names the app's own file (%1: the app directory), not
    // its copy in the scratch directory.
    QTest::addColumn<QString>("cause");

    // A name that unzip would extract under another name: the package could never be
    // unpacked as it was packaged. (A data file named .epy in a Python app, which could
    // never be unpacked either, is refused before anything is zipped: tst_faults.)
    Tree suffix = appFiles(PythonManifest);
    suffix.insert(QStringLiteral("notes;1"), "notes\n");
    QTest::newRow("name with a version suffix")
        << "snake" << true << suffix
        << "Could not unpackage .*/snake\\.vellapp: its entry snake/notes;1 cannot be "
           "extracted under its own name \\(the version suffix \";1\"\\)\\.";
    // An app named "assets": its images are checked for their checksum trailer.
    Tree assets = appFiles(ExecutableManifest);
    assets.insert(QStringLiteral("images/logo.png"), "no trailer");
    QTest::newRow("image without its trailer")
        << "assets" << false << assets
        << "The image %1/images/logo\\.png failed its checksum check\\.";
}

void TestPipelineBuilders::failedVerificationKeepsThePackageAway()
{
    QFETCH(QString, name);
    QFETCH(bool, python);
    QFETCH(Tree, app);
    QFETCH(QString, cause);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    useTempDir(tmp);
    const QString apps = tmp.path() + QStringLiteral("/apps");
    const QString appDir = apps + QLatin1Char('/') + name;
    QVERIFY(makeTree(appDir, app));

    std::unique_ptr<PackagingPipelineTask> pipeline(
        python ? createPythonQtPipeline(QDir(appDir)) : createStandardPipeline(QDir(appDir)));
    QSignalSpy errorSpy(pipeline.get(), &PackagingTask::error);
    // Why, and for which app, is said on the warning channel.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("^%1%2$")
                               .arg(QRegularExpression::escape(
                                        QStringLiteral("verification failed on %1.vellapp: ")
                                            .arg(appDir)),
                                    QString(cause).replace(
                                        QStringLiteral("%1"),
                                        QRegularExpression::escape(appDir)))));
    pipeline->run();

    QCOMPARE(pipeline->errorCode(), quint32(PackagingTask::VerificationFailed));
    QCOMPARE(pipeline->errorString(), QStringLiteral("Verification failed!"));
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(errorSpy.at(0).at(0).value<quint32>(), quint32(6));
    // No package beside the app, and the app as it was.
    QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{name});
    QCOMPARE(readTree(appDir), app);
}

void TestPipelineBuilders::appNamedAssetsPackages()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tempDir = useTempDir(tmp);
    const QString appDir = tmp.path() + QStringLiteral("/apps/assets");
    // An image that carries its checksum trailer, and a hidden file that the probe skips.
    // (The checksum runs over whole 32-bit words: 16 bytes of content.)
    QByteArray image = "\x89PNG image data!";
    QCOMPARE(image.size(), 16);
    QBuffer buffer(&image);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    const quint32 crc = calculateCrc(&buffer);
    for (int shift = 0; shift < 32; shift += 8)
        image.append(char((crc >> shift) & 0xff));
    Tree app = appFiles(ExecutableManifest);
    app.insert(QStringLiteral("images/logo.png"), image);
    app.insert(QStringLiteral("images/.notes"), "not an image");
    QVERIFY(makeTree(appDir, app));

    std::unique_ptr<PackagingPipelineTask> pipeline(createStandardPipeline(QDir(appDir)));
    pipeline->run();

    QCOMPARE(pipeline->errorString(), QString());
    QCOMPARE(pipeline->errorCode(), quint32(0));
    QCOMPARE(openPackage(tmp.path() + QStringLiteral("/apps/assets.vellapp"),
                         tmp.path() + QStringLiteral("/opened")),
             expectedPackage(app, QStringLiteral("assets"), false));
    QCOMPARE(scratchLeftovers(tempDir), QStringList());
}

QTEST_GUILESS_MAIN(TestPipelineBuilders)
#include "tst_pipelinebuilders.moc"
