#include "client_side_crypto/shake128.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

namespace zorvan::client_side_crypto {
namespace {

// OpenSSL's one-shot SHAKE128 of a fixed output length, as the independent reference.
std::vector<uint8_t> openssl_shake128(const std::vector<uint8_t>& input, std::size_t length) {
    std::vector<uint8_t> out(length);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(Shake128, IncrementalSqueezeMatchesOpenSsl) {
    struct Case {
        const char* name;
        std::size_t input_length;
        std::size_t absorb_piece;
        std::size_t squeeze_piece;
    };
    const std::vector<Case> cases = {
        {"empty input", 0, 1, 1000},
        {"34-byte seed as ML-KEM uses it", 34, 32, 168},
        {"one byte short of the rate", 167, 167, 7},
        {"exactly the rate", 168, 5, 168},
        {"one byte past the rate", 169, 168, 169},
        {"several blocks absorbed bytewise", 500, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input(c.input_length);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::size_t total = 1000;
        Shake128 xof;
        for (std::size_t pos = 0; pos < input.size(); pos += c.absorb_piece) {
            xof.absorb(std::span(input).subspan(pos, std::min(c.absorb_piece, input.size() - pos)));
        }
        std::vector<uint8_t> out(total);
        for (std::size_t pos = 0; pos < total; pos += c.squeeze_piece) {
            xof.squeeze(out.data() + pos, std::min(c.squeeze_piece, total - pos));
        }
        EXPECT_EQ(out, openssl_shake128(input, total));
    }
}

}  // namespace
}  // namespace zorvan::client_side_crypto
