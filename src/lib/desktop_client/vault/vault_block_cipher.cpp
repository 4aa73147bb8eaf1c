#include "desktop_client/vault/vault_block_cipher.h"

#include "client_side_crypto/vault_aes_gcm.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace zorvan::desktop::vault {
namespace {

namespace csc = zorvan::client_side_crypto;

constexpr char kSizeMismatch[] = "Vault block ciphertext size did not match the expected size";
constexpr char kEncryptFailed[] = "Could not encrypt file block.";
constexpr char kDecryptFailed[] = "Could not decrypt file block.";

int hex_value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

std::uint64_t effective_index(std::int32_t block_index) {
    return static_cast<std::uint64_t>(std::max<std::int32_t>(block_index, 0));
}

const std::uint8_t* u8(const char* data) { return reinterpret_cast<const std::uint8_t*>(data); }
std::uint8_t* u8(char* data) { return reinterpret_cast<std::uint8_t*>(data); }

QString message_of(const std::exception& error, const char* fallback) {
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

void set_error(QString* error, const QString& message) {
    if (error != nullptr) *error = message;
}

} // namespace

Bytes16 vault_object_id_bytes(const QString& object_id) {
    QString hex = object_id.trimmed().toLower();
    hex.remove(QLatin1Char('-'));
    hex.remove(QLatin1Char('{'));
    hex.remove(QLatin1Char('}'));
    if (hex.size() != 32) throw std::invalid_argument("Invalid vault object id");
    Bytes16 out{};
    for (int i = 0; i < 16; ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("Invalid vault object id");
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

VaultBlockCryptoResult encrypt_vault_block(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                                           QByteArrayView plaintext) {
    VaultBlockCryptoResult result;
    try {
        const Bytes16 object = vault_object_id_bytes(object_id);
        QByteArray data(plaintext.size() + kVaultBlockTagBytes, Qt::Uninitialized);
        const Bytes16 tag = csc::aes_256_gcm_encrypt(
            file_key, object, effective_index(block_index),
            csc::ByteView(u8(plaintext.data()), static_cast<std::size_t>(plaintext.size())),
            csc::MutableByteView(u8(data.data()), static_cast<std::size_t>(plaintext.size())));
        std::copy(tag.begin(), tag.end(), u8(data.data()) + plaintext.size());
        result.data = std::move(data);
        result.ok = true;
    } catch (const std::exception& error) {
        result.error = message_of(error, kEncryptFailed);
    } catch (...) {
        result.error = QString::fromLatin1(kEncryptFailed);
    }
    return result;
}

bool encrypt_vault_block_into(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                              QByteArrayView plaintext, std::span<char> output, QString* error) {
    try {
        if (static_cast<std::int64_t>(output.size()) != plaintext.size() + kVaultBlockTagBytes) {
            throw std::invalid_argument(kSizeMismatch);
        }
        const Bytes16 object = vault_object_id_bytes(object_id);
        const Bytes16 tag = csc::aes_256_gcm_encrypt(
            file_key, object, effective_index(block_index),
            csc::ByteView(u8(plaintext.data()), static_cast<std::size_t>(plaintext.size())),
            csc::MutableByteView(u8(output.data()), static_cast<std::size_t>(plaintext.size())));
        std::copy(tag.begin(), tag.end(), u8(output.data()) + plaintext.size());
        return true;
    } catch (const std::exception& caught) {
        set_error(error, message_of(caught, kEncryptFailed));
    } catch (...) {
        set_error(error, QString::fromLatin1(kEncryptFailed));
    }
    return false;
}

VaultBlockCryptoResult decrypt_vault_block(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                                           QByteArrayView encrypted_block, std::uint64_t expected_encrypted_size) {
    VaultBlockCryptoResult result;
    try {
        if (expected_encrypted_size < static_cast<std::uint64_t>(kVaultBlockTagBytes) ||
            expected_encrypted_size > static_cast<std::uint64_t>(kVaultBlockMaxStoredBytes) ||
            expected_encrypted_size != static_cast<std::uint64_t>(encrypted_block.size())) {
            throw std::invalid_argument(kSizeMismatch);
        }
        const qsizetype plain_size = encrypted_block.size() - kVaultBlockTagBytes;
        Bytes16 tag{};
        std::copy_n(u8(encrypted_block.data()) + plain_size, tag.size(), tag.begin());
        const Bytes16 object = vault_object_id_bytes(object_id);
        QByteArray plaintext(plain_size, Qt::Uninitialized);
        csc::aes_256_gcm_decrypt(file_key, object, effective_index(block_index),
                                 csc::ByteView(u8(encrypted_block.data()), static_cast<std::size_t>(plain_size)), tag,
                                 csc::MutableByteView(u8(plaintext.data()), static_cast<std::size_t>(plain_size)));
        result.data = std::move(plaintext);
        result.ok = true;
    } catch (const std::exception& error) {
        result.error = message_of(error, kDecryptFailed);
    } catch (...) {
        result.error = QString::fromLatin1(kDecryptFailed);
    }
    return result;
}

bool decrypt_vault_block_into(const Bytes32& file_key, const QString& object_id, std::int32_t block_index,
                              QByteArrayView encrypted_block, std::span<char> output, QString* error) {
    try {
        if (encrypted_block.size() != static_cast<qsizetype>(output.size()) + kVaultBlockTagBytes ||
            encrypted_block.size() > kVaultBlockMaxStoredBytes) {
            throw std::invalid_argument(kSizeMismatch);
        }
        Bytes16 tag{};
        std::copy_n(u8(encrypted_block.data()) + output.size(), tag.size(), tag.begin());
        const Bytes16 object = vault_object_id_bytes(object_id);
        csc::aes_256_gcm_decrypt(file_key, object, effective_index(block_index),
                                 csc::ByteView(u8(encrypted_block.data()), output.size()), tag,
                                 csc::MutableByteView(u8(output.data()), output.size()));
        return true;
    } catch (const std::exception& caught) {
        set_error(error, message_of(caught, kDecryptFailed));
    } catch (...) {
        set_error(error, QString::fromLatin1(kDecryptFailed));
    }
    return false;
}

} // namespace zorvan::desktop::vault
