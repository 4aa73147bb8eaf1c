#include "desktop_client/config/desktop_config.h"

#include "crypto_hash/crypto_hash.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace zorvan::desktop {

namespace {

constexpr char kConfigFileName[] = "zorvanta-desktop.json";
constexpr char kConfigPathVariable[] = "ZORVANTA_DESKTOP_CONFIG";
constexpr char kLogDirVariable[] = "ZORVANTA_DESKTOP_LOG_DIR";
constexpr char kLogDebugVariable[] = "ZORVANTA_DESKTOP_LOG_DEBUG";
constexpr char kSecureStoreTimeoutVariable[] = "ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS";

constexpr std::int32_t kMinSecureStoreTimeoutMs = 500;
constexpr std::int32_t kMaxSecureStoreTimeoutMs = 120000;
constexpr std::int32_t kMaxDefaultBlockWorkers = 32;
constexpr qsizetype kProfileHexDigits = 16;
constexpr qsizetype kSha256HexDigits = 64;

constexpr std::int32_t kMaxActiveVault = 16;
constexpr std::int32_t kMaxActiveRelay = 128;
constexpr std::int32_t kMaxRetryAttempts = 128;
constexpr std::int32_t kMaxUploadApiMinIntervalMs = 60000;
constexpr std::int32_t kMaxBlockWorkers = 128;
constexpr std::int32_t kMaxBlocksPerTransfer = 128;
constexpr double kInt64Limit = 9.2233720368547758e18;
constexpr std::int64_t kMaxParallelMinFileSizeBytes = 1099511627776LL; // 1 TiB
constexpr std::int64_t kMinParallelBufferBudgetBytes = 16777216LL;     // 16 MiB
constexpr std::int64_t kMaxParallelBufferBudgetBytes = 17179869184LL;  // 16 GiB

const QString kProfileHashError = QStringLiteral("Could not hash the desktop config profile.");
const QString kFileNotFoundError = QStringLiteral("Desktop config file was not found");
const QString kDisallowedUrlError = QStringLiteral("Desktop config contains a disallowed bootstrap URL");
const QString kRootNotObjectError = QStringLiteral("Desktop config root must be a JSON object");

QString normalized_vertical_code(const QString& code) {
    return code.trimmed().toUpper();
}

QUrl read_config_url(const QJsonObject& object, const QString& key) {
    const QString text = object.value(key).toString().trimmed();
    return text.isEmpty() ? QUrl() : QUrl(text, QUrl::TolerantMode);
}

// An integral JSON number that fits a signed 32-bit integer.
std::optional<std::int32_t> read_int32(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number ||
        number < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        number > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// Below 1 keeps the default; above the maximum becomes the maximum.
void read_clamped(const QJsonObject& object, const char* key, std::int32_t maximum, std::int32_t& field) {
    const std::int32_t value = read_int32(object.value(QLatin1String(key))).value_or(field);
    if (value >= 1) {
        field = std::min(value, maximum);
    }
}

// Outside the range keeps the default.
void read_ranged(const QJsonObject& object, const char* key, std::int32_t minimum, std::int32_t maximum,
                 std::int32_t& field) {
    const std::int32_t value = read_int32(object.value(QLatin1String(key))).value_or(field);
    if (value >= minimum && value <= maximum) {
        field = value;
    }
}

// Strings are parsed as base-10 text; other values convert as Qt converts them.
void read_ranged64(const QJsonObject& object, const char* key, std::int64_t minimum, std::int64_t maximum,
                   std::int64_t& field) {
    const QJsonValue member = object.value(QLatin1String(key));
    std::int64_t value = field;
    if (member.isString()) {
        bool ok = false;
        const qlonglong parsed = member.toString().trimmed().toLongLong(&ok, 10);
        if (ok) {
            value = parsed;
        }
    } else if (member.isDouble() && !(std::fabs(member.toDouble()) < kInt64Limit)) {
        // Qt's conversion of a number beyond 64 bits is undefined; such a value keeps the default.
    } else if (!member.isUndefined()) {
        value = member.toVariant().toLongLong();
    }
    if (value >= minimum && value <= maximum) {
        field = value;
    }
}

void reset_endpoint_part(DesktopConfig& config) {
    static_cast<DesktopEndpointConfig&>(config) = default_desktop_endpoint_config();
    if (!config.profile_id.isEmpty()) {
        config.log_dir = default_log_dir(config.profile_id);
    }
}

bool vertical_urls_allowed(const DesktopVerticalConfig& vertical, bool allow_local_http) {
    for (const QUrl* url :
         {&vertical.app_base_url, &vertical.api_base_url, &vertical.relay_ws_url, &vertical.relay_http_route}) {
        if (!url->isEmpty() && !is_allowed_bootstrap_url(*url, allow_local_http)) {
            return false;
        }
    }
    return true;
}

} // namespace

DesktopTransferQueueConfig::DesktopTransferQueueConfig() : vault_max_block_workers(default_vault_block_workers()) {}

std::int32_t default_vault_block_workers() {
    return std::clamp(QThread::idealThreadCount(), 1, kMaxDefaultBlockWorkers);
}

DesktopEndpointConfig default_desktop_endpoint_config() {
    DesktopEndpointConfig config;
    config.bootstrap_app_base_url = QUrl(QString::fromLatin1(kDesktopProductionSiteUrl), QUrl::TolerantMode);
    config.bootstrap_api_base_url = config.bootstrap_app_base_url;
    config.log_dir = default_log_dir(QString());
    config.transfer_queue.max_active_vault = 2;
    config.transfer_queue.vault_max_block_workers = default_vault_block_workers();
    return config;
}

DesktopConfig load_desktop_config(const QString& explicit_path) {
    const QString environment_path = qEnvironmentVariable(kConfigPathVariable).trimmed();
    const QString explicit_trimmed = explicit_path.trimmed();
    const bool use_explicit = !explicit_trimmed.isEmpty();
    const QString candidate = use_explicit ? explicit_trimmed : environment_path;
    if (candidate.isEmpty()) {
        return parse_desktop_config(default_desktop_config_path(), QString(), DesktopConfigSource::default_, false);
    }
    const DesktopConfigSource source = use_explicit ? DesktopConfigSource::explicit_ : DesktopConfigSource::environment;
    const QString profile_id = config_profile_name(candidate);
    if (profile_id.isEmpty()) {
        DesktopConfig config;
        static_cast<DesktopEndpointConfig&>(config) = default_desktop_endpoint_config();
        config.config_path = candidate;
        config.config_source = source;
        config.override_requested = true;
        config.loaded = false;
        config.valid = false;
        config.error = kProfileHashError;
        return config;
    }
    return parse_desktop_config(candidate, profile_id, source, true);
}

DesktopConfig load_desktop_config_file(const QString& path) {
    return parse_desktop_config(path, QString(), DesktopConfigSource::explicit_, true);
}

DesktopConfig parse_desktop_config(const QString& path, const QString& profile_id, DesktopConfigSource source,
                                   bool required) {
    DesktopConfig config;
    static_cast<DesktopEndpointConfig&>(config) = default_desktop_endpoint_config();
    config.config_path = path;
    config.profile_id = profile_id;
    config.config_source = source;
    config.override_requested = source != DesktopConfigSource::default_;
    config.valid = true;
    if (!profile_id.isEmpty()) {
        config.log_dir = default_log_dir(profile_id);
    }

    if (!QFileInfo::exists(path)) {
        if (required) {
            config.error = kFileNotFoundError;
        }
        apply_desktop_config_environment(config);
        return config;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        config.error = file.errorString();
        apply_desktop_config_environment(config);
        return config;
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        config.error = parse_error.errorString();
        apply_desktop_config_environment(config);
        return config;
    }
    if (!document.isObject()) {
        config.error = kRootNotObjectError;
        apply_desktop_config_environment(config);
        return config;
    }
    const QJsonObject root = document.object();

    config.allow_local_http = root.value(QLatin1String("allow_local_http")).toBool(false);
    if (const auto value = read_int32(root.value(QLatin1String("network_timeout_ms")))) {
        config.network_timeout_ms = *value;
    }
    if (const auto value = read_int32(root.value(QLatin1String("websocket_timeout_ms")))) {
        config.websocket_timeout_ms = *value;
    }
    if (const auto value = read_int32(root.value(QLatin1String("secure_store_timeout_ms")));
        value && *value >= kMinSecureStoreTimeoutMs && *value <= kMaxSecureStoreTimeoutMs) {
        config.secure_store_timeout_ms = *value;
    }
    if (const QString log_dir = root.value(QLatin1String("log_dir")).toString().trimmed(); !log_dir.isEmpty()) {
        config.log_dir = log_dir;
    }
    if (const QJsonValue debug = root.value(QLatin1String("log_debug")); debug.isBool()) {
        config.log_debug = debug.toBool();
    }
    if (const QUrl app = read_config_url(root, QStringLiteral("bootstrap_app_base_url")); !app.isEmpty()) {
        config.bootstrap_app_base_url = app;
    }
    const QUrl api = read_config_url(root, QStringLiteral("bootstrap_api_base_url"));
    config.bootstrap_api_base_url = api.isEmpty() ? config.bootstrap_app_base_url : api;
    parse_transfer_queue_config(root.value(QLatin1String("transfer_queue")), config);
    parse_verticals(root.value(QLatin1String("verticals")), config);

    if (!is_allowed_bootstrap_url(config.bootstrap_app_base_url, config.allow_local_http) ||
        !is_allowed_bootstrap_url(config.bootstrap_api_base_url, config.allow_local_http)) {
        reset_endpoint_part(config);
        config.error = kDisallowedUrlError;
        apply_desktop_config_environment(config);
        return config;
    }
    for (auto it = config.verticals.begin(); it != config.verticals.end();) {
        if (vertical_urls_allowed(it.value(), config.allow_local_http)) {
            ++it;
        } else {
            it = config.verticals.erase(it);
        }
    }
    config.loaded = true;
    apply_desktop_config_environment(config);
    return config;
}

void apply_desktop_config_environment(DesktopConfig& config) {
    if (const QString log_dir = qEnvironmentVariable(kLogDirVariable).trimmed(); !log_dir.isEmpty()) {
        config.log_dir = log_dir;
    }
    const QString debug = qEnvironmentVariable(kLogDebugVariable).trimmed().toLower();
    if (debug == QLatin1String("1") || debug == QLatin1String("true") || debug == QLatin1String("yes") ||
        debug == QLatin1String("on")) {
        config.log_debug = true;
    } else if (debug == QLatin1String("0") || debug == QLatin1String("false") || debug == QLatin1String("no") ||
               debug == QLatin1String("off")) {
        config.log_debug = false;
    }
    bool ok = false;
    const int timeout = qEnvironmentVariableIntValue(kSecureStoreTimeoutVariable, &ok);
    if (ok && timeout >= kMinSecureStoreTimeoutMs && timeout <= kMaxSecureStoreTimeoutMs) {
        config.secure_store_timeout_ms = timeout;
    }
}

QString default_desktop_config_path() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString name = QString::fromLatin1(kConfigFileName);
    return base.isEmpty() ? name : base + QLatin1Char('/') + name;
}

QString default_log_dir(const QString& profile_id) {
    const QString profile = profile_id.trimmed();
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString relative =
        profile.isEmpty() ? QStringLiteral("logs") : QStringLiteral("profiles/%1/logs").arg(profile);
    return base.isEmpty() ? relative : base + QLatin1Char('/') + relative;
}

QString config_profile_name(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        return QString();
    }
    const QFileInfo info(trimmed);
    QString identity;
    if (info.exists()) {
        identity = info.canonicalFilePath();
    }
    if (identity.isEmpty()) {
        identity = info.absoluteFilePath();
    }
    const QByteArray hex = crypto::sha256(identity.toUtf8()).toHex();
    if (hex.size() != kSha256HexDigits) {
        return QString();
    }
    return QStringLiteral("config-%1").arg(QString::fromLatin1(hex.left(kProfileHexDigits)));
}

QString desktop_config_source_name(DesktopConfigSource source) {
    switch (source) {
    case DesktopConfigSource::default_: return QStringLiteral("default");
    case DesktopConfigSource::environment: return QStringLiteral("environment");
    case DesktopConfigSource::explicit_: return QStringLiteral("explicit");
    }
    return QStringLiteral("unknown");
}

void parse_transfer_queue_config(const QJsonValue& value, DesktopConfig& config) {
    if (!value.isObject()) {
        return;
    }
    const QJsonObject object = value.toObject();
    DesktopTransferQueueConfig& queue = config.transfer_queue;
    read_clamped(object, "max_active_vault", kMaxActiveVault, queue.max_active_vault);
    read_clamped(object, "max_active_relay", kMaxActiveRelay, queue.max_active_relay);
    read_clamped(object, "vault_retry_attempts", kMaxRetryAttempts, queue.vault_retry_attempts);
    read_clamped(object, "relay_resume_retry_attempts", kMaxRetryAttempts, queue.relay_resume_retry_attempts);
    read_ranged(object, "vault_upload_api_min_interval_ms", 0, kMaxUploadApiMinIntervalMs,
                queue.vault_upload_api_min_interval_ms);
    read_clamped(object, "vault_max_block_workers", kMaxBlockWorkers, queue.vault_max_block_workers);
    read_clamped(object, "vault_max_blocks_per_transfer", kMaxBlocksPerTransfer, queue.vault_max_blocks_per_transfer);
    read_ranged64(object, "vault_parallel_min_file_size_bytes", 0, kMaxParallelMinFileSizeBytes,
                  queue.vault_parallel_min_file_size_bytes);
    read_ranged64(object, "vault_parallel_buffer_budget_bytes", kMinParallelBufferBudgetBytes,
                  kMaxParallelBufferBudgetBytes, queue.vault_parallel_buffer_budget_bytes);
}

void parse_verticals(const QJsonValue& value, DesktopConfig& config) {
    if (value.isArray()) {
        for (const QJsonValue element : value.toArray()) {
            parse_vertical_config(element.toObject(), config);
        }
    } else if (value.isObject()) {
        const QJsonObject members = value.toObject();
        for (auto it = members.begin(); it != members.end(); ++it) {
            QJsonObject entry = it.value().toObject();
            if (!entry.contains(QLatin1String("code"))) {
                entry.insert(QLatin1String("code"), it.key());
            }
            parse_vertical_config(entry, config);
        }
    }
}

void parse_vertical_config(const QJsonObject& object, DesktopConfig& config) {
    DesktopVerticalConfig vertical;
    vertical.code = normalized_vertical_code(object.value(QLatin1String("code")).toString());
    if (vertical.code.isEmpty()) {
        return;
    }
    vertical.display_name = object.value(QLatin1String("display_name")).toString();
    vertical.app_base_url = read_config_url(object, QStringLiteral("app_base_url"));
    vertical.api_base_url = read_config_url(object, QStringLiteral("api_base_url"));
    vertical.relay_ws_url = read_config_url(object, QStringLiteral("relay_ws_url"));
    vertical.relay_http_route = read_config_url(object, QStringLiteral("relay_http_route"));
    if (vertical.api_base_url.isEmpty()) {
        vertical.api_base_url = vertical.app_base_url;
    }
    if (vertical.app_base_url.isEmpty()) {
        vertical.app_base_url = vertical.api_base_url;
    }
    config.verticals.insert(vertical.code, vertical);
}

} // namespace zorvan::desktop
