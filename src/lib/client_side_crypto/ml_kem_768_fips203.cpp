#include "client_side_crypto/ml_kem_768_fips203.h"

#include "client_side_crypto/openssl_handles.h"
#include "client_side_crypto/shake128.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace zorvan::client_side_crypto::fips203 {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                        // ByteEncode12 of one polynomial
constexpr std::size_t kVectorBytes = kPolyBytes * kK;          // 1152
constexpr std::size_t kCiphertextUBytes = 32 * kDu * kK;       // 960
constexpr std::size_t kPrfBytes = 64 * kEta1;                  // SHAKE256 output for CBD with eta 2
constexpr std::size_t kShake128Rate = 168;  // a multiple of 3: no candidate spans two blocks

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

constexpr uint8_t bit_rev7(uint8_t value) {
    uint8_t out = 0;
    for (int i = 0; i < 7; ++i) out |= static_cast<uint8_t>(((value >> i) & 1) << (6 - i));
    return out;
}

constexpr uint32_t pow_mod(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    for (uint32_t i = 0; i < exponent; ++i) result = result * base % kQ;
    return result;
}

struct NttTables {
    std::array<uint16_t, 128> zetas{};   // 17^BitRev7(i)
    std::array<uint16_t, 128> gammas{};  // 17^(2 BitRev7(i) + 1)
};

constexpr NttTables make_ntt_tables() {
    NttTables t;
    for (int i = 0; i < 128; ++i) {
        const uint8_t r = bit_rev7(static_cast<uint8_t>(i));
        t.zetas[i] = static_cast<uint16_t>(pow_mod(17, r));
        t.gammas[i] = static_cast<uint16_t>(pow_mod(17, 2u * r + 1));
    }
    return t;
}

constexpr NttTables kTables = make_ntt_tables();

// ---- SHA-3 family through OpenSSL ---------------------------------------------------

const EVP_MD* fetch_md(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error("SHA-3 digest unavailable");
    return md;
}

const EVP_MD* sha3_256_md() {
    static const EVP_MD* md = fetch_md("SHA3-256");
    return md;
}
const EVP_MD* sha3_512_md() {
    static const EVP_MD* md = fetch_md("SHA3-512");
    return md;
}
const EVP_MD* shake256_md() {
    static const EVP_MD* md = fetch_md("SHAKE256");
    return md;
}

void keccak_hash(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
                 std::size_t out_length, bool xof) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("SHA-3 digest failed");
    for (const auto& part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            throw std::runtime_error("SHA-3 digest failed");
        }
    }
    if (xof) {
        if (EVP_DigestFinalXOF(ctx.get(), out, out_length) != 1) throw std::runtime_error("SHA-3 digest failed");
        return;
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &written) != 1 || written != out_length) {
        throw std::runtime_error("SHA-3 digest failed");
    }
}

std::array<uint8_t, 32> hash_h(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    keccak_hash(sha3_256_md(), {data}, out.data(), out.size(), false);
    return out;
}

std::array<uint8_t, 64> hash_g(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::array<uint8_t, 64> out{};
    keccak_hash(sha3_512_md(), {a, b}, out.data(), out.size(), false);
    return out;
}

std::array<uint8_t, 32> hash_j(std::span<const uint8_t> z, std::span<const uint8_t> c) {
    std::array<uint8_t, 32> out{};
    keccak_hash(shake256_md(), {z, c}, out.data(), out.size(), true);
    return out;
}

std::array<uint8_t, kPrfBytes> prf(std::span<const uint8_t, 32> seed, uint8_t n) {
    std::array<uint8_t, kPrfBytes> out{};
    const uint8_t nb[1] = {n};
    keccak_hash(shake256_md(), {seed, std::span<const uint8_t>(nb)}, out.data(), out.size(), true);
    return out;
}

// ---- Sampling ------------------------------------------------------------------------

// SampleNTT(rho || j || i): rejection sampling of 12-bit candidates from SHAKE128.
Poly sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
    const uint8_t suffix[2] = {j, i};
    Shake128 xof;
    xof.absorb(rho);
    xof.absorb(suffix);
    Poly a{};
    int count = 0;
    uint8_t block[kShake128Rate];
    while (count < kN) {
        xof.squeeze(block, sizeof block);
        for (std::size_t pos = 0; pos + 3 <= sizeof block && count < kN; pos += 3) {
            const uint32_t d1 = block[pos] | (static_cast<uint32_t>(block[pos + 1] & 0x0F) << 8);
            const uint32_t d2 = (block[pos + 1] >> 4) | (static_cast<uint32_t>(block[pos + 2]) << 4);
            if (d1 < kQ) a[count++] = static_cast<uint16_t>(d1);
            if (d2 < kQ && count < kN) a[count++] = static_cast<uint16_t>(d2);
        }
    }
    return a;
}

// SamplePolyCBD with eta 2 (both eta1 and eta2 of ML-KEM-768).
Poly sample_cbd2(const std::array<uint8_t, kPrfBytes>& bytes) {
    static_assert(kEta1 == 2 && kEta2 == 2);
    Poly f{};
    for (int i = 0; i < kN; ++i) {
        // Coefficient i uses bits 4i..4i+3: two for x, two for y.
        const uint8_t nibble = static_cast<uint8_t>((bytes[i / 2] >> (4 * (i % 2))) & 0x0F);
        const uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
        const uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
        f[i] = static_cast<uint16_t>((x + kQ - y) % kQ);
    }
    return f;
}

// ---- NTT and arithmetic ---------------------------------------------------------------

void ntt(Poly& f) {
    int i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint32_t zeta = kTables.zetas[i++];
            for (int j = start; j < start + len; ++j) {
                const uint32_t t = zeta * f[j + len] % kQ;
                f[j + len] = static_cast<uint16_t>((f[j] + kQ - t) % kQ);
                f[j] = static_cast<uint16_t>((f[j] + t) % kQ);
            }
        }
    }
}

void ntt_inverse(Poly& f) {
    int i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint32_t zeta = kTables.zetas[i--];
            for (int j = start; j < start + len; ++j) {
                const uint32_t t = f[j];
                f[j] = static_cast<uint16_t>((t + f[j + len]) % kQ);
                f[j + len] = static_cast<uint16_t>(zeta * ((f[j + len] + kQ - t) % kQ) % kQ);
            }
        }
    }
    for (auto& c : f) c = static_cast<uint16_t>(c * 3303u % kQ);  // 3303 = 128^-1 mod q
}

// Accumulates MultiplyNTTs(f, g) into acc.
void multiply_ntts_add(Poly& acc, const Poly& f, const Poly& g) {
    for (int i = 0; i < 128; ++i) {
        const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
        const uint32_t b0 = g[2 * i], b1 = g[2 * i + 1];
        const uint32_t c0 = (a0 * b0 + (a1 * b1 % kQ) * kTables.gammas[i]) % kQ;
        const uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
        acc[2 * i] = static_cast<uint16_t>((acc[2 * i] + c0) % kQ);
        acc[2 * i + 1] = static_cast<uint16_t>((acc[2 * i + 1] + c1) % kQ);
    }
}

void poly_add(Poly& acc, const Poly& f) {
    for (int i = 0; i < kN; ++i) acc[i] = static_cast<uint16_t>((acc[i] + f[i]) % kQ);
}

uint16_t compress(uint32_t x, int d) {
    return static_cast<uint16_t>((((x << d) + (kQ - 1) / 2) / kQ) & ((1u << d) - 1));
}

uint16_t decompress(uint32_t y, int d) {
    return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// ---- Encoding -----------------------------------------------------------------------

void byte_encode(const Poly& f, int d, uint8_t* out) {
    uint32_t acc = 0;
    int bits = 0;
    std::size_t pos = 0;
    for (int i = 0; i < kN; ++i) {
        acc |= static_cast<uint32_t>(f[i]) << bits;
        bits += d;
        while (bits >= 8) {
            out[pos++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// ByteDecode_d without the final reduction: the raw d-bit values.
Poly byte_decode_raw(const uint8_t* in, int d) {
    Poly f{};
    uint32_t acc = 0;
    int bits = 0;
    std::size_t pos = 0;
    const uint32_t mask = (1u << d) - 1;
    for (int i = 0; i < kN; ++i) {
        while (bits < d) {
            acc |= static_cast<uint32_t>(in[pos++]) << bits;
            bits += 8;
        }
        f[i] = static_cast<uint16_t>(acc & mask);
        acc >>= d;
        bits -= d;
    }
    return f;
}

Poly byte_decode12(const uint8_t* in) {
    Poly f = byte_decode_raw(in, 12);
    for (auto& c : f) c = static_cast<uint16_t>(c % kQ);
    return f;
}

bool vector_below_modulus(const uint8_t* in) {
    for (int i = 0; i < kK; ++i) {
        const Poly raw = byte_decode_raw(in + i * kPolyBytes, 12);
        for (uint16_t c : raw) {
            if (c >= kQ) return false;
        }
    }
    return true;
}

Matrix expand_matrix(std::span<const uint8_t, 32> rho) {
    Matrix a{};
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kK; ++j) {
            a[i][j] = sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
        }
    }
    return a;
}

// ---- K-PKE ----------------------------------------------------------------------------

std::vector<uint8_t> k_pke_encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                                   std::span<const uint8_t, 32> r) {
    PolyVec t_hat{};
    for (int i = 0; i < kK; ++i) t_hat[i] = byte_decode12(ek.data() + i * kPolyBytes);
    const auto rho = std::span<const uint8_t, 32>(ek.data() + kVectorBytes, 32);
    const Matrix a_hat = expand_matrix(rho);

    uint8_t n = 0;
    PolyVec y{}, e1{};
    for (int i = 0; i < kK; ++i) y[i] = sample_cbd2(prf(r, n++));
    for (int i = 0; i < kK; ++i) e1[i] = sample_cbd2(prf(r, n++));
    const Poly e2 = sample_cbd2(prf(r, n++));
    for (auto& p : y) ntt(p);

    std::vector<uint8_t> c(kMlKem768CiphertextBytes);
    for (int i = 0; i < kK; ++i) {
        Poly u{};
        for (int j = 0; j < kK; ++j) multiply_ntts_add(u, a_hat[j][i], y[j]);
        ntt_inverse(u);
        poly_add(u, e1[i]);
        for (auto& coefficient : u) coefficient = compress(coefficient, kDu);
        byte_encode(u, kDu, c.data() + i * 32 * kDu);
    }

    Poly v{};
    for (int j = 0; j < kK; ++j) multiply_ntts_add(v, t_hat[j], y[j]);
    ntt_inverse(v);
    poly_add(v, e2);
    const Poly mu_bits = byte_decode_raw(m.data(), 1);
    for (int i = 0; i < kN; ++i) {
        v[i] = static_cast<uint16_t>((v[i] + decompress(mu_bits[i], 1)) % kQ);
        v[i] = compress(v[i], kDv);
    }
    byte_encode(v, kDv, c.data() + kCiphertextUBytes);
    return c;
}

std::array<uint8_t, 32> k_pke_decrypt(std::span<const uint8_t> dk_pke, std::span<const uint8_t> c) {
    Poly w{};
    for (int i = 0; i < kK; ++i) {
        Poly u = byte_decode_raw(c.data() + i * 32 * kDu, kDu);
        for (auto& coefficient : u) coefficient = decompress(coefficient, kDu);
        ntt(u);
        const Poly s_hat = byte_decode12(dk_pke.data() + i * kPolyBytes);
        multiply_ntts_add(w, s_hat, u);
    }
    ntt_inverse(w);
    Poly v = byte_decode_raw(c.data() + kCiphertextUBytes, kDv);
    std::array<uint8_t, 32> m{};
    Poly bits{};
    for (int i = 0; i < kN; ++i) {
        const uint32_t value = (decompress(v[i], kDv) + kQ - w[i]) % kQ;
        bits[i] = compress(value, 1);
    }
    byte_encode(bits, 1, m.data());
    return m;
}

}  // namespace

MlKem768KeyMaterial ml_kem_768_keygen_internal(std::span<const uint8_t, kMlKem768SeedBytes> seed) {
    const auto d = seed.first<32>();
    const auto z = seed.last<32>();
    const uint8_t k_byte[1] = {static_cast<uint8_t>(kK)};
    const auto rho_sigma = hash_g(d, std::span<const uint8_t>(k_byte));
    const auto rho = std::span<const uint8_t, 32>(rho_sigma.data(), 32);
    const auto sigma = std::span<const uint8_t, 32>(rho_sigma.data() + 32, 32);

    const Matrix a_hat = expand_matrix(rho);
    uint8_t n = 0;
    PolyVec s{}, e{};
    for (int i = 0; i < kK; ++i) s[i] = sample_cbd2(prf(sigma, n++));
    for (int i = 0; i < kK; ++i) e[i] = sample_cbd2(prf(sigma, n++));
    for (auto& p : s) ntt(p);
    for (auto& p : e) ntt(p);

    MlKem768KeyMaterial keys;
    keys.encapsulation_key.resize(kMlKem768EncapsulationKeyBytes);
    for (int i = 0; i < kK; ++i) {
        Poly t = e[i];
        for (int j = 0; j < kK; ++j) multiply_ntts_add(t, a_hat[i][j], s[j]);
        byte_encode(t, 12, keys.encapsulation_key.data() + i * kPolyBytes);
    }
    std::copy(rho.begin(), rho.end(), keys.encapsulation_key.begin() + kVectorBytes);

    auto& dk = keys.decapsulation_key;
    dk.resize(kMlKem768DecapsulationKeyBytes);
    for (int i = 0; i < kK; ++i) byte_encode(s[i], 12, dk.data() + i * kPolyBytes);
    std::copy(keys.encapsulation_key.begin(), keys.encapsulation_key.end(), dk.begin() + kVectorBytes);
    const auto h = hash_h(keys.encapsulation_key);
    std::copy(h.begin(), h.end(), dk.begin() + kVectorBytes + kMlKem768EncapsulationKeyBytes);
    std::copy(z.begin(), z.end(), dk.begin() + kVectorBytes + kMlKem768EncapsulationKeyBytes + 32);
    return keys;
}

MlKem768Encapsulation ml_kem_768_encaps_internal(std::span<const uint8_t> encapsulation_key,
                                                 std::span<const uint8_t, 32> message) {
    const auto h = hash_h(encapsulation_key);
    const auto k_r = hash_g(message, h);
    MlKem768Encapsulation out;
    std::copy(k_r.begin(), k_r.begin() + 32, out.shared_secret.begin());
    out.ciphertext = k_pke_encrypt(encapsulation_key, message, std::span<const uint8_t, 32>(k_r.data() + 32, 32));
    return out;
}

std::array<uint8_t, kMlKem768SharedSecretBytes> ml_kem_768_decaps_internal(
    std::span<const uint8_t> decapsulation_key, std::span<const uint8_t> ciphertext) {
    const auto dk_pke = decapsulation_key.subspan(0, kVectorBytes);
    const auto ek_pke = decapsulation_key.subspan(kVectorBytes, kMlKem768EncapsulationKeyBytes);
    const auto h = decapsulation_key.subspan(kVectorBytes + kMlKem768EncapsulationKeyBytes, 32);
    const auto z = decapsulation_key.subspan(kVectorBytes + kMlKem768EncapsulationKeyBytes + 32, 32);

    const auto m_prime = k_pke_decrypt(dk_pke, ciphertext);
    const auto k_r = hash_g(m_prime, h);
    const auto k_bar = hash_j(z, ciphertext);
    const auto c_prime = k_pke_encrypt(ek_pke, m_prime, std::span<const uint8_t, 32>(k_r.data() + 32, 32));

    // Constant-time choice between K' and the rejection key.
    const uint8_t differs = CRYPTO_memcmp(c_prime.data(), ciphertext.data(), kMlKem768CiphertextBytes) != 0 ? 1 : 0;
    const uint8_t take_bar = static_cast<uint8_t>(-static_cast<int8_t>(differs));
    std::array<uint8_t, kMlKem768SharedSecretBytes> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>((k_r[i] & ~take_bar) | (k_bar[i] & take_bar));
    }
    return k;
}

bool ml_kem_768_encapsulation_key_valid(std::span<const uint8_t> encapsulation_key) {
    return encapsulation_key.size() == kMlKem768EncapsulationKeyBytes && vector_below_modulus(encapsulation_key.data());
}

bool ml_kem_768_decapsulation_key_valid(std::span<const uint8_t> decapsulation_key) {
    if (decapsulation_key.size() != kMlKem768DecapsulationKeyBytes) return false;
    if (!vector_below_modulus(decapsulation_key.data())) return false;
    const auto ek = decapsulation_key.subspan(kVectorBytes, kMlKem768EncapsulationKeyBytes);
    if (!ml_kem_768_encapsulation_key_valid(ek)) return false;
    const auto h = hash_h(ek);
    return CRYPTO_memcmp(h.data(), decapsulation_key.data() + kVectorBytes + kMlKem768EncapsulationKeyBytes, 32) == 0;
}

}  // namespace zorvan::client_side_crypto::fips203
