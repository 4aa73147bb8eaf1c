// One 32-frame Cloud segment (32 x 1 MiB): sealing and opening with the cloud functions against a bare
// AES-256-GCM loop over the same frames, key, nonces and additional data in the same iteration, and the
// segment SHA-512 against sha512sum of the same bytes. Each reports its ratio to the bare figure.

#include "native_relay/cloud_transfer_protocol.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <openssl/evp.h>

#include <cstring>

using namespace zorvan::native;

namespace {

constexpr std::uint64_t kFrameBytes = 1048576;
constexpr std::uint64_t kFrames = 32;
constexpr std::uint64_t kSegmentPlainBytes = kFrames * kFrameBytes;
constexpr std::uint64_t kFileBytes = kSegmentPlainBytes + 1;  // the segment is whole, a second one follows
constexpr char kFrameLabel[] = "dfdbqfip-ymyrj-ytbzr-p8";

const QByteArray& transfer_key() {
    static const QByteArray key(32, '\x42');
    return key;
}

const CloudSegmentKeyContext& context() {
    static const CloudSegmentKeyContext ctx{QStringLiteral("8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d"),
                                            QStringLiteral("1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"), 1, 0, 1};
    return ctx;
}

const QByteArray& plaintext() {
    static const QByteArray bytes = [] {
        QByteArray out(static_cast<qsizetype>(kSegmentPlainBytes), Qt::Uninitialized);
        for (qsizetype i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        return out;
    }();
    return bytes;
}

std::span<const std::uint8_t> view(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

std::span<std::uint8_t> writable(QByteArray& bytes) {
    return {reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

// The same frames as the cloud sealing, with the key derived once and no header checks.
bool bare_gcm(const QByteArray& key, const QByteArray& in, QByteArray& out, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx != nullptr;
    for (std::uint64_t f = 0; ok && f < kFrames; ++f) {
        unsigned char header[12] = {'Z', 'V', 2, 0};
        for (int b = 0; b < 4; ++b) header[4 + b] = static_cast<unsigned char>(f >> (24 - 8 * b));
        const std::uint32_t n = static_cast<std::uint32_t>(kFrameBytes);
        for (int b = 0; b < 4; ++b) header[8 + b] = static_cast<unsigned char>(n >> (24 - 8 * b));
        unsigned char nonce[12] = {};
        std::memcpy(nonce + 8, header + 4, 4);
        unsigned char aad[sizeof(kFrameLabel) - 1 + 12];
        std::memcpy(aad, kFrameLabel, sizeof(kFrameLabel) - 1);
        std::memcpy(aad + sizeof(kFrameLabel) - 1, header, 12);
        const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.constData());
        const std::uint64_t sealed = f * (kFrameBytes + 28);
        const std::uint64_t plain = f * kFrameBytes;
        auto* dst = reinterpret_cast<unsigned char*>(out.data());
        const auto* src = reinterpret_cast<const unsigned char*>(in.constData());
        int len = 0;
        ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_bytes, nonce, encrypt ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof(aad)) == 1;
        if (!ok) break;
        if (encrypt) {
            std::memcpy(dst + sealed, header, 12);
            ok = EVP_EncryptUpdate(ctx, dst + sealed + 12, &len, src + plain, static_cast<int>(n)) == 1 &&
                 EVP_EncryptFinal_ex(ctx, dst + sealed + 12 + n, &len) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + sealed + 12 + n) == 1;
        } else {
            unsigned char tag[16];
            std::memcpy(tag, src + sealed + 12 + n, 16);
            ok = EVP_DecryptUpdate(ctx, dst + plain, &len, src + sealed + 12, static_cast<int>(n)) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                 EVP_DecryptFinal_ex(ctx, dst + plain + n, &len) == 1;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

double elapsed_seconds(const std::function<bool()>& work, bool* ok) {
    QElapsedTimer timer;
    timer.start();
    *ok = work() && *ok;
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void report(benchmark::State& state, double cloud, double bare, int iterations) {
    state.counters["bare_ms"] = bare * 1000.0 / iterations;
    state.counters["ratio_to_bare"] = bare > 0 ? cloud / bare : 0.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSegmentPlainBytes));
}

void BM_CloudSealSegment(benchmark::State& state) {
    const QByteArray segment_key = derive_cloud_segment_key(transfer_key(), context());
    QByteArray cloud(static_cast<qsizetype>(kSegmentPlainBytes + 28 * kFrames), '\0');
    QByteArray bare(cloud.size(), '\0');
    double cloud_total = 0;
    double bare_total = 0;
    int iterations = 0;
    bool ok = true;
    for (auto _ : state) {
        const double c = elapsed_seconds(
            [&] {
                return encrypt_cloud_segment(transfer_key(), context(), kFileBytes, kFrames, 0, kFrames,
                                             view(plaintext()), writable(cloud));
            },
            &ok);
        state.SetIterationTime(c);
        cloud_total += c;
        bare_total += elapsed_seconds([&] { return bare_gcm(segment_key, plaintext(), bare, true); }, &ok);
        ++iterations;
    }
    if (!ok || cloud != bare) state.SkipWithError("sealing failed or differs from the bare loop");
    report(state, cloud_total, bare_total, iterations);
}
BENCHMARK(BM_CloudSealSegment)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CloudOpenSegment(benchmark::State& state) {
    const QByteArray segment_key = derive_cloud_segment_key(transfer_key(), context());
    QByteArray sealed(static_cast<qsizetype>(kSegmentPlainBytes + 28 * kFrames), '\0');
    bare_gcm(segment_key, plaintext(), sealed, true);
    QByteArray cloud(plaintext().size(), '\0');
    QByteArray bare(plaintext().size(), '\0');
    double cloud_total = 0;
    double bare_total = 0;
    int iterations = 0;
    bool ok = true;
    for (auto _ : state) {
        const double c = elapsed_seconds(
            [&] {
                return decrypt_cloud_segment(transfer_key(), context(), kFileBytes, kFrames, 0, kFrames, view(sealed),
                                             writable(cloud));
            },
            &ok);
        state.SetIterationTime(c);
        cloud_total += c;
        bare_total += elapsed_seconds([&] { return bare_gcm(segment_key, sealed, bare, false); }, &ok);
        ++iterations;
    }
    if (!ok || cloud != plaintext() || bare != plaintext()) state.SkipWithError("opening failed");
    report(state, cloud_total, bare_total, iterations);
}
BENCHMARK(BM_CloudOpenSegment)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CloudSegmentSha512(benchmark::State& state) {
    QByteArray sealed(static_cast<qsizetype>(kSegmentPlainBytes + 28 * kFrames), '\0');
    encrypt_cloud_segment(transfer_key(), context(), kFileBytes, kFrames, 0, kFrames, view(plaintext()),
                          writable(sealed));
    const QString path = QDir::temp().filePath(QStringLiteral("zv-bench-cloud-segment.bin"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(sealed) != sealed.size()) {
            state.SkipWithError("could not write the segment file");
            return;
        }
    }
    const QByteArray expected = cloud_sha512(sealed).toHex();
    double cloud_total = 0;
    double tool_total = 0;
    int iterations = 0;
    bool ok = true;
    for (auto _ : state) {
        QByteArray digest;
        const double c = elapsed_seconds(
            [&] {
                digest = cloud_sha512(sealed);
                return digest.size() == 64;
            },
            &ok);
        state.SetIterationTime(c);
        cloud_total += c;
        tool_total += elapsed_seconds(
            [&] {
                QProcess process;
                process.start(QStringLiteral("sha512sum"), {path});
                return process.waitForFinished(60000) && process.exitCode() == 0 &&
                       process.readAllStandardOutput().startsWith(expected);
            },
            &ok);
        ++iterations;
    }
    QFile::remove(path);
    if (!ok) state.SkipWithError("sha512sum failed or disagreed");
    state.counters["sha512sum_ms"] = tool_total * 1000.0 / iterations;
    state.counters["ratio_to_sha512sum"] = tool_total > 0 ? cloud_total / tool_total : 0.0;
    state.SetBytesProcessed(state.iterations() * sealed.size());
}
BENCHMARK(BM_CloudSegmentSha512)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
