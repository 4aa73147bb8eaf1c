#pragma once

// Time-based one-time passwords as the stand-in checks them: HMAC-SHA-1, 30-second steps,
// 6 digits (RFC 6238 with the RFC 4226 truncation).

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zorvan::test_support {

inline constexpr std::int64_t kTotpStepSeconds = 30;

// The code for the step that holds unix_seconds, with `digits` digits (zero-padded).
QString totp_code(const QByteArray& secret, std::int64_t unix_seconds, int digits = 6);
// Accepts the current step and its two neighbours.
bool totp_accepts(const QByteArray& secret, const QString& code, std::int64_t unix_seconds);

// RFC 4648 base32 without padding, as authenticator apps show a secret.
QString base32_encode(const QByteArray& bytes);

} // namespace zorvan::test_support
