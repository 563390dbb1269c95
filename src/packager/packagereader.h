#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// Reads a package in place, in memory, and judges everything in it that unpackaging would
// meet, without writing anything anywhere: the package is decrypted as it is read, its zip
// archive is read with libarchive (a reader other than the zip program's and unzip's), and
// every entry is checked as it streams past: its name as unpackaging checks names, its local
// header against its record in the zip directory (every byte of the archive belonging to one
// entry), its type (folders and plain files only), its bytes against the stored CRC, and, for
// a package just written, its permission bits, size and bytes against the working copy it was
// made from. The manifest inside is judged as packaging judges an app, the encrypted sources
// of a Python app must each decrypt with whole padding (and, for a package just written, to
// the source in the app folder that each was made from), and the image assets of an app
// folder named "assets" must carry good checksums. The entries are shared among several
// readers of the same package on threads of their own, each reading its part through a zip
// directory of its part alone; memory stays the same whatever the size of the files.
class PackageReader
{
public:
    // The first problem of the package at `packagePath`, or an empty text when there is none.
    // Without `judgeContents` only what unpackaging would meet counts, not the manifest's
    // judgement nor the working copy. `workingCopy` is the folder that was zipped into it, or
    // empty when the package is checked on its own; `sourceFolder` the app folder that the
    // working copy was copied from, whose Python sources the package's encrypted ones must
    // decrypt to (empty: none to compare with). `workingCopyDone`, when given, is called once
    // the working copy is no longer read. The texts are those of the engine's verification:
    // "Could not decrypt ...", "Could not unpackage <package>: ...", a problem with the
    // manifest, or the first difference from the working copy or the sources, naming the
    // entry by its path inside the package.
    // `contentsProblem` (when given) is set to whether the problem is one with the package's
    // contents (its manifest, or a difference from the working copy) rather than one that
    // unpackaging itself would meet.
    static QString check(const QString &packagePath, bool judgeContents,
                         const QString &workingCopy, const QString &sourceFolder,
                         const quint32 iv[4], const quint32 key[4],
                         bool *contentsProblem = nullptr,
                         const std::function<void()> &workingCopyDone = nullptr);

    // Whether verification checks the entry at `path` inside a package (the app folder's
    // name first, a folder's path without its closing "/") as an image asset that must carry
    // its checksum: it lies directly in "images" of an app folder named "assets" and is not
    // hidden (a folder there fails the check). Packaging's check asks here too.
    static bool isCheckedImage(const QByteArray &path);

    // Why a package of a Python app holding the files `files` (their paths inside it) would
    // be refused for holding one source twice, as x.py (or x.b.py) beside x.epy in one
    // folder: "it holds both app/x.py and app/x.epy, one Python source twice". Empty when
    // it holds no source twice. Packaging's check asks here too.
    static QString sourceHeldTwice(const std::vector<QByteArray> &files);
};
