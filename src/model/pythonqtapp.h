#pragma once

#include "localapp.h"

// An app written in Python on the Qt bindings of the runtime: the manifest names its module
// and class.
class PythonQtApp : public LocalApp
{
    Q_OBJECT

public:
    PythonQtApp(const QDir &dir, QString sourcePath, bool developmentApp, QObject *parent);

    // True when the manifest's app object holds both appModule and appClass.
    static bool matches(const QHash<QString, QVariant> &app);

    // Always "pythonqt".
    QString runtime() const override;
    // Base attributes, then the required appModule and appClass.
    bool loadAttributes(QHash<QString, QVariant> app) override;

    QString appModule() const;
    QString appClass() const;

private:
    QString m_appModule;
    QString m_appClass;
};
