#include "desktop_client/vault/vault_block_tag_check.h"

#include "client_side_crypto/vault_aes_gcm.h"

#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace zorvan::desktop::vault {
namespace {

constexpr std::int64_t kMaxBlockPlainBytes = 33554432;
constexpr std::size_t kChunkBytes = 65536;
constexpr std::size_t kChunkOutputBytes = 65568;
constexpr int kTagBytes = 16;
constexpr int kNonceBytes = 12;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

int verify_vault_block_tag(QIODevice* device, const std::uint8_t* key, const QString& object_id,
                           std::int32_t block_index, std::int64_t offset, std::int64_t length,
                           const QByteArray& expected_tag, const std::function<bool()>& keep_going) {
    if (device == nullptr || key == nullptr || block_index < 0 || offset < 0 || length < 0 ||
        length > kMaxBlockPlainBytes || expected_tag.size() != kTagBytes || !device->seek(offset)) {
        return kVaultBlockTagNotVerified;
    }
    const QUuid uuid = QUuid::fromString(object_id);
    if (uuid.isNull()) return kVaultBlockTagNotVerified;
    const QByteArray rfc = uuid.toRfc4122();
    client_side_crypto::Bytes16 object{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(rfc.constData()), object.size(), object.begin());
    const auto index = static_cast<std::uint64_t>(block_index);
    const auto nonce = client_side_crypto::vault_chunk_nonce(index);
    const client_side_crypto::Bytes aad = client_side_crypto::vault_chunk_aad(object, index);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kVaultBlockTagNotVerified;
    int written = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) {
        return kVaultBlockTagNotVerified;
    }

    std::vector<char> input(kChunkBytes, 0);
    std::vector<unsigned char> output(kChunkOutputBytes, 0);
    std::int64_t remaining = length;
    for (;;) {
        if (keep_going && !keep_going()) return kVaultBlockTagStopped;
        if (remaining == 0) break;
        const std::int64_t n = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(kChunkBytes));
        if (device->read(input.data(), n) != n) return kVaultBlockTagNotVerified;
        if (EVP_EncryptUpdate(ctx.get(), output.data(), &written, reinterpret_cast<const unsigned char*>(input.data()),
                              static_cast<int>(n)) != 1) {
            return kVaultBlockTagNotVerified;
        }
        remaining -= n;
        if (remaining == 0) break;
    }
    std::array<unsigned char, kTagBytes> tag{};
    if (EVP_EncryptFinal_ex(ctx.get(), output.data(), &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1) {
        return kVaultBlockTagNotVerified;
    }
    return CRYPTO_memcmp(tag.data(), expected_tag.constData(), kTagBytes) == 0 ? kVaultBlockTagMatches
                                                                                : kVaultBlockTagNotVerified;
}

} // namespace zorvan::desktop::vault
