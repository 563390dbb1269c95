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
#ifdef Q_OS_WIN
    const QString suffix = QStringLiteral(".exe");
#else
    const QString suffix;
#endif
    return directory + QLatin1Char('/') + baseName + suffix;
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
    // "-dd -ds 8m": a dot for every 8 MB read. zip names a file only when it is done with
    // it, so without the dots a single large asset would keep it silent for longer than
    // the silence limit allows.
    return {QStringLiteral("-r"), QStringLiteral("-dd"), QStringLiteral("-ds"),
            QStringLiteral("8m"), notAnOption(archivePath), notAnOption(dirName)};
}

QStringList ArchiveCommands::unzipArguments(const QString &archivePath)
{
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
    return environment;
}
