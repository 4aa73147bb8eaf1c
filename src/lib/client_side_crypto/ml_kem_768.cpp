#include "client_side_crypto/ml_kem_768.h"

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/ml_kem_768_fips203.h"
#include "client_side_crypto/xchacha_wrap.h"

#include <stdexcept>

namespace zorvan::client_side_crypto {
namespace {

constexpr std::size_t kMlKemSharedSecretBytes = 32;
// The full private key is the secret vector (3 x 384 bytes), then the public key.
constexpr std::size_t kFullPrivateKeyPublicKeyOffset = 3 * 384;

static_assert(fips203::kMlKem768EncapsulationKeyBytes == kMlKem768PublicKeyBytes);
static_assert(fips203::kMlKem768DecapsulationKeyBytes == kMlKem768FullPrivateKeyBytes);
static_assert(fips203::kMlKem768CiphertextBytes == kMlKem768CiphertextBytes);
static_assert(kMlKem768CiphertextBytes + 72 == kMlKemSealedKeyBytes);

// The inner algorithms only fail when a SHA-3 computation fails; such a failure is
// reported with the message of the step it broke.
template <typename F>
auto run_step(const char* message, F&& step) {
    try {
        return step();
    } catch (const std::exception&) {
        throw std::runtime_error(message);
    }
}

fips203::MlKem768KeyMaterial expand_seed(const Bytes& seed, const char* message) {
    return run_step(message, [&] {
        return fips203::ml_kem_768_keygen_internal(
            std::span<const uint8_t, fips203::kMlKem768SeedBytes>(seed.data(), fips203::kMlKem768SeedBytes));
    });
}

}  // namespace

MlKem768KeyPair ml_kem_768_keypair() {
    MlKem768KeyPair pair;
    pair.private_key = random_bytes(kMlKem768SeedPrivateKeyBytes);
    pair.public_key = expand_seed(pair.private_key, "EVP_PKEY_keygen(ML-KEM-768) failed").encapsulation_key;
    return pair;
}

WrappedMlKem768KeyPair make_wrapped_ml_kem_768_keypair(const Bytes32& wrapping_key) {
    MlKem768KeyPair pair = ml_kem_768_keypair();
    WrappedMlKem768KeyPair wrapped;
    wrapped.version = kWrappedMlKem768KeyPairVersion;
    wrapped.public_key = std::move(pair.public_key);
    wrapped.wrapped_private_key = xchacha_wrap_secret(wrapping_key, pair.private_key);
    return wrapped;
}

MlKem768Key import_ml_kem_768_public_key(const Bytes& public_key) {
    if (public_key.size() != kMlKem768PublicKeyBytes) {
        throw std::runtime_error("ML-KEM-768 public key has unexpected size");
    }
    const bool valid = run_step("EVP_PKEY_fromdata(ML-KEM-768 public) failed",
                                [&] { return fips203::ml_kem_768_encapsulation_key_valid(public_key); });
    if (!valid) throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 public) failed");
    MlKem768Key key;
    key.encapsulation_key_ = public_key;
    return key;
}

MlKem768Key import_ml_kem_768_private_key(const Bytes& private_key) {
    MlKem768Key key;
    if (private_key.size() == kMlKem768SeedPrivateKeyBytes) {
        auto material = expand_seed(private_key, "EVP_PKEY_fromdata(ML-KEM-768 seed private) failed");
        key.encapsulation_key_ = std::move(material.encapsulation_key);
        key.decapsulation_key_ = std::move(material.decapsulation_key);
        return key;
    }
    if (private_key.size() == kMlKem768FullPrivateKeyBytes) {
        const bool valid = run_step("EVP_PKEY_fromdata(ML-KEM-768 private) failed",
                                    [&] { return fips203::ml_kem_768_decapsulation_key_valid(private_key); });
        if (!valid) throw std::runtime_error("EVP_PKEY_fromdata(ML-KEM-768 private) failed");
        key.encapsulation_key_.assign(private_key.begin() + kFullPrivateKeyPublicKeyOffset,
                                      private_key.begin() + kFullPrivateKeyPublicKeyOffset + kMlKem768PublicKeyBytes);
        key.decapsulation_key_ = private_key;
        return key;
    }
    throw std::runtime_error("ML-KEM-768 private key has unexpected size");
}

Bytes ml_kem_768_encapsulate(const Bytes& public_key, const Bytes32& secret) {
    const MlKem768Key key = import_ml_kem_768_public_key(public_key);
    const Bytes32 message = random_key32();
    const auto encapsulation = run_step("EVP_PKEY_encapsulate failed", [&] {
        return fips203::ml_kem_768_encaps_internal(key.encapsulation_key(), message);
    });
    if (encapsulation.shared_secret.size() != kMlKemSharedSecretBytes) {
        throw std::runtime_error("ML-KEM shared secret has unexpected size");
    }
    const Bytes72 wrapped = xchacha_wrap(encapsulation.shared_secret, secret);
    Bytes sealed;
    sealed.reserve(kMlKemSealedKeyBytes);
    sealed.insert(sealed.end(), encapsulation.ciphertext.begin(), encapsulation.ciphertext.end());
    sealed.insert(sealed.end(), wrapped.begin(), wrapped.end());
    return sealed;
}

Bytes32 ml_kem_768_decapsulate(const Bytes& private_key, const Bytes& sealed_key) {
    if (sealed_key.size() < kMlKemSealedKeyBytes) throw std::runtime_error("ML-KEM sealed key blob is too small");
    const Bytes ciphertext(sealed_key.begin(), sealed_key.begin() + kMlKem768CiphertextBytes);
    const Bytes wrapped(sealed_key.begin() + kMlKem768CiphertextBytes, sealed_key.end());
    const MlKem768Key key = import_ml_kem_768_private_key(private_key);
    const auto shared_secret = run_step("EVP_PKEY_decapsulate failed", [&] {
        return fips203::ml_kem_768_decaps_internal(key.decapsulation_key(), ciphertext);
    });
    const Bytes72 wrapped_secret = require_72_bytes(wrapped);
    if (shared_secret.size() != kMlKemSharedSecretBytes) {
        throw std::runtime_error("ML-KEM shared secret has unexpected size");
    }
    return xchacha_unwrap(shared_secret, wrapped_secret);
}

Bytes32 open_wrapped_ml_kem_768_sealed_key(const Bytes32& wrapping_key, const Bytes& wrapped_private_key,
                                           const Bytes& sealed_key) {
    return ml_kem_768_decapsulate(xchacha_unwrap_secret(wrapping_key, wrapped_private_key), sealed_key);
}

}  // namespace zorvan::client_side_crypto
