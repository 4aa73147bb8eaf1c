#pragma once

// A prepared download as the service describes it: the object's identity, its block layout, the
// wrapped file key, the format commitment and the encrypted metadata. Only the members that the
// download checks read are declared here.

#include "desktop_client/vault/vault_types.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace zorvan::desktop::vault {

struct VaultDownloadBlock {
    std::int32_t block_index = 0;
    QString blob_guid;
    QUrl url;
    QString method;
    std::int64_t plain_byte_size = 0;
    std::int64_t cipher_byte_size = 0;
    std::int64_t expires_in_seconds = 0;
};

struct VaultDownloadPreparation {
    QString vault_id;
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    std::int32_t block_count = 0;
    QString wrapped_file_key_b64;
    std::int32_t key_wrap_version = 1;
    QString file_key_wrap_mode;
    std::int32_t vault_intake_key_algorithm = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation encrypted_file_format;
    bool has_encrypted_file_format = false;
    bool encrypted_file_format_is_object = false;
    std::int32_t object_version = 0;
    QList<VaultDownloadBlock> blocks;
};

} // namespace zorvan::desktop::vault
