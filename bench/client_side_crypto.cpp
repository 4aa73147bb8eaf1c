// Throughput of the Vault chunk cipher against a bare OpenSSL loop over the same
// buffers, ML-KEM-768 operations, and one Argon2id derivation at the Vault parameters.

#include "client_side_crypto/crypto_primitives.h"
#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/ml_kem_768_fips203.h"
#include "client_side_crypto/vault_aes_gcm.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

using namespace zorvan::client_side_crypto;

constexpr std::size_t kChunkBytes = 32u * 1024 * 1024;

struct ChunkBuffers {
    Bytes32 key{};
    Bytes16 object_id{};
    Bytes plaintext = Bytes(kChunkBytes, 0x5A);
    Bytes ciphertext = Bytes(kChunkBytes);
    Bytes decrypted = Bytes(kChunkBytes);
    Bytes16 tag{};
};

ChunkBuffers& buffers() {
    static ChunkBuffers b = [] {
        ChunkBuffers init;
        init.key = random_key32();
        init.object_id = random_bytes16();
        init.tag = aes_256_gcm_encrypt(init.key, init.object_id, 0, init.plaintext, init.ciphertext);
        return init;
    }();
    return b;
}

void BM_AesGcmEncrypt32MiB(benchmark::State& state) {
    ChunkBuffers& b = buffers();
    uint64_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(aes_256_gcm_encrypt(b.key, b.object_id, index++, b.plaintext, b.ciphertext));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_AesGcmDecrypt32MiB(benchmark::State& state) {
    ChunkBuffers& b = buffers();
    b.tag = aes_256_gcm_encrypt(b.key, b.object_id, 0, b.plaintext, b.ciphertext);
    for (auto _ : state) {
        aes_256_gcm_decrypt(b.key, b.object_id, 0, b.ciphertext, b.tag, b.decrypted);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

// The same work written directly against OpenSSL: one context per chunk, 12-byte nonce,
// 45 bytes of additional data, one update over the whole chunk.
void bare_openssl(bool encrypt, ChunkBuffers& b, uint64_t index) {
    const auto nonce = vault_chunk_nonce(index);
    const Bytes aad = vault_chunk_aad(b.object_id, index);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    if (encrypt) {
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key.data(), nonce.data());
        EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(ctx, b.ciphertext.data(), &length, b.plaintext.data(), static_cast<int>(kChunkBytes));
        EVP_EncryptFinal_ex(ctx, b.ciphertext.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b.tag.data());
    } else {
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key.data(), nonce.data());
        EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(ctx, b.decrypted.data(), &length, b.ciphertext.data(), static_cast<int>(kChunkBytes));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, b.tag.data());
        if (EVP_DecryptFinal_ex(ctx, b.decrypted.data() + length, &length) != 1) std::abort();
    }
    EVP_CIPHER_CTX_free(ctx);
}

void BM_BareOpenSslEncrypt32MiB(benchmark::State& state) {
    ChunkBuffers& b = buffers();
    uint64_t index = 0;
    for (auto _ : state) {
        bare_openssl(true, b, index++);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_BareOpenSslDecrypt32MiB(benchmark::State& state) {
    ChunkBuffers& b = buffers();
    b.tag = aes_256_gcm_encrypt(b.key, b.object_id, 0, b.plaintext, b.ciphertext);
    for (auto _ : state) {
        bare_openssl(false, b, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_MlKem768KeyGeneration(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ml_kem_768_keypair());
}

void BM_MlKem768Encapsulation(benchmark::State& state) {
    const MlKem768KeyPair pair = ml_kem_768_keypair();
    const Bytes32 message = random_key32();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fips203::ml_kem_768_encaps_internal(pair.public_key, message));
    }
}

void BM_MlKem768Decapsulation(benchmark::State& state) {
    const MlKem768KeyPair pair = ml_kem_768_keypair();
    const MlKem768Key key = import_ml_kem_768_private_key(pair.private_key);
    const auto encapsulation = fips203::ml_kem_768_encaps_internal(pair.public_key, random_key32());
    for (auto _ : state) {
        benchmark::DoNotOptimize(fips203::ml_kem_768_decaps_internal(key.decapsulation_key(), encapsulation.ciphertext));
    }
}

// The whole sealed-key operations as callers use them (import, ML-KEM, XChaCha wrap).
void BM_MlKem768SealedKeyEncapsulate(benchmark::State& state) {
    const MlKem768KeyPair pair = ml_kem_768_keypair();
    const Bytes32 secret = random_key32();
    for (auto _ : state) benchmark::DoNotOptimize(ml_kem_768_encapsulate(pair.public_key, secret));
}

void BM_MlKem768SealedKeyDecapsulate(benchmark::State& state) {
    const MlKem768KeyPair pair = ml_kem_768_keypair();
    const Bytes sealed = ml_kem_768_encapsulate(pair.public_key, random_key32());
    for (auto _ : state) benchmark::DoNotOptimize(ml_kem_768_decapsulate(pair.private_key, sealed));
}

void BM_Argon2idVaultParameters(benchmark::State& state) {
    const Bytes16 salt = random_bytes16();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            argon2id("correct horse battery staple", salt, kVaultArgon2idOpsLimit, kVaultArgon2idMemLimitBytes));
    }
}

}  // namespace

BENCHMARK(BM_AesGcmEncrypt32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareOpenSslEncrypt32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AesGcmDecrypt32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareOpenSslDecrypt32MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MlKem768KeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Encapsulation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Decapsulation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768SealedKeyEncapsulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768SealedKeyDecapsulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Argon2idVaultParameters)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
