// The transfer delta events as a subscribed IPC peer sees them: a real server on a private
// endpoint, a real client, and a short coalescing window so flushes come quickly.

#include "desktop_agent/snapshot/transfer_delta_publisher.h"
#include "desktop_agent/ipc/control_plane.h"
#include "desktop_agent/ipc/method_registry.h"
#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

constexpr int kDelayMs = 60;
// Long enough for a flush that should not happen to have shown up.
constexpr int kQuietMs = 4 * kDelayMs;
// How long a test waits for events it expects.
constexpr int kEventWaitMs = 10000;

using zorvan::test_support::spin_for;
using zorvan::test_support::wait_until;

QSet<QString> strings(const QJsonValue& value) {
    QSet<QString> set;
    for (const QJsonValue& item : value.toArray()) set.insert(item.toString());
    return set;
}

QSet<QString> field_of(const QJsonValue& array, const char* key) {
    QSet<QString> set;
    for (const QJsonValue& item : array.toArray()) set.insert(item.toObject().value(key).toString());
    return set;
}

DesktopTransferQueueRecord queue_row(const QString& id, DesktopTransferQueueProduct product) {
    DesktopTransferQueueRecord row;
    row.queue_id = id;
    row.product = product;
    return row;
}

relay::RelayTransferSnapshot relay_transfer(const QString& queue_id, const QString& transfer_id,
                                            relay::RelayTransferState state = relay::RelayTransferState::transferring) {
    relay::RelayTransferSnapshot snapshot;
    snapshot.queue_id = queue_id;
    snapshot.transfer_id = transfer_id;
    snapshot.state = state;
    return snapshot;
}

vault::VaultTransferSnapshot vault_transfer(const QString& id, std::int64_t done = 0) {
    vault::VaultTransferSnapshot snapshot;
    snapshot.transfer_id = id;
    snapshot.state = vault::VaultTransferState::uploading;
    snapshot.bytes_done = done;
    return snapshot;
}

class TransferDeltaPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_dir_.isValid());
        previous_runtime_dir_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_dir_.path()));
        uptime_.start();

        const QByteArray secret(32, 'd');
        server_.set_dedicated_mode(true); // as in the agent: the control plane runs on the server's threads
        server_.set_auth_secret(secret);
        endpoint_ = ipc::endpoint_name_for_scope("delta-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
        // The control plane answers the client's identity handshake and its subscription.
        AgentIpcControlPlane::State plane;
        plane.profile_id = "delta";
        plane.endpoint = endpoint_;
        plane.uptime.start();
        plane.snapshot_store = store_;
        plane.methods = agent_ipc_all_methods();
        AgentIpcControlPlane(std::move(plane)).install(server_, *QCoreApplication::instance());
        QString error;
        ASSERT_TRUE(server_.listen(endpoint_, &error)) << error.toStdString();

        client_.set_auth_secret(secret);
        QObject::connect(&client_, &ipc::LocalRpcAsyncClient::event_received, [this](const ipc::RpcEvent& event) {
            events_.push_back(event);
            const auto cached = store_->load();
            cached_at_event_.push_back(cached ? cached->sequence : 0);
        });
        QObject::connect(&client_, &ipc::LocalRpcAsyncClient::request_finished,
                         [this](const ipc::RpcResponse&) { ++answered_; });
        QObject::connect(&client_, &ipc::LocalRpcAsyncClient::transport_error,
                         [this](const QString& error) { transport_errors_ << error; });
        client_.connect_to_endpoint(endpoint_);
        ASSERT_TRUE(wait_until([this] { return client_.is_connected(); }, kEventWaitMs))
            << transport_errors_.join("; ").toStdString();
        // An authenticated request makes the peer one that receives events.
        client_.send_request("agent.subscribe", {});
        ASSERT_TRUE(wait_until([this] { return answered_ > 0; }, kEventWaitMs));

        publisher_ = make_publisher();
    }

    void TearDown() override {
        publisher_.reset();
        client_.stop();
        server_.close();
        if (previous_runtime_dir_.isNull()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR", previous_runtime_dir_);
        }
    }

    std::unique_ptr<AgentTransferDeltaPublisher> make_publisher() {
        AgentTransferDeltaPublisher::Dependencies d;
        d.context = &context_;
        d.server = &server_;
        d.snapshots = &snapshots_;
        d.relay_state = [this]() -> const AgentRelayState& { return relay_state_; };
        d.vault_state = &vault_state_;
        d.coalescing_delay_ms = kDelayMs;
        return std::make_unique<AgentTransferDeltaPublisher>(std::move(d));
    }

    // Waits for `count` events in all and returns them.
    std::vector<ipc::RpcEvent> events(std::size_t count) {
        EXPECT_TRUE(wait_until([&] { return events_.size() >= count; }, kEventWaitMs))
            << "events seen: " << events_.size();
        return events_;
    }

    const ipc::RpcEvent& only_event_named(const QString& name) {
        static const ipc::RpcEvent none;
        for (const ipc::RpcEvent& event : events_) {
            if (event.event == name) return event;
        }
        ADD_FAILURE() << "no " << name.toStdString();
        return none;
    }

    QTemporaryDir runtime_dir_;
    QByteArray previous_runtime_dir_;
    QElapsedTimer uptime_;
    ipc::LocalRpcServer server_;
    QString endpoint_;
    ipc::LocalRpcAsyncClient client_;
    int answered_ = 0;
    QStringList transport_errors_;
    std::vector<ipc::RpcEvent> events_;
    // The cached snapshot's sequence as each event arrived.
    std::vector<std::int64_t> cached_at_event_;

    QObject context_;
    std::atomic<std::int64_t> sequence_{0};
    std::shared_ptr<AgentIpcSnapshotStore> store_ = std::make_shared<AgentIpcSnapshotStore>();
    std::vector<std::int64_t> builds_;
    std::vector<QThread*> build_threads_;
    AgentSnapshotPublisher snapshots_{&sequence_,
                                      &server_,
                                      &context_,
                                      &uptime_,
                                      store_.get(),
                                      [this](std::int64_t number) {
                                          build_threads_.push_back(QThread::currentThread());
                                          builds_.push_back(number);
                                          return QJsonObject{{"sequence", static_cast<qint64>(number)}};
                                      },
                                      kSnapshotPublishMinimumIntervalMs};
    AgentRelayState relay_state_;
    AgentVaultState vault_state_;
    std::unique_ptr<AgentTransferDeltaPublisher> publisher_;
};

TEST_F(TransferDeltaPublisherTest, AFlushPublishesConsecutiveNumbersAfterCachingTheSnapshotUnderTheLast) {
    sequence_ = 4; // earlier snapshots took 1 to 4
    relay_state_.records = {queue_row("relay:a", DesktopTransferQueueProduct::relay),
                            queue_row("relay:b", DesktopTransferQueueProduct::relay)};
    relay_state_.transfers = {relay_transfer("relay:a", "ra"),
                              relay_transfer("relay:b", "rb", relay::RelayTransferState::completed),
                              relay_transfer("", "rc", relay::RelayTransferState::failed),
                              relay_transfer("", "rd", relay::RelayTransferState::paused),
                              relay_transfer("", "re", relay::RelayTransferState::cancelled),
                              relay_transfer("", "rf", relay::RelayTransferState::reconnecting)};
    vault_state_.queue = {queue_row("vault:v1", DesktopTransferQueueProduct::vault)};

    publisher_->note_relay_queue_record(relay_state_.records[0]);
    publisher_->note_relay_transfer(relay_state_.transfers[0]);
    publisher_->note_vault_queue_record(vault_state_.queue[0]);
    publisher_->note_vault_transfer(vault_transfer("v1", 10));
    EXPECT_EQ(sequence_.load(), 4) << "nothing is numbered before the window ends";

    const std::vector<ipc::RpcEvent> seen = events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].event, "agent.transferQueueChanged");
    EXPECT_EQ(seen[1].event, "agent.relayTransfersChanged");
    EXPECT_EQ(seen[2].event, "agent.vaultTransfersChanged");
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].sequence, 5 + static_cast<qint64>(i));
        EXPECT_EQ(seen[i].payload.value("sequence").toInteger(), seen[i].sequence);
        EXPECT_EQ(seen[i].payload.value("reset"), QJsonValue(false));
    }
    EXPECT_EQ(builds_, std::vector<std::int64_t>{7}) << "one build, under the last number";
    EXPECT_EQ(cached_at_event_, (std::vector<std::int64_t>{7, 7, 7})) << "cached before the first event went out";
    ASSERT_NE(store_->load(), nullptr);
    EXPECT_EQ(store_->load()->sequence, 7);

    const QJsonObject queue = seen[0].payload;
    EXPECT_EQ(field_of(queue.value("relay_records"), "queue_id"), QSet<QString>{"relay:a"});
    EXPECT_EQ(field_of(queue.value("vault_records"), "queue_id"), QSet<QString>{"vault:v1"});
    EXPECT_EQ(queue.value("relay_records").toArray().at(0).toObject(),
              transfer_queue_record_to_json(relay_state_.records[0]));
    EXPECT_TRUE(queue.value("removed_queue_ids").toArray().isEmpty());
    EXPECT_EQ(queue.value("relay_count").toInt(), 2);
    EXPECT_EQ(queue.value("vault_count").toInt(), 1);

    const QJsonObject relay = seen[1].payload;
    EXPECT_EQ(relay.value("upserts").toArray(),
              QJsonArray{relay::relay_transfer_snapshot_to_json(relay_state_.transfers[0])});
    EXPECT_TRUE(relay.value("removed_transfer_ids").toArray().isEmpty());
    EXPECT_EQ(relay.value("transfer_count").toInt(), 6);
    EXPECT_EQ(relay.value("active_count").toInt(), 2) << "transferring and reconnecting";
    EXPECT_EQ(relay.value("completed_count").toInt(), 1);
    EXPECT_EQ(relay.value("failed_count").toInt(), 1);

    const QJsonObject vault = seen[2].payload;
    EXPECT_EQ(vault.value("upserts").toArray(),
              QJsonArray{vault::vault_transfer_snapshot_to_json(vault_transfer("v1", 10))});
    EXPECT_TRUE(vault.value("removed_transfer_ids").isArray());
    EXPECT_TRUE(vault.value("removed_transfer_ids").toArray().isEmpty());
}

TEST_F(TransferDeltaPublisherTest, NotesWithinOneWindowJoinOneFlushAndTheLatestPerKeyWins) {
    publisher_->note_vault_transfer(vault_transfer("v1", 1));
    publisher_->note_vault_transfer(vault_transfer("v2", 1));
    publisher_->note_vault_transfer(vault_transfer("v1", 2));
    ASSERT_EQ(events(1).size(), 1u);
    const QJsonArray upserts = events_[0].payload.value("upserts").toArray();
    ASSERT_EQ(upserts.size(), 2);
    for (const QJsonValue& upsert : upserts) {
        const QJsonObject object = upsert.toObject();
        EXPECT_EQ(object.value("bytes_done").toString(), object.value("transfer_id") == "v1" ? "2" : "1");
    }

    // A note after the flush starts a window of its own.
    publisher_->note_vault_transfer(vault_transfer("v1", 3));
    ASSERT_EQ(events(2).size(), 2u);
    EXPECT_EQ(events_[1].event, "agent.vaultTransfersChanged");
    EXPECT_EQ(events_[1].sequence, events_[0].sequence + 1);
    EXPECT_EQ(events_[1].payload.value("upserts").toArray().size(), 1);
    spin_for(kQuietMs);
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(TransferDeltaPublisherTest, AnUnchangedRelaySnapshotIsPublishedOnceUntilItsRowIsRemoved) {
    const relay::RelayTransferSnapshot snapshot = relay_transfer("relay:q", "r1");
    publisher_->note_relay_transfer(snapshot);
    publisher_->note_relay_transfer(snapshot);
    ASSERT_EQ(events(1).size(), 1u);
    EXPECT_EQ(events_[0].payload.value("upserts").toArray().size(), 1);

    publisher_->note_relay_transfer(snapshot);
    spin_for(kQuietMs);
    EXPECT_EQ(events_.size(), 1u) << "the same bytes again schedule nothing";

    relay::RelayTransferSnapshot progressed = snapshot;
    progressed.bytes_sent = 100;
    publisher_->note_relay_transfer(progressed);
    ASSERT_EQ(events(2).size(), 2u);

    // Removal of the row withdraws the transfer; reported again, it is published again.
    publisher_->note_relay_queue_record_removed("relay:q");
    publisher_->note_relay_transfer(progressed);
    ASSERT_EQ(events(4).size(), 4u);
    EXPECT_EQ(events_[2].event, "agent.transferQueueChanged");
    EXPECT_EQ(strings(events_[2].payload.value("removed_queue_ids")), QSet<QString>{"relay:q"});
    EXPECT_EQ(events_[3].event, "agent.relayTransfersChanged");
    EXPECT_EQ(field_of(events_[3].payload.value("upserts"), "transfer_id"), QSet<QString>{"r1"});
    EXPECT_TRUE(events_[3].payload.value("removed_transfer_ids").toArray().isEmpty())
        << "the upsert withdrew the removal";
}

TEST_F(TransferDeltaPublisherTest, HistoryOnlyRowsWithdrawTheirRelayTransferInTheSameFlush) {
    struct Case {
        const char* name;
        bool activity_cleared;
        QString payload;
        bool withdrawn;
    };
    const std::vector<Case> cases = {
        {"activity cleared", true, "", true},
        {"history_only in the payload", false, R"({"history_only":true})", true},
        {"history_only false", false, R"({"history_only":false})", false},
        {"history_only as text", false, R"({"history_only":"true"})", false},
        {"payload not JSON", false, "{history_only:true", false},
        {"payload an array", false, "[true]", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        const QString key = QStringLiteral("relay:h%1").arg(++index);
        publisher_->note_relay_transfer(relay_transfer(key, "t" + key));
        ASSERT_EQ(events(1).size(), 1u);

        DesktopTransferQueueRecord row = queue_row(key, DesktopTransferQueueProduct::relay);
        row.activity_cleared = c.activity_cleared;
        row.payload_json = c.payload;
        publisher_->note_relay_queue_record(row);
        const std::size_t expected = c.withdrawn ? 3 : 2;
        ASSERT_EQ(events(expected).size(), expected);
        EXPECT_EQ(field_of(only_event_named("agent.transferQueueChanged").payload.value("relay_records"), "queue_id"),
                  QSet<QString>{key});
        if (c.withdrawn) {
            EXPECT_EQ(strings(events_[2].payload.value("removed_transfer_ids")), QSet<QString>{key});
            EXPECT_TRUE(events_[2].payload.value("upserts").toArray().isEmpty());
        }
        spin_for(kQuietMs);
        EXPECT_EQ(events_.size(), expected);
    }
}

TEST_F(TransferDeltaPublisherTest, ARowUpsertedThenRemovedInOneWindowIsOnlyListedAsRemoved) {
    publisher_->note_relay_queue_record(queue_row("relay:x", DesktopTransferQueueProduct::relay));
    publisher_->note_vault_queue_record(queue_row("vault:y", DesktopTransferQueueProduct::vault));
    publisher_->note_vault_queue_record(queue_row("vault:z", DesktopTransferQueueProduct::vault));
    publisher_->note_relay_queue_record_removed("relay:x");
    publisher_->note_vault_queue_record_removed("vault:y");
    ASSERT_EQ(events(2).size(), 2u);
    const QJsonObject queue = only_event_named("agent.transferQueueChanged").payload;
    EXPECT_TRUE(queue.value("relay_records").toArray().isEmpty());
    EXPECT_EQ(field_of(queue.value("vault_records"), "queue_id"), QSet<QString>{"vault:z"});
    EXPECT_EQ(queue.value("removed_queue_ids").toArray(), (QJsonArray{"relay:x", "vault:y"})) << "relay ids first";
    // The removed relay row also withdraws its transfer key.
    EXPECT_EQ(strings(only_event_named("agent.relayTransfersChanged").payload.value("removed_transfer_ids")),
              QSet<QString>{"relay:x"});

    // An upsert after a removal withdraws the removal.
    publisher_->note_vault_queue_record_removed("vault:z");
    publisher_->note_vault_queue_record(queue_row("vault:z", DesktopTransferQueueProduct::vault));
    ASSERT_EQ(events(3).size(), 3u);
    EXPECT_TRUE(events_[2].payload.value("removed_queue_ids").toArray().isEmpty());
    EXPECT_EQ(field_of(events_[2].payload.value("vault_records"), "queue_id"), QSet<QString>{"vault:z"});
}

TEST_F(TransferDeltaPublisherTest, NotesWithEmptyKeysScheduleNothing) {
    DesktopTransferQueueRecord keyless;
    publisher_->note_relay_queue_record(keyless);
    publisher_->note_relay_queue_record_removed("");
    publisher_->note_relay_transfer(relay_transfer("relay:has-queue-id", ""));
    publisher_->note_vault_queue_record(keyless);
    publisher_->note_vault_queue_record_removed("");
    publisher_->note_vault_transfer(vault_transfer(""));
    spin_for(kQuietMs);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(sequence_.load(), 0);
    EXPECT_TRUE(builds_.empty());
}

TEST_F(TransferDeltaPublisherTest, ReportsPendingAtDestructionAreDropped) {
    publisher_->note_vault_transfer(vault_transfer("v1"));
    publisher_.reset();
    spin_for(kQuietMs);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(sequence_.load(), 0);
}

TEST_F(TransferDeltaPublisherTest, TheFlushRunsOnTheThreadOfItsContext) {
    QThread runtime;
    runtime.start();
    QObject runtime_context;
    runtime_context.moveToThread(&runtime);
    AgentTransferDeltaPublisher::Dependencies d;
    d.context = &runtime_context;
    d.server = &server_;
    d.snapshots = &snapshots_;
    d.relay_state = [this]() -> const AgentRelayState& { return relay_state_; };
    d.vault_state = &vault_state_;
    d.coalescing_delay_ms = kDelayMs;
    AgentTransferDeltaPublisher on_runtime(std::move(d));
    QMetaObject::invokeMethod(
        &runtime_context, [&] { on_runtime.note_vault_transfer(vault_transfer("v1")); }, Qt::BlockingQueuedConnection);

    const std::size_t seen = events(1).size();
    // Stop the thread before asserting, so a failure cannot destroy it while it runs.
    runtime.quit();
    runtime.wait();
    ASSERT_EQ(seen, 1u);
    EXPECT_EQ(events_[0].event, "agent.vaultTransfersChanged");
    EXPECT_EQ(build_threads_, std::vector<QThread*>{&runtime});
}

TEST(RelayDeltaKeyTest, QueueIdElseDirectionAndTransferId) {
    struct Case {
        const char* name;
        QString queue_id;
        relay::RelayTransferDirection direction;
        QString transfer_id;
        QString key;
    };
    const std::vector<Case> cases = {
        {"queue id wins", "relay:q1", relay::RelayTransferDirection::receive, "t1", "relay:q1"},
        {"send", "", relay::RelayTransferDirection::send, "t1", "send:t1"},
        {"receive", "", relay::RelayTransferDirection::receive, "t1", "receive:t1"},
        {"no ids", "", relay::RelayTransferDirection::send, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay::RelayTransferSnapshot snapshot;
        snapshot.queue_id = c.queue_id;
        snapshot.direction = c.direction;
        snapshot.transfer_id = c.transfer_id;
        EXPECT_EQ(relay_delta_key(snapshot), c.key);
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
