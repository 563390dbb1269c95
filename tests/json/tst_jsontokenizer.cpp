#include "jsontokenizer.h"

#include "messagecollector.h"
#include "varianttext.h"

#include <QtTest>

namespace {

QString tokenName(JsonTokenType type)
{
    switch (type) {
    case NoToken:
        return QStringLiteral("NoToken");
    case ErrorToken:
        return QStringLiteral("Error");
    case ValueToken:
        return QStringLiteral("Value");
    case MapStartToken:
        return QStringLiteral("MapStart");
    case MapEndToken:
        return QStringLiteral("MapEnd");
    case ArrayStartToken:
        return QStringLiteral("ArrayStart");
    case ArrayEndToken:
        return QStringLiteral("ArrayEnd");
    }
    return QStringLiteral("unknown %1").arg(int(type));
}

// One line per queued token: its kind, its key ("-" for a null key, so that a null key and
// an empty one tell apart) and its value.
QStringList takeAll(JsonTokenizer &tokenizer)
{
    QStringList events;
    for (JsonTokenType type = tokenizer.next(); type != NoToken; type = tokenizer.next()) {
        const QString key = tokenizer.currentKey();
        events << QStringLiteral("%1 %2 %3")
                      .arg(tokenName(type),
                           key.isNull() ? QStringLiteral("-") : QStringLiteral("\"%1\"").arg(key),
                           variantText(tokenizer.currentValue()));
    }
    return events;
}

} // namespace

class TestJsonTokenizer : public QObject
{
    Q_OBJECT

private slots:
    void recordsEvents_data();
    void recordsEvents();
    void startsEmpty();
    void keyWaitsForItsValueAcrossCalls();
    void errorPosition_data();
    void errorPosition();
};

// The three queues move in step: every token comes out with its own key and value.
void TestJsonTokenizer::recordsEvents_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("errorText"); // null: the text parses

    QTest::newRow("flat object")
        << QByteArray(R"({"a":1,"b":"x","c":false})")
        << QStringList{"MapStart - null", "Value \"a\" qlonglong(1)",
                       "Value \"b\" QString(\"x\")", "Value \"c\" bool(false)", "MapEnd - null"}
        << QString();
    QTest::newRow("containers under keys")
        << QByteArray(R"({"a":[null,{"b":2.5}],"c":{}})")
        << QStringList{"MapStart - null", "ArrayStart \"a\" null", "Value - null",
                       "MapStart - null", "Value \"b\" double(2.5)", "MapEnd - null",
                       "ArrayEnd - null", "MapStart \"c\" null", "MapEnd - null",
                       "MapEnd - null"}
        << QString();
    QTest::newRow("empty key is not a null key")
        << QByteArray(R"({"":2})")
        << QStringList{"MapStart - null", "Value \"\" qlonglong(2)", "MapEnd - null"}
        << QString();
    QTest::newRow("top-level scalars")
        << QByteArray(R"(1.5 "s" true )")
        << QStringList{"Value - double(1.5)", "Value - QString(\"s\")", "Value - bool(true)"}
        << QString();
    QTest::newRow("comments are skipped")
        << QByteArray("[ /* one */ 1, // two\n 2 ]")
        << QStringList{"ArrayStart - null", "Value - qlonglong(1)", "Value - qlonglong(2)",
                       "ArrayEnd - null"}
        << QString();
    QTest::newRow("failure keeps the events before it")
        << QByteArray(R"({"a":1 x)")
        << QStringList{"MapStart - null", "Value \"a\" qlonglong(1)", "Error - null"}
        << QStringLiteral("lexical error: invalid char in json text.\n");
    QTest::newRow("byte order mark and integer limits")
        << QByteArray("\xef\xbb\xbf[-9223372036854775808, 9223372036854775807, -0, 2e0]")
        << QStringList{"ArrayStart - null", "Value - qlonglong(-9223372036854775808)",
                       "Value - qlonglong(9223372036854775807)", "Value - qlonglong(0)",
                       "Value - double(2)", "ArrayEnd - null"}
        << QString();
    // The container past the limit is refused before it is recorded.
    QStringList deepEvents;
    for (int level = 1; level <= JsonTokenizer::MaxDepth; ++level)
        deepEvents << QStringLiteral("ArrayStart - null");
    deepEvents << QStringLiteral("Error - null");
    QTest::newRow("nesting too deep")
        << QByteArray(JsonTokenizer::MaxDepth + 1, '[') << deepEvents
        << QStringLiteral("parse error: nesting too deep\n");
    // The key of an object member still waiting for its value goes with the error token.
    QTest::newRow("failure right after a key")
        << QByteArray(R"({"a": ])")
        << QStringList{"MapStart - null", "Error \"a\" null"}
        << QStringLiteral("parse error: unallowed token at this point in JSON text\n");
}

void TestJsonTokenizer::recordsEvents()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, events);
    QFETCH(QString, errorText);

    MessageCollector messages;
    JsonTokenizer tokenizer;
    tokenizer.parse(text);

    QCOMPARE(tokenizer.errorState(), errorText.isNull() ? 0 : 1);
    QCOMPARE(tokenizer.errorString(), errorText);
    // A failed text is at its end at once, though its earlier events are still queued.
    QCOMPARE(tokenizer.atEnd(), !errorText.isNull());
    QCOMPARE(takeAll(tokenizer), events);
    QVERIFY(tokenizer.atEnd());
    QCOMPARE(messages.warnings(), QStringList());
    QCOMPARE(messages.otherMessages(), QStringList());
}

void TestJsonTokenizer::startsEmpty()
{
    JsonTokenizer tokenizer;
    QVERIFY(tokenizer.atEnd());
    QCOMPARE(tokenizer.next(), NoToken);
    QVERIFY(tokenizer.currentKey().isNull());
    QVERIFY(!tokenizer.currentValue().isValid());
    QCOMPARE(tokenizer.errorState(), 0);
    QVERIFY(tokenizer.errorString().isNull());
}

// An object key that ends one call is held back until its value arrives in the next one.
void TestJsonTokenizer::keyWaitsForItsValueAcrossCalls()
{
    MessageCollector messages;
    JsonTokenizer tokenizer;

    tokenizer.parse(R"({"first":)");
    QCOMPARE(takeAll(tokenizer), QStringList{"MapStart - null"});
    QVERIFY(tokenizer.atEnd());

    tokenizer.parse(R"( [7], "second" : )");
    QCOMPARE(takeAll(tokenizer), (QStringList{"ArrayStart \"first\" null",
                                              "Value - qlonglong(7)", "ArrayEnd - null"}));

    tokenizer.parse(R"("v"})");
    QCOMPARE(takeAll(tokenizer),
             (QStringList{"Value \"second\" QString(\"v\")", "MapEnd - null"}));
    QCOMPARE(tokenizer.errorState(), 0);
    QCOMPARE(messages.warnings(), QStringList());
}

// Where a text fails, for a message that sends the user to the place: the line, and the
// column counted in characters, of the byte the parser stopped at (in the offending token,
// or next to it: after the number 1 of "1 2" the parser stops at the blank), wherever the
// pieces of the text were cut; the end of the text for one cut short.
void TestJsonTokenizer::errorPosition_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("finish");
    QTest::addColumn<int>("line"); // 0: no failure
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("first character") << QByteArrayList{"hello"} << false << 1 << 1
                                     << "lexical error: invalid char in json text.\n";
    QTest::newRow("later line, characters rather than bytes")
        << QByteArrayList{"// caf\xc3\xa9\n{\"\xc3\xa9\": 1 2}"} << false << 2 << 8
        << "parse error: after key and value, inside map, I expect ',' or '}'\n";
    QTest::newRow("across pieces")
        << QByteArrayList{"{\"a\":\n", " [1,", "\n  }"} << false << 3 << 3
        << "parse error: unallowed token at this point in JSON text\n";
    QTest::newRow("byte order mark not counted")
        << QByteArrayList{"\xef\xbb", "\xbf ", "x"} << false << 1 << 2
        << "lexical error: invalid char in json text.\n";
    QTest::newRow("nesting too deep")
        << QByteArrayList{QByteArray(JsonTokenizer::MaxDepth + 1, '[')} << false << 1
        << JsonTokenizer::MaxDepth + 1 << "parse error: nesting too deep\n";
    QTest::newRow("cut short") << QByteArrayList{"{\"a\": [1,\n2"} << true << 2 << 2
                               << "parse error: premature EOF\n";
    QTest::newRow("whole text") << QByteArrayList{"{} 5"} << true << 0 << 0 << QString();
    QTest::newRow("the first failure's place stays")
        << QByteArrayList{"\n x", "\n\n y"} << true << 2 << 2
        << "lexical error: invalid char in json text.\n";
}

void TestJsonTokenizer::errorPosition()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, finish);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, errorText);

    JsonTokenizer tokenizer;
    for (const QByteArray &piece : pieces)
        tokenizer.parse(piece);
    if (finish)
        tokenizer.finish();
    QCOMPARE(tokenizer.errorString(), errorText);
    QCOMPARE(tokenizer.errorLine(), line);
    QCOMPARE(tokenizer.errorColumn(), column);
}

QTEST_GUILESS_MAIN(TestJsonTokenizer)
#include "tst_jsontokenizer.moc"
