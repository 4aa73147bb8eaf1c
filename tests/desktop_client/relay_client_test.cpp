#include "desktop_client/relay/relay_client.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>
#include <vector>

namespace zorvan::desktop::relay {
namespace {

const RelayRetryPolicy kPolicy{25, 250, 300000, 1.7, 150, true};

// Records every call with the state the transfer had when the transport was asked.
class RecordingTransport : public RelayTransport {
public:
    struct Call {
        QString operation;
        QString transfer_id;
        RelayTransferState state_seen = RelayTransferState::queued;
    };
    std::vector<Call> calls;
    bool idle = true;
    RelayClient* client = nullptr; // looked up from inside calls, as a real transport may

    void record(const QString& operation, const QString& id) {
        RelayTransferState state = RelayTransferState::queued;
        if (client != nullptr) {
            if (const auto found = client->transfer(id)) state = found->snapshot().state;
        }
        calls.push_back({operation, id, state});
    }
    void start_send(const std::shared_ptr<RelayTransfer>& t, const StartRelaySendRequest&) override {
        record("start_send", t->id());
    }
    void start_receive(const std::shared_ptr<RelayTransfer>& t, const StartRelayReceiveRequest&) override {
        record("start_receive", t->id());
    }
    void restore_send(const std::shared_ptr<RelayTransfer>& t, const StartRelaySendRequest&,
                      const RelayResumeMetadata&) override {
        record("restore_send", t->id());
    }
    void restore_receive(const std::shared_ptr<RelayTransfer>& t, const StartRelayReceiveRequest&,
                         const RelayResumeMetadata&) override {
        record("restore_receive", t->id());
    }
    void fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done) override {
        record("fetch_download_metadata", link);
        RelayDownloadMetadata metadata;
        metadata.ok = true;
        metadata.file_name = "from-transport";
        done(metadata);
    }
    void cancel(const QString& id) override { record("cancel", id); }
    void pause(const QString& id) override { record("pause", id); }
    void resume(const QString& id) override { record("resume", id); }
    bool is_transfer_idle(const QString& id) override {
        record("is_transfer_idle", id);
        return idle;
    }
};

StartRelaySendRequest send_request() {
    StartRelaySendRequest request;
    request.files = {RelayFileSnapshot{"/data/in/a.bin", "a.bin", 10, 0, "", ""}};
    return request;
}

TEST(RelayClient, StartChangesTheTransferBeforeTheTransportAndRegistersItFirst) {
    auto transport = std::make_shared<RecordingTransport>();
    RelayClient client(transport, kPolicy);
    transport->client = &client;
    bool seen_registered = false;
    std::size_t transport_calls_in_callback = 99;
    const auto transfer = client.start_send(send_request(), [&](const std::shared_ptr<RelayTransfer>& created) {
        seen_registered = client.transfer(created->id()) == created;
        transport_calls_in_callback = transport->calls.size();
    });
    EXPECT_TRUE(seen_registered);
    EXPECT_EQ(transport_calls_in_callback, 0u);
    ASSERT_EQ(transport->calls.size(), 1u);
    EXPECT_EQ(transport->calls[0].operation, "start_send");
    EXPECT_EQ(transport->calls[0].state_seen, RelayTransferState::preparing);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(transfer->id())
                    .hasMatch());

    const auto receive = client.start_receive(StartRelayReceiveRequest{});
    EXPECT_EQ(transport->calls.back().operation, "start_receive");
    EXPECT_EQ(transport->calls.back().state_seen, RelayTransferState::preparing);
    EXPECT_NE(receive->id(), transfer->id());
    EXPECT_EQ(client.snapshots().size(), 2u);
}

TEST(RelayClient, RestoresMakeDistinctPausedTransfersOfTheSameServerTransfer) {
    auto transport = std::make_shared<RecordingTransport>();
    RelayClient client(transport, kPolicy);
    transport->client = &client;
    RelayResumeMetadata metadata;
    metadata.transfer_id = "server-1";
    const auto first = client.restore_send(send_request(), metadata);
    const auto second = client.restore_receive(StartRelayReceiveRequest{}, metadata);
    EXPECT_NE(first->id(), second->id());
    EXPECT_EQ(first->snapshot().server_transfer_id, "server-1");
    EXPECT_EQ(second->snapshot().server_transfer_id, "server-1");
    EXPECT_EQ(first->attempt(), 1u);
    ASSERT_EQ(transport->calls.size(), 2u);
    EXPECT_EQ(transport->calls[0].operation, "restore_send");
    EXPECT_EQ(transport->calls[0].state_seen, RelayTransferState::paused);
    EXPECT_EQ(transport->calls[1].operation, "restore_receive");
}

TEST(RelayClient, ControlCallsReachTheTransportOnlyAfterTheTransferMoved) {
    struct Case {
        const char* name;
        std::function<bool(RelayClient&, const QString&)> call;
        RelayTransferState start;
        bool result;
        const char* transport_operation; // nullptr: the transport is not called
    };
    const std::vector<Case> cases = {
        {"pause from preparing (send)", [](RelayClient& c, const QString& id) { return c.pause(id); },
         RelayTransferState::preparing, true, "pause"},
        {"resume of a transfer that is not paused", [](RelayClient& c, const QString& id) { return c.resume(id); },
         RelayTransferState::preparing, false, nullptr},
        {"cancel", [](RelayClient& c, const QString& id) { return c.cancel(id); }, RelayTransferState::preparing, true,
         "cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingTransport>();
        RelayClient client(transport, kPolicy);
        transport->client = &client;
        const auto transfer = client.start_send(send_request());
        transport->calls.clear();
        EXPECT_EQ(c.call(client, transfer->id()), c.result);
        if (c.transport_operation == nullptr) {
            EXPECT_TRUE(transport->calls.empty());
            EXPECT_EQ(transfer->snapshot().last_error_category, RelayErrorCategory::invalid_transition);
        } else {
            ASSERT_EQ(transport->calls.size(), 1u);
            EXPECT_EQ(transport->calls[0].operation, c.transport_operation);
            EXPECT_NE(transport->calls[0].state_seen, c.start);
        }
    }
    auto transport = std::make_shared<RecordingTransport>();
    RelayClient client(transport, kPolicy);
    EXPECT_FALSE(client.pause("unknown"));
    EXPECT_FALSE(client.cancel("unknown"));
    EXPECT_TRUE(transport->calls.empty());
}

TEST(RelayClient, CancellingTwiceCallsTheTransportTwice) {
    auto transport = std::make_shared<RecordingTransport>();
    RelayClient client(transport, kPolicy);
    const auto transfer = client.start_send(send_request());
    transport->calls.clear();
    EXPECT_TRUE(client.cancel(transfer->id()));
    EXPECT_TRUE(client.cancel(transfer->id()));
    EXPECT_EQ(transport->calls.size(), 2u);
    EXPECT_EQ(transfer->attempt(), 2u);
}

TEST(RelayClient, RemoveFinished) {
    auto transport = std::make_shared<RecordingTransport>();
    RelayClient client(transport, kPolicy);
    EXPECT_TRUE(client.remove_finished("unknown"));
    const auto transfer = client.start_send(send_request());
    transport->calls.clear();
    EXPECT_FALSE(client.remove_finished(transfer->id())); // preparing
    EXPECT_TRUE(transport->calls.empty());
    client.cancel(transfer->id());
    transport->calls.clear();
    transport->idle = false;
    EXPECT_FALSE(client.remove_finished(transfer->id()));
    EXPECT_EQ(transport->calls.back().operation, "is_transfer_idle"); // through release_idle_transfer's default
    EXPECT_EQ(client.transfer(transfer->id()), transfer);
    transport->idle = true;
    EXPECT_TRUE(client.remove_finished(transfer->id()));
    EXPECT_EQ(client.transfer(transfer->id()), nullptr);
    EXPECT_TRUE(client.snapshots().empty());
}

TEST(RelayClient, WithoutATransport) {
    RelayClient client(nullptr, kPolicy);
    const auto transfer = client.start_send(send_request());
    EXPECT_EQ(transfer->snapshot().state, RelayTransferState::preparing);
    ASSERT_EQ(client.snapshots().size(), 1u);
    EXPECT_EQ(client.snapshots()[0].transfer_id, transfer->id());
    EXPECT_TRUE(client.pause(transfer->id()));
    EXPECT_EQ(transfer->snapshot().state, RelayTransferState::paused);
    std::optional<RelayDownloadMetadata> answer;
    client.fetch_download_metadata("link", [&](RelayDownloadMetadata metadata) { answer = metadata; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, "Relay transport is not available.");
    EXPECT_TRUE(answer->file_name.isEmpty());
    client.fetch_download_metadata("link", {}); // no callback: nothing to call

    auto transport = std::make_shared<RecordingTransport>();
    RelayClient with_transport(transport, kPolicy);
    with_transport.fetch_download_metadata("link", [&](RelayDownloadMetadata metadata) { answer = metadata; });
    EXPECT_EQ(answer->file_name, "from-transport");
}

TEST(RelayTransport, DefaultOperations) {
    RecordingTransport transport;
    transport.idle = false;
    EXPECT_FALSE(transport.release_idle_transfer("t"));
    transport.update_session_cookie("c", 3); // defaults do nothing and do not recurse
    EXPECT_EQ(transport.calls.size(), 1u);
}

} // namespace
} // namespace zorvan::desktop::relay
