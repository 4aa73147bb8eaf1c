#pragma once

// Account, session, workspace and endpoint rows of the state database. Plain values; the
// state store reads and writes them, the endpoint resolver and the session snapshot carry them.

#include "desktop_client/relay/relay_types.h"

#include <QString>
#include <QUrl>
#include <cstdint>

namespace zorvan::desktop {

struct DesktopAccountHomeRecord {
    QString identifier_hash;
    QString global_account_guid;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    std::int64_t updated_at = 0;
};

struct DesktopActiveSessionRecord {
    QString home_vertical;
    QString current_vertical;
    QUrl app_base_url;
    QUrl api_base_url;
    QString secure_store_key;
    QString global_account_guid;
    bool auth_stale = false;
    bool remembered = true;
    std::int64_t session_expires_at = 0;
    std::int64_t last_validated_at = 0;
    std::int64_t updated_at = 0;
};

struct DesktopVerticalEndpointRecord {
    QString vertical_code;
    QString display_name;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_route;
};

enum class DesktopWorkspaceContextKind : int { private_ = 0, team = 1 };

struct DesktopWorkspaceContextRecord {
    QString global_account_guid;
    DesktopWorkspaceContextKind kind = DesktopWorkspaceContextKind::private_;
    QString workspace_id;
    QString display_name;
    QString home_vertical;
    QString home_app_host;
    QString home_vertical_display_name;
    QString current_vertical;
    QUrl open_url;
    bool remote_access = false;
    bool access_ready = true;
    std::int64_t updated_at = 0;
};

// One due row of the secure-store cleanup queue.
struct DesktopSecureStoreCleanupRecord {
    QString secret_ref;
    QString reason;
    std::int32_t attempts = 0;
    std::int64_t next_attempt_at = 0;
};

// One row of relay_resume_transfers. The archive fields are read-only leftovers of older releases.
struct DesktopRelayResumeRecord {
    relay::RelayTransferDirection direction = relay::RelayTransferDirection::send;
    relay::RelayResumeMetadata metadata;
    QString local_encryption_key_ref;
    std::int64_t updated_at = 0;
    bool archive_enabled = false;
    QString archive_path;
};

} // namespace zorvan::desktop
