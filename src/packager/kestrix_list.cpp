#include "kestrix.h"

#include "ciphersettings.h"
#include "decryptedfile.h"
#include "interruption.h"

#include <QFileInfo>

QVector<ZipEntryNames::Entry> Kestrix::listPackage(const QString &packagePath)
{
    if (Interruption::isRequested())
        throw PackagingException(Interruption::message());
    CipherSettings settings;
    QString settingsError;
    if (!settings.load(&settingsError))
        throw PackagingException(settingsError);

    // The package is decrypted where it is read and nowhere else: the zip directory at its
    // end is all a listing needs, whatever the size of the package.
    const QString path = QFileInfo(packagePath).absoluteFilePath();
    DecryptedFile archive(path, settings.iv, settings.key, DecryptedFile::Padding::Whole);
    if (!archive.open(QIODevice::ReadOnly)) {
        throw PackagingException(
            QStringLiteral("Could not list %1: %2").arg(path, archive.errorString()));
    }
    QVector<ZipEntryNames::Entry> entries;
    const ZipEntryNames::Result result = ZipEntryNames::check(archive, &entries);
    if (result.verdict == ZipEntryNames::Unread) {
        throw PackagingException(QStringLiteral("Could not list %1: it decrypts, but its zip "
                                                 "directory is damaged or missing (%2)")
                                     .arg(path, result.problem));
    }
    return entries;
}
