#pragma once

// The text messages of the relay WebSocket protocol (client builders, server parsers, the
// "connect_to" close reason) and the download link format. Pure functions; any thread.

#include "core/relay_peer.h"
#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

// base64url without padding.
QString encode_base64url(const QByteArray& bytes);

struct RelayUploadInitOptions {
    bool client_encryption = false;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    std::int64_t staking_point = 0;
    QString checkpoint_tag;
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_uploader_grant;
    RelayPeerKind client_kind = RelayPeerKind::desktop;
    bool durable_restart_resume = false;
};

struct RelayDownloadInitOptions {
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_receiver_capability;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    std::int64_t staking_point = 0;
    QString checkpoint_tag;
    RelayPeerKind client_kind = RelayPeerKind::desktop;
    bool durable_restart_resume = false;
};

enum class RelayServerMessageKind : int { file_info = 0, ready = 1, eof = 2, resume_meta = 3, ping = 4, other = 5 };

// A server message on a download socket.
struct RelayServerMessage {
    RelayServerMessageKind kind = RelayServerMessageKind::other;
    QString file_name;
    std::int64_t file_size = 0;
    QString transfer_id;
    QUrl transfer_url;
    std::int64_t staked_offset = 0;
    std::int64_t encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QString status;
};

enum class RelayUploadServerMessageKind : int {
    created = 0,
    start = 1,
    flow_grant = 2,
    pending_close = 3,
    close = 4,
    resume_meta = 5,
    ping = 6,
    other = 7,
};

// A server message on an upload socket.
struct RelayUploadServerMessage {
    RelayUploadServerMessageKind kind = RelayUploadServerMessageKind::other;
    std::int64_t bytes = 0;
    std::int64_t fc_grant = 0;
    QString direct_url;
    QUrl transfer_url;
    std::int64_t expires_at = 0;
    bool dl_is_resume_capable = false;
    QString transfer_id;
    std::int64_t staked_offset = 0;
    std::int64_t encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    std::int64_t encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    QString relay_session_token;
    std::int64_t relay_token_expires_at = 0;
    QString relay_vertical;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QString status;
};

// `ok` false: not a JSON object; `error` holds the JSON parser's description and the record is default.
struct RelayServerMessageResult {
    bool ok = false;
    RelayServerMessage message;
    QString error;
};

struct RelayUploadServerMessageResult {
    bool ok = false;
    RelayUploadServerMessage message;
    QString error;
};

QJsonObject relay_upload_init_message(const RelayFileSnapshot& file, const QString& relay_session_token,
                                      const QString& transfer_id, const RelayUploadInitOptions& options);
QJsonObject relay_upload_resume_message(const RelayFileSnapshot& file, const QString& relay_session_token,
                                        const QString& transfer_id, const RelayUploadInitOptions& options);
QJsonObject relay_download_init_message(const QString& channel_token, bool file_meta_only,
                                        const RelayDownloadInitOptions& options);
QJsonObject relay_download_ready_message(const QString& channel_token, const RelayDownloadInitOptions& options);
QJsonObject relay_download_resume_message(const QString& transfer_id, std::int64_t staking_point,
                                          std::int64_t encrypted_staked_chunk_index,
                                          const QString& encryption_profile, const QString& encryption_attempt_id,
                                          std::int64_t encrypted_next_frame_index, const QString& checkpoint_tag,
                                          const RelayDownloadInitOptions& options);
QJsonObject relay_set_resume_meta_message(std::int64_t staking_point, std::int64_t encrypted_staked_chunk_index,
                                          const QString& encryption_profile, const QString& encryption_attempt_id,
                                          std::int64_t encrypted_next_frame_index, const QString& checkpoint_tag);
QJsonObject relay_download_eof_message();
QJsonObject relay_pong_message();

RelayServerMessageResult parse_relay_server_message(const QString& text);
RelayUploadServerMessageResult parse_relay_upload_server_message(const QString& text);
// The address of a close reason's "connect_to"; none for anything else.
std::optional<QUrl> parse_relay_connect_to(const QString& close_reason);

struct RelayDownloadLink {
    bool ok = false;
    QUrl endpoint;
    QString channel_token;
    bool encrypted = false;
    QByteArray content_key;
    QString content_key_text;
    QString resume_profile;
    QString encryption_attempt_id;
    QString error;
};

// Host of rebuilt resume links: a reserved name that is never resolved. Saved links carry it, so it
// never changes.
inline constexpr char kRelayResumeLinkHost[] = "relay-resume.invalid";

QUrl build_relay_download_link(const QUrl& base_url, const QString& channel_pointer);
QUrl build_relay_encrypted_download_link(const QUrl& base_url, const QString& channel_pointer,
                                         const QByteArray& content_key, const QString& encryption_attempt_id);
QString build_relay_resume_download_link(const QUrl& channel_url, const QString& content_key_text,
                                         const QString& encryption_attempt_id);
RelayDownloadLink parse_relay_download_link(const QString& link);
QString relay_link_fragment_value(const QString& link, const QString& name);
bool relay_link_has_fragment_item(const QString& link, const QString& name);
QString relay_link_base_text(const QUrl& url);
QUrl relay_download_endpoint(const QUrl& url);

} // namespace zorvan::desktop::relay
