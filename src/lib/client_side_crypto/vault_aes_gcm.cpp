#include "client_side_crypto/vault_aes_gcm.h"

#include "client_side_crypto/openssl_handles.h"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace zorvan::client_side_crypto {
namespace {

constexpr std::string_view kChunkAadLabel = "zorvan-vault-chunk-v1";
constexpr std::string_view kIntakeSenderNoteLabel = "zorvan-vault-intake-sender-note-v1";
constexpr std::string_view kMetadataLabelV1 = "zorvan-vault-metadata-v1";
constexpr std::string_view kMetadataLabelV2 = "zorvan-vault-metadata-v2";
constexpr std::size_t kGcmTagBytes = 16;
constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::size_t kEvpInputLimit = static_cast<std::size_t>(std::numeric_limits<int>::max());

CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return ctx;
}

void require(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_be64(Bytes& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Runs the chunk encryption steps into `out`, whose length the caller has checked.
Bytes16 encrypt_chunk(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView plaintext,
                      uint8_t* out) {
    const auto nonce = vault_chunk_nonce(chunk_index);
    const Bytes aad = vault_chunk_aad(object_id, chunk_index);
    CipherCtx ctx = new_cipher_ctx();
    EVP_CIPHER_CTX* c = ctx.get();
    require(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "EVP_EncryptInit_ex failed");
    require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1,
            "EVP_CTRL_GCM_SET_IVLEN failed");
    require(EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1,
            "EVP_EncryptInit_ex set key/iv failed");
    int length = 0;
    if (!aad.empty()) {
        require(EVP_EncryptUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1,
                "EVP_EncryptUpdate AAD failed");
    }
    int written = 0;
    if (plaintext.size > 0) {
        require(EVP_EncryptUpdate(c, out, &written, plaintext.data, static_cast<int>(plaintext.size)) == 1,
                "EVP_EncryptUpdate data failed");
    }
    int final_length = 0;
    require(EVP_EncryptFinal_ex(c, out + written, &final_length) == 1 && final_length == 0 &&
                static_cast<std::size_t>(written) == plaintext.size,
            "EVP_EncryptFinal_ex failed");
    Bytes16 tag{};
    require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1,
            "EVP_CTRL_GCM_GET_TAG failed");
    return tag;
}

void decrypt_chunk(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView ciphertext,
                   const Bytes16& tag, uint8_t* out) {
    const auto nonce = vault_chunk_nonce(chunk_index);
    const Bytes aad = vault_chunk_aad(object_id, chunk_index);
    CipherCtx ctx = new_cipher_ctx();
    EVP_CIPHER_CTX* c = ctx.get();
    require(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "EVP_DecryptInit_ex failed");
    require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1,
            "EVP_CTRL_GCM_SET_IVLEN failed");
    require(EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1,
            "EVP_DecryptInit_ex set key/iv failed");
    int length = 0;
    if (!aad.empty()) {
        require(EVP_DecryptUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1,
                "EVP_DecryptUpdate AAD failed");
    }
    int written = 0;
    if (ciphertext.size > 0) {
        require(EVP_DecryptUpdate(c, out, &written, ciphertext.data, static_cast<int>(ciphertext.size)) == 1,
                "EVP_DecryptUpdate data failed");
    }
    Bytes16 expected = tag;
    require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()) == 1,
            "EVP_CTRL_GCM_SET_TAG failed");
    int final_length = 0;
    require(EVP_DecryptFinal_ex(c, out + written, &final_length) == 1 && final_length == 0 &&
                static_cast<std::size_t>(written) == ciphertext.size,
            "AES-GCM authentication failed");
}

CipherCtx start_metadata_cipher(bool encrypt, const Bytes32& key, const Bytes& nonce, const Bytes& aad) {
    CipherCtx ctx = new_cipher_ctx();
    EVP_CIPHER_CTX* c = ctx.get();
    const int init = encrypt ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                             : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    require(init == 1, encrypt ? "AES-GCM metadata encrypt init failed" : "AES-GCM metadata decrypt init failed");
    require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1,
            "AES-GCM metadata IV length setup failed");
    const int set_key = encrypt ? EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data())
                                : EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    require(set_key == 1, "AES-GCM metadata key setup failed");
    if (!aad.empty()) {
        int length = 0;
        const int fed = encrypt ? EVP_EncryptUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size()))
                                : EVP_DecryptUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
        require(fed == 1, "AES-GCM metadata AAD setup failed");
    }
    return ctx;
}

}  // namespace

void check_evp_input(const uint8_t* data, std::size_t length, const char* name) {
    if (data == nullptr && length != 0) {
        throw std::invalid_argument(std::string(name) + " must not be null when its length is nonzero");
    }
    if (length > kEvpInputLimit) throw std::invalid_argument(std::string(name) + " exceeds the OpenSSL EVP input limit");
}

std::array<uint8_t, 12> vault_chunk_nonce(uint64_t chunk_index) {
    std::array<uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(chunk_index >> (56 - 8 * i));
    return nonce;
}

Bytes vault_chunk_aad(const Bytes16& object_id, uint64_t chunk_index) {
    Bytes aad;
    aad.reserve(kChunkAadLabel.size() + object_id.size() + 8);
    append_text(aad, kChunkAadLabel);
    aad.insert(aad.end(), object_id.begin(), object_id.end());
    append_be64(aad, chunk_index);
    return aad;
}

Bytes16 aes_256_gcm_encrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView plaintext,
                            MutableByteView ciphertext) {
    check_evp_input(plaintext.data, plaintext.size, "plaintext");
    if (ciphertext.size != plaintext.size) {
        throw std::invalid_argument("AES-GCM ciphertext buffer length must match plaintext");
    }
    return encrypt_chunk(key, object_id, chunk_index, plaintext, ciphertext.data);
}

AesGcmCiphertext aes_256_gcm_encrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index,
                                     ByteView plaintext) {
    check_evp_input(plaintext.data, plaintext.size, "plaintext");
    AesGcmCiphertext out;
    out.ciphertext.resize(plaintext.size);
    out.tag = encrypt_chunk(key, object_id, chunk_index, plaintext, out.ciphertext.data());
    return out;
}

void aes_256_gcm_decrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView ciphertext,
                         const Bytes16& tag, MutableByteView plaintext) {
    check_evp_input(ciphertext.data, ciphertext.size, "ciphertext");
    if (plaintext.size != ciphertext.size) {
        throw std::invalid_argument("AES-GCM plaintext buffer length must match ciphertext");
    }
    decrypt_chunk(key, object_id, chunk_index, ciphertext, tag, plaintext.data);
}

Bytes aes_256_gcm_decrypt(const Bytes32& key, const Bytes16& object_id, uint64_t chunk_index, ByteView ciphertext,
                          const Bytes16& tag) {
    check_evp_input(ciphertext.data, ciphertext.size, "ciphertext");
    Bytes plaintext(ciphertext.size);
    decrypt_chunk(key, object_id, chunk_index, ciphertext, tag, plaintext.data());
    return plaintext;
}

Bytes encrypt_vault_metadata(const Bytes32& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    if (nonce.size() != kGcmNonceBytes) throw std::runtime_error("vault metadata nonce must be 12 bytes");
    CipherCtx ctx = start_metadata_cipher(true, key, nonce, aad);
    Bytes out(plaintext.size() + kGcmTagBytes);
    int written = 0;
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                  static_cast<int>(plaintext.size())) == 1,
                "AES-GCM metadata encrypt update failed");
    }
    int final_length = 0;
    require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_length) == 1,
            "AES-GCM metadata encrypt final failed");
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                                out.data() + plaintext.size()) == 1,
            "AES-GCM metadata tag read failed");
    return out;
}

Bytes decrypt_vault_metadata(const Bytes32& key, const Bytes& nonce, const Bytes& ciphertext_and_tag,
                             const Bytes& aad) {
    if (nonce.size() != kGcmNonceBytes) throw std::runtime_error("vault metadata nonce must be 12 bytes");
    if (ciphertext_and_tag.size() < kGcmTagBytes) throw std::runtime_error("vault metadata ciphertext is too short");
    CipherCtx ctx = start_metadata_cipher(false, key, nonce, aad);
    const std::size_t ciphertext_length = ciphertext_and_tag.size() - kGcmTagBytes;
    Bytes plaintext(ciphertext_length);
    int written = 0;
    if (ciphertext_length > 0) {
        require(EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext_and_tag.data(),
                                  static_cast<int>(ciphertext_length)) == 1,
                "AES-GCM metadata decrypt update failed");
    }
    Bytes16 tag{};
    std::copy(ciphertext_and_tag.end() - kGcmTagBytes, ciphertext_and_tag.end(), tag.begin());
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1,
            "AES-GCM metadata tag setup failed");
    int final_length = 0;
    require(EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_length) == 1,
            "AES-GCM metadata authentication failed");
    return plaintext;
}

Bytes vault_intake_sender_note_aad(std::string_view vault_id, std::string_view object_id, int64_t n) {
    if (vault_id.empty() || object_id.empty() || n < 1) {
        throw std::invalid_argument("Vault Intake sender note AAD requires Vault and object ids");
    }
    Bytes aad;
    append_text(aad, kIntakeSenderNoteLabel);
    for (std::string_view part : {vault_id, object_id, std::string_view("file"), std::string_view("1"),
                                  std::string_view("1"), std::string_view("3")}) {
        aad.push_back(0x00);
        append_text(aad, part);
    }
    aad.push_back(0x00);
    append_text(aad, std::to_string(n));
    return aad;
}

Bytes encrypt_vault_intake_sender_note(const Bytes32& key, const Bytes& nonce, const Bytes& plaintext,
                                       std::string_view vault_id, std::string_view object_id, int64_t n) {
    return encrypt_vault_metadata(key, nonce, plaintext, vault_intake_sender_note_aad(vault_id, object_id, n));
}

Bytes decrypt_vault_intake_sender_note(const Bytes32& key, const Bytes& nonce, const Bytes& ciphertext_and_tag,
                                       std::string_view vault_id, std::string_view object_id, int64_t n) {
    return decrypt_vault_metadata(key, nonce, ciphertext_and_tag,
                                  vault_intake_sender_note_aad(vault_id, object_id, n));
}

namespace {

Bytes metadata_aad(std::string_view label, std::initializer_list<std::string_view> texts, uint64_t first_number,
                   uint64_t second_number) {
    Bytes aad;
    append_text(aad, label);
    aad.push_back(0x00);
    for (std::string_view text : texts) {
        append_text(aad, text);
        aad.push_back(0x00);
    }
    append_text(aad, std::to_string(first_number));
    aad.push_back(0x00);
    append_text(aad, std::to_string(second_number));
    return aad;
}

}  // namespace

Bytes vault_metadata_aad_v1(std::string_view first, std::string_view second, std::string_view third,
                            uint64_t first_number, uint64_t second_number) {
    return metadata_aad(kMetadataLabelV1, {first, second, third}, first_number, second_number);
}

Bytes vault_metadata_aad_v2(std::string_view first, std::string_view second, std::string_view third,
                            std::string_view fourth, uint64_t first_number, uint64_t second_number) {
    return metadata_aad(kMetadataLabelV2, {first, second, third, fourth}, first_number, second_number);
}

}  // namespace zorvan::client_side_crypto
