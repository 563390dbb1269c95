/*
 * Gathers values in a hash or a list, as the kind decides, and hands the result out as one
 * QVariant.
 */
#include "jsoncontext.h"

JsonContext::JsonContext(Kind kind, const QString &key)
    : kind(kind)
    , key(key)
{
}

void JsonContext::insert(const QString &key, const QVariant &value)
{
    if (kind == Map)
        map.insert(key, value);
    else
        list.append(value);
}

QVariant JsonContext::value() const
{
    if (kind == Map)
        return QVariant(map);
    return QVariant(list);
}
