#include "desktop_client/files/desktop_upload_source.h"
#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_metadata_crypto.h"
#include "desktop_client/vault/vault_transfer_worker.h"
#include "desktop_client/vault/vault_upload_run.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "support/test_support.h"
#include "vault_transfer_test_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

namespace zorvan::desktop::vault {
namespace {

using test_support::ServiceState;
using test_support::TestService;
using test_support::VaultObjectStoreFault;
using transfer_test::kBlock;

TEST(VaultUploadLayout, BlocksFollowTheFileSize) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int32_t count;
        std::int64_t last_plain;
    };
    const std::vector<Case> cases = {{"empty file is one empty block", 0, 1, 0},
                                     {"one byte", 1, 1, 1},
                                     {"exactly one block", kBlock, 1, kBlock},
                                     {"one byte more", kBlock + 1, 2, 1},
                                     {"three blocks", 2 * kBlock + 5, 3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault_upload_block_count(c.size), c.count);
        const QList<VaultUploadBlockDescriptor> blocks = vault_upload_block_descriptors(c.size);
        ASSERT_EQ(blocks.size(), c.count);
        for (std::int32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(blocks[i].block_index, i);
            EXPECT_EQ(blocks[i].blob_guid, QStringLiteral("part-%1").arg(i));
            EXPECT_EQ(blocks[i].cipher_byte_size, blocks[i].plain_byte_size + 16);
            EXPECT_EQ(blocks[i].content_type, "application/octet-stream");
        }
        EXPECT_EQ(blocks.last().plain_byte_size, c.last_plain);
    }
}

// What a coordinator would save, kept in memory.
struct Saved {
    QStringList tokens;
    QStringList finalize_requests;
    QList<std::pair<std::int64_t, std::int32_t>> progress;
    bool refuse_progress = false;
    bool skew_receipt = false;
};

class VaultUploadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        resources_ = transfer_test::make_governor(4ull * 1024 * 1024 * 1024);
        service_.with_state([](ServiceState& state) {
            state.vault.sessions.insert(transfer_test::kSession);
            test_support::VaultStandInVault vault;
            vault.vault_id = transfer_test::kVaultId;
            vault.root_object_id = transfer_test::kRootId;
            test_support::VaultStandInObject root;
            root.object_id = transfer_test::kRootId;
            root.kind = QStringLiteral("folder");
            vault.objects.append(root);
            state.vault.vaults.append(vault);
        });
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    QString write_source(const QString& name, const QByteArray& bytes) {
        const QString path = QDir(folder_.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }

    VaultUploadRequest request_for(const QString& path, Saved& saved) {
        VaultUploadRequest request;
        request.transfer_id = QStringLiteral("up-%1").arg(++transfers_);
        request.resources = resources_;
        request.client_config.base_url = service_.base_url();
        request.client_config.session_cookie = transfer_test::kSession;
        request.client_config.timeout_ms = 20000;
        request.vault_id = transfer_test::kVaultId;
        request.parent_object_id = transfer_test::kRootId;
        request.local_path = path;
        request.directory_key = transfer_test::directory_key();
        request.has_directory_key = true;
        request.save_session = [&saved](const VaultTransferSnapshot&, const QString& token) {
            saved.tokens.append(token);
            return true;
        };
        request.save_finalize_request = [&saved](const VaultTransferSnapshot&, const QString& text) {
            saved.finalize_requests.append(text);
            return true;
        };
        request.save_progress =
            [&saved](const VaultTransferSnapshot& s) -> std::optional<DesktopVaultUploadCheckpointReceipt> {
            if (saved.refuse_progress) return std::nullopt;
            saved.progress.append({s.bytes_done, s.chunks_done});
            DesktopVaultUploadCheckpointReceipt receipt;
            receipt.bytes_done = s.bytes_done;
            receipt.chunks_done = s.chunks_done + (saved.skew_receipt && s.chunks_done > 0 ? 1 : 0);
            return receipt;
        };
        return request;
    }

    // The finished object as the stand-in holds it.
    std::optional<test_support::VaultStandInObject> stored_object(const QString& object_id) {
        std::optional<test_support::VaultStandInObject> found;
        service_.with_state([&](ServiceState& state) {
            for (const auto& object : state.vault.find(transfer_test::kVaultId)->objects) {
                if (object.object_id == object_id) found = object;
            }
        });
        return found;
    }
    QByteArray stored_block(const QString& key) {
        QByteArray bytes;
        service_.with_state([&](ServiceState& state) { bytes = state.vault.object_store.value(key); });
        return bytes;
    }
    int requests_to_suffix(const QString& suffix) const {
        int count = 0;
        for (const auto& r : service_.requests()) count += r.path.endsWith(suffix) ? 1 : 0;
        return count;
    }
    int puts_to(const QString& store_key) const {
        int count = 0;
        for (const auto& request : service_.requests_to(transfer_test::store_path_of(store_key))) {
            count += request.method == "PUT" ? 1 : 0;
        }
        return count;
    }

    // Opens the stored file key and every stored block of the object; their plaintext, joined.
    QByteArray stored_plaintext(const QString& object_id) {
        const std::optional<test_support::VaultStandInObject> object = stored_object(object_id);
        if (!object) return QByteArray("no object");
        const Bytes32 file_key = unwrap_vault_file_key(transfer_test::directory_key(), VaultIntakeKeyMaterial{},
                                                       QString(), 1, 0, object->wrapped_file_key_b64);
        QByteArray joined;
        for (int i = 0; i < object->block_keys.size(); ++i) {
            const QByteArray sealed = stored_block(object->block_keys[i]);
            const VaultBlockCryptoResult opened =
                decrypt_vault_block(file_key, object_id, i, sealed, static_cast<std::uint64_t>(sealed.size()));
            if (!opened.ok) return QByteArray("block does not open");
            joined.append(opened.data);
        }
        return joined;
    }

    QTemporaryDir folder_;
    std::optional<test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
    std::shared_ptr<native::TransferResources> resources_;
    int transfers_ = 0;
};

TEST_F(VaultUploadRunTest, UploadsDecryptToTheSourceAndDownloadBackByteForByte) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::int32_t block_workers;
    };
    const std::vector<Case> cases = {{"empty file", 0, 1},
                                     {"one byte", 1, 1},
                                     {"exactly one block", kBlock, 1},
                                     {"one byte past a block", kBlock + 1, 4},
                                     {"three blocks", 2 * kBlock + 5, 4}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("source-%1.bin").arg(++n);
        const QByteArray plaintext = transfer_test::plaintext_of(c.size);
        const QString path = write_source(name, plaintext);
        Saved saved;
        VaultUploadRequest request = request_for(path, saved);
        request.parallelism.max_block_workers = c.block_workers;
        request.parallelism.max_blocks_per_transfer = c.block_workers;
        VaultTransferWorker worker(request);
        QList<VaultTransferSnapshot> seen;
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
                         [&](const VaultTransferSnapshot& s) { seen.append(s); });
        worker.start();
        ASSERT_FALSE(seen.isEmpty());
        const VaultTransferSnapshot& last = seen.last();
        ASSERT_EQ(last.state, VaultTransferState::completed) << last.safe_error_message.toStdString();
        const std::int32_t count = vault_upload_block_count(c.size);
        EXPECT_EQ(last.bytes_done, c.size);
        EXPECT_EQ(last.bytes_total, c.size);
        EXPECT_EQ(last.chunks_done, count);
        EXPECT_EQ(last.chunks_total, count);
        EXPECT_EQ(last.chunk_size, kBlock);
        EXPECT_FALSE(last.source_identity_json.isEmpty());

        // Durable saves: the session once, progress 0..count in order, the finalize request once.
        ASSERT_EQ(saved.tokens.size(), 1);
        ASSERT_EQ(saved.progress.size(), count + 1);
        std::int64_t bytes = 0;
        for (std::int32_t i = 0; i <= count; ++i) {
            EXPECT_EQ(saved.progress[i].second, i);
            EXPECT_EQ(saved.progress[i].first, bytes);
            if (i < count) bytes += std::min<std::int64_t>(kBlock, c.size - i * kBlock);
        }
        ASSERT_EQ(saved.finalize_requests.size(), 1);
        // Completions reach the service in index order.
        QList<int> completed_order;
        for (const auto& r : service_.requests()) {
            if (!r.path.endsWith("/complete-upload")) continue;
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            completed_order.append(body.value("blocks").toArray().first().toObject().value("block_index").toInt());
        }
        const QList<int> tail = completed_order.mid(completed_order.size() - count);
        for (int i = 0; i < count; ++i) EXPECT_EQ(tail[i], i);

        // The test holds the directory key: it opens the file key, every block and the metadata.
        const std::optional<test_support::VaultStandInObject> object = stored_object(last.object_id);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->plain_byte_size, c.size);
        const Bytes32 file_key = unwrap_vault_file_key(transfer_test::directory_key(), VaultIntakeKeyMaterial{},
                                                       QString(), 1, 0, object->wrapped_file_key_b64);
        ASSERT_EQ(object->block_keys.size(), count);
        QByteArray joined;
        QList<VaultUploadBlockDescriptor> descriptors;
        for (std::int32_t i = 0; i < count; ++i) {
            const QByteArray sealed = stored_block(object->block_keys[i]);
            const VaultBlockCryptoResult opened =
                decrypt_vault_block(file_key, last.object_id, i, sealed, static_cast<std::uint64_t>(sealed.size()));
            ASSERT_TRUE(opened.ok) << opened.error.toStdString();
            joined.append(opened.data);
            descriptors.append({i, QStringLiteral("part-%1").arg(i), opened.data.size(), sealed.size(),
                                QStringLiteral("application/octet-stream")});
        }
        EXPECT_TRUE(joined == plaintext);
        const VaultFileFormatExpectation recomputed =
            make_vault_v1_upload_format(file_key, last.object_id, c.size, kBlock, descriptors);
        const std::optional<VaultFileFormatExpectation> format = vault_file_format_from_json(object->encrypted_file_format);
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(format->manifest_auth_tag_b64, recomputed.manifest_auth_tag_b64);
        const std::optional<VaultEncryptedMetadata> envelope =
            vault_encrypted_metadata_from_json(object->encrypted_metadata);
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->metadata_generation, 2);
        const DecryptedVaultMetadata metadata =
            decrypt_vault_metadata(transfer_test::directory_key(), *envelope, transfer_test::kVaultId,
                                   transfer_test::kRootId, QStringLiteral("file"), VaultIntakeKeyMaterial{}, QString());
        ASSERT_TRUE(metadata.ok) << metadata.error.toStdString();
        EXPECT_EQ(metadata.metadata.value("name").toString(), name);
        EXPECT_EQ(metadata.metadata.value("plaintext_sha256_b64").toString(),
                  QString::fromLatin1(QCryptographicHash::hash(plaintext, QCryptographicHash::Sha256).toBase64()));
        EXPECT_EQ(metadata.metadata.value("manifest_auth_tag_b64").toString(), recomputed.manifest_auth_tag_b64);

        // A download of the object by the worker equals the source.
        transfer_test::SeededFile uploaded;
        uploaded.object_id = last.object_id;
        uploaded.name = name;
        uploaded.format = *format;
        const QString output = QDir(folder_.path()).filePath(name + ".back");
        VaultDownloadRequest download = transfer_test::download_request_for(uploaded, service_.base_url(), output);
        download.transfer_id = QStringLiteral("down-%1").arg(n);
        download.resources = resources_;
        download.destination_root = folder_.path();
        download.parallelism.max_block_workers = c.block_workers;
        VaultTransferWorker downloader(download);
        downloader.start();
        ASSERT_EQ(downloader.snapshot().state, VaultTransferState::completed)
            << downloader.snapshot().safe_error_message.toStdString();
        EXPECT_TRUE(test_support::read_file(output).value_or(QByteArray("x")) == plaintext);
        QFile::remove(output);
        QFile::remove(path);
    }
}

TEST_F(VaultUploadRunTest, FailedPutsAreRetriedWithFreshTargetsUpToThreeTimesAndAStallIsNot) {
    struct Case {
        const char* name;
        VaultObjectStoreFault fault;
        bool clear_after_three_retries;
        VaultTransferState end;
        std::int32_t retries;
        int puts;
        std::int32_t timeout_ms; // also bounds the REST calls: generous
        const char* message;     // exact; empty: any
    };
    VaultObjectStoreFault server_error;
    server_error.server_error_status = 500;
    server_error.server_error_content_type = "text/html";
    VaultObjectStoreFault stall;
    stall.stall = true;
    const std::vector<Case> cases = {
        {"500 three times, then stored", server_error, true, VaultTransferState::completed, 3, 4, 20000, ""},
        {"a fourth 500 ends the upload", server_error, false, VaultTransferState::failed, 3, 4, 20000, ""},
        {"a stalled PUT ends it at once", stall, false, VaultTransferState::failed, 0, 1, 6000,
         "Network timeout after 6000 ms."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray plaintext = transfer_test::plaintext_of(1000 + n);
        const QString path = write_source(QStringLiteral("retried-%1.bin").arg(++n), plaintext);
        service_.with_state([&](ServiceState& state) { state.vault.object_store_faults.insert("part-0", c.fault); });
        Saved saved;
        VaultUploadRequest request = request_for(path, saved);
        request.client_config.timeout_ms = c.timeout_ms;
        VaultTransferWorker worker(request);
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
            if (c.clear_after_three_retries && s.retry_count == 3) {
                service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });
            }
        });
        worker.start();
        service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });
        const VaultTransferSnapshot& last = worker.snapshot();
        EXPECT_EQ(last.state, c.end) << last.safe_error_message.toStdString();
        EXPECT_EQ(last.retry_count, c.retries);
        EXPECT_EQ(puts_to(last.object_id + "/part-0"), c.puts);
        if (c.end == VaultTransferState::completed) {
            EXPECT_TRUE(stored_plaintext(last.object_id) == plaintext);
        } else {
            EXPECT_FALSE(last.safe_error_message.isEmpty());
            EXPECT_NE(last.safe_error_message, "Could not upload a Vault block.");
            if (*c.message != '\0') {
                EXPECT_EQ(last.safe_error_message, c.message);
            }
        }
    }
}

TEST_F(VaultUploadRunTest, RefusedRequestsAndProgressEndTheUploadWithTheirSentences) {
    struct Case {
        const char* name;
        std::function<void(VaultUploadRequest&, Saved&)> change;
        const char* message;
        int requests; // sent to the service; -1: any
    };
    const std::vector<Case> cases = {
        {"request version 2", [](VaultUploadRequest& r, Saved&) { r.upload_format_version = 2; },
         "This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again.",
         0},
        {"request version 0", [](VaultUploadRequest& r, Saved&) { r.upload_format_version = 0; },
         "This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again.",
         0},
        {"resume without its key",
         [](VaultUploadRequest& r, Saved&) {
             r.prepared = true;
             r.object_id = "00000000-0000-4000-8000-000000000999";
             r.upload_prepare_token = "upt-9";
             // Bound to this very file, so only the missing key stops it.
             DesktopUploadSourceGuard guard;
             QString error;
             ASSERT_TRUE(guard.open(r.local_path, &error, true));
             r.source_identity_json = serialize_upload_source_identity(guard.snapshot().identity);
         },
         "The Vault upload resume key is missing. Start this upload again.", 0},
        {"saved finalize without a token", [](VaultUploadRequest& r, Saved&) { r.finalize_request_json = "{}"; },
         "The saved Vault finalization request is invalid. Start this upload again.", 0},
        {"locked key material", [](VaultUploadRequest& r, Saved&) { r.has_directory_key = false; },
         "Unlock key material before preparing Vault upload metadata.", 0},
        {"a receipt naming other totals", [](VaultUploadRequest&, Saved& s) { s.skew_receipt = true; },
         "Vault upload progress did not match its committed receipt.", -1},
        {"progress not saved", [](VaultUploadRequest&, Saved& s) { s.refuse_progress = true; },
         "Could not save the Vault upload progress for retry.", -1},
        {"session not saved",
         [](VaultUploadRequest& r, Saved&) { r.save_session = [](const VaultTransferSnapshot&, const QString&) { return false; }; },
         "Could not save the Vault upload session for retry.", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write_source(QStringLiteral("refused-%1.bin").arg(++n), "some bytes");
        Saved saved;
        VaultUploadRequest request = request_for(path, saved);
        c.change(request, saved);
        const qsizetype before = service_.requests().size();
        VaultTransferWorker worker(request);
        worker.start();
        const VaultTransferSnapshot& last = worker.snapshot();
        EXPECT_EQ(last.state, VaultTransferState::failed);
        EXPECT_EQ(last.safe_error_message, c.message);
        if (c.requests >= 0) {
            EXPECT_EQ(service_.requests().size() - before, c.requests);
        }
        if (QString(c.name) == "resume without its key") {
            EXPECT_FALSE(last.resume_eligible || last.can_resume || last.auto_resume);
        }
        if (QString(c.name) == "a receipt naming other totals") {
            EXPECT_EQ(last.chunks_done, 0);
        }
    }
}

TEST_F(VaultUploadRunTest, ASourceChangedDuringTheBlocksEndsPausedNamingTheFile) {
    const QString path = write_source("changing.bin", transfer_test::plaintext_of(kBlock + 10));
    Saved saved;
    VaultTransferWorker worker(request_for(path, saved));
    bool changed = false;
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
        if (changed || s.state != VaultTransferState::encrypting) return;
        changed = true;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
    });
    worker.start();
    const VaultTransferSnapshot& last = worker.snapshot();
    ASSERT_TRUE(changed);
    EXPECT_EQ(last.state, VaultTransferState::paused);
    EXPECT_EQ(last.failure_reason, VaultTransferFailureReason::upload_source_changed);
    EXPECT_EQ(last.safe_error_message, upload_source_changed_message(path));
    EXPECT_TRUE(last.safe_error_message.contains("changing.bin"));
    EXPECT_FALSE(last.resume_eligible || last.can_resume || last.auto_resume);
    EXPECT_EQ(requests_to_suffix("/finalize-upload"), 0);
}

TEST_F(VaultUploadRunTest, CompletionsReachTheServiceInIndexOrderWhenAnEarlierPutIsSlow) {
    struct Case {
        const char* name;
        bool job_bounded;
    };
    const std::vector<Case> cases = {{"four block workers", false}, {"a job-bounded governor", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray plaintext = transfer_test::plaintext_of(2 * kBlock + 77 + n);
        const QString path = write_source(QStringLiteral("ordered-%1.bin").arg(++n), plaintext);
        Saved saved;
        VaultUploadRequest request = request_for(path, saved);
        request.parallelism.max_block_workers = 4;
        request.parallelism.max_blocks_per_transfer = 4;
        if (c.job_bounded) request.resources = transfer_test::make_governor(4ull * 1024 * 1024 * 1024, true);
        VaultTransferWorker worker(request);
        bool slowed = false;
        int most_in_flight = 0;
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
            if (!slowed && !s.object_id.isEmpty()) {
                slowed = true;
                test_support::Fault slow;
                slow.delay_ms = 1500;
                service_.set_fault(transfer_test::store_path_of(s.object_id + "/part-0"), slow);
            }
            if (s.state == VaultTransferState::encrypting) {
                most_in_flight = std::max(most_in_flight, s.current_block_index - s.chunks_done + 1);
            }
        });
        const qsizetype before = service_.requests().size();
        worker.start();
        const VaultTransferSnapshot& last = worker.snapshot();
        service_.set_fault(transfer_test::store_path_of(last.object_id + "/part-0"), test_support::Fault{});
        ASSERT_EQ(last.state, VaultTransferState::completed) << last.safe_error_message.toStdString();
        QList<int> order;
        qint64 slow_put_answered = 0;
        qint64 later_put_received = std::numeric_limits<qint64>::max();
        for (const auto& r : service_.requests().mid(before)) {
            if (r.path.endsWith("/complete-upload")) {
                order.append(QJsonDocument::fromJson(r.body)
                                 .object()
                                 .value("blocks")
                                 .toArray()
                                 .first()
                                 .toObject()
                                 .value("block_index")
                                 .toInt());
            }
            if (r.method == "PUT" && r.path.endsWith("/part-0")) slow_put_answered = r.received_at_ms + 1500;
            if (r.method == "PUT" && !r.path.endsWith("/part-0")) {
                later_put_received = std::min(later_put_received, r.received_at_ms);
            }
        }
        EXPECT_EQ(order, QList<int>({0, 1, 2}));
        if (c.job_bounded) {
            // One block at a time: nothing after block 0 is read or sent before it is committed.
            EXPECT_EQ(most_in_flight, 1);
            EXPECT_GE(later_put_received, slow_put_answered - 50);
        }
        EXPECT_TRUE(stored_plaintext(last.object_id) == plaintext);
    }
}

TEST_F(VaultUploadRunTest, APauseKeepsCommittedBlocksAndTheResumedRunSendsOnlyTheRest) {
    const QByteArray plaintext = transfer_test::plaintext_of(2 * kBlock + 3);
    const QString path = write_source("paused.bin", plaintext);
    Saved saved;
    VaultUploadRequest first = request_for(path, saved);
    first.file_key = transfer_test::file_key();
    first.has_file_key = true;
    VaultTransferWorker worker(first);
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
        if (s.state == VaultTransferState::uploading && s.chunks_done == 1) worker.pause();
    });
    worker.start();
    const VaultTransferSnapshot paused = worker.snapshot();
    ASSERT_EQ(paused.state, VaultTransferState::paused) << paused.safe_error_message.toStdString();
    // Blocks already uploaded in the same pass may still be committed before the pause is seen.
    ASSERT_GE(paused.chunks_done, 1);
    ASSERT_LT(paused.chunks_done, 3);
    EXPECT_EQ(paused.bytes_done, kBlock * paused.chunks_done);
    EXPECT_TRUE(paused.resume_eligible);
    ASSERT_EQ(saved.tokens.size(), 1);
    EXPECT_EQ(saved.progress.last().second, paused.chunks_done);
    EXPECT_TRUE(saved.finalize_requests.isEmpty());

    VaultUploadRequest second = request_for(path, saved);
    second.file_key = transfer_test::file_key();
    second.has_file_key = true;
    second.prepared = true;
    second.object_id = paused.object_id;
    second.upload_prepare_token = saved.tokens.last();
    second.chunks_done = paused.chunks_done;
    second.source_identity_json = paused.source_identity_json;
    VaultTransferWorker resumed(second);
    resumed.start();
    ASSERT_EQ(resumed.snapshot().state, VaultTransferState::completed)
        << resumed.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(saved.tokens.size(), 1); // renewed, not prepared again
    for (int i = 0; i < paused.chunks_done; ++i) {
        EXPECT_EQ(puts_to(paused.object_id + QStringLiteral("/part-%1").arg(i)), 1) << i;
    }
    EXPECT_GE(puts_to(paused.object_id + "/part-2"), 1);
    EXPECT_TRUE(stored_plaintext(paused.object_id) == plaintext);

    // A resumed run bound to another file ends paused and not resumable.
    const QString other = write_source("other.bin", "different");
    VaultUploadRequest mismatched = second;
    mismatched.local_path = other;
    VaultTransferWorker refused(mismatched);
    refused.start();
    EXPECT_EQ(refused.snapshot().state, VaultTransferState::paused);
    EXPECT_EQ(refused.snapshot().failure_reason, VaultTransferFailureReason::upload_source_changed);
    EXPECT_FALSE(refused.snapshot().resume_eligible);
}

// ---- Resume after the process died ----

class VaultUploadChildTest : public VaultUploadRunTest {
protected:
    struct Ended {
        bool crashed = false;
        QString last_line;
    };
    Ended run_child(const QString& source, const QString& env_name = {}, const QString& env_value = {}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SSL_CERT_FILE", certificates_->ca_certificate_path);
        if (!env_name.isEmpty()) env.insert(env_name, env_value);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(ZV_VAULT_UPLOAD_PROGRAM),
                    {checkpoint_path(), service_.base_url().toString(), source, QStringLiteral("t-child")});
        Ended ended;
        // The stand-in answers on this thread: wait while spinning its event loop.
        EXPECT_TRUE(test_support::wait_until([&] { return child.state() == QProcess::NotRunning; }, 120000));
        ended.crashed = child.exitStatus() == QProcess::CrashExit;
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        ended.last_line = QString::fromUtf8(lines.last());
        return ended;
    }
    QString checkpoint_path() const { return QDir(folder_.path()).filePath("checkpoint.json"); }
    QJsonObject checkpoint() const {
        return QJsonDocument::fromJson(test_support::read_file(checkpoint_path()).value_or(QByteArray())).object();
    }
    int requests_ending(const QString& suffix) const {
        int count = 0;
        for (const auto& r : service_.requests()) count += r.path.endsWith(suffix) ? 1 : 0;
        return count;
    }
};

TEST_F(VaultUploadChildTest, AKilledUploadResumesWithoutSendingCommittedBlocksAgain) {
    const QByteArray plaintext = transfer_test::plaintext_of(2 * kBlock + 5);
    const QString source = write_source("resumed.bin", plaintext);
    const Ended killed = run_child(source, "ZV_DIE_AFTER_CHUNKS", "2");
    ASSERT_TRUE(killed.crashed) << killed.last_line.toStdString();
    const QJsonObject saved = checkpoint();
    ASSERT_EQ(saved.value("chunks_done").toInt(), 2);
    const QString object_id = saved.value("object_id").toString();
    ASSERT_FALSE(object_id.isEmpty());
    EXPECT_EQ(puts_to(object_id + "/part-0"), 1);
    EXPECT_EQ(puts_to(object_id + "/part-1"), 1);
    EXPECT_EQ(requests_ending("/refresh-upload"), 0);

    const Ended resumed = run_child(source);
    EXPECT_FALSE(resumed.crashed);
    EXPECT_TRUE(resumed.last_line.startsWith("completed")) << resumed.last_line.toStdString();
    // The session was renewed, and blocks 0 and 1 were not sent again.
    EXPECT_GE(requests_ending("/refresh-upload"), 1);
    EXPECT_EQ(requests_ending("/prepare-upload"), 1);
    EXPECT_EQ(puts_to(object_id + "/part-0"), 1);
    EXPECT_EQ(puts_to(object_id + "/part-1"), 1);
    EXPECT_GE(puts_to(object_id + "/part-2"), 1);
    EXPECT_TRUE(stored_plaintext(object_id) == plaintext);
}

TEST_F(VaultUploadChildTest, AKillAfterTheFinalizeSaveOnlyReplaysTheFinalizeAndAMismatchFails) {
    const QByteArray plaintext = transfer_test::plaintext_of(kBlock + 1);
    const QString source = write_source("finalized.bin", plaintext);
    const Ended killed = run_child(source, "ZV_DIE_AFTER_FINALIZE_SAVE", "1");
    ASSERT_TRUE(killed.crashed) << killed.last_line.toStdString();
    const QJsonObject saved = checkpoint();
    ASSERT_FALSE(saved.value("finalize").toString().isEmpty());
    const QString object_id = saved.value("object_id").toString();
    EXPECT_EQ(requests_ending("/finalize-upload"), 0);
    const qsizetype before = service_.requests().size();

    // The local file may be gone by the time the upload is resumed.
    ASSERT_TRUE(QFile::remove(source));
    const Ended resumed = run_child(source);
    EXPECT_TRUE(resumed.last_line.startsWith("completed")) << resumed.last_line.toStdString();
    const QList<test_support::RecordedRequest> after = service_.requests().mid(before);
    ASSERT_EQ(after.size(), 1);
    EXPECT_TRUE(after[0].path.endsWith("/finalize-upload")) << after[0].path.toStdString();
    EXPECT_TRUE(stored_plaintext(object_id) == plaintext);

    // A saved request that names another manifest tag than the one the service finalized.
    QJsonObject request = QJsonDocument::fromJson(saved.value("finalize").toString().toUtf8()).object();
    QJsonObject format = request.value("encrypted_file_format").toObject();
    QByteArray tag = QByteArray::fromBase64(format.value("manifest_auth_tag_b64").toString().toLatin1());
    ASSERT_FALSE(tag.isEmpty());
    tag[0] = static_cast<char>(tag[0] ^ 1);
    format.insert("manifest_auth_tag_b64", QString::fromLatin1(tag.toBase64()));
    request.insert("encrypted_file_format", format);
    Saved unused;
    VaultUploadRequest replay = request_for(source, unused);
    replay.finalize_request_json = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
    replay.upload_prepare_token = saved.value("token").toString();
    VaultTransferWorker worker(replay);
    worker.start();
    EXPECT_EQ(worker.snapshot().state, VaultTransferState::failed);
    EXPECT_EQ(worker.snapshot().safe_error_message,
              "Vault finalization replay response did not match the persisted V1 request.");
}

} // namespace
} // namespace zorvan::desktop::vault
