#include "desktop_client/vault/vault_block_memory.h"
#include "desktop_client/vault/vault_download_file.h"
#include "desktop_client/vault/vault_download_run.h"
#include "desktop_client/vault/vault_transfer_worker.h"
#include "support/test_support.h"
#include "vault_transfer_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::desktop::vault {
namespace {

using native::TransferStageCancelled;
using native::TransferStageScope;
using native::TransferWorkStage;

struct Recorder {
    QList<VaultTransferSnapshot> snapshots;
    int finished = 0;
    bool finished_after_last = false;

    void attach(VaultTransferWorker& worker) {
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
                         [this](const VaultTransferSnapshot& s) { snapshots.append(s); });
        QObject::connect(&worker, &VaultTransferWorker::finished, &worker, [this] {
            ++finished;
            finished_after_last = true;
        });
    }
};

TEST(VaultTransferWorker, InitialSnapshotsFollowTheMode) {
    VaultUploadRequest upload;
    upload.vault_id = "v";
    upload.workspace_id = "w";
    upload.parent_object_id = "p";
    upload.search_scope_object_id = "s";
    upload.auto_resume = true;
    upload.client_config.authorization_generation = "7";
    VaultDownloadRequest download;
    download.transfer_id = "fixed-id";
    download.scope_object_id = "scope";
    download.workspace_id = "w";
    download.client_config.authorization_generation = "7";
    VaultIntakeUploadRequest intake;
    intake.vault_id = "box";
    intake.client_config.authorization_generation = "7";

    VaultTransferWorker up(upload);
    VaultTransferWorker down(download);
    VaultTransferWorker in(intake);
    struct Case {
        const char* name;
        const VaultTransferWorker& worker;
        std::int32_t mode;
        VaultTransferDirection direction;
        QString workspace_id;
        std::int64_t chunk_size;
        bool auto_resume;
        QString authorization_generation;
    };
    const std::vector<Case> cases = {
        {"upload", up, 0, VaultTransferDirection::upload, "w", 33554432, true, "7"},
        {"download", down, 1, VaultTransferDirection::download, "w", 0, false, "7"},
        {"intake", in, 2, VaultTransferDirection::upload, "public-vault-intake", 33554432, false, ""},
    };
    const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultTransferSnapshot& s = c.worker.snapshot();
        EXPECT_EQ(c.worker.mode(), c.mode);
        EXPECT_EQ(s.direction, c.direction);
        EXPECT_EQ(s.state, VaultTransferState::queued);
        EXPECT_EQ(s.current_block_index, -1);
        EXPECT_TRUE(s.resume_eligible);
        EXPECT_EQ(s.workspace_id, c.workspace_id);
        EXPECT_EQ(s.chunk_size, c.chunk_size);
        EXPECT_EQ(s.auto_resume, c.auto_resume);
        EXPECT_EQ(s.authorization_generation, c.authorization_generation);
        EXPECT_EQ(s.bytes_done, 0);
        EXPECT_FALSE(c.worker.stop()->stop.load() || c.worker.stop()->pause.load() ||
                     c.worker.stop()->source_changed.load());
        if (c.mode != 1) {
            EXPECT_TRUE(uuid.match(s.transfer_id).hasMatch()) << s.transfer_id.toStdString();
        }
    }
    EXPECT_EQ(down.snapshot().transfer_id, "fixed-id");
    EXPECT_EQ(down.snapshot().scope_object_id, "scope");
    EXPECT_TRUE(up.snapshot().search_scope_object_id == "s" && up.snapshot().parent_object_id == "p");
    EXPECT_TRUE(down.snapshot().parent_object_id.isEmpty());
    const VaultUploadRequest defaults;
    EXPECT_EQ(defaults.chunk_size, 33554432);
    EXPECT_EQ(defaults.upload_format_version, 1);
    EXPECT_EQ(defaults.parallelism.max_block_workers, 1);
    EXPECT_EQ(defaults.parallelism.parallel_buffer_budget_bytes, 268435456);
}

TEST(VaultTransferWorker, CancelBeforeStartGivesOneCancelledSnapshotThenFinished) {
    VaultDownloadRequest request;
    request.run_permission = [] { return false; }; // a closed gate never lets the run begin
    VaultTransferWorker worker(request);
    Recorder recorder;
    recorder.attach(worker);
    worker.cancel();
    EXPECT_TRUE(worker.cancel_requested());
    EXPECT_TRUE(worker.stop()->stop.load());
    EXPECT_FALSE(worker.stop()->pause.load());
    worker.start();
    ASSERT_EQ(recorder.snapshots.size(), 1);
    EXPECT_EQ(recorder.snapshots[0].state, VaultTransferState::cancelled);
    EXPECT_EQ(recorder.snapshots[0].bytes_done, 0);
    EXPECT_EQ(recorder.finished, 1);

    VaultTransferWorker paused{VaultDownloadRequest{}};
    Recorder pause_recorder;
    pause_recorder.attach(paused);
    paused.pause();
    paused.start();
    ASSERT_EQ(pause_recorder.snapshots.size(), 1);
    EXPECT_EQ(pause_recorder.snapshots[0].state, VaultTransferState::paused);
    EXPECT_EQ(pause_recorder.finished, 1);
}

TEST(VaultTransferWorker, TerminalStatesFollowCancelChangedSourcePauseFailed) {
    struct Case {
        const char* name;
        bool cancel;
        bool source_changed;
        bool pause;
        VaultTransferState state;
        VaultTransferFailureReason reason;
        bool resume_eligible;
    };
    const std::vector<Case> cases = {
        {"cancel wins over everything", true, true, true, VaultTransferState::cancelled,
         VaultTransferFailureReason::none, true},
        {"changed source over pause", false, true, true, VaultTransferState::paused,
         VaultTransferFailureReason::upload_source_changed, false},
        {"pause", false, false, true, VaultTransferState::paused, VaultTransferFailureReason::none, true},
        {"nothing: failed", false, false, false, VaultTransferState::failed, VaultTransferFailureReason::none, true},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The run gets past its first checks, publishes "preparing" and then refuses the format; the
        // flags are raised as it runs.
        VaultDownloadRequest request;
        request.object_id = "obj";
        request.local_path = folder.filePath("report.pdf");
        VaultTransferWorker worker(request);
        Recorder recorder;
        recorder.attach(worker);
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
                         [&](const VaultTransferSnapshot& s) {
                             if (s.state != VaultTransferState::preparing) return;
                             if (c.source_changed) worker.stop()->source_changed.store(true);
                             if (c.cancel) worker.cancel();
                             if (c.pause) worker.pause();
                         });
        worker.start();
        ASSERT_EQ(recorder.snapshots.size(), 2);
        const VaultTransferSnapshot& last = recorder.snapshots.last();
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(last.failure_reason, c.reason);
        EXPECT_EQ(last.current_block_index, -1);
        if (c.reason == VaultTransferFailureReason::upload_source_changed) {
            EXPECT_EQ(last.safe_error_message.toStdString(),
                      "report.pdf changed while Zorvanta was reading it. The current upload was stopped so the file "
                      "is not stored with mixed content. Try again after the file is stable.");
            EXPECT_FALSE(last.auto_resume || last.can_resume || last.resume_eligible);
        } else {
            EXPECT_EQ(last.safe_error_message, "Vault encrypted-file format is unsupported or malformed.");
        }
        EXPECT_EQ(recorder.finished, 1);
    }
}

TEST(VaultTransferWorker, SnapshotUpdatesKeepCountersAndMessagesAndClearMemoryWaitWhenInactive) {
    VaultTransferWorker worker{VaultDownloadRequest{}};
    Recorder recorder;
    recorder.attach(worker);
    worker.update_snapshot(VaultTransferState::downloading, 10, 100, 1, 4, 2, "  first  ");
    worker.set_waiting_for_memory(true);
    EXPECT_TRUE(worker.snapshot().waiting_for_transfer_memory);
    worker.set_waiting_for_memory(true); // unchanged: no signal
    EXPECT_EQ(recorder.snapshots.size(), 2);
    worker.update_snapshot(VaultTransferState::downloading, -1, -1, -1, -1, 3, "");
    EXPECT_EQ(worker.snapshot().bytes_done, 10);
    EXPECT_EQ(worker.snapshot().chunks_total, 4);
    EXPECT_EQ(worker.snapshot().current_block_index, 3);
    EXPECT_EQ(worker.snapshot().safe_error_message, "first");
    EXPECT_TRUE(worker.snapshot().waiting_for_transfer_memory) << "still active";
    for (VaultTransferState inactive : {VaultTransferState::completed, VaultTransferState::failed,
                                        VaultTransferState::cancelled, VaultTransferState::queued,
                                        VaultTransferState::paused}) {
        worker.set_waiting_for_memory(true);
        worker.update_snapshot(inactive, -1, -1, -1, -1, -1, "");
        EXPECT_FALSE(worker.snapshot().waiting_for_transfer_memory);
    }
    worker.pause();
    const int before = static_cast<int>(recorder.snapshots.size());
    worker.set_waiting_for_memory(true);
    EXPECT_FALSE(worker.snapshot().waiting_for_transfer_memory) << "paused workers never wait for memory";
    EXPECT_EQ(recorder.snapshots.size(), before) << "no change, no signal";
    EXPECT_EQ(VaultTransferWorker::text_or("", "fallback"), "fallback");
    EXPECT_EQ(VaultTransferWorker::text_or("own", "fallback"), "own");
}

TEST(VaultTransferWorker, AClosedGateIsPolledUntilItOpensOrAStopArrives) {
    int asks = 0;
    VaultDownloadRequest request;
    request.run_permission = [&asks] { return ++asks >= 3; };
    VaultTransferWorker worker(request);
    EXPECT_TRUE(worker.wait_for_run_gate());
    EXPECT_EQ(asks, 3);
    VaultDownloadRequest closed;
    closed.run_permission = [] { return false; };
    VaultTransferWorker stopped(closed);
    stopped.pause();
    EXPECT_FALSE(stopped.wait_for_run_gate());
    VaultTransferWorker open{VaultDownloadRequest{}};
    EXPECT_TRUE(open.wait_for_run_gate()) << "no gate: always allowed";
}

TEST(VaultBlockMemory, SizesAndChargesFollowTheBlockRules) {
    struct Case {
        const char* name;
        std::int64_t plain;
        std::int64_t reservation; // -1: refused
        std::int64_t storage;
    };
    const std::vector<Case> cases = {
        {"empty block", 0, 1048704, 16},
        {"one byte", 1, 1048712, 18},
        {"32 MiB", 33554432, 8 * 33554432LL + 1048704, 67108880},
        {"one byte over", 33554433, -1, 67108882},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault_block_storage_bytes(c.plain), c.storage);
        if (c.reservation < 0) {
            try {
                vault_block_reservation_bytes(c.plain);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Vault block size is invalid.");
            }
        } else {
            EXPECT_EQ(vault_block_reservation_bytes(c.plain), c.reservation);
        }
    }
    EXPECT_EQ(block_plain_size(70, 32, 0), 32);
    EXPECT_EQ(block_plain_size(70, 32, 2), 6);
    EXPECT_EQ(block_plain_size(70, 32, 3), 0);
    EXPECT_EQ(expected_block_count(0, 32), 1);
    EXPECT_EQ(expected_block_count(64, 32), 2);
    EXPECT_EQ(expected_block_count(65, 32), 3);

    auto resources = transfer_test::make_governor(64ull * 1024 * 1024);
    TransferStageScope scope(resources, std::make_shared<native::TransferStageStop>(), 4);
    auto granted = scope.context().reserve(8192, 8192, std::nullopt);
    ASSERT_TRUE(granted);
    auto memory = std::make_shared<VaultBlockMemory>(granted);
    EXPECT_TRUE(memory->committed_storage().empty()) << "outside a job no storage is committed";
    EXPECT_TRUE(block_storage_slice(*memory, 0, 10).empty());
    {
        VaultBlockBuffer first(memory, QByteArray(4096, 'a'));
        EXPECT_GE(memory->charged_bytes, 4096);
        EXPECT_EQ(memory->buffer_count, 1);
        const std::int64_t room = static_cast<std::int64_t>(granted->capacity()) - memory->charged_bytes;
        try {
            VaultBlockBuffer over(memory, QByteArray(static_cast<qsizetype>(room + 1), 'b'));
            ADD_FAILURE() << "charged past the reservation";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Vault block exceeded its reserved memory.");
        }
        EXPECT_EQ(memory->buffer_count, 1);
    }
    EXPECT_EQ(memory->charged_bytes, 0) << "destroying the buffer uncharges it";
    EXPECT_EQ(memory->buffer_count, 0);
}

TEST(VaultDownloadRules, BlockWorkersFollowTheLimitsTheBudgetAndTheFile) {
    VaultBlockParallelism parallel;
    parallel.max_block_workers = 8;
    parallel.max_blocks_per_transfer = 6;
    parallel.parallel_min_file_size_bytes = 1000;
    parallel.parallel_buffer_budget_bytes = 268435456;
    const std::int64_t b = 33554432;
    struct Case {
        const char* name;
        std::int64_t size;
        std::int32_t blocks;
        VaultBlockParallelism limits;
        std::int32_t workers;
    };
    VaultBlockParallelism tight = parallel;
    tight.parallel_buffer_budget_bytes = 2 * (2 * b + 16) + 1;
    VaultBlockParallelism no_budget = parallel;
    no_budget.parallel_buffer_budget_bytes = 0;
    const std::vector<Case> cases = {
        {"defaults move one block at a time", 10 * b, 10, VaultBlockParallelism{}, 1},
        {"one block", 100, 1, parallel, 1},
        {"below the parallel size", 999, 2, parallel, 1},
        {"the budget bounds it", 10 * b, 10, parallel, 3},
        {"the tighter budget", 10 * b, 10, tight, 2},
        {"no budget: the per-transfer limit", 10 * b, 10, no_budget, 6},
        {"the block count bounds it", 2 * b, 2, no_budget, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault_block_workers(c.size, b, b + 16, c.blocks, c.limits), c.workers);
    }
}

TEST(VaultBlockStages, SubmissionsAfterAStopAndWaitsOnSharedWorkersAreRefused) {
    auto resources = transfer_test::make_governor(64ull * 1024 * 1024);
    auto stop = std::make_shared<native::TransferStageStop>();
    TransferStageScope scope(resources, stop, 64);
    const native::TransferStageContext context = scope.context();
    // A stage that tries to wait on a shared worker is refused there.
    auto nested = context.submit(TransferWorkStage::cpu, [context](const std::atomic<bool>&) -> QString {
        try {
            TransferStageScope inner(context.resources(), std::make_shared<native::TransferStageStop>(), 1);
            return "waited";
        } catch (const std::logic_error& error) {
            return QString::fromUtf8(error.what());
        }
    });
    ASSERT_TRUE(nested);
    ASSERT_TRUE(test_support::wait_until([&] { return nested->wait_for(std::chrono::seconds(0)) ==
                                                      std::future_status::ready; },
                                         10000));
    EXPECT_EQ(nested->get(), "Shared transfer workers cannot wait for transfer stages.");
    stop->pause.store(true);
    EXPECT_THROW(context.submit(TransferWorkStage::network, [](const std::atomic<bool>&) { return 1; }),
                 TransferStageCancelled);
}

TEST(VaultBlockStages, ADurableWriteUnderTheCheckpointOwnerFinishesAcrossAPause) {
    auto resources = transfer_test::make_governor(64ull * 1024 * 1024);
    auto stop = std::make_shared<native::TransferStageStop>();
    TransferStageScope scope(resources, stop, 64);
    const native::TransferStageContext context = scope.context();
    QTemporaryDir folder;
    QFile partial;
    QString error;
    ASSERT_TRUE(create_download_output_file(&partial, folder.filePath(".p.part"), false, &error));
    ASSERT_TRUE(partial.resize(4));
    const auto native_identity = open_file_native_identity(partial);
    ASSERT_TRUE(native_identity.has_value());
    std::atomic<bool> release{false};
    auto write = context.submit_owned(
        TransferWorkStage::io, context.checkpoint_owner(),
        [&release, native = *native_identity](const std::atomic<bool>&) {
            while (!release.load()) QThread::msleep(1);
            return write_block_at(native.first, native.second, 0, "data");
        });
    ASSERT_TRUE(write);
    stop->pause.store(true);
    context.stop(); // what a waiting run does on a pause: the stage and network owners are cancelled
    EXPECT_THROW(context.submit(TransferWorkStage::network, [](const std::atomic<bool>&) { return 0; }),
                 TransferStageCancelled);
    release.store(true);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return write->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    const VaultDurableWriteReceipt receipt = write->get();
    EXPECT_TRUE(receipt.written && receipt.closed);
    EXPECT_EQ(test_support::read_file(folder.filePath(".p.part")).value_or(""), "data");
}

} // namespace
} // namespace zorvan::desktop::vault
