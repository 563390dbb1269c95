#include "devoencryptpackagingtask.h"

#include "kestrix.h"

#include <QFile>
#include <QFileInfo>

DevoEncryptPackagingTask::DevoEncryptPackagingTask()
    : PackagingTask()
    , packager(new Kestrix(nullptr))
{
}

DevoEncryptPackagingTask::~DevoEncryptPackagingTask()
{
    delete packager;
}

void DevoEncryptPackagingTask::run()
{
    const QString output = outputPath();
    QFile destination(output);
    QFile source(inputPath());

    // The encryption step of the batch too.
    try {
        packager->encryptArchive(source, destination);
    } catch (const VellException &exception) {
        // Whatever was written before the failure stays where it is.
        fail(EncryptFailed, QStringLiteral("Error: %1").arg(exception.message()));
        return;
    }
    emit done(output);
}

QString DevoEncryptPackagingTask::outputPath() const
{
    const QFileInfo input(inputPath());
    // Named after the app folder's whole name, as the batch names it: "my.game.zip" gives
    // "my.game.vellapp".
    return input.absolutePath() + QLatin1Char('/') + input.completeBaseName()
        + QStringLiteral(".vellapp");
}
