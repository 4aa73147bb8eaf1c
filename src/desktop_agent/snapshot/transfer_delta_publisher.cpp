#include "desktop_agent/snapshot/transfer_delta_publisher.h"

#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include <utility>
#include <vector>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr char kQueueChangedEvent[] = "agent.transferQueueChanged";
constexpr char kRelayTransfersChangedEvent[] = "agent.relayTransfersChanged";
constexpr char kVaultTransfersChangedEvent[] = "agent.vaultTransfersChanged";

// A row that only remains as history has no live relay transfer any more.
bool is_history_only(const DesktopTransferQueueRecord& record) {
    if (record.activity_cleared) return true;
    const QJsonDocument payload = QJsonDocument::fromJson(record.payload_json.toUtf8());
    return payload.isObject() && payload.object().value(QStringLiteral("history_only")).toBool(false);
}

QJsonArray queue_records_json(const QHash<QString, DesktopTransferQueueRecord>& records) {
    QJsonArray array;
    for (const DesktopTransferQueueRecord& record : records) array.append(transfer_queue_record_to_json(record));
    return array;
}

struct PendingEvent {
    const char* name;
    std::int64_t sequence;
    QJsonObject payload;
};

} // namespace

QString relay_delta_key(const relay::RelayTransferSnapshot& snapshot) {
    if (!snapshot.queue_id.isEmpty()) return snapshot.queue_id;
    if (snapshot.transfer_id.isEmpty()) return {};
    const QString prefix = snapshot.direction == relay::RelayTransferDirection::receive ? QStringLiteral("receive:")
                                                                                        : QStringLiteral("send:");
    return prefix + snapshot.transfer_id;
}

struct AgentTransferDeltaPublisher::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies d) : deps(std::move(d)) {}

    void withdraw_relay_transfer(const QString& key) {
        pending_relay_transfers.remove(key);
        removed_relay_transfer_ids.insert(key);
        published_relay_json.remove(key);
    }

    void schedule_flush() {
        if (flush_scheduled) return;
        flush_scheduled = true;
        QTimer::singleShot(deps.coalescing_delay_ms, deps.context, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->flush_scheduled = false;
                self->flush();
            }
        });
    }

    void flush() {
        std::vector<PendingEvent> events;
        if (!pending_relay_queue_records.isEmpty() || !pending_vault_queue_records.isEmpty() ||
            !removed_relay_queue_ids.isEmpty() || !removed_vault_queue_ids.isEmpty()) {
            const std::int64_t sequence = deps.snapshots->next_sequence();
            QJsonArray removed;
            for (const QString& id : std::as_const(removed_relay_queue_ids)) removed.append(id);
            for (const QString& id : std::as_const(removed_vault_queue_ids)) removed.append(id);
            const QJsonObject payload{
                {"sequence", static_cast<qint64>(sequence)},
                {"reset", false},
                {"relay_records", queue_records_json(pending_relay_queue_records)},
                {"vault_records", queue_records_json(pending_vault_queue_records)},
                {"removed_queue_ids", removed},
                {"relay_count", static_cast<std::int32_t>(deps.relay_state().records.size())},
                {"vault_count", static_cast<std::int32_t>(deps.vault_state->queue.size())},
            };
            pending_relay_queue_records.clear();
            pending_vault_queue_records.clear();
            removed_relay_queue_ids.clear();
            removed_vault_queue_ids.clear();
            events.push_back({kQueueChangedEvent, sequence, payload});
        }
        if (!pending_relay_transfers.isEmpty() || !removed_relay_transfer_ids.isEmpty()) {
            std::int32_t active = 0;
            std::int32_t completed = 0;
            std::int32_t failed = 0;
            const AgentRelayState& relay_state = deps.relay_state();
            for (const relay::RelayTransferSnapshot& transfer : relay_state.transfers) {
                switch (transfer.state) {
                case relay::RelayTransferState::completed: ++completed; break;
                case relay::RelayTransferState::failed: ++failed; break;
                case relay::RelayTransferState::cancelled:
                case relay::RelayTransferState::paused: break;
                default: ++active; break;
                }
            }
            const std::int64_t sequence = deps.snapshots->next_sequence();
            QJsonArray upserts;
            for (const relay::RelayTransferSnapshot& snapshot : std::as_const(pending_relay_transfers)) {
                upserts.append(relay::relay_transfer_snapshot_to_json(snapshot));
            }
            QJsonArray removed;
            for (const QString& key : std::as_const(removed_relay_transfer_ids)) removed.append(key);
            const QJsonObject payload{
                {"sequence", static_cast<qint64>(sequence)},
                {"reset", false},
                {"upserts", upserts},
                {"removed_transfer_ids", removed},
                {"transfer_count", static_cast<std::int32_t>(relay_state.transfers.size())},
                {"active_count", active},
                {"completed_count", completed},
                {"failed_count", failed},
            };
            pending_relay_transfers.clear();
            removed_relay_transfer_ids.clear();
            events.push_back({kRelayTransfersChangedEvent, sequence, payload});
        }
        if (!pending_vault_transfers.isEmpty()) {
            const std::int64_t sequence = deps.snapshots->next_sequence();
            QJsonArray upserts;
            for (const vault::VaultTransferSnapshot& snapshot : std::as_const(pending_vault_transfers)) {
                upserts.append(vault::vault_transfer_snapshot_to_json(snapshot));
            }
            const QJsonObject payload{
                {"sequence", static_cast<qint64>(sequence)},
                {"reset", false},
                {"upserts", upserts},
                {"removed_transfer_ids", QJsonArray()},
            };
            pending_vault_transfers.clear();
            events.push_back({kVaultTransfersChangedEvent, sequence, payload});
        }
        if (events.empty()) return;
        // A peer that asks for the snapshot on receiving an event must find it at least as new.
        deps.snapshots->build_and_cache(events.back().sequence);
        for (const PendingEvent& event : events) {
            deps.server->publish_event(QString::fromLatin1(event.name), event.sequence, event.payload);
        }
    }

    Dependencies deps;
    QHash<QString, vault::VaultTransferSnapshot> pending_vault_transfers;
    QHash<QString, relay::RelayTransferSnapshot> pending_relay_transfers;
    QSet<QString> removed_relay_transfer_ids;
    QHash<QString, QByteArray> published_relay_json;
    QHash<QString, DesktopTransferQueueRecord> pending_relay_queue_records;
    QHash<QString, DesktopTransferQueueRecord> pending_vault_queue_records;
    QSet<QString> removed_relay_queue_ids;
    QSet<QString> removed_vault_queue_ids;
    bool flush_scheduled = false;
};

AgentTransferDeltaPublisher::AgentTransferDeltaPublisher(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

AgentTransferDeltaPublisher::~AgentTransferDeltaPublisher() = default;

void AgentTransferDeltaPublisher::note_relay_queue_record(const DesktopTransferQueueRecord& record) {
    const QString& key = record.queue_id;
    if (key.isEmpty()) return;
    impl_->removed_relay_queue_ids.remove(key);
    impl_->pending_relay_queue_records.insert(key, record);
    if (is_history_only(record)) impl_->withdraw_relay_transfer(key);
    impl_->schedule_flush();
}

void AgentTransferDeltaPublisher::note_relay_queue_record_removed(const QString& queue_id) {
    if (queue_id.isEmpty()) return;
    impl_->pending_relay_queue_records.remove(queue_id);
    impl_->removed_relay_queue_ids.insert(queue_id);
    impl_->withdraw_relay_transfer(queue_id);
    impl_->schedule_flush();
}

void AgentTransferDeltaPublisher::note_relay_transfer(const relay::RelayTransferSnapshot& snapshot) {
    if (snapshot.transfer_id.isEmpty()) return;
    const QString key = relay_delta_key(snapshot);
    const QByteArray json =
        QJsonDocument(relay::relay_transfer_snapshot_to_json(snapshot)).toJson(QJsonDocument::Compact);
    const auto published = impl_->published_relay_json.constFind(key);
    if (published != impl_->published_relay_json.cend() && *published == json &&
        !impl_->removed_relay_transfer_ids.contains(key)) {
        return;
    }
    impl_->published_relay_json.insert(key, json);
    impl_->removed_relay_transfer_ids.remove(key);
    impl_->pending_relay_transfers.insert(key, snapshot);
    impl_->schedule_flush();
}

void AgentTransferDeltaPublisher::note_vault_queue_record(const DesktopTransferQueueRecord& record) {
    if (record.queue_id.isEmpty()) return;
    impl_->removed_vault_queue_ids.remove(record.queue_id);
    impl_->pending_vault_queue_records.insert(record.queue_id, record);
    impl_->schedule_flush();
}

void AgentTransferDeltaPublisher::note_vault_queue_record_removed(const QString& queue_id) {
    if (queue_id.isEmpty()) return;
    impl_->pending_vault_queue_records.remove(queue_id);
    impl_->removed_vault_queue_ids.insert(queue_id);
    impl_->schedule_flush();
}

void AgentTransferDeltaPublisher::note_vault_transfer(const vault::VaultTransferSnapshot& snapshot) {
    if (snapshot.transfer_id.isEmpty()) return;
    impl_->pending_vault_transfers.insert(snapshot.transfer_id, snapshot);
    impl_->schedule_flush();
}

} // namespace zorvan::desktop::agent_detail
