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

    const QString key = QStringLiteral("server");
    if (!app.contains(key)) {
        setError(3, QStringLiteral("Missing required attribute %1").arg(key));
        return false;
    }
    m_server = app.value(key).toString();
    return true;
}

QString NetworkApp::server() const
{
    return m_server;
}
