/*
 * Feeds JSON texts to JsonReader and checks both ways of using it: parse(), which announces
 * top-level objects through decodedObject() and failures through error(), and the static decode(),
 * which answers a single hash. Signal spies record what is announced and a MessageCollector
 * records what is printed. Results are compared as text made by variantText(), which also shows
 * the type of each number, bool and string. Further tests cover the nesting limit, texts split
 * over several parse() calls, the state after a failure, and the wording of whyNoObject().
 */
#include "jsonreader.h"
#include "jsontokenizer.h"

#include "messagecollector.h"
#include "varianttext.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Expected once for each complete scalar that stands outside any container, provided the same call
// does not fail.
const QString invalidContext = QStringLiteral("WARNING: Invalid JSON parsing context.");

// The renderings of the objects a spy on decodedObject() has recorded, in order.
QStringList emittedObjects(const QSignalSpy &spy)
{
    QStringList objects;
    for (const QList<QVariant> &arguments : spy) {
        // The argument must be a hash itself, not something that merely converts to one.
        if (arguments.at(0).userType() != QMetaType::QVariantHash)
            objects << QStringLiteral("not a hash: %1").arg(arguments.at(0).typeName());
        else
            objects << variantText(arguments.at(0));
    }
    return objects;
}

// Wrapping the hash in a QVariant sends decode() results through the same rendering as the signal
// arguments, so one expected string serves for both.
QString hashText(const QHash<QString, QVariant> &hash)
{
    return variantText(QVariant(hash));
}

// A count of zero gives an empty text, so arraysInObject(1) is an object whose member has no value
// at all; the callers use far larger counts.
QByteArray repeated(const QByteArray &piece, int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// An object whose member "a" holds arrays nested so that the text is `levels` deep in all,
// and its rendering.
QByteArray arraysInObject(int levels)
{
    // The object itself is the first level, hence one bracket fewer than `levels`: 3 gives
    // {"a":[[]]}.
    return "{\"a\":" + repeated("[", levels - 1) + repeated("]", levels - 1) + "}";
}

// Matches arraysInObject() apart from the blank that the rendering puts after the colon: 3 gives
// {"a": [[]]}.
QString arraysInObjectText(int levels)
{
    return QStringLiteral("{\"a\": %1%2}")
        .arg(QString(levels - 1, QLatin1Char('[')), QString(levels - 1, QLatin1Char(']')));
}

// Objects nested `levels` deep, each the member "a" of the one around it, the innermost
// holding 1; and its rendering.
QByteArray nestedObjects(int levels)
{
    // Every level is an object here, so no level is subtracted: 2 gives {"a":{"a":1}}.
    return repeated("{\"a\":", levels) + "1" + repeated("}", levels);
}

// For 2 levels this is {"a": {"a": qlonglong(1)}}. Keep the blank and the type name in step with
// what variantText() prints.
QString nestedObjectsText(int levels)
{
    return QString::fromLatin1(repeated("{\"a\": ", levels) + "qlonglong(1)"
                               + repeated("}", levels));
}

} // namespace

// Qt Test runs a slot that has a matching _data slot once per row of its table, and the others
// once. Every test creates its own JsonReader, because the parser state and any error outlive a
// parse() call.
class TestJsonReader : public QObject
{
    Q_OBJECT

private slots:
    void readsText_data();
    void readsText();
    void limitsNesting_data();
    void limitsNesting();
    void limitsNestingAcrossCalls();
    void readsTextInPieces_data();
    void readsTextInPieces();
    void announcesEachObjectWhenItCloses();
    void errorStaysOnceSet();
    void earlierCallsAreNotUndoneByALaterFailure();
    void whyNoObject_data();
    void whyNoObject();
};

// One text as a whole: what parse() announces and prints, and what decode() answers.
void TestJsonReader::readsText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("objects");   // decodedObject() in order
    QTest::addColumn<QString>("errorText");     // null: no error() at all
    QTest::addColumn<QStringList>("warnings");  // from parse(), and again from decode()
    QTest::addColumn<QString>("decoded");       // what decode() answers

    // decode() answers an empty hash for a failed text, for a text without an object and for a
    // real {}, so the `decoded` column alone cannot tell these apart; the other columns do.
    const QString empty = QStringLiteral("{}");
    // The line break at the end is part of the message that errorString() returns.
    const QString lexicalError = QStringLiteral("lexical error: invalid char in json text.\n");

    QTest::newRow("empty") << QByteArray() << QStringList() << QString() << QStringList()
                           << empty;
    QTest::newRow("white space") << QByteArray(" \n\t\r ") << QStringList() << QString()
                                 << QStringList() << empty;
    QTest::newRow("comments only") << QByteArray("/* a */\n// b\n") << QStringList()
                                   << QString() << QStringList() << empty;
    // Text that merely stops early is no error for parse(), since a later call could still bring
    // the rest. The truncated rows further down follow the same rule.
    QTest::newRow("comment left open") << QByteArray("/* a") << QStringList() << QString()
                                       << QStringList() << empty;

    // One member for each kind of value. The type names matter: an integer has to arrive as
    // qlonglong and a fraction as double, which a plain comparison of the values could miss.
    const QString types = QStringLiteral(
        "{\"a\": qlonglong(1), \"b\": double(1.5), \"c\": bool(true), \"d\": null, "
        "\"e\": QString(\"x\"), \"f\": [qlonglong(1), QString(\"y\")], \"g\": {}}");
    QTest::newRow("value types")
        << QByteArray(R"({"a":1,"b":1.5,"c":true,"d":null,"e":"x","f":[1,"y"],"g":{}})")
        << QStringList{types} << QString() << QStringList() << types;

    // The rendering lists keys in sorted order, not in the order of the text. "exp" shows that an
    // exponent makes a number a double even when its value is whole: 1e2 becomes double(100).
    const QString numbers = QStringLiteral(
        "{\"big\": qlonglong(9223372036854775807), \"exp\": double(100), "
        "\"false\": bool(false), \"neg\": double(-0.25), "
        "\"small\": qlonglong(-9223372036854775807), \"zero\": qlonglong(0)}");
    QTest::newRow("numbers and limits")
        << QByteArray(R"({"big":9223372036854775807,"small":-9223372036854775807,)"
                      R"("zero":0,"exp":1e2,"neg":-0.25,"false":false})")
        << QStringList{numbers} << QString() << QStringList() << numbers;

    const QString strings = QStringLiteral(
        "{\"\": QString(\"\"), \"esc\": QString(\"\u00e4\n\"\"), "
        "\"k\u00e4y\": QString(\"\u00fc\u20ac\")}");
    QTest::newRow("strings and keys in UTF-8")
        << QByteArray("{\"k\xc3\xa4y\":\"\xc3\xbc\xe2\x82\xac\",\"esc\":\"\\u00e4\\n\\\"\",\"\":\"\"}")
        << QStringList{strings} << QString() << QStringList() << strings;

    // The second value replaces the first and the object is announced once, with a single member.
    const QString laterWins = QStringLiteral("{\"a\": qlonglong(2)}");
    QTest::newRow("duplicate key") << QByteArray(R"({"a":1,"a":2})") << QStringList{laterWins}
                                   << QString() << QStringList() << laterWins;
    // The replaced value is an array and the new one an object, so the old container must leave
    // nothing behind: no element 1 and no list around the new hash.
    const QString containerReplaced = QStringLiteral("{\"a\": {\"b\": bool(true)}}");
    QTest::newRow("duplicate key holding containers")
        << QByteArray(R"({"a":[1],"a":{"b":true}})") << QStringList{containerReplaced}
        << QString() << QStringList() << containerReplaced;

    // parse() announces both objects in order, whereas decode() answers the last one.
    const QString first = QStringLiteral("{\"a\": qlonglong(1)}");
    const QString second = QStringLiteral("{\"b\": qlonglong(2)}");
    QTest::newRow("two objects") << QByteArray(R"({"a":1} {"b":2})")
                                 << QStringList{first, second} << QString() << QStringList()
                                 << second;
    QTest::newRow("two objects back to back") << QByteArray(R"({"a":1}{"b":2})")
                                              << QStringList{first, second} << QString()
                                              << QStringList() << second;
    QTest::newRow("empty object") << QByteArray("{}") << QStringList{empty} << QString()
                                  << QStringList() << empty;

    // Objects inside a top-level array are not announced, and the array causes no warning either.
    // Only objects at the top level count.
    QTest::newRow("top-level array") << QByteArray(R"([{"a":1}])") << QStringList()
                                     << QString() << QStringList() << empty;
    QTest::newRow("array before object") << QByteArray(R"([1] {"a":1})") << QStringList{first}
                                         << QString() << QStringList() << first;
    QTest::newRow("array after object") << QByteArray(R"({"a":1} [{"b":2}])")
                                        << QStringList{first} << QString() << QStringList()
                                        << first;

    QTest::newRow("bare string") << QByteArray(R"("x")") << QStringList() << QString()
                                 << QStringList{invalidContext} << empty;
    QTest::newRow("bare true") << QByteArray("true") << QStringList() << QString()
                               << QStringList{invalidContext} << empty;
    QTest::newRow("bare null") << QByteArray("null") << QStringList() << QString()
                               << QStringList{invalidContext} << empty;
    // Two scalars give two warnings. The closing quote completes "y" even at the very end of the
    // text, unlike a number there.
    QTest::newRow("two bare scalars") << QByteArray("false \"y\"") << QStringList()
                                      << QString() << QStringList{invalidContext, invalidContext}
                                      << empty;
    QTest::newRow("bare scalar before object") << QByteArray(R"("x" {"a":1})")
                                               << QStringList{first} << QString()
                                               << QStringList{invalidContext} << first;
    // The parser cannot tell that a number at the very end is complete, so it waits.
    QTest::newRow("bare number at end") << QByteArray("42") << QStringList() << QString()
                                        << QStringList() << empty;
    QTest::newRow("bare number then white space") << QByteArray("42 ") << QStringList()
                                                  << QString() << QStringList{invalidContext}
                                                  << empty;
    QTest::newRow("bare fraction then newline") << QByteArray("1.5\n") << QStringList()
                                                << QString() << QStringList{invalidContext}
                                                << empty;
    // The 7 could still go on in a later call, so it is not yet a value and brings no warning,
    // while the object before it is announced.
    QTest::newRow("object then bare number at end") << QByteArray(R"({"a":1} 7)")
                                                    << QStringList{first} << QString()
                                                    << QStringList() << first;

    // The first object is complete, yet it is not announced: a failure anywhere in the text given
    // to one parse() call holds back everything that this call would have announced.
    QTest::newRow("garbage after complete object") << QByteArray(R"({"a":1} x)")
                                                   << QStringList() << lexicalError
                                                   << QStringList() << empty;
    QTest::newRow("broken second object") << QByteArray(R"({"a":1} {"b":})")
                                          << QStringList() << QStringLiteral(
                                                 "parse error: unallowed token at this point "
                                                 "in JSON text\n")
                                          << QStringList() << empty;
    // The warning about a bare scalar is held back in the same way: true alone would print one,
    // but the x behind it makes the whole call fail.
    QTest::newRow("scalar before garbage") << QByteArray("true x") << QStringList()
                                           << lexicalError << QStringList() << empty;
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << QStringList()
                                    << QStringLiteral("parse error: invalid object key (must "
                                                      "be a string)\n")
                                    << QStringList() << empty;
    QTest::newRow("closing brace alone") << QByteArray("}") << QStringList()
                                         << QStringLiteral("parse error: unallowed token at "
                                                           "this point in JSON text\n")
                                         << QStringList() << empty;
    // Both ends of the qlonglong range are still accepted. A minus sign alone does not make a
    // number a double, so -0 becomes qlonglong(0), and 1e-400 quietly becomes 0 although 1e400 is
    // an error.
    const QString integerLimits = QStringLiteral(
        "{\"max\": qlonglong(9223372036854775807), \"min\": qlonglong(-9223372036854775808), "
        "\"negative zero\": qlonglong(0), \"underflow\": double(0)}");
    QTest::newRow("64-bit integer limits")
        << QByteArray(R"({"min":-9223372036854775808,"max":9223372036854775807,)"
                      R"("negative zero":-0,"underflow":1e-400})")
        << QStringList{integerLimits} << QString() << QStringList() << integerLimits;
    // One below the smallest 64-bit integer. The text is refused rather than the value wrapped or
    // turned into a double.
    QTest::newRow("integer below range") << QByteArray(R"({"a":-9223372036854775809})")
                                         << QStringList()
                                         << QStringLiteral("parse error: integer overflow\n")
                                         << QStringList() << empty;
    QTest::newRow("negative floating-point overflow") << QByteArray(R"({"a":-1E400})")
                                                      << QStringList()
                                                      << QStringLiteral("parse error: numeric "
                                                                        "(floating point) "
                                                                        "overflow\n")
                                                      << QStringList() << empty;
    // One above the largest 64-bit integer, the counterpart of the row below the range.
    QTest::newRow("integer out of range") << QByteArray(R"({"a":9223372036854775808})")
                                          << QStringList()
                                          << QStringLiteral("parse error: integer overflow\n")
                                          << QStringList() << empty;
    QTest::newRow("floating-point overflow") << QByteArray(R"({"a":1e400})") << QStringList()
                                             << QStringLiteral("parse error: numeric (floating "
                                                               "point) overflow\n")
                                             << QStringList() << empty;
    QTest::newRow("invalid UTF-8 in value") << QByteArray("{\"a\":\"\xff\"}") << QStringList()
                                            << QStringLiteral("lexical error: invalid bytes in "
                                                              "UTF8 string.\n")
                                            << QStringList() << empty;
    // The byte C3 announces a two-byte character, but the "(" after it is no continuation byte.
    // Keys are checked as strictly as values.
    QTest::newRow("invalid UTF-8 in key") << QByteArray("{\"\xc3(\":1}") << QStringList()
                                          << QStringLiteral("lexical error: invalid bytes in "
                                                            "UTF8 string.\n")
                                          << QStringList() << empty;

    QTest::newRow("truncated") << QByteArray(R"({"a":1)") << QStringList() << QString()
                               << QStringList() << empty;
    QTest::newRow("truncated after key") << QByteArray(R"({"a":)") << QStringList()
                                         << QString() << QStringList() << empty;
    QTest::newRow("truncated inside string") << QByteArray(R"({"a":"x)") << QStringList()
                                             << QString() << QStringList() << empty;
    // The open second object neither fails the text nor hides the first, so decode() falls back on
    // the last object that was completed.
    QTest::newRow("complete object then truncated one") << QByteArray(R"({"a":1} {"b":[)")
                                                        << QStringList{first} << QString()
                                                        << QStringList() << first;

    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}")
                                     << QStringList{first} << QString() << QStringList() << first;
    QTest::newRow("byte order mark alone") << QByteArray("\xef\xbb\xbf") << QStringList()
                                           << QString() << QStringList() << empty;
    // Two of the three bytes of the mark: the third may come with the next call, so this is
    // treated as unfinished text and not as invalid characters.
    QTest::newRow("part of a byte order mark") << QByteArray("\xef\xbb") << QStringList()
                                               << QString() << QStringList() << empty;
    // Only the start of the text may carry the mark; inside a string it is a character.
    QTest::newRow("byte order mark twice") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf{\"a\":1}")
                                           << QStringList() << lexicalError << QStringList()
                                           << empty;
    QTest::newRow("byte order mark after white space") << QByteArray(" \xef\xbb\xbf{\"a\":1}")
                                                       << QStringList() << lexicalError
                                                       << QStringList() << empty;
    QTest::newRow("byte order mark before second object")
        << QByteArray("{\"a\":1}\xef\xbb\xbf{\"b\":2}") << QStringList() << lexicalError
        << QStringList() << empty;
    // The same three bytes that are skipped at the start of the text are kept here as the
    // character U+FEFF.
    const QString markInString = QStringLiteral("{\"a\": QString(\"x\ufeffy\")}");
    QTest::newRow("byte order mark in a string") << QByteArray("{\"a\":\"x\xef\xbb\xbfy\"}")
                                                 << QStringList{markInString} << QString()
                                                 << QStringList() << markInString;

    QTest::newRow("comments") << QByteArray("{\"a\":/* note */ 1} // end") << QStringList{first}
                              << QString() << QStringList() << first;
    QTest::newRow("line comment inside object") << QByteArray("{ // first\n\"a\": 1\n}")
                                                << QStringList{first} << QString()
                                                << QStringList() << first;

    // An object inside an array inside an object: one announcement for the outermost, with the
    // empty inner array kept as [].
    const QString nested = QStringLiteral("{\"a\": [{\"b\": []}]}");
    QTest::newRow("nesting") << QByteArray(R"({"a":[{"b":[]}]})") << QStringList{nested}
                             << QString() << QStringList() << nested;
    // Every container must land under its own key once an inner one has closed.
    const QString deep = QStringLiteral(
        "{\"a\": {\"b\": {\"c\": qlonglong(1)}, \"d\": qlonglong(2)}, "
        "\"e\": [[qlonglong(1), qlonglong(2)], [], {\"f\": null}], \"g\": QString(\"z\")}");
    QTest::newRow("deep nesting")
        << QByteArray(R"({"a":{"b":{"c":1},"d":2},"e":[[1,2],[],{"f":null}],"g":"z"})")
        << QStringList{deep} << QString() << QStringList() << deep;
}

// No text builds a tree deeper than the reader's limit, however deep it goes: the parse fails
// at the first container past the limit, before anything past it is built.
void TestJsonReader::limitsNesting_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("decoded"); // null: refused as nesting too deep

    // The rows below use literal numbers around 512. If the limit changes, this check fails first
    // and points to the rows that need adjusting.
    QCOMPARE(JsonTokenizer::MaxDepth, 512);
    QTest::newRow("arrays, 511 levels") << arraysInObject(511) << arraysInObjectText(511);
    QTest::newRow("arrays, 512 levels") << arraysInObject(512) << arraysInObjectText(512);
    QTest::newRow("arrays, 513 levels") << arraysInObject(513) << QString();
    QTest::newRow("objects, 511 levels") << nestedObjects(511) << nestedObjectsText(511);
    QTest::newRow("objects, 512 levels") << nestedObjects(512) << nestedObjectsText(512);
    QTest::newRow("objects, 513 levels") << nestedObjects(513) << QString();
    // The limit counts open containers, not all containers the text has seen.
    QTest::newRow("512 levels, twice in one object")
        << QByteArray("{\"a\":" + repeated("[", 511) + repeated("]", 511) + ",\"b\":"
                      + repeated("[", 511) + repeated("]", 511) + "}")
        << QStringLiteral("{\"a\": %1%2, \"b\": %1%2}")
               .arg(QString(511, QLatin1Char('[')), QString(511, QLatin1Char(']')));
    // `decoded` describes the last object, which is why one rendering is enough for two. The depth
    // has to be back at zero before the second object opens.
    QTest::newRow("512 levels, two objects")
        << QByteArray(nestedObjects(512) + " " + nestedObjects(512)) << nestedObjectsText(512);
    // The good object comes in the same call as the failure, so it is not announced and decode()
    // answers an empty hash.
    QTest::newRow("513 levels after a good object")
        << QByteArray(nestedObjects(2) + " " + arraysInObject(513)) << QString();
    // With two objects around them, the 511th bracket already opens level 513. The parse fails
    // there, so the missing closing brackets play no part.
    QTest::newRow("100,000 levels, left open")
        << QByteArray("{\"app\":{\"x\":" + repeated("[", 100000)) << QString();
    QTest::newRow("100,000 levels, closed")
        << QByteArray("{\"app\":{\"title\":\"t\",\"x\":" + repeated("[", 100000)
                      + repeated("]", 100000) + "}}")
        << QString();
    // Far past the limit with objects in place of arrays, so that both kinds of container are
    // shown to be cut off in time.
    QTest::newRow("100,000 objects")
        << QByteArray(nestedObjects(100000)) << QString();
}

void TestJsonReader::limitsNesting()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, decoded);

    JsonReader reader;
    QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
    QSignalSpy errorSpy(&reader, &JsonReader::error);
    MessageCollector messages;
    reader.parse(text);
    // Holds for both kinds of row: a refusal is reported through error(), not printed as a
    // warning.
    QCOMPARE(messages.warnings(), QStringList());

    if (decoded.isNull()) {
        QCOMPARE(errorSpy.count(), 1);
        QCOMPARE(reader.errorString(), QStringLiteral("parse error: nesting too deep\n"));
        QCOMPARE(objectSpy.count(), 0);
        // The extra parentheses keep the macro from reading the comma between the template
        // arguments as a separator.
        QCOMPARE(JsonReader::decode(text), (QHash<QString, QVariant>()));
    } else {
        QCOMPARE(errorSpy.count(), 0);
        // Has to come before last(), which must not be called on an empty list.
        QVERIFY(!objectSpy.isEmpty());
        QCOMPARE(variantText(objectSpy.last().at(0)), decoded);
        QCOMPARE(hashText(JsonReader::decode(text)), decoded);
    }
}

// The limit holds however the text is cut: the parser's depth carries over between calls.
void TestJsonReader::limitsNestingAcrossCalls()
{
    JsonReader reader;
    QSignalSpy errorSpy(&reader, &JsonReader::error);
    reader.parse("{\"a\":");
    // The object opened above is level 1, so these 511 calls open levels 2 to 512 and reach the
    // limit exactly.
    for (int level = 2; level <= 512; ++level)
        reader.parse("[");
    QCOMPARE(errorSpy.count(), 0);
    // Level 513, the first one that is refused.
    reader.parse("[");
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(reader.errorString(), QStringLiteral("parse error: nesting too deep\n"));
    // A closing bracket would bring the depth back within the limit, but the failure is final: the
    // call reports the same error a second time.
    reader.parse("]");
    QCOMPARE(errorSpy.count(), 2);
    QCOMPARE(reader.errorString(), QStringLiteral("parse error: nesting too deep\n"));
}

void TestJsonReader::readsText()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, objects);
    QFETCH(QString, errorText);
    QFETCH(QStringList, warnings);
    QFETCH(QString, decoded);

    {
        // The block ends the life of this collector before decode() runs, so each list of messages
        // is compared with the output of one call.
        JsonReader reader;
        QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
        QSignalSpy errorSpy(&reader, &JsonReader::error);
        MessageCollector messages;
        reader.parse(text);

        QCOMPARE(emittedObjects(objectSpy), objects);
        QCOMPARE(messages.warnings(), warnings);
        QCOMPARE(messages.otherMessages(), QStringList());
        if (errorText.isNull()) {
            QCOMPARE(errorSpy.count(), 0);
            // The string must be null, not merely empty, as long as nothing has failed.
            QVERIFY(reader.errorString().isNull());
        } else {
            QCOMPARE(errorSpy.count(), 1);
            QCOMPARE(errorSpy.at(0).at(0).value<JsonReader::Error>(), JsonReader::ParseError);
            QCOMPARE(reader.errorString(), errorText);
        }
    }

    // decode() has no signals to watch, so its result and its messages are checked. It must print
    // the same warnings as parse() did.
    MessageCollector messages;
    QCOMPARE(hashText(JsonReader::decode(text)), decoded);
    QCOMPARE(messages.warnings(), warnings);
    QCOMPARE(messages.otherMessages(), QStringList());
}

// A text cut into pieces at every position gives the same result as the whole text: the
// parser and the open containers carry over from one parse() call to the next.
void TestJsonReader::readsTextInPieces_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("objects");

    // Cuts fall inside names, numbers, literals and nested containers. A number split in two must
    // still be read as one: 12.5e-1 is 1.25 wherever it is cut.
    QTest::newRow("object with every kind of value")
        << QByteArray(R"({"name":"Alpha","n":-1234,"x":12.5e-1,"t":true,"z":null,)"
                      R"("list":[1,[2,{"deep":"er"}]],"map":{"k":false}})")
        << QStringList{QStringLiteral(
               "{\"list\": [qlonglong(1), [qlonglong(2), {\"deep\": QString(\"er\")}]], "
               "\"map\": {\"k\": bool(false)}, \"n\": qlonglong(-1234), "
               "\"name\": QString(\"Alpha\"), \"t\": bool(true), \"x\": double(1.25), "
               "\"z\": null}")};
    QTest::newRow("multi-byte characters and escapes")
        << QByteArray("{\"\xe2\x82\xac\":\"a\xc3\xa4\\u00fc\xf0\x9f\x98\x80\"}")
        << QStringList{QStringLiteral("{\"\u20ac\": QString(\"a\u00e4\u00fc\U0001F600\")}")};
    // Cuts fall within the three bytes of the mark, and within an integer that is only just in
    // range.
    QTest::newRow("byte order mark")
        << QByteArray("\xef\xbb\xbf{\"a\":-9223372036854775808}")
        << QStringList{QStringLiteral("{\"a\": qlonglong(-9223372036854775808)}")};
    // Cuts may separate the two characters that open or close a comment. The second object checks
    // that the reader starts afresh after the first.
    QTest::newRow("comments and two objects")
        << QByteArray("/* head */ {\"a\": // key\n 1} // tail\n {\"b\":[]}")
        << QStringList{QStringLiteral("{\"a\": qlonglong(1)}"),
                       QStringLiteral("{\"b\": []}")};
}

void TestJsonReader::readsTextInPieces()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, objects);

    // Both ends are included, so the first or the second piece is empty once each; an empty piece
    // must change nothing. A text of n bytes gives n + 1 cuts.
    for (int cut = 0; cut <= text.size(); ++cut) {
        JsonReader reader;
        QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
        QSignalSpy errorSpy(&reader, &JsonReader::error);
        MessageCollector messages;
        reader.parse(text.left(cut));
        reader.parse(text.mid(cut));
        // The position of the cut is the failure message, since the row name alone would not show
        // which pass of the loop went wrong.
        QVERIFY2(emittedObjects(objectSpy) == objects, qPrintable(QString::number(cut)));
        QCOMPARE(errorSpy.count(), 0);
        QCOMPARE(messages.warnings(), QStringList());
    }

    JsonReader reader;
    QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
    // One call per byte, which also covers tokens spread over more than two calls.
    for (char byte : text)
        reader.parse(QByteArray(1, byte));
    QCOMPARE(emittedObjects(objectSpy), objects);
}

void TestJsonReader::announcesEachObjectWhenItCloses()
{
    JsonReader reader;
    QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);

    reader.parse(R"({"a":{"b":)");
    QCOMPARE(objectSpy.count(), 0);
    // The first two braces end the inner and the outer object, so the announcement comes during
    // this call although the next object has already begun.
    reader.parse(R"(1}} {"c")");
    QCOMPARE(emittedObjects(objectSpy), QStringList{QStringLiteral("{\"a\": {\"b\": qlonglong(1)}}")});
    // Completes the member whose key came with the previous call.
    reader.parse(R"(:[]})");
    QCOMPARE(emittedObjects(objectSpy),
             (QStringList{QStringLiteral("{\"a\": {\"b\": qlonglong(1)}}"),
                          QStringLiteral("{\"c\": []}")}));
}

// Once the text has failed, nothing more is built, and every further call reports the
// failure again, however good the new text is.
void TestJsonReader::errorStaysOnceSet()
{
    JsonReader reader;
    QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
    QSignalSpy errorSpy(&reader, &JsonReader::error);

    // The object is complete but shares its call with the bad x, so the spy still has to be empty
    // at the end.
    reader.parse(R"({"a":1} x)");
    QCOMPARE(errorSpy.count(), 1);
    const QString message = QStringLiteral("lexical error: invalid char in json text.\n");
    QCOMPARE(reader.errorString(), message);

    // Set up after the failure, so it watches the two later calls. The bare "c" would cause a
    // warning in a healthy reader; here nothing may be printed.
    MessageCollector messages;
    reader.parse(R"({"b":2})");
    reader.parse(R"("c")");
    // One error from the failing call and one from each of the two calls after it.
    QCOMPARE(errorSpy.count(), 3);
    for (const QList<QVariant> &arguments : errorSpy)
        QCOMPARE(arguments.at(0).value<JsonReader::Error>(), JsonReader::ParseError);
    QCOMPARE(objectSpy.count(), 0);
    QCOMPARE(messages.warnings(), QStringList());
    QCOMPARE(reader.errorString(), message);
}

// Each call is tokenized and built on its own: an object announced by an earlier call stays
// announced when a later call fails.
void TestJsonReader::earlierCallsAreNotUndoneByALaterFailure()
{
    JsonReader reader;
    QSignalSpy objectSpy(&reader, &JsonReader::decodedObject);
    QSignalSpy errorSpy(&reader, &JsonReader::error);

    // Announces the first object and leaves the second open, waiting for the value of "b".
    reader.parse(R"({"a":1} {"b":)");
    QCOMPARE(objectSpy.count(), 1);
    QCOMPARE(errorSpy.count(), 0);
    // The 2} completes the second object, but the x fails the same call, so the count stays at 1:
    // that object is lost while the earlier one stands.
    reader.parse(R"(2} x)");
    QCOMPARE(objectSpy.count(), 1);
    QCOMPARE(errorSpy.count(), 1);
}

// What a message about a file (a manifest) says when decode() finds no object in its text.
void TestJsonReader::whyNoObject_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");

    // A complete object is enough for an empty answer; the array left open behind it is not
    // mentioned.
    QTest::newRow("object") << QByteArray(R"({"a": 1} [)") << QString();
    QTest::newRow("nothing") << QByteArray() << "it is empty";
    QTest::newRow("blanks and a byte order mark") << QByteArray("\xef\xbb\xbf \n\t")
                                                  << "it is empty";
    // The object inside the array does not count, in line with what decode() answers for a
    // top-level array.
    QTest::newRow("array") << QByteArray("[{}]") << "it holds no JSON object";
    // Lines and columns count from 1. On the third line the name and colon end at column 6, a
    // blank follows, and nul takes columns 8 to 10, so the position is that of its last letter.
    QTest::newRow("bad token")
        << QByteArray("{\n  \"a\": 1,\n  \"b\": nul\n}")
        << "line 3, column 10: lexical error: invalid string in json text.";
    // The outer object is never closed. parse() would stay silent and wait for more, whereas here
    // the end of the text counts as an error, placed just after the final line break.
    QTest::newRow("cut short") << QByteArray("{\"a\": {\"b\": 1}\n")
                               << "line 2, column 1: parse error: premature EOF";
}

void TestJsonReader::whyNoObject()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    MessageCollector messages;
    QCOMPARE(JsonReader::whyNoObject(text), why);
    // The reason is handed back to the caller; nothing may be printed along the way, not even for
    // the text with the bad token.
    QCOMPARE(messages.warnings(), QStringList());
}

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_jsonreader.moc"
