#pragma once

// App directories as users make them, for every test that packages one; Qt Core only.

#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// The manifest of a Python app for the "pythonqt" runtime.
inline QByteArray pythonManifest(const QByteArray &title = "Cube Pong")
{
    return "{\"app\": {\"title\": \"" + title
           + "\", \"appModule\": \"pong\", \"appClass\": \"Pong\", \"soundsPath\": \"sounds\"}}";
}

// The manifest of a JavaScript app run by a script runtime.
inline QByteArray javaScriptManifest()
{
    return "{\"app\": {\"title\": \"Cube Clock\", \"language\": \"javascript\","
           " \"runtime\": \"qtscript\", \"executable\": \"main.js\"}}";
}

// Creates root/name with the manifest and the given files, each holding its own relative
// path as content. Answers the app directory's absolute path, empty when a file could not be
// written.
inline QString makeApp(const QString &root, const QString &name, const QByteArray &manifest,
                       const QStringList &files)
{
    const QString dir = QDir(root).absoluteFilePath(name);
    if (!QDir().mkpath(dir) || !writeFile(dir + QStringLiteral("/manifest.json"), manifest))
        return QString();
    for (const QString &file : files) {
        if (!writeFile(dir + QLatin1Char('/') + file, file.toUtf8() + "\n"))
            return QString();
    }
    return dir;
}

// A Python app: main.py, lib/util.py and a sound.
inline QString makePythonApp(const QString &root, const QString &name)
{
    return makeApp(root, name, pythonManifest(),
                   {QStringLiteral("main.py"), QStringLiteral("lib/util.py"),
                    QStringLiteral("sounds/beep.wav")});
}

// The files of makePythonApp(root, name) below root, sorted; with `encrypted`, the sources
// as their .epy.
inline QStringList pythonAppFiles(const QString &name, bool encrypted)
{
    const QString source = encrypted ? QStringLiteral(".epy") : QStringLiteral(".py");
    return {name + QStringLiteral("/lib/util") + source, name + QStringLiteral("/main") + source,
            name + QStringLiteral("/manifest.json"), name + QStringLiteral("/sounds/beep.wav")};
}

inline QString makeJavaScriptApp(const QString &root, const QString &name)
{
    return makeApp(root, name, javaScriptManifest(), {QStringLiteral("main.js")});
}

// An app whose copy can never succeed: it holds a link back to its own directory.
inline QString makeUncopyableApp(const QString &root, const QString &name)
{
    const QString dir = makeJavaScriptApp(root, name);
    if (dir.isEmpty() || !QFile::link(dir, dir + QStringLiteral("/loop")))
        return QString();
    return dir;
}

// An app whose packaging takes a while: a JavaScript app with a large sound file of
// `mebibytes` MiB, which zip stores as it is, so that every phase takes its share.
inline QString makeLargeApp(const QString &root, const QString &name, int mebibytes = 256)
{
    const QString dir = makeJavaScriptApp(root, name);
    if (dir.isEmpty()
        || !writeLargeFile(dir + QStringLiteral("/sounds/theme.mp3"), mebibytes, 7))
        return QString();
    return dir;
}
