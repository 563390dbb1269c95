/*
 * Stores a message and code at construction and returns both by value, so they outlive the caught
 * exception.
 */
#include "vellexception.h"

VellException::VellException(const QString &message)
    : m_message(message), m_code(-2)
{
}

VellException::VellException(const QString &message, qint32 code)
    : m_message(message), m_code(code)
{
}

QString VellException::message() const
{
    return m_message;
}

qint32 VellException::code() const
{
    return m_code;
}
