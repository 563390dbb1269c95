/*
 * Adds one required attribute to the base loading: when LocalApp::loadAttributes() fails, assembly
 * is not looked at and m_assembly keeps its value. An app object is matched by the presence of
 * that same member.
 */
#include "monoapp.h"

MonoApp::MonoApp(const QDir &dir, QString sourcePath, bool developmentApp, QObject *parent)
    : LocalApp(dir, sourcePath, developmentApp, parent)
{
}

bool MonoApp::matches(const QHash<QString, QVariant> &app)
{
    return app.contains(QStringLiteral("assembly"));
}

QString MonoApp::runtime() const
{
    return QStringLiteral("mono");
}

bool MonoApp::loadAttributes(QHash<QString, QVariant> app)
{
    if (!LocalApp::loadAttributes(app))
        return false;

    return readRequiredAttribute(app, QStringLiteral("assembly"), m_assembly);
}

QString MonoApp::assembly() const
{
    return m_assembly;
}
