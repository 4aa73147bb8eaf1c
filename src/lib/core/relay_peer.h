#pragma once

#include <QString>

#include <optional>

namespace zorvan {

// The kind of client at one end of a relay transfer, as named on the wire ("client_kind").
enum class RelayPeerKind : int {
    browser = 0,
    desktop = 1,
    mobile = 2,
};

// The wire name; a null text for a value outside the enumeration.
QString relay_peer_kind_name(RelayPeerKind kind);

// Lower-cases the text (no trimming) and matches it exactly against the wire names.
std::optional<RelayPeerKind> parse_relay_peer_kind(const QString& text);

} // namespace zorvan
