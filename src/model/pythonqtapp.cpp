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

    const QString moduleKey = QStringLiteral("appModule");
    if (!app.contains(moduleKey)) {
        setError(3, QStringLiteral("Missing required attribute %1").arg(moduleKey));
        return false;
    }
    m_appModule = app.value(moduleKey).toString();

    const QString classKey = QStringLiteral("appClass");
    if (!app.contains(classKey)) {
        setError(3, QStringLiteral("Missing required attribute %1").arg(classKey));
        return false;
    }
    m_appClass = app.value(classKey).toString();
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
