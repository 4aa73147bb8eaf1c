// Source hashing against sha256sum on a cached 1 GiB file, and durable transfer file writes of
// 32 MiB chunks with and without the flush to stable storage. Files live in the temp folder.

#include "desktop_client/files/desktop_upload_source.h"
#include "native_client/transfer_resources.h"
#include "native_client/transfer_stages.h"
#include "native_relay/transfer_file_io.h"
#include "native_relay/transfer_source_hash.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <memory>

using namespace zorvan::native;

namespace {

constexpr qint64 kHashFileBytes = 1024LL * 1024 * 1024;
constexpr qint64 kChunkBytes = 32LL * 1024 * 1024;
constexpr qint64 kWriteFileBytes = 1024LL * 1024 * 1024;

QString temp_path(const char* name) {
    return QDir::temp().filePath(QString::fromLatin1(name));
}

std::shared_ptr<TransferResources> governor() {
    static auto resources = std::make_shared<TransferResources>(TransferManagedMemoryLimit{2ULL * 1024 * 1024 * 1024},
                                                                TransferResourceLimits{});
    return resources;
}

// A 1 GiB file of varied bytes, read once so that every measurement finds it in the page cache.
const QString& hash_file() {
    static const QString path = [] {
        const QString p = temp_path("zv-bench-hash-1g.bin");
        if (QFileInfo(p).size() != kHashFileBytes) {
            QFile file(p);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            QByteArray block(1024 * 1024, Qt::Uninitialized);
            for (qint64 written = 0; written < kHashFileBytes; written += block.size()) {
                for (int i = 0; i < block.size(); ++i) {
                    block[i] = static_cast<char>((written / block.size() + i * 131) & 0xFF);
                }
                file.write(block);
            }
        }
        QFile warm(p);
        warm.open(QIODevice::ReadOnly);
        while (!warm.read(8 * 1024 * 1024).isEmpty()) {}
        return p;
    }();
    return path;
}

void BM_HashTransferSource(benchmark::State& state) {
    const QString& path = hash_file();
    zorvan::desktop::DesktopUploadSourceGuard guard;
    QString error;
    guard.open(path, &error, false);
    TransferSourceHashRequest request;
    request.source_path = path;
    request.identity = guard.snapshot().identity;
    request.resources = governor();
    request.read_size = state.range(0);
    guard.close();
    for (auto _ : state) {
        request.stop = std::make_shared<TransferStageStop>();
        const TransferSourceHashResult result = hash_transfer_source_blocking(request);
        if (!result.ok) {
            state.SkipWithError(result.error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(result.digest.constData());
    }
    state.SetBytesProcessed(state.iterations() * kHashFileBytes);
}
BENCHMARK(BM_HashTransferSource)->Arg(4 * 1024 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
    const QString& path = hash_file();
    for (auto _ : state) {
        QProcess process;
        process.start("sha256sum", {path});
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kHashFileBytes);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferFileWrite(benchmark::State& state) {
    const bool durable = state.range(0) != 0;
    const QString path = temp_path(durable ? "zv-bench-write-durable.bin" : "zv-bench-write-staged.bin");
    QFile::remove(path);
    std::unique_ptr<TransferFileIo> io =
        TransferFileIo::open(path, zorvan::desktop::relay::RelayFileOpenMode::create_new, nullptr);
    QObject context;
    auto owner = governor()->register_owner(&context, 8);
    TransferFileBuffer buffer{governor()->reserve(owner, kChunkBytes), {}, QByteArray(kChunkBytes, 'z'), 0};
    if (!io || !buffer.reservation) {
        state.SkipWithError("could not open the file or reserve memory");
        return;
    }
    qint64 offset = 0;
    for (auto _ : state) {
        const bool ok = durable ? io->write(offset, buffer, nullptr) : io->write_staged(offset, buffer, nullptr);
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
        offset = (offset + kChunkBytes) % kWriteFileBytes;
    }
    state.SetBytesProcessed(state.iterations() * kChunkBytes);
    io->close(nullptr);
    QFile::remove(path);
}
BENCHMARK(BM_TransferFileWrite)->ArgName("fsync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
