#pragma once

// The desktop configuration (endpoints, verticals, transfer queue limits), read from the file and
// the environment once at start-up on the main thread and handed on by value; plain values with
// no thread of their own.

#include "native_client/address_rule.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace zorvan::desktop {

enum class DesktopConfigSource : std::int32_t {
    default_ = 0,
    environment = 1,
    explicit_ = 2,
};

struct DesktopTransferQueueConfig {
    std::int32_t max_active_vault = 2;
    std::int32_t max_active_relay = 2;
    std::int32_t vault_retry_attempts = 5;
    std::int32_t relay_resume_retry_attempts = 5;
    std::int32_t vault_upload_api_min_interval_ms = 10;
    std::int32_t vault_max_block_workers; // default_vault_block_workers()
    std::int32_t vault_max_blocks_per_transfer = 4;
    std::int64_t vault_parallel_min_file_size_bytes = 67108864;
    std::int64_t vault_parallel_buffer_budget_bytes = 268435456;

    DesktopTransferQueueConfig();
};

struct DesktopVerticalConfig {
    QString code;
    QString display_name;
    QUrl app_base_url;
    QUrl api_base_url;
    QUrl relay_ws_url;
    QUrl relay_http_route;
};

// The endpoint part, copied and passed on as a whole.
struct DesktopEndpointConfig {
    QUrl bootstrap_app_base_url;
    QUrl bootstrap_api_base_url;
    bool allow_local_http = false;
    QString log_dir;
    bool log_debug = false;
    std::int32_t network_timeout_ms = 30000;
    std::int32_t websocket_timeout_ms = 30000;
    std::int32_t secure_store_timeout_ms = 3500;
    DesktopTransferQueueConfig transfer_queue;
    QHash<QString, DesktopVerticalConfig> verticals;
};

struct DesktopConfig : DesktopEndpointConfig {
    QString config_path;
    QString profile_id;
    DesktopConfigSource config_source = DesktopConfigSource::default_;
    bool override_requested = false;
    bool loaded = false;
    QString error;
    bool valid = true;
};

// The production site; the real address is a setting of the configuration file.
inline constexpr char kDesktopProductionSiteUrl[] = "https://zorvanta.example";

// The processor count clamped to 1..32.
std::int32_t default_vault_block_workers();
DesktopEndpointConfig default_desktop_endpoint_config();

// Chooses the file (explicit path, else ZORVANTA_DESKTOP_CONFIG, else the default
// location), derives the profile id, reads it and applies the environment overrides.
DesktopConfig load_desktop_config(const QString& explicit_path = QString());
// Reads one given file as explicit and required, with an empty profile id.
DesktopConfig load_desktop_config_file(const QString& path);
DesktopConfig parse_desktop_config(const QString& path, const QString& profile_id, DesktopConfigSource source,
                                   bool required);
void apply_desktop_config_environment(DesktopConfig& config);

QString default_desktop_config_path();
QString default_log_dir(const QString& profile_id);
// "config-" and 16 hex digits of SHA-256 of the file's canonical (else absolute) path;
// empty for an empty path or when the digest fails.
QString config_profile_name(const QString& path);
QString desktop_config_source_name(DesktopConfigSource source);

using native::is_allowed_bootstrap_url;

void parse_transfer_queue_config(const QJsonValue& value, DesktopConfig& config);
void parse_verticals(const QJsonValue& value, DesktopConfig& config);
void parse_vertical_config(const QJsonObject& object, DesktopConfig& config);

} // namespace zorvan::desktop
