#pragma once

// Moving a bundle's local state forward from its child transfers and from the service's refresh
// reply. Pure: each operation takes a state and returns a new one (or nothing) with a message; the
// caller's stored state is never partly updated.

#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/relay/relay_bundle_rest.h"
#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/relay/relay_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zorvan::native {

// Children whose relay session expires within this margin are refreshed ahead of time.
inline constexpr std::int64_t kRelayBundleSessionRefreshMarginSeconds = 60;

struct RelayBundleRefreshResult {
    bool ok = false;
    desktop::relay::RelayBundleLocalState state;
    QJsonObject refresh; // relay_vertical, sessions, transfer_url
    QString error;
};

std::optional<desktop::relay::RelayBundleLocalState> apply_transfer_state_to_bundle_child(
    const desktop::relay::RelayBundleLocalState& state, const QString& child_id,
    const desktop::relay::RelayTransferSnapshot& snapshot);
std::optional<desktop::relay::RelayBundleLocalState> apply_resume_metadata_to_bundle_child(
    const desktop::relay::RelayBundleLocalState& state, const QString& child_id,
    const desktop::relay::RelayResumeMetadata& metadata);
bool relay_bundle_sessions_need_refresh(const desktop::relay::RelayBundleLocalState& state, const QJsonArray& sessions,
                                        std::int64_t now_seconds);
RelayBundleRefreshResult apply_relay_bundle_refresh(const desktop::relay::RelayBundleLocalState& state,
                                                    const desktop::relay::RelayBundleSession& reply,
                                                    std::int64_t now_seconds);

} // namespace zorvan::native
