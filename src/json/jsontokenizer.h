#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

struct yajl_handle_t;

// The kinds of event the tokenizer records. The numbers are fixed.
enum JsonTokenType {
    NoToken = 0,         // answered by next() when nothing is queued; never stored
    ErrorToken = 1,      // the parser refused the text
    ValueToken = 2,      // null, true/false, integer, floating-point number, string
    MapStartToken = 3,   // {
    MapEndToken = 4,     // }
    ArrayStartToken = 5, // [
    ArrayEndToken = 6    // ]
};

// Feeds JSON text to the yajl parser and records its events in three queues that move in
// step: the n-th token, the n-th key and the n-th value belong together. The key is a real
// one only for a value or container that directly follows an object key, a null string
// otherwise. Comments and several top-level values are accepted; the parser keeps its state
// between parse() calls, so a text may arrive in pieces. A UTF-8 byte order mark at the very
// start of the text is skipped. Containers may nest MaxDepth levels deep; a text nesting deeper
// is refused with the error "parse error: nesting too deep", so no reader ever has to build (or
// tear down) a tree deeper than that.
class JsonTokenizer
{
public:
    // The deepest nesting of objects and arrays that a text may have.
    static constexpr int MaxDepth = 512;

    JsonTokenizer();
    ~JsonTokenizer();

    JsonTokenizer(const JsonTokenizer &) = delete;
    JsonTokenizer &operator=(const JsonTokenizer &) = delete;

    // Hands all bytes of the text to the parser in one call and queues the events it reports.
    // A refused text sets the error state, keeps the parser's short message and queues an
    // ErrorToken after the events recorded before the failure.
    void parse(const QByteArray &text);

    // True when the error state is set or no token is queued.
    bool atEnd() const;

    // Takes the first queued token and makes its key and value the current ones; NoToken when
    // the queue is empty.
    JsonTokenType next();

    QString currentKey() const;
    QVariant currentValue() const;

    // Tells the parser that the text is complete: a value still open (an object without its
    // closing brace) is then a failure, "parse error: premature EOF", and a bare number at
    // the very end is reported. Nothing to do once the text has failed.
    void finish();

    // 0 while the text parses, 1 once the parser has reported a failure (it stays so).
    int errorState() const;
    QString errorString() const;
    // Where the failure is: the line (from 1) and the column (in characters, from 1) of the
    // byte that the parser stopped at, in or next to the offending token (the place its own
    // detailed report points at); the end of the text for a text cut short. 0 while the text
    // parses.
    int errorLine() const;
    int errorColumn() const;

private:
    static int onNull(void *context);
    static int onBoolean(void *context, int value);
    static int onNumber(void *context, const char *text, size_t length);
    static int onString(void *context, const unsigned char *text, size_t length);
    static int onStartMap(void *context);
    static int onMapKey(void *context, const unsigned char *text, size_t length);
    static int onEndMap(void *context);
    static int onStartArray(void *context);
    static int onEndArray(void *context);

    void record(JsonTokenType type, const QVariant &value);
    int openContainer(JsonTokenType type);
    int refuse(const char *message);
    QByteArray withoutByteOrderMark(const QByteArray &text);
    void advancePosition(const QByteArray &bytes, int count);
    void setError(const QString &message);

    yajl_handle_t *m_handle;
    QList<JsonTokenType> m_tokens;
    QList<QString> m_keys;
    QList<QVariant> m_values;
    QString m_currentKey;
    QVariant m_currentValue;
    qint32 m_errorState = 0;
    QString m_errorString;
    // How many objects and arrays are open at the parser's current position.
    int m_depth = 0;
    // Set when a handler refused the text; the parser then only knows it was cancelled.
    const char *m_refusal = nullptr;
    // False until the first bytes that cannot start a byte order mark have arrived; until
    // then, the bytes that may still be one are held back here.
    bool m_started = false;
    QByteArray m_head;
    // The position after the bytes handed to the parser so far: the line from 1, the
    // characters read of it so far.
    int m_line = 1;
    int m_column = 0;
    int m_errorLine = 0;
    int m_errorColumn = 0;
};
