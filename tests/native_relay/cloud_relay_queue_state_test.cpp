#include "native_client/secure_store.h"
#include "native_relay/cloud_relay_queue_state.h"
#include "native_relay/cloud_test_support.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zorvan::native {
namespace {

using namespace cloud_test;
using desktop::DesktopTransferQueueDirection;
using desktop::DesktopTransferQueueProduct;
using desktop::DesktopTransferQueueRecord;
using desktop::DesktopTransferQueueState;
using desktop::relay::RelayTransferDirection;

constexpr auto kSend = RelayTransferDirection::send;
constexpr auto kReceive = RelayTransferDirection::receive;
const QString kUntouched = QStringLiteral("untouched");

QString chain_a() { return QString(64, QLatin1Char('a')); }
QString prefix_b() { return QString(128, QLatin1Char('b')); }

// A complete child payload of either side, as the relay service stores it.
QJsonObject queue_payload(RelayTransferDirection direction) {
    QJsonObject cloud{
        {QStringLiteral("transfer_id"), QString::fromLatin1(kTransferId)},
        {QStringLiteral("file_id"), QString::fromLatin1(kFileId)},
        {QStringLiteral("owner_identity"), QStringLiteral("owner-1")},
        {QStringLiteral("secret_ref"), QStringLiteral("cloud-checkpoint:send-1")},
        {QStringLiteral("logical_size"), QStringLiteral("5242883")},  // two segments of four frames
        {QStringLiteral("generation"), 7},
        {QStringLiteral("attempt"), 1},
        {QStringLiteral("frames_per_segment"), 4},
        {QStringLiteral("file_ordinal"), 0},
        {QStringLiteral("next_committed_segment"), 0},
        {QStringLiteral("server_availability_cursor"), QStringLiteral("0")},
        {QStringLiteral("api_origin"), QStringLiteral("https://api.example.test")},
        {QStringLiteral("edge_origin"), QStringLiteral("https://edge.example.test:8443/")},
    };
    if (direction == kSend) {
        cloud.insert(QStringLiteral("source_identity"), QStringLiteral("2049:0000000000000000000000000000a1b2"));
    } else {
        cloud.insert(QStringLiteral("secret_ref"), QStringLiteral("cloud-checkpoint:receive-1"));
        cloud.insert(QStringLiteral("partial_path"), QStringLiteral("/tmp/in/%1.part").arg(QString::fromLatin1(kFileId)));
        cloud.insert(QStringLiteral("output_path"), QStringLiteral("/tmp/out/report.pdf"));
    }
    return QJsonObject{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                       {QStringLiteral("funding"), QStringLiteral("team:42")},
                       {QStringLiteral("display"), QStringLiteral("kept by the service, ignored here")},
                       {QStringLiteral("cloud"), cloud}};
}

CloudQueueState parsed(RelayTransferDirection direction) {
    QString error;
    const auto state = parse_cloud_queue_state(queue_payload(direction), direction, &error);
    EXPECT_TRUE(state.has_value()) << error.toStdString();
    return state.value_or(CloudQueueState{});
}

TEST(CloudRelayQueueState, ParsesOnlyCompleteCloudPayloads) {
    enum class Outcome { state, nothing, unsupported, incomplete };
    using Edit = std::function<void(QJsonObject& payload, QJsonObject& cloud)>;
    const auto set = [](const char* key, QJsonValue value) {
        return Edit([key, value](QJsonObject&, QJsonObject& cloud) { cloud.insert(QLatin1String(key), value); });
    };
    struct Case {
        const char* name;
        RelayTransferDirection direction;
        Edit edit;
        Outcome outcome;
        std::function<void(const CloudQueueState&)> check = {};
    };
    const std::vector<Case> cases = {
        {"a send", kSend, {}, Outcome::state,
         [](const CloudQueueState& s) {
             EXPECT_EQ(s.checkpoint_version, 5);
             EXPECT_EQ(s.funding, QStringLiteral("team:42"));
             EXPECT_EQ(s.logical_size, 5242883);
             EXPECT_EQ(s.generation, 7);
             EXPECT_EQ(s.direction, kSend);
             EXPECT_EQ(s.edge_origin, QUrl(QStringLiteral("https://edge.example.test:8443/")));
         }},
        {"a receive", kReceive, {}, Outcome::state,
         [](const CloudQueueState& s) { EXPECT_EQ(s.direction, kReceive); }},
        {"no transport_mode", kSend, [](QJsonObject& p, QJsonObject&) { p.remove(QStringLiteral("transport_mode")); },
         Outcome::nothing},
        {"transport_mode in another letter case", kSend,
         [](QJsonObject& p, QJsonObject&) { p.insert(QStringLiteral("transport_mode"), QStringLiteral("Cloud_Backed")); },
         Outcome::nothing},
        {"transport_mode not a string", kSend,
         [](QJsonObject& p, QJsonObject&) { p.insert(QStringLiteral("transport_mode"), true); }, Outcome::nothing},
        {"version 6 for a send", kSend, set("checkpoint_version", 6), Outcome::state,
         [](const CloudQueueState& s) { EXPECT_EQ(s.checkpoint_version, 6); }},
        {"version 6 for a receive", kReceive, set("checkpoint_version", 6), Outcome::unsupported},
        {"version 4 for a send", kSend, set("checkpoint_version", 4), Outcome::unsupported},
        {"version 4 for a receive", kReceive, set("checkpoint_version", 4), Outcome::unsupported},
        {"version 7 for a send", kSend, set("checkpoint_version", 7), Outcome::unsupported},
        {"version 7 for a receive", kReceive, set("checkpoint_version", 7), Outcome::unsupported},
        {"version 5 written out", kReceive, set("checkpoint_version", 5), Outcome::state},
        {"no cloud object", kSend, [](QJsonObject& p, QJsonObject&) { p.remove(QStringLiteral("cloud")); },
         Outcome::incomplete},
        {"logical_size as a number", kSend, set("logical_size", 1048576), Outcome::incomplete},
        {"logical_size \"0\"", kSend, set("logical_size", QStringLiteral("0")), Outcome::state,
         [](const CloudQueueState& s) { EXPECT_EQ(s.logical_size, 0); }},
        {"logical_size \"-1\"", kSend, set("logical_size", QStringLiteral("-1")), Outcome::incomplete},
        {"logical_size not digits", kSend, set("logical_size", QStringLiteral("12kB")), Outcome::incomplete},
        {"cursor as the number 17", kReceive, set("server_availability_cursor", 17), Outcome::state,
         [](const CloudQueueState& s) { EXPECT_EQ(s.server_availability_cursor, 17); }},
        {"cursor as the string \"17\"", kReceive, set("server_availability_cursor", QStringLiteral("17")),
         Outcome::state, [](const CloudQueueState& s) { EXPECT_EQ(s.server_availability_cursor, 17); }},
        {"cursor as other text reads 0", kReceive, set("server_availability_cursor", QStringLiteral("1e3")),
         Outcome::state, [](const CloudQueueState& s) { EXPECT_EQ(s.server_availability_cursor, 0); }},
        {"transfer id in braces", kSend,
         set("transfer_id", QStringLiteral("{%1}").arg(QString::fromLatin1(kTransferId))), Outcome::incomplete},
        {"upper-case transfer id", kSend, set("transfer_id", QString::fromLatin1(kTransferId).toUpper()),
         Outcome::incomplete},
        {"nil transfer id", kSend, set("transfer_id", QStringLiteral("00000000-0000-0000-0000-000000000000")),
         Outcome::incomplete},
        {"upper-case file id", kReceive, set("file_id", QString::fromLatin1(kFileId).toUpper()), Outcome::incomplete},
        {"no owner", kSend, set("owner_identity", QString()), Outcome::incomplete},
        {"no secret_ref", kSend, set("secret_ref", QString()), Outcome::incomplete},
        {"generation 0", kSend, set("generation", 0), Outcome::incomplete},
        {"generation as a string", kSend, set("generation", QStringLiteral("7")), Outcome::incomplete},
        {"attempt absent", kSend, [](QJsonObject&, QJsonObject& c) { c.remove(QStringLiteral("attempt")); },
         Outcome::incomplete},
        {"frames_per_segment 2", kSend, set("frames_per_segment", 2), Outcome::incomplete},
        {"frames_per_segment 32", kSend, set("frames_per_segment", 32), Outcome::state},
        {"origin with path /", kSend, set("api_origin", QStringLiteral("https://api.example.test/")), Outcome::state},
        {"origin with a port", kSend, set("api_origin", QStringLiteral("https://api.example.test:9443")),
         Outcome::state},
        {"origin with path /api", kSend, set("api_origin", QStringLiteral("https://api.example.test/api")),
         Outcome::incomplete},
        {"origin with a query", kSend, set("edge_origin", QStringLiteral("https://edge.example.test/?a=1")),
         Outcome::incomplete},
        {"origin with a fragment", kSend, set("edge_origin", QStringLiteral("https://edge.example.test/#top")),
         Outcome::incomplete},
        {"origin with a user name", kSend, set("api_origin", QStringLiteral("https://user@api.example.test")),
         Outcome::incomplete},
        {"http origin", kSend, set("api_origin", QStringLiteral("http://api.example.test")), Outcome::incomplete},
        {"no edge origin", kSend, set("edge_origin", QString()), Outcome::incomplete},
        {"send without source identity", kSend, set("source_identity", QString()), Outcome::incomplete},
        {"receive with equal paths", kReceive, set("partial_path", QStringLiteral("/tmp/out/report.pdf")),
         Outcome::incomplete},
        {"receive with a relative output", kReceive, set("output_path", QStringLiteral("out/report.pdf")),
         Outcome::incomplete},
        {"receive with a dot-dot partial path", kReceive, set("partial_path", QStringLiteral("/tmp/in/../x.part")),
         Outcome::incomplete},
        {"receive with a backslash path", kReceive, set("output_path", QStringLiteral("C:\\out\\report.pdf")),
         Outcome::incomplete},
        {"receive without a partial path", kReceive, set("partial_path", QString()), Outcome::incomplete},
        {"receive needs no source identity", kReceive, set("source_identity", QString()), Outcome::state},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject payload = queue_payload(c.direction);
        QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        if (c.edit) c.edit(payload, cloud);
        if (payload.contains(QStringLiteral("cloud"))) payload.insert(QStringLiteral("cloud"), cloud);
        QString error = kUntouched;
        const auto state = parse_cloud_queue_state(payload, c.direction, &error);
        switch (c.outcome) {
        case Outcome::state:
            ASSERT_TRUE(state.has_value()) << error.toStdString();
            EXPECT_EQ(error, kUntouched);
            if (c.check) c.check(*state);
            break;
        case Outcome::nothing:
            EXPECT_FALSE(state.has_value());
            EXPECT_EQ(error, kUntouched);
            break;
        case Outcome::unsupported:
            EXPECT_FALSE(state.has_value());
            EXPECT_EQ(error, QStringLiteral("Cloud queue processing mode is unsupported."));
            break;
        case Outcome::incomplete:
            EXPECT_FALSE(state.has_value());
            EXPECT_EQ(error, QStringLiteral("Cloud queue metadata is incomplete."));
            break;
        }
    }
    EXPECT_FALSE(parse_cloud_queue_state(QJsonObject{}, kSend, nullptr).has_value());
}

TEST(CloudRelayQueueState, WritesBackExactlyTheStoredForm) {
    QJsonObject payload = queue_payload(kReceive);
    QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
    cloud.insert(QStringLiteral("server_availability_cursor"), 17);
    payload.insert(QStringLiteral("cloud"), cloud);
    const auto state = parse_cloud_queue_state(payload, kReceive, nullptr);
    ASSERT_TRUE(state.has_value());

    const QJsonObject written = serialize_cloud_queue_state(*state);
    EXPECT_EQ(written.keys(), (QStringList{QStringLiteral("cloud"), QStringLiteral("funding"),
                                           QStringLiteral("transport_mode")}));
    EXPECT_EQ(written.value(QStringLiteral("transport_mode")).toString(), QStringLiteral("cloud_backed"));
    EXPECT_EQ(written.value(QStringLiteral("funding")).toString(), QStringLiteral("team:42"));
    const QJsonObject out = written.value(QStringLiteral("cloud")).toObject();
    EXPECT_FALSE(out.contains(QStringLiteral("checkpoint_version")));
    EXPECT_FALSE(out.contains(QStringLiteral("direction")));
    EXPECT_EQ(out.value(QStringLiteral("server_availability_cursor")), QJsonValue(QStringLiteral("17")));
    EXPECT_EQ(out.value(QStringLiteral("logical_size")), QJsonValue(QStringLiteral("5242883")));
    EXPECT_EQ(out.value(QStringLiteral("generation")), QJsonValue(7));
    EXPECT_EQ(out.value(QStringLiteral("api_origin")), QJsonValue(QStringLiteral("https://api.example.test")));
    EXPECT_EQ(out.value(QStringLiteral("edge_origin")), QJsonValue(QStringLiteral("https://edge.example.test:8443/")));
    // Every key the service wrote is written again, with the same value where the stored form was canonical.
    for (const QString& key : cloud.keys()) {
        SCOPED_TRACE(key.toStdString());
        if (key == QStringLiteral("server_availability_cursor")) continue;
        EXPECT_EQ(out.value(key), cloud.value(key));
    }
    const auto again = parse_cloud_queue_state(written, kReceive, nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(serialize_cloud_queue_state(*again), written);

    CloudQueueState background = parsed(kSend);
    background.checkpoint_version = 6;
    EXPECT_EQ(serialize_cloud_queue_state(background).value(QStringLiteral("cloud")).toObject().value(
                  QStringLiteral("checkpoint_version")),
              QJsonValue(6));
    CloudQueueState no_origins;
    EXPECT_EQ(serialize_cloud_queue_state(no_origins).value(QStringLiteral("cloud")).toObject().value(
                  QStringLiteral("api_origin")),
              QJsonValue(QString()));
}

TEST(CloudRelayQueueState, BuildsTheCheckpointOfTheQueueRecord) {
    const auto send = cloud_checkpoint_from_queue_state(parsed(kSend), nullptr);
    ASSERT_TRUE(send.has_value());
    CloudCheckpoint expected = send_checkpoint();
    expected.commitment_chain = QString(64, QLatin1Char('0'));
    EXPECT_EQ(serialize_cloud_checkpoint_identity(*send), serialize_cloud_checkpoint_identity(expected));
    EXPECT_EQ(send->commitment_chain, QString(64, QLatin1Char('0')));

    CloudQueueState receive = parsed(kReceive);
    receive.next_committed_segment = 1;
    receive.commitment_chain = chain_a();
    receive.recipient_prefix_sha512 = prefix_b();
    receive.recipient_destination_identity = QStringLiteral("2049:ff");
    receive.server_availability_cursor = 17;
    const auto restored = cloud_checkpoint_from_queue_state(receive, nullptr);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->direction, kReceive);
    EXPECT_EQ(restored->commitment_chain, chain_a());
    EXPECT_EQ(restored->server_availability_cursor, 17);
    EXPECT_EQ(restored->recipient_destination_identity, QStringLiteral("2049:ff"));

    struct Case {
        const char* name;
        std::function<void(CloudQueueState&)> edit;
    };
    const std::vector<Case> invalid = {
        {"past the last segment", [](CloudQueueState& s) { s.next_committed_segment = 3; s.commitment_chain = chain_a(); }},
        {"a chain that is not hex", [](CloudQueueState& s) { s.commitment_chain = QStringLiteral("zz"); }},
        {"a negative generation", [](CloudQueueState& s) { s.generation = -7; }},
        {"a negative file ordinal", [](CloudQueueState& s) { s.file_ordinal = -1; }},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(c.name);
        CloudQueueState state = parsed(kSend);
        c.edit(state);
        QString error;
        EXPECT_FALSE(cloud_checkpoint_from_queue_state(state, &error).has_value());
        EXPECT_EQ(error, QStringLiteral("Cloud checkpoint is invalid."));
    }
}

CloudCheckpointSecret secret_for(const CloudQueueState& s) {
    CloudCheckpointSecret secret;
    secret.version = s.checkpoint_version;
    secret.transfer_id = s.transfer_id;
    secret.file_id = s.file_id;
    secret.owner_identity = s.owner_identity;
    secret.link = QStringLiteral("https://zorvanta.example/r#cloud=v1&j=x&k=y");
    secret.receiving_session_bearer = QStringLiteral("bearer-1");
    secret.job_key = QByteArray(32, '\x11');
    return secret;
}

TEST(CloudRelayQueueState, CredentialsMustBelongToTheRecord) {
    struct Case {
        const char* name;
        RelayTransferDirection direction;
        std::function<void(CloudCheckpointSecret&)> edit;
        bool match;
    };
    const std::vector<Case> cases = {
        {"matching send", kSend, [](CloudCheckpointSecret&) {}, true},
        {"matching receive", kReceive, [](CloudCheckpointSecret&) {}, true},
        {"send without a bearer", kSend, [](CloudCheckpointSecret& s) { s.receiving_session_bearer.clear(); }, true},
        {"receive without a bearer", kReceive, [](CloudCheckpointSecret& s) { s.receiving_session_bearer.clear(); },
         false},
        {"other version", kSend, [](CloudCheckpointSecret& s) { s.version = 6; }, false},
        {"other transfer", kSend, [](CloudCheckpointSecret& s) { s.transfer_id = QStringLiteral("x"); }, false},
        {"other file", kReceive, [](CloudCheckpointSecret& s) { s.file_id = QString::fromLatin1(kTransferId); }, false},
        {"other owner", kSend, [](CloudCheckpointSecret& s) { s.owner_identity = QStringLiteral("owner-2"); }, false},
        {"31-byte key", kSend, [](CloudCheckpointSecret& s) { s.job_key.chop(1); }, false},
        {"no link", kSend, [](CloudCheckpointSecret& s) { s.link.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudQueueState state = parsed(c.direction);
        CloudCheckpointSecret secret = secret_for(state);
        c.edit(secret);
        QString error = kUntouched;
        EXPECT_EQ(cloud_queue_credentials_match(state, secret, &error), c.match);
        EXPECT_EQ(error, c.match ? kUntouched : QStringLiteral("Cloud queue credentials do not match the queue record."));
    }
}

TEST(CloudRelayQueueState, RestoresTheCheckpointContextOnlyWithMatchingCredentials) {
    InMemoryNativeSecureStore store;
    const CloudQueueState state = parsed(kSend);
    std::vector<CloudCheckpoint> written;
    const CloudCheckpointContextUpdater updater = [&written](const CloudCheckpoint& c, QString*) {
        written.push_back(c);
        return true;
    };

    CloudCheckpointSecret other = secret_for(state);
    other.owner_identity = QStringLiteral("owner-2");
    QString error;
    EXPECT_FALSE(restore_cloud_checkpoint_from_queue(&store, state, other, updater, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud queue credentials do not match the queue record."));
    CloudQueueState broken = state;
    broken.next_committed_segment = 9;
    EXPECT_FALSE(restore_cloud_checkpoint_from_queue(&store, broken, secret_for(broken), updater, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint is invalid."));
    EXPECT_TRUE(written.empty());
    EXPECT_FALSE(store.read(state.secret_ref, nullptr).has_value());

    ASSERT_TRUE(restore_cloud_checkpoint_from_queue(&store, state, secret_for(state), updater, &error))
        << error.toStdString();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].commitment_chain, QString(64, QLatin1Char('0')));
    const auto loaded = load_cloud_checkpoint_context(&store, written[0], state.owner_identity, &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_TRUE(same_cloud_checkpoint_credentials(*loaded, secret_for(state)));
}

TEST(CloudRelayQueueState, AppliesOnlyCheckpointsOfTheSameTransferFile) {
    struct Case {
        const char* name;
        RelayTransferDirection direction;
        std::function<void(CloudQueueState&)> stored;
        std::function<void(CloudCheckpoint&)> edit;
        bool applies;
    };
    const auto progress = [](CloudCheckpoint& c) {
        c.next_committed_segment = 1;
        c.commitment_chain = chain_a();
        if (c.direction == kReceive) {
            c.recipient_prefix_sha512 = prefix_b();
            c.server_availability_cursor = 17;
            if (c.recipient_destination_identity.isEmpty()) c.recipient_destination_identity = QStringLiteral("2049:ff");
        }
    };
    const auto bound = [](CloudQueueState& s) { s.recipient_destination_identity = QStringLiteral("2049:ee"); };
    const std::vector<Case> cases = {
        {"send progress", kSend, {}, progress, true},
        {"receive progress binds the destination", kReceive, {}, progress, true},
        {"receive progress keeps the bound destination", kReceive, bound, progress, true},
        {"another destination", kReceive, bound,
         [&](CloudCheckpoint& c) { progress(c); c.recipient_destination_identity = QStringLiteral("2049:ff"); }, false},
        {"another attempt", kSend, {}, [&](CloudCheckpoint& c) { progress(c); c.attempt = 2; }, false},
        {"another generation", kSend, {}, [](CloudCheckpoint& c) { c.generation = 8; }, false},
        {"another size", kSend, {}, [](CloudCheckpoint& c) { c.logical_size = 1; }, false},
        {"another output", kReceive, {}, [](CloudCheckpoint& c) { c.output_path = QStringLiteral("/tmp/out/b"); },
         false},
        {"another origin", kSend, {},
         [](CloudCheckpoint& c) { c.api_origin = QUrl(QStringLiteral("https://other.example.test")); }, false},
        {"another direction", kSend, {}, [](CloudCheckpoint& c) { c.direction = kReceive; }, false},
        {"an invalid new checkpoint", kSend, {},
         [](CloudCheckpoint& c) { c.next_committed_segment = 1; c.commitment_chain.clear(); }, false},
        {"an invalid stored state", kSend, [](CloudQueueState& s) { s.next_committed_segment = 5; },
         [](CloudCheckpoint&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudQueueState state = parsed(c.direction);
        if (c.stored) c.stored(state);
        // The new checkpoint starts from the stored one, or from a valid record when the stored one is broken.
        CloudCheckpoint next = cloud_checkpoint_from_queue_state(state, nullptr)
                                   .value_or(*cloud_checkpoint_from_queue_state(parsed(c.direction), nullptr));
        c.edit(next);
        QString error = kUntouched;
        const auto applied = apply_checkpoint_to_queue_state(state, next, &error);
        if (!c.applies) {
            EXPECT_FALSE(applied.has_value());
            EXPECT_EQ(error, QStringLiteral("Cloud checkpoint does not match its queue record."));
            continue;
        }
        ASSERT_TRUE(applied.has_value()) << error.toStdString();
        EXPECT_EQ(applied->next_committed_segment, 1);
        EXPECT_EQ(applied->commitment_chain, chain_a());
        EXPECT_EQ(applied->recipient_prefix_sha512, next.recipient_prefix_sha512);
        EXPECT_EQ(applied->recipient_destination_identity, next.recipient_destination_identity);
        EXPECT_EQ(applied->server_availability_cursor, next.server_availability_cursor);
        EXPECT_EQ(applied->attempt, state.attempt);
        EXPECT_EQ(applied->funding, state.funding);
    }
}

// ---- records ----

constexpr char kParent[] = "5a1e0c2d-7b3f-4e8a-9d6c-0f1e2d3c4b5a";
constexpr char kWorkspace[] = "ws-1";

QString compact(const QJsonObject& payload) {
    return QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
}

DesktopTransferQueueRecord relay_record(const QString& queue_id, DesktopTransferQueueDirection direction,
                                        DesktopTransferQueueState state, const QString& transfer_id,
                                        const QString& batch_id, const QJsonObject& payload) {
    DesktopTransferQueueRecord r;
    r.queue_id = queue_id;
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.workspace_id = QString::fromLatin1(kWorkspace);
    r.transfer_id = transfer_id;
    r.batch_id = batch_id;
    r.payload_json = compact(payload);
    return r;
}

QJsonObject with(QJsonObject payload, const char* key, const QJsonValue& value) {
    payload.insert(QLatin1String(key), value);
    return payload;
}

DesktopTransferQueueRecord upload_parent(DesktopTransferQueueState state, QJsonObject extra = {}) {
    QJsonObject payload{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                        {QStringLiteral("cloud_parent_draft"), true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) payload.insert(it.key(), it.value());
    const QString id = QString::fromLatin1(kParent);
    DesktopTransferQueueRecord r = relay_record(QStringLiteral("relay:cloud-parent:%1").arg(id),
                                                DesktopTransferQueueDirection::send, state, id, id, payload);
    r.secret_ref = QStringLiteral("cloud-transfer:%1").arg(id);
    return r;
}

DesktopTransferQueueRecord download_parent(DesktopTransferQueueState state, QJsonObject extra = {}) {
    QJsonObject payload{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                        {QStringLiteral("cloud_recipient_parent"), true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) payload.insert(it.key(), it.value());
    const QString id = QString::fromLatin1(kParent);
    return relay_record(QStringLiteral("relay:cloud-receive-parent:%1").arg(id), DesktopTransferQueueDirection::receive,
                        state, id, id, payload);
}

DesktopTransferQueueRecord child(DesktopTransferQueueDirection direction, DesktopTransferQueueState state,
                                 const QString& name = QStringLiteral("1")) {
    QJsonObject payload = serialize_cloud_queue_state(parsed(direction == DesktopTransferQueueDirection::receive
                                                                 ? kReceive
                                                                 : kSend));
    payload.insert(QStringLiteral("cloud_parent_transfer_id"), QString::fromLatin1(kParent));
    return relay_record(QStringLiteral("relay:child:%1").arg(name), direction, state, QString::fromLatin1(kFileId),
                        QString::fromLatin1(kParent), payload);
}

using Records = QList<DesktopTransferQueueRecord>;
constexpr auto kSendRow = DesktopTransferQueueDirection::send;
constexpr auto kReceiveRow = DesktopTransferQueueDirection::receive;
constexpr auto kCompleted = DesktopTransferQueueState::completed;
constexpr auto kFailed = DesktopTransferQueueState::failed;
constexpr auto kRunning = DesktopTransferQueueState::running;
constexpr auto kCancelled = DesktopTransferQueueState::cancelled;

TEST(CloudRelayQueueRecords, RetainsWhatTheCloudSideStillNeeds) {
    const QJsonObject revoke{{QStringLiteral("cloud_revoke_pending"), true}};
    const QJsonObject cleanup{{QStringLiteral("cloud_cleanup_pending"), true}};
    const QJsonObject release{{QStringLiteral("cloud_receive_release_pending"), true}};
    const auto send_child = child(kSendRow, kCompleted);
    const auto receive_child = child(kReceiveRow, kCompleted);
    const auto edited = [](DesktopTransferQueueRecord r, const std::function<void(DesktopTransferQueueRecord&)>& edit) {
        edit(r);
        return r;
    };
    struct Case {
        const char* name;
        DesktopTransferQueueRecord record;
        Records records;
        bool retained;
    };
    const std::vector<Case> cases = {
        {"child of a completed parent", send_child, {upload_parent(kCompleted), send_child}, false},
        {"child of a cancelled parent", send_child, {upload_parent(kCancelled)}, false},
        {"child of a failed parent", send_child, {upload_parent(kFailed)}, true},
        {"child of a running parent", send_child, {upload_parent(kRunning)}, true},
        {"child without its parent in the list", send_child, {send_child}, true},
        {"child naming another parent than its batch",
         edited(send_child, [](auto& r) { r.batch_id = QStringLiteral("other"); }), {upload_parent(kCompleted)}, true},
        {"child without a parent id",
         edited(send_child,
                [](auto& r) {
                    QJsonObject p = QJsonDocument::fromJson(r.payload_json.toUtf8()).object();
                    p.remove(QStringLiteral("cloud_parent_transfer_id"));
                    r.payload_json = compact(p);
                }),
         {upload_parent(kCompleted)}, true},
        {"child that is not a relay record",
         edited(send_child, [](auto& r) { r.product = DesktopTransferQueueProduct::vault; }),
         {upload_parent(kCompleted)}, true},
        {"child whose parent lost its parent flag", send_child,
         {edited(upload_parent(kCompleted),
                 [](auto& r) { r.payload_json = compact({{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")}}); })},
         true},
        {"child whose parent has another transfer id", send_child,
         {edited(upload_parent(kCompleted), [](auto& r) { r.transfer_id = QStringLiteral("other"); })}, true},
        {"child whose parent is a receive", send_child,
         {edited(upload_parent(kCompleted), [](auto& r) { r.direction = kReceiveRow; })}, true},
        {"receive child of a completed download parent", receive_child, {download_parent(kCompleted)}, false},
        {"receive child looks up the receive parent id", receive_child, {upload_parent(kCompleted)}, true},
        {"receive child while cleanup is pending", receive_child, {download_parent(kCompleted, cleanup)}, true},
        {"receive child while release is pending", receive_child, {download_parent(kCompleted, release)}, true},
        {"upload parent with a revoke pending", upload_parent(kCompleted, revoke), {}, true},
        {"upload parent with nothing pending", upload_parent(kFailed, cleanup), {}, false},
        {"download parent with cleanup pending", download_parent(kCompleted, cleanup), {}, true},
        {"download parent with release pending", download_parent(kCompleted, release), {}, true},
        {"download parent with nothing pending", download_parent(kCompleted, revoke), {}, false},
        {"a live relay record", relay_record(QStringLiteral("relay:live"), kSendRow, kCompleted, QStringLiteral("t"),
                                             QStringLiteral("t"), {}),
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_record_retained(c.record, c.records), c.retained);
    }
}

TEST(CloudRelayQueueRecords, ClearsAFailedUploadOnlyWhenItsWholeFamilyIsFinished) {
    const auto parent = upload_parent(kFailed);
    const auto done = child(kSendRow, kCompleted, QStringLiteral("a"));
    const auto failed = child(kSendRow, kFailed, QStringLiteral("b"));
    const auto running = child(kSendRow, kRunning, QStringLiteral("c"));
    auto elsewhere = running;
    elsewhere.workspace_id = QStringLiteral("ws-2");
    auto parent_elsewhere = parent;
    parent_elsewhere.workspace_id = QStringLiteral("ws-2");
    struct Case {
        const char* name;
        DesktopTransferQueueRecord record;
        Records records;
        bool clearable;
    };
    const std::vector<Case> cases = {
        {"the failed parent", parent, {parent, done, failed}, true},
        {"a child of the failed parent", failed, {done, parent, failed}, true},
        {"a sibling still running", failed, {parent, failed, running}, false},
        {"a running record of another workspace", failed, {parent, failed, elsewhere}, true},
        {"a completed parent", done, {upload_parent(kCompleted), done}, false},
        {"a parent with a revoke pending", failed,
         {upload_parent(kFailed, {{QStringLiteral("cloud_revoke_pending"), true}}), failed}, false},
        {"the parent in another workspace", failed, {parent_elsewhere, failed}, false},
        {"no parent", failed, {failed, done}, false},
        {"a receive record", child(kReceiveRow, kFailed), {download_parent(kFailed)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failed_cloud_send_clearable(c.record, c.records), c.clearable);
    }
}

TEST(CloudRelayQueueRecords, KeepsClearedRecordsTheCloudSideStillNeeds) {
    const QJsonObject admitted{{QStringLiteral("cloud_admitted"), true}};
    QJsonObject admitted_revoking = admitted;
    admitted_revoking.insert(QStringLiteral("cloud_revoke_pending"), true);
    const auto history = [](const DesktopTransferQueueRecord& r) {
        return QJsonDocument::fromJson(r.payload_json.toUtf8()).object().value(QStringLiteral("history_only"));
    };

    const auto parent = upload_parent(kCompleted, admitted);
    const auto kept = retained_queue_record(parent, {parent});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(history(*kept), QJsonValue(true));
    EXPECT_FALSE(kept->activity_cleared);
    EXPECT_EQ(kept->payload_json,
              compact(with(QJsonDocument::fromJson(parent.payload_json.toUtf8()).object(), "history_only", true)));
    EXPECT_EQ(kept->queue_id, parent.queue_id);

    const auto revoking = upload_parent(kCompleted, admitted_revoking);
    const auto pending = retained_queue_record(revoking, {revoking});
    ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(pending->activity_cleared);
    EXPECT_EQ(history(*pending), QJsonValue(QJsonValue::Undefined));
    EXPECT_EQ(pending->payload_json, revoking.payload_json);

    EXPECT_FALSE(retained_queue_record(upload_parent(kCompleted), {}).has_value()) << "never admitted";
    auto no_ref = parent;
    no_ref.secret_ref.clear();
    EXPECT_FALSE(history_only_queue_record(no_ref).has_value());
    auto receive = download_parent(kCompleted, with(admitted, "cloud_parent_draft", true));
    EXPECT_FALSE(history_only_queue_record(receive).has_value());

    const auto waiting_child = child(kSendRow, kCompleted);
    const auto child_kept = retained_queue_record(waiting_child, {upload_parent(kFailed), waiting_child});
    ASSERT_TRUE(child_kept.has_value());
    EXPECT_TRUE(child_kept->activity_cleared);
    EXPECT_FALSE(retained_queue_record(waiting_child, {upload_parent(kCompleted), waiting_child}).has_value());
}

}  // namespace
}  // namespace zorvan::native
