#include "userpaths.h"

#include <QtTest>

#include <memory>
#include <thread>

class TestUserPaths : public QObject
{
    Q_OBJECT

private slots:
    void wholePathsOnly_data();
    void wholePathsOnly();
    void scopesComposeAndEnd();
};

void TestUserPaths::wholePathsOnly_data()
{
    // One scope: /s/w/app stands for /home/me/app.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("the path itself") << "/s/w/app" << "/home/me/app";
    QTest::newRow("a file below it") << "Could not decrypt /s/w/app/lib/a.epy"
                                     << "Could not decrypt /home/me/app/lib/a.epy";
    QTest::newRow("twice, in quotes and before a colon")
        << "Could not encrypt \"/s/w/app/a.b.py\" and /s/w/app/a.c.py: both would become "
           "/s/w/app/a.epy"
        << "Could not encrypt \"/home/me/app/a.b.py\" and /home/me/app/a.c.py: both would "
           "become /home/me/app/a.epy";
    QTest::newRow("before a full stop that ends the sentence")
        << "Could not open /s/w/app. Try again" << "Could not open /home/me/app. Try again";
    // The program's own files beside the copy have no counterpart.
    QTest::newRow("a longer name") << "Could not encrypt file /s/w/app.zip"
                                   << "Could not encrypt file /s/w/app.zip";
    QTest::newRow("a longer name with a dot inside") << "/s/w/app.d/x" << "/s/w/app.d/x";
    QTest::newRow("a name that goes on") << "/s/w/apple/x" << "/s/w/apple/x";
    QTest::newRow("inside another path") << "/x/s/w/app/a" << "/x/s/w/app/a";
}

void TestUserPaths::wholePathsOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const UserPaths::Scope scope(QStringLiteral("/s/w/app"), QStringLiteral("/home/me/app"));
    QCOMPARE(UserPaths::apply(text), expected);
}

void TestUserPaths::scopesComposeAndEnd()
{
    // A package's content unpacked in a scratch directory stands for the package's entries,
    // and the package's app folder for the app that was packaged.
    const QString content = QStringLiteral("/v/._unpack-1/content/app/level.epy");
    std::unique_ptr<UserPaths::Scope> packagedApp(
        new UserPaths::Scope(QStringLiteral("/t/app.vellapp/app"), QStringLiteral("/home/me/app")));
    {
        const UserPaths::Scope unpacked(QStringLiteral("/v/._unpack-1/content"),
                                        QStringLiteral("/t/app.vellapp"));
        QCOMPARE(UserPaths::apply(content), QStringLiteral("/home/me/app/level.epy"));
        // Another thread's messages are its own business.
        QString elsewhere;
        std::thread([&] { elsewhere = UserPaths::apply(content); }).join();
        QCOMPARE(elsewhere, content);
        // Scopes may end in any order.
        packagedApp.reset();
        QCOMPARE(UserPaths::apply(content), QStringLiteral("/t/app.vellapp/app/level.epy"));
    }
    QCOMPARE(UserPaths::apply(content), content);
}

QTEST_GUILESS_MAIN(TestUserPaths)
#include "tst_userpaths.moc"
