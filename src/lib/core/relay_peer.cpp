#include "core/relay_peer.h"

namespace zorvan {

QString relay_peer_kind_name(RelayPeerKind kind) {
    switch (kind) {
    case RelayPeerKind::browser:
        return QStringLiteral("browser");
    case RelayPeerKind::desktop:
        return QStringLiteral("desktop");
    case RelayPeerKind::mobile:
        return QStringLiteral("mobile");
    }
    return QString();
}

std::optional<RelayPeerKind> parse_relay_peer_kind(const QString& text) {
    const QString lower = text.toLower();
    for (RelayPeerKind kind : {RelayPeerKind::browser, RelayPeerKind::desktop, RelayPeerKind::mobile}) {
        if (lower == relay_peer_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

} // namespace zorvan
