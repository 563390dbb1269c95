#include "userpaths.h"

#include <QDir>

#include <atomic>
#include <vector>

namespace {

struct Mapping
{
    quint64 id;
    QString scratchPath;
    QString userPath;
};

// Each thread's own scopes, in the order they were made: a packaging on one thread never
// renames the paths of another's messages.
thread_local std::vector<Mapping> t_mappings;
std::atomic<quint64> g_nextId{1};

// A character that may continue a path in front of the scratch path (then it is not a whole
// path there but a part of a longer one).
bool continuesPathBefore(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('/') || c == QLatin1Char('\\')
           || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-');
}

// Whether the path found in `text` ends at `end`: the text ends, a separator leads below
// it, or what follows belongs to the sentence (a space, quote, colon, comma, bracket, or a
// full stop that ends the sentence).
bool endsPath(const QString &text, int end)
{
    if (end >= text.size())
        return true;
    const QChar c = text.at(end);
    if (c == QLatin1Char('/') || c == QDir::separator() || c.isSpace())
        return true;
    if (QStringLiteral("\"':,;)]").contains(c))
        return true;
    return c == QLatin1Char('.') && (end + 1 >= text.size() || text.at(end + 1).isSpace());
}

QString replaceWholePaths(const QString &text, const QString &from, const QString &to)
{
    if (from.isEmpty())
        return text;
    QString result;
    int done = 0;
    int at = text.indexOf(from);
    while (at >= 0) {
        const int end = at + from.size();
        const bool whole = (at == 0 || !continuesPathBefore(text.at(at - 1)))
                           && endsPath(text, end);
        if (whole) {
            result += text.midRef(done, at - done);
            result += to;
            done = end;
        }
        at = text.indexOf(from, whole ? end : at + 1);
    }
    if (done == 0)
        return text;
    result += text.midRef(done);
    return result;
}

} // namespace

UserPaths::Scope::Scope(const QString &scratchPath, const QString &userPath)
    : m_id(g_nextId++)
{
    t_mappings.push_back({m_id, QDir::cleanPath(scratchPath), QDir::cleanPath(userPath)});
}

UserPaths::Scope::~Scope()
{
    // Scopes usually end in the reverse order of their making, but need not.
    for (auto it = t_mappings.begin(); it != t_mappings.end(); ++it) {
        if (it->id == m_id) {
            t_mappings.erase(it);
            break;
        }
    }
}

QString UserPaths::apply(const QString &text)
{
    QString result = text;
    for (auto it = t_mappings.rbegin(); it != t_mappings.rend(); ++it)
        result = replaceWholePaths(result, it->scratchPath, it->userPath);
    return result;
}
