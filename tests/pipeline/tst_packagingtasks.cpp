#include "ciphersettings.h"
#include "copydirpackagingtask.h"
#include "copyfilepackagingtask.h"
#include "devoencryptpackagingtask.h"
#include "kestrix.h"
#include "packagingtask.h"
#include "pythonqtpackagingtask.h"
#include "verifypackagingtask.h"
#include "zippackagingtask.h"
#include "pipelinefixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Each entry has a purpose: the .py files are to be encrypted, the .pyc file dropped, the data
// file left alone and the hidden file skipped when copying. A Tree is a QMap and so sorted by
// path, which gives its keys a fixed order in comparisons.
const Tree PythonApp{
    {"manifest.json", "{\"app\": {\"title\": \"Snake\", \"appModule\": \"m\", \"appClass\": \"C\"}}"},
    {"main.py", "print('hello')\n"},
    {"main.pyc", "compiled"},
    {"lib/util.py", "def util():\n    return 42\n"},
    {"lib/data.txt", "some data"},
    {".hidden", "not copied"},
};

// Prepares one case in the given directory and answers the task to run.
using Setup = std::function<PackagingTask *(const QString &root)>;

} // namespace

// Lets a Setup travel through a test table, whose cells are stored by meta-type. The macro has to
// stand outside any namespace. Tree needs no such line, because Qt declares QMap types by itself
// when their key and value types are known.
Q_DECLARE_METATYPE(Setup)

class TestPackagingTasks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void metaObjects_data();
    void metaObjects();
    void outputPaths_data();
    void outputPaths();

    void copyDirCopiesTheTree();
    void pythonQtEncryptsInPlace();
    void zipArchivesBesideTheInput();
    void devoEncryptWritesThePackage();
    void copyFileCopiesIntoDestination();

    void failures_data();
    void failures();
    void badCipherSetting_data();
    void badCipherSetting();
};

// The cipher settings come from the kestrix.ini beside the tests, whatever this
// machine's environment holds.
void TestPackagingTasks::init()
{
    qunsetenv("KESTRIX_CIPHER_KEY");
    qunsetenv("KESTRIX_CIPHER_IV");
}

// QtTest calls this even after a test that failed and returned early, so the malformed key set by
// badCipherSetting() can't leak into later tests or child processes.
void TestPackagingTasks::cleanup()
{
    init();
}

// The rows hold bare pointers cast to QObject so that one column can take all the classes. The
// test function takes ownership of the object in its row.
void TestPackagingTasks::metaObjects_data()
{
    QTest::addColumn<QObject *>("task");
    QTest::addColumn<QByteArray>("className");

    QTest::newRow("copy dir") << static_cast<QObject *>(new CopyDirPackagingTask)
                              << QByteArray("CopyDirPackagingTask");
    QTest::newRow("python") << static_cast<QObject *>(new PythonQtPackagingTask)
                            << QByteArray("PythonQtPackagingTask");
    QTest::newRow("zip") << static_cast<QObject *>(new ZipPackagingTask)
                         << QByteArray("ZipPackagingTask");
    QTest::newRow("encrypt") << static_cast<QObject *>(new DevoEncryptPackagingTask)
                             << QByteArray("DevoEncryptPackagingTask");
    QTest::newRow("copy file") << static_cast<QObject *>(new CopyFilePackagingTask)
                               << QByteArray("CopyFilePackagingTask");
    QTest::newRow("verify") << static_cast<QObject *>(new VerifyPackagingTask)
                            << QByteArray("VerifyPackagingTask");
}

void TestPackagingTasks::metaObjects()
{
    QFETCH(QObject *, task);
    QFETCH(QByteArray, className);
    // Takes the object before the first check, since a failing QCOMPARE returns from the function
    // at once.
    std::unique_ptr<QObject> owner(task);

    const QMetaObject *meta = task->metaObject();
    QCOMPARE(QByteArray(meta->className()), className);
    QCOMPARE(meta->superClass(), &PackagingTask::staticMetaObject);
    // Equal totals mean that the step adds no signals or slots of its own, so a pipeline can treat
    // all of these steps through the PackagingTask interface.
    QCOMPARE(meta->methodCount(), PackagingTask::staticMetaObject.methodCount());
    // QRunnable is not a QObject, so the meta-object's superclass chain doesn't show it;
    // qt_metacast() answers for this second base.
    QVERIFY(task->qt_metacast("QRunnable") != nullptr);

    auto *packagingTask = qobject_cast<PackagingTask *>(task);
    QVERIFY(packagingTask != nullptr);
    QCOMPARE(packagingTask->inputPath(), QString());
    QCOMPARE(packagingTask->outputDir(), QDir(QString()));
    QCOMPARE(packagingTask->errorCode(), quint32(0));
    QCOMPARE(packagingTask->errorString(), QString());
}

void TestPackagingTasks::outputPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("expected");

    QTest::newRow("copy dir") << "copydir" << "/apps/snake" << "/tmp/s" << "/tmp/s/snake";
    QTest::newRow("copy dir keeps a dotted name")
        << "copydir" << "/apps/two.words" << "/tmp/s" << "/tmp/s/two.words";
    QTest::newRow("zip") << "zip" << "/tmp/s/snake" << "" << "/tmp/s/snake.zip";
    QTest::newRow("zip keeps a dotted name")
        << "zip" << "/tmp/s/two.words" << "" << "/tmp/s/two.words.zip";
    QTest::newRow("zip of a path with a trailing slash")
        << "zip" << "/tmp/s/snake/" << "" << "/tmp/s/snake.zip";
    QTest::newRow("encrypt") << "encrypt" << "/tmp/s/snake.zip" << "" << "/tmp/s/snake.vellapp";
    // The package is named after the app folder's whole name, as the batch names it.
    QTest::newRow("encrypt keeps a dotted name")
        << "encrypt" << "/tmp/s/two.words.zip" << "" << "/tmp/s/two.words.vellapp";
    QTest::newRow("encrypt of a relative path")
        << "encrypt" << "rel/a.b.zip" << "" << QDir::currentPath() + "/rel/a.b.vellapp";
    QTest::newRow("copy file") << "copyfile" << "/tmp/s/two.vellapp" << "/apps"
                               << "/apps/two.vellapp";
}

void TestPackagingTasks::outputPaths()
{
    QFETCH(QString, kind);
    QFETCH(QString, input);
    QFETCH(QString, dir);
    QFETCH(QString, expected);

    // The kind picks the class, and anything other than the three names tested falls into the last
    // branch, so a new kind needs a branch of its own.
    QString actual;
    if (kind == QLatin1String("copydir")) {
        CopyDirPackagingTask task;
        task.setInputPath(input);
        task.setOutputDir(QDir(dir));
        actual = task.outputPath();
    } else if (kind == QLatin1String("zip")) {
        ZipPackagingTask task;
        task.setInputPath(input);
        actual = task.outputPath();
    } else if (kind == QLatin1String("encrypt")) {
        DevoEncryptPackagingTask task;
        task.setInputPath(input);
        actual = task.outputPath();
    } else {
        CopyFilePackagingTask task;
        task.setInputPath(input);
        task.setDestinationDir(QDir(dir));
        // A decoy: the result must follow the destination directory and ignore the output
        // directory, which a pipeline sets on each step it is given.
        task.setOutputDir(QDir(QStringLiteral("/not/used")));
        actual = task.outputPath();
    }
    QCOMPARE(actual, expected);
}

void TestPackagingTasks::copyDirCopiesTheTree()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.path() + QStringLiteral("/apps/two.words");
    const QString scratch = tmp.path() + QStringLiteral("/scratch");
    QVERIFY(makeTree(app, PythonApp));
    // The scratch directory exists beforehand, but the directory for the copy does not; the task
    // has to create that one itself.
    QVERIFY(QDir().mkdir(scratch));

    CopyDirPackagingTask task;
    task.setInputPath(app);
    task.setOutputDir(QDir(scratch));
    QSignalSpy doneSpy(&task, &PackagingTask::done);
    QSignalSpy errorSpy(&task, &PackagingTask::error);
    task.run();

    const QString copy = scratch + QStringLiteral("/two.words");
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), copy);

    // The hidden file is the sole difference between source and copy. Comparing whole trees also
    // catches files that should not be there.
    Tree expected = PythonApp;
    expected.remove(QStringLiteral(".hidden"));
    QCOMPARE(readTree(copy), expected);
    // The app directory belongs to the user, so copying must leave it as it was, hidden file
    // included.
    QCOMPARE(readTree(app), PythonApp);
}

void TestPackagingTasks::pythonQtEncryptsInPlace()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString app = tmp.path() + QStringLiteral("/snake");
    QVERIFY(makeTree(app, PythonApp));

    // No output directory is set, because this step changes its input directory itself. In a chain
    // it therefore has to come after the copy, or it would replace the user's own sources.
    PythonQtPackagingTask task;
    task.setInputPath(app);
    QSignalSpy doneSpy(&task, &PackagingTask::done);
    QSignalSpy errorSpy(&task, &PackagingTask::error);
    task.run();

    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    // Reports its own input path, which is why a pipeline must cope with the same path being
    // reported twice.
    QCOMPARE(doneSpy.at(0).at(0).toString(), app);

    const Tree after = readTree(app);
    // Each .py file has given way to an .epy file of the same base name, and main.pyc is gone
    // without a replacement. Files of other kinds remain, the hidden one too. The list is in the
    // sorted order of the map's keys.
    QCOMPARE(after.keys(), (QStringList{".hidden", "lib/data.txt", "lib/util.epy", "main.epy",
                                        "manifest.json"}));
    // The encrypted files are decrypted and compared with the original sources, so the test
    // depends on the content and not on particular encrypted bytes.
    QCOMPARE(PackageFixture::decrypted(app + QStringLiteral("/main.epy")),
             PythonApp.value("main.py"));
    QCOMPARE(PackageFixture::decrypted(app + QStringLiteral("/lib/util.epy")),
             PythonApp.value("lib/util.py"));
}

void TestPackagingTasks::zipArchivesBesideTheInput()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString copy = tmp.path() + QStringLiteral("/scratch/two.words");
    QVERIFY(makeTree(copy, {{"manifest.json", "{}"}, {"lib/a.txt", "a"}}));
    // An old archive of that name is replaced, not added to.
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/scratch/two.words.zip"), "old"));

    ZipPackagingTask task;
    task.setInputPath(copy);
    // Names a directory that doesn't exist. The archive must still land beside the input, and the
    // last check makes sure this directory was not created on the way.
    task.setOutputDir(QDir(tmp.path() + QStringLiteral("/elsewhere")));
    QSignalSpy doneSpy(&task, &PackagingTask::done);
    QSignalSpy errorSpy(&task, &PackagingTask::error);
    task.run();

    const QString archive = tmp.path() + QStringLiteral("/scratch/two.words.zip");
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), archive);
    // The entries start with the name of the zipped directory, so unpacking yields one top
    // directory instead of loose files. Directories have entries of their own, ending in a slash.
    QCOMPARE(PackageFixture::zipEntries(archive),
             (QStringList{"two.words/", "two.words/lib/", "two.words/lib/a.txt",
                          "two.words/manifest.json"}));
    QVERIFY(!QFileInfo::exists(tmp.path() + QStringLiteral("/elsewhere")));
}

void TestPackagingTasks::devoEncryptWritesThePackage()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archive = tmp.path() + QStringLiteral("/two.words.zip");
    const QByteArray content = QByteArray("archive bytes ").repeated(37);
    QVERIFY(writeFile(archive, content));
    // A longer file already at the package path is replaced as a whole.
    const QString package = tmp.path() + QStringLiteral("/two.words.vellapp");
    QVERIFY(writeFile(package, QByteArray(4096, 'x')));

    DevoEncryptPackagingTask task;
    task.setInputPath(archive);
    QSignalSpy doneSpy(&task, &PackagingTask::done);
    QSignalSpy errorSpy(&task, &PackagingTask::error);
    task.run();

    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), package);
    QCOMPARE(QFileInfo(package).size(), qint64(16 * (content.size() / 16 + 1)));
    QCOMPARE(PackageFixture::decrypted(package), content);
    QCOMPARE(readFile(archive), content);
}

void TestPackagingTasks::copyFileCopiesIntoDestination()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString package = tmp.path() + QStringLiteral("/scratch/two.vellapp");
    QVERIFY(writeFile(package, "package bytes"));
    // An older package there is replaced, and its permission bits stay.
    const QString older = tmp.path() + QStringLiteral("/apps/two.vellapp");
    QVERIFY(writeFile(older, "an older package, longer than the new one"));
    QVERIFY(QFile::setPermissions(older, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

    CopyFilePackagingTask task;
    task.setInputPath(package);
    task.setOutputDir(QDir(tmp.path() + QStringLiteral("/scratch")));
    task.setDestinationDir(QDir(tmp.path() + QStringLiteral("/apps")));
    QSignalSpy doneSpy(&task, &PackagingTask::done);
    QSignalSpy errorSpy(&task, &PackagingTask::error);
    task.run();

    const QString copy = tmp.path() + QStringLiteral("/apps/two.vellapp");
    QCOMPARE(errorSpy.count(), 0);
    QCOMPARE(doneSpy.count(), 1);
    QCOMPARE(doneSpy.at(0).at(0).toString(), copy);
    QCOMPARE(readFile(copy), QByteArray("package bytes"));
    QCOMPARE(QFile::permissions(copy) & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QCOMPARE(readFile(package), QByteArray("package bytes"));
    // Nothing else is left beside the package.
    QCOMPARE(QDir(tmp.path() + QStringLiteral("/apps"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("two.vellapp")});
}

void TestPackagingTasks::failures_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<quint32>("code");
    // %1 in the text stands for the test's directory.
    QTest::addColumn<QString>("text");
    // Files that must hold exactly these bytes afterwards (paths relative to the directory).
    QTest::addColumn<Tree>("untouched");

    QTest::newRow("copy dir: input is a file")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/app", "a file");
               auto *task = new CopyDirPackagingTask;
               task->setInputPath(root + "/app");
               task->setOutputDir(QDir(root + "/scratch"));
               return task;
           })
        << quint32(PackagingTask::CopyFailed) << "Not a directory" << Tree{{"app", "a file"}};
    QTest::newRow("copy dir: input missing")
        << Setup([](const QString &root) -> PackagingTask * {
               auto *task = new CopyDirPackagingTask;
               task->setInputPath(root + "/missing");
               task->setOutputDir(QDir(root + "/scratch"));
               return task;
           })
        << quint32(2) << "Not a directory" << Tree{};
    QTest::newRow("copy dir: a file of the copy is already there")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/apps/app/manifest.json", "new");
               writeFile(root + "/scratch/app/manifest.json", "old");
               auto *task = new CopyDirPackagingTask;
               task->setInputPath(root + "/apps/app");
               task->setOutputDir(QDir(root + "/scratch"));
               return task;
           })
        << quint32(2) << "Failed to copy directory."
        << Tree{{"scratch/app/manifest.json", "old"}, {"apps/app/manifest.json", "new"}};
    QTest::newRow("python: encrypted file cannot be written")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/app/main.py", "print(1)");
               QDir().mkpath(root + "/app/main.epy");
               auto *task = new PythonQtPackagingTask;
               task->setInputPath(root + "/app");
               return task;
           })
        << quint32(PackagingTask::EncryptPyFilesFailed)
        << "Error: Could not open destination file %1/app/main.epy to encrypt."
        << Tree{{"app/main.py", "print(1)"}};
    QTest::newRow("zip: input missing")
        << Setup([](const QString &root) -> PackagingTask * {
               auto *task = new ZipPackagingTask;
               task->setInputPath(root + "/missing");
               return task;
           })
        << quint32(PackagingTask::ZipFailed) << "Failed to zip directory." << Tree{};
    QTest::newRow("encrypt: input missing")
        << Setup([](const QString &root) -> PackagingTask * {
               auto *task = new DevoEncryptPackagingTask;
               task->setInputPath(root + "/app.zip");
               return task;
           })
        << quint32(PackagingTask::EncryptFailed)
        << "Error: Could not open source file %1/app.zip to encrypt." << Tree{};
    QTest::newRow("encrypt: package path is a directory")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/app.zip", "zip");
               QDir().mkpath(root + "/app.vellapp");
               auto *task = new DevoEncryptPackagingTask;
               task->setInputPath(root + "/app.zip");
               return task;
           })
        << quint32(4) << "Error: Could not open destination file %1/app.vellapp to encrypt."
        << Tree{{"app.zip", "zip"}};
    // An older package is replaced, but never a directory (or a link) of the user's.
    QTest::newRow("copy file: a directory at the package path")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/scratch/app.vellapp", "new package");
               writeFile(root + "/apps/app.vellapp/user's file", "user's package");
               auto *task = new CopyFilePackagingTask;
               task->setInputPath(root + "/scratch/app.vellapp");
               task->setDestinationDir(QDir(root + "/apps"));
               return task;
           })
        << quint32(PackagingTask::CopyFailed) << "Failed to copy file."
        << Tree{{"apps/app.vellapp/user's file", "user's package"}};
    QTest::newRow("copy file: input missing")
        << Setup([](const QString &root) -> PackagingTask * {
               QDir().mkpath(root + "/apps");
               auto *task = new CopyFilePackagingTask;
               task->setInputPath(root + "/scratch/app.vellapp");
               task->setDestinationDir(QDir(root + "/apps"));
               return task;
           })
        << quint32(2) << "Failed to copy file." << Tree{};
    QTest::newRow("copy file: destination missing")
        << Setup([](const QString &root) -> PackagingTask * {
               writeFile(root + "/scratch/app.vellapp", "package");
               auto *task = new CopyFilePackagingTask;
               task->setInputPath(root + "/scratch/app.vellapp");
               task->setDestinationDir(QDir(root + "/gone"));
               return task;
           })
        << quint32(2) << "Failed to copy file." << Tree{{"scratch/app.vellapp", "package"}};
}

void TestPackagingTasks::failures()
{
    QFETCH(Setup, setup);
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QFETCH(Tree, untouched);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Prepares the files and builds the task in one call. The setup returns an unowned heap
    // object, which is deleted here even if a check below fails.
    std::unique_ptr<PackagingTask> task(setup(tmp.path()));
    QSignalSpy doneSpy(task.get(), &PackagingTask::done);
    QSignalSpy errorSpy(task.get(), &PackagingTask::error);

    task->run();

    // A failed step must emit error once and done not at all; a pipeline that received both would
    // go on after the failure.
    QCOMPARE(doneSpy.count(), 0);
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(errorSpy.at(0).at(0).value<quint32>(), code);
    QCOMPARE(task->errorCode(), code);
    // Calling arg() on text without a place marker makes Qt print a warning, so it is called just
    // for the rows that contain %1.
    QCOMPARE(task->errorString(), text.contains("%1") ? text.arg(tmp.path()) : text);
    // Rows with an empty tree check nothing here. The loop compares the listed files alone and
    // doesn't look for extra ones.
    for (auto it = untouched.constBegin(); it != untouched.constEnd(); ++it)
        QCOMPARE(readFile(tmp.path() + QLatin1Char('/') + it.key()), it.value());
}

// The same bad setting is reported under a different code by each step, so the code tells which of
// the two encryptions failed.
void TestPackagingTasks::badCipherSetting_data()
{
    QTest::addColumn<bool>("python");
    QTest::addColumn<quint32>("code");

    QTest::newRow("python") << true << quint32(PackagingTask::EncryptPyFilesFailed);
    QTest::newRow("archive") << false << quint32(PackagingTask::EncryptFailed);
}

// A malformed key stops both encrypting steps before they write anything, and the step's
// text carries the setting's own explanation.
void TestPackagingTasks::badCipherSetting()
{
    QFETCH(bool, python);
    QFETCH(quint32, code);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(makeTree(tmp.path() + QStringLiteral("/app"), {{"main.py", "print(1)"}}));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/app.zip"), "zip"));

    // The environment variable takes effect at once, because the settings are loaded anew below
    // and again when the task runs. cleanup() removes it.
    qputenv("KESTRIX_CIPHER_KEY", "not a key");
    CipherSettings settings;
    QString settingMessage;
    // Loads the settings directly to obtain their message, so the test doesn't repeat its wording.
    // That load fails and gives a text is a precondition for the comparison further down.
    QVERIFY(!settings.load(&settingMessage));
    QVERIFY(!settingMessage.isEmpty());

    std::unique_ptr<PackagingTask> task;
    if (python) {
        task.reset(new PythonQtPackagingTask);
        task->setInputPath(tmp.path() + QStringLiteral("/app"));
    } else {
        task.reset(new DevoEncryptPackagingTask);
        task->setInputPath(tmp.path() + QStringLiteral("/app.zip"));
    }
    QSignalSpy errorSpy(task.get(), &PackagingTask::error);
    task->run();

    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(task->errorCode(), code);
    QCOMPARE(task->errorString(), QStringLiteral("Error: ") + settingMessage);
    // Compares the whole temporary directory, so a stray .epy or .vellapp file, even an empty one,
    // would be noticed, as would a deleted source.
    QCOMPARE(readTree(tmp.path()),
             (Tree{{"app/main.py", "print(1)"}, {"app.zip", "zip"}}));
}

// The tests need no GUI, so main() sets up just a QCoreApplication. The moc output is included
// here since the test class has no header of its own.
QTEST_GUILESS_MAIN(TestPackagingTasks)
#include "tst_packagingtasks.moc"
