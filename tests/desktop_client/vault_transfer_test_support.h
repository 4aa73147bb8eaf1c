#pragma once

// Vault files seeded into the stand-in with the real Vault crypto (blocks, wrapped file key,
// metadata bound to the format commitment), and the download request a coordinator would build
// for them. Shared by the transfer tests and the download child program.

#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_key_material.h"
#include "desktop_client/vault/vault_metadata_crypto.h"
#include "desktop_client/vault/vault_transfer_worker.h"
#include "native_client/transfer_host_memory.h"
#include "native_client/transfer_resources.h"
#include "service/test_service.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zorvan::desktop::vault::transfer_test {

inline const QString kVaultId = QStringLiteral("vault-1");
inline const QString kRootId = QStringLiteral("root-1");
inline const QString kSession = QStringLiteral("sid-transfer");
inline constexpr std::int64_t kBlock = 33554432;

inline Bytes32 fixed_key(std::uint8_t seed) {
    Bytes32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
}

inline Bytes32 directory_key() { return fixed_key(11); }
inline Bytes32 file_key() { return fixed_key(99); }

// Plaintext whose every block differs (a reordered block would not decrypt to the same bytes).
inline QByteArray plaintext_of(std::int64_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (std::int64_t i = 0; i < size; ++i) bytes[static_cast<qsizetype>(i)] = static_cast<char>((i * 31 + i / 4099) & 0xFF);
    return bytes;
}

struct SeededFile {
    QString object_id;
    QString name;
    QByteArray plaintext;
    VaultFileFormatExpectation format;
    QStringList store_keys; // object-store key of each block
    QList<QByteArray> blocks; // encrypted blocks as stored
};

inline QString store_path_of(const QString& store_key) {
    return QStringLiteral("/object-store/") + store_key;
}

// Encrypts the plaintext block by block and seeds the object, its blocks and the session.
inline SeededFile seed_vault_file(test_support::ServiceState& state, const QString& object_id, const QString& name,
                                  const QByteArray& plaintext) {
    SeededFile file;
    file.object_id = object_id;
    file.name = name;
    file.plaintext = plaintext;
    const std::int64_t size = plaintext.size();
    const std::int64_t count = size == 0 ? 1 : (size - 1) / kBlock + 1;
    QList<VaultUploadBlockDescriptor> descriptors;
    for (std::int64_t i = 0; i < count; ++i) {
        const QByteArray piece = plaintext.mid(static_cast<qsizetype>(i * kBlock), static_cast<qsizetype>(kBlock));
        const VaultBlockCryptoResult sealed = encrypt_vault_block(file_key(), object_id, static_cast<std::int32_t>(i), piece);
        file.blocks.append(sealed.data);
        const QString key = object_id + QStringLiteral("/part-%1").arg(i);
        file.store_keys.append(key);
        state.vault.object_store.insert(key, sealed.data);
        descriptors.append({static_cast<std::int32_t>(i), QStringLiteral("part-%1").arg(i), piece.size(),
                            sealed.data.size(), QStringLiteral("application/octet-stream")});
    }
    file.format = make_vault_v1_upload_format(file_key(), object_id, size, kBlock, descriptors);
    QJsonObject metadata = make_file_metadata_json(name, QStringLiteral("application/octet-stream"), 0);
    metadata.insert("object_uuid", object_id);
    metadata.insert("format_id", file.format.format_id);
    metadata.insert("format_version", file.format.format_version);
    metadata.insert("chunk_nonce_scheme", file.format.chunk_nonce_scheme);
    metadata.insert("manifest_auth_algorithm", file.format.manifest_auth_algorithm);
    metadata.insert("manifest_auth_tag_b64", file.format.manifest_auth_tag_b64);
    const VaultEncryptedMetadataResult envelope =
        encrypt_vault_metadata(directory_key(), metadata, kVaultId, kRootId, QStringLiteral("file"), 1, 1, QString(), 1);

    test_support::VaultStandInObject object;
    object.object_id = object_id;
    object.parent_object_id = kRootId;
    object.plain_byte_size = size;
    object.version = 1;
    object.wrapped_file_key_b64 = wrap_key_b64(directory_key(), file_key());
    object.block_size_bytes = kBlock;
    object.encrypted_file_format = QJsonObject{{"format_id", file.format.format_id},
                                               {"format_version", file.format.format_version},
                                               {"chunk_nonce_scheme", file.format.chunk_nonce_scheme},
                                               {"manifest_auth_algorithm", file.format.manifest_auth_algorithm},
                                               {"manifest_auth_tag_b64", file.format.manifest_auth_tag_b64}};
    object.encrypted_metadata = vault_encrypted_metadata_to_json(envelope.envelope);
    object.block_keys = file.store_keys;

    state.vault.sessions.insert(kSession);
    test_support::VaultStandInVault* vault = state.vault.find(kVaultId);
    if (vault == nullptr) {
        test_support::VaultStandInVault fresh;
        fresh.vault_id = kVaultId;
        fresh.root_object_id = kRootId;
        test_support::VaultStandInObject root;
        root.object_id = kRootId;
        root.kind = QStringLiteral("folder");
        fresh.objects.append(root);
        state.vault.vaults.append(fresh);
        vault = &state.vault.vaults.last();
    }
    vault->objects.append(object);
    return file;
}

// A governor whose budget is fixed; `in_job` reports a memory-bounded job of `budget` bytes.
inline std::shared_ptr<native::TransferResources> make_governor(quint64 budget, bool in_job = false) {
    native::TransferHostMemory sample;
    sample.physical_total_bytes = 1024ull * 1024 * 1024 * 1024;
    sample.physical_available_bytes = sample.physical_total_bytes;
    sample.host_valid = true;
    sample.peers_complete = true;
    native::TransferMemoryPressureRow row;
    row.metric = native::TransferMemoryMetric::charged;
    row.limit_bytes = budget;
    row.limit_known = true;
    row.usage_known = true;
    row.job_usage_row = in_job;
    native::add_transfer_pressure_row(sample, row);
    if (in_job) {
        sample.windows_agent_in_job_known = true;
        sample.windows_agent_in_job = true;
    }
    native::TransferResourceLimits limits;
    limits.memory_percent = 90;
    return std::make_shared<native::TransferResources>(limits, [sample] { return sample; });
}

inline VaultDownloadRequest download_request_for(const SeededFile& file, const QUrl& base_url,
                                                 const QString& output_path) {
    VaultDownloadRequest request;
    request.client_config.base_url = base_url;
    request.client_config.session_cookie = kSession;
    request.client_config.timeout_ms = 20000;
    request.vault_id = kVaultId;
    request.object_id = file.object_id;
    request.expected_object_version = 1;
    request.local_path = output_path;
    request.file_name = file.name;
    request.expected_format = file.format;
    request.has_authenticated_format_expectation = true;
    request.wrapping_key = directory_key();
    return request;
}

// The four resume callbacks over the store's download checkpoints, as the coordinator wires them.
inline void wire_checkpoints(VaultDownloadRequest& request, SqliteDesktopStateStore& store) {
    const QString transfer_id = request.transfer_id;
    request.load_checkpoint = [&store](const DesktopVaultDownloadResumeCheckpoint& proposed, bool* existing,
                                       QString* error) {
        return store.begin_vault_download_resume_checkpoint(proposed, existing, error);
    };
    request.record_block = [&store, transfer_id](std::int32_t index, const QString& identity, std::int64_t size,
                                                 std::int32_t completed, const QByteArray& tag, QString* error) {
        return store.checkpoint_vault_download_block(transfer_id, index, identity, size, completed, tag, error);
    };
    request.record_output = [&store, transfer_id](const QString& identity, std::int64_t size, QString* error) {
        return store.commit_vault_download_checkpoint(transfer_id, identity, size, error);
    };
    request.discard_checkpoint = [&store, transfer_id](QString* error) {
        return store.clear_vault_download_resume_checkpoint(transfer_id, error);
    };
}

} // namespace zorvan::desktop::vault::transfer_test
