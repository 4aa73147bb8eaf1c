// Desktop list models: what a replacement that changes nothing or one row costs against a plain
// model reset of the same rows, and the cost of reading every relay role through data().

#include "desktop_app/desktop_relay_model.h"
#include "desktop_app/desktop_transfer_queue_model.h"
#include "desktop_app/desktop_vault_model.h"

#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QCoreApplication>

#include <vector>

namespace {

using zorvan::desktop::relay::RelayTransferSnapshot;
using zorvan::desktop::relay::RelayTransferState;
using zorvan::desktop::vault::VaultEntry;

// The baseline: take the rows inside a reset, as a model without any comparison would.
template <typename Row>
class PlainResetModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    void set(std::vector<Row> next) {
        beginResetModel();
        rows = std::move(next);
        endResetModel();
    }
    std::vector<Row> rows;
};

std::vector<VaultEntry> vault_entries(int count) {
    std::vector<VaultEntry> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        VaultEntry entry;
        entry.object_id = QStringLiteral("object-%1").arg(i);
        entry.name = QStringLiteral("file-%1.txt").arg(i);
        entry.type = QStringLiteral("file");
        entry.type_label = QStringLiteral("Text");
        entry.version_label = QStringLiteral("v2");
        entry.updated_label = QStringLiteral("Today");
        entry.parent_object_id = QStringLiteral("root");
        rows.push_back(entry);
    }
    return rows;
}

std::vector<DesktopTransferQueueRow> queue_rows(int count) {
    std::vector<DesktopTransferQueueRow> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        DesktopTransferQueueRow row;
        row.queue_id = QStringLiteral("vault:%1").arg(i);
        row.product = QStringLiteral("vault");
        row.state = QStringLiteral("completed");
        row.file_name = QStringLiteral("file-%1.bin").arg(i);
        row.bytes_done = 1048576;
        row.bytes_total = 1048576;
        row.progress = 1.0;
        row.terminal = true;
        rows.push_back(row);
    }
    return rows;
}

void BM_VaultEntriesEqual(benchmark::State& state) {
    VaultEntryListModel model;
    const std::vector<VaultEntry> rows = vault_entries(10000);
    model.set_entries(rows);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VaultEntry> next = rows;
        state.ResumeTiming();
        model.set_entries(std::move(next));
    }
}
BENCHMARK(BM_VaultEntriesEqual)->Unit(benchmark::kMillisecond);

void BM_VaultEntriesOneChanged(benchmark::State& state) {
    VaultEntryListModel model;
    const std::vector<VaultEntry> rows = vault_entries(10000);
    std::vector<VaultEntry> changed = rows;
    changed[5000].name = QStringLiteral("renamed.txt");
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VaultEntry> next = flip ? rows : changed;
        flip = !flip;
        state.ResumeTiming();
        model.set_entries(std::move(next));
    }
}
BENCHMARK(BM_VaultEntriesOneChanged)->Unit(benchmark::kMillisecond);

void BM_VaultEntriesPlainReset(benchmark::State& state) {
    PlainResetModel<VaultEntry> model;
    const std::vector<VaultEntry> rows = vault_entries(10000);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<VaultEntry> next = rows;
        state.ResumeTiming();
        model.set(std::move(next));
    }
}
BENCHMARK(BM_VaultEntriesPlainReset)->Unit(benchmark::kMillisecond);

void BM_QueueRowsOneChanged(benchmark::State& state) {
    TransferQueueListModel model;
    const std::vector<DesktopTransferQueueRow> rows = queue_rows(2000);
    std::vector<DesktopTransferQueueRow> changed = rows;
    changed[1000].detail_text = QStringLiteral("changed");
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DesktopTransferQueueRow> next = flip ? rows : changed;
        flip = !flip;
        state.ResumeTiming();
        model.set_rows(std::move(next));
    }
}
BENCHMARK(BM_QueueRowsOneChanged)->Unit(benchmark::kMicrosecond);

void BM_QueueRowsPlainReset(benchmark::State& state) {
    PlainResetModel<DesktopTransferQueueRow> model;
    const std::vector<DesktopTransferQueueRow> rows = queue_rows(2000);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DesktopTransferQueueRow> next = rows;
        state.ResumeTiming();
        model.set(std::move(next));
    }
}
BENCHMARK(BM_QueueRowsPlainReset)->Unit(benchmark::kMicrosecond);

void BM_RelayDataEveryRole(benchmark::State& state) {
    RelayTransferListModel model;
    std::vector<RelayTransferSnapshot> rows;
    for (int i = 0; i < 1000; ++i) {
        RelayTransferSnapshot row;
        row.transfer_id = QStringLiteral("t-%1").arg(i);
        row.queue_id = QStringLiteral("relay:send:t-%1").arg(i);
        row.transport_mode = i % 2 == 0 ? QStringLiteral("cloud_backed") : QStringLiteral("live");
        row.state = RelayTransferState::transferring;
        row.bytes_sent = 1000 * i;
        row.bytes_total = 1000000;
        row.speed_bytes_per_second = 125000;
        row.eta_seconds = 30;
        row.share_url = QUrl(QStringLiteral("https://cloud.example/l#cloud=v1&k=%1").arg(i));
        row.share_expires_at = 1700000000;
        rows.push_back(row);
    }
    model.set_transfers(rows);
    const QHash<int, QByteArray> roles = model.roleNames();
    for (auto _ : state) {
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
                benchmark::DoNotOptimize(model.data(index, it.key()));
            }
        }
    }
}
BENCHMARK(BM_RelayDataEveryRole)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
