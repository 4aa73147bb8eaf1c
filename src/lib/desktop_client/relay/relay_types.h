#pragma once

// Vocabulary and records of relay transfers shared by the agent, the desktop application
// and the state store. Plain values; safe on any thread.

#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

enum class RelayTransferDirection : int { send = 0, receive = 1 };

// Stored and sent only by wire name; the numbers are kept stable anyway.
enum class RelayErrorCategory : int {
    none = 0,
    unsupported = 1,
    auth_expired = 2,
    file_too_large = 3,
    quota_exceeded = 4,
    server_error = 7,
    network_error = 8,
    resume_peer_pending = 9,
    local_file_in_use = 10,
    local_file_missing = 11,
    local_file_changed = 12,
    retry_exhausted = 14,
    invalid_transition = 15,
    unknown = 16,
    cloudflare_challenge = 17,
    rate_limited = 18,
};

QString relay_direction_name(RelayTransferDirection direction);
RelayTransferDirection parse_relay_direction(const QString& text);

QString relay_error_category_name(RelayErrorCategory category);
// Lower-cases (no trimming) and maps wire names and the service's error codes.
RelayErrorCategory parse_relay_error_category(const QString& text);

struct RelayFileSnapshot {
    QString local_path;
    QString display_name;
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    QString source_identity_json;
    QString source_id;
};

inline constexpr std::int64_t kRelayDefaultChunkSizeBytes = 1048576;

struct RelayResumeMetadata {
    std::int32_t schema_version = 1;
    QString transfer_id;
    QString workspace_id;
    QString history_file_name;
    QUrl transfer_url;
    QUrl relay_http_route;
    QUrl share_url;
    std::int64_t share_expires_at = 0;
    QString relay_session_token_ref;
    std::int64_t relay_token_expires_at = 0;
    QString relay_vertical;
    std::int64_t chunk_size = kRelayDefaultChunkSizeBytes;
    std::int64_t staked_offset = 0;
    std::int64_t encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    QString client_encryption_format;
    bool resume_eligible = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    RelayFileSnapshot file;
    QString partial_path;
    std::optional<bool> upload_init_accepted = false;
};

} // namespace zorvan::desktop::relay
