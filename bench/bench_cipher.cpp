// Throughput of the encrypted-file format and the asset checksum on 64 MiB of data, side by
// side with OpenSSL's AES-128-CFB128 on the same data in the same run: each cipher route the
// processor supports on its own in memory, and encryption and decryption from file to file
// with the route the program takes. Run with --benchmark_filter to pick, and with
// --benchmark_repetitions=5 for steadier medians. The ratios of the speed goals are printed
// at the end.

#include "aes.h"
#include "aesnicfb.h"
#include "assetchecksum.h"
#include "encryptedformat.h"
#include "tablecfb.h"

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

enum Route { Portable, AesNi };

// One cipher route over the whole buffer in memory, in place, as the format runs it on each
// chunk it reads: the cipher's own speed, without the devices around it. (Each round runs
// over the previous round's output; the cipher's speed does not depend on the data.)
void runRoute(benchmark::State &state, bool encrypt)
{
    const bool aesNi = state.range(0) == AesNi;
    if (aesNi && !AesNiCfb::supported()) {
        state.SkipWithError("this processor has no AES instructions");
        return;
    }
    const auto cipher = aesNi ? (encrypt ? &AesNiCfb::encrypt : &AesNiCfb::decrypt)
                              : (encrypt ? &TableCfb::encrypt : &TableCfb::decrypt);
    state.SetLabel(aesNi ? "aes-ni" : "portable");
    AesKeySchedule schedule;
    aesExpandKey(Key, schedule);
    const QByteArray &input = encrypt ? plaintext() : ciphertext();
    std::vector<uchar> buffer(input.begin(), input.end());
    for (auto _ : state) {
        quint32 feedback[4] = {Iv[0], Iv[1], Iv[2], Iv[3]};
        cipher(schedule, feedback, buffer.data(), buffer.data(), BufferSize / 16);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

void encryptRouteBench(benchmark::State &state)
{
    runRoute(state, true);
}

void decryptRouteBench(benchmark::State &state)
{
    runRoute(state, false);
}

// encryptDevice or decryptDevice from one file to another with the route the program takes,
// as the packager uses them: the figure a user sees, bound by the kernel's page-cache copies
// on top of the cipher. The files lie in the temporary directory (TMPDIR).
void runFile(benchmark::State &state, bool encrypt)
{
    QTemporaryDir dir;
    const QByteArray &input = encrypt ? plaintext() : ciphertext();
    QFile file(dir.filePath("input"));
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)
        || file.write(input) != input.size() || !file.flush()) {
        state.SkipWithError("could not write the input file");
        return;
    }
    file.close();
    state.SetLabel(AesNiCfb::supported() ? "aes-ni" : "portable");
    for (auto _ : state) {
        QFile source(dir.filePath("input"));
        QFile destination(dir.filePath("output"));
        if (!source.open(QIODevice::ReadOnly) || !destination.open(QIODevice::WriteOnly)
            || !(encrypt ? encryptDevice(&source, &destination, Iv, Key)
                         : decryptDevice(&source, &destination, Iv, Key))
            || !destination.flush()) {
            state.SkipWithError("the cipher failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

void encryptFileBench(benchmark::State &state)
{
    runFile(state, true);
}

void decryptFileBench(benchmark::State &state)
{
    runFile(state, false);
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
    state.SetBytesProcessed(int64_t(state.iterations()) * BufferSize);
}

} // namespace

BENCHMARK(openSslEncryptBench)->Unit(benchmark::kMillisecond);
BENCHMARK(encryptRouteBench)->Arg(Portable)->Arg(AesNi)->Unit(benchmark::kMillisecond);
BENCHMARK(openSslDecryptBench)->Unit(benchmark::kMillisecond);
BENCHMARK(decryptRouteBench)->Arg(Portable)->Arg(AesNi)->Unit(benchmark::kMillisecond);
BENCHMARK(encryptFileBench)->Unit(benchmark::kMillisecond);
BENCHMARK(decryptFileBench)->Unit(benchmark::kMillisecond);
BENCHMARK(calculateCrcBench)->Unit(benchmark::kMillisecond);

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

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (throughput per CPU second, medians of this run; the program takes "
                "the %s route here):\n",
                AesNiCfb::supported() ? "aes-ni" : "portable");
    const std::string aesNi = "/" + std::to_string(AesNi);
    const std::string portable = "/" + std::to_string(Portable);
    printRatio(reporter, "AES-NI encryption / OpenSSL CFB encryption",
               "encryptRouteBench" + aesNi, "openSslEncryptBench", 1.5);
    printRatio(reporter, "AES-NI decryption / OpenSSL CFB decryption",
               "decryptRouteBench" + aesNi, "openSslDecryptBench", 10);
    printRatio(reporter, "portable encryption / OpenSSL CFB encryption",
               "encryptRouteBench" + portable, "openSslEncryptBench", 0.4);
    printRatio(reporter, "portable decryption / OpenSSL CFB decryption",
               "decryptRouteBench" + portable, "openSslDecryptBench", 0.4);
    printRatio(reporter, "encryptDevice file to file / OpenSSL", "encryptFileBench",
               "openSslEncryptBench", 0 /* no goal */);
    printRatio(reporter, "decryptDevice file to file / OpenSSL", "decryptFileBench",
               "openSslDecryptBench", 0 /* no goal */);
    const double crc = reporter.rate("calculateCrcBench");
    if (crc > 0)
        std::printf("%-44s %8.0f MB/s (goal >= 2000)\n", "calculateCrc", crc / 1e6);
    benchmark::Shutdown();
    return 0;
}
