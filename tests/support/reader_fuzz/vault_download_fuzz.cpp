// A download preparation as the service sends it, through the checks a download makes before any block:
// the format descriptor, the object's identity and version, and the manifest v1 over the block list.

#include "reader_fuzz.h"

#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_write_bodies.h"

using namespace zorvan::desktop::vault;

ZV_FUZZ_TARGET(vault_download)
{
    VaultDownloadPreparation preparation;
    parse_download_preparation(preparation, zorvan::fuzz::bytes_of(data, size), 200, 0, QString());
    if (!preparation.ok) {
        return 0;
    }
    validate_download_format_descriptor(preparation);
    validate_download_object_identity(preparation, QStringLiteral("3f1c2a4e-8b7d-4c21-9a55-0e6f1d2c3b4a"));
    validate_download_object_version(preparation, 1);
    if (preparation.has_encrypted_file_format) {
        validate_v1_file_format(preparation.encrypted_file_format);
        validate_download_format_commitment(preparation, preparation.encrypted_file_format, true);
    }
    static const Bytes32 file_key = [] {
        Bytes32 key{};
        key.fill(0x24);
        return key;
    }();
    authenticate_v1_manifest(file_key, preparation, preparation.blocks);
    return 0;
}
