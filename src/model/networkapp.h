#pragma once

#include "localapp.h"

// An app that plays against a server.
class NetworkApp : public LocalApp
{
    Q_OBJECT

public:
    NetworkApp(const QDir &dir, QString sourcePath, bool developmentApp, QObject *parent);

    // True when the manifest's app object holds server, whatever its value.
    static bool matches(const QHash<QString, QVariant> &app);

    // Always "network".
    QString runtime() const override;
    // Base attributes, then the required server.
    bool loadAttributes(QHash<QString, QVariant> app) override;

    QString server() const;

private:
    QString m_server;
};
