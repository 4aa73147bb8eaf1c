#include "client_side_crypto/crypto_primitives.h"

#include "crypto_hash/crypto_hash.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace zorvan::client_side_crypto {
namespace {

constexpr std::string_view kMetadataKeyLabel = "zorvan-vault-metadata-key-v1";
constexpr std::string_view kNameLookupKeyLabel = "zorvan-vault-name-lookup-key-v1";
constexpr std::string_view kSearchKeyLabel = "zorvan-vault-search-key-v1";

QByteArrayView view(const uint8_t* data, std::size_t size) {
    return QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

Bytes32 to_bytes32(const QByteArray& bytes) {
    Bytes32 out{};
    std::copy_n(reinterpret_cast<const uint8_t*>(bytes.constData()), out.size(), out.begin());
    return out;
}

Bytes32 hmac_32(const Bytes32& key, QByteArrayView data, const char* message) {
    const QByteArray mac = zorvan::crypto::hmac_sha256(view(key.data(), key.size()), data);
    if (mac.size() != 32) throw std::runtime_error(message);
    return to_bytes32(mac);
}

Bytes32 labelled_key(const Bytes32& key, std::string_view label) {
    return hkdf_sha256(key, ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
}

}  // namespace

Bytes sha256_bytes(std::string_view text) {
    const QByteArray digest = zorvan::crypto::sha256(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (digest.size() != 32) throw std::runtime_error("SHA-256 failed");
    return Bytes(digest.begin(), digest.end());
}

Bytes sha256_bytes(const Bytes& bytes) {
    return sha256_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes32 hkdf_sha256(const Bytes32& input_key, ByteView label) {
    // RFC 5869 with an empty salt (32 zero bytes) and a single 32-byte output block.
    const Bytes32 salt{};
    const Bytes32 prk = hmac_32(salt, view(input_key.data(), input_key.size()), "HKDF extract failed");
    Bytes info(label.data, label.data + label.size);
    info.push_back(0x01);
    return hmac_32(prk, view(info.data(), info.size()), "HKDF expand failed");
}

Bytes32 vault_metadata_key(const Bytes32& key) { return labelled_key(key, kMetadataKeyLabel); }
Bytes32 vault_name_lookup_key(const Bytes32& key) { return labelled_key(key, kNameLookupKeyLabel); }
Bytes32 vault_search_key(const Bytes32& key) { return labelled_key(key, kSearchKeyLabel); }

Bytes32 hmac_sha256(const Bytes32& key, const Bytes& data) {
    return hmac_32(key, view(data.data(), data.size()), "HMAC-SHA256 failed");
}

}  // namespace zorvan::client_side_crypto
