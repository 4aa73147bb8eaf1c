#pragma once

// The sealed form of a bundle's local state (kept in its queue record), the per-child markers a
// receiver writes beside each file, and the placement decision taken from a marker.

#include "desktop_client/relay/relay_bundle.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

inline constexpr qsizetype kRelayBundleLocalStateMaxBytes = 8388608;

enum class RelayBundleChildMarkerKind : std::int32_t { prepared = 1, committed = 2 };

enum class RelayBundleChildPlacement : std::int32_t {
    conflict = 0,
    absent = 1,
    prepared_in_place = 2,
    committed_in_place = 3,
};

QByteArray relay_bundle_local_state_associated_data(const QString& bundle_id, RelayTransferDirection direction);
QByteArray seal_relay_bundle_local_state(const QJsonObject& state, const QByteArray& state_key,
                                         const QString& bundle_id, RelayTransferDirection direction);
// Only the canonical compact bytes that sealing writes are accepted.
std::optional<QJsonObject> open_relay_bundle_local_state(const QByteArray& sealed, const QByteArray& state_key,
                                                         const QString& bundle_id, RelayTransferDirection direction);

std::uint32_t count_nonempty_relay_bundle_children(const RelayBundleLocalState& state);
bool is_relay_direction_name(const QString& text);
bool is_relay_transfer_state_name(const QString& text);

// "<child id>:<size>:prepared" or ":committed"; empty for a refused input.
QByteArray relay_bundle_state_label(const QString& child_id, std::int64_t size, RelayBundleChildMarkerKind kind);
QByteArray relay_bundle_state_label(const QString& child_id, std::int64_t size, int kind);
// 1 prepared, 2 committed, 0 anything else.
int classify_relay_bundle_child_marker(const QByteArray& marker, const QString& child_id, std::int64_t size);
RelayBundleChildPlacement decide_relay_bundle_child_placement(const QByteArray& marker, const QString& child_id,
                                                              std::int64_t size, bool final_matches,
                                                              bool final_exists, bool partial_exists);

} // namespace zorvan::desktop::relay
