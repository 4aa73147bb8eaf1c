// State store throughput on a real file database in WAL mode: transfer-queue record upserts
// (one autocommit statement each, and batches in one transaction) and secure-store cleanup
// rows queued by the triggers when owning queue rows are deleted. The baseline for later
// transfer checkpoints.

#include "desktop_client/state/desktop_state_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

namespace {

using zorvan::desktop::DesktopTransferQueueDirection;
using zorvan::desktop::DesktopTransferQueueProduct;
using zorvan::desktop::DesktopTransferQueueRecord;
using zorvan::desktop::DesktopTransferQueueState;
using zorvan::desktop::SqliteDesktopStateStore;

struct BenchStore {
    QTemporaryDir dir;
    std::unique_ptr<SqliteDesktopStateStore> store;

    BenchStore() {
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath(QStringLiteral("zorvanta-desktop.sqlite")));
        QString error;
        if (!store->open(&error)) qFatal("open failed: %s", qPrintable(error));
    }
};

DesktopTransferQueueRecord queue_record(qint64 n, const QString& secret_ref = QString()) {
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("queue-%1").arg(n);
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::running;
    record.workspace_id = QStringLiteral("private");
    record.transfer_id = QStringLiteral("transfer-%1").arg(n);
    record.display_name = QStringLiteral("holiday-photos-%1.zip").arg(n);
    record.secret_ref = secret_ref;
    record.payload_json =
        QStringLiteral(
            "{\"bytes_done\":%1,\"share_url\":\"https://relay.example/s/%1#v=1\",\"transport_mode\":\"live\"}")
            .arg(n);
    record.created_at = 1700000000;
    record.updated_at = 1700000000 + n;
    return record;
}

void BM_QueueRecordUpsertAutocommit(benchmark::State& state) {
    BenchStore bench;
    qint64 n = 0;
    for (auto _ : state) {
        // 1000 rows, rewritten over and over: the update path of a running transfer.
        if (!bench.store->save_transfer_queue_record(queue_record(n % 1000))) state.SkipWithError("save failed");
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueRecordUpsertAutocommit)->Unit(benchmark::kMicrosecond);

void BM_QueueRecordUpsertBatch(benchmark::State& state) {
    BenchStore bench;
    const qint64 batch = state.range(0);
    qint64 n = 0;
    for (auto _ : state) {
        QList<DesktopTransferQueueRecord> records;
        records.reserve(batch);
        for (qint64 i = 0; i < batch; ++i) records.append(queue_record((n++) % 1000));
        if (!bench.store->save_transfer_queue_records(records)) state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueueRecordUpsertBatch)->Arg(100)->Unit(benchmark::kMillisecond);

// Each deleted queue row owns a relay secret and a short-link secret: two cleanup rows per row.
void BM_CleanupInsertThroughTriggers(benchmark::State& state) {
    BenchStore bench;
    const qint64 rows = state.range(0);
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<DesktopTransferQueueRecord> records;
        for (qint64 i = 0; i < rows; ++i, ++n) {
            DesktopTransferQueueRecord record = queue_record(n, QStringLiteral("zv_relay_session:%1").arg(n));
            record.payload_json = QStringLiteral("{\"single_link_secret_ref\":\"zv_relay_link:%1\"}").arg(n);
            records.append(record);
        }
        if (!bench.store->save_transfer_queue_records(records)) state.SkipWithError("setup failed");
        state.ResumeTiming();
        if (!bench.store->exec_statement(QStringLiteral("delete from transfer_queue"))) {
            state.SkipWithError("delete failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * rows * 2);
}
BENCHMARK(BM_CleanupInsertThroughTriggers)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_CleanupInsertThroughTriggersAutocommit(benchmark::State& state) {
    BenchStore bench;
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const DesktopTransferQueueRecord record = queue_record(n, QStringLiteral("zv_relay_session:%1").arg(n));
        if (!bench.store->save_transfer_queue_record(record)) state.SkipWithError("setup failed");
        ++n;
        state.ResumeTiming();
        if (!bench.store->remove_transfer_queue_record(record.queue_id)) state.SkipWithError("remove failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CleanupInsertThroughTriggersAutocommit)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
