#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A whole number that the user sets through an environment variable (SOURCE_DATE_EPOCH,
// KESTRIX_JOBS). The value is taken only as plain decimal digits, the way the zip program
// reads SOURCE_DATE_EPOCH: no sign, no spaces, no fraction, no other base. A variable that
// is set, even to the empty text, must hold such a number within its range.
class EnvironmentNumber
{
public:
    // The number that `text` spells within [minimum, maximum]; nullopt for any other text.
    static std::optional<qint64> parse(const QByteArray &text, qint64 minimum, qint64 maximum);

    // Reads the variable `name`. Answers false, with a message naming the variable, its
    // range and its value in *error, when it is set to anything but a number within
    // [minimum, maximum]. Otherwise answers true, with the number in *value, or nullopt
    // there when the variable is not set.
    static bool read(const char *name, qint64 minimum, qint64 maximum,
                     std::optional<qint64> *value, QString *error);
};
