#include "unzipparts.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The work of extracting: the bytes written and, for each entry, the cost of making a file
// or folder, counted as so many bytes.
constexpr quint64 EntryCost = 32 * 1024;
// Below this much work a second run costs more than it saves.
constexpr quint64 SmallestSplit = quint64(32) << 20;
// unzip matches every entry against every pattern, so the first part names few.
constexpr int MostPatterns = 64;

quint64 work(const ZipEntryNames::Result::Share &share)
{
    return share.bytes + share.entries * EntryCost;
}

} // namespace

bool UnzipParts::isPlainName(const QByteArray &name)
{
    for (const char c : name) {
        if (c < 0x20 || c > 0x7e || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            return false;
    }
    return !name.isEmpty();
}

QStringList UnzipParts::firstPart(const ZipEntryNames::Result &names)
{
    // The folder begins every pattern; one beginning with "-" would be read as an option.
    if (names.verdict != ZipEntryNames::Sound || !isPlainName(names.folder)
        || names.folder.startsWith('-')) {
        return {};
    }
    std::vector<std::pair<quint64, QByteArray>> candidates;
    quint64 total = 0;
    quint64 rest = 0; // work that only the second run can take
    for (auto it = names.contents.cbegin(); it != names.contents.cend(); ++it) {
        const quint64 amount = work(it.value());
        total += amount;
        if (isPlainName(it.key()))
            candidates.emplace_back(amount, it.key());
        else
            rest += amount;
    }
    if (total < SmallestSplit)
        return {};

    // The largest first, each to the lighter run (by name where the work is the same, so that
    // an archive is always split alike).
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    QStringList patterns;
    quint64 first = 0;
    for (const auto &[amount, name] : candidates) {
        if (first <= rest && patterns.size() < MostPatterns) {
            first += amount;
            // A folder's pattern takes everything below it ("*" matches "/" too), and the
            // folder's own entry.
            patterns.append(QString::fromLatin1(names.folder + '/' + name)
                            + (name.endsWith('/') ? QStringLiteral("*") : QString()));
        } else {
            rest += amount;
        }
    }
    if (std::min(first, rest) < total / 4)
        return {};
    return patterns;
}
