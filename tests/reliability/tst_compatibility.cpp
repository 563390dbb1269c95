// Packages written by an earlier release (kept with the project's shared material): they
// unpack to exactly the apps they were made from, and "-verify" accepts those whose app the
// program would still package.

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

private:
    QString m_packages;
    QTemporaryDir m_tmp;
};

void TestCompatibility::initTestCase()
{
    m_packages = QStringLiteral(KESTRIX_COMPAT_DIR);
    if (!QFileInfo::exists(m_packages + "/apps.tar")) {
        // CI always has them beside the clone; a clone on its own may not.
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL(qPrintable("the packages of the earlier release are missing: " + m_packages));
        QSKIP("the packages of the earlier release are not beside this clone");
    }
    QVERIFY(m_tmp.isValid());
    const ProcessResult tar = runProcess(
        "tar", {"-xf", m_packages + "/apps.tar", "-C", m_tmp.path()});
    QVERIFY2(tar.code() == 0, tar.err.constData());
}

void TestCompatibility::earlierPackages_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("verifyCode");
    QTest::newRow("clock") << "clock" << 0;
    QTest::newRow("pong") << "pong" << 0;
    QTest::newRow("scoreboard") << "scoreboard" << 0;
    // Its helper script was stored encrypted; it comes back as it was.
    QTest::newRow("dice") << "dice" << 0;
    // No title: unpacked as it is, but no longer an app that the program packages.
    QTest::newRow("notitle") << "notitle" << 1;
}

void TestCompatibility::earlierPackages()
{
    QFETCH(QString, name);
    QFETCH(int, verifyCode);

    const QString work = m_tmp.filePath("work-" + name);
    QVERIFY(QDir().mkpath(work));
    const QString package = work + "/" + name + ".vellapp";
    QVERIFY(QFile::copy(m_packages + "/" + name + ".vellapp", package));
    QVERIFY(QFile::setPermissions(package, QFile::ReadOwner | QFile::WriteOwner));

    ProcessOptions options;
    options.environment = headlessEnvironment();
    options.environment.insert("TMPDIR", work);
    const ProcessResult verify = runProcess(kestrixProgram(), {"-verify", package}, options);
    QVERIFY2(verify.code() == verifyCode, verify.err.constData());
    // Verification leaves nothing behind.
    QCOMPARE(entriesIn(work), QStringList{name + ".vellapp"});

    const ProcessResult unpack = runProcess(kestrixProgram(), {package}, options);
    QVERIFY2(unpack.code() == 0, unpack.err.constData());
    QCOMPARE(snapshot(work + "/" + name), snapshot(m_tmp.filePath(name)));
}

QTEST_GUILESS_MAIN(TestCompatibility)

#include "tst_compatibility.moc"
