/*
 * Cuts a version text into tokens with one regular expression and keeps them as texts.
 */
#include "versionnumber.h"

#include <QRegExp>

VersionNumber::VersionNumber()
    : QObject(nullptr)
{
}

VersionNumber::VersionNumber(const QString &text)
    : QObject(nullptr)
{
    QRegExp token(QStringLiteral("([0-9]+|[a-z]+|[A-Z]+)"), Qt::CaseSensitive, QRegExp::RegExp);
    int position = token.indexIn(text, 0);
    while (position != -1) {
        m_tokens.append(token.cap(1));
        // Goes on right behind the last match, never empty, so the loop ends: "1.10rc2" gives 1,
        // 10, rc, 2.
        position = token.indexIn(text, position + token.matchedLength());
    }
}

VersionNumber::VersionNumber(const VersionNumber &other)
    : QObject(nullptr), m_tokens(other.m_tokens)
{
}

VersionNumber &VersionNumber::operator=(const VersionNumber &other)
{
    if (this != &other)
        m_tokens = other.m_tokens;
    return *this;
}

QStringList VersionNumber::tokens() const
{
    return m_tokens;
}
