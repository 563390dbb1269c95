#include "interruption.h"

#include <QtTest>

#include <csignal>
#include <poll.h>
#include <unistd.h>

// The process-wide interruption request, set by the termination signals.
class TestInterruption : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void signalRequestsInterruption_data();
    void signalRequestsInterruption();
    void userRequest();
};

void TestInterruption::cleanup()
{
    Interruption::clear();
}

void TestInterruption::signalRequestsInterruption_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

void TestInterruption::signalRequestsInterruption()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);

    Interruption::installSignalHandlers();
    const int descriptor = Interruption::notificationDescriptor();
    QVERIFY(descriptor >= 0);
    char byte;
    while (::read(descriptor, &byte, 1) > 0) {
    }
    QVERIFY(!Interruption::isRequested());

    QCOMPARE(::raise(signal), 0); // caught: the test goes on
    QVERIFY(Interruption::isRequested());
    QCOMPARE(Interruption::signal(), signal);
    QCOMPARE(Interruption::exitCode(), exitCode);
    pollfd watched = {descriptor, POLLIN, 0};
    QCOMPARE(::poll(&watched, 1, 0), 1);

    // The first request is the one kept.
    Interruption::request(signal == SIGTERM ? SIGINT : SIGTERM);
    QCOMPARE(Interruption::signal(), signal);

    Interruption::clear();
    QVERIFY(!Interruption::isRequested());
    QCOMPARE(Interruption::signal(), 0);
}

void TestInterruption::userRequest()
{
    QVERIFY(!Interruption::isRequested());
    Interruption::request(0);
    QVERIFY(Interruption::isRequested());
    QCOMPARE(Interruption::signal(), 0);
    QCOMPARE(Interruption::message(), QStringLiteral("The run was interrupted."));
    // A signal after the user's cancel still ends the program with its own code.
    Interruption::request(SIGINT);
    QCOMPARE(Interruption::signal(), int(SIGINT));
    QCOMPARE(Interruption::exitCode(), 130);
    Interruption::request(0);
    QCOMPARE(Interruption::signal(), int(SIGINT));
}

QTEST_GUILESS_MAIN(TestInterruption)
#include "tst_interruption.moc"
