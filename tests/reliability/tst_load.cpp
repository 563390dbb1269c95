#include "kestrix.h"
#include "reliabilityfixture.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using Fx = ReliabilityFixture;

namespace {

// Runs the built program, headless, for as long as a large package takes with the sanitizers;
// answers its exit code (-1 when it did not end normally) and its standard error in *err.
int runLong(const QStringList &arguments, const QString &workingDirectory, QByteArray *err)
{
    ProcessOptions options;
    options.workingDirectory = workingDirectory;
    options.environment = headlessEnvironment();
    options.timeoutMs = 20 * 60 * 1000;
    const ProcessResult result = runProcess(kestrixProgram(), arguments, options);
    *err = result.err;
    return result.code();
}

} // namespace

// A batch over a tree of many small apps completes: every app gets its package, which the
// program verifies, no working directory stays behind and no app is changed. (Time and
// memory under load are measured by scripts/run-load, not here.)
class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void batchOverManyApps();
    void packageOfManyEntriesVerifies();
    void packageOfAHugeFileVerifies();
};

void TestLoad::batchOverManyApps()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString root = temp.path() + QStringLiteral("/apps");
    const int count = 200;
    QStringList packages;
    for (int i = 0; i < count; ++i) {
        // Ten groups, one of them a level deeper, and every fifth app a JavaScript one.
        const QString group = i % 10 == 9 ? QStringLiteral("group9/inner")
                                          : QStringLiteral("group%1").arg(i % 10);
        const QString name = QStringLiteral("app%1").arg(i);
        const QString app = makePythonApp(root + QLatin1Char('/') + group, name);
        QVERIFY(!app.isEmpty());
        if (i % 5 == 0) {
            QVERIFY(writeFile(app + QStringLiteral("/manifest.json"), javaScriptManifest()));
            QVERIFY(writeFile(app + QStringLiteral("/main.js"),
                              "print(" + QByteArray::number(i) + ");\n"));
        }
        packages << root + QLatin1Char('/') + group + QLatin1Char('/') + name
                        + QStringLiteral(".vellapp");
    }
    const auto before = Fx::snapshot(root);

    QByteArray out;
    QByteArray err;
    QCOMPARE(Fx::runKestrix({root}, temp.path(), &out, &err), 0);
    QVERIFY2(!out.contains("Error: "), out.constData());

    auto after = Fx::snapshot(root);
    for (const QString &package : qAsConst(packages)) {
        const QString relative = QDir(root).relativeFilePath(package);
        QVERIFY2(after.contains(relative), qPrintable(relative + QStringLiteral(" is missing")));
        after.remove(relative);
    }
    // Nothing else is new (no working directory, no archive) and no app has changed.
    QVERIFY2(before == after, qPrintable(Fx::differences(before, after).join('\n')));

    // Every package unpackages into its app: a few of each kind, checked file by file.
    for (int i : {0, 1, 57, 100, 199}) {
        const QString package = packages.at(i);
        QTemporaryDir target;
        QVERIFY(target.isValid());
        Kestrix engine;
        QFile file(package);
        engine.unpackageTo(file, QDir(target.path()), false);
        const QString name = QFileInfo(package).completeBaseName();
        const QString original = QFileInfo(package).absolutePath() + QLatin1Char('/') + name;
        QCOMPARE(Fx::snapshot(target.path() + QLatin1Char('/') + name), Fx::snapshot(original));
    }
}

// An app of 100,000 entries packages, and its package verifies on its own; the in-memory
// reader shares the entries among its readers and meets every one of them.
void TestLoad::packageOfManyEntriesVerifies()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString app = makeJavaScriptApp(temp.path(), QStringLiteral("many"));
    QVERIFY(!app.isEmpty());
    // 100 folders of 999 files: with the folders, the app's own entry and its two files,
    // 100,000 entries.
    for (int folder = 0; folder < 100; ++folder) {
        const QString dir = app + QStringLiteral("/f%1").arg(folder);
        QVERIFY(QDir().mkdir(dir));
        for (int file = 0; file < 999; ++file) {
            QFile out(dir + QStringLiteral("/%1.txt").arg(file));
            QVERIFY(out.open(QIODevice::WriteOnly));
            QVERIFY(out.write(QByteArray::number(folder * 1000 + file) + '\n') > 0);
        }
    }

    QByteArray err;
    QVERIFY2(runLong({app}, temp.path(), &err) == 0, err.constData());
    const QString package = temp.path() + QStringLiteral("/many.vellapp");
    QVERIFY(QFileInfo(package).isFile());
    QVERIFY2(runLong({QStringLiteral("-verify"), package}, temp.path(), &err) == 0, err.constData());

    // Its listing, written a piece at a time, has every entry once, in the archive's order,
    // and the closing count.
    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.timeoutMs = 20 * 60 * 1000;
    const ProcessResult listing =
        runProcess(kestrixProgram(), {QStringLiteral("-list"), package}, options);
    QVERIFY2(listing.code() == 0, listing.err.constData());
    const QList<QByteArray> lines = listing.out.split('\n');
    const int entries = lines.size() - 2;
    QVERIFY(entries >= 100000);
    QVERIFY(lines.last().isEmpty());
    QVERIFY2(lines.at(entries).startsWith(QByteArray::number(entries) + " entries, "),
             lines.at(entries).constData());
    QSet<QByteArray> paths;
    for (int i = 0; i < entries; ++i)
        paths.insert(lines.at(i).mid(lines.at(i).lastIndexOf(' ') + 1));
    QCOMPARE(paths.size(), entries);
    QVERIFY(paths.contains("many/f57/998.txt"));

    // One file of the many, its byte changed in the package's archive, is found.
    QFile one(app + QStringLiteral("/f99/998.txt"));
    QVERIFY(one.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(one.write("99999\n") > 0);
    one.close();
    QVERIFY(QFile::remove(package));
    QVERIFY2(runLong({app}, temp.path(), &err) == 0, err.constData());
    const QString archive = temp.path() + QStringLiteral("/many.zip");
    QVERIFY(PackageFixture::decryptInto(package, archive));
    QVERIFY(PackageFixture::patchFile(archive, "99999\n", "99989\n"));
    QVERIFY(QFile::remove(package));
    QVERIFY(PackageFixture::encryptInto(archive, package));
    QCOMPARE(runLong({QStringLiteral("-verify"), package}, temp.path(), &err), 1);
    QVERIFY2(err.contains("its entry many/f99/998.txt is damaged"), err.constData());
}

// An app holding one 5 GiB file (sparse, so that it costs no disk: its working copy keeps the
// holes and its archive is small) packages, and its package verifies on its own: the sizes
// of its entry are zip64 ones, past what 32 bits hold, and the reader streams it through.
void TestLoad::packageOfAHugeFileVerifies()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString app = makeJavaScriptApp(temp.path(), QStringLiteral("huge"));
    QVERIFY(!app.isEmpty());
    QFile huge(app + QStringLiteral("/zeros.bin"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize(qint64(5) << 30));
    huge.close();

    QByteArray err;
    QVERIFY2(runLong({app}, temp.path(), &err) == 0, err.constData());
    const QString package = temp.path() + QStringLiteral("/huge.vellapp");
    QVERIFY(QFileInfo(package).isFile());
    QVERIFY2(runLong({QStringLiteral("-verify"), package}, temp.path(), &err) == 0, err.constData());
}

QTEST_GUILESS_MAIN(TestLoad)

#include "tst_load.moc"
