#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/ml_kem_768_fips203.h"
#include "client_side_crypto/xchacha_wrap.h"
#include "independent_xchacha.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

namespace zorvan::client_side_crypto {
namespace {

using test::expect_failures;
using test::Thrown;
using test::unhex;
using test::unhex_array;

QJsonArray kem_cases() { return test::load_vectors("ml_kem_768_vectors.json")["cases"].toArray(); }

QJsonObject sealed_key_vectors() { return test::load_vectors("primitive_vectors.json")["ml_kem_sealed_keys"].toObject(); }

TEST(MlKem768, KeysCiphertextsAndSecretsMatchTheIndependentImplementation) {
    const QJsonArray cases = kem_cases();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        const Bytes seed = unhex(c["seed"]);
        const Bytes ek = unhex(c["encapsulation_key"]);
        const Bytes dk = unhex(c["decapsulation_key"]);
        const Bytes ciphertext = unhex(c["ciphertext"]);
        const Bytes shared_secret = unhex(c["shared_secret"]);

        const MlKem768Key from_seed = import_ml_kem_768_private_key(seed);
        EXPECT_EQ(from_seed.encapsulation_key(), ek);
        ASSERT_TRUE(from_seed.has_decapsulation_key());
        EXPECT_EQ(from_seed.decapsulation_key(), dk);

        const MlKem768Key from_full = import_ml_kem_768_private_key(dk);
        EXPECT_EQ(from_full.encapsulation_key(), ek);
        EXPECT_EQ(from_full.decapsulation_key(), dk);

        const MlKem768Key public_only = import_ml_kem_768_public_key(ek);
        EXPECT_FALSE(public_only.has_decapsulation_key());
        EXPECT_EQ(public_only.encapsulation_key(), ek);

        const auto message = unhex_array<32>(c["message"]);
        const auto encapsulation = fips203::ml_kem_768_encaps_internal(ek, message);
        EXPECT_EQ(encapsulation.ciphertext, ciphertext);
        EXPECT_EQ(test::to_bytes(encapsulation.shared_secret), shared_secret);

        EXPECT_EQ(test::to_bytes(fips203::ml_kem_768_decaps_internal(dk, ciphertext)), shared_secret);
        // Implicit rejection: a changed ciphertext gives J(z || c), exactly as the other side computes it.
        EXPECT_EQ(test::to_bytes(fips203::ml_kem_768_decaps_internal(dk, unhex(c["tampered_ciphertext"]))),
                  unhex(c["rejection_shared_secret"]));
    }
}

TEST(MlKem768, OpensSealedKeysBuiltByOtherImplementations) {
    const QJsonObject vectors = sealed_key_vectors();
    const auto wrapping_key = unhex_array<32>(vectors["wrapping_key"]);
    const QJsonArray cases = vectors["cases"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    const QJsonArray kem = kem_cases();
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const QJsonObject c = cases[i].toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        const Bytes sealed = unhex(c["sealed_key"]);
        const Bytes secret = unhex(c["secret"]);
        const Bytes wrapped_seed = unhex(c["wrapped_seed"]);
        ASSERT_EQ(sealed.size(), kMlKemSealedKeyBytes);
        ASSERT_EQ(wrapped_seed.size(), 104u);

        EXPECT_EQ(test::to_bytes(ml_kem_768_decapsulate(unhex(c["seed"]), sealed)), secret);
        EXPECT_EQ(test::to_bytes(ml_kem_768_decapsulate(unhex(kem[i].toObject()["decapsulation_key"]), sealed)),
                  secret);
        EXPECT_EQ(test::to_bytes(open_wrapped_ml_kem_768_sealed_key(wrapping_key, wrapped_seed, sealed)), secret);
    }
}

TEST(MlKem768, NewPairsSealAndOpenWithTheDocumentedLayout) {
    const MlKem768KeyPair pair = ml_kem_768_keypair();
    ASSERT_EQ(pair.public_key.size(), kMlKem768PublicKeyBytes);
    ASSERT_EQ(pair.private_key.size(), kMlKem768SeedPrivateKeyBytes);
    EXPECT_EQ(import_ml_kem_768_private_key(pair.private_key).encapsulation_key(), pair.public_key);

    Bytes32 secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 3 + 1);
    const Bytes sealed = ml_kem_768_encapsulate(pair.public_key, secret);
    ASSERT_EQ(sealed.size(), kMlKemSealedKeyBytes);

    // Ciphertext first, then the secret under xchacha_wrap keyed by the ML-KEM shared secret.
    const MlKem768Key key = import_ml_kem_768_private_key(pair.private_key);
    const Bytes ciphertext(sealed.begin(), sealed.begin() + kMlKem768CiphertextBytes);
    const auto shared = fips203::ml_kem_768_decaps_internal(key.decapsulation_key(), ciphertext);
    const Bytes wrapped(sealed.begin() + kMlKem768CiphertextBytes, sealed.end());
    EXPECT_EQ(test::independent_xchacha_open(shared, wrapped), test::to_bytes(secret));
    EXPECT_EQ(ml_kem_768_decapsulate(pair.private_key, sealed), secret);

    const Bytes32 wrapping_key = {9, 8, 7};
    const WrappedMlKem768KeyPair wrapped_pair = make_wrapped_ml_kem_768_keypair(wrapping_key);
    EXPECT_EQ(wrapped_pair.version, 2);
    EXPECT_EQ(wrapped_pair.public_key.size(), kMlKem768PublicKeyBytes);
    ASSERT_EQ(wrapped_pair.wrapped_private_key.size(), 104u);
    const Bytes seed = xchacha_unwrap_secret(wrapping_key, wrapped_pair.wrapped_private_key);
    EXPECT_EQ(import_ml_kem_768_private_key(seed).encapsulation_key(), wrapped_pair.public_key);
    const Bytes sealed_to_wrapped = ml_kem_768_encapsulate(wrapped_pair.public_key, secret);
    EXPECT_EQ(open_wrapped_ml_kem_768_sealed_key(wrapping_key, wrapped_pair.wrapped_private_key, sealed_to_wrapped),
              secret);
}

TEST(MlKem768, RefusesMalformedKeysAndSealedKeys) {
    const QJsonObject c = kem_cases()[1].toObject();
    const Bytes seed = unhex(c["seed"]);
    const Bytes ek = unhex(c["encapsulation_key"]);
    const Bytes dk = unhex(c["decapsulation_key"]);
    const QJsonObject sealed_case = sealed_key_vectors()["cases"].toArray()[1].toObject();
    const Bytes sealed = unhex(sealed_case["sealed_key"]);
    const Bytes other_seed = unhex(kem_cases()[2].toObject()["seed"]);
    const Bytes32 secret{};

    // A coefficient of 4095 (>= q = 3329) in the first 12-bit slot of the key.
    auto out_of_range = [](Bytes key, std::size_t offset) {
        key[offset] = 0xFF;
        key[offset + 1] |= 0x0F;
        return key;
    };
    Bytes ek_out_of_range = out_of_range(ek, 0);
    Bytes dk_secret_out_of_range = out_of_range(dk, 0);
    Bytes dk_public_out_of_range = out_of_range(dk, 1152);
    Bytes dk_wrong_hash = dk;
    dk_wrong_hash[1152 + 1184] ^= 0x01;
    Bytes dk_changed_public = dk;
    dk_changed_public[1152 + 100] ^= 0x01;
    Bytes sealed_1159(sealed.begin(), sealed.end() - 1);
    Bytes sealed_1161 = sealed;
    sealed_1161.push_back(0);
    Bytes sealed_tampered_wrap = sealed;
    sealed_tampered_wrap.back() ^= 0x80;

    const std::string public_size = "ML-KEM-768 public key has unexpected size";
    const std::string private_size = "ML-KEM-768 private key has unexpected size";
    const std::string private_rejected = "EVP_PKEY_fromdata(ML-KEM-768 private) failed";
    std::vector<test::FailureCase> cases = {
        {"public key of 1183 bytes", [&] { import_ml_kem_768_public_key(Bytes(1183)); }, Thrown::RuntimeError, public_size},
        {"public key of 1185 bytes", [&] { import_ml_kem_768_public_key(Bytes(1185)); }, Thrown::RuntimeError, public_size},
        {"empty public key", [&] { import_ml_kem_768_public_key({}); }, Thrown::RuntimeError, public_size},
        {"public key failing the modulus check", [&] { import_ml_kem_768_public_key(ek_out_of_range); },
         Thrown::RuntimeError, "EVP_PKEY_fromdata(ML-KEM-768 public) failed"},
        {"encapsulation to a 2400-byte key", [&] { ml_kem_768_encapsulate(dk, secret); }, Thrown::RuntimeError,
         public_size},
        {"encapsulation to a key failing the modulus check", [&] { ml_kem_768_encapsulate(ek_out_of_range, secret); },
         Thrown::RuntimeError, "EVP_PKEY_fromdata(ML-KEM-768 public) failed"},
        {"private key of 0 bytes", [&] { import_ml_kem_768_private_key({}); }, Thrown::RuntimeError, private_size},
        {"private key of 32 bytes", [&] { import_ml_kem_768_private_key(Bytes(32)); }, Thrown::RuntimeError, private_size},
        {"private key of 63 bytes", [&] { import_ml_kem_768_private_key(Bytes(63)); }, Thrown::RuntimeError, private_size},
        {"private key of 65 bytes", [&] { import_ml_kem_768_private_key(Bytes(65)); }, Thrown::RuntimeError, private_size},
        {"public key given as private", [&] { import_ml_kem_768_private_key(ek); }, Thrown::RuntimeError, private_size},
        {"private key of 2399 bytes", [&] { import_ml_kem_768_private_key(Bytes(dk.begin(), dk.end() - 1)); },
         Thrown::RuntimeError, private_size},
        {"private key of 2401 bytes", [&] { Bytes k = dk; k.push_back(0); import_ml_kem_768_private_key(k); },
         Thrown::RuntimeError, private_size},
        {"private key failing the hash check", [&] { import_ml_kem_768_private_key(dk_wrong_hash); },
         Thrown::RuntimeError, private_rejected},
        {"private key whose public part was changed", [&] { import_ml_kem_768_private_key(dk_changed_public); },
         Thrown::RuntimeError, private_rejected},
        {"private key with a secret coefficient out of range", [&] { import_ml_kem_768_private_key(dk_secret_out_of_range); },
         Thrown::RuntimeError, private_rejected},
        {"private key with a public coefficient out of range", [&] { import_ml_kem_768_private_key(dk_public_out_of_range); },
         Thrown::RuntimeError, private_rejected},
        {"sealed key of 1159 bytes", [&] { ml_kem_768_decapsulate(seed, sealed_1159); }, Thrown::RuntimeError,
         "ML-KEM sealed key blob is too small"},
        {"empty sealed key", [&] { ml_kem_768_decapsulate(seed, {}); }, Thrown::RuntimeError,
         "ML-KEM sealed key blob is too small"},
        {"sealed key of 1161 bytes", [&] { ml_kem_768_decapsulate(seed, sealed_1161); }, Thrown::RuntimeError,
         "vector must contain 72 bytes"},
        {"sealed key for another recipient", [&] { ml_kem_768_decapsulate(other_seed, sealed); }, Thrown::RuntimeError,
         "xchacha unwrap decrypt failed"},
        {"sealed key with a changed wrap", [&] { ml_kem_768_decapsulate(seed, sealed_tampered_wrap); },
         Thrown::RuntimeError, "xchacha unwrap decrypt failed"},
        {"decapsulation with a bad private key size", [&] { ml_kem_768_decapsulate(Bytes(100), sealed); },
         Thrown::RuntimeError, private_size},
        {"wrapped private key under another wrapping key",
         [&] { open_wrapped_ml_kem_768_sealed_key(Bytes32{1}, unhex(sealed_case["wrapped_seed"]), sealed); },
         Thrown::RuntimeError, "xchacha secret unwrap decrypt failed"},
    };
    expect_failures(cases);
}

}  // namespace
}  // namespace zorvan::client_side_crypto
