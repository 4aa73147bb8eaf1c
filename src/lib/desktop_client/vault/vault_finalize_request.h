#pragma once

// The finalize request in the text form an upload saves before it sends it, so that a later run can
// replay the finalization, and the check that a replay did what the saved request describes.

#include "desktop_client/vault/vault_write_records.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace zorvan::desktop::vault {

// Compact JSON of object_id, expected_metadata_generation, encrypted_metadata and
// encrypted_file_format; the upload token is not part of it.
QString saved_finalize_request_json(const VaultFinalizeUploadRequest& request);
// None for text that is not an object, a different object id (when one is expected), a generation
// below 1 or an unsupported format record. The token stays empty.
std::optional<VaultFinalizeUploadRequest> parse_saved_finalize_request(const QString& text,
                                                                       const QString& expected_object_id);
// Throws "Vault finalization replay response did not match the persisted V1 request." unless the
// response finalized this object with the same supported V1 record.
void verify_finalize_replay(const VaultFinalizeUploadRequest& request, const VaultFinalizeUploadResult& response);

} // namespace zorvan::desktop::vault
