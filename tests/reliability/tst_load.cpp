#include "kestrix.h"
#include "reliabilityfixture.h"

#include <QTemporaryDir>
#include <QtTest>

using Fx = ReliabilityFixture;

// A batch over a tree of many small apps completes: every app gets its package, which the
// program verifies, no working directory stays behind and no app is changed. (Time and
// memory under load are measured by scripts/run-load, not here.)
class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void batchOverManyApps();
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

QTEST_GUILESS_MAIN(TestLoad)

#include "tst_load.moc"
