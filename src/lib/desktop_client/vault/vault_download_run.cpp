// The download of one Vault file: the block layout is authenticated page by page, the blocks are
// fetched, decrypted and written durably into an owner-only partial file on the shared transfer
// workers, each block is checkpointed, a resumed download first re-verifies what it holds, and the
// finished partial file is moved onto the output path.

#include "desktop_client/vault/vault_download_run.h"

#include "client_side_crypto/vault_manifest.h"
#include "core/logging.h"
#include "desktop_client/files/local_file_stat.h"
#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_block_memory.h"
#include "desktop_client/vault/vault_block_request.h"
#include "desktop_client/vault/vault_block_tag_check.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_download_file.h"
#include "desktop_client/vault/vault_file_format.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QThread>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <stdexcept>

namespace zorvan::desktop::vault {

namespace {

using native::TransferStageCancelled;
using native::TransferStageContext;
using native::TransferStageScope;
using native::TransferWorkStage;

constexpr int kStageOwnerWeight = 64;
constexpr std::int32_t kMaxQueuedBlocks = 64;
constexpr int kMaxBlockWorkersConfig = 128;

const char kLayoutLabel[] = "zorvan-vault-v1-download-layout-v1";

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

void append_be64(QCryptographicHash& hash, std::int64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<quint64>(value) >> (56 - 8 * i)) & 0xFF);
    hash.addData(QByteArrayView(bytes, 8));
}

struct FetchedBlock {
    bool ok = false;
    bool stopped = false;
    bool retryable = false;
    QString error;
    std::shared_ptr<VaultBlockBuffer> data;
};

struct DecryptedBlock {
    std::int32_t block_index = -1;
    std::int64_t plain_byte_size = 0;
    bool ok = false;
    bool stopped = false;
    QString error;
    std::shared_ptr<VaultBlockBuffer> data;
    QByteArray tag;
};

struct ReadBlock {
    bool ok = false;
    bool stopped = false;
    std::shared_ptr<VaultBlockBuffer> data;
};

struct BlockEntry {
    VaultDownloadBlock block;
    int state = 0;
    std::shared_ptr<VaultBlockMemory> memory;
    std::optional<std::future<FetchedBlock>> fetch;
    std::shared_ptr<VaultBlockBuffer> ciphertext;
    std::optional<std::future<DecryptedBlock>> decrypt;
    DecryptedBlock plain;
};

struct VerifyItem {
    std::int64_t index = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    QByteArray tag;
    int state = 0;
    std::shared_ptr<VaultBlockMemory> memory;
    std::optional<std::future<ReadBlock>> read;
    std::shared_ptr<VaultBlockBuffer> plaintext;
    std::optional<std::future<int>> verify;
    int verdict = 1;
};

} // namespace

// ---- pure rules ----

std::int64_t expected_block_count(std::int64_t plain_byte_size, std::int64_t block_size_bytes) {
    if (plain_byte_size < 0 || block_size_bytes < 1) return 0;
    if (plain_byte_size == 0) return 1;
    return (plain_byte_size - 1) / block_size_bytes + 1;
}

std::int32_t vault_block_workers(std::int64_t plain_size, std::int64_t plain_block, std::int64_t cipher_block,
                                 std::int32_t block_count, const VaultBlockParallelism& limits) {
    if (block_count < 2 || plain_size < limits.parallel_min_file_size_bytes || limits.max_block_workers < 2 ||
        limits.max_blocks_per_transfer < 2 || plain_block < 0 || cipher_block < 0 ||
        plain_block > std::numeric_limits<std::int64_t>::max() - cipher_block) {
        return 1;
    }
    std::int64_t memory_bound = limits.max_blocks_per_transfer;
    if (limits.parallel_buffer_budget_bytes >= 1) {
        memory_bound = limits.parallel_buffer_budget_bytes / std::max<std::int64_t>(1, plain_block + cipher_block);
        memory_bound = std::clamp<std::int64_t>(memory_bound, 1, std::numeric_limits<std::int32_t>::max());
    }
    const std::int64_t workers = std::min({std::min<std::int64_t>(limits.max_block_workers, kMaxBlockWorkersConfig),
                                           std::min<std::int64_t>(limits.max_blocks_per_transfer, kMaxBlockWorkersConfig),
                                           memory_bound, static_cast<std::int64_t>(block_count)});
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, workers));
}

namespace {

bool same_download_object(const VaultDownloadPreparation& a, const VaultDownloadPreparation& b) {
    const VaultFileFormatExpectation& x = a.encrypted_file_format;
    const VaultFileFormatExpectation& y = b.encrypted_file_format;
    return a.vault_id == b.vault_id && a.object_id == b.object_id && a.object_version == b.object_version &&
           a.plain_byte_size == b.plain_byte_size && a.block_size_bytes == b.block_size_bytes &&
           a.block_count == b.block_count && a.wrapped_file_key_b64 == b.wrapped_file_key_b64 &&
           a.key_wrap_version == b.key_wrap_version && a.file_key_wrap_mode == b.file_key_wrap_mode &&
           a.vault_intake_key_algorithm == b.vault_intake_key_algorithm &&
           a.has_encrypted_file_format == b.has_encrypted_file_format &&
           a.encrypted_file_format_is_object == b.encrypted_file_format_is_object && x.format_id == y.format_id &&
           x.format_version == y.format_version && x.chunk_nonce_scheme == y.chunk_nonce_scheme &&
           x.manifest_auth_algorithm == y.manifest_auth_algorithm &&
           x.manifest_auth_tag_b64 == y.manifest_auth_tag_b64;
}

} // namespace

std::optional<QString> validate_download_page(const VaultDownloadPreparation& page,
                                              const VaultDownloadPreparation& first, std::int32_t expected_start) {
    const QString incomplete = QStringLiteral("Vault download metadata is incomplete or unavailable.");
    if (page.block_count <= 0 || page.plain_byte_size < 0 || page.block_size_bytes < 1 ||
        page.block_size_bytes > kVaultBlockLimitBytes ||
        page.block_count != expected_block_count(page.plain_byte_size, page.block_size_bytes) ||
        page.block_size_bytes != kVaultBlockSizeBytes || page.plain_byte_size > kVaultMaxPlainByteSize ||
        page.block_count > kVaultMaxBlockCount || expected_start < 0) {
        return incomplete;
    }
    if (page.start_block_index != expected_start || page.start_block_index >= page.block_count) return incomplete;
    if (!same_download_object(first, page)) return incomplete;
    if (page.blocks.isEmpty() || page.start_block_index + page.blocks.size() != page.next_block_index ||
        page.next_block_index > page.block_count ||
        (page.has_more_blocks ? page.next_block_index >= page.block_count
                              : page.next_block_index != page.block_count)) {
        return incomplete;
    }
    std::int64_t sum = 0;
    for (qsizetype k = 0; k < page.blocks.size(); ++k) {
        const VaultDownloadBlock& block = page.blocks[k];
        if (block.block_index != page.start_block_index + k || block.plain_byte_size > kVaultBlockLimitBytes ||
            block.cipher_byte_size > kVaultBlockMaxCipherBytes ||
            block.cipher_byte_size != block.plain_byte_size + kVaultBlockTagBytes ||
            block.plain_byte_size !=
                block_plain_size(page.plain_byte_size, page.block_size_bytes, block.block_index) ||
            sum > std::numeric_limits<std::int64_t>::max() - block.plain_byte_size) {
            return incomplete;
        }
        sum += block.plain_byte_size;
    }
    return std::nullopt;
}

bool VaultDownloadResumeMaps::is_block_completed(std::int64_t index) const {
    const auto it = completed_bits.find(index / kVaultBlocksPerSegment);
    if (it == completed_bits.end()) return false;
    const std::int64_t position = index % kVaultBlocksPerSegment;
    return (static_cast<unsigned char>(it->second[static_cast<qsizetype>(position / 8)]) >> (position % 8)) & 1U;
}

void VaultDownloadResumeMaps::mark(std::int64_t index, const QByteArray& tag) {
    const std::int64_t segment = index / kVaultBlocksPerSegment;
    const std::int64_t position = index % kVaultBlocksPerSegment;
    QByteArray& bits = completed_bits[segment];
    if (bits.size() != kVaultSegmentBitmapBytes) bits = QByteArray(kVaultSegmentBitmapBytes, '\0');
    QByteArray& tags = authentication_tags[segment];
    if (tags.size() != kVaultSegmentTagBytes) tags = QByteArray(kVaultSegmentTagBytes, '\0');
    bits[static_cast<qsizetype>(position / 8)] =
        static_cast<char>(static_cast<unsigned char>(bits[static_cast<qsizetype>(position / 8)]) | (1U << (position % 8)));
    tags.replace(static_cast<qsizetype>(position * 16), 16, tag.left(16));
}

// ---- the run ----

class VaultDownloadRun {
public:
    explicit VaultDownloadRun(VaultTransferWorker& worker) : w_(worker), r_(worker.download_request_) {}

    void execute();

private:
    using Keep = std::int64_t;
    static constexpr Keep keep = -1;

    bool resume_enabled() const {
        return r_.load_checkpoint && r_.record_block && r_.record_output && r_.discard_checkpoint;
    }
    VaultDownloadPreparation prepare_page(std::int32_t start, bool first_request);
    void check_page_response(const VaultDownloadPreparation& page, bool with_descriptor);
    bool stop_between_pages();
    void create_download_resume_checkpoint();
    bool download_pipeline_should_stop(const TransferStageContext& context);
    void download_vault_blocks(const QList<VaultDownloadBlock>& batch, std::int32_t block_workers);
    void commit_downloaded_block(DecryptedBlock block, const TransferStageContext& context);
    VaultDurableWriteReceipt run_durable_write(const TransferStageContext& context, int descriptor,
                                               const QString& native_identity, std::int64_t offset,
                                               std::shared_ptr<VaultBlockBuffer> data);
    bool verify_blocks(QFile& file, std::int64_t expected_size);
    bool verify_existing_file(const QString& path, const QString& identity, std::int64_t expected_size);
    [[noreturn]] void raise_verification_interrupted();

    VaultTransferWorker& w_;
    const VaultDownloadRequest& r_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::unique_ptr<VaultClient> client_;
    VaultDownloadPreparation first_;
    Bytes32 file_key_{};
    QString object_id_;
    VaultDownloadResumeMaps maps_;
    std::int64_t bytes_done_ = 0;
    std::int32_t blocks_done_ = 0;
    QString running_identity_;
    QFile partial_;
    QString final_path_;
    QString partial_path_;
    std::optional<DesktopVaultDownloadResumeCheckpoint> checkpoint_;
    DesktopVaultDownloadResumeCheckpoint descriptor_;
};

VaultDownloadPreparation VaultDownloadRun::prepare_page(std::int32_t start, bool first_request) {
    VaultDownloadPrepareRequest request;
    request.object_id = r_.object_id;
    request.scope_object_id = r_.scope_object_id;
    request.start_block_index = start;
    request.max_blocks = kVaultDownloadPageBlocks;
    if (r_.has_authenticated_format_expectation) request.expected_encrypted_file_format = r_.expected_format;
    if (!first_request || r_.expected_object_version > 0) {
        request.expected_object_version = static_cast<std::int32_t>(r_.expected_object_version);
    }
    VaultDownloadPreparation page = client_->prepare_download(r_.vault_id, request);
    if (!page.ok) {
        w_.snapshot_.http_status = page.http_status;
        w_.snapshot_.error_code = page.error_code;
        w_.snapshot_.error_category = page.error_category;
        w_.partial_output_resumable_ = is_retryable_prepare_failure(page) ? 1 : 0;
        fail(VaultTransferWorker::text_or(page.error_message, QStringLiteral("Could not prepare Vault download.")));
    }
    return page;
}

void VaultDownloadRun::check_page_response(const VaultDownloadPreparation& page, bool with_descriptor) {
    if (with_descriptor) {
        if (auto m = validate_download_format_descriptor(page)) fail(*m);
    }
    if (auto m = validate_download_object_identity(page, r_.object_id)) fail(*m);
    if (auto m = validate_download_object_version(page, static_cast<std::int32_t>(r_.expected_object_version))) fail(*m);
    if (auto m = validate_download_format_commitment(page, r_.expected_format, r_.has_authenticated_format_expectation)) {
        fail(*m);
    }
    VaultUnlockedKeys keys;
    keys.ok = true;
    keys.root_dir_key = r_.wrapping_key;
    keys.vault_intake = r_.intake_private_key;
    if (auto m = validate_download_metadata_binding(page, r_.object_id, keys)) fail(*m);
}

bool VaultDownloadRun::stop_between_pages() {
    if (!w_.cancel_requested() && !w_.pause_requested() && w_.wait_for_run_gate()) return false;
    if (w_.cancel_requested()) w_.discard_partial_output();
    w_.update_snapshot(w_.cancel_requested() ? VaultTransferState::cancelled : VaultTransferState::paused, keep, keep,
                       keep, keep, -1, QString());
    return true;
}

void VaultDownloadRun::create_download_resume_checkpoint() {
    maps_ = VaultDownloadResumeMaps{};
    QString ignored;
    r_.discard_checkpoint(&ignored);
    QFile::remove(partial_path_);
    QString error;
    bool existing = false;
    checkpoint_ = r_.load_checkpoint(descriptor_, &existing, &error);
    if (!checkpoint_) {
        fail(VaultTransferWorker::text_or(error.trimmed(),
                                          QStringLiteral("Could not create the Vault download resume checkpoint.")));
    }
}

void VaultDownloadRun::execute() {
    const VaultDownloadRequest& r = r_;
    // 1. Request and paths.
    if (r.object_id.trimmed().isEmpty()) fail("Select a Vault file to download.");
    if (r.local_path.trimmed().isEmpty()) fail("Choose where to save the Vault download.");
    {
        // An existing folder as the output is checked as the file it will hold (the folder itself may
        // be the destination root); the final paths are checked again once the file's name is known.
        const QString output = w_.requested_output_file();
        QString error;
        if (!check_download_paths(r.destination_root, r.batch_id, output,
                                  download_partial_path(output, r.partial_path, r.transfer_id), &error)) {
            fail(error);
        }
    }
    // 2. Set up.
    network_ = std::make_unique<QNetworkAccessManager>();
    client_ = std::make_unique<VaultClient>(r.client_config, network_.get());
    w_.update_snapshot(VaultTransferState::preparing, 0, 0, 0, 0, -1, QString());
    w_.partial_output_open_ = true;
    w_.partial_output_resumable_ = 0;
    // 3. Format gate.
    if (!r.has_authenticated_format_expectation || !is_supported_v1_file_format(r.expected_format)) {
        w_.snapshot_.resume_eligible = false;
        w_.snapshot_.can_resume = false;
        w_.snapshot_.auto_resume = false;
        fail("Vault encrypted-file format is unsupported or malformed.");
    }
    // 4. First page and its authentication.
    first_ = prepare_page(0, true);
    check_page_response(first_, true);
    file_key_ = unwrap_vault_file_key(r.wrapping_key, r.intake_private_key, first_.file_key_wrap_mode,
                                      first_.key_wrap_version, first_.vault_intake_key_algorithm,
                                      first_.wrapped_file_key_b64);
    object_id_ = first_.object_id;
    const std::int64_t plain = first_.plain_byte_size;
    const std::int64_t block_size = first_.block_size_bytes;
    const std::int32_t block_count = first_.block_count;
    // 5. V1 parameters. The page rules go first so that a layout the manifest cannot describe is
    // reported as inconsistent metadata rather than as a bad format.
    const QByteArray manifest_tag =
        QByteArray::fromBase64(first_.encrypted_file_format.manifest_auth_tag_b64.toLatin1());
    const std::optional<Bytes16> uuid = vault_object_uuid_bytes(object_id_);
    const bool cipher_total_fits = plain >= 0 && block_count >= 1 && plain <= kVaultMaxPlainByteSize &&
                                   plain + 16 * static_cast<std::int64_t>(block_count) <= kVaultMaxCipherTotal;
    if (manifest_tag.size() != 32 || !uuid || block_count < 1 || block_count > kVaultMaxBlockCount ||
        !cipher_total_fits) {
        fail("Vault V1 download format is invalid.");
    }
    if (auto m = validate_download_page(first_, first_, 0)) fail(*m);
    const std::int64_t cipher_total = plain + 16 * static_cast<std::int64_t>(block_count);
    Bytes32 expected_tag{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(manifest_tag.constData()), 32, expected_tag.begin());
    std::unique_ptr<client_side_crypto::VaultManifestMac> mac;
    try {
        mac = client_side_crypto::begin_vault_manifest_mac(file_key_, *uuid, static_cast<std::uint64_t>(plain),
                                                           static_cast<std::uint64_t>(cipher_total),
                                                           static_cast<std::uint64_t>(block_size),
                                                           static_cast<std::uint64_t>(block_count));
    } catch (const std::exception&) {
        fail("Vault V1 download format is invalid.");
    }
    // 6. Layout digest.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(QByteArrayView(kLayoutLabel, static_cast<qsizetype>(sizeof(kLayoutLabel) - 1)));
    const QByteArray object_utf8 = object_id_.toUtf8();
    append_be64(digest, object_utf8.size());
    digest.addData(object_utf8);
    append_be64(digest, plain);
    append_be64(digest, block_size);
    append_be64(digest, block_count);
    // 7. Layout pass.
    VaultDownloadPreparation page = first_;
    std::int32_t expected_start = 0;
    while (true) {
        if (stop_between_pages()) return;
        if (auto m = validate_download_page(page, first_, expected_start)) fail(*m);
        for (const VaultDownloadBlock& block : page.blocks) {
            try {
                client_side_crypto::add_vault_manifest_block(
                    mac.get(), {static_cast<std::uint64_t>(block.block_index),
                                static_cast<std::uint64_t>(block.plain_byte_size),
                                static_cast<std::uint64_t>(block.cipher_byte_size)});
            } catch (const std::exception&) {
                fail("Vault V1 manifest authentication failed.");
            }
            append_be64(digest, block.block_index);
            append_be64(digest, block.plain_byte_size);
            append_be64(digest, block.cipher_byte_size);
        }
        if (!page.has_more_blocks) break;
        expected_start = page.next_block_index;
        page = prepare_page(expected_start, false);
        check_page_response(page, false);
    }
    // 8. Close the layout.
    bool manifest_ok = false;
    try {
        manifest_ok = client_side_crypto::finish_vault_manifest_mac(mac.get(), expected_tag);
    } catch (const std::exception&) {
        manifest_ok = false;
    }
    if (!manifest_ok) fail("Vault V1 manifest authentication failed.");
    const QString layout_digest_b64 = QString::fromLatin1(digest.result().toBase64());
    // 9. Final paths.
    {
        const std::optional<LocalFileStat> output_stat = stat_path_no_follow(r.local_path);
        if (output_stat && output_stat->directory) {
            final_path_ = QDir(r.local_path)
                              .filePath(sanitize_vault_download_file_name(r.file_name.isEmpty() ? first_.name
                                                                                                : r.file_name));
        } else {
            final_path_ = r.local_path;
        }
        w_.snapshot_.local_path = final_path_;
        partial_path_ = download_partial_path(final_path_, r.partial_path, r.transfer_id);
        QString error;
        if (!check_download_paths(r.destination_root, r.batch_id, final_path_, partial_path_, &error)) fail(error);
        w_.partial_output_open_ = true;
        w_.known_partial_path_ = partial_path_;
    }
    // 10. Resume checkpoint.
    bool resuming = false;
    bool commit_recorded = false;
    QString expected_identity;
    if (resume_enabled()) {
        descriptor_ = DesktopVaultDownloadResumeCheckpoint{};
        descriptor_.transfer_id = w_.snapshot_.transfer_id;
        descriptor_.descriptor_json = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"chunk_nonce_scheme", first_.encrypted_file_format.chunk_nonce_scheme},
                                      {"format_id", first_.encrypted_file_format.format_id},
                                      {"format_version", first_.encrypted_file_format.format_version},
                                      {"manifest_auth_algorithm", first_.encrypted_file_format.manifest_auth_algorithm},
                                      {"manifest_auth_tag_b64", first_.encrypted_file_format.manifest_auth_tag_b64},
                                      {"object_id", first_.object_id},
                                      {"object_version", first_.object_version}})
                .toJson(QJsonDocument::Compact));
        descriptor_.vault_id = first_.vault_id.isEmpty() ? r.vault_id : first_.vault_id;
        descriptor_.object_id = first_.object_id;
        descriptor_.object_version = first_.object_version;
        descriptor_.plain_byte_size = plain;
        descriptor_.block_size_bytes = block_size;
        descriptor_.block_count = block_count;
        descriptor_.layout_digest_b64 = layout_digest_b64;
        descriptor_.destination_root = r.destination_folder.isEmpty()
                                           ? QFileInfo(normalize_download_path(final_path_)).absolutePath()
                                           : normalize_download_path(r.destination_folder);
        descriptor_.output_path = normalize_download_path(final_path_);
        descriptor_.partial_path = normalize_download_path(partial_path_);
        descriptor_.output_commit_policy = r.output_commit_policy == 1;
        QString error;
        bool existing = false;
        checkpoint_ = r.load_checkpoint(descriptor_, &existing, &error);
        if (!checkpoint_) {
            fail(VaultTransferWorker::text_or(error.trimmed(),
                                              QStringLiteral("Could not create the Vault download resume checkpoint.")));
        }
        for (const DesktopVaultDownloadResumeSegment& segment : checkpoint_->segments) {
            maps_.completed_bits[segment.segment_index] = segment.completed_bits;
            maps_.authentication_tags[segment.segment_index] = segment.authentication_tags;
        }
        if (existing) {
            const LocalFileIdentity final_identity = file_identity_of_path(final_path_);
            const bool output_complete =
                checkpoint_->commit_phase && final_identity.valid &&
                file_identity_matches_ignoring_change_time(checkpoint_->partial_identity_json, final_identity) &&
                QFileInfo(final_path_).size() == plain && verify_existing_file(final_path_, final_identity.text, plain);
            if (output_complete) {
                const LocalFileIdentity partial_identity = file_identity_of_path(partial_path_);
                if (partial_identity.valid && partial_identity.text == final_identity.text) QFile::remove(partial_path_);
                w_.partial_output_open_ = false;
                w_.update_snapshot(VaultTransferState::completed, plain, plain, block_count, block_count, -1, QString());
                return;
            }
            const LocalFileIdentity partial_identity = file_identity_of_path(partial_path_);
            if (partial_identity.valid && partial_identity.text == checkpoint_->partial_identity_json &&
                checkpoint_->partial_size == plain &&
                verify_existing_file(partial_path_, checkpoint_->partial_identity_json, checkpoint_->partial_size)) {
                resuming = true;
                expected_identity = checkpoint_->partial_identity_json;
                commit_recorded = checkpoint_->commit_phase;
            } else {
                create_download_resume_checkpoint();
            }
        }
    }
    // 11. Partial file.
    if (!resuming && path_exists(partial_path_) && !QFile::remove(partial_path_)) {
        fail("Could not replace an invalid Vault partial output file.");
    }
    {
        QString error;
        if (!create_download_output_file(&partial_, partial_path_, resuming, &error)) fail(error);
    }
    if (resuming) {
        const LocalFileIdentity opened = file_identity_of_open_file(partial_);
        if (!opened.valid || opened.text != expected_identity) fail("Could not validate the resumed Vault partial output file.");
        running_identity_ = expected_identity;
    } else if (!partial_.resize(plain)) {
        fail("Could not prepare the partial output file.");
    }
    if (!flush_file_durably(partial_)) fail("Could not prepare the partial output file.");
    // 12. Resumed counters.
    for (const auto& [segment, bits] : maps_.completed_bits) {
        for (std::int64_t position = 0; position < kVaultBlocksPerSegment && position / 8 < bits.size(); ++position) {
            if (!((static_cast<unsigned char>(bits[static_cast<qsizetype>(position / 8)]) >> (position % 8)) & 1U)) {
                continue;
            }
            const std::int64_t index = segment * kVaultBlocksPerSegment + position;
            if (index < 0 || index >= block_count) fail("Vault download resume bitmap is invalid.");
            bytes_done_ += block_plain_size(plain, block_size, index);
            blocks_done_ += 1;
        }
    }
    if (bytes_done_ > 0) {
        w_.update_snapshot(VaultTransferState::downloading, bytes_done_, plain, blocks_done_, block_count, -1, QString());
    }
    // 13. Parallelism.
    const std::int64_t b = block_size > 1 ? block_size : 1;
    const std::int32_t workers = vault_block_workers(plain, b, b + 16, block_count, r.parallelism);
    ZV_LOG_INFO("desktop_vault transfer_parallelism transfer_fp={} direction=download file_size={} chunk_size={} "
                "chunks={} block_workers={}",
                log_fingerprint(w_.snapshot_.transfer_id, 12), plain, b, block_count, workers);
    // 14. Download pass, with fresh block URLs.
    if (blocks_done_ < block_count) {
        std::int32_t start = 0;
        while (true) {
            VaultDownloadPreparation pass = prepare_page(start, false);
            check_page_response(pass, false);
            if (auto m = validate_download_page(pass, first_, start)) fail(*m);
            QList<VaultDownloadBlock> pending;
            for (const VaultDownloadBlock& block : pass.blocks) {
                if (!maps_.is_block_completed(block.block_index)) pending.append(block);
            }
            download_vault_blocks(pending, workers);
            if (w_.cancel_requested()) {
                partial_.close();
                w_.discard_partial_output();
                w_.update_snapshot(VaultTransferState::cancelled, keep, keep, keep, keep, -1, QString());
                return;
            }
            if (w_.pause_requested()) {
                w_.update_snapshot(VaultTransferState::paused, keep, keep, keep, keep, -1, QString());
                return;
            }
            if (!pass.has_more_blocks || pass.next_block_index >= block_count) break;
            start = pass.next_block_index;
        }
    }
    // 15. Completion checks.
    if (bytes_done_ != plain || blocks_done_ != block_count) fail("Vault download did not complete.");
    w_.update_snapshot(VaultTransferState::finalizing, bytes_done_, plain, block_count, block_count, -1, QString());
    if (!flush_file_durably(partial_)) fail("Could not save the output file.");
    const LocalFileIdentity completed = file_identity_of_open_file(partial_);
    if (!completed.valid || (!running_identity_.isEmpty() && completed.text != running_identity_) ||
        (commit_recorded && completed.text != expected_identity) || !verify_blocks(partial_, plain)) {
        fail("Could not validate the completed Vault download.");
    }
    // 16. Commit phase.
    if (resume_enabled() && !commit_recorded) {
        QString error;
        if (!r.record_output(completed.text, plain, &error)) {
            fail(VaultTransferWorker::text_or(error.trimmed(),
                                              QStringLiteral("Could not checkpoint the completed Vault download.")));
        }
    }
    if (!verify_blocks(partial_, plain)) fail("The Vault partial output changed before it could be saved.");
    partial_.close();
    if (partial_.error() != QFileDevice::NoError) fail("Could not save the output file.");
    {
        QString error;
        if (!check_download_paths(r.destination_root, r.batch_id, final_path_, partial_path_, &error)) fail(error);
        const LocalFileIdentity at_path = file_identity_of_path(partial_path_);
        if (!at_path.valid || at_path.text != completed.text) {
            fail("The Vault partial output changed before it could be saved.");
        }
    }
    // 17. Commit.
    if (r.require_output_path_absent || r.output_commit_policy == 1) {
        const int result = commit_download_no_replace(partial_path_, final_path_, r.destination_root);
        if (result == 1) {
            VaultTransferSnapshot& s = w_.snapshot_;
            s.resume_eligible = false;
            s.can_resume = false;
            s.auto_resume = false;
            s.failure_reason = VaultTransferFailureReason::download_output_changed;
            const QString text =
                r.batch_id.startsWith(QLatin1String(kVaultSyncBatchPrefix))
                    ? QStringLiteral("The Vault Sync target was recreated before the Vault file could be saved.")
                    : QStringLiteral("The Vault download target was recreated before the Vault file could be saved.");
            s.safe_error_message = text;
            fail(text);
        }
        if (result != 0) fail("Could not save the output file.");
    } else if (!commit_download_replace(partial_path_, final_path_)) {
        fail("Could not save the output file.");
    }
    // 18. Done.
    w_.snapshot_.local_path = final_path_;
    w_.partial_output_open_ = false;
    w_.update_snapshot(VaultTransferState::completed, bytes_done_, plain, block_count, block_count, -1, QString());
}

bool VaultDownloadRun::download_pipeline_should_stop(const TransferStageContext& context) {
    if (QThread::currentThread()->isInterruptionRequested()) w_.pause();
    if (w_.cancel_requested() || w_.pause_requested()) {
        w_.update_snapshot(w_.cancel_requested() ? VaultTransferState::cancelled : VaultTransferState::paused, keep,
                           keep, keep, keep, -1, QString());
        return true;
    }
    if (context.stop_requested()) throw TransferStageCancelled();
    return false;
}

void VaultDownloadRun::download_vault_blocks(const QList<VaultDownloadBlock>& batch, std::int32_t block_workers) {
    if (batch.isEmpty()) return;
    const std::shared_ptr<native::TransferResources> resources = r_.resources;
    if (!resources) fail("Vault transfer resources are unavailable.");
    TransferStageScope scope(resources, w_.stop_, kStageOwnerWeight);
    const TransferStageContext context = scope.context();
    // Stages still in flight stop when the loop leaves before the batch is done.
    struct StopGuard {
        std::shared_ptr<native::TransferStageStop> stop;
        bool armed = true;
        ~StopGuard() {
            if (armed) stop->stop.store(true);
        }
    } guard{w_.stop_};

    const std::shared_ptr<native::TransferStageStop> stop = w_.stop_;
    VaultBlockGetOptions options;
    options.timeout_ms = r_.client_config.timeout_ms;
    options.transfer_id = w_.snapshot_.transfer_id;
    options.allow_local_http = r_.client_config.allow_local_http;
    const Bytes32 file_key = file_key_;
    const QString object_id = object_id_;
    const std::int64_t plain_total = first_.plain_byte_size;
    const std::int32_t block_count = first_.block_count;

    std::deque<BlockEntry> queue;
    qsizetype next = 0;
    bool memory_pending = false;
    std::int64_t pending_bytes = 0;
    while (next < batch.size() || !queue.empty()) {
        if (download_pipeline_should_stop(context)) return;
        bool changed = false;
        for (BlockEntry& entry : queue) {
            if (entry.state == 2 && ready(entry.fetch)) {
                FetchedBlock fetched = entry.fetch->get();
                entry.fetch.reset();
                if (fetched.stopped) throw TransferStageCancelled();
                if (!fetched.ok) {
                    if (fetched.retryable) w_.partial_output_resumable_ = 1;
                    fail(VaultTransferWorker::text_or(fetched.error.trimmed(),
                                                      QStringLiteral("Could not download a Vault block.")));
                }
                entry.ciphertext = std::move(fetched.data);
                entry.state = 3;
                changed = true;
            } else if (entry.state == 4 && ready(entry.decrypt)) {
                DecryptedBlock decrypted = entry.decrypt->get();
                entry.decrypt.reset();
                if (decrypted.stopped) throw TransferStageCancelled();
                if (!decrypted.ok) {
                    fail(VaultTransferWorker::text_or(decrypted.error.trimmed(),
                                                      QStringLiteral("Could not download a Vault block.")));
                }
                entry.ciphertext.reset();
                entry.plain = std::move(decrypted);
                entry.state = 5;
                changed = true;
            }
        }
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->state != 5) {
                ++it;
                continue;
            }
            if (download_pipeline_should_stop(context)) return;
            DecryptedBlock block = std::move(it->plain);
            const std::int32_t index = block.block_index;
            it = queue.erase(it);
            w_.update_snapshot(VaultTransferState::decrypting, bytes_done_, plain_total, blocks_done_, block_count,
                               index, QString());
            if (download_pipeline_should_stop(context)) return;
            commit_downloaded_block(std::move(block), context);
            w_.update_snapshot(VaultTransferState::downloading, bytes_done_, plain_total, blocks_done_, block_count,
                               index, QString());
            changed = true;
        }
        bool gate_closed = false;
        if (!context.stop_requested()) {
            const native::TransferResourceSnapshot snap = resources->snapshot();
            const bool job = snap.windows_job_bounded;
            bool refused = false;
            if (job && native::is_transfer_worker_thread()) native::transfer_stage_detail::throw_worker_wait();
            if (r_.run_permission && !r_.run_permission()) {
                gate_closed = true;
                context.cancel_memory_wait();
                memory_pending = false;
                for (BlockEntry& entry : queue) {
                    if (entry.state == 1) {
                        entry.memory.reset();
                        entry.state = 0;
                    }
                }
            } else if (job && memory_pending) {
                // In a memory-bounded job a waiting request is withdrawn and asked again next pass.
                context.cancel_memory_wait();
                memory_pending = false;
                refused = true;
            } else {
                const std::int64_t window =
                    job ? 1
                        : std::clamp<std::int64_t>(std::max<std::int64_t>(snap.effective_cpu_workers, block_workers), 1,
                                                   std::max<std::int64_t>(1, std::min<std::int64_t>(kMaxQueuedBlocks,
                                                                                                    batch.size())));
                while (static_cast<std::int64_t>(queue.size()) < window && next < batch.size()) {
                    BlockEntry entry;
                    entry.block = batch[next++];
                    queue.push_back(std::move(entry));
                    changed = true;
                }
                for (BlockEntry& entry : queue) {
                    if (entry.state != 0) continue;
                    const std::int64_t bytes = vault_block_reservation_bytes(entry.block.plain_byte_size);
                    const std::int64_t storage = vault_block_storage_bytes(entry.block.plain_byte_size);
                    if (memory_pending && pending_bytes != bytes) context.cancel_memory_wait();
                    std::shared_ptr<native::TransferMemoryReservation> granted = context.reserve(bytes, bytes, storage);
                    if (granted) {
                        entry.memory = std::make_shared<VaultBlockMemory>(std::move(granted));
                        entry.state = 1;
                        memory_pending = false;
                        changed = true;
                    } else {
                        memory_pending = true;
                        pending_bytes = bytes;
                        refused = true;
                    }
                    break;
                }
            }
            w_.set_waiting_for_memory(job && refused);
        }
        for (BlockEntry& entry : queue) {
            if (entry.state != 3) continue;
            auto work = [file_key, object_id, block = entry.block, memory = entry.memory, cipher = entry.ciphertext,
                         stop](const std::atomic<bool>& aborted) {
                DecryptedBlock out;
                out.block_index = block.block_index;
                out.plain_byte_size = block.plain_byte_size;
                const auto stopped = [&] { return aborted.load() || stop_flag_set(*stop); };
                if (stopped()) {
                    out.stopped = true;
                    return out;
                }
                const std::span<char> storage = memory->committed_storage();
                const std::int64_t p = block.plain_byte_size;
                QString error;
                if (!storage.empty()) {
                    if (static_cast<std::int64_t>(storage.size()) < p) {
                        throw std::runtime_error("Vault block exceeded its committed storage.");
                    }
                    const std::span<char> target = storage.first(static_cast<std::size_t>(p));
                    if (!decrypt_vault_block_into(file_key, object_id, block.block_index, cipher->bytes(), target,
                                                  &error)) {
                        out.error = error;
                        return out;
                    }
                    out.data = std::make_shared<VaultBlockBuffer>(memory, target);
                } else {
                    VaultBlockCryptoResult opened = decrypt_vault_block(
                        file_key, object_id, block.block_index, cipher->bytes(),
                        static_cast<std::uint64_t>(block.cipher_byte_size));
                    if (!opened.ok) {
                        out.error = opened.error;
                        return out;
                    }
                    out.data = std::make_shared<VaultBlockBuffer>(memory, std::move(opened.data));
                }
                out.tag = cipher->bytes().last(16).toByteArray();
                if (stopped()) {
                    out.stopped = true;
                    out.data.reset();
                    return out;
                }
                out.ok = true;
                return out;
            };
            auto future = context.submit(TransferWorkStage::cpu, std::move(work));
            if (future) {
                entry.decrypt = std::move(future);
                entry.state = 4;
                changed = true;
            }
        }
        std::int32_t running = 0;
        for (const BlockEntry& entry : queue) running += entry.state == 2 ? 1 : 0;
        for (BlockEntry& entry : queue) {
            if (entry.state != 1) continue;
            if (running >= block_workers || gate_closed) break;
            if (r_.run_permission && !r_.run_permission()) break;
            auto work = [block = entry.block, memory = entry.memory, options, stop](const std::atomic<bool>& aborted) {
                FetchedBlock out;
                const auto stopped = [&] { return aborted.load() || stop_flag_set(*stop); };
                if (stopped()) {
                    out.stopped = true;
                    return out;
                }
                const bool use_slice = !memory->committed_storage().empty();
                std::span<char> slice;
                if (use_slice) slice = block_storage_slice(*memory, block.plain_byte_size, block.cipher_byte_size);
                QNetworkAccessManager manager;
                VaultBlockGetOptions request_options = options;
                request_options.cancel = &stop->stop;
                request_options.pause = &stop->pause;
                VaultBlockGetResult got =
                    get_vault_block(manager, block.url, block.cipher_byte_size, request_options, slice, use_slice);
                if (stopped()) {
                    out.stopped = true;
                    return out;
                }
                out.ok = got.ok;
                out.retryable = got.retryable;
                out.error = got.error;
                if (got.ok) {
                    out.data = use_slice ? std::make_shared<VaultBlockBuffer>(memory, slice)
                                         : std::make_shared<VaultBlockBuffer>(memory, std::move(got.body));
                }
                return out;
            };
            auto future = context.submit(TransferWorkStage::network, std::move(work));
            if (!future) break;
            entry.fetch = std::move(future);
            entry.state = 2;
            running += 1;
            changed = true;
            w_.update_snapshot(VaultTransferState::downloading, bytes_done_, plain_total, blocks_done_, block_count,
                               entry.block.block_index, QString());
        }
        if (!changed) pump_and_sleep(resources);
    }
    guard.armed = false;
}

VaultDurableWriteReceipt VaultDownloadRun::run_durable_write(const TransferStageContext& context, int descriptor,
                                                            const QString& native_identity, std::int64_t offset,
                                                            std::shared_ptr<VaultBlockBuffer> data) {
    auto work = [descriptor, native_identity, offset, data](const std::atomic<bool>&) {
        return write_block_at(descriptor, native_identity, offset, data->bytes());
    };
    while (true) {
        // Under the checkpoint owner: a stop cancels the stage and network owners, not a write under way.
        auto future = context.submit_owned(TransferWorkStage::io, context.checkpoint_owner(), work);
        if (!future) {
            pump_and_sleep(context.resources());
            continue;
        }
        while (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (stop_flag_set(*w_.stop_)) context.stop();
            pump_and_sleep(context.resources());
        }
        return future->get();
    }
}

void VaultDownloadRun::commit_downloaded_block(DecryptedBlock block, const TransferStageContext& context) {
    const std::int64_t i = block.block_index;
    const std::int64_t s = block.plain_byte_size;
    const std::int64_t plain = first_.plain_byte_size;
    if (i < 0 || i >= first_.block_count || !block.data || block.data->size() != s ||
        s != block_plain_size(plain, first_.block_size_bytes, i) ||
        bytes_done_ > std::numeric_limits<std::int64_t>::max() - s || bytes_done_ + s > plain) {
        fail("Vault download metadata is incomplete or unavailable.");
    }
    if (maps_.is_block_completed(i) || block.tag.size() != 16) fail("Vault download block was already completed.");
    const std::optional<std::pair<int, QString>> native = open_file_native_identity(partial_);
    if (!native) fail("Could not validate the partial output file.");
    const VaultDurableWriteReceipt receipt =
        run_durable_write(context, native->first, native->second, i * first_.block_size_bytes, block.data);
    if (!receipt.written) fail("Could not write the output file.");
    const LocalFileIdentity identity = file_identity_of_open_file(partial_);
    if (!identity.valid) fail("Could not validate the partial output file.");
    running_identity_ = identity.text;
    blocks_done_ += 1;
    if (r_.record_block) {
        QString error;
        if (!r_.record_block(static_cast<std::int32_t>(i), identity.text, plain, blocks_done_, block.tag, &error)) {
            fail(VaultTransferWorker::text_or(error.trimmed(), QStringLiteral("Could not checkpoint the Vault download.")));
        }
    }
    maps_.mark(i, block.tag);
    bytes_done_ += s;
    if (!receipt.closed) {
        w_.update_snapshot(VaultTransferState::downloading, bytes_done_, plain, blocks_done_, first_.block_count,
                           static_cast<std::int32_t>(i), QString());
        fail("Could not close the output file.");
    }
}

void VaultDownloadRun::raise_verification_interrupted() {
    if (!w_.cancel_requested()) w_.pause();
    fail("Vault download verification was interrupted.");
}

bool VaultDownloadRun::verify_existing_file(const QString& path, const QString& identity, std::int64_t expected_size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const LocalFileIdentity opened = file_identity_of_open_file(file);
    if (!opened.valid || opened.text != identity) return false;
    return verify_blocks(file, expected_size);
}

bool VaultDownloadRun::verify_blocks(QFile& file, std::int64_t expected_size) {
    const LocalFileIdentity before = file_identity_of_open_file(file);
    if (!before.valid) return false;
    if (expected_size >= 0 && file.size() != expected_size) return false;
    std::vector<VerifyItem> items;
    for (const auto& [segment, bits] : maps_.completed_bits) {
        const auto tags = maps_.authentication_tags.find(segment);
        for (std::int64_t position = 0; position < kVaultBlocksPerSegment; ++position) {
            if (bits.size() != kVaultSegmentBitmapBytes) return false;
            if (!((static_cast<unsigned char>(bits[static_cast<qsizetype>(position / 8)]) >> (position % 8)) & 1U)) {
                continue;
            }
            if (tags == maps_.authentication_tags.end() || tags->second.size() != kVaultSegmentTagBytes) return false;
            const std::int64_t index = segment * kVaultBlocksPerSegment + position;
            const std::int64_t size = block_plain_size(first_.plain_byte_size, first_.block_size_bytes, index);
            if (index < 0 || index >= first_.block_count || size > kVaultBlockLimitBytes) return false;
            VerifyItem item;
            item.index = index;
            item.offset = index * first_.block_size_bytes;
            item.size = size;
            item.tag = tags->second.mid(static_cast<qsizetype>(position * 16), 16);
            items.push_back(std::move(item));
        }
    }
    if (items.empty()) return file_identity_of_open_file(file).text == before.text;
    const std::shared_ptr<native::TransferResources> resources = r_.resources;
    if (!resources) fail("Vault transfer resources are unavailable.");
    const std::optional<std::pair<int, QString>> native = open_file_native_identity(file);
    if (!native) return false;
    TransferStageScope scope(resources, w_.stop_, kStageOwnerWeight);
    const TransferStageContext context = scope.context();
    const std::shared_ptr<native::TransferStageStop> stop = w_.stop_;
    const Bytes32 file_key = file_key_;
    const QString object_id = object_id_;
    const native::TransferResourceSnapshot first_snap = resources->snapshot();
    const std::int64_t window =
        first_snap.windows_job_bounded ? 1 : std::clamp<std::int64_t>(first_snap.effective_cpu_workers, 1, 64);

    const auto check_interrupted = [&] {
        if (QThread::currentThread()->isInterruptionRequested() || w_.cancel_requested() || w_.pause_requested()) {
            raise_verification_interrupted();
        }
        if (context.stop_requested()) throw TransferStageCancelled();
    };
    std::deque<VerifyItem> queue;
    std::size_t next = 0;
    bool memory_pending = false;
    std::int64_t pending_bytes = 0;
    while (next < items.size() || !queue.empty()) {
        check_interrupted();
        bool changed = false;
        for (VerifyItem& item : queue) {
            if (item.state == 2 && ready(item.read)) {
                ReadBlock read = item.read->get();
                item.read.reset();
                if (read.stopped) raise_verification_interrupted();
                if (!read.ok) return false;
                item.plaintext = std::move(read.data);
                item.state = 3;
                changed = true;
            } else if (item.state == 4 && ready(item.verify)) {
                item.verdict = item.verify->get();
                item.verify.reset();
                item.plaintext.reset();
                item.memory.reset();
                item.state = 5;
                changed = true;
            }
        }
        while (!queue.empty() && queue.front().state == 5) {
            check_interrupted();
            const int verdict = queue.front().verdict;
            if (verdict == kVaultBlockTagNotVerified) return false;
            if (verdict == kVaultBlockTagStopped) raise_verification_interrupted();
            queue.pop_front();
            changed = true;
        }
        const native::TransferResourceSnapshot snap = resources->snapshot();
        const bool job = snap.windows_job_bounded;
        bool refused = false;
        const bool gate_closed = r_.run_permission && !r_.run_permission();
        if (gate_closed) {
            context.cancel_memory_wait();
            memory_pending = false;
            for (VerifyItem& item : queue) {
                if (item.state == 1 || item.state == 3) {
                    item.plaintext.reset();
                    item.memory.reset();
                    item.state = 0;
                }
            }
        } else {
            while (static_cast<std::int64_t>(queue.size()) < window && next < items.size()) {
                queue.push_back(std::move(items[next++]));
                changed = true;
            }
            std::int64_t holders = 0;
            for (const VerifyItem& item : queue) holders += item.memory ? 1 : 0;
            if (holders >= window || (job && memory_pending)) {
                if (memory_pending) context.cancel_memory_wait();
                memory_pending = false;
            } else {
                for (VerifyItem& item : queue) {
                    if (item.state != 0) continue;
                    const std::int64_t bytes = item.size + kVaultVerifyOverheadBytes;
                    if (memory_pending && pending_bytes != bytes) context.cancel_memory_wait();
                    std::shared_ptr<native::TransferMemoryReservation> granted = context.reserve(
                        bytes, bytes, item.size > 0 ? std::optional<qint64>(item.size) : std::nullopt);
                    if (granted) {
                        item.memory = std::make_shared<VaultBlockMemory>(std::move(granted));
                        item.state = 1;
                        memory_pending = false;
                        changed = true;
                    } else {
                        memory_pending = true;
                        pending_bytes = bytes;
                        refused = true;
                    }
                    break;
                }
            }
            for (VerifyItem& item : queue) {
                if (r_.run_permission && !r_.run_permission()) break;
                if (item.state == 1) {
                    auto work = [descriptor = native->first, identity = native->second, offset = item.offset,
                                 size = item.size, memory = item.memory, stop](const std::atomic<bool>& aborted) {
                        ReadBlock out;
                        if (aborted.load() || stop_flag_set(*stop)) {
                            out.stopped = true;
                            return out;
                        }
                        const std::span<char> storage = memory->committed_storage();
                        if (!storage.empty()) {
                            const std::span<char> target = block_storage_slice(*memory, 0, size);
                            if (!read_block_at(descriptor, identity, offset, target.data(), size)) return out;
                            out.data = std::make_shared<VaultBlockBuffer>(memory, target);
                        } else {
                            QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
                            if (!read_block_at(descriptor, identity, offset, bytes.data(), size)) return out;
                            out.data = std::make_shared<VaultBlockBuffer>(memory, std::move(bytes));
                        }
                        out.ok = true;
                        return out;
                    };
                    auto future = context.submit(TransferWorkStage::io, std::move(work));
                    if (!future) break;
                    item.read = std::move(future);
                    item.state = 2;
                    changed = true;
                } else if (item.state == 3) {
                    auto work = [file_key, object_id, index = item.index, size = item.size, tag = item.tag,
                                 data = item.plaintext, stop](const std::atomic<bool>& aborted) {
                        QByteArray raw = QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size()));
                        QBuffer device(&raw);
                        if (!device.open(QIODevice::ReadOnly)) return kVaultBlockTagNotVerified;
                        const std::function<bool()> keep_going = [&aborted, stop] {
                            return !aborted.load() && !stop_flag_set(*stop);
                        };
                        return verify_vault_block_tag(&device, file_key.data(), object_id,
                                                      static_cast<std::int32_t>(index), 0, size, tag, keep_going);
                    };
                    auto future = context.submit(TransferWorkStage::cpu, std::move(work));
                    if (!future) break;
                    item.verify = std::move(future);
                    item.state = 4;
                    changed = true;
                }
            }
        }
        std::int64_t holding = 0;
        for (const VerifyItem& item : queue) holding += item.memory ? 1 : 0;
        w_.set_waiting_for_memory(job && refused && holding == 0);
        if (!changed) pump_and_sleep(resources);
    }
    return file_identity_of_open_file(file).text == before.text;
}

void VaultTransferWorker::runDownload() {
    VaultDownloadRun run(*this);
    run.execute();
}

} // namespace zorvan::desktop::vault
