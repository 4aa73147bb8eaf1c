#include "desktop_client/relay/relay_types.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/relay_transfer_snapshot.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zorvan::desktop::relay {

QString relay_direction_name(RelayTransferDirection direction) {
    return direction == RelayTransferDirection::receive ? QStringLiteral("receive") : QStringLiteral("send");
}

RelayTransferDirection parse_relay_direction(const QString& text) {
    return text.compare(QLatin1String("receive"), Qt::CaseInsensitive) == 0 ? RelayTransferDirection::receive
                                                                            : RelayTransferDirection::send;
}

QString relay_error_category_name(RelayErrorCategory category) {
    switch (category) {
    case RelayErrorCategory::none: return QStringLiteral("none");
    case RelayErrorCategory::unsupported: return QStringLiteral("unsupported");
    case RelayErrorCategory::auth_expired: return QStringLiteral("auth_expired");
    case RelayErrorCategory::file_too_large: return QStringLiteral("file_too_large");
    case RelayErrorCategory::quota_exceeded: return QStringLiteral("quota_exceeded");
    case RelayErrorCategory::server_error: return QStringLiteral("server_error");
    case RelayErrorCategory::network_error: return QStringLiteral("network_error");
    case RelayErrorCategory::resume_peer_pending: return QStringLiteral("resume_peer_pending");
    case RelayErrorCategory::local_file_in_use: return QStringLiteral("local_file_in_use");
    case RelayErrorCategory::local_file_missing: return QStringLiteral("local_file_missing");
    case RelayErrorCategory::local_file_changed: return QStringLiteral("local_file_changed");
    case RelayErrorCategory::retry_exhausted: return QStringLiteral("retry_exhausted");
    case RelayErrorCategory::invalid_transition: return QStringLiteral("invalid_transition");
    case RelayErrorCategory::unknown: return QStringLiteral("unknown");
    case RelayErrorCategory::cloudflare_challenge: return QStringLiteral("cloudflare_challenge");
    case RelayErrorCategory::rate_limited: return QStringLiteral("rate_limited");
    }
    return QStringLiteral("unknown");
}

RelayErrorCategory parse_relay_error_category(const QString& text) {
    using C = RelayErrorCategory;
    static const QHash<QString, C> kByName = {
        {QString(), C::none},
        {QStringLiteral("none"), C::none},
        {QStringLiteral("unsupported"), C::unsupported},
        {QStringLiteral("unauthorized"), C::auth_expired},
        {QStringLiteral("auth_expired"), C::auth_expired},
        {QStringLiteral("email_verification_required"), C::auth_expired},
        {QStringLiteral("anonymous_verification_required"), C::auth_expired},
        {QStringLiteral("file_too_large"), C::file_too_large},
        {QStringLiteral("max_file_size_exceeded"), C::file_too_large},
        {QStringLiteral("quota_exceeded"), C::quota_exceeded},
        {QStringLiteral("usage_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("free_relay_bytes_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("free_relay_link_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_relay_bytes_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_relay_link_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("anonymous_identity_limit_exceeded"), C::quota_exceeded},
        {QStringLiteral("server_error"), C::server_error},
        {QStringLiteral("service_unavailable"), C::server_error},
        {QStringLiteral("network_error"), C::network_error},
        {QStringLiteral("timeout"), C::network_error},
        {QStringLiteral("cloudflare_challenge"), C::cloudflare_challenge},
        {QStringLiteral("rate_limited"), C::rate_limited},
        {QStringLiteral("too_many_requests"), C::rate_limited},
        {QStringLiteral("resume_peer_pending"), C::resume_peer_pending},
        {QStringLiteral("local_file_in_use"), C::local_file_in_use},
        {QStringLiteral("local_file_missing"), C::local_file_missing},
        {QStringLiteral("local_file_changed"), C::local_file_changed},
        {QStringLiteral("relay_session_file_size_mismatch"), C::local_file_changed},
        {QStringLiteral("relay_resume_state_expired"), C::invalid_transition},
        {QStringLiteral("relay_transfer_not_found"), C::invalid_transition},
        {QStringLiteral("relay_transfer_not_resumable"), C::invalid_transition},
        {QStringLiteral("relay_transfer_forbidden"), C::invalid_transition},
        {QStringLiteral("invalid_team"), C::invalid_transition},
        {QStringLiteral("retry_exhausted"), C::retry_exhausted},
        {QStringLiteral("invalid_transition"), C::invalid_transition},
    };
    const QString lowered = text.toLower();
    if (lowered.isEmpty()) return C::none;
    return kByName.value(lowered, C::unknown);
}


RelayRetryDecision RelayRetryPolicy::decide(std::int32_t attempt, RelayErrorCategory category) const {
    if (!unlimited && attempt >= max_attempts) return {false, 0, QStringLiteral("retry_exhausted")};
    if (!is_retryable_error_category(category)) return {false, 0, QStringLiteral("non_retryable_error")};
    const double x = std::pow(multiplier, std::max(attempt, 0)) * static_cast<double>(base_delay_ms);
    std::int64_t base = max_delay_ms;
    if (std::isfinite(x) && x < static_cast<double>(max_delay_ms)) {
        // Truncated, not rounded: 250 * 1.7^2 = 722.49... gives 722.
        base = std::max<std::int64_t>(base_delay_ms, static_cast<std::int64_t>(x));
    }
    const std::int64_t jitter = jitter_ms > 0 ? QRandomGenerator::global()->bounded(jitter_ms) : 0;
    const std::int64_t delay = std::min<std::int64_t>(base + jitter, max_delay_ms);
    return {true, static_cast<std::int32_t>(delay), QStringLiteral("retry_transient_error")};
}

QString relay_file_validation_status_name(RelayFileValidationStatus status) {
    switch (status) {
    case RelayFileValidationStatus::valid: return QStringLiteral("valid");
    case RelayFileValidationStatus::missing: return QStringLiteral("missing");
    case RelayFileValidationStatus::size_changed: return QStringLiteral("size_changed");
    case RelayFileValidationStatus::modified_time_changed: return QStringLiteral("modified_time_changed");
    }
    return QStringLiteral("unknown");
}

QString relay_local_file_display_name(const QString& local_path) {
    QString path = local_path;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("Selected file") : name;
}

QString relay_partial_path(const QString& target_path, const QString& transfer_id, const QString& partial_dir) {
    if (target_path.isEmpty()) return {};
    const QFileInfo target(target_path);
    QString name = target.fileName();
    if (name.isEmpty()) name = QStringLiteral("download");
    const QByteArray digest =
        crypto::sha256(transfer_id.toUtf8() + '\n' + target.absoluteFilePath().toUtf8());
    if (digest.size() != 32) return {};
    const QString hash = QString::fromLatin1(digest.toHex().left(16));
    if (!partial_dir.isEmpty()) {
        return QDir(partial_dir).filePath(QStringLiteral("%1.zvrelay-%2.part").arg(name, hash));
    }
    return target.dir().filePath(QStringLiteral(".%1.zvrelay-%2.part").arg(name, hash));
}

namespace {

constexpr std::int64_t kActivityMaxMs = 31536000000; // one year
constexpr std::int64_t kActivityShowAfterIdleMs = 10000;

struct ActivityPhase {
    const char* phase;
    const char* text;
};

// In the order the reader knows them; retry_wait builds its text from the retry time.
constexpr std::array<ActivityPhase, 15> kActivityPhases = {{
    {"queued", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for a transfer slot")},
    {"preparing", QT_TRANSLATE_NOOP("CloudTransferActivity", "Preparing file data")},
    {"authorizing", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for transfer access")},
    {"uploading", QT_TRANSLATE_NOOP("CloudTransferActivity", "Upload request still in progress")},
    {"verifying", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for cloud verification")},
    {"recording_progress", QT_TRANSLATE_NOOP("CloudTransferActivity", "Saving transfer progress")},
    {"downloading", QT_TRANSLATE_NOOP("CloudTransferActivity", "Download request still in progress")},
    {"saving", QT_TRANSLATE_NOOP("CloudTransferActivity", "Saving files")},
    {"waiting_for_data", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for more uploaded data")},
    {"waiting_for_transfer_memory", QT_TRANSLATE_NOOP("CloudTransferActivity", "Waiting for transfer memory")},
    {"finalizing_upload", QT_TRANSLATE_NOOP("CloudTransferActivity", "Finalizing upload")},
    {"confirming_download", QT_TRANSLATE_NOOP("CloudTransferActivity", "Confirming download")},
    {"renewing_upload_access", QT_TRANSLATE_NOOP("CloudTransferActivity", "Renewing upload access")},
    {"renewing_download_access", QT_TRANSLATE_NOOP("CloudTransferActivity", "Renewing download access")},
    {"retry_wait", nullptr},
}};

const ActivityPhase* find_phase(const QString& phase) {
    for (const ActivityPhase& entry : kActivityPhases) {
        if (phase == QLatin1String(entry.phase)) return &entry;
    }
    return nullptr;
}

std::int32_t json_int32_or_zero(const QJsonValue& value) {
    const auto number = relay_json_integer(value);
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(*number);
}

int activity_rank(const CloudTransferActivity& activity) {
    if (activity.phase == QLatin1String("retry_wait")) return 3;
    if (activity.phase.startsWith(QLatin1String("renewing_"))) return 2;
    return cloud_transfer_activity_message(activity).isEmpty() ? 0 : 1;
}

} // namespace

std::optional<std::int64_t> relay_json_integer(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

QJsonObject cloud_transfer_activity_to_json(const CloudTransferActivity& a) {
    if (a.phase.isEmpty()) return {};
    return QJsonObject{
        {"phase", a.phase},
        {"elapsed_ms", static_cast<qint64>(a.elapsed_ms)},
        {"progress_idle_ms", static_cast<qint64>(a.progress_idle_ms)},
        {"retry_after_ms", static_cast<qint64>(a.retry_after_ms)},
        {"reason", a.reason},
        {"affected_files", a.affected_files},
        {"active_files", a.active_files},
    };
}

CloudTransferActivity cloud_transfer_activity_from_json(const QJsonObject& object) {
    CloudTransferActivity a;
    const QString phase = object.value(QLatin1String("phase")).toString();
    if (find_phase(phase) == nullptr) return a;
    a.phase = phase;
    a.elapsed_ms = std::clamp<std::int64_t>(relay_json_integer(object.value(QLatin1String("elapsed_ms"))).value_or(0), 0,
                                            kActivityMaxMs);
    a.progress_idle_ms = std::clamp<std::int64_t>(
        relay_json_integer(object.value(QLatin1String("progress_idle_ms"))).value_or(0), 0, kActivityMaxMs);
    a.retry_after_ms = std::clamp<std::int64_t>(
        relay_json_integer(object.value(QLatin1String("retry_after_ms"))).value_or(-1), -1, kActivityMaxMs);
    a.reason = object.value(QLatin1String("reason")).toString();
    a.affected_files = std::max(0, json_int32_or_zero(object.value(QLatin1String("affected_files"))));
    a.active_files = std::max(0, json_int32_or_zero(object.value(QLatin1String("active_files"))));
    return a;
}

QString cloud_transfer_activity_message(const CloudTransferActivity& a) {
    if (a.phase.isEmpty()) return {};
    const bool renewing = a.phase == QLatin1String("renewing_upload_access") ||
                          a.phase == QLatin1String("renewing_download_access");
    const bool retry_wait = a.phase == QLatin1String("retry_wait");
    if (!renewing && !retry_wait && a.phase != QLatin1String("waiting_for_transfer_memory") &&
        a.affected_files == 0 && a.progress_idle_ms < kActivityShowAfterIdleMs) {
        return {};
    }
    QString text;
    if (retry_wait) {
        const QString retry = a.retry_after_ms >= 1
                                  ? CloudTransferActivity::tr("Retrying automatically in %1s")
                                        .arg(QString::number((a.retry_after_ms + 999) / 1000))
                                  : CloudTransferActivity::tr("Retrying automatically");
        if (a.reason == QLatin1String("timeout")) {
            text = CloudTransferActivity::tr("The request timed out. %1").arg(retry);
        } else if (a.reason == QLatin1String("expired_access")) {
            text = CloudTransferActivity::tr("Renewing transfer access. %1").arg(retry);
        } else if (a.reason == QLatin1String("service_unavailable")) {
            text = CloudTransferActivity::tr("The service is temporarily unavailable. %1").arg(retry);
        } else {
            text = retry;
        }
    } else {
        const ActivityPhase* phase = find_phase(a.phase);
        if (phase == nullptr || phase->text == nullptr) return {};
        text = CloudTransferActivity::tr(phase->text);
        if (a.elapsed_ms >= 1000) {
            text = CloudTransferActivity::tr("%1 \xC2\xB7 %2s").arg(text, QString::number(a.elapsed_ms / 1000));
        }
    }
    if (a.active_files >= 2 && a.affected_files >= 1) {
        text = CloudTransferActivity::tr("%1 of %2 active files: %3")
                   .arg(QString::number(a.affected_files), QString::number(a.active_files), text);
    }
    return text;
}

CloudTransferActivity aggregate_cloud_transfer_activity(const QList<CloudTransferActivity>& activities,
                                                        std::int64_t progress_idle_ms) {
    CloudTransferActivity chosen;
    int best_rank = -1;
    for (const CloudTransferActivity& entry : activities) {
        if (entry.phase.isEmpty()) continue;
        const int rank = activity_rank(entry);
        if (rank > best_rank || (rank == best_rank && entry.progress_idle_ms > chosen.progress_idle_ms)) {
            chosen = entry;
            best_rank = rank;
        }
    }
    chosen.active_files = static_cast<std::int32_t>(activities.size());
    std::int32_t affected = 0;
    for (const CloudTransferActivity& entry : activities) {
        if (entry.phase == chosen.phase && entry.reason == chosen.reason &&
            !cloud_transfer_activity_message(entry).isEmpty()) {
            affected += 1;
        }
    }
    chosen.affected_files = affected;
    chosen.progress_idle_ms = progress_idle_ms;
    return chosen;
}

std::int64_t relay_json_int64(const QJsonValue& value, std::int64_t default_value) {
    if (value.isString()) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : default_value;
    }
    if (value.isDouble()) {
        const double number = std::trunc(value.toDouble());
        if (!std::isfinite(number)) return default_value;
        if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(number);
    }
    return default_value;
}

QJsonObject relay_file_snapshot_to_json(const RelayFileSnapshot& file) {
    QJsonObject object{
        {"local_path", file.local_path},
        {"display_name", file.display_name},
        {"size", QString::number(file.size)},
        {"last_modified_ms", QString::number(file.last_modified_ms)},
        {"source_identity_json", file.source_identity_json},
    };
    if (!file.source_id.isEmpty()) object.insert(QLatin1String("source_id"), file.source_id);
    return object;
}

RelayFileSnapshot relay_file_snapshot_from_json(const QJsonObject& object) {
    RelayFileSnapshot file;
    file.local_path = object.value(QLatin1String("local_path")).toString();
    file.display_name = object.value(QLatin1String("display_name")).toString();
    file.size = relay_json_int64(object.value(QLatin1String("size")), 0);
    file.last_modified_ms = relay_json_int64(object.value(QLatin1String("last_modified_ms")), 0);
    file.source_identity_json = object.value(QLatin1String("source_identity_json")).toString();
    file.source_id = object.value(QLatin1String("source_id")).toString();
    return file;
}

QJsonArray relay_file_snapshots_to_json(const QList<RelayFileSnapshot>& files) {
    QJsonArray array;
    for (const RelayFileSnapshot& file : files) array.append(relay_file_snapshot_to_json(file));
    return array;
}

QList<RelayFileSnapshot> relay_file_snapshots_from_json(const QJsonArray& array) {
    QList<RelayFileSnapshot> files;
    for (const QJsonValue& value : array) {
        RelayFileSnapshot file = relay_file_snapshot_from_json(value.toObject());
        if (file.local_path.isEmpty() && file.display_name.isEmpty() && file.source_id.isEmpty()) continue;
        files.append(std::move(file));
    }
    return files;
}

std::int64_t relay_file_snapshots_total_size(const QList<RelayFileSnapshot>& files) {
    std::int64_t total = 0;
    for (const RelayFileSnapshot& file : files) {
        if (file.size > 0) total += file.size;
    }
    return total;
}

QJsonObject relay_resume_metadata_to_json(const RelayResumeMetadata& m) {
    // A single-file link's fragment carries its key, which never goes to disk in this record.
    const bool single_link = QUrlQuery(m.share_url.fragment()).hasQueryItem(QStringLiteral("single"));
    QJsonObject object{
        {"schema_version", m.schema_version},
        {"transfer_id", m.transfer_id},
        {"workspace_id", m.workspace_id.isEmpty() ? QStringLiteral("private") : m.workspace_id},
        {"history_file_name", m.history_file_name},
        {"transfer_url", m.transfer_url.toString()},
        {"relay_http_route", m.relay_http_route.toString()},
        {"share_url", single_link ? QString() : m.share_url.toString()},
        {"share_expires_at", QString::number(m.share_expires_at)},
        {"relay_session_token_ref", m.relay_session_token_ref},
        {"relay_token_expires_at", QString::number(m.relay_token_expires_at)},
        {"relay_vertical", m.relay_vertical},
        {"relay_admission_mode", m.relay_admission_mode},
        {"peer_client_kind", m.peer_client_kind},
        {"peer_durable_restart_resume", m.peer_durable_restart_resume},
        {"chunk_size", QString::number(m.chunk_size)},
        {"staked_offset", QString::number(m.staked_offset)},
        {"encrypted_staked_chunk_index", QString::number(m.encrypted_staked_chunk_index)},
        {"encryption_profile", m.encryption_profile},
        {"encryption_attempt_id", m.encryption_attempt_id},
        {"encrypted_next_frame_index", QString::number(m.encrypted_next_frame_index)},
        {"checkpoint_tag", m.checkpoint_tag},
        {"profile_tag", m.profile_tag},
        {"client_encryption_format", m.client_encryption_format},
        {"resume_eligible", m.resume_eligible},
        {"last_error_category", relay_error_category_name(m.last_error_category)},
        {"file", relay_file_snapshot_to_json(m.file)},
        {"partial_path", m.partial_path},
    };
    if (m.upload_init_accepted) object.insert(QLatin1String("upload_init_accepted"), *m.upload_init_accepted);
    return object;
}

std::optional<RelayResumeMetadata> relay_resume_metadata_from_json(const QJsonObject& object) {
    const auto text = [&](const char* key) { return object.value(QLatin1String(key)).toString(); };
    const auto count = [&](const char* key, std::int64_t default_value) {
        return relay_json_int64(object.value(QLatin1String(key)), default_value);
    };
    const auto url = [&](const char* key) { return QUrl(text(key), QUrl::TolerantMode); };

    const QJsonValue schema = object.value(QLatin1String("schema_version"));
    if (!schema.isDouble() || schema.toDouble() != 1.0) return std::nullopt;
    RelayResumeMetadata m;
    m.transfer_id = text("transfer_id");
    if (m.transfer_id.isEmpty()) return std::nullopt;
    m.workspace_id = text("workspace_id").trimmed();
    if (m.workspace_id.isEmpty()) m.workspace_id = QStringLiteral("private");
    m.history_file_name = text("history_file_name");
    m.transfer_url = url("transfer_url");
    m.relay_http_route = url("relay_http_route");
    m.share_url = url("share_url");
    m.share_expires_at = count("share_expires_at", 0);
    m.relay_session_token_ref = text("relay_session_token_ref");
    m.relay_token_expires_at = count("relay_token_expires_at", 0);
    m.relay_vertical = text("relay_vertical");
    m.relay_admission_mode = text("relay_admission_mode");
    m.peer_client_kind = text("peer_client_kind");
    m.peer_durable_restart_resume = object.value(QLatin1String("peer_durable_restart_resume")).toBool(false);
    m.chunk_size = count("chunk_size", kRelayDefaultChunkSizeBytes);
    m.staked_offset = count("staked_offset", 0);
    m.encrypted_staked_chunk_index = count("encrypted_staked_chunk_index", 0);
    m.encryption_profile = text("encryption_profile");
    m.encryption_attempt_id = text("encryption_attempt_id");
    m.encrypted_next_frame_index = count("encrypted_next_frame_index", 0);
    m.checkpoint_tag = text("checkpoint_tag");
    m.profile_tag = text("profile_tag");
    m.client_encryption_format = text("client_encryption_format");
    m.resume_eligible = object.value(QLatin1String("resume_eligible")).toBool(false);
    m.last_error_category = parse_relay_error_category(text("last_error_category"));
    m.file = relay_file_snapshot_from_json(object.value(QLatin1String("file")).toObject());
    m.partial_path = text("partial_path");
    m.single_link_locator = text("single_link_locator");
    m.single_link_transfer_id = text("single_link_transfer_id");
    m.single_link_revision = count("single_link_revision", 0);
    const QJsonValue accepted = object.value(QLatin1String("upload_init_accepted"));
    if (accepted.isUndefined()) {
        m.upload_init_accepted.reset();
    } else if (!accepted.isBool()) {
        return std::nullopt;
    } else {
        m.upload_init_accepted = accepted.toBool();
    }
    return m;
}

} // namespace zorvan::desktop::relay
