// The listing of a package of 100,000 entries, side by side with Info-ZIP's `unzip -Z1` on
// the same archive decrypted: `kestrix -list` decrypts the package's zip directory in
// memory, reads every entry and prints every line, where unzip reads the plain archive and
// prints the names alone. Both run as the processes users start, timed in wall-clock time.

#include "encryptedformat.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int Entries = 100000;

const quint32 Key[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
const quint32 Iv[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};

void le16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void le32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// A zip archive of `Entries` empty files stored in 100 folders, laid out as zip writers lay
// it out, with the Unix mode and time of each entry.
QByteArray manyEntries()
{
    QByteArray archive;
    QByteArray directory;
    for (int i = 0; i < Entries; ++i) {
        const QByteArray name =
            QStringLiteral("app/d%1/file%2.txt").arg(i / 1000, 3, 10, QLatin1Char('0')).arg(i).toUtf8();
        const quint32 offset = quint32(archive.size());
        le32(archive, 0x04034b50);
        le16(archive, 10);
        le16(archive, 0x0800);
        le16(archive, 0);
        le32(archive, 0x5a8c6000);
        le32(archive, 0);
        le32(archive, 0);
        le32(archive, 0);
        le16(archive, quint16(name.size()));
        le16(archive, 0);
        archive.append(name);

        le32(directory, 0x02014b50);
        le16(directory, 0x031e);
        le16(directory, 10);
        le16(directory, 0x0800);
        le16(directory, 0);
        le32(directory, 0x5a8c6000);
        le32(directory, 0);
        le32(directory, 0);
        le32(directory, 0);
        le16(directory, quint16(name.size()));
        le16(directory, 9);
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le32(directory, quint32(0100644) << 16);
        le32(directory, offset);
        directory.append(name);
        le16(directory, 0x5455);
        le16(directory, 5);
        directory.append(char(1));
        le32(directory, 1767225600u);
    }
    const quint32 directoryOffset = quint32(archive.size());
    archive.append(directory);
    // More than 65535 entries: the end record's counts are all ones, and the zip64 end
    // record before it holds them.
    const quint64 zip64End = quint64(archive.size());
    QByteArray zip64;
    le32(zip64, 0x06064b50);
    QByteArray size(8, '\0');
    qToLittleEndian(quint64(44), size.data());
    zip64.append(size);
    le16(zip64, 0x031e);
    le16(zip64, 45);
    le32(zip64, 0);
    le32(zip64, 0);
    QByteArray wide(8, '\0');
    qToLittleEndian(quint64(Entries), wide.data());
    zip64.append(wide).append(wide);
    qToLittleEndian(quint64(directory.size()), wide.data());
    zip64.append(wide);
    qToLittleEndian(quint64(directoryOffset), wide.data());
    zip64.append(wide);
    le32(zip64, 0x07064b50);
    le32(zip64, 0);
    qToLittleEndian(zip64End, wide.data());
    zip64.append(wide);
    le32(zip64, 1);
    archive.append(zip64);
    le32(archive, 0x06054b50);
    le16(archive, 0);
    le16(archive, 0);
    le16(archive, 0xffff);
    le16(archive, 0xffff);
    le32(archive, quint32(directory.size()));
    le32(archive, directoryOffset);
    le16(archive, 0);
    return archive;
}

// The plain archive and the package made from it, written once.
struct Files
{
    QTemporaryDir dir;
    QString plain;
    QString package;

    Files()
    {
        plain = dir.filePath(QStringLiteral("many.zip"));
        package = dir.filePath(QStringLiteral("many.vellapp"));
        QFile plainFile(plain);
        QFile packageFile(package);
        if (!plainFile.open(QIODevice::ReadWrite) || plainFile.write(manyEntries()) < 0
            || !plainFile.seek(0) || !packageFile.open(QIODevice::WriteOnly)
            || !encryptDevice(&plainFile, &packageFile, Iv, Key)) {
            std::fprintf(stderr, "could not write the archives\n");
        }
    }
};

const Files &files()
{
    static const Files made;
    return made;
}

// Runs `program` with `arguments` and its output thrown away; false unless it exited with 0.
bool runQuietly(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

QString hexWords(const quint32 words[4])
{
    QString text;
    for (int i = 0; i < 4; ++i)
        text += QStringLiteral("%1").arg(words[i], 8, 16, QLatin1Char('0'));
    return text;
}

void listPackageBench(benchmark::State &state)
{
    const QString package = files().package;
    const QString kestrix = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrix");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KESTRIX_CIPHER_KEY"), hexWords(Key));
    environment.insert(QStringLiteral("KESTRIX_CIPHER_IV"), hexWords(Iv));
    for (auto _ : state) {
        if (!runQuietly(kestrix, {QStringLiteral("-list"), package}, environment)) {
            state.SkipWithError("kestrix -list did not list the package");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * Entries);
}

void unzipNamesBench(benchmark::State &state)
{
    const QString plain = files().plain;
    const QString unzip = QCoreApplication::applicationDirPath() + QStringLiteral("/unzip");
    for (auto _ : state) {
        if (!runQuietly(unzip, {QStringLiteral("-Z1"), plain})) {
            state.SkipWithError("unzip -Z1 did not run");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * Entries);
}

} // namespace

BENCHMARK(listPackageBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unzipNamesBench)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
