#pragma once

// The last request of an upload, which commits the encrypted metadata with the V1 format record, and
// the service's answer to it.

#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_types.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::vault {

struct VaultFinalizeUploadRequest {
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    std::int32_t expected_metadata_generation = 0;
    VaultEncryptedMetadata encrypted_metadata;
    VaultFileFormatExpectation encrypted_file_format;
    // Read only by the Vault Intake finalize.
    QString sender_note;
    QString access_code;
    QString intake_upload_prepare_token;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

struct VaultFinalizeUploadResult : VaultRequestOutcome {
    QString vault_id;
    QString object_id;
    bool ready_for_download = false;
    bool idempotent = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultFileFormatExpectation encrypted_file_format;
};

} // namespace zorvan::desktop::vault
