#pragma once

// Small helpers that lay out app directories for the application-shell tests.

#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace AppFixture {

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

// Creates root/name with the manifest and a few sources: main.py and lib/util.py for a Python
// app, main.js otherwise. Every source holds its own relative path as content. Answers the
// app directory's absolute path.
inline QString makeApp(const QString &root, const QString &name, const QByteArray &manifest,
                       const QStringList &sources)
{
    const QString dir = QDir(root).absoluteFilePath(name);
    QDir().mkpath(dir);
    writeFile(dir + "/manifest.json", manifest);
    for (const QString &source : sources)
        writeFile(dir + '/' + source, source.toUtf8() + "\n");
    return dir;
}

inline QString makePythonApp(const QString &root, const QString &name)
{
    return makeApp(root, name, pythonManifest(),
                   QStringList() << "main.py" << "lib/util.py" << "sounds/beep.wav");
}

// The files of makePythonApp(root, name) below root, sorted; with `encrypted`, the sources
// as their .epy.
inline QStringList pythonAppFiles(const QString &name, bool encrypted)
{
    const QString source = encrypted ? ".epy" : ".py";
    return QStringList() << name + "/lib/util" + source << name + "/main" + source
                         << name + "/manifest.json" << name + "/sounds/beep.wav";
}

inline QString makeJavaScriptApp(const QString &root, const QString &name)
{
    return makeApp(root, name, javaScriptManifest(), QStringList() << "main.js");
}

// An app whose copy can never succeed: it holds a link back to its own directory.
inline QString makeUncopyableApp(const QString &root, const QString &name)
{
    const QString dir = makeJavaScriptApp(root, name);
    QFile::link(dir, dir + "/loop");
    return dir;
}

// Every file below dir, as paths relative to it, sorted.
inline QStringList filesBelow(const QString &dir)
{
    QStringList result;
    const QDir base(dir);
    QStringList pending{dir};
    while (!pending.isEmpty()) {
        const QDir current(pending.takeFirst());
        const QFileInfoList entries = current.entryInfoList(
            QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : entries) {
            if (entry.isDir() && !entry.isSymLink())
                pending << entry.absoluteFilePath();
            else
                result << base.relativeFilePath(entry.absoluteFilePath());
        }
    }
    result.sort();
    return result;
}

} // namespace AppFixture
