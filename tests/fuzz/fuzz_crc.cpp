// Checks the checksum trailer of arbitrary files, and the CRC of arbitrary data.
#include "assetchecksum.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

static void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(dropMessages);
    // One directory serves every call in the process, so files left in it carry over to the next
    // input.
    static QTemporaryDir workDir;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    bool ok = false;
    const quint32 crc = calculateCrc(&buffer, &ok);
    // Fewer than four bytes must give a CRC of 0: a 3-byte input with any other result aborts.
    if (size < 4 && crc != 0)
        abort();

    const QString path = QDir(workDir.path()).filePath("asset.png");
    const QString scratch = QDir(workDir.path()).filePath("scratch");
    QDir().mkpath(scratch);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(bytes);
    // Closing flushes the buffered bytes, so the check, given only a path, reads the whole input
    // from disk.
    file.close();
    verifyFileCrc(path, scratch);
    // The file under check is never changed.
    QFile check(path);
    check.open(QIODevice::ReadOnly);
    if (check.readAll() != bytes)
        abort();
    // Clears any file of this name from scratch before the next input; having none to remove is
    // fine.
    QFile::remove(QDir(scratch).filePath("asset.png"));
    return 0;
}
