// Throughput of the encrypted-file format and the asset checksum on a 64 MiB in-memory
// buffer, side by side with OpenSSL's AES-128-CFB128 on the same data in the same run.
// Each cipher path the processor supports is measured, and decryption from file to file with
// the path the program picks; run with --benchmark_filter to pick,
// and with --benchmark_repetitions=5 for steadier medians. The ratios of the speed goals are
// printed at the end.

#include "assetchecksum.h"
#include "cipherpaths.h"
#include "encryptedformat.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int BufferSize = 64 * 1024 * 1024;

const quint32 Key[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
const quint32 Iv[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};

const QByteArray &plaintext()
{
    static const QByteArray data = [] {
        QByteArray bytes(BufferSize, '\0');
        QRandomGenerator random(1);
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), BufferSize / 4);
        return bytes;
    }();
    return data;
}

const QByteArray &ciphertext()
{
    static const QByteArray data = [] {
        QByteArray input = plaintext();
        QBuffer source(&input);
        source.open(QIODevice::ReadOnly);
        QByteArray output;
        QBuffer destination(&output);
        destination.open(QIODevice::WriteOnly);
        encryptDevice(&source, &destination, Iv, Key);
        return output;
    }();
    return data;
}

const char *pathName(CipherPaths::AesPath path)
{
    switch (path) {
    case CipherPaths::AesPath::Table:
        return "table";
    case CipherPaths::AesPath::AesNi:
        return "aes-ni";
    case CipherPaths::AesPath::Vaes:
        return "vaes";
    }
    return "?";
}

// Runs encryptDevice or decryptDevice over the whole input, writing over a destination
// that is already large enough, as a file being rewritten would be.
void runFormat(benchmark::State &state, bool encrypt)
{
    const auto path = CipherPaths::AesPath(state.range(0));
    if (!CipherPaths::isSupported(path)) {
        state.SkipWithError("this processor cannot run the path");
        return;
    }
    CipherPaths::forceAesPath(path);
    state.SetLabel(pathName(path));
    QByteArray input = encrypt ? plaintext() : ciphertext();
    QByteArray output(input.size() + 16, '\0');
    QBuffer source(&input);
    QBuffer destination(&output);
    source.open(QIODevice::ReadOnly);
    destination.open(QIODevice::ReadWrite);
    for (auto _ : state) {
        source.seek(0);
        destination.seek(0);
        const bool ok = encrypt ? encryptDevice(&source, &destination, Iv, Key)
                                : decryptDevice(&source, &destination, Iv, Key);
        if (!ok) {
            state.SkipWithError("the cipher failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    CipherPaths::useBestAesPath();
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

void encryptDeviceBench(benchmark::State &state)
{
    runFormat(state, true);
}

void decryptDeviceBench(benchmark::State &state)
{
    runFormat(state, false);
}

// decryptDevice from one file to another with the path the program picks, as the packager
// uses it: the figure a user sees, bound by the kernel's page-cache copies on top of the
// cipher. The files lie in the temporary directory (TMPDIR).
void decryptFileBench(benchmark::State &state)
{
    QTemporaryDir dir;
    QFile cipher(dir.filePath("cipher"));
    if (!dir.isValid() || !cipher.open(QIODevice::WriteOnly)
        || cipher.write(ciphertext()) != ciphertext().size() || !cipher.flush()) {
        state.SkipWithError("could not write the ciphertext file");
        return;
    }
    cipher.close();
    state.SetLabel(pathName(CipherPaths::aesPath()));
    for (auto _ : state) {
        QFile source(dir.filePath("cipher"));
        QFile destination(dir.filePath("plain"));
        if (!source.open(QIODevice::ReadOnly) || !destination.open(QIODevice::WriteOnly)
            || !decryptDevice(&source, &destination, Iv, Key) || !destination.flush()) {
            state.SkipWithError("the cipher failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

// OpenSSL's EVP AES-128-CFB128 over the same buffer, the tool a user would pick instead.
void openSslCfb(benchmark::State &state, bool encrypt)
{
    const QByteArray &input = encrypt ? plaintext() : ciphertext();
    QByteArray output(input.size() + 16, '\0');
    unsigned char key[16];
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(Key[i / 4] >> (24 - 8 * (i % 4)));
        iv[i] = static_cast<unsigned char>(Iv[i / 4] >> (8 * (i % 4)));
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    for (auto _ : state) {
        int written = 0;
        if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr, key, iv,
                              encrypt ? 1 : 0)
                != 1
            || EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char *>(output.data()),
                                &written,
                                reinterpret_cast<const unsigned char *>(input.constData()),
                                BufferSize)
                   != 1) {
            state.SkipWithError("OpenSSL failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetLabel("openssl");
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

void openSslEncryptBench(benchmark::State &state)
{
    openSslCfb(state, true);
}

void openSslDecryptBench(benchmark::State &state)
{
    openSslCfb(state, false);
}

void calculateCrcBench(benchmark::State &state)
{
    const auto path = CipherPaths::CrcPath(state.range(0));
    if (!CipherPaths::isSupported(path)) {
        state.SkipWithError("this processor cannot run the path");
        return;
    }
    CipherPaths::forceCrcPath(path);
    state.SetLabel(path == CipherPaths::CrcPath::Bitwise   ? "bitwise"
                   : path == CipherPaths::CrcPath::Slicing ? "slicing"
                                                           : "clmul");
    QByteArray input = plaintext();
    QBuffer source(&input);
    source.open(QIODevice::ReadOnly);
    for (auto _ : state) {
        source.seek(0);
        bool ok = false;
        benchmark::DoNotOptimize(calculateCrc(&source, &ok));
        if (!ok) {
            state.SkipWithError("the checksum failed");
            break;
        }
    }
    CipherPaths::useBestCrcPath();
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

void allAesPaths(benchmark::internal::Benchmark *bench)
{
    bench->Arg(int(CipherPaths::AesPath::Table));
    bench->Arg(int(CipherPaths::AesPath::AesNi));
    bench->Arg(int(CipherPaths::AesPath::Vaes));
}

} // namespace

BENCHMARK(openSslEncryptBench)->Unit(benchmark::kMillisecond);
BENCHMARK(encryptDeviceBench)->Apply(allAesPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(openSslDecryptBench)->Unit(benchmark::kMillisecond);
BENCHMARK(decryptDeviceBench)->Apply(allAesPaths)->Unit(benchmark::kMillisecond);
BENCHMARK(decryptFileBench)->Unit(benchmark::kMillisecond);
BENCHMARK(calculateCrcBench)
    ->Arg(int(CipherPaths::CrcPath::Bitwise))
    ->Arg(int(CipherPaths::CrcPath::Slicing))
    ->Arg(int(CipherPaths::CrcPath::Clmul))
    ->Unit(benchmark::kMillisecond)
    ;

namespace {

// Prints the usual table and remembers each run's throughput, so that the ratios of the
// goals can be printed from the same run at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter()
        : ConsoleReporter(OO_None)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const auto counter = run.counters.find("bytes_per_second");
            if (counter == run.counters.end() || run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration)
                m_rates[run.run_name.str()].push_back(counter->second.value);
            else if (run.aggregate_name == "median")
                m_medians[run.run_name.str()] = counter->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median throughput of a benchmark over its repetitions, 0 when it did not run.
    double rate(const std::string &name) const
    {
        const auto median = m_medians.find(name);
        if (median != m_medians.end())
            return median->second;
        const auto found = m_rates.find(name);
        if (found == m_rates.end() || found->second.empty())
            return 0;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> m_rates;
    std::map<std::string, double> m_medians;
};

void printRatio(const RatioReporter &reporter, const char *what, const std::string &ours,
                const std::string &theirs, double goal)
{
    const double a = reporter.rate(ours);
    const double b = reporter.rate(theirs);
    if (a <= 0 || b <= 0)
        return;
    std::printf("%-44s %8.0f MB/s / %6.0f MB/s = %5.2f", what, a / 1e6, b / 1e6, a / b);
    if (goal > 0)
        std::printf(" (goal >= %.1f)", goal);
    std::printf("\n");
}

std::string pathArgument(CipherPaths::AesPath path)
{
    return std::to_string(int(path));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The path the program picks by itself on this processor.
    const std::string best = pathArgument(CipherPaths::aesPath());
    const std::string table = pathArgument(CipherPaths::AesPath::Table);
    std::printf("\nRatios (throughput per CPU second, medians of this run; the program picks "
                "the %s path here):\n",
                pathName(CipherPaths::aesPath()));
    printRatio(reporter, "encryptDevice / OpenSSL CFB encryption", "encryptDeviceBench/" + best,
               "openSslEncryptBench", 1.5);
    printRatio(reporter, "decryptDevice / OpenSSL CFB decryption", "decryptDeviceBench/" + best,
               "openSslDecryptBench", 10);
    printRatio(reporter, "table encryptDevice / OpenSSL CFB encryption",
               "encryptDeviceBench/" + table, "openSslEncryptBench", 0.4);
    printRatio(reporter, "table decryptDevice / OpenSSL CFB decryption",
               "decryptDeviceBench/" + table, "openSslDecryptBench", 0.4);
    printRatio(reporter, "decryptDevice file to file / OpenSSL", "decryptFileBench",
               "openSslDecryptBench", 0 /* no goal */);
    const double crc = reporter.rate("calculateCrcBench/"
                                     + std::to_string(int(CipherPaths::CrcPath::Slicing)));
    if (crc > 0)
        std::printf("%-44s %8.0f MB/s (goal >= 2000)\n", "calculateCrc, slicing", crc / 1e6);
    const double clmul = reporter.rate("calculateCrcBench/"
                                       + std::to_string(int(CipherPaths::CrcPath::Clmul)));
    if (clmul > 0)
        std::printf("%-44s %8.0f MB/s\n", "calculateCrc, carry-less multiplication",
                    clmul / 1e6);
    benchmark::Shutdown();
    return 0;
}
