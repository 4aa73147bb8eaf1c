#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

namespace zorvan::crypto {

// Plain integer selector: values other than the two named ones select no digest.
enum DigestAlgorithm : int {
    Sha256 = 0,
    Sha512 = 1,
};

// Streaming SHA-256 / SHA-512. Move-only; a moved-from object behaves as failed.
// Not synchronised: one thread at a time.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool update(QByteArrayView data);
    // Computes once; later calls return the same bytes.
    std::optional<QByteArray> finish();
    // Independent copy of the running digest; empty once finished or failed.
    std::optional<Digest> snapshot() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Streaming HMAC-SHA-256. Same shape and rules as Digest.
class Hmac {
public:
    explicit Hmac(QByteArrayView key);
    ~Hmac();
    Hmac(Hmac&& other) noexcept;
    Hmac& operator=(Hmac&& other) noexcept;
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    bool update(QByteArrayView data);
    std::optional<QByteArray> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot forms: an empty array on any failure.
QByteArray digest(DigestAlgorithm algorithm, QByteArrayView data);
QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);
QByteArray hmac_sha256(QByteArrayView key, QByteArrayView message);

} // namespace zorvan::crypto
