#include "jsonreader.h"

#include "jsoncontext.h"

#include <QtGlobal>

JsonReader::JsonReader(QObject *parent)
    : QObject(parent)
{
    // Lets error() travel through queued connections and be recorded by signal spies.
    qRegisterMetaType<JsonReader::Error>("JsonReader::Error");
}

JsonReader::~JsonReader()
{
    qDeleteAll(m_stack);
    delete m_kept;
}

void JsonReader::parse(const QByteArray &text)
{
    m_tokenizer.parse(text);

    // atEnd() holds as soon as the text has failed anywhere, so a failing text builds
    // nothing, not even an object that was complete before the failure.
    while (!m_tokenizer.atEnd()) {
        switch (m_tokenizer.next()) {
        case ValueToken:
            if (m_stack.isEmpty()) {
                qWarning("WARNING: Invalid JSON parsing context.");
                break;
            }
            insertIntoTop(m_tokenizer.currentKey(), m_tokenizer.currentValue());
            break;
        case MapStartToken:
            m_stack.append(new JsonContext(JsonContext::Map, m_tokenizer.currentKey()));
            break;
        case ArrayStartToken:
            m_stack.append(new JsonContext(JsonContext::List, m_tokenizer.currentKey()));
            break;
        case MapEndToken:
        case ArrayEndToken:
            closeContainer();
            break;
        case NoToken:
        case ErrorToken:
            break;
        }
    }

    if (m_tokenizer.errorState() != 0) {
        m_errorString = m_tokenizer.errorString();
        emit error(ParseError);
    }
}

QString JsonReader::errorString() const
{
    return m_errorString;
}

int JsonReader::errorLine() const
{
    return m_tokenizer.errorLine();
}

int JsonReader::errorColumn() const
{
    return m_tokenizer.errorColumn();
}

QHash<QString, QVariant> JsonReader::decode(const QByteArray &text)
{
    JsonReader reader;
    reader.m_keep = true;
    reader.parse(text);
    if (reader.m_kept == nullptr)
        return QHash<QString, QVariant>();
    return reader.m_kept->map;
}

QString JsonReader::whyNoObject(const QByteArray &text)
{
    if (!decode(text).isEmpty())
        return QString();
    const QByteArray mark("\xEF\xBB\xBF");
    if ((text.startsWith(mark) ? text.mid(mark.size()) : text).trimmed().isEmpty())
        return QStringLiteral("it is empty");
    // The tokenizer alone: the reader would build (and warn about) what it finds.
    JsonTokenizer tokenizer;
    tokenizer.parse(text);
    tokenizer.finish();
    if (tokenizer.errorState() == 0)
        return QStringLiteral("it holds no JSON object");
    return QStringLiteral("line %1, column %2: %3")
        .arg(tokenizer.errorLine())
        .arg(tokenizer.errorColumn())
        .arg(tokenizer.errorString().trimmed());
}

void JsonReader::insertIntoTop(const QString &key, const QVariant &value)
{
    m_stack.last()->insert(key, value);
}

void JsonReader::closeContainer()
{
    if (m_stack.isEmpty()) {
        qWarning("WARNING: Invalid JSON parsing context.");
        return;
    }

    JsonContext *closed = m_stack.takeLast();
    if (!m_stack.isEmpty()) {
        insertIntoTop(closed->key, closed->value());
        delete closed;
        return;
    }

    // A top-level array is closed without a word; only objects are announced.
    if (closed->kind == JsonContext::Map) {
        emit decodedObject(closed->map);
        if (m_keep) {
            delete m_kept;
            m_kept = closed;
            return;
        }
    }
    delete closed;
}
