#include "archivecommands.h"

#include <QCoreApplication>

QString ArchiveCommands::zipProgram()
{
    return toolPath(QCoreApplication::applicationDirPath(), QStringLiteral("zip"));
}

QString ArchiveCommands::unzipProgram()
{
    return toolPath(QCoreApplication::applicationDirPath(), QStringLiteral("unzip"));
}

QString ArchiveCommands::toolPath(const QString &directory, const QString &baseName)
{
    return directory + QLatin1Char('/') + baseName;
}

namespace {

// A path that cannot be read as an option: "./" before one that begins with "-". ("--"
// would not do: zip still reads a lone "-" after it as standard input.)
QString notAnOption(const QString &path)
{
    return path.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + path : path;
}

} // namespace

QStringList ArchiveCommands::zipArguments(const QString &archivePath, const QString &dirName)
{
    // Quiet: a tool counts as busy while it reads or writes, so it need not print to stay
    // within the silence limit, and reading thousands of lines of names costs time. Its
    // progress lines instead come twice a second, whatever the size of the app.
    return {QStringLiteral("-r"), QStringLiteral("-q"), QStringLiteral("--progress"),
            notAnOption(archivePath), notAnOption(dirName)};
}

QStringList ArchiveCommands::unzipArguments(const QString &archivePath, UnzipOutput output)
{
    // Quiet only for names checked beforehand: in its quiet modes unzip neither reports nor
    // fails on an entry whose "../" components it stripped. It still prints its errors and
    // its other warnings, and a tool that reads and writes counts as busy for the silence
    // limit without printing anything.
    if (output == Quiet)
        return {QStringLiteral("-qq"), QStringLiteral("-o"), notAnOption(archivePath)};
    return {QStringLiteral("-o"), notAnOption(archivePath)};
}

QStringList ArchiveCommands::optionVariables()
{
    return {QStringLiteral("ZIP"),     QStringLiteral("ZIPOPT"),     QStringLiteral("UNZIP"),
            QStringLiteral("UNZIPOPT"), QStringLiteral("UNZIP_OPTS"), QStringLiteral("ZIPINFO"),
            QStringLiteral("ZIPINFOOPT"), QStringLiteral("ZIPINFO_OPTS")};
}

QProcessEnvironment ArchiveCommands::toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList variables = optionVariables();
    for (const QString &name : variables)
        environment.remove(name);
    // Names are bytes, and the tools must hand them over byte for byte whatever the user's
    // locale: in the C locale unzip writes "caf#U00e9.txt" for "café.txt". C.UTF-8 is part of
    // every C library the program runs on and needs no generated locale.
    // LOCPATH would let a locale of the user's own stand for C.UTF-8.
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.remove(QStringLiteral("LANG"));
    environment.remove(QStringLiteral("LOCPATH"));
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("LC_")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return environment;
}
