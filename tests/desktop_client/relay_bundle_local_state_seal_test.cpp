#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_bundle_local_state_seal.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

const QString kBundleId = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kChildA = QStringLiteral("aaaaaaaa-2222-4333-9444-555555555555");
const QString kChildB = QStringLiteral("bbbbbbbb-2222-4333-a444-555555555555");

RelayBundleLocalState two_children() {
    RelayBundleLocalState state;
    state.bundle_id = kBundleId;
    state.total_size = 7;
    state.direction = RelayTransferDirection::receive;
    RelayBundleLocalChild a;
    a.ordinal = 0;
    a.child_id = kChildA;
    a.size = 5;
    RelayBundleLocalChild b;
    b.ordinal = 1;
    b.child_id = kChildB;
    b.size = 2;
    b.upload_init_accepted = true;
    state.children = {a, b};
    return state;
}

TEST(RelayBundleLocalStateJson, ReadingRulesTable) {
    const QJsonObject good = relay_bundle_local_state_to_json(two_children());
    const auto with = [&good](const std::function<void(QJsonObject&)>& change) {
        QJsonObject copy = good;
        change(copy);
        return copy;
    };
    const auto child_change = [&with](int index, const std::function<void(QJsonObject&)>& change) {
        return with([&](QJsonObject& o) {
            QJsonArray children = o.value("children").toArray();
            QJsonObject child = children.at(index).toObject();
            change(child);
            children[index] = child;
            o.insert("children", children);
        });
    };
    struct Case {
        const char* name;
        QJsonObject json;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as written", good, true},
        {"sum one more", with([](QJsonObject& o) { o.insert("total_size", "8"); }), false},
        {"sum one less", with([](QJsonObject& o) { o.insert("total_size", "6"); }), false},
        {"transferred above size", child_change(0, [](QJsonObject& c) { c.insert("bytes_transferred", "6"); }), false},
        {"ordinals 0, 2", child_change(1, [](QJsonObject& c) { c.insert("ordinal", 2); }), false},
        {"no ordinal", child_change(0, [](QJsonObject& c) { c.remove("ordinal"); }), false},
        {"RECEIVE with spaces", with([](QJsonObject& o) { o.insert("direction", " RECEIVE "); }), true},
        {"other direction word", with([](QJsonObject& o) { o.insert("direction", "upload"); }), false},
        {"0 streams", with([](QJsonObject& o) { o.insert("max_concurrent_relay_streams", 0); }), false},
        {"257 streams", with([](QJsonObject& o) { o.insert("max_concurrent_relay_streams", 257); }), false},
        {"frame index as number",
         child_change(0, [](QJsonObject& c) { c.insert("encrypted_next_frame_index", 5); }), false},
        {"frame index absent", child_change(0, [](QJsonObject& c) { c.remove("encrypted_next_frame_index"); }), true},
        {"init accepted as text", child_change(1, [](QJsonObject& c) { c.insert("upload_init_accepted", "true"); }),
         false},
        {"repeated child id", child_change(1, [](QJsonObject& c) { c.insert("child_id", kChildA); }), false},
        {"schema 1 without children", with([](QJsonObject& o) {
             o.insert("schema_version", 1);
             o.insert("children", QJsonArray());
             o.insert("total_size", "0");
         }),
         false},
        {"schema 2 without children", with([](QJsonObject& o) {
             o.insert("children", QJsonArray());
             o.insert("total_size", "0");
         }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_relay_bundle_local_state(c.json);
        EXPECT_EQ(parsed.has_value(), c.accepted);
    }
    EXPECT_EQ(parse_relay_bundle_local_state(
                  child_change(0, [](QJsonObject& c) { c.remove("encrypted_next_frame_index"); }))
                  ->children[0]
                  .encrypted_next_frame_index,
              0);
    RelayBundleLocalState zero = two_children();
    zero.max_concurrent_relay_streams = 0;
    EXPECT_EQ(relay_bundle_local_state_to_json(zero).value("max_concurrent_relay_streams").toInt(), 1);
    EXPECT_EQ(count_nonempty_relay_bundle_children(two_children()), 2u);
    EXPECT_TRUE(is_relay_direction_name(" Send "));
    EXPECT_FALSE(is_relay_direction_name("both"));
    EXPECT_TRUE(is_relay_transfer_state_name("WAITING_FOR_RECEIVER "));
    EXPECT_FALSE(is_relay_transfer_state_name("done"));
}

TEST(RelayBundleLocalStateSealing, BoundToItsKeyBundleIdDirectionAndCanonicalBytes) {
    const QByteArray key = generate_relay_bundle_key();
    const QJsonObject json = relay_bundle_local_state_to_json(two_children());
    const auto receive = RelayTransferDirection::receive;
    const QByteArray sealed = seal_relay_bundle_local_state(json, key, kBundleId, receive);
    ASSERT_EQ(sealed.size(), QJsonDocument(json).toJson(QJsonDocument::Compact).size() + 40);
    const auto opened = open_relay_bundle_local_state(sealed, key, kBundleId, receive);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, json);
    EXPECT_FALSE(open_relay_bundle_local_state(sealed, generate_relay_bundle_key(), kBundleId, receive));
    EXPECT_FALSE(open_relay_bundle_local_state(sealed, key, kChildA, receive));
    EXPECT_FALSE(open_relay_bundle_local_state(sealed, key, kBundleId, RelayTransferDirection::send));
    EXPECT_TRUE(seal_relay_bundle_local_state(json, key, "not-a-uuid", receive).isEmpty());
    EXPECT_TRUE(seal_relay_bundle_local_state(json, key.left(31), kBundleId, receive).isEmpty());
    EXPECT_TRUE(seal_relay_bundle_local_state(QJsonObject(), key, kBundleId, receive).size() == 42);
    // Authentic, but not in the canonical compact form: refused.
    const QByteArray spaced = QJsonDocument(json).toJson(QJsonDocument::Indented);
    const QByteArray sealed_spaced =
        relay_bundle_seal(spaced, key, relay_bundle_local_state_associated_data(kBundleId, receive));
    EXPECT_FALSE(open_relay_bundle_local_state(sealed_spaced, key, kBundleId, receive));
    EXPECT_EQ(relay_bundle_local_state_associated_data(kBundleId, receive),
              QByteArray("zorvanta-relay-bundle-local-state-v1") + '\0' + kBundleId.toUtf8() + '\0' + "receive");
}

TEST(RelayBundleChildMarkers, LabelsAndPlacementDecisionTable) {
    EXPECT_EQ(relay_bundle_state_label(kChildA, 5, RelayBundleChildMarkerKind::prepared),
              kChildA.toUtf8() + ":5:prepared");
    EXPECT_EQ(relay_bundle_state_label(kChildA, 0, 2), kChildA.toUtf8() + ":0:committed");
    EXPECT_TRUE(relay_bundle_state_label(" ", 5, 1).isEmpty());
    EXPECT_TRUE(relay_bundle_state_label(kChildA, -1, 1).isEmpty());
    EXPECT_TRUE(relay_bundle_state_label(kChildA, 5, 3).isEmpty());

    using P = RelayBundleChildPlacement;
    const QByteArray prepared5 = relay_bundle_state_label(kChildA, 5, 1);
    const QByteArray committed5 = relay_bundle_state_label(kChildA, 5, 2);
    struct Case {
        const char* name;
        QByteArray marker;
        std::int64_t size;
        bool final_matches, final_exists, partial_exists;
        P expected;
    };
    const std::vector<Case> cases = {
        {"no marker, nothing on disk", {}, 5, false, false, false, P::absent},
        {"no marker, final exists", {}, 5, false, true, false, P::conflict},
        {"foreign marker", "other", 5, false, false, false, P::conflict},
        {"marker of another size", prepared5, 6, false, false, false, P::conflict},
        {"prepared, final in place", prepared5, 5, true, true, false, P::prepared_in_place},
        {"prepared, final and partial", prepared5, 5, true, true, true, P::conflict},
        {"prepared, only partial", prepared5, 5, false, false, true, P::absent},
        {"prepared size 5, nothing on disk", prepared5, 5, false, false, false, P::conflict},
        {"prepared size 0, nothing on disk", relay_bundle_state_label(kChildA, 0, 1), 0, false, false, false,
         P::absent},
        {"committed, final in place", committed5, 5, true, true, false, P::committed_in_place},
        {"committed, final of another size", committed5, 5, false, true, false, P::conflict},
        {"committed, partial left", committed5, 5, true, true, true, P::conflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_relay_bundle_child_placement(c.marker, kChildA, c.size, c.final_matches, c.final_exists,
                                                      c.partial_exists),
                  c.expected);
    }
}

} // namespace
} // namespace zorvan::desktop::relay
