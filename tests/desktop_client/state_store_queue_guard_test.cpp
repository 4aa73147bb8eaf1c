#include "state_store_test_support.h"

// Guarded queue changes against a second store object that writes the same file in between.

namespace zorvan::desktop::test {
namespace {

class StateStoreQueueGuardTest : public StateStoreTest {
protected:
    static DesktopTransferQueueRecord row(const QString& id, std::int64_t updated_at = 100) {
        DesktopTransferQueueRecord r;
        r.queue_id = id;
        r.product = DesktopTransferQueueProduct::relay;
        r.direction = DesktopTransferQueueDirection::send;
        r.state = DesktopTransferQueueState::running;
        r.transfer_id = QStringLiteral("tr-") + id;
        r.created_at = 50;
        r.updated_at = updated_at;
        return r;
    }
    static DesktopTransferQueueRecord paused(DesktopTransferQueueRecord r) {
        r.state = DesktopTransferQueueState::paused;
        r.user_paused = true;
        r.updated_at += 1;
        return r;
    }
    QList<DesktopTransferQueueRecord> seed(SqliteDesktopStateStore& store, const QStringList& ids) {
        QList<DesktopTransferQueueRecord> rows;
        for (const QString& id : ids) rows << row(id);
        EXPECT_TRUE(store.save_transfer_queue_records(rows));
        return store.transfer_queue_records();
    }
    static QStringList states(SqliteDesktopStateStore& store) {
        QStringList out;
        for (const auto& r : store.transfer_queue_records()) {
            out << r.queue_id + QLatin1Char('=') + transfer_queue_state_text(r.state);
        }
        return out;
    }
};

TEST_F(StateStoreQueueGuardTest, BatchControlRefusesIncompleteComparisonsWithoutTouchingTheTable) {
    auto store = open_store();
    const auto rows = seed(*store, {QStringLiteral("a"), QStringLiteral("b")});
    QList<DesktopVaultResumeRecord> removed{DesktopVaultResumeRecord{}};
    QStringList refs{QStringLiteral("stale")};
    QString error;
    EXPECT_FALSE(store->control_transfer_batch(rows, {paused(rows[0])}, {}, &removed, &error, &refs));
    EXPECT_EQ(error, QStringLiteral("Transfer queue control comparison is incomplete"));
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(refs.isEmpty());
    EXPECT_FALSE(store->control_transfer_batch({}, {}, &error));
    EXPECT_EQ(error, QStringLiteral("Transfer queue control comparison is incomplete"));
    EXPECT_EQ(states(*store), (QStringList{QStringLiteral("a=running"), QStringLiteral("b=running")}));
}

TEST_F(StateStoreQueueGuardTest, BatchControlWritesNothingWhenTheOtherWriterChangedOrDeletedARow) {
    auto agent = open_store();
    auto other = open_store();
    struct Case {
        const char* name;
        std::function<void(SqliteDesktopStateStore&, const DesktopTransferQueueRecord&)> meddle;
    };
    const std::vector<Case> cases = {
        {"newer updated_at", [](auto& s, const auto& r) { auto c = r; c.updated_at += 5; s.save_transfer_queue_record(c); }},
        {"other state", [](auto& s, const auto& r) { auto c = r; c.state = DesktopTransferQueueState::failed; s.save_transfer_queue_record(c); }},
        {"completed_at set", [](auto& s, const auto& r) { auto c = r; c.completed_at = 9; s.save_transfer_queue_record(c); }},
        {"payload changed", [](auto& s, const auto& r) { auto c = r; c.payload_json = QStringLiteral("{\"x\":1}"); s.save_transfer_queue_record(c); }},
        {"deleted", [](auto& s, const auto& r) { s.remove_transfer_queue_record(r.queue_id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb(db_path()).exec(QStringLiteral("delete from transfer_queue"));
        const auto rows = seed(*agent, {QStringLiteral("a"), QStringLiteral("b")});
        c.meddle(*other, rows[1]);
        const QStringList before = states(*agent);
        QString error;
        EXPECT_FALSE(agent->control_transfer_batch(rows, {paused(rows[0]), paused(rows[1])}, &error));
        EXPECT_EQ(error, QStringLiteral("Transfer queue changed while applying batch control"));
        EXPECT_EQ(states(*agent), before);
    }
}

TEST_F(StateStoreQueueGuardTest, BatchControlAppliesReplacementsAndVaultRemovalsTogether) {
    auto store = open_store();
    const auto rows = seed(*store, {QStringLiteral("a"), QStringLiteral("b")});
    DesktopVaultResumeRecord resume;
    resume.transfer_id = QStringLiteral("v1");
    resume.upload_file_key_ref = QStringLiteral("zv_vault_upload_key:v1");
    resume.upload_prepare_token_ref = QStringLiteral("zv_vault_upload_token:v1");
    ASSERT_TRUE(store->save_vault_resume_transfer(resume));

    // A replacement may name a new queue id; an expected row without a replacement of its id stays.
    QList<DesktopVaultResumeRecord> removed;
    QStringList refs;
    QString error;
    ASSERT_TRUE(store->control_transfer_batch(rows, {paused(rows[0]), row(QStringLiteral("c"))}, {resume}, &removed,
                                              &error, &refs))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(states(*store),
              (QStringList{QStringLiteral("a=paused"), QStringLiteral("b=running"), QStringLiteral("c=running")}));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].transfer_id, QStringLiteral("v1"));
    EXPECT_EQ(refs, (QStringList{QStringLiteral("zv_vault_upload_key:v1"), QStringLiteral("zv_vault_upload_token:v1")}));
    EXPECT_FALSE(store->vault_resume_transfer(QStringLiteral("v1")));
}

TEST_F(StateStoreQueueGuardTest, AFailingVaultRemovalLeavesTheQueueRowsUnchanged) {
    auto store = open_store();
    const auto rows = seed(*store, {QStringLiteral("a")});
    DesktopVaultResumeRecord resume;
    resume.transfer_id = QStringLiteral("v1");
    ASSERT_TRUE(store->save_vault_resume_transfer(resume));
    RawDb raw(db_path());
    raw.exec(QStringLiteral("create trigger refuse before delete on vault_resume_transfers "
                            "begin select raise(abort, 'refused by test'); end"));
    QList<DesktopVaultResumeRecord> removed;
    QStringList refs;
    QString error;
    EXPECT_FALSE(store->control_transfer_batch(rows, {paused(rows[0])}, {resume}, &removed, &error, &refs));
    EXPECT_TRUE(error.contains(QLatin1String("refused by test"))) << error.toStdString();
    EXPECT_EQ(states(*store), QStringList{QStringLiteral("a=running")});
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(store->vault_resume_transfer(QStringLiteral("v1")));
}

TEST_F(StateStoreQueueGuardTest, ReplaceRetiresOnlyUnchangedSelectedRowsAndReportsThem) {
    auto agent = open_store();
    auto other = open_store();
    const auto rows = seed(*agent, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
    // The other program changes b after the agent read it.
    auto changed = rows[1];
    changed.safe_error_message = QStringLiteral("changed meanwhile");
    ASSERT_TRUE(other->save_transfer_queue_record(changed));

    int select_calls = 0;
    const auto select = [&select_calls](const DesktopTransferQueueRecord& r, const QList<DesktopTransferQueueRecord>& all) {
        ++select_calls;
        EXPECT_EQ(all.size(), 4);
        return r.queue_id != QStringLiteral("d");
    };
    // c is kept in a new form; a and b are deleted when retired.
    const auto retain = [](const DesktopTransferQueueRecord& r,
                           const QList<DesktopTransferQueueRecord>&) -> std::optional<DesktopTransferQueueRecord> {
        if (r.queue_id != QStringLiteral("c")) return std::nullopt;
        auto kept = r;
        kept.activity_cleared = true;
        return kept;
    };
    DesktopTransferQueueRecord unknown = row(QStringLiteral("zz"));
    DesktopTransferQueueRecord spaced = rows[0];
    spaced.queue_id = QStringLiteral(" a");
    QList<DesktopTransferQueueRecord> deleted;
    QList<DesktopTransferQueueRecord> retained;
    QString error;
    ASSERT_TRUE(agent->replace_transfer_queue_record_if_identity_unchanged(
        {rows[0], rows[0], spaced, rows[1], rows[2], rows[3], unknown}, select, &deleted, &error, retain, &retained))
        << error.toStdString();
    ASSERT_EQ(deleted.size(), 1);
    EXPECT_EQ(deleted[0].queue_id, QStringLiteral("a"));
    ASSERT_EQ(retained.size(), 1);
    EXPECT_EQ(retained[0].queue_id, QStringLiteral("c"));
    EXPECT_EQ(select_calls, 3); // a once, c, d; b changed and zz missing are passed over first
    EXPECT_EQ(states(*agent), (QStringList{QStringLiteral("b=running"), QStringLiteral("c=running"),
                                           QStringLiteral("d=running")}));
    EXPECT_TRUE(agent->transfer_queue_record(QStringLiteral("c"))->activity_cleared);
    EXPECT_EQ(agent->transfer_queue_record(QStringLiteral("b"))->safe_error_message, QStringLiteral("changed meanwhile"));
}

TEST_F(StateStoreQueueGuardTest, ARetainedRecordUnderAnotherIdFailsTheWholeCall) {
    auto store = open_store();
    const auto rows = seed(*store, {QStringLiteral("a"), QStringLiteral("b")});
    const auto select_all = [](const auto&, const auto&) { return true; };
    const auto rename_b = [](const DesktopTransferQueueRecord& r,
                             const QList<DesktopTransferQueueRecord>&) -> std::optional<DesktopTransferQueueRecord> {
        if (r.queue_id != QStringLiteral("b")) return std::nullopt;
        auto moved = r;
        moved.queue_id = QStringLiteral("B");
        return moved;
    };
    QList<DesktopTransferQueueRecord> deleted{row(QStringLiteral("stale"))};
    QList<DesktopTransferQueueRecord> retained{row(QStringLiteral("stale"))};
    QString error;
    EXPECT_FALSE(store->replace_transfer_queue_record_if_identity_unchanged(rows, select_all, &deleted, &error, rename_b,
                                                                            &retained));
    EXPECT_EQ(error, QStringLiteral("Retained transfer identity changed."));
    EXPECT_TRUE(deleted.isEmpty());
    EXPECT_TRUE(retained.isEmpty());
    // a had already been deleted inside the transaction: it is back.
    EXPECT_EQ(states(*store), (QStringList{QStringLiteral("a=running"), QStringLiteral("b=running")}));

    // Without a selection nothing is retired.
    ASSERT_TRUE(store->replace_transfer_queue_record_if_identity_unchanged(rows, {}, &deleted, &error));
    EXPECT_TRUE(deleted.isEmpty());
    EXPECT_EQ(store->transfer_queue_records().size(), 2);
    // Without a retain function every retired row is deleted.
    ASSERT_TRUE(store->replace_transfer_queue_record_if_identity_unchanged(rows, select_all, &deleted, &error));
    EXPECT_EQ(deleted.size(), 2);
    EXPECT_TRUE(store->transfer_queue_records().isEmpty());
}

TEST_F(StateStoreQueueGuardTest, GuardedChangesWaitForTheOtherWritersLock) {
    auto agent = open_store();
    auto other = open_store();
    const auto rows = seed(*agent, {QStringLiteral("a")});
    ASSERT_TRUE(other->exec_statement(QStringLiteral("begin immediate transaction")));
    QString error;
    EXPECT_FALSE(agent->control_transfer_batch(rows, {paused(rows[0])}, &error));
    EXPECT_TRUE(error.contains(QLatin1String("database is locked"))) << error.toStdString();
    ASSERT_TRUE(other->exec_statement(QStringLiteral("rollback")));
    EXPECT_TRUE(agent->control_transfer_batch(rows, {paused(rows[0])}, &error)) << error.toStdString();
}

} // namespace
} // namespace zorvan::desktop::test
