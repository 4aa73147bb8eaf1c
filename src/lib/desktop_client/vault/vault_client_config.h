#pragma once

// The values that configure one Vault REST client. Only the members the verification export request
// carries are declared here.

#include <QString>
#include <QUrl>
#include <cstdint>

namespace zorvan::desktop::vault {

struct VaultClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::int32_t timeout_ms = 15000;
    QString client_release = QStringLiteral("desktop/3");
    QString authorization_generation;
};

} // namespace zorvan::desktop::vault
