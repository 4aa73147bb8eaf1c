#include "client_side_crypto/vault_aes_gcm.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvan::client_side_crypto {
namespace {

using test::expect_failures;
using test::Thrown;
using test::unhex;
using test::unhex_array;

QJsonObject vectors() { return test::load_vectors("primitive_vectors.json"); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(VaultAesGcm, MetadataFunctionsReproduceThePublishedGcmVectors) {
    // AES-256 test cases 13-16 published with GCM by McGrew and Viega, 96-bit IVs.
    const char* k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const char* iv15 = "cafebabefacedbaddecaf888";
    const std::string p15 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    const std::string c15 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
    struct Case {
        const char* name;
        std::string key, iv, plaintext, aad, ciphertext_and_tag;
    };
    const std::vector<Case> cases = {
        {"case 13", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"case 15", k15, iv15, p15, "", c15 + "b094dac5d93471bdec1a502270e3cc6c"},
        {"case 16", k15, iv15, p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = test::unhex_array<32>(QJsonValue(QString::fromStdString(c.key)));
        const Bytes iv = unhex(c.iv.c_str());
        const Bytes plaintext = unhex(c.plaintext.c_str());
        const Bytes aad = unhex(c.aad.c_str());
        const Bytes expected = unhex(c.ciphertext_and_tag.c_str());
        EXPECT_EQ(encrypt_vault_metadata(key, iv, plaintext, aad), expected);
        EXPECT_EQ(decrypt_vault_metadata(key, iv, expected, aad), plaintext);
    }
}

TEST(VaultAesGcm, ChunksMatchAnIndependentAesGcm) {
    const QJsonObject v = vectors();
    const auto key = unhex_array<32>(v["chunk_key"]);
    const auto object_id = unhex_array<16>(v["chunk_object_id"]);
    const QJsonArray cases = v["aes_256_gcm_chunks"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        const uint64_t index = test::number(c["index"]);
        const Bytes plaintext = unhex(c["plaintext"]);
        const Bytes ciphertext = unhex(c["ciphertext"]);
        const auto tag = unhex_array<16>(c["tag"]);

        EXPECT_EQ(test::to_bytes(vault_chunk_nonce(index)), unhex(c["nonce"]));
        EXPECT_EQ(vault_chunk_aad(object_id, index), unhex(c["aad"]));

        const AesGcmCiphertext allocated = aes_256_gcm_encrypt(key, object_id, index, plaintext);
        EXPECT_EQ(allocated.ciphertext, ciphertext);
        EXPECT_EQ(allocated.tag, tag);

        Bytes into(plaintext.size(), 0xEE);
        EXPECT_EQ(aes_256_gcm_encrypt(key, object_id, index, plaintext, into), tag);
        EXPECT_EQ(into, ciphertext);

        EXPECT_EQ(aes_256_gcm_decrypt(key, object_id, index, ciphertext, tag), plaintext);
        Bytes opened(ciphertext.size(), 0xEE);
        aes_256_gcm_decrypt(key, object_id, index, ciphertext, tag, opened);
        EXPECT_EQ(opened, plaintext);
    }
}

TEST(VaultAesGcm, ChunkNonceCarriesTheIndexBigEndianAfterFourZeroBytes) {
    const std::array<uint8_t, 12> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(vault_chunk_nonce(1), one);
    const std::array<uint8_t, 12> two_pow_32 = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(vault_chunk_nonce(uint64_t{1} << 32), two_pow_32);
    EXPECT_EQ(vault_chunk_aad(Bytes16{}, 0).size(), 45u);
}

TEST(VaultAesGcm, AdditionalDataBuildersMatchAnIndependentRecomputation) {
    const QJsonObject v = vectors();
    for (const QJsonValue& value : v["metadata_aad_v1"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE("v1 " + test::text(c["name"]));
        const QJsonArray t = c["texts"].toArray();
        EXPECT_EQ(vault_metadata_aad_v1(test::text(t[0]), test::text(t[1]), test::text(t[2]), test::number(c["first"]),
                                        test::number(c["second"])),
                  unhex(c["aad"]));
    }
    for (const QJsonValue& value : v["metadata_aad_v2"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE("v2 " + test::text(c["name"]));
        const QJsonArray t = c["texts"].toArray();
        EXPECT_EQ(vault_metadata_aad_v2(test::text(t[0]), test::text(t[1]), test::text(t[2]), test::text(t[3]),
                                        test::number(c["first"]), test::number(c["second"])),
                  unhex(c["aad"]));
    }
    const auto key = unhex_array<32>(v["metadata_key"]);
    const Bytes nonce = unhex(v["metadata_nonce"]);
    for (const QJsonValue& value : v["intake_sender_notes"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE("sender note " + test::text(c["name"]));
        const std::string vault_id = test::text(c["vault_id"]);
        const std::string object_id = test::text(c["object_id"]);
        const auto n = static_cast<int64_t>(test::number(c["n"]));
        EXPECT_EQ(vault_intake_sender_note_aad(vault_id, object_id, n), unhex(c["aad"]));
        const Bytes sealed = unhex(c["sealed"]);
        EXPECT_EQ(encrypt_vault_intake_sender_note(key, nonce, unhex(c["plaintext"]), vault_id, object_id, n), sealed);
        EXPECT_EQ(decrypt_vault_intake_sender_note(key, nonce, sealed, vault_id, object_id, n), unhex(c["plaintext"]));
    }
    const Bytes twelve = vault_intake_sender_note_aad("v", "o", 12);
    EXPECT_EQ(std::string(twelve.end() - 3, twelve.end()), std::string("\0" "12", 3));
}

TEST(VaultAesGcm, EmptyChunkHasOnlyATagAndIsBoundToItsIndexAndObject) {
    const Bytes32 key = {1, 2, 3};
    const Bytes16 object_id = {4, 5, 6};
    const AesGcmCiphertext sealed = aes_256_gcm_encrypt(key, object_id, 5, Bytes{});
    EXPECT_TRUE(sealed.ciphertext.empty());
    EXPECT_TRUE(aes_256_gcm_decrypt(key, object_id, 5, Bytes{}, sealed.tag).empty());

    Bytes16 other_object = object_id;
    other_object[15] ^= 1;
    const Bytes metadata_tag_only = encrypt_vault_metadata(key, Bytes(12), {}, {});
    ASSERT_EQ(metadata_tag_only.size(), 16u);
    EXPECT_TRUE(decrypt_vault_metadata(key, Bytes(12), metadata_tag_only, {}).empty());

    const Bytes plaintext = text_bytes("chunk body");
    const AesGcmCiphertext chunk = aes_256_gcm_encrypt(key, object_id, 9, plaintext);
    Bytes16 wrong_tag = chunk.tag;
    wrong_tag[0] ^= 1;
    Bytes changed_ciphertext = chunk.ciphertext;
    changed_ciphertext[0] ^= 1;
    Bytes out(plaintext.size());
    Bytes short_out(plaintext.size() - 1);
    Bytes changed_metadata = encrypt_vault_metadata(key, Bytes(12), plaintext, text_bytes("aad"));
    changed_metadata[2] ^= 1;
    const Bytes good_metadata = encrypt_vault_metadata(key, Bytes(12), plaintext, text_bytes("aad"));
    const uint8_t byte = 0;
    const std::size_t too_long = std::size_t{std::numeric_limits<int>::max()} + 1;
    const std::string auth = "AES-GCM authentication failed";
    const std::string meta_auth = "AES-GCM metadata authentication failed";

    expect_failures({
        {"empty chunk under another index", [&] { aes_256_gcm_decrypt(key, object_id, 6, Bytes{}, sealed.tag); },
         Thrown::RuntimeError, auth},
        {"empty chunk under another object", [&] { aes_256_gcm_decrypt(key, other_object, 5, Bytes{}, sealed.tag); },
         Thrown::RuntimeError, auth},
        {"changed tag", [&] { aes_256_gcm_decrypt(key, object_id, 9, chunk.ciphertext, wrong_tag); },
         Thrown::RuntimeError, auth},
        {"changed ciphertext into a buffer", [&] { aes_256_gcm_decrypt(key, object_id, 9, changed_ciphertext, chunk.tag, out); },
         Thrown::RuntimeError, auth},
        {"encrypt into a shorter buffer", [&] { aes_256_gcm_encrypt(key, object_id, 0, plaintext, short_out); },
         Thrown::InvalidArgument, "AES-GCM ciphertext buffer length must match plaintext"},
        {"decrypt into a shorter buffer", [&] { aes_256_gcm_decrypt(key, object_id, 9, chunk.ciphertext, chunk.tag, short_out); },
         Thrown::InvalidArgument, "AES-GCM plaintext buffer length must match ciphertext"},
        {"null plaintext with a length", [&] { aes_256_gcm_encrypt(key, object_id, 0, ByteView(nullptr, 4)); },
         Thrown::InvalidArgument, "plaintext must not be null when its length is nonzero"},
        {"null plaintext into a buffer", [&] { aes_256_gcm_encrypt(key, object_id, 0, ByteView(nullptr, 4), out); },
         Thrown::InvalidArgument, "plaintext must not be null when its length is nonzero"},
        {"null ciphertext with a length", [&] { aes_256_gcm_decrypt(key, object_id, 0, ByteView(nullptr, 4), chunk.tag); },
         Thrown::InvalidArgument, "ciphertext must not be null when its length is nonzero"},
        {"plaintext above the EVP limit", [&] { aes_256_gcm_encrypt(key, object_id, 0, ByteView(&byte, too_long)); },
         Thrown::InvalidArgument, "plaintext exceeds the OpenSSL EVP input limit"},
        {"ciphertext above the EVP limit",
         [&] { aes_256_gcm_decrypt(key, object_id, 0, ByteView(&byte, too_long), chunk.tag, MutableByteView()); },
         Thrown::InvalidArgument, "ciphertext exceeds the OpenSSL EVP input limit"},
        {"metadata nonce of 11 bytes", [&] { encrypt_vault_metadata(key, Bytes(11), plaintext, {}); },
         Thrown::RuntimeError, "vault metadata nonce must be 12 bytes"},
        {"metadata nonce of 13 bytes", [&] { decrypt_vault_metadata(key, Bytes(13), good_metadata, {}); },
         Thrown::RuntimeError, "vault metadata nonce must be 12 bytes"},
        {"metadata of 15 bytes", [&] { decrypt_vault_metadata(key, Bytes(12), Bytes(15), {}); },
         Thrown::RuntimeError, "vault metadata ciphertext is too short"},
        {"changed metadata", [&] { decrypt_vault_metadata(key, Bytes(12), changed_metadata, text_bytes("aad")); },
         Thrown::RuntimeError, meta_auth},
        {"metadata under other additional data", [&] { decrypt_vault_metadata(key, Bytes(12), good_metadata, text_bytes("aae")); },
         Thrown::RuntimeError, meta_auth},
        {"sender note with n = 0", [&] { vault_intake_sender_note_aad("v", "o", 0); }, Thrown::InvalidArgument,
         "Vault Intake sender note AAD requires Vault and object ids"},
        {"sender note with a negative n", [&] { vault_intake_sender_note_aad("v", "o", -3); }, Thrown::InvalidArgument,
         "Vault Intake sender note AAD requires Vault and object ids"},
        {"sender note without a Vault id", [&] { encrypt_vault_intake_sender_note(key, Bytes(12), plaintext, "", "o", 1); },
         Thrown::InvalidArgument, "Vault Intake sender note AAD requires Vault and object ids"},
        {"sender note without an object id", [&] { decrypt_vault_intake_sender_note(key, Bytes(12), good_metadata, "v", "", 1); },
         Thrown::InvalidArgument, "Vault Intake sender note AAD requires Vault and object ids"},
        {"sender note under another n",
         [&] {
             const Bytes note = encrypt_vault_intake_sender_note(key, Bytes(12), plaintext, "v", "o", 1);
             decrypt_vault_intake_sender_note(key, Bytes(12), note, "v", "o", 2);
         },
         Thrown::RuntimeError, meta_auth},
    });
}

}  // namespace
}  // namespace zorvan::client_side_crypto
