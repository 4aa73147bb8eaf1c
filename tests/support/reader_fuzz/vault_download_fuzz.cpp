// A download preparation as the service sends it, through the checks a download makes before any block:
// the format descriptor, the object's identity and version, and the manifest v1 over the block list.

#include "reader_fuzz.h"

#include "desktop_client/vault/vault_block_cipher.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_file_format.h"
#include "desktop_client/vault/vault_write_bodies.h"

using namespace zorvan::desktop::vault;

namespace {

const Bytes32& file_key()
{
    static const Bytes32 key = [] {
        Bytes32 bytes{};
        bytes.fill(0x24);
        return bytes;
    }();
    return key;
}

// A stored block as the store hands it over: "B", the size the preparation announced (8 bytes,
// big-endian), then the block's bytes, through the layout checks made before its tag is opened.
void read_block(const QByteArray& input)
{
    if (input.size() < 9) {
        return;
    }
    std::uint64_t expected = 0;
    for (int i = 1; i <= 8; ++i) {
        expected = (expected << 8) | static_cast<unsigned char>(input.at(i));
    }
    const QByteArray block = input.mid(9);
    const VaultBlockCryptoResult result = decrypt_vault_block(
        file_key(), QStringLiteral("3f1c2a4e-8b7d-4c21-9a55-0e6f1d2c3b4a"), 0, QByteArrayView(block), expected);
    ZV_FUZZ_CHECK(!result.ok || static_cast<std::uint64_t>(block.size()) == expected);
}

} // namespace

ZV_FUZZ_TARGET(vault_download)
{
    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    if (input.startsWith('B')) {
        read_block(input);
        return 0;
    }
    VaultDownloadPreparation preparation;
    parse_download_preparation(preparation, input, 200, 0, QString());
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
    authenticate_v1_manifest(file_key(), preparation, preparation.blocks);
    return 0;
}
