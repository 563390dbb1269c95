/*
 * Matches an app object by its server member and reads that member after the base attributes. When
 * only server is missing, loading answers false although the base fields already hold the new
 * values.
 */
#include "networkapp.h"

NetworkApp::NetworkApp(const QDir &dir, QString sourcePath, bool developmentApp,
                       QObject *parent)
    : LocalApp(dir, sourcePath, developmentApp, parent)
{
}

bool NetworkApp::matches(const QHash<QString, QVariant> &app)
{
    return app.contains(QStringLiteral("server"));
}

QString NetworkApp::runtime() const
{
    return QStringLiteral("network");
}

bool NetworkApp::loadAttributes(QHash<QString, QVariant> app)
{
    if (!LocalApp::loadAttributes(app))
        return false;

    return readRequiredAttribute(app, QStringLiteral("server"), m_server);
}

QString NetworkApp::server() const
{
    return m_server;
}
