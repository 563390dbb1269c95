// Feeds arbitrary text to the JSON reader, whole through decode() and in pieces through
// parse(): the first input byte chooses where the text is cut.
#include "jsonreader.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

static void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(dropMessages);
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    JsonReader::decode(text);

    if (size < 1)
        return 0;
    const int pieceLength = 1 + data[0] % 16;
    JsonReader reader;
    for (int at = 1; at < text.size(); at += pieceLength)
        reader.parse(text.mid(at, pieceLength));
    return 0;
}
