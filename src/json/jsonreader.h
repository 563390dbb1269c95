#pragma once

#include "jsontokenizer.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

class JsonContext;

// Turns JSON text into Qt variant trees: every object at the top level of the text becomes a
// QHash<QString, QVariant> (integers as qlonglong, other numbers as double, strings as
// QString, booleans as bool, objects as nested hashes, arrays as QVariantList, null as an
// invalid QVariant) and is announced through decodedObject(). Top-level arrays and scalars
// yield nothing. A text nesting deeper than JsonTokenizer::MaxDepth fails to parse, so no
// tree is deeper than that.
class JsonReader : public QObject
{
    Q_OBJECT

public:
    enum Error {
        NoError = 0,
        ParseError = 1
    };

    explicit JsonReader(QObject *parent = nullptr);
    ~JsonReader() override;

    // Tokenizes the text and builds the trees it completes. May be called again with more
    // text: open containers and the parser's state carry over. Once the text has failed to
    // parse, nothing more is built and every call ends with error(ParseError).
    void parse(const QByteArray &text);

    // The parser's message of the failure last reported through error(); null before.
    QString errorString() const;
    // Where that failure is (see JsonTokenizer::errorLine); 0 before.
    int errorLine() const;
    int errorColumn() const;

    // The last top-level object of the text, or an empty map when the text holds none or
    // does not parse.
    static QHash<QString, QVariant> decode(const QByteArray &text);

    // Why decode() finds no object in `text`, as a clause for a message about the file that
    // holds it: "it is empty", the parser's message with the line and column of the failure
    // (a text cut short fails at its end), or "it holds no JSON object" for a text that parses
    // but holds none (a top-level array). Empty when decode() finds an object.
    static QString whyNoObject(const QByteArray &text);

signals:
    void decodedObject(QHash<QString, QVariant> object);
    void error(JsonReader::Error err);

private:
    void insertIntoTop(const QString &key, const QVariant &value);
    void closeContainer();

    JsonTokenizer m_tokenizer;
    QVector<JsonContext *> m_stack;
    bool m_keep = false;
    JsonContext *m_kept = nullptr;
    QString m_errorString;
};

Q_DECLARE_METATYPE(JsonReader::Error)
