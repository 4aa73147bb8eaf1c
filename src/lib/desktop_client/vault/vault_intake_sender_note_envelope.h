#pragma once

// The encrypted sender note of a Vault Intake upload: AES-256-GCM under a fresh key that is sealed to
// the Intake's ML-KEM-768 public key.

#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

struct VaultIntakeSenderNoteEnvelope {
    QString ciphertext_b64;
    QString nonce_b64;
    std::int32_t key_version = 1;
    std::int32_t schema_version = 1;
    std::int32_t aead_algorithm = 1;
    QString wrapped_key_b64;
    std::int32_t wrap_algorithm = 3;
    std::int32_t recipient_key_version = 1;
};

} // namespace zorvan::desktop::vault
