#pragma once

#include <QStringList>
#include <QVariant>

#include <algorithm>

// A readable rendering of a variant tree that names the type of every value, so that
// qlonglong 1 and double 1 (which QVariant compares as equal) tell apart, and a failing
// comparison shows where two trees differ. Map keys are sorted.
inline QString variantText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("null");
    case QMetaType::Bool:
        return QStringLiteral("bool(%1)").arg(value.toBool() ? "true" : "false");
    case QMetaType::LongLong:
        return QStringLiteral("qlonglong(%1)").arg(value.toLongLong());
    case QMetaType::Double:
        return QStringLiteral("double(%1)").arg(QString::number(value.toDouble(), 'g', 17));
    case QMetaType::QString:
        return QStringLiteral("QString(\"%1\")").arg(value.toString());
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        QStringList keys = hash.keys();
        std::sort(keys.begin(), keys.end());
        QStringList entries;
        for (const QString &key : keys)
            entries << QStringLiteral("\"%1\": %2").arg(key, variantText(hash.value(key)));
        return QStringLiteral("{%1}").arg(entries.join(QStringLiteral(", ")));
    }
    case QMetaType::QVariantList: {
        QStringList items;
        const QVariantList list = value.toList();
        for (const QVariant &item : list)
            items << variantText(item);
        return QStringLiteral("[%1]").arg(items.join(QStringLiteral(", ")));
    }
    default:
        return QStringLiteral("%1(%2)").arg(QString::fromLatin1(value.typeName()),
                                            value.toString());
    }
}
