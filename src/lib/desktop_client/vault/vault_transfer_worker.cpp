#include "desktop_client/vault/vault_transfer_worker.h"

#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/files/local_file_stat.h"
#include "desktop_client/vault/vault_download_file.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zorvan::desktop::vault {

namespace {

constexpr auto kRunGatePoll = std::chrono::milliseconds(10);

QString new_transfer_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

template <typename Request>
void give_transfer_id(Request& request) {
    if (request.transfer_id.isEmpty()) request.transfer_id = new_transfer_id();
}

} // namespace

VaultTransferWorker::VaultTransferWorker(VaultUploadRequest request, QObject* parent)
    : QObject(parent), mode_(0), upload_request_(std::move(request)) {
    give_transfer_id(upload_request_);
    seed_snapshot();
}

VaultTransferWorker::VaultTransferWorker(VaultDownloadRequest request, QObject* parent)
    : QObject(parent), mode_(1), download_request_(std::move(request)) {
    give_transfer_id(download_request_);
    seed_snapshot();
}

VaultTransferWorker::VaultTransferWorker(VaultIntakeUploadRequest request, QObject* parent)
    : QObject(parent), mode_(2), intake_request_(std::move(request)) {
    give_transfer_id(intake_request_);
    seed_snapshot();
}

VaultTransferWorker::VaultTransferWorker() : VaultTransferWorker(VaultDownloadRequest{}) {}

// Neither cancels nor signals: a worker is destroyed only after its run ended.
VaultTransferWorker::~VaultTransferWorker() = default;

void VaultTransferWorker::seed_snapshot() {
    register_vault_transfer_snapshot_meta_type();
    VaultTransferSnapshot& s = snapshot_;
    s = VaultTransferSnapshot{};
    s.state = VaultTransferState::queued;
    s.current_block_index = -1;
    s.resume_eligible = true;
    switch (mode_) {
    case 0: {
        const VaultUploadRequest& r = upload_request_;
        s.transfer_id = r.transfer_id;
        s.direction = VaultTransferDirection::upload;
        s.file_name = r.file_name;
        s.local_path = r.local_path;
        s.vault_id = r.vault_id;
        s.workspace_id = r.workspace_id;
        s.parent_object_id = r.parent_object_id;
        s.search_scope_object_id = r.search_scope_object_id;
        s.object_id = r.object_id;
        s.chunk_size = r.chunk_size;
        s.auto_resume = r.auto_resume;
        s.restored = r.restored;
        s.batch_id = r.batch_id;
        s.relative_path = r.relative_path;
        s.source_identity_json = r.source_identity_json;
        s.authorization_generation = r.client_config.authorization_generation;
        break;
    }
    case 1: {
        const VaultDownloadRequest& r = download_request_;
        s.transfer_id = r.transfer_id;
        s.direction = VaultTransferDirection::download;
        s.file_name = r.file_name;
        s.local_path = r.local_path;
        s.vault_id = r.vault_id;
        s.workspace_id = r.workspace_id;
        s.scope_object_id = r.scope_object_id;
        s.object_id = r.object_id;
        s.restored = r.restored;
        s.batch_id = r.batch_id;
        s.relative_path = r.relative_path;
        s.authorization_generation = r.client_config.authorization_generation;
        break;
    }
    default: {
        const VaultIntakeUploadRequest& r = intake_request_;
        s.transfer_id = r.transfer_id;
        s.direction = VaultTransferDirection::upload;
        s.file_name = r.file_name;
        s.local_path = r.local_path;
        s.vault_id = r.vault_id;
        s.workspace_id = QStringLiteral("public-vault-intake");
        s.parent_object_id = r.parent_object_id;
        s.object_id = r.object_id;
        s.chunk_size = r.chunk_size;
        s.auto_resume = r.auto_resume;
        s.restored = r.restored;
        s.batch_id = r.batch_id;
        s.relative_path = r.relative_path;
        s.source_identity_json = r.source_identity_json;
        break;
    }
    }
}

void VaultTransferWorker::cancel() {
    cancel_requested_.exchange(true);
    stop_->stop.exchange(true);
}

void VaultTransferWorker::pause() {
    pause_requested_.exchange(true);
    stop_->pause.exchange(true);
}

bool VaultTransferWorker::stop_requested() const {
    return cancel_requested_.load() || pause_requested_.load() || QThread::currentThread()->isInterruptionRequested() ||
           stop_->source_changed.load();
}

bool VaultTransferWorker::wait_for_run_gate() {
    const VaultRunPermission& gate = mode_ == 0   ? upload_request_.run_permission
                                     : mode_ == 1 ? download_request_.run_permission
                                                  : intake_request_.run_permission;
    while (gate) {
        if (gate()) break;
        if (stop_requested()) return false;
        std::this_thread::sleep_for(kRunGatePoll);
    }
    return !stop_requested();
}

void VaultTransferWorker::update_snapshot(VaultTransferState state, std::int64_t bytes_done, std::int64_t bytes_total,
                                          std::int32_t chunks_done, std::int32_t chunks_total,
                                          std::int32_t current_block_index, const QString& message) {
    snapshot_.state = state;
    if (!is_active_vault_transfer_state(state)) snapshot_.waiting_for_transfer_memory = false;
    if (bytes_done >= 0) snapshot_.bytes_done = bytes_done;
    if (bytes_total >= 0) snapshot_.bytes_total = bytes_total;
    if (chunks_done >= 0) snapshot_.chunks_done = chunks_done;
    if (chunks_total >= 0) snapshot_.chunks_total = chunks_total;
    snapshot_.current_block_index = current_block_index;
    const QString trimmed = message.trimmed();
    if (!trimmed.isEmpty()) snapshot_.safe_error_message = trimmed;
    emit snapshotChanged(snapshot_);
}

void VaultTransferWorker::set_waiting_for_memory(bool waiting) {
    const bool value = waiting && !pause_requested_.load() && !cancel_requested_.load();
    if (snapshot_.waiting_for_transfer_memory == value) return;
    snapshot_.waiting_for_transfer_memory = value;
    emit snapshotChanged(snapshot_);
}

QString VaultTransferWorker::text_or(const QString& text, const QString& fallback) {
    return text.isEmpty() ? fallback : text;
}

void VaultTransferWorker::start() {
    constexpr std::int64_t keep = -1;
    if (!wait_for_run_gate()) {
        update_snapshot(cancel_requested() ? VaultTransferState::cancelled : VaultTransferState::paused, keep, keep,
                        keep, keep, -1, QString());
        emit finished();
        return;
    }
    try {
        if (mode_ == 0) {
            runUpload();
        } else if (mode_ == 1) {
            runDownload();
        } else {
            runVaultIntakeUpload();
        }
    } catch (const std::exception& error) {
        if (mode_ == 1 && partial_output_open_ &&
            (cancel_requested() || (!pause_requested() && partial_output_resumable_ == 0))) {
            discard_partial_output();
        }
        if (!cancel_requested() && stop_->source_changed.load()) {
            const QString text = upload_source_changed_message(snapshot_.local_path);
            snapshot_.resume_eligible = false;
            snapshot_.can_resume = false;
            snapshot_.auto_resume = false;
            snapshot_.failure_reason = VaultTransferFailureReason::upload_source_changed;
            snapshot_.safe_error_message = text;
            update_snapshot(VaultTransferState::paused, keep, keep, keep, keep, -1, text);
        } else {
            const VaultTransferState state = cancel_requested()  ? VaultTransferState::cancelled
                                             : pause_requested() ? VaultTransferState::paused
                                                                 : VaultTransferState::failed;
            update_snapshot(state, keep, keep, keep, keep, -1, QString::fromUtf8(error.what()));
        }
    }
    emit finished();
}

void VaultTransferWorker::discard_partial_output() {
    if (!partial_output_open_) return;
    const VaultDownloadRequest& r = download_request_;
    if (r.discard_checkpoint) {
        QString ignored;
        r.discard_checkpoint(&ignored);
    }
    if (!r.local_path.trimmed().isEmpty()) {
        QFile::remove(download_partial_path(requested_output_file(), r.partial_path, r.transfer_id));
    }
    // With a folder as the output path the partial file is the one named after the final path; the
    // request's own partial name would lie beside the folder, outside the destination.
    if (!known_partial_path_.isEmpty()) QFile::remove(known_partial_path_);
    partial_output_open_ = false;
}

QString VaultTransferWorker::requested_output_file() const {
    const VaultDownloadRequest& r = download_request_;
    const std::optional<LocalFileStat> output = stat_path_no_follow(r.local_path);
    if (output && output->directory) return QDir(r.local_path).filePath(sanitize_vault_download_file_name(r.file_name));
    return r.local_path;
}

// The Vault Intake upload belongs to a later stage of the upload pipeline.
void VaultTransferWorker::runVaultIntakeUpload() {
    throw std::runtime_error("Vault uploads are not available in this build.");
}

} // namespace zorvan::desktop::vault
