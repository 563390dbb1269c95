#include "assetchecksum.h"

#include "chunksource.h"
#include "cipherpaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

quint32 calculateCrc(QIODevice *device, bool *ok)
{
    ChunkSource input(device);
    quint32 crc = 0xFFFFFFFFu;
    qint64 words = 0;
    ChunkSource::FillResult result = ChunkSource::FillResult::Full;
    do {
        result = input.fill();
        const qint64 whole = input.held() / 4;
        crc = CipherPaths::crcWords(crc, input.data(), std::size_t(whole));
        words += whole;
        input.consume(whole * 4);
    } while (result == ChunkSource::FillResult::Full);

    // Bytes after the last whole word were never part of a word: put them back, where a
    // word-by-word reader would have left them.
    input.unread();
    const bool atEnd = device->atEnd();
    if (!atEnd)
        qDebug() << "error: CRC data was not 4-byte aligned.";
    if (ok)
        *ok = result != ChunkSource::FillResult::Error && atEnd;
    // Content shorter than one word has the checksum 0, not the register's start value.
    return words > 0 ? crc : 0;
}

bool verifyFileCrc(const QString &path, const QString &scratchDir)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;

    const QString copyPath = QDir(scratchDir).absoluteFilePath(QFileInfo(path).fileName());
    if (!file.copy(copyPath)) {
        qDebug() << "Could not make temp copy:" << copyPath;
        return false;
    }

    QFile copy(copyPath);
    if (!copy.open(QIODevice::ReadWrite)) {
        qDebug() << "Could not open temp file";
        return false;
    }
    if (!copy.resize(copy.size() - 4)) {
        qDebug() << "Could not resize file";
        return false;
    }
    bool ok = false;
    const quint32 calculated = calculateCrc(&copy, &ok);
    if (!ok) {
        qDebug() << "Could not calculate crc";
        return false;
    }

    quint32 stored = 0;
    QFile original(path);
    if (original.open(QIODevice::ReadOnly) && original.seek(original.size() - 4)) {
        const QByteArray trailer = original.read(4);
        for (int i = trailer.size() - 1; i >= 0; --i)
            stored = (stored << 8) | quint8(trailer[i]);
    }
    return calculated == stored;
}
