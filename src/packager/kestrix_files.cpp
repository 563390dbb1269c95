#include "kestrix.h"

#include "ciphersettings.h"
#include "encryptedformat.h"
#include "interruption.h"
#include "progress.h"

#include <QFileInfo>

namespace {

// The key and IV for both directions. They are loaded before either file is touched, so a
// missing or malformed setting leaves the destination as it was. An interrupted run touches
// no further file either.
CipherSettings loadCipherSettings()
{
    if (Interruption::isRequested())
        throw Kestrix::PackagingException(Interruption::message());
    CipherSettings settings;
    QString message;
    if (!settings.load(&message))
        throw Kestrix::PackagingException(message);
    return settings;
}

QString absolutePath(const QFile &file)
{
    return QFileInfo(file).absoluteFilePath();
}

// Counts every chunk for the progress shown to the user and stops the cipher at the next
// chunk once the run is interrupted, so that even a large package stops at once.
bool countChunk(qint64 bytes)
{
    Progress::advance(bytes);
    return !Interruption::isRequested();
}

} // namespace

bool Kestrix::encryptFile(QFile &source, QFile &destination)
{
    const CipherSettings settings = loadCipherSettings();

    if (!source.isOpen() && !source.open(QIODevice::ReadOnly)) {
        throw PackagingException(
            QString("Could not open source file %1 to encrypt.").arg(absolutePath(source)));
    }
    if (!destination.isOpen() && !destination.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw PackagingException(QString("Could not open destination file %1 to encrypt.")
                                     .arg(absolutePath(destination)));
    }

    // The file is only reported written once its buffered tail has reached the system too:
    // a full disk often shows only when the last bytes are flushed.
    const Progress::PhaseScope phase(Progress::Encrypting);
    const Progress::Step step(source.size() - source.pos());
    if (!encryptDevice(&source, &destination, settings.iv, settings.key, countChunk)
        || !destination.flush()) {
        if (Interruption::isRequested()) {
            throw PackagingException(QStringLiteral("Could not encrypt file %1: %2")
                                         .arg(absolutePath(source), Interruption::message()));
        }
        throw PackagingException(QString("Could not encrypt file %1").arg(absolutePath(source)));
    }
    return true;
}

bool Kestrix::decryptFile(QFile &source, QFile &destination)
{
    const CipherSettings settings = loadCipherSettings();

    if (!source.isOpen() && !source.open(QIODevice::ReadOnly)) {
        throw PackagingException(
            QString("Could not open source file %1 to decrypt.").arg(absolutePath(source)));
    }
    if (!destination.isOpen() && !destination.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // "destination %1 file", the path before "file", and "Could not decrypt %1" without
        // the "file" of its encrypting twin: the wording is part of the program's published
        // messages and is matched exactly, so it stays as it is.
        throw PackagingException(QString("Could not open destination %1 file to decrypt.")
                                     .arg(absolutePath(destination)));
    }

    const Progress::Step step(source.size() - source.pos());
    if (!decryptDevice(&source, &destination, settings.iv, settings.key, countChunk)
        || !destination.flush()) {
        if (Interruption::isRequested()) {
            throw PackagingException(QStringLiteral("Could not decrypt %1: %2")
                                         .arg(absolutePath(source), Interruption::message()));
        }
        throw PackagingException(QString("Could not decrypt %1").arg(absolutePath(source)));
    }
    return true;
}

void Kestrix::requireCipherSettings()
{
    loadCipherSettings();
}
