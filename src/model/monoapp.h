#pragma once

#include "localapp.h"

// An app that runs as a .NET assembly on the Mono runtime.
class MonoApp : public LocalApp
{
    Q_OBJECT

public:
    MonoApp(const QDir &dir, QString sourcePath, bool developmentApp, QObject *parent);

    // True when the manifest's app object holds assembly.
    static bool matches(const QHash<QString, QVariant> &app);

    // Always "mono".
    QString runtime() const override;
    // Base attributes, then the required assembly.
    bool loadAttributes(QHash<QString, QVariant> app) override;

    QString assembly() const;

private:
    QString m_assembly;
};
