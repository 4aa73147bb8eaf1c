#pragma once

// Bytes the peer has acknowledged on a WebSocket's TCP connection: the sign that a send still
// moves while nothing else changes. Any thread that owns the socket.

#include <cstdint>
#include <optional>

class QWebSocket;

namespace zorvan::desktop::relay {

// None when the socket has no TCP connection with a descriptor or the system does not say.
std::optional<std::uint64_t> tcp_delivered_bytes(QWebSocket* socket);

} // namespace zorvan::desktop::relay
