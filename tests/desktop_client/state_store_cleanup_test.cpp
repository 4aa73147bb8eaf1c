#include "state_store_test_support.h"

#include <QThread>

namespace zorvan::desktop::test {
namespace {

using StateStoreCleanupTest = StateStoreTest;

QString queue_row(const QString& id, const QString& state, const QString& secret_ref, const QString& payload_sql) {
    return QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, secret_ref, payload_json, "
                          "created_at, updated_at) values ('%1', 'relay', 'send', '%2', %3, %4, 1, 1)")
        .arg(id, state, secret_ref.isNull() ? QStringLiteral("null") : QStringLiteral("'%1'").arg(secret_ref),
             payload_sql);
}

// Empties every owner table and then the queue, so that one store serves many cases.
void reset_tables(SqliteDesktopStateStore& store) {
    for (const char* table : {"transfer_queue", "vault_upload_key_bundles", "vault_upload_key_bundle_entries",
                              "vault_resume_transfers", "relay_resume_transfers", "active_session", "settings",
                              "secure_store_cleanup"}) {
        ASSERT_TRUE(store.exec_statement(QStringLiteral("delete from %1").arg(QLatin1String(table))));
    }
}

QStringList queued(RawDb& raw) {
    return raw.rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup order by secret_ref"));
}

TEST_F(StateStoreCleanupTest, TriggersQueueReferencesOfRetiredAndFinishedRows) {
    struct Case {
        const char* name;
        QStringList setup;
        QString change;
        QStringList expected;
    };
    const QString token = QStringLiteral("zv_vault_upload_token:t1");
    const std::vector<Case> cases = {
        {"deleting a queue row retires its reference",
         {queue_row("q", "queued", token, "null")}, "delete from transfer_queue",
         {token + "|owner-retired"}},
        {"an update that keeps the reference queues nothing",
         {queue_row("q", "queued", token, "null")}, "update transfer_queue set state = 'running'", {}},
        {"an update to another reference retires the old one",
         {queue_row("q", "queued", token, "null")},
         "update transfer_queue set secret_ref = 'zv_vault_upload_token:t2'", {token + "|owner-retired"}},
        {"an update to null retires the old one",
         {queue_row("q", "queued", token, "null")}, "update transfer_queue set secret_ref = null",
         {token + "|owner-retired"}},
        {"a reference without a known prefix is never queued",
         {queue_row("q", "queued", "zv_vault_passphrase:p", "null")}, "delete from transfer_queue", {}},
        {"prefix match is case-sensitive",
         {queue_row("q", "queued", "ZV_RELAY_session", "null")}, "delete from transfer_queue", {}},
        {"bundle key row", {"insert into vault_upload_key_bundles values ('b', 'zv_vault_upload_bundle_key:b', 1, 1)"},
         "delete from vault_upload_key_bundles", {"zv_vault_upload_bundle_key:b|owner-retired"}},
        {"vault resume references",
         {"insert into vault_resume_transfers(transfer_id, upload_file_key_ref, upload_prepare_token_ref, "
          "sender_note_ref, access_code_ref, updated_at) values ('v', 'zv_vault_upload_key:1', "
          "'zv_vault_public_vault_intake_token:1', 'zv_vault_public_vault_intake_sender:1', "
          "'zv_vault_public_vault_intake_access:1', 1)"},
         "delete from vault_resume_transfers",
         {"zv_vault_public_vault_intake_access:1|owner-retired", "zv_vault_public_vault_intake_sender:1|owner-retired",
          "zv_vault_public_vault_intake_token:1|owner-retired", "zv_vault_upload_key:1|owner-retired"}},
        {"vault resume reference replaced by an update",
         {"insert into vault_resume_transfers(transfer_id, sender_note_ref, updated_at) "
          "values ('v', 'zv_vault_public_sender_note:1', 1)"},
         "update vault_resume_transfers set sender_note_ref = 'zv_vault_public_sender_note:2'",
         {"zv_vault_public_sender_note:1|owner-retired"}},
        {"relay resume references",
         {"insert into relay_resume_transfers(resume_key, transfer_id, relay_session_token_ref, "
          "local_encryption_key_ref, updated_at) values ('send:r', 'r', 'zv_relay_session:r', 'zv_relay_key:r', 1)"},
         "delete from relay_resume_transfers",
         {"zv_relay_key:r|owner-retired", "zv_relay_session:r|owner-retired"}},
        {"short link of a deleted row",
         {queue_row("q", "completed", QString(), "'{\"single_link_secret_ref\":\"zv_relay_link:1\"}'")},
         "delete from transfer_queue", {"zv_relay_link:1|owner-retired"}},
        {"short link replaced by an update",
         {queue_row("q", "running", QString(), "'{\"single_link_secret_ref\":\"zv_relay_link:1\"}'")},
         "update transfer_queue set payload_json = '{\"single_link_secret_ref\":\"zv_relay_link:2\"}'",
         {"zv_relay_link:1|owner-retired"}},
        {"short link read safely from an invalid payload",
         {queue_row("q", "queued", QString(), "'{\"single_link_secret_ref\":\"zv_relay_link:1\"'")},
         "delete from transfer_queue", {}},
        {"short link missing from the payload",
         {queue_row("q", "queued", QString(), "'{\"other\":1}'")}, "delete from transfer_queue", {}},
        {"short link without the relay prefix",
         {queue_row("q", "queued", QString(), "'{\"single_link_secret_ref\":\"cloud-context:1\"}'")},
         "delete from transfer_queue", {}},
        {"completed relay bundle stays with its row",
         {queue_row("q", "running", "zv_relay_bundle:b", "null")},
         "update transfer_queue set state = 'completed'", {}},
        {"cancelled relay bundle is released",
         {queue_row("q", "running", "zv_relay_bundle:b", "null")},
         "update transfer_queue set state = 'cancelled'", {"zv_relay_bundle:b|owner-terminal"}},
        {"completed transfer releases its other secrets",
         {queue_row("q", "running", "zv_relay_session:s", "'{\"single_link_secret_ref\":\"zv_relay_link:9\"}'")},
         "update transfer_queue set state = 'completed'",
         {"zv_relay_link:9|owner-terminal", "zv_relay_session:s|owner-terminal"}},
        {"terminal rule reads an invalid payload as no cloud flags",
         {queue_row("q", "running", "cloud-context:c", "'not json'")},
         "update transfer_queue set state = 'cancelled'", {"cloud-context:c|owner-terminal"}},
        {"cloud-backed rows keep their secrets",
         {queue_row("q", "running", "cloud-context:c", "'{\"transport_mode\":\"cloud_backed\"}'")},
         "update transfer_queue set state = 'completed'", {}},
        {"cloud recipient parents keep their secrets",
         {queue_row("q", "running", "cloud-context:c", "'{\"cloud_recipient_parent\":true}'")},
         "update transfer_queue set state = 'cancelled'", {}},
        {"cloud parent drafts keep their secrets",
         {queue_row("q", "running", "cloud-context:c", "'{\"cloud_parent_draft\":1}'")},
         "update transfer_queue set state = 'cancelled'", {}},
        {"already terminal rows are not queued again",
         {queue_row("q", "completed", "zv_relay_session:s", "null")},
         "update transfer_queue set state = 'cancelled'", {}},
        {"failed is not a terminal state for the trigger",
         {queue_row("q", "running", "zv_relay_session:s", "null")}, "update transfer_queue set state = 'failed'", {}},
    };
    auto store = open_store();
    RawDb raw(db_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tables(*store);
        QString error;
        for (const QString& sql : c.setup) ASSERT_TRUE(store->exec_statement(sql, &error)) << error.toStdString();
        ASSERT_TRUE(store->exec_statement(c.change, &error)) << error.toStdString();
        EXPECT_EQ(queued(raw), c.expected);
        EXPECT_EQ(raw.rows(QStringLiteral("select distinct attempts, next_attempt_at, created_at > 0 "
                                          "from secure_store_cleanup")),
                  c.expected.isEmpty() ? QStringList{} : QStringList{QStringLiteral("0|0|1")});
    }
}

TEST_F(StateStoreCleanupTest, AnAlreadyQueuedReferenceKeepsItsReasonAttemptsAndSchedule) {
    auto store = open_store();
    ASSERT_TRUE(store->exec_statement(QStringLiteral(
        "insert into secure_store_cleanup values ('zv_relay_session:s', 'first', 3, 99, 5)")));
    ASSERT_TRUE(store->exec_statement(queue_row("q", "running", "zv_relay_session:s", "null")));
    ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q")));
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("zv_relay_session:s")}, QStringLiteral("later")));
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select * from secure_store_cleanup")),
              QStringList{QStringLiteral("zv_relay_session:s|first|3|99|5")});
}

TEST_F(StateStoreCleanupTest, EnqueueTakesOnlyKnownPrefixesAndKeepsTheFirstReason) {
    auto store = open_store();
    QString error;
    ASSERT_TRUE(store->enqueue_secure_store_cleanup(
        {QStringLiteral("zv_vault_upload_token:a"), QStringLiteral("zv_vault_passphrase:a")},
        QStringLiteral(" cleanup-recovery "), &error));
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("zv_vault_upload_token:a")},
                                                    QStringLiteral("orphan-upload-bundle")));
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("cloud-cleanup:b")}, QStringLiteral("   ")));
    EXPECT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("unknown:c")}, QStringLiteral("r")));
    RawDb raw(db_path());
    EXPECT_EQ(queued(raw), (QStringList{QStringLiteral("cloud-cleanup:b|unspecified"),
                                        QStringLiteral("zv_vault_upload_token:a| cleanup-recovery ")}));
    EXPECT_EQ(store->secure_store_cleanup_queue_size(&error), 2);
    EXPECT_TRUE(is_transfer_secret_ref(QStringLiteral("zv_relay_")));
    EXPECT_FALSE(is_transfer_secret_ref(QStringLiteral(" zv_relay_x")));
    EXPECT_EQ(transfer_secret_ref_prefixes().size(), 13);
}

TEST_F(StateStoreCleanupTest, DueListHoldsAtMost64RowsInScheduleOrder) {
    auto store = open_store();
    {
        RawDb raw(db_path());
        ASSERT_TRUE(raw.db().transaction());
        // 70 due rows: next_attempt_at 0..34 twice, ties broken by created_at then secret_ref.
        for (int i = 0; i < 70; ++i) {
            raw.exec(QStringLiteral("insert into secure_store_cleanup values ('zv_relay_%1', 'r', 0, %2, %3)")
                         .arg(QString::number(i).rightJustified(2, QLatin1Char('0')))
                         .arg(i / 2)
                         .arg(i % 2 == 0 ? 10 : 5));
        }
        raw.exec(QStringLiteral("insert into secure_store_cleanup values ('zv_relay_later', 'r', 0, 1001, 1)"));
        raw.exec(QStringLiteral("insert into secure_store_cleanup values ('zv_relay_now', 'r', 0, 1000, 1)"));
        ASSERT_TRUE(raw.db().commit());
    }
    QString error;
    const auto due = store->due_secure_store_cleanups(1000, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(due.size(), 64);
    // In each pair the odd row was created earlier and so comes first.
    EXPECT_EQ(due[0].secret_ref, QStringLiteral("zv_relay_01"));
    EXPECT_EQ(due[1].secret_ref, QStringLiteral("zv_relay_00"));
    EXPECT_EQ(due[63].secret_ref, QStringLiteral("zv_relay_62"));
    for (int i = 1; i < due.size(); ++i) EXPECT_LE(due[i - 1].next_attempt_at, due[i].next_attempt_at);

    ASSERT_TRUE(store->exec_statement(QStringLiteral("delete from secure_store_cleanup where next_attempt_at < 1000")));
    const auto edge = store->due_secure_store_cleanups(1000);
    ASSERT_EQ(edge.size(), 1);
    EXPECT_EQ(edge[0].secret_ref, QStringLiteral("zv_relay_now"));
    EXPECT_EQ(edge[0].next_attempt_at, 1000);
}

TEST_F(StateStoreCleanupTest, RetriesBackOffUpTo256SecondsAndCountAtMost30) {
    auto store = open_store();
    const QString ref = QStringLiteral("zv_relay_r");
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({ref}, QStringLiteral("r")));
    RawDb raw(db_path());
    const std::vector<std::int64_t> delays = {1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256};
    std::int64_t now = 10000;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(store->retry_secure_store_cleanup(ref, now));
        EXPECT_EQ(raw.rows(QStringLiteral("select attempts, next_attempt_at from secure_store_cleanup")),
                  QStringList{QStringLiteral("%1|%2").arg(i + 1).arg(now + delays[i])});
        now += 1000;
    }
    raw.exec(QStringLiteral("update secure_store_cleanup set attempts = 29"));
    ASSERT_TRUE(store->retry_secure_store_cleanup(ref, now));
    ASSERT_TRUE(store->retry_secure_store_cleanup(ref, now));
    EXPECT_EQ(raw.scalar(QStringLiteral("select attempts from secure_store_cleanup")).toInt(), 30);

    ASSERT_TRUE(store->defer_secure_store_cleanup(ref, 50000));
    EXPECT_EQ(raw.rows(QStringLiteral("select attempts, next_attempt_at from secure_store_cleanup")),
              QStringList{QStringLiteral("30|50001")});

    for (const auto& missing : {QStringLiteral("zv_relay_missing")}) {
        QString error = QStringLiteral("stale");
        EXPECT_TRUE(store->erase_secure_store_cleanup(missing, &error));
        EXPECT_TRUE(store->defer_secure_store_cleanup(missing, 1, &error));
        EXPECT_TRUE(store->retry_secure_store_cleanup(missing, 1, &error));
        EXPECT_TRUE(error.isEmpty());
    }
    ASSERT_TRUE(store->erase_secure_store_cleanup(ref));
    EXPECT_EQ(store->secure_store_cleanup_queue_size(), 0);
}

TEST_F(StateStoreCleanupTest, OwnerCheckFindsEveryLiveOwner) {
    struct Case {
        const char* name;
        QStringList setup;
        QString ref;
        bool in_use;
    };
    const QString vault_row = QStringLiteral("insert into vault_resume_transfers(transfer_id, %1, updated_at) values ('v', '%2', 1)");
    const std::vector<Case> cases = {
        {"no owner", {}, "zv_relay_session:s", false},
        {"paused queue row", {queue_row("q", "paused", "zv_relay_session:s", "null")}, "zv_relay_session:s", true},
        {"failed queue row still owns", {queue_row("q", "failed", "zv_relay_session:s", "null")}, "zv_relay_session:s", true},
        {"completed queue row", {queue_row("q", "completed", "zv_vault_upload_token:t", "null")}, "zv_vault_upload_token:t", false},
        {"completed cloud-backed row", {queue_row("q", "completed", "cloud-context:c", "'{\"transport_mode\":\"cloud_backed\"}'")}, "cloud-context:c", true},
        {"cancelled recipient parent", {queue_row("q", "cancelled", "zv_relay_x", "'{\"cloud_recipient_parent\":true}'")}, "zv_relay_x", true},
        {"cancelled parent draft", {queue_row("q", "cancelled", "zv_relay_x", "'{\"cloud_parent_draft\":1}'")}, "zv_relay_x", true},
        {"cloud reference on a row without payload", {queue_row("q", "cancelled", "cloud-context:c", "null")}, "cloud-context:c", true},
        {"cloud reference on a row with an invalid payload", {queue_row("q", "cancelled", "cloud-receive-token:c", "'{oops'")}, "cloud-receive-token:c", true},
        {"cloud reference on a row with a valid plain payload", {queue_row("q", "cancelled", "cloud-context:c", "'{}'")}, "cloud-context:c", false},
        {"completed relay row keeps its bundle", {queue_row("q", "completed", "zv_relay_bundle:b", "null")}, "zv_relay_bundle:b", true},
        {"cancelled relay row gives its bundle up", {queue_row("q", "cancelled", "zv_relay_bundle:b", "null")}, "zv_relay_bundle:b", false},
        {"upload key bundle", {"insert into vault_upload_key_bundles values ('b', 'zv_vault_upload_bundle_key:b', 1, 1)"}, "zv_vault_upload_bundle_key:b", true},
        {"vault file key", {vault_row.arg("upload_file_key_ref", "zv_vault_upload_key:1")}, "zv_vault_upload_key:1", true},
        {"vault prepare token", {vault_row.arg("upload_prepare_token_ref", "zv_vault_public_upload_token:1")}, "zv_vault_public_upload_token:1", true},
        {"vault sender note", {vault_row.arg("sender_note_ref", "zv_vault_public_sender_note:1")}, "zv_vault_public_sender_note:1", true},
        {"vault access code", {vault_row.arg("access_code_ref", "zv_vault_public_access_code:1")}, "zv_vault_public_access_code:1", true},
        {"relay session token", {"insert into relay_resume_transfers(resume_key, transfer_id, relay_session_token_ref, updated_at) values ('send:r', 'r', 'zv_relay_session:r', 1)"}, "zv_relay_session:r", true},
        {"relay local key", {"insert into relay_resume_transfers(resume_key, transfer_id, local_encryption_key_ref, updated_at) values ('send:r', 'r', 'zv_relay_key:r', 1)"}, "zv_relay_key:r", true},
        {"active session", {"insert into active_session(session_id, secure_store_key, updated_at) values ('active', 'zv_relay_weird', 1)"}, "zv_relay_weird", true},
        {"settings value containing the reference", {"insert into settings values ('x', '{\"refs\":[\"a\",\"zv_relay_in_settings:1\"]}', 1)"}, "zv_relay_in_settings:1", true},
        {"single link of a live row", {queue_row("q", "retrying", QString(), "'{\"single_link_secret_ref\":\"zv_relay_link:1\"}'")}, "zv_relay_link:1", true},
        {"single link of a finished row", {queue_row("q", "completed", QString(), "'{\"single_link_secret_ref\":\"zv_relay_link:1\"}'")}, "zv_relay_link:1", false},
        {"bundle key with a remaining entry", {"insert into vault_upload_key_bundle_entries values ('t', 'b1', 'w', 1)"}, "zv_vault_upload_bundle_key:b1", true},
        {"bundle key named by a resume row", {vault_row.arg("upload_file_key_ref", "zv_vault_upload_bundle:b2:t1")}, "zv_vault_upload_bundle_key:b2", true},
        {"bundle key whose id is only a prefix of the resume row's", {vault_row.arg("upload_file_key_ref", "zv_vault_upload_bundle:b22:t1")}, "zv_vault_upload_bundle_key:b2", false},
    };
    auto store = open_store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tables(*store);
        QString error;
        for (const QString& sql : c.setup) ASSERT_TRUE(store->exec_statement(sql, &error)) << error.toStdString();
        bool in_use = !c.in_use;
        ASSERT_TRUE(store->secure_store_cleanup_ref_in_use(c.ref, &in_use, &error)) << error.toStdString();
        EXPECT_EQ(in_use, c.in_use);
    }
}

TEST_F(StateStoreCleanupTest, OwnerCheckIsFalseOnceTheOwnersAreGone) {
    auto store = open_store();
    ASSERT_TRUE(store->exec_statement(queue_row("q", "paused", "zv_relay_session:s", "null")));
    bool in_use = false;
    ASSERT_TRUE(store->secure_store_cleanup_ref_in_use(QStringLiteral("zv_relay_session:s"), &in_use));
    EXPECT_TRUE(in_use);
    ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q")));
    ASSERT_TRUE(store->secure_store_cleanup_ref_in_use(QStringLiteral("zv_relay_session:s"), &in_use));
    EXPECT_FALSE(in_use);
    EXPECT_FALSE(store->secure_store_cleanup_ref_in_use(QStringLiteral("zv_relay_session:s"), nullptr));
}

TEST_F(StateStoreCleanupTest, EveryOperationRefusesAForeignThreadAndAClosedStore) {
    auto store = open_store();
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({QStringLiteral("zv_relay_a")}, QStringLiteral("r")));
    const auto run_all = [](SqliteDesktopStateStore& s, const QString& expected) {
        QString error;
        EXPECT_EQ(s.secure_store_cleanup_queries(&error), nullptr);
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.enqueue_secure_store_cleanup({QStringLiteral("zv_relay_b")}, QStringLiteral("r"), &error));
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(s.due_secure_store_cleanups(0, &error).isEmpty());
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.erase_secure_store_cleanup(QStringLiteral("zv_relay_a"), &error));
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.defer_secure_store_cleanup(QStringLiteral("zv_relay_a"), 1, &error));
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.retry_secure_store_cleanup(QStringLiteral("zv_relay_a"), 1, &error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(s.secure_store_cleanup_queue_size(&error), -1);
        EXPECT_EQ(error, expected);
        bool in_use = false;
        EXPECT_FALSE(s.secure_store_cleanup_ref_in_use(QStringLiteral("zv_relay_a"), &in_use, &error));
        EXPECT_TRUE(in_use) << "an unconfirmed owner check must report in use";
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.save_cloud_upload_staging(QStringLiteral("q"), QStringLiteral("s"), 0, QStringLiteral("v"), &error));
        EXPECT_EQ(error, expected);
        EXPECT_FALSE(s.cloud_upload_staging(QStringLiteral("q"), 0, &error));
        EXPECT_EQ(error, expected);
    };
    QThread other;
    other.start();
    QObject context;
    context.moveToThread(&other);
    QMetaObject::invokeMethod(
        &context, [&] { run_all(*store, QStringLiteral("Secure-store cleanup requires its database's owning thread.")); },
        Qt::BlockingQueuedConnection);
    other.quit();
    other.wait();
    EXPECT_EQ(store->secure_store_cleanup_queue_size(), 1) << "the foreign thread touched nothing";

    SqliteDesktopStateStore closed(dir.filePath(QStringLiteral("never-opened.sqlite")));
    run_all(closed, QStringLiteral("Secure-store cleanup database is unavailable."));
}

} // namespace
} // namespace zorvan::desktop::test
