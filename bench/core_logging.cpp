// Digest throughput and the cost of a logging call at the call site.
#include "core/logger.h"
#include "core/logging.h"
#include "crypto_hash/crypto_hash.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QTemporaryDir>

namespace {

void BM_Sha256(benchmark::State& state) {
    const QByteArray data(state.range(0), 'z');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvan::crypto::sha256(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha512(benchmark::State& state) {
    const QByteArray data(state.range(0), 'z');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvan::crypto::sha512(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha512)->Arg(64)->Arg(1 << 20);

void BM_HmacSha256(benchmark::State& state) {
    const QByteArray key(32, 'k');
    const QByteArray data(state.range(0), 'z');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvan::crypto::hmac_sha256(key, data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1 << 20);

void BM_LogFingerprint(benchmark::State& state) {
    const QString id = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorvan::log_fingerprint(id, 12));
    }
}
BENCHMARK(BM_LogFingerprint);

QTemporaryDir& log_folder() {
    static QTemporaryDir dir;
    return dir;
}

void configure_logger() {
    // Small files so a long run rotates instead of filling the disk.
    constexpr std::uint64_t kBenchSizeLimitBytes = 1 << 20;
    zorvan::Logger::configure("Bench", zorvan::LogLevel::Trace, kBenchSizeLimitBytes, 3,
                              log_folder().path().toStdString(), false);
}

void BM_LogInfoCall(benchmark::State& state) {
    configure_logger();
    int i = 0;
    for (auto _ : state) {
        ZV_LOG_INFO("bench event value={} name={}", ++i, QStringLiteral("transfer"));
    }
}
BENCHMARK(BM_LogInfoCall)->Threads(1)->Threads(4);

void BM_LogDebugCallWithDebugOff(benchmark::State& state) {
    configure_logger();
    int i = 0;
    for (auto _ : state) {
        ZV_LOG_DEBUG("bench event value={} name={}", ++i, QStringLiteral("transfer"));
    }
}
BENCHMARK(BM_LogDebugCallWithDebugOff);

} // namespace

BENCHMARK_MAIN();
