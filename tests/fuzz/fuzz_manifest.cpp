// Loads an app whose manifest.json holds arbitrary bytes, through the app factory and the
// engine's language probe. The manifest is data: nothing may crash, and no exception of the
// app model may escape the factory.
#include "appfactory.h"
#include "kestrix.h"
#include "localapp.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

static void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(dropMessages);
    static QTemporaryDir workDir;
    const QString appPath = QDir(workDir.path()).filePath("app");
    QDir().mkpath(appPath);
    QFile manifest(QDir(appPath).filePath("manifest.json"));
    if (!manifest.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    manifest.write(reinterpret_cast<const char *>(data), qint64(size));
    manifest.close();

    Kestrix::appLanguage(QDir(appPath));
    LocalApp *app = AppFactory::createApp(QDir(appPath), QString(), false, nullptr);
    delete app;
    LocalApp *devApp = AppFactory::createApp(QDir(appPath), QString(), true, nullptr);
    delete devApp;
    return 0;
}
