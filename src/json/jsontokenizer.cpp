#include "jsontokenizer.h"

#include <QtGlobal>

#include <yajl/yajl_parse.h>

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
    // yajl keeps only the pointer, so the table must outlive every parser handle. The number
    // entry stays unset: integers and doubles then arrive through their own entries.
    static const yajl_callbacks callbacks = {
        &JsonTokenizer::onNull,
        &JsonTokenizer::onBoolean,
        &JsonTokenizer::onInteger,
        &JsonTokenizer::onDouble,
        nullptr,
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
    const yajl_status status = yajl_parse(m_handle,
                                          reinterpret_cast<const unsigned char *>(text.constData()),
                                          size_t(text.size()));
    if (status == yajl_status_ok)
        return;

    m_errorState = 1;
    unsigned char *message = yajl_get_error(m_handle, 0, nullptr, 0);
    m_errorString = QString::fromLatin1(reinterpret_cast<const char *>(message));
    yajl_free_error(m_handle, message);
    record(ErrorToken, QVariant());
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

int JsonTokenizer::onInteger(void *context, long long value)
{
    tokenizerOf(context)->record(ValueToken, QVariant(qlonglong(value)));
    return 1;
}

int JsonTokenizer::onDouble(void *context, double value)
{
    tokenizerOf(context)->record(ValueToken, QVariant(value));
    return 1;
}

int JsonTokenizer::onString(void *context, const unsigned char *text, size_t length)
{
    tokenizerOf(context)->record(ValueToken, QVariant(fromParserText(text, length)));
    return 1;
}

int JsonTokenizer::onStartMap(void *context)
{
    tokenizerOf(context)->record(MapStartToken, QVariant());
    return 1;
}

int JsonTokenizer::onMapKey(void *context, const unsigned char *text, size_t length)
{
    tokenizerOf(context)->m_keys.append(fromParserText(text, length));
    return 1;
}

int JsonTokenizer::onEndMap(void *context)
{
    tokenizerOf(context)->record(MapEndToken, QVariant());
    return 1;
}

int JsonTokenizer::onStartArray(void *context)
{
    tokenizerOf(context)->record(ArrayStartToken, QVariant());
    return 1;
}

int JsonTokenizer::onEndArray(void *context)
{
    tokenizerOf(context)->record(ArrayEndToken, QVariant());
    return 1;
}
