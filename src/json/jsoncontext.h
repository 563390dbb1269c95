#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

// One container that is open while the reader builds a tree: a map or a list, with the key
// under which it goes into its parent map once it is closed.
class JsonContext
{
public:
    enum Kind : qint32 {
        Map = 0,
        List = 1
    };

    // A new, empty container of the given kind.
    JsonContext(Kind kind, const QString &key);

    // Puts a value into the container: a map inserts it under the key (replacing an earlier
    // entry of the same key), a list appends it and ignores the key.
    void insert(const QString &key, const QVariant &value);

    // The map for a map context, the list for a list context.
    QVariant value() const;

    qint32 kind;
    QString key;
    QHash<QString, QVariant> map;
    QList<QVariant> list;
};
