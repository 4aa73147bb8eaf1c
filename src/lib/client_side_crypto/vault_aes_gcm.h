#pragma once

// AES-256-GCM of Vault file chunks (nonce and additional data derived from the
// object and chunk index) and of Vault metadata and Vault Intake sender notes.

#include "client_side_crypto/byte_types.h"

#include <array>
#include <string_view>

namespace zorvan::client_side_crypto {

struct AesGcmCiphertext {
    Bytes ciphertext;
    Bytes16 tag{};
};

// Throws std::invalid_argument for a null pointer with a length, or a length above
// OpenSSL's signed 32-bit length type.
void check_evp_input(const uint8_t* data, std::size_t length, const char* name);

std::array<uint8_t, 12> vault_chunk_nonce(uint64_t chunk_index);
Bytes vault_chunk_aad(const Bytes16& object_id, uint64_t chunk_index);

Bytes16 aes_256_gcm_encrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView plaintext,
                            MutableByteView ciphertext);
AesGcmCiphertext aes_256_gcm_encrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index,
                                     ByteView plaintext);
void aes_256_gcm_decrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView ciphertext,
                         const Bytes16& tag, MutableByteView plaintext);
Bytes aes_256_gcm_decrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView ciphertext,
                          const Bytes16& tag);

Bytes encrypt_vault_metadata(const Bytes32& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad);
Bytes decrypt_vault_metadata(const Bytes32& key, const Bytes& nonce, const Bytes& ciphertext_and_tag,
                             const Bytes& aad);

Bytes vault_intake_sender_note_aad(std::string_view vault_id, std::string_view object_id, int64_t n);
Bytes encrypt_vault_intake_sender_note(const Bytes32& key, const Bytes& nonce, const Bytes& plaintext,
                                       std::string_view vault_id, std::string_view object_id, int64_t n);
Bytes decrypt_vault_intake_sender_note(const Bytes32& key, const Bytes& nonce, const Bytes& ciphertext_and_tag,
                                       std::string_view vault_id, std::string_view object_id, int64_t n);

Bytes vault_metadata_aad_v1(std::string_view first, std::string_view second, std::string_view third,
                            uint64_t first_number, uint64_t second_number);
Bytes vault_metadata_aad_v2(std::string_view first, std::string_view second, std::string_view third,
                            std::string_view fourth, uint64_t first_number, uint64_t second_number);

}  // namespace zorvan::client_side_crypto
