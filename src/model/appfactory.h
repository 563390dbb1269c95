#pragma once

#include <QDir>
#include <QObject>
#include <QString>

class LocalApp;

// Loads an app directory into an app of the right kind, chosen by the keys of the
// manifest's app object. Every failure gives no app and one warning; no exception of the
// app model leaves the factory.
class AppFactory
{
public:
    // dir: the app directory; sourcePath: the package file it was unpacked from, empty for
    // an app in its own directory; developmentApp: counts start at 0 and the identifier comes
    // from devAppID; parent: the new app's owner (may be null). The caller owns the result,
    // which is null on every failure.
    static LocalApp *createApp(const QDir &dir, const QString &sourcePath, bool developmentApp,
                               QObject *parent);

    // Why the last createApp() gave no app, naming the manifest and what is wrong with it
    // (the reader's error, the missing attribute, the member of the wrong type); empty after
    // one that gave an app. The same text follows the failure's warning on its own line.
    static QString lastError();
};
