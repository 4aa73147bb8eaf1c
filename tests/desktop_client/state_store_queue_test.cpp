#include "state_store_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <functional>

namespace zorvan::desktop::test {
namespace {

using StateStoreQueueTest = StateStoreTest;

DesktopTransferQueueRecord relay_send(const QString& queue_id) {
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::running;
    record.workspace_id = QStringLiteral("private");
    record.transfer_id = QStringLiteral("t-1");
    record.batch_id = QStringLiteral("batch");
    record.secret_ref = QStringLiteral("zv_relay_session:1");
    record.created_at = 100;
    record.updated_at = 200;
    return record;
}

TEST(StateStoreQueueTexts, CodecsNormaliseAndFallBack) {
    struct Case {
        const char* name;
        QString text;
        DesktopTransferQueueProduct product;
        DesktopTransferQueueDirection direction;
        DesktopTransferQueueState state;
    };
    using P = DesktopTransferQueueProduct;
    using D = DesktopTransferQueueDirection;
    using S = DesktopTransferQueueState;
    const std::vector<Case> cases = {
        {"capitals", QStringLiteral("RELAY"), P::relay, D::upload, S::queued},
        {"receive with blanks in capitals", QStringLiteral(" RECEIVE "), P::vault, D::receive, S::queued},
        {"download", QStringLiteral("download"), P::vault, D::download, S::queued},
        {"cancelled in capitals", QStringLiteral(" Cancelled"), P::vault, D::upload, S::cancelled},
        {"unknown", QStringLiteral("bogus"), P::vault, D::upload, S::queued},
        {"empty", QString(), P::vault, D::upload, S::queued},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_transfer_queue_product(c.text), c.product);
        EXPECT_EQ(parse_transfer_queue_direction(c.text), c.direction);
        EXPECT_EQ(parse_transfer_queue_state(c.text), c.state);
    }
    EXPECT_EQ(transfer_queue_state_text(static_cast<S>(42)), QStringLiteral("queued"));
    EXPECT_EQ(transfer_queue_direction_text(static_cast<D>(42)), QStringLiteral("upload"));
    EXPECT_EQ(transfer_queue_product_text(static_cast<P>(42)), QStringLiteral("relay"));
    for (S s : {S::queued, S::running, S::paused, S::retrying, S::completed, S::failed, S::cancelled}) {
        EXPECT_EQ(parse_transfer_queue_state(transfer_queue_state_text(s)), s);
    }
    EXPECT_TRUE(is_terminal_transfer_queue_state(S::failed));
    EXPECT_FALSE(is_terminal_transfer_queue_state(S::paused));
    EXPECT_TRUE(is_active_transfer_queue_state(S::retrying));
    EXPECT_FALSE(is_active_transfer_queue_state(S::queued));
}

TEST(StateStoreQueueTexts, RecordComparisons) {
    const DesktopTransferQueueRecord base = relay_send(QStringLiteral("q"));
    DesktopTransferQueueRecord later = base;
    later.updated_at = 999;
    EXPECT_TRUE(same_transfer_queue_record(base, later));
    later.completed_at = 5;
    EXPECT_FALSE(same_transfer_queue_record(base, later));

    DesktopTransferQueueRecord moved = base;
    moved.state = DesktopTransferQueueState::failed;
    moved.retry_count = 3;
    moved.payload_json = QStringLiteral("{\"x\":1}");
    EXPECT_TRUE(same_retained_transfer_identity(base, moved));
    EXPECT_FALSE(same_transfer_queue_record(base, moved));
    moved.batch_id = QStringLiteral("other");
    EXPECT_FALSE(same_retained_transfer_identity(base, moved));

    DesktopTransferQueueRecord null_text = base;
    null_text.resume_id = QString();
    DesktopTransferQueueRecord empty_text = base;
    empty_text.resume_id = QStringLiteral("");
    EXPECT_TRUE(same_transfer_queue_record(null_text, empty_text));
}

TEST_F(StateStoreQueueTest, SaveTrimsTheKeyAndKeepsTheFirstCreatedAt) {
    auto store = open_store();
    DesktopTransferQueueRecord record = relay_send(QStringLiteral("  q-1 "));
    record.created_at = 0;
    record.updated_at = 0;
    QString error;
    ASSERT_TRUE(store->save_transfer_queue_record(record, &error)) << error.toStdString();
    auto stored = store->transfer_queue_record(QStringLiteral(" q-1  "), &error);
    ASSERT_TRUE(stored) << error.toStdString();
    EXPECT_EQ(stored->queue_id, QStringLiteral("q-1"));
    EXPECT_GT(stored->created_at, 1000000000);
    EXPECT_GT(stored->updated_at, 1000000000);
    const std::int64_t first_created = stored->created_at;

    record.created_at = 5;
    record.updated_at = 6;
    record.state = DesktopTransferQueueState::paused;
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    stored = store->transfer_queue_record(QStringLiteral("q-1"));
    EXPECT_EQ(stored->created_at, first_created);
    EXPECT_EQ(stored->updated_at, 6);
    EXPECT_EQ(stored->state, DesktopTransferQueueState::paused);

    ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("\tq-1 ")));
    error = QStringLiteral("stale");
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("q-1"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q-1"), &error)) << "a missing row is no failure";

    record.queue_id = QStringLiteral("   ");
    EXPECT_FALSE(store->save_transfer_queue_record(record, &error));
    EXPECT_EQ(error, QStringLiteral("Queue ID is required"));
}

TEST_F(StateStoreQueueTest, EveryFieldRoundTrips) {
    auto store = open_store();
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("v-1");
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::download;
    record.state = DesktopTransferQueueState::retrying;
    record.workspace_id = QStringLiteral("ws");
    record.transfer_id = QStringLiteral("t");
    record.resume_id = QStringLiteral("r");
    record.display_name = QStringLiteral("  name with blanks ");
    record.batch_id = QStringLiteral("vault-download:1");
    record.secret_ref = QStringLiteral("zv_vault_upload_token:1");
    record.payload_json = QStringLiteral("{\"kind\": \"x\"}");
    record.user_paused = true;
    record.retry_count = 7;
    record.next_attempt_at = 9000000000LL;
    record.safe_error_message = QStringLiteral("Try again.");
    record.created_at = 10;
    record.updated_at = 11;
    record.completed_at = 12;
    record.activity_cleared = true;
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    auto stored = store->transfer_queue_record(QStringLiteral("v-1"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(same_transfer_queue_record(*stored, record));
    EXPECT_EQ(stored->updated_at, 11);
}

TEST_F(StateStoreQueueTest, ActivityClearedStaysForTheSameTransferOnly) {
    auto store = open_store();
    struct Case {
        const char* name;
        std::function<void(DesktopTransferQueueRecord&)> change;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"same transfer, new state and payload",
         [](DesktopTransferQueueRecord& r) {
             r.state = DesktopTransferQueueState::completed;
             r.payload_json = QStringLiteral("{\"a\":1}");
         },
         true},
        {"workspace blank vs missing counts as the same",
         [](DesktopTransferQueueRecord& r) { r.workspace_id = QString(); }, true},
        {"another transfer id", [](DesktopTransferQueueRecord& r) { r.transfer_id = QStringLiteral("t-2"); }, false},
        {"another batch", [](DesktopTransferQueueRecord& r) { r.batch_id = QStringLiteral("b-2"); }, false},
        {"another secret reference", [](DesktopTransferQueueRecord& r) { r.secret_ref = QStringLiteral("zv_relay_x"); }, false},
        {"another workspace", [](DesktopTransferQueueRecord& r) { r.workspace_id = QStringLiteral("team"); }, false},
        {"another product", [](DesktopTransferQueueRecord& r) { r.product = DesktopTransferQueueProduct::vault; }, false},
        {"another direction", [](DesktopTransferQueueRecord& r) { r.direction = DesktopTransferQueueDirection::receive; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord cleared = relay_send(QStringLiteral("q"));
        cleared.workspace_id = QStringLiteral("");
        cleared.activity_cleared = true;
        ASSERT_TRUE(store->save_transfer_queue_record(cleared));
        DesktopTransferQueueRecord next = cleared;
        next.activity_cleared = false;
        c.change(next);
        ASSERT_TRUE(store->save_transfer_queue_record(next));
        EXPECT_EQ(store->transfer_queue_record(QStringLiteral("q"))->activity_cleared, c.expected);
        ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q")));
    }
}

TEST_F(StateStoreQueueTest, RelayPayloadsAreScrubbedOnEverySave) {
    auto store = open_store();
    const QString keyed = QStringLiteral("{\"share_url\":\"https://relay.example/s/1#v=1&k=SECRET\",\"n\":1}");
    DesktopTransferQueueRecord relay = relay_send(QStringLiteral("relay"));
    relay.payload_json = keyed;
    DesktopTransferQueueRecord vault = relay_send(QStringLiteral("vault"));
    vault.product = DesktopTransferQueueProduct::vault;
    vault.payload_json = keyed;
    DesktopTransferQueueRecord dropped = relay_send(QStringLiteral("dropped"));
    dropped.payload_json = QStringLiteral("not json #k=SECRET");
    ASSERT_TRUE(store->save_transfer_queue_records({relay, vault, dropped}));

    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("relay"))->payload_json,
              QStringLiteral("{\"n\":1,\"share_url\":\"https://relay.example/s/1#v=1\"}"));
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault"))->payload_json, keyed);
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select payload_json from transfer_queue where queue_id = 'dropped'")),
              QStringList{QStringLiteral("<null>")});
    EXPECT_TRUE(store->transfer_queue_record(QStringLiteral("dropped"))->payload_json.isEmpty());

    // A later update through the single save is scrubbed too.
    relay.state = DesktopTransferQueueState::paused;
    ASSERT_TRUE(store->save_transfer_queue_record(relay));
    EXPECT_FALSE(contains_share_link_key(store->transfer_queue_record(QStringLiteral("relay"))->payload_json));
}

TEST_F(StateStoreQueueTest, ReadAllOrdersByCreationThenKeyAndDecodesLoosely) {
    auto store = open_store();
    RawDb raw(db_path());
    raw.exec(QStringLiteral(
        "insert into transfer_queue(queue_id, product, direction, state, user_paused, created_at, updated_at, "
        "activity_cleared) values "
        "('b', 'RELAY', ' Receive ', 'weird', 5, 2, 2, 3), "
        "('a', 'relay', 'send', 'running', 0, 2, 2, 0), "
        "('c', 'vault', 'upload', 'queued', 0, 1, 1, 0)"));
    QString error;
    const auto records = store->transfer_queue_records(&error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].queue_id, QStringLiteral("c"));
    EXPECT_EQ(records[1].queue_id, QStringLiteral("a"));
    EXPECT_EQ(records[2].queue_id, QStringLiteral("b"));
    EXPECT_EQ(records[2].product, DesktopTransferQueueProduct::relay);
    EXPECT_EQ(records[2].direction, DesktopTransferQueueDirection::receive);
    EXPECT_EQ(records[2].state, DesktopTransferQueueState::queued);
    EXPECT_TRUE(records[2].user_paused);
    EXPECT_TRUE(records[2].activity_cleared);
    EXPECT_TRUE(records[2].workspace_id.isEmpty());
}

TEST_F(StateStoreQueueTest, SaveSeveralIsAllOrNothing) {
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_record(relay_send(QStringLiteral("existing"))));
    DesktopTransferQueueRecord changed = relay_send(QStringLiteral("existing"));
    changed.state = DesktopTransferQueueState::cancelled;
    DesktopTransferQueueRecord blank = relay_send(QStringLiteral(" "));
    QString error;
    EXPECT_FALSE(store->save_transfer_queue_records(
        {relay_send(QStringLiteral("first")), changed, blank, relay_send(QStringLiteral("fourth"))}, &error));
    EXPECT_EQ(error, QStringLiteral("Queue ID is required"));
    const auto records = store->transfer_queue_records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].state, DesktopTransferQueueState::running);
    // The rolled-back cancellation queued nothing for cleanup either.
    EXPECT_EQ(store->secure_store_cleanup_queue_size(), 0);

    EXPECT_TRUE(store->save_transfer_queue_records({}, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store->save_transfer_queue_records({relay_send(QStringLiteral("x")), relay_send(QStringLiteral("y"))}));
    EXPECT_EQ(store->transfer_queue_records().size(), 3);
}

TEST_F(StateStoreQueueTest, RemovingARowQueuesItsSecretsAndDropsItsStaging) {
    auto store = open_store();
    DesktopTransferQueueRecord row = relay_send(QStringLiteral("q"));
    row.payload_json = QStringLiteral("{\"single_link_secret_ref\":\"zv_relay_link:q\"}");
    ASSERT_TRUE(store->save_transfer_queue_record(row));
    ASSERT_TRUE(store->save_cloud_upload_staging(QStringLiteral("q"), row.secret_ref, -1, QStringLiteral("sealed")));
    ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q")));
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup order by secret_ref")),
              (QStringList{QStringLiteral("zv_relay_link:q|owner-retired"),
                           QStringLiteral("zv_relay_session:1|owner-retired")}));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from cloud_upload_staging")).toInt(), 0);
}

TEST(StateStoreQueueJson, WritesNoSecretsAndTimesAsDigitStrings) {
    DesktopTransferQueueRecord record = relay_send(QStringLiteral("q"));
    record.next_attempt_at = 1234567890123LL;
    record.payload_json = QStringLiteral("{\"single_link_secret_ref\":\"zv_relay_link:1\",\"cloud_recipient_parent\":true,"
                                         "\"transport_mode\":\"live\",\"cloud_parent_transfer_id\":7}");
    const QJsonObject json = transfer_queue_record_to_json(record);
    EXPECT_FALSE(json.contains(QStringLiteral("secret_ref")));
    EXPECT_FALSE(json.contains(QStringLiteral("payload_json")));
    EXPECT_FALSE(QJsonDocument(json).toJson().contains("zv_relay"));
    EXPECT_EQ(json.value(QStringLiteral("next_attempt_at")), QJsonValue(QStringLiteral("1234567890123")));
    EXPECT_EQ(json.value(QStringLiteral("created_at")), QJsonValue(QStringLiteral("100")));
    EXPECT_EQ(json.value(QStringLiteral("transport_mode")), QJsonValue(QStringLiteral("cloud_backed")));
    EXPECT_EQ(json.value(QStringLiteral("cloud_aggregate")), QJsonValue(true));
    EXPECT_EQ(json.value(QStringLiteral("cloud_parent_transfer_id")), QJsonValue(7));
    EXPECT_EQ(json.value(QStringLiteral("history_only")), QJsonValue(false));

    auto back = transfer_queue_record_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->secret_ref.isEmpty());
    EXPECT_EQ(back->next_attempt_at, 1234567890123LL);
    EXPECT_EQ(back->payload_json, QStringLiteral("{\"cloud_aggregate\":true,\"cloud_parent_transfer_id\":7,"
                                                 "\"history_only\":false,\"transport_mode\":\"cloud_backed\"}"));
    DesktopTransferQueueRecord expected = record;
    expected.secret_ref.clear();
    expected.payload_json = back->payload_json;
    EXPECT_TRUE(same_transfer_queue_record(*back, expected));
    EXPECT_EQ(back->updated_at, record.updated_at);
}

TEST(StateStoreQueueJson, RelayPayloadKeysAndTheirReadBack) {
    struct Case {
        const char* name;
        QString payload;
        QString transport_mode;
        bool aggregate;
        bool history_only;
        bool has_parent;
        QString read_back_payload;
    };
    const std::vector<Case> cases = {
        {"empty payload", QString(), QStringLiteral("live"), false, false, false, QString()},
        {"payload that is not an object", QStringLiteral("[1]"), QStringLiteral("live"), false, false, false, QString()},
        {"live transport named", QStringLiteral("{\"transport_mode\":\"live\"}"), QStringLiteral("live"), false, false,
         false, QString()},
        {"cloud-backed child", QStringLiteral("{\"transport_mode\":\"cloud_backed\",\"cloud_parent_transfer_id\":\"p\"}"),
         QStringLiteral("cloud_backed"), false, false, true,
         QStringLiteral("{\"cloud_aggregate\":false,\"cloud_parent_transfer_id\":\"p\",\"history_only\":false,"
                        "\"transport_mode\":\"cloud_backed\"}")},
        {"parent draft", QStringLiteral("{\"cloud_parent_draft\":true}"), QStringLiteral("cloud_backed"), true, false,
         false,
         QStringLiteral("{\"cloud_aggregate\":true,\"history_only\":false,\"transport_mode\":\"cloud_backed\"}")},
        {"history only", QStringLiteral("{\"history_only\":true,\"transport_mode\":7}"), QStringLiteral("live"), false,
         true, false, QStringLiteral("{\"cloud_aggregate\":false,\"history_only\":true,\"transport_mode\":\"live\"}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord record = relay_send(QStringLiteral("q"));
        record.payload_json = c.payload;
        const QJsonObject json = transfer_queue_record_to_json(record);
        EXPECT_EQ(json.value(QStringLiteral("transport_mode")).toString(), c.transport_mode);
        EXPECT_EQ(json.value(QStringLiteral("cloud_aggregate")), QJsonValue(c.aggregate));
        EXPECT_EQ(json.value(QStringLiteral("history_only")), QJsonValue(c.history_only));
        EXPECT_EQ(json.contains(QStringLiteral("cloud_parent_transfer_id")), c.has_parent);
        EXPECT_FALSE(json.contains(QStringLiteral("batch_planned_bytes")));
        EXPECT_EQ(transfer_queue_record_from_json(json)->payload_json, c.read_back_payload);
    }
}

TEST(StateStoreQueueJson, VaultDirectoryDownloadPlannedBytes) {
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("v");
    record.batch_id = QStringLiteral("vault-download:d1");
    record.payload_json = QStringLiteral("{\"kind\":\"vault_directory_download\",\"planned_bytes\":\"5000\"}");
    QJsonObject json = transfer_queue_record_to_json(record);
    EXPECT_EQ(json.value(QStringLiteral("batch_planned_bytes")), QJsonValue(QStringLiteral("5000")));
    EXPECT_FALSE(json.contains(QStringLiteral("transport_mode")));
    EXPECT_EQ(transfer_queue_record_from_json(json)->payload_json,
              QStringLiteral("{\"kind\":\"vault_directory_download\",\"planned_bytes\":5000}"));

    json.insert(QStringLiteral("batch_id"), QStringLiteral("vault-sync:root"));
    EXPECT_TRUE(transfer_queue_record_from_json(json)->payload_json.isEmpty());
    json.insert(QStringLiteral("batch_id"), QStringLiteral("vault-download:d1"));
    json.insert(QStringLiteral("batch_planned_bytes"), QStringLiteral("-1"));
    EXPECT_TRUE(transfer_queue_record_from_json(json)->payload_json.isEmpty());

    record.payload_json = QStringLiteral("{\"kind\":\"vault_directory_download\",\"planned_bytes\":\"lots\"}");
    EXPECT_EQ(transfer_queue_record_to_json(record).value(QStringLiteral("batch_planned_bytes")),
              QJsonValue(QStringLiteral("0")));
    record.payload_json = QStringLiteral("{\"kind\":\"vault_upload\",\"planned_bytes\":5}");
    EXPECT_FALSE(transfer_queue_record_to_json(record).contains(QStringLiteral("batch_planned_bytes")));
}

TEST(StateStoreQueueJson, ReaderToleratesLooseValuesAndDropsKeylessObjects) {
    const QJsonArray array = {
        QJsonObject{{QStringLiteral("queue_id"), QStringLiteral(" first ")},
                    {QStringLiteral("next_attempt_at"), 42},
                    {QStringLiteral("created_at"), QStringLiteral("12ab")},
                    {QStringLiteral("retry_count"), 2.5},
                    {QStringLiteral("user_paused"), QStringLiteral("true")},
                    {QStringLiteral("display_name"), QStringLiteral("  spaced ")}},
        QJsonObject{{QStringLiteral("queue_id"), QStringLiteral("   ")}},
        QJsonValue(7),
        QJsonObject{{QStringLiteral("queue_id"), QStringLiteral("third")},
                    {QStringLiteral("retry_count"), 3},
                    {QStringLiteral("product"), QStringLiteral("relay")}},
    };
    const auto records = transfer_queue_records_from_json(array);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].queue_id, QStringLiteral("first"));
    EXPECT_EQ(records[0].next_attempt_at, 42);
    EXPECT_EQ(records[0].created_at, 0);
    EXPECT_EQ(records[0].retry_count, 0);
    EXPECT_FALSE(records[0].user_paused);
    EXPECT_EQ(records[0].display_name, QStringLiteral("  spaced "));
    EXPECT_EQ(records[0].product, DesktopTransferQueueProduct::vault);
    EXPECT_EQ(records[1].queue_id, QStringLiteral("third"));
    EXPECT_EQ(records[1].retry_count, 3);

    const QJsonArray written = transfer_queue_records_to_json(records);
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written.at(1).toObject().value(QStringLiteral("queue_id")).toString(), QStringLiteral("third"));
}

} // namespace
} // namespace zorvan::desktop::test
