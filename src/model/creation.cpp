/*
 * Implements an app that borrows most of its answers from an attached template app.
 * setTemplateApp() is the only place that changes the link; the getters look at the guarded
 * pointer on each call, so attaching, detaching or destroying the template changes their answers
 * at once, and appDataChanged() tells listeners to ask again. A template may itself be a creation,
 * in which case a question travels down the chain.
 */
#include "creation.h"

#include <QSet>

// The empty source path makes the app a non-temporary one, so LocalApp's destructor leaves its
// directory on disk.
Creation::Creation(const QDir &dir, QObject *parent)
    : LocalApp(dir, QString(), true, parent)
{
}

bool Creation::matches(const QHash<QString, QVariant> &app)
{
    return app.contains(QStringLiteral("creationType"));
}

bool Creation::setTemplateApp(LocalApp *templateApp)
{
    // A creation made from itself, directly or through other creations, would ask itself
    // for its runtime and directory for ever: such a template is refused.
    QSet<const LocalApp *> seen;
    // If B already has A as its template, A.setTemplateApp(B) visits B, then A, and is refused.
    // For nullptr the loop does not run, so detaching gets through. The set ends the walk if the
    // links ever repeat without reaching this object.
    for (const LocalApp *link = templateApp; link != nullptr && !seen.contains(link);) {
        if (link == this)
            return false;
        seen.insert(link);
        const auto *creation = qobject_cast<const Creation *>(link);
        link = creation ? creation->templateApp() : nullptr;
    }

    if (m_templateApp.data() == templateApp)
        return true;
    // Without this, the later destruction of a replaced template would still announce a change
    // here.
    disconnect(m_templateDestroyed);
    m_templateApp = templateApp;
    if (templateApp) {
        // By the time destroyed() arrives the guarded pointer is already null, so every
        // answer has fallen back to the creation's own.
        m_templateDestroyed = connect(templateApp, &QObject::destroyed, this,
                                      [this]() { emit appDataChanged(); });
    }
    emit appDataChanged();
    return true;
}

LocalApp *Creation::templateApp() const
{
    return m_templateApp.data();
}

QString Creation::creationType() const
{
    return m_creationType;
}

QString Creation::creationTemplate() const
{
    return m_creationTemplate;
}

QString Creation::kind() const
{
    return QStringLiteral("creation");
}

QString Creation::instructionsHTML() const
{
    return m_templateApp ? m_templateApp->instructionsHTML() : QString();
}

QString Creation::runtime() const
{
    return m_templateApp ? m_templateApp->runtime() : QString();
}

bool Creation::isReady() const
{
    return !m_templateApp.isNull();
}

bool Creation::isEditable() const
{
    // LocalApp's setters for title, description and counts ask this method, so "writable": false
    // turns them into calls without effect.
    return m_writable;
}

bool Creation::isCloneable() const
{
    return m_cloneable;
}

quint32 Creation::appID() const
{
    // Without a template the answer is 0, not the number that LocalApp assigned to this creation.
    return m_templateApp ? m_templateApp->appID() : 0;
}

QDir Creation::directory() const
{
    return m_templateApp ? m_templateApp->directory() : LocalApp::directory();
}

QDir Creation::ownDirectory() const
{
    return LocalApp::directory();
}

QString Creation::instructionsPath() const
{
    return m_templateApp ? m_templateApp->instructionsPath() : QString();
}

QString Creation::assetNote() const
{
    return m_templateApp ? m_templateApp->assetNote() : LocalApp::assetNote();
}

qint64 Creation::assetTotal() const
{
    return m_templateApp ? m_templateApp->assetTotal() : LocalApp::assetTotal();
}

qint32 Creation::assetNumber() const
{
    return m_templateApp ? m_templateApp->assetNumber() : LocalApp::assetNumber();
}

QList<AudioAsset> Creation::sounds() const
{
    return m_templateApp ? m_templateApp->sounds() : LocalApp::sounds();
}

bool Creation::loadAttributes(QHash<QString, QVariant> app)
{
    if (!LocalApp::loadAttributes(app))
        return false;

    // The || stops at the first missing attribute, so the error text names creationType when both
    // are absent.
    if (!readRequiredAttribute(app, QStringLiteral("creationType"), m_creationType)
        || !readRequiredAttribute(app, QStringLiteral("creationTemplate"), m_creationTemplate)) {
        return false;
    }

    const QString cloneableKey = QStringLiteral("cloneable");
    if (app.contains(cloneableKey))
        m_cloneable = app.value(cloneableKey).toBool();
    const QString writableKey = QStringLiteral("writable");
    if (app.contains(writableKey))
        m_writable = app.value(writableKey).toBool();
    return true;
}
