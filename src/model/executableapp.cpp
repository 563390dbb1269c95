/*
 * Reads the attributes of an app that is started as a program or through a named runtime, and
 * makes sure that runtime() has an answer after a successful load.
 */
#include "executableapp.h"

ExecutableApp::ExecutableApp(const QDir &dir, QString sourcePath, bool developmentApp,
                             QObject *parent)
    : LocalApp(dir, sourcePath, developmentApp, parent)
{
}

bool ExecutableApp::matches(const QHash<QString, QVariant> &app)
{
    // Only the presence of a key counts here, so "runtime": "" matches and is turned down later by
    // loadAttributes().
    return app.contains(QStringLiteral("runtime")) || app.contains(QStringLiteral("executable"));
}

QString ExecutableApp::runtime() const
{
    return m_runtime;
}

bool ExecutableApp::loadAttributes(QHash<QString, QVariant> app)
{
    if (!LocalApp::loadAttributes(app))
        return false;

    const QString runtimeKey = QStringLiteral("runtime");
    const QString executableKey = QStringLiteral("executable");
    const QString argumentsKey = QStringLiteral("arguments");
    if (app.contains(runtimeKey))
        m_runtime = app.value(runtimeKey).toString();
    if (app.contains(executableKey))
        m_executable = app.value(executableKey).toString();
    // toStringList() turns a single text into a list of one argument.
    if (app.contains(argumentsKey))
        m_arguments = app.value(argumentsKey).toStringList();

    // An empty text counts as missing: "runtime": "" is no runtime.
    if (m_runtime.isEmpty()) {
        if (m_executable.isEmpty()) {
            setError(3, QStringLiteral("Missing required %1 or %2 attribute")
                            .arg(runtimeKey, executableKey));
            return false;
        }
        // With only "executable": "run" given, runtime() answers "executable" and executable()
        // answers "run". A runtime that was given is kept, even next to an executable.
        m_runtime = QStringLiteral("executable");
    }
    return true;
}

QString ExecutableApp::executable() const
{
    return m_executable;
}

QStringList ExecutableApp::arguments() const
{
    return m_arguments;
}
