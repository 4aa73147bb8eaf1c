#include "native_relay/relay_bundle_delivery_state.h"
#include "native_relay/relay_bundle_refresh_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zorvan::native {
namespace {

namespace relay = desktop::relay;
using relay::RelayBundleLocalState;
using relay::RelayTransferState;

const QString kBundle = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kA = QStringLiteral("aaaaaaaa-2222-4333-9444-555555555555");
const QString kB = QStringLiteral("bbbbbbbb-2222-4333-a444-555555555555");
const QString kEmpty = QStringLiteral("cccccccc-2222-4333-b444-555555555555");
constexpr std::int64_t kNow = 1700000000;

// Children a (5 bytes), an empty one, b (3 bytes).
RelayBundleLocalState bundle(relay::RelayTransferDirection direction = relay::RelayTransferDirection::receive) {
    RelayBundleLocalState state;
    state.bundle_id = kBundle;
    state.direction = direction;
    state.total_size = 8;
    const std::vector<std::pair<QString, std::int64_t>> children = {{kA, 5}, {kEmpty, 0}, {kB, 3}};
    for (std::size_t i = 0; i < children.size(); ++i) {
        relay::RelayBundleLocalChild child;
        child.ordinal = static_cast<std::int32_t>(i);
        child.child_id = children[i].first;
        child.size = children[i].second;
        state.children.push_back(child);
    }
    return state;
}

relay::RelayBundleSession pending_refresh() {
    relay::RelayBundleSession reply;
    reply.ok = true;
    reply.bundle_id = kBundle;
    reply.parent_transfer_id = kBundle;
    reply.status = "pending";
    reply.transfer_url = QUrl("wss://relay.example/ws/x y");
    reply.relay_vertical = "eu";
    reply.children = {{0, kA, 5, "pending", "token-a", kNow + 600}, {2, kB, 3, "delivered", "", 0}};
    return reply;
}

TEST(RelayBundleRefreshState, RefreshSentencesTable) {
    using Change = std::function<void(relay::RelayBundleSession&)>;
    struct Case {
        const char* name;
        Change change;
        QString error;
    };
    const std::vector<Case> cases = {
        {"another bundle", [](auto& r) { r.bundle_id = kA; }, "Relay bundle refresh did not match this transfer."},
        {"another parent", [](auto& r) { r.parent_transfer_id = kA; },
         "Relay bundle refresh did not match this transfer."},
        {"not ok", [](auto& r) { r.ok = false; }, "Relay bundle refresh metadata is invalid."},
        {"finalizing", [](auto& r) { r.status = "finalizing"; }, "Relay bundle refresh metadata is invalid."},
        {"no url", [](auto& r) { r.transfer_url = QUrl(); }, "Relay bundle refresh metadata is invalid."},
        {"one child missing", [](auto& r) { r.children.removeLast(); }, "Relay bundle refresh metadata is invalid."},
        {"repeated ordinal", [](auto& r) { r.children[1].ordinal = 0; }, "Relay bundle refresh metadata is invalid."},
        {"negative ordinal", [](auto& r) { r.children[1].ordinal = -1; }, "Relay bundle refresh metadata is invalid."},
        {"other child id", [](auto& r) { r.children[0].child_transfer_id = kB; },
         "Relay bundle refresh metadata is invalid."},
        {"other size", [](auto& r) { r.children[0].file_size = 4; }, "Relay bundle refresh metadata is invalid."},
        {"token expiring exactly now", [](auto& r) { r.children[0].relay_token_expires_at = kNow; },
         "Relay bundle child is no longer available."},
        {"no token", [](auto& r) { r.children[0].relay_session_token.clear(); },
         "Relay bundle child is no longer available."},
        {"failed child", [](auto& r) { r.children[1].status = "failed"; }, "Relay bundle child is no longer available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay::RelayBundleSession reply = pending_refresh();
        c.change(reply);
        const RelayBundleRefreshResult result = apply_relay_bundle_refresh(bundle(), reply, kNow);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(RelayBundleRefreshState, RefreshCompletesDeliveredAndEmptyChildrenAndListsSessions) {
    const RelayBundleRefreshResult result = apply_relay_bundle_refresh(bundle(), pending_refresh(), kNow);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.state.children[0].state, RelayTransferState::queued);
    EXPECT_EQ(result.state.children[1].state, RelayTransferState::completed);
    EXPECT_EQ(result.state.children[2].state, RelayTransferState::completed);
    EXPECT_EQ(result.state.children[2].bytes_transferred, 3);
    EXPECT_EQ(result.refresh.keys(), QStringList({"relay_vertical", "sessions", "transfer_url"}));
    EXPECT_EQ(result.refresh.value("transfer_url").toString(), "wss://relay.example/ws/x%20y");
    const QJsonArray sessions = result.refresh.value("sessions").toArray();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions.at(0).toObject().value("relay_token_expires_at").toString(), QString::number(kNow + 600));

    EXPECT_FALSE(relay_bundle_sessions_need_refresh(result.state, sessions, kNow));
    EXPECT_TRUE(relay_bundle_sessions_need_refresh(result.state, sessions, kNow + 540));
    EXPECT_TRUE(relay_bundle_sessions_need_refresh(result.state, QJsonArray(), kNow));
    // Finished and empty children need no session.
    RelayBundleLocalState finished = result.state;
    finished.children[0].state = RelayTransferState::failed;
    EXPECT_FALSE(relay_bundle_sessions_need_refresh(finished, QJsonArray(), kNow));
    QJsonArray numeric{QJsonObject{{"child_transfer_id", kA}, {"relay_token_expires_at", double(kNow + 61)}}};
    EXPECT_FALSE(relay_bundle_sessions_need_refresh(result.state, numeric, kNow));
}

TEST(RelayBundleRefreshState, ChildrenFollowTheirTransfers) {
    relay::RelayTransferSnapshot snapshot;
    snapshot.direction = relay::RelayTransferDirection::receive;
    snapshot.state = RelayTransferState::transferring;
    const auto moved = apply_transfer_state_to_bundle_child(bundle(), kA, snapshot);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->children[0].state, RelayTransferState::transferring);
    EXPECT_FALSE(apply_transfer_state_to_bundle_child(bundle(), "nobody", snapshot));
    EXPECT_FALSE(apply_transfer_state_to_bundle_child(bundle(relay::RelayTransferDirection::send), kA, snapshot));
    RelayBundleLocalState done = bundle();
    done.children[0].state = RelayTransferState::completed;
    EXPECT_FALSE(apply_transfer_state_to_bundle_child(done, kA, snapshot));
    snapshot.state = RelayTransferState::failed;
    EXPECT_EQ(apply_transfer_state_to_bundle_child(done, kA, snapshot)->children[0].state, RelayTransferState::failed);

    relay::RelayResumeMetadata metadata;
    metadata.staked_offset = 99;
    metadata.encryption_attempt_id = "attempt-2";
    metadata.transfer_url = QUrl("wss://relay.example/a b");
    metadata.encrypted_staked_chunk_index = -4;
    metadata.encrypted_next_frame_index = 7;
    metadata.checkpoint_tag = "c";
    metadata.profile_tag = "p";
    metadata.upload_init_accepted = std::nullopt;
    const auto resumed = apply_resume_metadata_to_bundle_child(bundle(), kA, metadata);
    ASSERT_TRUE(resumed);
    const relay::RelayBundleLocalChild& child = resumed->children[0];
    EXPECT_EQ(child.bytes_transferred, 5);
    EXPECT_EQ(child.attempt_id, "attempt-2");
    EXPECT_EQ(child.transfer_url, "wss://relay.example/a%20b");
    EXPECT_EQ(child.encrypted_staked_chunk_index, 0);
    EXPECT_EQ(child.encrypted_next_frame_index, 7);
    EXPECT_FALSE(child.upload_init_accepted.has_value());
    metadata.staked_offset = -3;
    EXPECT_EQ(apply_resume_metadata_to_bundle_child(bundle(), kA, metadata)->children[0].bytes_transferred, 0);
    EXPECT_FALSE(apply_resume_metadata_to_bundle_child(bundle(), "nobody", metadata));
}

relay::RelayBundleControlResult incomplete(QList<relay::RelayBundleChildDeliveryStatus> children) {
    relay::RelayBundleControlResult reply;
    reply.http_status = 409;
    reply.error = "relay_bundle_incomplete";
    reply.has_children = true;
    reply.children = std::move(children);
    return reply;
}

TEST(RelayBundleDeliveryState, DeliverySentencesTable) {
    const QString no_status = "Saved files are preserved, but the server did not provide delivery status. Retry after "
                              "the Relay service is updated.";
    const QString mismatch = "Delivery confirmation did not match this bundle. Saved files are preserved.";
    const QString gone =
        "A bundle child is no longer available for confirmation. Saved files are preserved. Ask the sender to resend it.";
    using Change = std::function<void(relay::RelayBundleControlResult&, RelayBundleLocalState&)>;
    struct Case {
        const char* name;
        Change change;
        QString error;
    };
    const std::vector<Case> cases = {
        {"a send bundle", [](auto&, auto& s) { s.direction = relay::RelayTransferDirection::send; }, no_status},
        {"status 400", [](auto& r, auto&) { r.http_status = 400; }, no_status},
        {"other code", [](auto& r, auto&) { r.error = "relay_bundle_busy"; }, no_status},
        {"no delivery status", [](auto& r, auto&) { r.has_children = false; }, no_status},
        {"local ordinals out of place", [](auto&, auto& s) { s.children[2].ordinal = 5; }, mismatch},
        {"repeated local id", [](auto&, auto& s) { s.children[2].child_id = kA; }, mismatch},
        {"one child fewer", [](auto& r, auto&) { r.children.removeLast(); }, mismatch},
        {"empty child listed", [](auto& r, auto&) { r.children[1] = {kEmpty, 1, "pending"}; }, mismatch},
        {"ordinal beyond the children", [](auto& r, auto&) { r.children[1].ordinal = 3; }, mismatch},
        {"ordinal of another child", [](auto& r, auto&) { r.children[1].ordinal = 0; }, mismatch},
        {"failed child", [](auto& r, auto&) { r.children[1].status = "failed"; }, gone},
        {"cancelled child", [](auto& r, auto&) { r.children[0].status = "cancelled"; }, gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay::RelayBundleControlResult reply = incomplete({{kA, 0, "delivered"}, {kB, 2, "pending"}});
        RelayBundleLocalState state = bundle();
        c.change(reply, state);
        const RelayBundleDeliveryResult result = apply_relay_bundle_delivery_status(state, reply);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(RelayBundleDeliveryState, PendingChildrenGoBackToTheQueue) {
    RelayBundleLocalState state = bundle();
    state.children[0].state = RelayTransferState::completed;
    state.children[2].state = RelayTransferState::completed;
    const RelayBundleDeliveryResult result =
        apply_relay_bundle_delivery_status(state, incomplete({{kB, 2, "pending"}, {kA, 0, "delivered"}}));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.pending_child_ids, QStringList({kB}));
    EXPECT_EQ(result.state.children[2].state, RelayTransferState::queued);
    EXPECT_EQ(result.state.children[0].state, RelayTransferState::completed);
    // A child that is transferring stays as it is and is not listed.
    state.children[2].state = RelayTransferState::transferring;
    const RelayBundleDeliveryResult busy =
        apply_relay_bundle_delivery_status(state, incomplete({{kA, 0, "delivered"}, {kB, 2, "pending"}}));
    ASSERT_TRUE(busy.ok);
    EXPECT_TRUE(busy.pending_child_ids.isEmpty());
    EXPECT_EQ(busy.state.children[2].state, RelayTransferState::transferring);
}

} // namespace
} // namespace zorvan::native
