#pragma once

// Values every credential store backend must give back exactly as written.

#include <QString>

#include <vector>

namespace zorvan::desktop::test {

struct SecureStoreRoundTripCase {
    const char* name;
    QString key;
    QString value;
};

inline std::vector<SecureStoreRoundTripCase> secure_store_round_trip_cases() {
    return {
        {"plain", "ipc_auth_key.v1", "c2VjcmV0"},
        {"empty value is found, not absent", "empty", ""},
        {"outside Latin-1", "unicode", QString::fromUtf8("пароль ✓ 秘密")},
        {"target longer than a file name", QString(300, QLatin1Char('k')), "long"},
    };
}

} // namespace zorvan::desktop::test
