#pragma once

// The per-transfer receive state of the WebSocket transport as its start and restore fill it, and
// the state of one download-metadata request. Both live on the transport's thread; no lock. The
// members of the receive connection, pipeline and finalisation join this record with them.

#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <cstdint>
#include <functional>
#include <memory>

namespace zorvan::desktop::relay {

struct DownloadContext {
    bool starting = false;
    bool start_deferred = false;
    bool resume_requested = false;
    std::int32_t link_retry_count = 0;
    std::shared_ptr<RelayTransfer> transfer;
    StartRelayReceiveRequest request;
    RelayDownloadLink link;
    QString partial_path;
    std::int64_t durable_offset = 0;
    std::int64_t expected_size = 0;
    std::int64_t next_frame_index = 0;
    QString file_name;
    QString transfer_id; // the server's
    QUrl transfer_url;
    std::int64_t resume_base_offset = 0;
    bool restored = false;
    bool finished = false;
    QString single_link_locator;
    QByteArray single_link_key;
    QString single_link_transfer_id;
};

struct MetadataContext {
    QString request_id;
    QString link_text;
    RelayDownloadLink link;
    std::function<void(RelayDownloadMetadata)> done;
    std::unique_ptr<QWebSocket> socket;
    std::int32_t redirects = 0;
    bool finished = false;
};

} // namespace zorvan::desktop::relay
