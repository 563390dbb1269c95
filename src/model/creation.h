#pragma once

#include "localapp.h"

#include <QPointer>

// An app made from a template app, which its manifest names in creationTemplate. While a
// template app is attached, a creation runs from the template's directory and answers its
// runtime, identifier, instructions and assets; without one it is not ready.
class Creation : public LocalApp
{
    Q_OBJECT
    Q_PROPERTY(QString template READ creationTemplate)

public:
    // A creation is a development app that lives in its own directory.
    Creation(const QDir &dir, QObject *parent);

    // True when the manifest's app object holds creationType.
    static bool matches(const QHash<QString, QVariant> &app);

    // Attaches the template app, or detaches it with nullptr; emits appDataChanged() when
    // the attached app changes. A template app that is destroyed detaches itself, which is
    // a change too. A template that is this creation, or a creation whose own chain of
    // templates leads back to it, is refused: the call answers false and nothing changes.
    bool setTemplateApp(LocalApp *templateApp);
    LocalApp *templateApp() const;

    QString creationType() const;
    // The template the creation is made from; the template property.
    QString creationTemplate() const;

    QString kind() const override;
    QString instructionsHTML() const override;
    QString runtime() const override;
    // True exactly when a template app is attached.
    bool isReady() const override;
    // The manifest's writable (true unless loaded otherwise).
    bool isEditable() const override;
    // The manifest's cloneable (true unless loaded otherwise).
    bool isCloneable() const override;
    quint32 appID() const override;
    // The template app's directory, else the creation's own.
    QDir directory() const override;
    // The creation's own directory, always.
    QDir ownDirectory() const override;
    QString instructionsPath() const override;
    QString assetNote() const override;
    qint64 assetTotal() const override;
    qint32 assetNumber() const override;
    QList<AudioAsset> sounds() const override;
    // Base attributes, then the required creationType and creationTemplate, then cloneable
    // and writable when given.
    bool loadAttributes(QHash<QString, QVariant> app) override;

private:
    QString m_creationType;
    QString m_creationTemplate;
    bool m_cloneable = true;
    bool m_writable = true;
    QPointer<LocalApp> m_templateApp;
    QMetaObject::Connection m_templateDestroyed;
};
