#include "crypto_hash/crypto_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zorvan::crypto {

namespace {

constexpr int kSha256Bytes = 32;
constexpr int kSha512Bytes = 64;
constexpr size_t kHmacBytes = 32;

// Qt's threads are detached: QThread::wait and QThreadPool::waitForDone return before a thread's
// thread-specific destructors have run, so a stopped thread may still be releasing its OpenSSL
// state while the process exits. OpenSSL's own exit clean-up would delete that key first and the
// state would be lost; without it the state is freed whenever the thread really ends. This has to
// be the first initialisation of OpenSSL in the process, hence before main.
[[maybe_unused]] const bool kOpenSslKeepsStateThroughExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// OpenSSL wants a valid pointer even for zero bytes.
const unsigned char* bytes_of(QByteArrayView data) {
    static const unsigned char kEmpty = 0;
    return data.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
}

} // namespace

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    std::optional<QByteArray> result;
    int length = 0;
    bool failed = false;
    bool finished = false;

    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* md = nullptr;
    if (algorithm == Sha256) {
        md = EVP_sha256();
    } else if (algorithm == Sha512) {
        md = EVP_sha512();
    }
    if (md == nullptr || state_->context == nullptr || EVP_DigestInit_ex(state_->context, md, nullptr) != 1) {
        state_->failed = true;
        return;
    }
    state_->length = EVP_MD_get_size(md);
    const int expected = algorithm == Sha256 ? kSha256Bytes : kSha512Bytes;
    if (state_->length != expected) {
        state_->failed = true;
    }
}

Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

bool Digest::update(QByteArrayView data) {
    if (!state_ || state_->failed || state_->finished) {
        return false;
    }
    if (EVP_DigestUpdate(state_->context, bytes_of(data), static_cast<size_t>(data.size())) != 1) {
        state_->failed = true;
        return false;
    }
    return true;
}

std::optional<QByteArray> Digest::finish() {
    if (!state_ || state_->failed) {
        return std::nullopt;
    }
    if (!state_->finished) {
        state_->finished = true;
        QByteArray out(state_->length, '\0');
        unsigned int written = 0;
        if (EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(out.data()), &written) != 1
            || static_cast<int>(written) != state_->length) {
            state_->failed = true;
            return std::nullopt;
        }
        state_->result = out;
    }
    return state_->result;
}

std::optional<Digest> Digest::snapshot() const {
    if (!state_ || state_->failed || state_->finished) {
        return std::nullopt;
    }
    Digest copy(state_->length == kSha256Bytes ? Sha256 : Sha512);
    if (copy.state_->failed || EVP_MD_CTX_copy_ex(copy.state_->context, state_->context) != 1) {
        return std::nullopt;
    }
    return copy;
}

struct Hmac::State {
    EVP_MAC_CTX* context = nullptr;
    std::optional<QByteArray> result;
    bool failed = false;
    bool finished = false;

    ~State() { EVP_MAC_CTX_free(context); }
};

Hmac::Hmac(QByteArrayView key) : state_(std::make_unique<State>()) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) {
        state_->context = EVP_MAC_CTX_new(mac);
    }
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (state_->context == nullptr
        || EVP_MAC_init(state_->context, bytes_of(key), static_cast<size_t>(key.size()), params) != 1) {
        state_->failed = true;
    }
    EVP_MAC_free(mac);
}

Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&& other) noexcept = default;
Hmac& Hmac::operator=(Hmac&& other) noexcept = default;

bool Hmac::update(QByteArrayView data) {
    if (!state_ || state_->failed || state_->finished) {
        return false;
    }
    if (EVP_MAC_update(state_->context, bytes_of(data), static_cast<size_t>(data.size())) != 1) {
        state_->failed = true;
        return false;
    }
    return true;
}

std::optional<QByteArray> Hmac::finish() {
    if (!state_ || state_->failed) {
        return std::nullopt;
    }
    if (!state_->finished) {
        state_->finished = true;
        QByteArray out(static_cast<qsizetype>(kHmacBytes), '\0');
        size_t written = 0;
        if (EVP_MAC_final(state_->context, reinterpret_cast<unsigned char*>(out.data()), &written, kHmacBytes) != 1
            || written != kHmacBytes) {
            state_->failed = true;
            return std::nullopt;
        }
        state_->result = out;
    }
    return state_->result;
}

QByteArray digest(DigestAlgorithm algorithm, QByteArrayView data) {
    Digest d(algorithm);
    if (!d.update(data)) {
        return {};
    }
    return d.finish().value_or(QByteArray());
}

QByteArray sha256(QByteArrayView data) {
    return digest(Sha256, data);
}

QByteArray sha512(QByteArrayView data) {
    return digest(Sha512, data);
}

QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message) {
    Hmac h(key);
    if (!h.update(message)) {
        return {};
    }
    return h.finish().value_or(QByteArray());
}

} // namespace zorvan::crypto
