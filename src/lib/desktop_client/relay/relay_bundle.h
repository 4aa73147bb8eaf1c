#pragma once

// The local state of a relay bundle (one child transfer per file) and its JSON form, as the relay
// service keeps it under a queue row's payload key "bundle_safe_state".

#include "desktop_client/relay/relay_transfer_snapshot.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvan::desktop::relay {

struct RelayBundleLocalChild {
    std::int32_t ordinal = 0;
    QString child_id;
    std::int64_t size = 0;
    std::int64_t bytes_transferred = 0;
    QString attempt_id;
    RelayTransferState state = RelayTransferState::queued;
    QString transfer_url;
    std::int64_t encrypted_staked_chunk_index = 0;
    std::int64_t encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    std::optional<bool> upload_init_accepted;
};

struct RelayBundleLocalState {
    std::int32_t schema_version = 2;
    QString bundle_id;
    QString workspace_id;
    std::int64_t total_size = 0;
    std::int32_t max_concurrent_relay_streams = 1;
    RelayTransferDirection direction = RelayTransferDirection::send;
    RelayTransferState state = RelayTransferState::queued;
    std::vector<RelayBundleLocalChild> children;
};

// UUID text with the RFC 4122 variant digit, hexadecimal digits of either case.
bool is_relay_bundle_uuid(const QString& text);
// A JSON string holding a base-10 64-bit integer in its one canonical spelling.
std::optional<std::int64_t> parse_canonical_decimal_int64(const QJsonValue& value);

std::optional<RelayBundleLocalState> parse_relay_bundle_local_state(const QJsonObject& object);
QJsonObject relay_bundle_local_state_to_json(const RelayBundleLocalState& state);

} // namespace zorvan::desktop::relay
