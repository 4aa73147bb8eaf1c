#include "native_relay/relay_tcp_delivery.h"

#include <QTcpSocket>
#include <QWebSocket>

#include <cstddef>

#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace zorvan::desktop::relay {

std::optional<std::uint64_t> tcp_delivered_bytes(QWebSocket* socket) {
    if (!socket) return std::nullopt;
    // The WebSocket's transport is its child TCP (or TLS) socket.
    const QTcpSocket* tcp = socket->findChild<QTcpSocket*>();
    if (!tcp) return std::nullopt;
    const qintptr descriptor = tcp->socketDescriptor();
    if (descriptor < 0) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

} // namespace zorvan::desktop::relay
