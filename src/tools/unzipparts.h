#pragma once

#include "zipentrynames.h"

#include <QStringList>

// A large archive is extracted by two unzip runs side by side, one for a part of its
// top-level folder named by patterns, the other for the rest (the same patterns after -x):
// unzip inflates, checks and writes on one core, and the two parts never write to the same
// folder. The parts are whole entries of the top-level folder (a folder with everything below
// it, or a file), chosen so that each run has about half of the work.
class UnzipParts
{
public:
    // The patterns that name the first part of the archive `names` describes, or none when
    // it is better extracted in one run: it is small, lies in more than one top-level folder,
    // has one entry that holds most of it, or has names that unzip would read as patterns
    // rather than as plain names.
    static QStringList firstPart(const ZipEntryNames::Result &names);

    // A name that unzip matches only as itself, whatever it stands in a pattern: printable
    // ASCII without the characters of its patterns ("*", "?", "[", "]") and its escape ("\").
    static bool isPlainName(const QByteArray &name);
};
