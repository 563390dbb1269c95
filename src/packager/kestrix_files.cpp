#include "kestrix.h"

#include "ciphersettings.h"
#include "encryptedformat.h"
#include "interruption.h"
#include "progress.h"
#include "userpaths.h"

#include <QDebug>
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

// Where a file really is: what a failed system call is about (a full disk in the scratch
// directory is full there).
QString absolutePath(const QFile &file)
{
    return QFileInfo(file).absoluteFilePath();
}

// Throws the failure `message`, with the interruption's text after it when an interruption
// stopped the work.
[[noreturn]] void throwFailure(const QString &message)
{
    if (Interruption::isRequested())
        throw Kestrix::PackagingException(message + QStringLiteral(": ") + Interruption::message());
    throw Kestrix::PackagingException(message);
}

// The file a source stands for: a source in a working copy or an unpacked package is named
// as the user's file, whose content the message is about.
QString sourceName(const QFile &file)
{
    return UserPaths::apply(absolutePath(file));
}

// Says on the warning channel why converting `source` into `destination` failed: the
// system's reason for a write or read that failed (a full disk), or, when decrypting, what
// makes the source no encrypted file. The error text itself stays as short as it is.
void warnWhyConversionFailed(const QFile &source, QFile &destination, bool decrypting)
{
    // An interrupted conversion says so in its error text; the files are not at fault.
    if (Interruption::isRequested())
        return;
    QString why;
    // A flush that wrote part of the buffer left no reason; the next attempt fails with it.
    if (destination.error() != QFileDevice::NoError && destination.bytesToWrite() > 0)
        destination.flush();
    if (destination.error() != QFileDevice::NoError) {
        why = QStringLiteral("Could not write %1: %2")
                  .arg(absolutePath(destination), destination.errorString());
    } else if (source.error() != QFileDevice::NoError) {
        why = QStringLiteral("Could not read %1: %2")
                  .arg(absolutePath(source), source.errorString());
    } else if (decrypting) {
        why = notEncryptedText(sourceName(source), source.size(), false);
    }
    if (!why.isEmpty())
        qWarning().noquote() << why;
}

// Says on the warning channel why `file` could not be opened.
void warnWhyNotOpened(const QFile &file)
{
    qWarning().noquote()
        << QStringLiteral("Could not open %1: %2").arg(absolutePath(file), file.errorString());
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
        warnWhyNotOpened(source);
        throw PackagingException(
            QString("Could not open source file %1 to encrypt.").arg(sourceName(source)));
    }
    if (!destination.isOpen() && !destination.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        warnWhyNotOpened(destination);
        throw PackagingException(QString("Could not open destination file %1 to encrypt.")
                                     .arg(absolutePath(destination)));
    }

    // The file is only reported written once its buffered tail has reached the system too:
    // a full disk often shows only when the last bytes are flushed. A large file stops
    // between two of its chunks when the run is interrupted.
    const Progress::PhaseScope phase(Progress::Encrypting);
    const Progress::Step step(source.size() - source.pos());
    if (!encryptDevice(&source, &destination, settings.iv, settings.key, countChunk)
        || !destination.flush()) {
        warnWhyConversionFailed(source, destination, false);
        throwFailure(QString("Could not encrypt file %1").arg(sourceName(source)));
    }
    return true;
}

bool Kestrix::decryptFile(QFile &source, QFile &destination)
{
    const CipherSettings settings = loadCipherSettings();

    if (!source.isOpen() && !source.open(QIODevice::ReadOnly)) {
        warnWhyNotOpened(source);
        throw PackagingException(
            QString("Could not open source file %1 to decrypt.").arg(sourceName(source)));
    }
    if (!destination.isOpen() && !destination.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        warnWhyNotOpened(destination);
        // "destination %1 file", the path before "file", and "Could not decrypt %1" without
        // the "file" of its encrypting twin: the wording is part of the program's published
        // messages and is matched exactly, so it stays as it is.
        throw PackagingException(QString("Could not open destination %1 file to decrypt.")
                                     .arg(absolutePath(destination)));
    }

    const Progress::Step step(source.size() - source.pos());
    if (!decryptDevice(&source, &destination, settings.iv, settings.key, countChunk)
        || !destination.flush()) {
        warnWhyConversionFailed(source, destination, true);
        throwFailure(QString("Could not decrypt %1").arg(sourceName(source)));
    }
    return true;
}

void Kestrix::encryptArchive(QFile &archive, QFile &package)
{
    const auto closeBoth = [&archive, &package] {
        archive.close();
        package.close();
    };
    try {
        encryptFile(archive, package);
    } catch (...) {
        // Whatever was written stays for the caller, who removes it.
        closeBoth();
        throw;
    }
    // encryptFile flushed the file; what the system reports on closing it is the last chance
    // to hear of a failed write.
    closeBoth();
    if (package.error() != QFileDevice::NoError) {
        throw PackagingException(QStringLiteral("Could not finish writing %1: %2")
                                     .arg(absolutePath(package), package.errorString()));
    }
}

void Kestrix::requireCipherSettings()
{
    loadCipherSettings();
}
