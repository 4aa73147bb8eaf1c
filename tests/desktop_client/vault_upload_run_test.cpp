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
    int puts_to(const QString& store_key) const {
        int count = 0;
        for (const auto& request : service_.requests_to(transfer_test::store_path_of(store_key))) {
            count += request.method == "PUT" ? 1 : 0;
        }
        return count;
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

} // namespace
} // namespace zorvan::desktop::vault
