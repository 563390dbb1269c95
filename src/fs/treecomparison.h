#pragma once

#include <QString>

// Compares what a package unpacked into with the working copy that was zipped into it.
class TreeComparison
{
public:
    // The first difference between the tree `expectedDir` (what was packaged) and the tree
    // `actualDir` (what the package holds), naming the entry by its path below `relative`;
    // an empty text when the two hold the same. The trees are walked level by level, each in
    // the order of its names, and descended depth first; at each entry in turn an entry on one
    // side only, a different kind (file, directory, symbolic link, special file) or different
    // permission bits is the difference, and a file's content is compared byte for byte. The
    // contents are read on several threads at once, in bounded buffers, but the difference
    // reported is always the one that this walk meets first. An interruption ends the
    // comparison of a file with Interruption::message() as its difference; every chunk of
    // content found equal is counted with Progress::advance.
    static QString firstDifference(const QString &expectedDir, const QString &actualDir,
                                   const QString &relative);
};
