#include "environmentnumber.h"

#include <QtGlobal>

std::optional<qint64> EnvironmentNumber::parse(const QByteArray &text, qint64 minimum,
                                               qint64 maximum)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Past the maximum already, or about to be: no need to read on (nor to overflow).
        if (value > (maximum - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

bool EnvironmentNumber::read(const char *name, qint64 minimum, qint64 maximum,
                             std::optional<qint64> *value, QString *error)
{
    *value = std::nullopt;
    if (!qEnvironmentVariableIsSet(name))
        return true;
    const QByteArray text = qgetenv(name);
    *value = parse(text, minimum, maximum);
    if (*value)
        return true;
    *error = QStringLiteral("%1 is not a whole number from %2 to %3: \"%4\"")
                 .arg(QString::fromLatin1(name), QString::number(minimum),
                      QString::number(maximum), QString::fromLocal8Bit(text));
    return false;
}
