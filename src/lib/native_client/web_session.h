#pragma once

// The "web_session" object of sign-in and validation replies: the server-side session behind
// the cookie. Read only; the times are kept exactly as the service sends them. Pure.

#include <QJsonObject>

#include <cstdint>

namespace zorvan::native {

struct WebSessionInfo {
    bool present = false;
    bool persistent = false;
    std::int64_t expires_at = 0;
    std::int64_t rotated_at = 0;
};

// Takes the reply's top-level object; a missing or malformed "web_session" is not present.
WebSessionInfo web_session_from_json(const QJsonObject& reply);

// An integral number as is, a decimal string parsed, true/false as 1/0; anything else 0.
std::int64_t json_int64_value(const QJsonValue& value);

} // namespace zorvan::native
