/*
 * Checks the exact bytes a Logger sends to std::cout: the line, its encoding and its trailing
 * newline. Each test swaps in a capture buffer, logs, copies the text out and compares it only
 * after the real stream is back. The data-driven test also switches the process-wide locale codec,
 * so it has to put the previous one back.
 */
#include "logger.h"

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

#include <iostream>
#include <sstream>

// Captures what is written to std::cout while it lives.
class CoutCapture
{
public:
    CoutCapture() : m_old(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(m_old); }
    QByteArray text() const { return QByteArray::fromStdString(m_buffer.str()); }

private:
    // Must stay declared before m_old: members initialise in this order, and m_old's initialiser
    // already uses the buffer.
    std::ostringstream m_buffer;
    std::streambuf *m_old;
};

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void parentIsTheApplication();
    void writesOneLine_data();
    void writesOneLine();
    void linesFollowEachOther();
};

void TestLogger::parentIsTheApplication()
{
    Logger *logger = new Logger();
    QCOMPARE(logger->parent(), QCoreApplication::instance());
    delete logger;
}

void TestLogger::writesOneLine_data()
{
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("status") << QByteArray("UTF-8") << QString("packaging /tmp/a b/app")
                            << QByteArray("packaging /tmp/a b/app\n");
    QTest::newRow("empty") << QByteArray("UTF-8") << QString() << QByteArray("\n");
    QTest::newRow("utf-8 keeps every character")
        << QByteArray("UTF-8") << QString::fromUtf8("Error: caf\u00e9 \u20ac \u65e5")
        << QByteArray("Error: caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\n");
    // The accented letter becomes the single byte E9, while the other two characters each turn
    // into a question mark. The escaped second question mark keeps the literal from containing a
    // trigraph.
    QTest::newRow("latin-1 replaces what it lacks")
        << QByteArray("ISO-8859-1") << QString::fromUtf8("caf\u00e9 \u20ac\u65e5!")
        << QByteArray("caf\xe9 ?\?!\n");
    // The explicit length, 6 + 1 + 5 = 12, carries the text past the embedded zero.
    QTest::newRow("zero character cuts the line")
        << QByteArray("UTF-8") << QString::fromLatin1("before\0after", 12)
        << QByteArray("before\n");
    QTest::newRow("zero character first")
        << QByteArray("UTF-8") << QString::fromLatin1("\0after", 6) << QByteArray("\n");
}

void TestLogger::writesOneLine()
{
    QFETCH(QByteArray, codec);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QTextCodec *const previous = QTextCodec::codecForLocale();
    QTextCodec *const local = QTextCodec::codecForName(codec);
    QVERIFY(local);
    QTextCodec::setCodecForLocale(local);

    Logger logger;
    QByteArray written;
    {
        CoutCapture capture;
        logger.log(text);
        written = capture.text();
    }
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the codec set for later tests.
    QTextCodec::setCodecForLocale(previous);

    QCOMPARE(written, expected);
}

void TestLogger::linesFollowEachOther()
{
    Logger logger;
    QByteArray written;
    {
        CoutCapture capture;
        logger.log(QStringLiteral("packaging /x"));
        logger.log(QStringLiteral("Error: Failed to copy directory."));
        logger.log(QStringLiteral("idle"));
        written = capture.text();
    }
    QCOMPARE(written,
             QByteArray("packaging /x\nError: Failed to copy directory.\nidle\n"));
}

// Creates the QCoreApplication that the parent test compares against, without needing a display.
QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
