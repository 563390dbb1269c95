/*
 * Matches an app object that has both Python members, and loads them once the base attributes have
 * been read.
 */
#include "pythonqtapp.h"

PythonQtApp::PythonQtApp(const QDir &dir, QString sourcePath, bool developmentApp,
                         QObject *parent)
    : LocalApp(dir, sourcePath, developmentApp, parent)
{
}

bool PythonQtApp::matches(const QHash<QString, QVariant> &app)
{
    return app.contains(QStringLiteral("appModule")) && app.contains(QStringLiteral("appClass"));
}

QString PythonQtApp::runtime() const
{
    return QStringLiteral("pythonqt");
}

bool PythonQtApp::loadAttributes(QHash<QString, QVariant> app)
{
    if (!LocalApp::loadAttributes(app))
        return false;

    // The first missing member ends the reading, so the error names appModule when both are
    // absent; when only appClass is, m_appModule is already replaced.
    if (!readRequiredAttribute(app, QStringLiteral("appModule"), m_appModule)
        || !readRequiredAttribute(app, QStringLiteral("appClass"), m_appClass)) {
        return false;
    }
    return true;
}

QString PythonQtApp::appModule() const
{
    return m_appModule;
}

QString PythonQtApp::appClass() const
{
    return m_appClass;
}
