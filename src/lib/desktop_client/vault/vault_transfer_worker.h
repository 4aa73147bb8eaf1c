#pragma once

// Runs exactly one Vault transfer: an upload into the user's Vault, a download of one Vault file or
// an upload into a public Vault Intake. The agent's coordinator builds it from one request record,
// moves it to a transfer lane thread and calls start() there; start() blocks that thread until the
// run ends. cancel() and pause() may come from any thread at any time. Block stages run on the
// shared transfer workers under the memory governor and reach the worker only through the shared
// stop block, update_snapshot, set_waiting_for_memory and pause.

#include "desktop_client/state/desktop_state_vault_records.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_types.h"
#include "native_client/transfer_stages.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::vault {

inline constexpr std::int64_t kVaultDefaultChunkSizeBytes = 33554432;

struct VaultBlockParallelism {
    std::int32_t max_block_workers = 1;
    std::int32_t max_blocks_per_transfer = 1;
    std::int64_t parallel_min_file_size_bytes = 67108864;
    std::int64_t parallel_buffer_budget_bytes = 268435456;
};

// False: the transfer may not run yet and no further blocks may be admitted now. Empty: always allowed.
using VaultRunPermission = std::function<bool()>;

struct VaultTransferSnapshot;
// Durable saves of an upload, each called before the step that depends on it; false (or no receipt)
// fails the upload. The string is the upload_prepare_token, or the finalize request text.
using VaultUploadSessionPersister = std::function<bool(const VaultTransferSnapshot&, const QString&)>;
using VaultUploadFinalizePersister = std::function<bool(const VaultTransferSnapshot&, const QString&)>;
// Commits the snapshot's bytes_done and chunks_done; the receipt names what was committed.
using VaultUploadProgressPersister =
    std::function<std::optional<DesktopVaultUploadCheckpointReceipt>(const VaultTransferSnapshot&)>;

struct VaultUploadRequest {
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    QString workspace_id;
    QString vault_id;
    QString parent_object_id;
    QString search_scope_object_id;
    QString local_path;
    QString file_name;
    Bytes32 directory_key{};
    Bytes32 file_key{};
    bool has_directory_key = false;
    std::int64_t chunk_size = kVaultDefaultChunkSizeBytes;
    QString object_id;
    QString upload_prepare_token;
    std::int32_t chunks_done = 0;
    std::int32_t upload_format_version = 1;
    bool has_file_key = false;
    bool prepared = false;
    bool restored = false;
    bool auto_resume = false;
    QString batch_id;
    QString relative_path;
    QString source_identity_json;
    QString finalize_request_json;
    std::int32_t expected_metadata_generation = 0;
    VaultUploadSessionPersister save_session;
    VaultUploadFinalizePersister save_finalize_request;
    VaultUploadProgressPersister save_progress;
    VaultBlockParallelism parallelism;
    VaultRunPermission run_permission;
};

struct VaultIntakeUploadRequest {
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    QString workspace_id;
    QString vault_id; // the receiving Vault Intake
    QString parent_object_id;
    QString local_path;
    QString file_name;
    QString object_id;
    Bytes32 file_key{};
    bool has_file_key = false;
    std::int32_t upload_format_version = 1;
    bool prepared = false;
    bool restored = false;
    bool auto_resume = false;
    std::int64_t chunk_size = kVaultDefaultChunkSizeBytes;
    QString batch_id;
    QString relative_path;
    QString source_identity_json;
    QString finalize_request_json;
    VaultBlockParallelism parallelism;
    VaultRunPermission run_permission;
};

// The four resume callbacks; a download is resumable only when all four are set.
using VaultLoadDownloadCheckpoint = std::function<std::optional<DesktopVaultDownloadResumeCheckpoint>(
    const DesktopVaultDownloadResumeCheckpoint& proposed, bool* existing, QString* error)>;
using VaultRecordDownloadBlock =
    std::function<bool(std::int32_t block_index, const QString& partial_identity_json, std::int64_t partial_size,
                       std::int32_t completed_block_count, const QByteArray& authentication_tag, QString* error)>;
using VaultRecordDownloadOutput =
    std::function<bool(const QString& partial_identity_json, std::int64_t partial_size, QString* error)>;
using VaultDiscardDownloadCheckpoint = std::function<bool(QString* error)>;

struct VaultDownloadRequest {
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    QString workspace_id;
    QString vault_id;
    QString object_id;
    std::int64_t expected_object_version = 0;
    QString scope_object_id;
    QString local_path;         // where to save: a file path, or an existing folder to save into
    QString destination_folder; // recorded as the checkpoint's root; empty: the output's folder
    std::int32_t output_commit_policy = 0; // 1: never replace an existing output
    VaultFileFormatExpectation expected_format;
    bool has_authenticated_format_expectation = false;
    QString destination_root; // confines output and partial paths and anchors the no-replace commit
    QString file_name;
    Bytes32 wrapping_key{};                  // the directory (or scope) key of the file's metadata
    VaultIntakeKeyMaterial intake_private_key; // for files that arrived through a Vault Intake
    QString partial_path;
    bool require_output_path_absent = false;
    bool restored = false;
    QString batch_id;
    QString relative_path;
    VaultLoadDownloadCheckpoint load_checkpoint;
    VaultRecordDownloadBlock record_block;
    VaultRecordDownloadOutput record_output;
    VaultDiscardDownloadCheckpoint discard_checkpoint;
    VaultBlockParallelism parallelism;
    VaultRunPermission run_permission;
};

class VaultDownloadRun;
class VaultUploadRun;

class VaultTransferWorker : public QObject {
    Q_OBJECT

public:
    VaultTransferWorker(VaultUploadRequest request, QObject* parent = nullptr);
    VaultTransferWorker(VaultDownloadRequest request, QObject* parent = nullptr);
    VaultTransferWorker(VaultIntakeUploadRequest request, QObject* parent = nullptr);
    // An idle download worker with an empty request: only its stop flags are of use.
    VaultTransferWorker();
    ~VaultTransferWorker() override;

    std::int32_t mode() const { return mode_; }
    // Lane thread only (or before start).
    const VaultTransferSnapshot& snapshot() const { return snapshot_; }
    const VaultDownloadRequest& download_request() const { return download_request_; }

    bool cancel_requested() const { return cancel_requested_.load(); }
    bool pause_requested() const { return pause_requested_.load(); }
    const std::shared_ptr<native::TransferStageStop>& stop() const { return stop_; }
    bool partial_output_open() const { return partial_output_open_; }
    std::int32_t partial_output_resumable() const { return partial_output_resumable_; }

    // Cancel, pause, a thread interruption request or a changed source.
    bool stop_requested() const;
    // False once a stop is requested while the run permission keeps refusing; polls every 10 ms.
    bool wait_for_run_gate();
    // A counter of -1 keeps its value; an empty message keeps the previous one.
    void update_snapshot(VaultTransferState state, std::int64_t bytes_done, std::int64_t bytes_total,
                         std::int32_t chunks_done, std::int32_t chunks_total, std::int32_t current_block_index,
                         const QString& message);
    void set_waiting_for_memory(bool waiting);
    static QString text_or(const QString& text, const QString& fallback);

public slots:
    void start();
    void cancel();
    void pause();

signals:
    void snapshotChanged(zorvan::desktop::vault::VaultTransferSnapshot snapshot);
    void finished();

private:
    friend class VaultDownloadRun;
    friend class VaultUploadRun;

    void seed_snapshot();
    void runUpload();
    void runDownload();
    void runVaultIntakeUpload();
    void discard_partial_output();
    // The request's output path, or the file it names inside an existing folder.
    QString requested_output_file() const;

    std::int32_t mode_ = 1;
    VaultUploadRequest upload_request_;
    VaultDownloadRequest download_request_;
    VaultIntakeUploadRequest intake_request_;
    VaultTransferSnapshot snapshot_;
    std::atomic<bool> cancel_requested_{false};
    std::atomic<bool> pause_requested_{false};
    std::shared_ptr<native::TransferStageStop> stop_ = std::make_shared<native::TransferStageStop>();
    bool partial_output_open_ = false;
    std::int32_t partial_output_resumable_ = 0;
    // The partial file the run named once its final paths were known; a cancel removes this one.
    QString known_partial_path_;
};

} // namespace zorvan::desktop::vault
