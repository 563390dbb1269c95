#pragma once

#include <QString>

// The one exception base of Kestrix: a plain copyable value holding a message and a code.
// Thrown by value, caught by reference; whoever catches it reports message().
class VellException
{
public:
    // Built from a message; the code is then -2.
    explicit VellException(const QString &message);
    VellException(const QString &message, qint32 code);

    QString message() const;
    qint32 code() const;

protected:
    QString m_message;
    qint32 m_code;
};
