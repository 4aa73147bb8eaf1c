#include "client_side_crypto/crypto_primitives.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

namespace zorvan::client_side_crypto {
namespace {

using test::unhex;
using test::unhex_array;

QJsonObject vectors() { return test::load_vectors("primitive_vectors.json"); }

TEST(KeyDerivation, HmacWithThirtyTwoByteKeysMatchesAnIndependentHmac) {
    const QJsonArray cases = vectors()["hmac_sha256"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        EXPECT_EQ(test::to_bytes(hmac_sha256(unhex_array<32>(c["key"]), unhex(c["message"]))), unhex(c["mac"]));
    }
}

TEST(KeyDerivation, HkdfAndTheLabelledKeysMatchAnIndependentHkdf) {
    const QJsonArray cases = vectors()["hkdf_sha256"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        const auto input = unhex_array<32>(c["input_key"]);
        const Bytes label = unhex(c["label"]);
        const Bytes expected = unhex(c["okm"]);
        EXPECT_EQ(test::to_bytes(hkdf_sha256(input, label)), expected);

        const std::string label_text(label.begin(), label.end());
        if (label_text == "zorvan-vault-metadata-key-v1") {
            EXPECT_EQ(test::to_bytes(vault_metadata_key(input)), expected);
        } else if (label_text == "zorvan-vault-name-lookup-key-v1") {
            EXPECT_EQ(test::to_bytes(vault_name_lookup_key(input)), expected);
        } else if (label_text == "zorvan-vault-search-key-v1") {
            EXPECT_EQ(test::to_bytes(vault_search_key(input)), expected);
        }
    }
    const Bytes32 key = {1};
    EXPECT_NE(vault_metadata_key(key), vault_search_key(key));
    EXPECT_NE(vault_name_lookup_key(key), vault_search_key(key));
}

TEST(KeyDerivation, Sha256BytesOfTextAndBytes) {
    // FIPS 180-2 "abc".
    const Bytes abc_digest = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_bytes(std::string_view("abc")), abc_digest);
    EXPECT_EQ(sha256_bytes(Bytes{'a', 'b', 'c'}), abc_digest);
    EXPECT_EQ(sha256_bytes(std::string_view()),
              unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace
}  // namespace zorvan::client_side_crypto
