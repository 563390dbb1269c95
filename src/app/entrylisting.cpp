/*
 * Formats package entries as text lines, holding no state between calls. The line for an entry
 * joins the mode text, a fixed-width block with size and UTC time, and the escaped name; a slower
 * Qt path builds the same fields when the C library cannot produce that block. The closing line
 * depends only on the totals its caller passes in.
 */
#include "entrylisting.h"

#include "filetree.h"

#include <QDateTime>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

QString EntryListing::modeText(quint32 mode)
{
    QString text;
    // The type bits are compared as a whole because the types share bits: S_IFBLK contains the bit
    // of S_IFDIR. Regular files and modes without a type fall to the default.
    switch (mode & S_IFMT) {
    case S_IFDIR:
        text += QLatin1Char('d');
        break;
    case S_IFLNK:
        text += QLatin1Char('l');
        break;
    case S_IFIFO:
        text += QLatin1Char('p');
        break;
    case S_IFCHR:
        text += QLatin1Char('c');
        break;
    case S_IFBLK:
        text += QLatin1Char('b');
        break;
    case S_IFSOCK:
        text += QLatin1Char('s');
        break;
    default:
        text += QLatin1Char('-');
        break;
    }
    // Each class: read, write, and execute or its special bit in lower case when both are
    // set, upper case when only the special bit is.
    const struct
    {
        quint32 read, write, execute, special;
        char specialLetter;
    } classes[] = {
        {S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's'},
        {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's'},
        {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't'},
    };
    for (const auto &bits : classes) {
        text += QLatin1Char(mode & bits.read ? 'r' : '-');
        text += QLatin1Char(mode & bits.write ? 'w' : '-');
        const bool execute = mode & bits.execute;
        if (mode & bits.special) {
            const char letter = bits.specialLetter;
            // For example, 04755 gives "rws" for the owner, and 04644 gives "rwS".
            text += QLatin1Char(execute ? letter : char(letter - 'a' + 'A'));
        } else {
            text += QLatin1Char(execute ? 'x' : '-');
        }
    }
    return text;
}

QString EntryListing::line(const ZipEntryNames::Entry &entry)
{
    // Put together by hand: a listing of a large package formats a line for each of its
    // entries, and QDateTime's and QString::arg's general forms would cost more than reading
    // the package.
    char fixed[64];
    struct tm utc;
    const time_t seconds = time_t(entry.mtime);
    int length = -1;
    if (::gmtime_r(&seconds, &utc)) {
        length = std::snprintf(fixed, sizeof fixed, " %12llu %04d-%02d-%02dT%02d:%02d:%02dZ ",
                               static_cast<unsigned long long>(entry.size), utc.tm_year + 1900,
                               utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                               utc.tm_sec);
    }
    // The length is still -1 when gmtime_r failed, as it does for a year that does not fit an int.
    if (length < 0 || length >= int(sizeof fixed)) {
        const QString time =
            QDateTime::fromSecsSinceEpoch(entry.mtime, Qt::UTC).toString(Qt::ISODate);
        // The last two texts go in with one arg call, so a "%1" inside a name is not taken for a
        // placeholder.
        return QStringLiteral("%1 %2 %3 %4")
            .arg(modeText(entry.mode))
            .arg(entry.size, 12)
            .arg(time, FileTree::shownName(entry.name));
    }
    const QString name = FileTree::shownName(entry.name);
    QString text;
    // The mode text has 10 characters: the type letter and three for each of three classes.
    text.reserve(10 + length + name.size());
    text += modeText(entry.mode);
    text += QLatin1String(fixed, length);
    text += name;
    return text;
}

QString EntryListing::closingLine(qint64 entries, quint64 bytes)
{
    // Zero takes the plural: "0 entries, 0 bytes".
    return QStringLiteral("%1 %2, %3 %4")
        .arg(entries)
        .arg(entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
        .arg(bytes)
        .arg(bytes == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"));
}
