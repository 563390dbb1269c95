#include "jsontokenizer.h"

#include <QtGlobal>

#include <yajl/yajl_parse.h>

#include <cmath>

namespace {

JsonTokenizer *tokenizerOf(void *context)
{
    return static_cast<JsonTokenizer *>(context);
}

QString fromParserText(const unsigned char *text, size_t length)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(text), int(length));
}

} // namespace

JsonTokenizer::JsonTokenizer()
{
    // yajl keeps only the pointer, so the table must outlive every parser handle. Numbers
    // arrive as text through the number entry; the integer and double entries stay unset.
    static const yajl_callbacks callbacks = {
        &JsonTokenizer::onNull,
        &JsonTokenizer::onBoolean,
        nullptr,
        nullptr,
        &JsonTokenizer::onNumber,
        &JsonTokenizer::onString,
        &JsonTokenizer::onStartMap,
        &JsonTokenizer::onMapKey,
        &JsonTokenizer::onEndMap,
        &JsonTokenizer::onStartArray,
        &JsonTokenizer::onEndArray,
    };
    m_handle = yajl_alloc(&callbacks, nullptr, this);
    // Manifests carry comments, and a file may hold several objects one after the other.
    // Everything else stays strict: strings must be valid UTF-8 and trailing garbage fails.
    yajl_config(m_handle, yajl_allow_comments, 1);
    yajl_config(m_handle, yajl_allow_multiple_values, 1);
}

JsonTokenizer::~JsonTokenizer()
{
    yajl_free(m_handle);
}

void JsonTokenizer::parse(const QByteArray &text)
{
    // The parse is never completed: a value still open at the end of the text simply waits
    // for the next call, and a bare number at the very end is not reported yet.
    const QByteArray bytes = withoutByteOrderMark(text);
    const yajl_status status = yajl_parse(m_handle,
                                          reinterpret_cast<const unsigned char *>(bytes.constData()),
                                          size_t(bytes.size()));
    if (status == yajl_status_ok) {
        advancePosition(bytes, bytes.size());
        return;
    }

    // The parser stops right after the byte that it could not take. (A text that failed
    // before keeps the place of its first failure.)
    if (m_errorState == 0) {
        const int consumed = int(yajl_get_bytes_consumed(m_handle));
        advancePosition(bytes, qBound(0, consumed - 1, bytes.size()));
        m_errorLine = m_line;
        m_errorColumn = m_column + 1;
    }
    if (m_refusal != nullptr) {
        // The parser knows only that a handler cancelled it; the reason is ours, worded as the
        // parser words its own.
        setError(QStringLiteral("parse error: %1\n").arg(QLatin1String(m_refusal)));
    } else {
        unsigned char *message = yajl_get_error(m_handle, 0, nullptr, 0);
        setError(QString::fromLatin1(reinterpret_cast<const char *>(message)));
        yajl_free_error(m_handle, message);
    }
}

void JsonTokenizer::finish()
{
    if (m_errorState != 0)
        return;
    // Bytes held back as a possible byte order mark are text after all.
    if (!m_started) {
        m_started = true;
        const QByteArray head = m_head;
        m_head.clear();
        if (!head.isEmpty()) {
            parse(head);
            if (m_errorState != 0)
                return;
        }
    }
    if (yajl_complete_parse(m_handle) == yajl_status_ok)
        return;
    m_errorLine = m_line;
    m_errorColumn = m_column + 1;
    unsigned char *message = yajl_get_error(m_handle, 0, nullptr, 0);
    setError(QString::fromLatin1(reinterpret_cast<const char *>(message)));
    yajl_free_error(m_handle, message);
}

void JsonTokenizer::setError(const QString &message)
{
    m_errorState = 1;
    m_errorString = message;
    record(ErrorToken, QVariant());
}

void JsonTokenizer::advancePosition(const QByteArray &bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        const char byte = bytes.at(i);
        if (byte == '\n') {
            ++m_line;
            m_column = 0;
        } else if ((uchar(byte) & 0xC0) != 0x80) {
            // A character begins here (UTF-8 continuation bytes carry on the one before).
            ++m_column;
        }
    }
}

bool JsonTokenizer::atEnd() const
{
    return m_errorState != 0 || m_tokens.isEmpty();
}

JsonTokenType JsonTokenizer::next()
{
    if (m_tokens.isEmpty())
        return NoToken;
    m_currentKey = m_keys.takeFirst();
    m_currentValue = m_values.takeFirst();
    return m_tokens.takeFirst();
}

QString JsonTokenizer::currentKey() const
{
    return m_currentKey;
}

QVariant JsonTokenizer::currentValue() const
{
    return m_currentValue;
}

int JsonTokenizer::errorState() const
{
    return m_errorState;
}

QString JsonTokenizer::errorString() const
{
    return m_errorString;
}

int JsonTokenizer::errorLine() const
{
    return m_errorLine;
}

int JsonTokenizer::errorColumn() const
{
    return m_errorColumn;
}

void JsonTokenizer::record(JsonTokenType type, const QVariant &value)
{
    m_tokens.append(type);
    m_values.append(value);
    // An object key arrives as an event of its own just before its value; any other event
    // gets a null key so that the queues stay in step.
    if (m_keys.size() == m_values.size() - 1)
        m_keys.append(QString());
    else if (m_keys.size() != m_values.size())
        qWarning("WARNING: JSON tokenizer is out of sync.");
}

int JsonTokenizer::openContainer(JsonTokenType type)
{
    // Refused before the container is recorded, so nothing downstream ever holds more than
    // MaxDepth open containers, however deep the text goes.
    if (m_depth >= MaxDepth)
        return refuse("nesting too deep");
    ++m_depth;
    record(type, QVariant());
    return 1;
}

int JsonTokenizer::refuse(const char *message)
{
    m_refusal = message;
    return 0;
}

QByteArray JsonTokenizer::withoutByteOrderMark(const QByteArray &text)
{
    if (m_started)
        return text;
    static const QByteArray mark("\xEF\xBB\xBF");
    m_head += text;
    // A text cut inside the mark waits for its next piece, as a text cut inside a value does.
    if (m_head.size() < mark.size() && mark.startsWith(m_head))
        return QByteArray();
    m_started = true;
    const QByteArray rest = m_head.startsWith(mark) ? m_head.mid(mark.size()) : m_head;
    m_head.clear();
    return rest;
}

int JsonTokenizer::onNull(void *context)
{
    tokenizerOf(context)->record(ValueToken, QVariant());
    return 1;
}

int JsonTokenizer::onBoolean(void *context, int value)
{
    tokenizerOf(context)->record(ValueToken, QVariant(value != 0));
    return 1;
}

int JsonTokenizer::onNumber(void *context, const char *text, size_t length)
{
    // Read here rather than by the parser, whose integer reading refuses the most negative
    // 64-bit integer. The parser has checked the syntax already; both conversions below are
    // independent of the user's locale.
    JsonTokenizer *tokenizer = tokenizerOf(context);
    const QByteArray number(text, int(length));
    if (number.indexOf('.') < 0 && number.indexOf('e') < 0 && number.indexOf('E') < 0) {
        bool ok = false;
        const qlonglong value = number.toLongLong(&ok, 10);
        if (!ok)
            return tokenizer->refuse("integer overflow");
        tokenizer->record(ValueToken, QVariant(value));
        return 1;
    }
    // An underflow gives zero, or the nearest subnormal number, as the C library would.
    const double value = number.toDouble();
    if (std::isinf(value))
        return tokenizer->refuse("numeric (floating point) overflow");
    tokenizer->record(ValueToken, QVariant(value));
    return 1;
}

int JsonTokenizer::onString(void *context, const unsigned char *text, size_t length)
{
    tokenizerOf(context)->record(ValueToken, QVariant(fromParserText(text, length)));
    return 1;
}

int JsonTokenizer::onStartMap(void *context)
{
    return tokenizerOf(context)->openContainer(MapStartToken);
}

int JsonTokenizer::onMapKey(void *context, const unsigned char *text, size_t length)
{
    tokenizerOf(context)->m_keys.append(fromParserText(text, length));
    return 1;
}

int JsonTokenizer::onEndMap(void *context)
{
    JsonTokenizer *tokenizer = tokenizerOf(context);
    --tokenizer->m_depth;
    tokenizer->record(MapEndToken, QVariant());
    return 1;
}

int JsonTokenizer::onStartArray(void *context)
{
    return tokenizerOf(context)->openContainer(ArrayStartToken);
}

int JsonTokenizer::onEndArray(void *context)
{
    JsonTokenizer *tokenizer = tokenizerOf(context);
    --tokenizer->m_depth;
    tokenizer->record(ArrayEndToken, QVariant());
    return 1;
}
