#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Where the archive programs live, the command lines they are given and the environment they
// run in. The programs are looked for only in the program's own directory; nothing else
// (search path, settings, environment) can point elsewhere.
class ArchiveCommands
{
public:
    // The zip and unzip programs beside this program.
    static QString zipProgram();
    static QString unzipProgram();
    // The tool `baseName` in `directory`.
    static QString toolPath(const QString &directory, const QString &baseName);

    // Arguments that add the directory `dirName` (a name in the working directory) with
    // everything below it to a new archive at `archivePath`. A name or path beginning with
    // "-" is given as "./name", which zip stores under the plain name but never reads as
    // an option. zip prints nothing but its "progress <done> <total>" lines and its errors.
    static QStringList zipArguments(const QString &archivePath, const QString &dirName);
    // What unzip prints while it extracts: Quiet (-qq) only errors and the warnings it
    // cannot leave out; Listing a line per entry and every warning, the stripped "../"
    // components of a name included.
    enum UnzipOutput { Quiet, Listing };
    // Arguments that extract the archive at `archivePath` into the working directory,
    // overwriting without a question (a path beginning with "-" likewise gets "./").
    static QStringList unzipArguments(const QString &archivePath, UnzipOutput output);

    // The variables that zip and unzip read options from (ZIPOPT=-j, UNZIP="-d dir"...).
    static QStringList optionVariables();
    // This program's environment without optionVariables(): the options the engine gives
    // are the only ones a tool gets.
    static QProcessEnvironment toolEnvironment();
};
