#include "native_relay/cloud_relay_queue_state.h"

#include "native_relay/cloud_transfer_protocol.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace zorvan::native {
namespace {

using desktop::DesktopTransferQueueDirection;
using desktop::DesktopTransferQueueProduct;
using desktop::DesktopTransferQueueRecord;
using desktop::DesktopTransferQueueState;
using desktop::relay::RelayTransferDirection;

bool fail(QString* error, const char* message) {
    if (error) *error = QString::fromLatin1(message);
    return false;
}

bool flag(const QJsonObject& payload, const char* key) {
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QString text(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QJsonObject payload_of(const DesktopTransferQueueRecord& record) {
    return QJsonDocument::fromJson(record.payload_json.toUtf8()).object();
}

bool is_relay(const DesktopTransferQueueRecord& record, DesktopTransferQueueDirection direction) {
    return record.product == DesktopTransferQueueProduct::relay && record.direction == direction;
}

bool is_relay_send(const DesktopTransferQueueRecord& record) {
    return is_relay(record, DesktopTransferQueueDirection::send);
}

bool is_relay_receive(const DesktopTransferQueueRecord& record) {
    return is_relay(record, DesktopTransferQueueDirection::receive);
}

bool receive_parent_work_pending(const QJsonObject& payload) {
    return flag(payload, "cloud_cleanup_pending") || flag(payload, "cloud_receive_release_pending");
}

bool is_decimal_digits(const QString& value) {
    if (value.isEmpty()) return false;
    for (const QChar c : value) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

std::int64_t cursor_value(const QJsonValue& value) {
    if (value.isDouble()) return value.toInteger(0);
    if (value.isString() && is_decimal_digits(value.toString())) {
        bool ok = false;
        const qlonglong parsed = value.toString().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

QUrl origin_value(const QJsonObject& object, const char* key) {
    return QUrl(text(object, key), QUrl::TolerantMode);
}

QString origin_text(const QUrl& url) { return url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded); }

bool valid_geometry(std::int64_t logical_size, std::int64_t frames_per_segment) {
    if (logical_size < 0 || frames_per_segment <= 0) return false;
    const std::uint64_t p = static_cast<std::uint64_t>(frames_per_segment);
    if (p != 1 && p != 4 && p != 8 && p != 16 && p != 32) return false;
    return cloud_segment_geometry(static_cast<std::uint64_t>(logical_size), p).valid;
}

bool complete(const CloudQueueState& s) {
    if (!is_canonical_uuid_text(s.transfer_id) || !is_canonical_uuid_text(s.file_id)) return false;
    if (s.owner_identity.isEmpty() || s.secret_ref.isEmpty() || s.logical_size < 0 || s.generation == 0 ||
        s.attempt == 0) {
        return false;
    }
    if (!valid_geometry(s.logical_size, s.frames_per_segment)) return false;
    // The same origin rule as the checkpoint's: https, or http on loopback for the stand-in service.
    if (!valid_checkpoint_origin(s.api_origin) || !valid_checkpoint_origin(s.edge_origin)) return false;
    if (s.direction == RelayTransferDirection::send) return !s.source_identity.isEmpty();
    return !s.partial_path.isEmpty() && !s.output_path.isEmpty() && s.partial_path != s.output_path &&
           s.partial_path == clean_absolute_path(s.partial_path) && s.output_path == clean_absolute_path(s.output_path);
}

bool same_transfer_file(const CloudCheckpoint& a, const CloudCheckpoint& b) {
    return a.version == b.version && a.direction == b.direction && a.transfer_id == b.transfer_id &&
           a.file_id == b.file_id && a.owner_identity == b.owner_identity && a.secret_ref == b.secret_ref &&
           a.generation == b.generation && a.attempt == b.attempt && a.frames_per_segment == b.frames_per_segment &&
           a.file_ordinal == b.file_ordinal && a.logical_size == b.logical_size &&
           a.source_identity == b.source_identity && a.partial_path == b.partial_path &&
           a.output_path == b.output_path && a.api_origin == b.api_origin && a.edge_origin == b.edge_origin &&
           (a.recipient_destination_identity.isEmpty() ||
            a.recipient_destination_identity == b.recipient_destination_identity);
}

}  // namespace

bool is_cloud_backed_metadata(const QJsonObject& payload) {
    const QJsonValue mode = payload.value(QLatin1String("transport_mode"));
    return mode.isString() && mode.toString() == QLatin1String(kCloudTransport);
}

bool is_cloud_parent_metadata(const QJsonObject& payload) {
    return flag(payload, "cloud_parent_draft") || flag(payload, "cloud_recipient_parent");
}

std::optional<CloudQueueState> parse_cloud_queue_state(const QJsonObject& payload, RelayTransferDirection direction,
                                                       QString* error) {
    if (!is_cloud_backed_metadata(payload)) return std::nullopt;
    const QJsonObject cloud = payload.value(QLatin1String("cloud")).toObject();
    CloudQueueState state;
    state.checkpoint_version =
        cloud.value(QLatin1String("checkpoint_version")).toInt(kCloudQueueDefaultCheckpointVersion);
    if (!(state.checkpoint_version == kCloudQueueDefaultCheckpointVersion ||
          (state.checkpoint_version == kCloudQueueBackgroundUploadVersion &&
           direction == RelayTransferDirection::send))) {
        fail(error, kCloudQueueModeUnsupported);
        return std::nullopt;
    }
    state.direction = direction;
    state.transfer_id = text(cloud, "transfer_id");
    state.file_id = text(cloud, "file_id");
    state.owner_identity = text(cloud, "owner_identity");
    state.funding = text(payload, "funding");
    state.secret_ref = text(cloud, "secret_ref");
    state.source_identity = text(cloud, "source_identity");
    state.partial_path = text(cloud, "partial_path");
    state.output_path = text(cloud, "output_path");
    bool size_parsed = false;
    const qlonglong size = text(cloud, "logical_size").toLongLong(&size_parsed, 10);
    if (size_parsed) state.logical_size = size;
    state.generation = cloud.value(QLatin1String("generation")).toInteger(0);
    state.attempt = cloud.value(QLatin1String("attempt")).toInteger(0);
    state.frames_per_segment = cloud.value(QLatin1String("frames_per_segment")).toInteger(0);
    state.file_ordinal = cloud.value(QLatin1String("file_ordinal")).toInteger(0);
    state.next_committed_segment = cloud.value(QLatin1String("next_committed_segment")).toInteger(0);
    state.server_availability_cursor = cursor_value(cloud.value(QLatin1String("server_availability_cursor")));
    state.commitment_chain = text(cloud, "commitment_chain");
    state.recipient_prefix_sha512 = text(cloud, "recipient_prefix_sha512");
    state.recipient_destination_identity = text(cloud, "recipient_destination_identity");
    state.api_origin = origin_value(cloud, "api_origin");
    state.edge_origin = origin_value(cloud, "edge_origin");
    if (!size_parsed || !complete(state)) {
        fail(error, kCloudQueueIncomplete);
        return std::nullopt;
    }
    return state;
}

QJsonObject serialize_cloud_queue_state(const CloudQueueState& s) {
    QJsonObject cloud{
        {QStringLiteral("transfer_id"), s.transfer_id},
        {QStringLiteral("file_id"), s.file_id},
        {QStringLiteral("owner_identity"), s.owner_identity},
        {QStringLiteral("secret_ref"), s.secret_ref},
        {QStringLiteral("source_identity"), s.source_identity},
        {QStringLiteral("partial_path"), s.partial_path},
        {QStringLiteral("output_path"), s.output_path},
        {QStringLiteral("logical_size"), QString::number(s.logical_size)},
        {QStringLiteral("generation"), static_cast<qint64>(s.generation)},
        {QStringLiteral("attempt"), static_cast<qint64>(s.attempt)},
        {QStringLiteral("frames_per_segment"), static_cast<qint64>(s.frames_per_segment)},
        {QStringLiteral("file_ordinal"), static_cast<qint64>(s.file_ordinal)},
        {QStringLiteral("next_committed_segment"), static_cast<qint64>(s.next_committed_segment)},
        {QStringLiteral("server_availability_cursor"), QString::number(s.server_availability_cursor)},
        {QStringLiteral("commitment_chain"), s.commitment_chain},
        {QStringLiteral("recipient_prefix_sha512"), s.recipient_prefix_sha512},
        {QStringLiteral("recipient_destination_identity"), s.recipient_destination_identity},
        {QStringLiteral("api_origin"), origin_text(s.api_origin)},
        {QStringLiteral("edge_origin"), origin_text(s.edge_origin)},
    };
    if (s.checkpoint_version != kCloudQueueDefaultCheckpointVersion) {
        cloud.insert(QStringLiteral("checkpoint_version"), s.checkpoint_version);
    }
    return QJsonObject{{QStringLiteral("transport_mode"), QString::fromLatin1(kCloudTransport)},
                       {QStringLiteral("funding"), s.funding},
                       {QStringLiteral("cloud"), cloud}};
}

std::optional<CloudCheckpoint> cloud_checkpoint_from_queue_state(const CloudQueueState& s, QString* error) {
    // The checkpoint counts these unsigned: a negative stored value would wrap into a huge valid-looking one.
    for (const std::int64_t value : {s.generation, s.attempt, s.frames_per_segment, s.file_ordinal,
                                     s.next_committed_segment}) {
        if (value < 0) {
            fail(error, kCloudCheckpointInvalid);
            return std::nullopt;
        }
    }
    CloudCheckpoint c;
    c.version = s.checkpoint_version;
    c.direction = s.direction;
    c.transfer_id = s.transfer_id;
    c.file_id = s.file_id;
    c.owner_identity = s.owner_identity;
    c.source_identity = s.source_identity;
    c.partial_path = s.partial_path;
    c.output_path = s.output_path;
    c.secret_ref = s.secret_ref;
    c.recipient_destination_identity = s.recipient_destination_identity;
    c.generation = static_cast<std::uint64_t>(s.generation);
    c.attempt = static_cast<std::uint64_t>(s.attempt);
    c.frames_per_segment = static_cast<std::uint64_t>(s.frames_per_segment);
    c.file_ordinal = static_cast<std::uint64_t>(s.file_ordinal);
    c.next_committed_segment = static_cast<std::uint64_t>(s.next_committed_segment);
    c.logical_size = s.logical_size;
    c.server_availability_cursor = s.server_availability_cursor;
    c.commitment_chain = s.commitment_chain.isEmpty() ? zero_commitment_chain() : s.commitment_chain;
    c.recipient_prefix_sha512 = s.recipient_prefix_sha512;
    c.api_origin = s.api_origin;
    c.edge_origin = s.edge_origin;
    if (!validate_cloud_checkpoint(c, error)) return std::nullopt;
    return c;
}

bool cloud_queue_credentials_match(const CloudQueueState& state, const CloudCheckpointSecret& secret, QString* error) {
    const bool match = secret.version == state.checkpoint_version && secret.transfer_id == state.transfer_id &&
                       secret.file_id == state.file_id && secret.owner_identity == state.owner_identity &&
                       secret.job_key.size() == kCloudKeyBytes && !secret.link.isEmpty() &&
                       (state.direction != RelayTransferDirection::receive ||
                        !secret.receiving_session_bearer.isEmpty());
    return match || fail(error, kCloudQueueCredentialsMismatch);
}

bool restore_cloud_checkpoint_from_queue(NativeSecureStore* store, const CloudQueueState& state,
                                         const CloudCheckpointSecret& secret, CloudCheckpointContextUpdater updater,
                                         QString* error) {
    if (!cloud_queue_credentials_match(state, secret, error)) return false;
    const std::optional<CloudCheckpoint> checkpoint = cloud_checkpoint_from_queue_state(state, error);
    if (!checkpoint) return false;
    return update_cloud_checkpoint_context(store, *checkpoint, secret, updater, error);
}

std::optional<CloudQueueState> apply_checkpoint_to_queue_state(CloudQueueState state, const CloudCheckpoint& checkpoint,
                                                               QString* error) {
    const std::optional<CloudCheckpoint> current = cloud_checkpoint_from_queue_state(state, nullptr);
    if (!current || !same_transfer_file(*current, checkpoint) || !validate_cloud_checkpoint(checkpoint, nullptr)) {
        fail(error, kCloudQueueCheckpointMismatch);
        return std::nullopt;
    }
    state.source_identity = checkpoint.source_identity;
    state.partial_path = checkpoint.partial_path;
    state.next_committed_segment = static_cast<std::int64_t>(checkpoint.next_committed_segment);
    state.server_availability_cursor = checkpoint.server_availability_cursor;
    state.commitment_chain = checkpoint.commitment_chain;
    state.recipient_prefix_sha512 = checkpoint.recipient_prefix_sha512;
    state.recipient_destination_identity = checkpoint.recipient_destination_identity;
    return state;
}

bool cloud_record_retained(const DesktopTransferQueueRecord& record, const QList<DesktopTransferQueueRecord>& records) {
    const QJsonObject payload = payload_of(record);
    if (is_relay_send(record) && flag(payload, "cloud_parent_draft")) return flag(payload, "cloud_revoke_pending");
    if (is_relay_receive(record) && flag(payload, "cloud_recipient_parent")) {
        return receive_parent_work_pending(payload);
    }
    if (!is_cloud_backed_metadata(payload) || is_cloud_parent_metadata(payload)) return false;

    // A child: kept while its parent is unknown, inconsistent or not finished, so the family stays whole.
    if (record.product != DesktopTransferQueueProduct::relay) return true;
    const QString parent_id = text(payload, "cloud_parent_transfer_id");
    if (parent_id.isEmpty() || parent_id != record.batch_id) return true;
    const bool receive = record.direction == DesktopTransferQueueDirection::receive;
    const QString parent_queue_id =
        (receive ? QStringLiteral("relay:cloud-receive-parent:%1") : QStringLiteral("relay:cloud-parent:%1"))
            .arg(parent_id);
    const DesktopTransferQueueRecord* parent = nullptr;
    for (const DesktopTransferQueueRecord& candidate : records) {
        if (candidate.queue_id == parent_queue_id) {
            parent = &candidate;
            break;
        }
    }
    if (!parent) return true;
    if (parent->product != record.product || parent->direction != record.direction) return true;
    if (parent->transfer_id != parent_id || parent->batch_id != parent_id) return true;
    const QJsonObject parent_payload = payload_of(*parent);
    if (!flag(parent_payload, receive ? "cloud_recipient_parent" : "cloud_parent_draft")) return true;
    if (receive && receive_parent_work_pending(parent_payload)) return true;
    return parent->state != DesktopTransferQueueState::completed && parent->state != DesktopTransferQueueState::cancelled;
}

bool failed_cloud_send_clearable(const DesktopTransferQueueRecord& record,
                                 const QList<DesktopTransferQueueRecord>& records) {
    if (!is_relay_send(record)) return false;
    const QJsonObject payload = payload_of(record);
    const QString parent_id =
        flag(payload, "cloud_parent_draft") ? record.transfer_id : text(payload, "cloud_parent_transfer_id");
    const DesktopTransferQueueRecord* parent = nullptr;
    for (const DesktopTransferQueueRecord& candidate : records) {
        if (candidate.transfer_id == parent_id && candidate.direction == record.direction &&
            candidate.workspace_id == record.workspace_id && flag(payload_of(candidate), "cloud_parent_draft")) {
            parent = &candidate;
            break;
        }
    }
    if (!parent || parent->state != DesktopTransferQueueState::failed || cloud_record_retained(*parent, records)) {
        return false;
    }
    for (const DesktopTransferQueueRecord& member : records) {
        if (member.direction != parent->direction || member.workspace_id != parent->workspace_id ||
            text(payload_of(member), "cloud_parent_transfer_id") != parent_id) {
            continue;
        }
        if (member.state != DesktopTransferQueueState::completed && member.state != DesktopTransferQueueState::failed &&
            member.state != DesktopTransferQueueState::cancelled) {
            return false;
        }
    }
    return true;
}

std::optional<DesktopTransferQueueRecord> retained_queue_record(const DesktopTransferQueueRecord& record,
                                                                const QList<DesktopTransferQueueRecord>& records) {
    if (cloud_record_retained(record, records)) {
        DesktopTransferQueueRecord kept = record;
        kept.activity_cleared = true;
        return kept;
    }
    return history_only_queue_record(record);
}

std::optional<DesktopTransferQueueRecord> history_only_queue_record(const DesktopTransferQueueRecord& record) {
    QJsonObject payload = payload_of(record);
    if (!is_relay_send(record) || !flag(payload, "cloud_parent_draft") || !flag(payload, "cloud_admitted") ||
        record.secret_ref.isEmpty()) {
        return std::nullopt;
    }
    payload.insert(QStringLiteral("history_only"), true);
    DesktopTransferQueueRecord kept = record;
    kept.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return kept;
}

}  // namespace zorvan::native
