// The upload of one local file into the user's Vault: the file is bound to the identity recorded
// when the upload was queued, an upload session is prepared (or a saved one renewed), every block
// is read, encrypted and sent on the shared transfer workers and completed with the service in
// index order, each completion is committed durably before it counts, the file is hashed, the V1
// format record is built and the finalize request is saved before it is sent. A run that finds a
// saved finalize request only replays it.

#include "desktop_client/vault/vault_upload_run.h"

#include "client_side_crypto/crypto_primitives.h"
#include "core/logging.h"
#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_block_memory.h"
#include "desktop_client/vault/vault_block_request.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_download_run.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_finalize_request.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_metadata_crypto.h"
#include "desktop_client/vault/vault_search_tokens.h"
#include "desktop_client/vault/vault_transfer_worker.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <unistd.h>

namespace zorvan::desktop::vault {

std::int32_t vault_upload_block_count(std::int64_t file_size) {
    if (file_size <= 0) return 1;
    return static_cast<std::int32_t>((file_size - 1) / kVaultBlockSizeBytes + 1);
}

QList<VaultUploadBlockDescriptor> vault_upload_block_descriptors(std::int64_t file_size) {
    QList<VaultUploadBlockDescriptor> descriptors;
    const std::int32_t count = vault_upload_block_count(file_size);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t plain = std::max<std::int64_t>(0, block_plain_size(file_size, kVaultBlockSizeBytes, i));
        descriptors.append({i, QStringLiteral("part-%1").arg(i), plain, plain + kVaultBlockTagBytes,
                            QStringLiteral("application/octet-stream")});
    }
    return descriptors;
}

namespace {

using native::TransferStageCancelled;
using native::TransferStageContext;
using native::TransferStageScope;
using native::TransferWorkStage;

constexpr int kStageOwnerWeight = 64;
constexpr std::int64_t kHashReadBytes = 4194304;
const QString kOctetStream = QStringLiteral("application/octet-stream");

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }
[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

template <typename T>
bool ready(const std::optional<std::future<T>>& future) {
    return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void pump_and_sleep(const std::shared_ptr<native::TransferResources>& resources) {
    native::transfer_stage_detail::pump_governor(resources.get());
    native::transfer_stage_detail::poll_pause();
}

bool stop_flag_set(const native::TransferStageStop& stop) { return stop.stop.load() || stop.pause.load(); }

// Exactly `length` bytes at `offset`; a short read means the file shrank under the upload.
bool read_at(int descriptor, std::int64_t offset, char* out, std::int64_t length) {
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(descriptor, out + done, static_cast<size_t>(length - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

struct StageResult {
    bool ok = false;
    bool stopped = false;
    bool timed_out = false;
    QString error;
    std::shared_ptr<VaultBlockBuffer> data;
};

// One block between admission and its commit. States: 0 admitted, 1 memory held, 2 reading,
// 3 read, 4 encrypting, 5 encrypted, 6 uploading, 7 uploaded, 8 waiting to start again.
struct Slot {
    std::int32_t index = 0;
    std::int64_t plain = 0;
    int state = 0;
    int retries = 0;
    std::optional<VaultUploadTarget> target;
    std::shared_ptr<VaultBlockMemory> memory;
    std::shared_ptr<VaultBlockBuffer> read_buffer;
    std::shared_ptr<VaultBlockBuffer> cipher_buffer;
    std::optional<std::future<StageResult>> read;
    std::optional<std::future<StageResult>> seal;
    std::optional<std::future<StageResult>> put;
};

bool memory_idle(const std::shared_ptr<VaultBlockMemory>& memory) {
    if (!memory) return true;
    std::lock_guard<std::mutex> lock(memory->mutex);
    return memory->buffer_count == 0;
}

} // namespace

class VaultUploadRun {
public:
    explicit VaultUploadRun(VaultTransferWorker& worker) : w_(worker), r_(worker.upload_request_) {}
    void execute();

private:
    void replay_saved_finalize();
    bool open_bound_source(const QString& path, bool resuming, QString* error);
    void mark_source_changed(const QString& error);
    void pause_for_changed_source(const QString& error);
    void check_source_unchanged();
    void check_source_before_request();
    void copy_failure(const VaultRequestOutcome& outcome);
    void validate_metadata(const VaultEncryptedMetadata& envelope, const QString& operation);
    void adopt_metadata(bool present, const VaultEncryptedMetadata& envelope, const QString& operation);
    std::optional<VaultUploadTarget> refresh_target(std::int32_t index, const VaultUploadBlockDescriptor& descriptor,
                                                    QString* error);
    bool complete_block(std::int32_t index, std::int64_t plain, std::int64_t cipher, QString* error);
    void save_progress(std::int64_t bytes, std::int32_t chunks);
    void retry_block(Slot& slot, const StageResult& failed);
    bool check_upload_stop(const TransferStageContext& context);
    void stop_for_changed_source(const QString& message);
    bool upload_blocks(std::int32_t block_workers, const QList<std::int32_t>& completed);
    std::optional<QByteArray> hash_source(QString* error);
    void publish(VaultTransferState state, std::int32_t current_block);

    VaultTransferWorker& w_;
    const VaultUploadRequest& r_;
    DesktopUploadSourceGuard guard_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::unique_ptr<VaultClient> client_;
    Bytes32 content_key_{};
    QString object_id_;
    QString token_;
    QString upload_name_;
    std::int64_t file_size_ = 0;
    std::int32_t block_count_ = 1;
    QList<VaultUploadBlockDescriptor> descriptors_;
    std::map<std::int32_t, VaultUploadTarget> targets_;
    std::optional<VaultEncryptedMetadata> known_metadata_;
    std::int64_t bytes_done_ = 0;
    std::int32_t chunks_done_ = 0;
};

void VaultUploadRun::publish(VaultTransferState state, std::int32_t current_block) {
    w_.update_snapshot(state, bytes_done_, file_size_, chunks_done_, block_count_, current_block, QString());
}

void VaultUploadRun::copy_failure(const VaultRequestOutcome& outcome) {
    w_.snapshot_.http_status = outcome.http_status;
    w_.snapshot_.error_code = outcome.error_code;
    w_.snapshot_.error_category = outcome.error_category;
}

void VaultUploadRun::mark_source_changed(const QString& error) {
    VaultTransferSnapshot& s = w_.snapshot_;
    s.failure_reason = VaultTransferFailureReason::upload_source_changed;
    s.resume_eligible = false;
    s.can_resume = false;
    s.auto_resume = false;
    s.safe_error_message = error;
}

void VaultUploadRun::pause_for_changed_source(const QString& error) {
    guard_.touch_lease();
    mark_source_changed(error);
    w_.update_snapshot(VaultTransferState::paused, bytes_done_, file_size_, chunks_done_, block_count_, -1, error);
}

// A source that is gone or changed stops the run; start() turns the stop into the paused end.
void VaultUploadRun::check_source_unchanged() {
    QString error;
    if (!guard_.ensure_available(&error)) {
        w_.stop_->source_changed.store(true);
        throw TransferStageCancelled();
    }
}

void VaultUploadRun::check_source_before_request() {
    check_source_unchanged();
    if (guard_.read_lease() && stop_flag_set(*w_.stop_)) throw TransferStageCancelled();
}

void VaultUploadRun::validate_metadata(const VaultEncryptedMetadata& envelope, const QString& operation) {
    if (!r_.has_directory_key) fail("Unlock key material before validating Vault upload metadata.");
    const DecryptedVaultMetadata opened = decrypt_vault_metadata_for_item(
        r_.directory_key, envelope, r_.vault_id, r_.parent_object_id, QStringLiteral("file"), VaultIntakeKeyMaterial{},
        QString(), upload_name_);
    if (opened.ok) return;
    const QString error =
        VaultTransferWorker::text_or(opened.error.trimmed(), QStringLiteral("Could not validate Vault upload metadata."));
    ZV_LOG_WARNING("desktop_vault_transfer metadata_validation_failed transfer_fp={} vault_fp={} object_fp={} "
                   "parent_fp={} relative_path_fp={} operation={} generation={} schema={} error={}",
                   log_fingerprint(w_.snapshot_.transfer_id, 12), log_fingerprint(r_.vault_id, 12),
                   log_fingerprint(object_id_, 12), log_fingerprint(r_.parent_object_id, 12),
                   log_fingerprint(r_.relative_path, 12), operation, envelope.metadata_generation,
                   envelope.metadata_schema_version, error);
    fail(QStringLiteral("%1 (operation: %2)").arg(error, operation));
}

void VaultUploadRun::adopt_metadata(bool present, const VaultEncryptedMetadata& envelope, const QString& operation) {
    if (!present) return;
    if (r_.has_directory_key) validate_metadata(envelope, operation);
    known_metadata_ = envelope;
}

std::optional<VaultUploadTarget> VaultUploadRun::refresh_target(std::int32_t index,
                                                                const VaultUploadBlockDescriptor& descriptor,
                                                                QString* error) {
    check_source_before_request();
    const VaultRefreshUploadResult result =
        client_->refresh_upload(r_.vault_id, VaultUploadSessionRequest{object_id_, token_, QString(), {descriptor}});
    check_source_unchanged();
    if (!result.ok) {
        copy_failure(result);
        *error = VaultTransferWorker::text_or(result.error_message.trimmed(),
                                              QStringLiteral("Could not refresh Vault upload."));
        return std::nullopt;
    }
    adopt_metadata(result.has_encrypted_metadata, result.encrypted_metadata, QStringLiteral("refresh_upload"));
    for (const VaultUploadTarget& target : result.uploads) {
        if (target.block_index == index && target.url.isValid()) return target;
    }
    *error = QStringLiteral("Upload preparation did not return every block URL.");
    return std::nullopt;
}

bool VaultUploadRun::complete_block(std::int32_t index, std::int64_t plain, std::int64_t cipher, QString* error) {
    const VaultUploadBlockDescriptor descriptor{index, QString(), plain, cipher, kOctetStream};
    const VaultCompleteUploadResult result =
        client_->complete_upload(r_.vault_id, VaultUploadSessionRequest{object_id_, token_, QString(), {descriptor}});
    if (result.ok) return true;
    copy_failure(result);
    *error = VaultTransferWorker::text_or(result.error_message.trimmed(),
                                          QStringLiteral("Could not finalize a Vault block."));
    return false;
}

// Progress counts only once the store has committed exactly these totals.
void VaultUploadRun::save_progress(std::int64_t bytes, std::int32_t chunks) {
    check_source_unchanged();
    if (r_.save_progress) {
        VaultTransferSnapshot proposed = w_.snapshot_;
        proposed.bytes_done = bytes;
        proposed.chunks_done = chunks;
        const std::optional<DesktopVaultUploadCheckpointReceipt> receipt = r_.save_progress(proposed);
        if (!receipt) fail("Could not save the Vault upload progress for retry.");
        if (receipt->bytes_done != bytes || receipt->chunks_done != chunks) {
            fail("Vault upload progress did not match its committed receipt.");
        }
    }
    bytes_done_ = bytes;
    chunks_done_ = chunks;
    w_.snapshot_.bytes_done = bytes;
    w_.snapshot_.chunks_done = chunks;
}

void VaultUploadRun::retry_block(Slot& slot, const StageResult& failed) {
    check_source_unchanged();
    if (failed.timed_out || slot.retries >= kVaultUploadMaxBlockRetries) {
        fail(VaultTransferWorker::text_or(failed.error.trimmed(), QStringLiteral("Could not upload a Vault block.")));
    }
    w_.snapshot_.retry_count += 1;
    const VaultUploadBlockDescriptor descriptor{slot.index, QString(), slot.plain, slot.plain + kVaultBlockTagBytes,
                                                kOctetStream};
    QString error;
    std::optional<VaultUploadTarget> target = refresh_target(slot.index, descriptor, &error);
    if (!target) fail(VaultTransferWorker::text_or(error, QStringLiteral("Could not refresh Vault upload.")));
    slot.target = std::move(target);
    slot.read_buffer.reset();
    slot.cipher_buffer.reset();
    slot.retries += 1;
    slot.state = 8;
}

bool VaultUploadRun::check_upload_stop(const TransferStageContext& context) {
    if (QThread::currentThread()->isInterruptionRequested()) w_.pause();
    if (w_.stop_->source_changed.load()) throw TransferStageCancelled();
    if (w_.cancel_requested() || w_.pause_requested()) {
        guard_.touch_lease();
        publish(w_.cancel_requested() ? VaultTransferState::cancelled : VaultTransferState::paused, -1);
        return true;
    }
    if (context.stop_requested()) throw TransferStageCancelled();
    return false;
}

void VaultUploadRun::stop_for_changed_source(const QString& message) {
    pause_for_changed_source(
        VaultTransferWorker::text_or(message.trimmed(), upload_source_changed_message(guard_.path())));
}

// False when the run stopped (its end snapshot is published); true once every block is committed.
bool VaultUploadRun::upload_blocks(std::int32_t block_workers, const QList<std::int32_t>& completed) {
    const std::shared_ptr<native::TransferResources> resources = r_.resources;
    if (!resources) fail("Vault transfer resources are unavailable.");
    std::set<std::int32_t> done;
    for (std::int32_t index : completed) {
        if (index >= 0 && index < block_count_) done.insert(index);
    }
    std::vector<std::int32_t> pending;
    std::int64_t start_bytes = 0;
    for (std::int32_t i = 0; i < block_count_; ++i) {
        if (done.count(i) != 0) {
            start_bytes += descriptors_[i].plain_byte_size;
        } else {
            pending.push_back(i);
        }
    }
    save_progress(start_bytes, static_cast<std::int32_t>(done.size()));
    if (chunks_done_ > 0) publish(VaultTransferState::uploading, -1);
    if (pending.empty()) return true;

    TransferStageScope scope(resources, w_.stop_, kStageOwnerWeight);
    const TransferStageContext context = scope.context();
    // Stages still in flight stop when the loop leaves before every block is committed.
    struct StopGuard {
        std::shared_ptr<native::TransferStageStop> stop;
        DesktopUploadSourceGuard& source;
        bool armed = true;
        ~StopGuard() {
            if (!armed) return;
            stop->stop.store(true);
            source.touch_lease();
        }
    } stop_guard{w_.stop_, guard_};

    const std::shared_ptr<native::TransferStageStop> stop = w_.stop_;
    const int descriptor = guard_.file().handle();
    const Bytes32 key = content_key_;
    const QString object_id = object_id_;
    VaultBlockGetOptions put_options;
    put_options.timeout_ms = r_.client_config.timeout_ms;
    put_options.transfer_id = w_.snapshot_.transfer_id;
    put_options.allow_local_http = r_.client_config.allow_local_http;

    std::map<std::int32_t, Slot> window;
    std::size_t next = 0;
    std::size_t commit = 0;
    bool memory_pending = false;
    std::int64_t pending_amount = 0;
    while (commit < pending.size()) {
        if (check_upload_stop(context)) return false;
        bool changed = false;
        for (auto& [index, slot] : window) {
            if (slot.state == 2 && ready(slot.read)) {
                StageResult result = slot.read->get();
                slot.read.reset();
                if (result.stopped) throw TransferStageCancelled();
                if (!result.ok) {
                    stop_for_changed_source(result.error);
                    return false;
                }
                slot.read_buffer = std::move(result.data);
                slot.state = 3;
                changed = true;
            } else if (slot.state == 4 && ready(slot.seal)) {
                StageResult result = slot.seal->get();
                slot.seal.reset();
                if (result.stopped) throw TransferStageCancelled();
                changed = true;
                if (!result.ok) {
                    retry_block(slot, result);
                    continue;
                }
                slot.cipher_buffer = std::move(result.data);
                slot.state = 5;
            } else if (slot.state == 6 && ready(slot.put)) {
                StageResult result = slot.put->get();
                slot.put.reset();
                changed = true;
                if (result.ok) {
                    slot.cipher_buffer.reset();
                    slot.state = 7;
                    continue;
                }
                if (check_upload_stop(context)) return false;
                retry_block(slot, result);
            } else if (slot.state == 8 && memory_idle(slot.memory)) {
                slot.state = 1;
                changed = true;
            }
        }

        // Blocks are completed with the service and committed strictly in index order.
        while (commit < pending.size()) {
            const auto it = window.find(pending[commit]);
            if (it == window.end() || it->second.state != 7) break;
            const std::int32_t index = it->first;
            const std::int64_t plain = it->second.plain;
            QString error;
            if (!guard_.ensure_available(&error)) {
                stop_for_changed_source(error);
                return false;
            }
            publish(VaultTransferState::finalizing, index);
            check_source_before_request();
            if (!complete_block(index, plain, plain + kVaultBlockTagBytes, &error)) {
                fail(VaultTransferWorker::text_or(error, QStringLiteral("Could not finalize a Vault block.")));
            }
            if (!guard_.ensure_available(&error)) {
                stop_for_changed_source(error);
                return false;
            }
            save_progress(bytes_done_ + plain, chunks_done_ + 1);
            window.erase(it);
            ++commit;
            changed = true;
            if (commit < pending.size()) {
                if (check_upload_stop(context)) return false;
            }
            publish(VaultTransferState::uploading, index);
        }
        if (commit >= pending.size()) break;
        if (check_upload_stop(context)) return false;

        // Admission: one memory request at a time, lowest block first.
        const native::TransferResourceSnapshot governor = resources->snapshot();
        const bool job = governor.windows_job_bounded;
        const bool open = !r_.run_permission || r_.run_permission();
        if (job && native::is_transfer_worker_thread()) native::transfer_stage_detail::throw_worker_wait();
        bool refused = false;
        if (!open && memory_pending) {
            context.cancel_memory_wait();
            memory_pending = false;
        }
        if (open) {
            const std::int64_t uncommitted = static_cast<std::int64_t>(pending.size() - commit);
            const std::int64_t target =
                job ? 1
                    : std::clamp<std::int64_t>(std::max<std::int64_t>(block_workers, governor.effective_cpu_workers), 1,
                                               std::max<std::int64_t>(1, std::min<std::int64_t>(uncommitted,
                                                                                                kVaultUploadMaxSlots)));
            const std::size_t cap = job ? 1 : kVaultUploadMaxSlots;
            while (next < pending.size() && window.size() < cap) {
                std::int64_t active = 0;
                for (const auto& [index, slot] : window) active += (slot.state == 7 && memory_idle(slot.memory)) ? 0 : 1;
                if (active >= target) break;
                Slot slot;
                slot.index = pending[next];
                slot.plain = descriptors_[slot.index].plain_byte_size;
                const auto known = targets_.find(slot.index);
                if (known != targets_.end()) slot.target = known->second;
                window.emplace(slot.index, std::move(slot));
                ++next;
                changed = true;
            }
            for (auto& [index, slot] : window) {
                if (slot.state != 0) continue;
                const std::int64_t amount = vault_block_reservation_bytes(slot.plain);
                const std::int64_t storage = vault_block_storage_bytes(slot.plain);
                if (memory_pending && pending_amount != amount) context.cancel_memory_wait();
                std::shared_ptr<native::TransferMemoryReservation> granted = context.reserve(amount, amount, storage);
                if (granted) {
                    slot.memory = std::make_shared<VaultBlockMemory>(std::move(granted));
                    slot.state = 1;
                    memory_pending = false;
                    changed = true;
                } else {
                    memory_pending = true;
                    pending_amount = amount;
                    refused = true;
                }
                break;
            }
        }
        w_.set_waiting_for_memory(job && refused);

        // Stages.
        std::int32_t uploading = 0;
        for (const auto& [index, slot] : window) uploading += slot.state == 6 ? 1 : 0;
        for (auto& [index, slot] : window) {
            if (slot.state == 1) {
                auto work = [descriptor, index = slot.index, plain = slot.plain, memory = slot.memory,
                             stop](const std::atomic<bool>& aborted) {
                    StageResult out;
                    if (aborted.load() || stop_flag_set(*stop)) {
                        out.stopped = true;
                        return out;
                    }
                    const std::int64_t offset = static_cast<std::int64_t>(index) * kVaultBlockSizeBytes;
                    std::shared_ptr<VaultBlockBuffer> buffer;
                    if (!memory->committed_storage().empty()) {
                        const std::span<char> slice = block_storage_slice(*memory, 0, plain);
                        if (!read_at(descriptor, offset, slice.data(), plain)) return out;
                        buffer = std::make_shared<VaultBlockBuffer>(memory, slice);
                    } else {
                        QByteArray bytes(static_cast<qsizetype>(plain), Qt::Uninitialized);
                        if (!read_at(descriptor, offset, bytes.data(), plain)) return out;
                        buffer = std::make_shared<VaultBlockBuffer>(memory, std::move(bytes));
                    }
                    out.data = std::move(buffer);
                    out.ok = true;
                    return out;
                };
                auto future = context.submit(TransferWorkStage::io, std::move(work));
                if (future) {
                    slot.read = std::move(future);
                    slot.state = 2;
                    changed = true;
                }
            } else if (slot.state == 3) {
                auto work = [key, object_id, index = slot.index, plain = slot.plain, memory = slot.memory,
                             input = slot.read_buffer, stop](const std::atomic<bool>& aborted) {
                    StageResult out;
                    if (aborted.load() || stop_flag_set(*stop)) {
                        out.stopped = true;
                        return out;
                    }
                    if (!memory->committed_storage().empty()) {
                        const std::span<char> target =
                            block_storage_slice(*memory, plain, plain + kVaultBlockTagBytes);
                        if (!encrypt_vault_block_into(key, object_id, index, input->bytes(), target, &out.error)) {
                            return out;
                        }
                        out.data = std::make_shared<VaultBlockBuffer>(memory, target);
                    } else {
                        VaultBlockCryptoResult sealed = encrypt_vault_block(key, object_id, index, input->bytes());
                        if (!sealed.ok) {
                            out.error = sealed.error;
                            return out;
                        }
                        out.data = std::make_shared<VaultBlockBuffer>(memory, std::move(sealed.data));
                    }
                    out.ok = true;
                    return out;
                };
                auto future = context.submit(TransferWorkStage::cpu, std::move(work));
                if (future) {
                    slot.seal = std::move(future);
                    slot.read_buffer.reset();
                    slot.state = 4;
                    changed = true;
                    publish(VaultTransferState::encrypting, slot.index);
                }
            } else if (slot.state == 5 && uploading < block_workers) {
                check_source_unchanged();
                if (!slot.target || !slot.target->url.isValid()) {
                    if (slot.index >= descriptors_.size()) fail("Upload preparation did not return every block URL.");
                    QString error;
                    slot.target = refresh_target(slot.index, descriptors_[slot.index], &error);
                    if (!slot.target) {
                        fail(VaultTransferWorker::text_or(error, QStringLiteral("Could not refresh Vault upload.")));
                    }
                }
                check_source_unchanged();
                auto work = [put_options, target = *slot.target, body = slot.cipher_buffer,
                             stop](const std::atomic<bool>& aborted) {
                    StageResult out;
                    if (aborted.load() || stop_flag_set(*stop)) {
                        out.stopped = true;
                        return out;
                    }
                    QNetworkAccessManager manager;
                    VaultBlockGetOptions options = put_options;
                    options.cancel = &stop->stop;
                    options.pause = &stop->pause;
                    const VaultBlockPutResult sent =
                        put_vault_block(manager, target.url, target.required_headers, body->bytes(), options);
                    out.ok = sent.ok;
                    out.timed_out = sent.timed_out;
                    out.error = sent.error;
                    return out;
                };
                auto future = context.submit(TransferWorkStage::network, std::move(work));
                if (future) {
                    slot.put = std::move(future);
                    slot.state = 6;
                    uploading += 1;
                    changed = true;
                }
            }
        }
        if (!changed) pump_and_sleep(resources);
    }
    stop_guard.armed = false;
    return true;
}

// The whole file through the guard's descriptor in 4 MiB reads; none when it changed under us.
std::optional<QByteArray> VaultUploadRun::hash_source(QString* error) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(static_cast<qsizetype>(std::min<std::int64_t>(kHashReadBytes, std::max<std::int64_t>(file_size_, 1))),
                      Qt::Uninitialized);
    const int descriptor = guard_.file().handle();
    std::int64_t offset = 0;
    while (offset < file_size_) {
        if (w_.stop_requested() || stop_flag_set(*w_.stop_)) throw TransferStageCancelled();
        if (r_.run_permission && !r_.run_permission() && !w_.wait_for_run_gate()) throw TransferStageCancelled();
        const std::int64_t length = std::min<std::int64_t>(kHashReadBytes, file_size_ - offset);
        if (!read_at(descriptor, offset, buffer.data(), length)) {
            *error = upload_source_changed_message(guard_.path());
            return std::nullopt;
        }
        hash.addData(QByteArrayView(buffer.constData(), static_cast<qsizetype>(length)));
        offset += length;
    }
    if (!guard_.ensure_available(error)) return std::nullopt;
    return hash.result();
}

void VaultUploadRun::replay_saved_finalize() {
    std::optional<VaultFinalizeUploadRequest> request = parse_saved_finalize_request(r_.finalize_request_json, QString());
    if (!request) fail("The saved Vault finalization request is invalid. Start this upload again.");
    if (r_.upload_prepare_token.isEmpty()) fail("The saved Vault upload session is incomplete. Start this upload again.");
    request->upload_prepare_token = r_.upload_prepare_token;
    network_ = std::make_unique<QNetworkAccessManager>();
    client_ = std::make_unique<VaultClient>(r_.client_config, network_.get());
    const VaultFinalizeUploadResult result = client_->finalize_upload(r_.vault_id, *request);
    copy_failure(result);
    verify_finalize_replay(*request, result);
    w_.snapshot_.object_id = request->object_id;
    w_.snapshot_.finalize_upload_request_json.clear();
    w_.update_snapshot(VaultTransferState::completed, -1, -1, -1, -1, -1, QString());
}

bool VaultUploadRun::open_bound_source(const QString& path, bool resuming, QString* error) {
    if (!guard_.open(path, error, true, upload_source_identity_kind(r_.source_identity_json))) {
        if (guard_.failure() == DesktopUploadSourceFailure::changed) {
            mark_source_changed(*error);
            return false;
        }
        if (guard_.failure() == DesktopUploadSourceFailure::in_use) {
            w_.snapshot_.failure_reason = VaultTransferFailureReason::upload_source_in_use;
        }
        fail(VaultTransferWorker::text_or(*error, QStringLiteral("Could not open the selected file.")));
    }
    const std::optional<DesktopUploadSourceIdentity> bound = parse_upload_source_identity(r_.source_identity_json);
    QString ignored;
    const bool matches = bound ? guard_.verify_identity(*bound, &ignored)
                               : (!resuming && r_.source_identity_json.trimmed().isEmpty());
    if (!matches) {
        *error = upload_source_changed_message(path);
        guard_.touch_lease();
        mark_source_changed(*error);
        return false;
    }
    w_.snapshot_.source_identity_json =
        bound ? r_.source_identity_json : serialize_upload_source_identity(guard_.snapshot().identity);
    return !w_.snapshot_.source_identity_json.isEmpty();
}

void VaultUploadRun::execute() {
    // 1. Only requests of this layout can be resumed safely.
    if (r_.upload_format_version != 1) {
        fail("This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again.");
    }
    // 2. A saved finalize request is only replayed; the file is not opened.
    if (!r_.finalize_request_json.isEmpty()) {
        replay_saved_finalize();
        return;
    }
    // 3. Bind the source.
    const bool resuming = r_.prepared || r_.chunks_done > 0;
    const QString path = QFileInfo(r_.local_path).absoluteFilePath();
    QString error;
    if (!open_bound_source(path, resuming, &error)) {
        w_.update_snapshot(VaultTransferState::paused, 0, guard_.snapshot().size, 0, 0, -1, error);
        return;
    }
    // 4. A resumed session needs the key its blocks were sealed with.
    if (resuming && !r_.has_file_key) {
        w_.snapshot_.resume_eligible = false;
        w_.snapshot_.can_resume = false;
        w_.snapshot_.auto_resume = false;
        fail("The Vault upload resume key is missing. Start this upload again.");
    }
    // 5. Layout.
    file_size_ = guard_.snapshot().size;
    block_count_ = vault_upload_block_count(file_size_);
    descriptors_ = vault_upload_block_descriptors(file_size_);
    VaultTransferSnapshot& s = w_.snapshot_;
    s.bytes_total = file_size_;
    s.chunks_total = block_count_;
    s.chunk_size = kVaultBlockSizeBytes;
    s.file_last_modified_ms = guard_.snapshot().last_write_ms;
    network_ = std::make_unique<QNetworkAccessManager>();
    client_ = std::make_unique<VaultClient>(r_.client_config, network_.get());
    upload_name_ = r_.file_name.isEmpty() ? QFileInfo(path).fileName() : r_.file_name;
    content_key_ = r_.has_file_key ? r_.file_key : client_side_crypto::random_key32();
    w_.update_snapshot(VaultTransferState::preparing, 0, file_size_, 0, block_count_, -1, QString());
    // 6. Metadata.
    const QString mime = QMimeDatabase().mimeTypeForFile(path).name();
    const QJsonObject metadata = make_file_metadata_json(upload_name_, mime, guard_.snapshot().last_write_ms);
    // 7. Session.
    object_id_ = r_.object_id;
    token_ = r_.upload_prepare_token;
    QList<std::int32_t> completed;
    if (r_.prepared && !object_id_.isEmpty()) {
        check_source_before_request();
        const VaultRefreshUploadResult renewed = client_->refresh_upload(
            r_.vault_id, VaultUploadSessionRequest{object_id_, token_, QString(), descriptors_});
        check_source_unchanged();
        if (!renewed.ok) {
            copy_failure(renewed);
            fail(VaultTransferWorker::text_or(renewed.error_message.trimmed(),
                                              QStringLiteral("Could not refresh Vault upload.")));
        }
        for (const VaultUploadTarget& target : renewed.uploads) targets_[target.block_index] = target;
        completed = renewed.skipped_completed_block_indexes;
        adopt_metadata(renewed.has_encrypted_metadata, renewed.encrypted_metadata, QStringLiteral("refresh_upload"));
    } else {
        if (!r_.has_directory_key) fail("Unlock key material before preparing Vault upload metadata.");
        const VaultEncryptedMetadataResult sealed = encrypt_vault_metadata(
            r_.directory_key, metadata, r_.vault_id, r_.parent_object_id, QStringLiteral("file"), 1, 1, QString(), 1);
        if (!sealed.ok) fail(sealed.error);
        validate_metadata(sealed.envelope, QStringLiteral("prepare_upload_request"));
        VaultUploadFileRequest entry;
        entry.parent_object_id = r_.parent_object_id;
        entry.encrypted_metadata = sealed.envelope;
        entry.name_lookup_token_b64 = make_name_lookup_token(r_.directory_key, r_.vault_id, r_.parent_object_id,
                                                             QStringLiteral("file"), upload_name_);
        const QString scope = r_.search_scope_object_id.isEmpty() ? r_.parent_object_id : r_.search_scope_object_id;
        entry.search_index =
            make_search_index(r_.directory_key, scope, upload_name_, metadata.value("extension").toString());
        entry.plain_byte_size = file_size_;
        entry.block_size_bytes = kVaultBlockSizeBytes;
        entry.block_count = block_count_;
        entry.wrapped_file_key_b64 = wrap_key_b64(r_.directory_key, content_key_);
        entry.blocks = descriptors_;
        VaultPrepareUploadRequest request;
        request.upload_prepare_token = token_;
        request.files = {entry};
        check_source_before_request();
        const VaultPrepareUploadResult prepared = client_->prepare_upload(r_.vault_id, request);
        check_source_unchanged();
        if (!prepared.ok || prepared.files.isEmpty() || prepared.files.first().object_id.isEmpty()) {
            copy_failure(prepared);
            const QString text = VaultTransferWorker::text_or(prepared.error_message.trimmed(),
                                                              QStringLiteral("Could not prepare Vault upload."));
            ZV_LOG_WARNING("desktop_vault prepare_upload_failed transfer_fp={} vault_fp={} relative_path_fp={} "
                           "file_fp={} size={} status={} error={}",
                           log_fingerprint(s.transfer_id, 12), log_fingerprint(r_.vault_id, 12),
                           log_fingerprint(r_.relative_path, 12), log_fingerprint(upload_name_, 12), file_size_,
                           prepared.http_status, text);
            fail(text);
        }
        const VaultPreparedUpload& file = prepared.files.first();
        token_ = prepared.upload_prepare_token;
        object_id_ = file.object_id;
        s.object_id = object_id_;
        if (token_.isEmpty() || (r_.save_session && !r_.save_session(s, token_))) {
            fail("Could not save the Vault upload session for retry.");
        }
        for (const VaultUploadTarget& target : file.uploads) targets_[target.block_index] = target;
        if (!file.has_encrypted_metadata) fail("Could not validate Vault upload metadata.");
        validate_metadata(file.encrypted_metadata, QStringLiteral("prepare_upload_response"));
        known_metadata_ = file.encrypted_metadata;
    }
    // 8. Blocks.
    s.object_id = object_id_;
    w_.update_snapshot(VaultTransferState::preparing, 0, file_size_, 0, block_count_, -1, QString());
    const std::int32_t block_workers = vault_block_workers(file_size_, kVaultBlockSizeBytes,
                                                           kVaultBlockMaxStoredBytes, block_count_, r_.parallelism);
    ZV_LOG_INFO("desktop_vault transfer_parallelism transfer_fp={} direction=upload file_size={} chunk_size={} "
                "chunks={} block_workers={}",
                log_fingerprint(s.transfer_id, 12), file_size_, kVaultBlockSizeBytes, block_count_, block_workers);
    if (!upload_blocks(block_workers, completed)) return;
    // 9. - 10.
    if (s.state == VaultTransferState::cancelled || s.state == VaultTransferState::paused) return;
    if (!guard_.ensure_available(&error)) {
        pause_for_changed_source(error);
        return;
    }
    // 11. Hash.
    const std::optional<QByteArray> digest = hash_source(&error);
    if (!digest) {
        pause_for_changed_source(error);
        return;
    }
    // 12. The finalize request.
    if (!r_.has_directory_key) fail("Unlock key material before finalizing a Vault v1 upload.");
    const VaultFileFormatExpectation format =
        make_vault_v1_upload_format(content_key_, object_id_, file_size_, kVaultBlockSizeBytes, descriptors_);
    QJsonObject extended = metadata;
    extended.insert("plaintext_sha256_b64", QString::fromLatin1(digest->toBase64()));
    extended.insert("object_uuid", object_id_);
    extended.insert("format_id", format.format_id);
    extended.insert("format_version", format.format_version);
    extended.insert("chunk_nonce_scheme", format.chunk_nonce_scheme);
    extended.insert("manifest_auth_algorithm", format.manifest_auth_algorithm);
    extended.insert("manifest_auth_tag_b64", format.manifest_auth_tag_b64);
    const std::int32_t generation =
        std::max(known_metadata_ ? known_metadata_->metadata_generation : r_.expected_metadata_generation, 1);
    const std::int32_t schema = known_metadata_ ? std::max(known_metadata_->metadata_schema_version, 1) : 1;
    const VaultEncryptedMetadataResult final_metadata =
        encrypt_vault_metadata(r_.directory_key, extended, r_.vault_id, r_.parent_object_id, QStringLiteral("file"),
                               generation + 1, schema, QString(), 1);
    if (!final_metadata.ok) {
        fail(VaultTransferWorker::text_or(final_metadata.error,
                                          QStringLiteral("Could not finalize Vault upload metadata.")));
    }
    validate_metadata(final_metadata.envelope, QStringLiteral("finalize_upload_request"));
    VaultFinalizeUploadRequest finalize;
    finalize.object_id = object_id_;
    finalize.upload_prepare_token = token_;
    finalize.expected_metadata_generation = generation;
    finalize.encrypted_metadata = final_metadata.envelope;
    finalize.encrypted_file_format = format;
    // 13. Saved before it is sent, so that a later run only replays it.
    check_source_unchanged();
    s.finalize_upload_request_json = saved_finalize_request_json(finalize);
    if (r_.save_finalize_request && !r_.save_finalize_request(s, s.finalize_upload_request_json)) {
        fail("Could not save the Vault finalization request for retry.");
    }
    // 14.
    if (w_.cancel_requested() || w_.pause_requested()) {
        guard_.touch_lease();
        w_.update_snapshot(w_.cancel_requested() ? VaultTransferState::cancelled : VaultTransferState::paused, -1, -1,
                           -1, -1, -1, QString());
        return;
    }
    // 15. Finalize.
    publish(VaultTransferState::finalizing, -1);
    check_source_before_request();
    const VaultFinalizeUploadResult finalized = client_->finalize_upload(r_.vault_id, finalize);
    if (!finalized.ok || finalized.object_id.isEmpty()) {
        copy_failure(finalized);
        fail(VaultTransferWorker::text_or(finalized.error_message.trimmed(),
                                          QStringLiteral("Could not finalize Vault upload.")));
    }
    if (finalized.has_encrypted_metadata) {
        validate_metadata(finalized.encrypted_metadata, QStringLiteral("finalize_upload_response"));
    }
    // 16.
    if (!guard_.ensure_available(&error)) {
        pause_for_changed_source(error);
        return;
    }
    guard_.touch_lease();
    bytes_done_ = file_size_;
    chunks_done_ = block_count_;
    publish(VaultTransferState::completed, -1);
}

void VaultTransferWorker::runUpload() {
    VaultUploadRun run(*this);
    run.execute();
}

} // namespace zorvan::desktop::vault
