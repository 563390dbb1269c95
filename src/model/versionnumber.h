#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// A version text of a manifest ("version", "minSdkVersion") split into its tokens.
// A QObject used as a value: copies are new objects without a parent carrying the same tokens.
class VersionNumber : public QObject
{
    Q_OBJECT

public:
    // No tokens.
    VersionNumber();
    // The tokens of the text: maximal runs of ASCII digits, of ASCII lower-case letters or of
    // ASCII upper-case letters, in the order they stand; every other character separates them.
    explicit VersionNumber(const QString &text);
    VersionNumber(const VersionNumber &other);
    VersionNumber &operator=(const VersionNumber &other);

    // The tokens, still texts (leading zeros stay).
    QStringList tokens() const;

private:
    QStringList m_tokens;
};
