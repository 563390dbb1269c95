// Packages written by release 0.2.0 (kept beside this test in compat-0.2.0, with the apps they
// were made from in apps.tar): they unpack to exactly those apps, and "-verify" accepts those
// whose app the program would still package, one by one and searched below their folder.

#include "processrunner.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

class TestCompatibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void earlierPackages_data();
    void earlierPackages();
    void verifyBelowAFolder();
    void verifyNeverExtracts();

private:
    QString m_packages;
    QTemporaryDir m_tmp;
};

void TestCompatibility::initTestCase()
{
    m_packages = QStringLiteral(KESTRIX_COMPAT_DIR);
    // Part of the repository: a clone that lacks them is broken, never a reason to skip.
    QVERIFY2(QFileInfo::exists(m_packages + "/apps.tar"), qPrintable(m_packages));
    QVERIFY(m_tmp.isValid());
    // With the modes as they were stored, whatever the umask.
    const ProcessResult tar = runProcess(
        "tar", {"-xpf", m_packages + "/apps.tar", "-C", m_tmp.path()});
    QVERIFY2(tar.code() == 0, tar.err.constData());
    QCOMPARE(entriesIn(m_tmp.path()),
             (QStringList{"clock", "dice", "notitle", "pong", "scoreboard"}));
}

void TestCompatibility::earlierPackages_data()
{
    QTest::addColumn<QString>("name");
    // What "-verify" says about the package; empty when it accepts it.
    QTest::addColumn<QString>("verifyError");
    QTest::newRow("clock") << "clock" << QString();
    QTest::newRow("pong") << "pong" << QString();
    QTest::newRow("scoreboard") << "scoreboard" << QString();
    // An executable app without a runtime, whose helper script was stored encrypted: it
    // comes back as it was.
    QTest::newRow("dice") << "dice" << QString();
    // No title: unpacked as it is, but no longer an app that the program packages.
    QTest::newRow("notitle")
        << "notitle"
        << "Verification failed! notitle/manifest.json of the package has no title, which every "
           "app needs.";
}

void TestCompatibility::earlierPackages()
{
    QFETCH(QString, name);
    QFETCH(QString, verifyError);

    const QString work = m_tmp.filePath("work-" + name);
    QVERIFY(QDir().mkpath(work));
    const QString package = work + "/" + name + ".vellapp";
    QVERIFY(QFile::copy(m_packages + "/" + name + ".vellapp", package));
    QVERIFY(QFile::setPermissions(package, QFile::ReadOwner | QFile::WriteOwner));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", work);
    const ProcessResult verify = runProcess(kestrixProgram(), {"-verify", package}, options);
    QCOMPARE(verify.code(), verifyError.isEmpty() ? 0 : 1);
    QCOMPARE(QString::fromUtf8(verify.err),
             verifyError.isEmpty() ? QString() : verifyError + "\n");
    // Verification leaves nothing behind.
    QCOMPARE(entriesIn(work), QStringList{name + ".vellapp"});

    const ProcessResult unpack = runProcess(kestrixProgram(), {package}, options);
    QVERIFY2(unpack.code() == 0, unpack.err.constData());
    QCOMPARE(entriesIn(work), (QStringList{name, name + ".vellapp"}));
    QCOMPARE(snapshot(work + "/" + name, true), snapshot(m_tmp.filePath(name), true));
}

void TestCompatibility::verifyBelowAFolder()
{
    // All five found below one folder, as the batch searches: one error, for the app that
    // would no longer be packaged.
    const QString inbox = m_tmp.filePath("inbox");
    for (const QString &name : QStringList{"clock", "dice", "notitle", "pong", "scoreboard"}) {
        const QString sub = inbox + (name == QLatin1String("pong") ? "/games/" : "/");
        QVERIFY(QDir().mkpath(sub));
        QVERIFY(QFile::copy(m_packages + "/" + name + ".vellapp", sub + name + ".vellapp"));
    }
    ProcessOptions options;
    options.environment = headlessEnvironment();
    const ProcessResult verify = runProcess(kestrixProgram(), {"-verify", inbox}, options);
    QCOMPARE(verify.code(), 1);
    QCOMPARE(QString::fromUtf8(verify.err),
             QString("Verification failed! notitle/manifest.json of the package has no title, "
                     "which every app needs.\n"));
}

void TestCompatibility::verifyNeverExtracts()
{
    // A copy of the program whose unzip only notes that it ran, and fails: verification reads
    // each package in memory and never needs it, unpackaging does.
    const QString bin = m_tmp.filePath("bin");
    const QString calls = m_tmp.filePath("unzip-calls");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::copy(kestrixProgram(), bin + "/kestrix"));
    QVERIFY(QFile::copy(buildDir() + "/kestrix.ini", bin + "/kestrix.ini"));
    QVERIFY(QFile::link(buildDir() + "/zip", bin + "/zip"));
    QVERIFY(writeFile(bin + "/unzip", QString("#!/bin/sh\necho \"$@\" >> '%1'\nexit 1\n")
                                          .arg(calls)
                                          .toUtf8()));
    QVERIFY(QFile::setPermissions(bin + "/unzip", QFile::ReadOwner | QFile::ExeOwner));

    const QString work = m_tmp.filePath("never-extracted");
    QVERIFY(QDir().mkpath(work));
    QVERIFY(QFile::copy(m_packages + "/pong.vellapp", work + "/pong.vellapp"));
    ProcessOptions options;
    options.environment = headlessEnvironment();
    const ProcessResult verify = runProcess(bin + "/kestrix", {"-verify", work}, options);
    QVERIFY2(verify.code() == 0, verify.err.constData());
    QVERIFY(!QFileInfo::exists(calls));

    const ProcessResult unpack = runProcess(bin + "/kestrix", {work + "/pong.vellapp"}, options);
    QCOMPARE(unpack.code(), 1);
    QVERIFY(QFileInfo::exists(calls));
}

QTEST_GUILESS_MAIN(TestCompatibility)

#include "tst_compatibility.moc"
