#pragma once

#include "localapp.h"

#include <QStringList>

// An app that is a program of its own, or that names the runtime it runs on.
class ExecutableApp : public LocalApp
{
    Q_OBJECT

public:
    ExecutableApp(const QDir &dir, QString sourcePath, bool developmentApp, QObject *parent);

    // True when the manifest's app object holds runtime or executable.
    static bool matches(const QHash<QString, QVariant> &app);

    // The manifest's runtime, "executable" when only an executable is named; empty until
    // loadAttributes() has run.
    QString runtime() const override;
    // Base attributes, then runtime, executable and arguments; a non-empty runtime or
    // executable is required.
    bool loadAttributes(QHash<QString, QVariant> app) override;

    QString executable() const;
    QStringList arguments() const;

private:
    QString m_runtime;
    QString m_executable;
    QStringList m_arguments;
};
