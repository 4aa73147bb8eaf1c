#pragma once

// Configuration of the relay REST client and transports. Only the endpoint, the session
// cookie and the two time-outs are here so far; the relay client adds its hooks and limits.

#include <QString>
#include <QUrl>

#include <cstdint>

namespace zorvan::desktop::relay {

struct RelayClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::int32_t network_timeout_ms = 30000;
    std::int32_t websocket_timeout_ms = 30000;
};

} // namespace zorvan::desktop::relay
