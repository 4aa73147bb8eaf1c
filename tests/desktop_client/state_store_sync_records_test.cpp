#include "state_store_sync_statement_trace.h"
#include "state_store_test_support.h"

// Vault Sync roots, tracked items and mutation intents on a real database file.

namespace zorvan::desktop::test {
namespace {

class StateStoreSyncTest : public StateStoreTest {
protected:
    static DesktopVaultSyncRoot root(const QString& id = QStringLiteral("root-1"), std::int64_t updated_at = 100) {
        DesktopVaultSyncRoot r;
        r.sync_root_id = id;
        r.workspace_id = QStringLiteral("ws-1");
        r.vault_id = QStringLiteral("vault-1");
        r.scope_object_id = QStringLiteral("scope-1");
        r.local_path = QStringLiteral("/home/u/Sync");
        r.updated_at = updated_at;
        return r;
    }
    static DesktopVaultSyncItem item(const QString& path, const QString& root_id = QStringLiteral("root-1")) {
        DesktopVaultSyncItem i;
        i.sync_root_id = root_id;
        i.relative_path = path;
        i.object_id = QStringLiteral("obj-") + path;
        i.updated_at = 10;
        return i;
    }
    static QStringList paths(const std::vector<DesktopVaultSyncItem>& items) {
        QStringList out;
        for (const auto& i : items) out << i.relative_path;
        return out;
    }
    static DesktopVaultSyncMutationIntent intent(const QString& id = QStringLiteral("intent-1")) {
        DesktopVaultSyncMutationIntent m;
        m.intent_id = id;
        m.sync_root_id = QStringLiteral("root-1");
        m.mutation_kind = QStringLiteral("move");
        m.mutation_state = QStringLiteral("local_renamed");
        m.object_id = QStringLiteral("obj-1");
        m.source_relative_path = QStringLiteral("old");
        m.destination_relative_path = QStringLiteral("new");
        m.request_payload_version = 2;
        m.request_payload_json = QStringLiteral("{\"move\":1}");
        m.expected_parent_object_id = QStringLiteral("parent-1");
        m.authorization_generation = QStringLiteral("7");
        return m;
    }
};

TEST_F(StateStoreSyncTest, RootsRoundTripAndFollowTheirSaveRules) {
    auto store = open_store();
    QString error;
    DesktopVaultSyncRoot r = root(QStringLiteral("  root-1 "));
    r.workspace_id = QStringLiteral(" ws-1 ");
    r.enabled = false;
    r.paused = true;
    r.read_only = true;
    r.last_scan_at = 77;
    r.last_error = QStringLiteral(" Vault Sync paused because the local sync folder is not safe to scan. ");
    ASSERT_TRUE(store->save_vault_sync_root(r, &error)) << error.toStdString();
    const auto read = store->vault_sync_root(QStringLiteral("root-1 "), &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->sync_root_id, QStringLiteral("root-1"));
    EXPECT_EQ(read->workspace_id, QStringLiteral("ws-1"));
    EXPECT_EQ(read->scope_object_id, QStringLiteral("scope-1"));
    EXPECT_EQ(read->local_path, QStringLiteral("/home/u/Sync"));
    EXPECT_FALSE(read->enabled);
    EXPECT_TRUE(read->paused);
    EXPECT_TRUE(read->read_only);
    EXPECT_EQ(read->last_scan_at, 77);
    EXPECT_EQ(read->last_error, r.last_error);
    EXPECT_EQ(read->updated_at, 100);

    struct Case {
        const char* name;
        std::function<void(DesktopVaultSyncRoot&)> change;
    };
    const std::vector<Case> refused = {
        {"blank id", [](auto& x) { x.sync_root_id = QStringLiteral(" "); }},
        {"blank workspace", [](auto& x) { x.workspace_id.clear(); }},
        {"blank vault", [](auto& x) { x.vault_id = QStringLiteral("\t"); }},
        {"local path of spaces", [](auto& x) { x.local_path = QStringLiteral("   "); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto x = root(QStringLiteral("other"));
        c.change(x);
        EXPECT_FALSE(store->save_vault_sync_root(x, &error));
        EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));
    }
    auto no_scope = root(QStringLiteral("root-2"), -5);
    no_scope.scope_object_id.clear();
    const std::int64_t before = current_epoch_seconds();
    ASSERT_TRUE(store->save_vault_sync_root(no_scope, &error));
    EXPECT_GE(store->vault_sync_root(QStringLiteral("root-2"))->updated_at, before);
    no_scope.updated_at = 200;
    ASSERT_TRUE(store->save_vault_sync_root(no_scope, &error));
    EXPECT_EQ(store->vault_sync_root(QStringLiteral("root-2"))->updated_at, 200);

    // Saving again keeps one row with every column of the second save.
    ASSERT_TRUE(store->save_vault_sync_root(root(QStringLiteral("root-1"), 300)));
    const auto second = store->vault_sync_root(QStringLiteral("root-1"));
    EXPECT_TRUE(second->enabled);
    EXPECT_FALSE(second->paused);
    EXPECT_TRUE(second->last_error.isEmpty());
    EXPECT_EQ(store->vault_sync_roots().size(), 2u);
    EXPECT_EQ(store->vault_sync_roots().front().sync_root_id, QStringLiteral("root-1"));

    // The newer of two roots of one workspace wins.
    EXPECT_EQ(store->vault_sync_root_for_workspace(QStringLiteral(" ws-1"))->sync_root_id, QStringLiteral("root-1"));
    EXPECT_FALSE(store->vault_sync_root_for_workspace(QStringLiteral("ws-9"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(store->vault_sync_root(QStringLiteral("missing"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreSyncTest, ItemsKeepTheirPathsAsGivenAndListInBinaryOrder) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    QString error;
    DesktopVaultSyncItem full = item(QStringLiteral("b"));
    full.sync_root_id = QStringLiteral(" root-1 ");
    full.object_id = QStringLiteral(" obj-b ");
    full.parent_object_id = QStringLiteral(" parent ");
    full.object_kind = QStringLiteral(" File ");
    full.local_fingerprint = QStringLiteral(" fp ");
    full.local_native_identity = QStringLiteral(" 12:34 ");
    full.local_size = 5000000000LL;
    full.local_last_modified_ms = 1700000000123LL;
    full.local_missing_since_ms = 99;
    full.object_version = 4;
    full.metadata_generation = 5;
    full.deleted = true;
    full.conflict = true;
    full.local_relative_path = QStringLiteral(" ");
    ASSERT_TRUE(store->save_vault_sync_item(full, &error)) << error.toStdString();
    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral("a"))));
    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral("A"))));
    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral(" lead"))));

    const auto b = store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral("b"), &error);
    ASSERT_TRUE(b) << error.toStdString();
    EXPECT_EQ(b->sync_root_id, QStringLiteral("root-1"));
    EXPECT_EQ(b->local_relative_path, QStringLiteral("b"));
    EXPECT_EQ(b->object_id, QStringLiteral("obj-b"));
    EXPECT_EQ(b->parent_object_id, QStringLiteral("parent"));
    EXPECT_EQ(b->object_kind, QStringLiteral(" File "));
    EXPECT_EQ(b->local_fingerprint, QStringLiteral(" fp "));
    EXPECT_EQ(b->local_native_identity, QStringLiteral("12:34"));
    EXPECT_EQ(b->local_size, 5000000000LL);
    EXPECT_EQ(b->local_last_modified_ms, 1700000000123LL);
    EXPECT_EQ(b->local_missing_since_ms, 99);
    EXPECT_EQ(b->object_version, 4);
    EXPECT_EQ(b->metadata_generation, 5);
    EXPECT_TRUE(b->deleted);
    EXPECT_TRUE(b->conflict);
    EXPECT_EQ(b->updated_at, 10);

    EXPECT_EQ(paths(store->vault_sync_items(QStringLiteral("root-1"))),
              (QStringList{QStringLiteral(" lead"), QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("b")}));
    // A blank stored local path reads back as the relative path.
    RawDb raw(db_path());
    raw.exec(QStringLiteral("update vault_sync_items set local_relative_path = '  ' where relative_path = 'a'"));
    EXPECT_EQ(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral("a"))->local_relative_path,
              QStringLiteral("a"));

    // The batch removal trims the paths it binds; the single removal binds the path as given.
    ASSERT_TRUE(store->remove_vault_sync_items(QStringLiteral("root-1"), {QStringLiteral(" lead")}));
    EXPECT_TRUE(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral(" lead")));
    ASSERT_TRUE(store->remove_vault_sync_item(QStringLiteral(" root-1"), QStringLiteral(" lead")));
    EXPECT_FALSE(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral(" lead")));

    DesktopVaultSyncItem blank = item(QStringLiteral(" "));
    EXPECT_FALSE(store->save_vault_sync_items({item(QStringLiteral("x")), blank, item(QStringLiteral("y"))}, &error));
    EXPECT_EQ(error, QStringLiteral("Sync item metadata is incomplete"));
    EXPECT_FALSE(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral("x")));
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("nothing"), &error).empty());
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreSyncTest, BatchRemovalUsesBoundedStatementsInOneTransaction) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    std::vector<DesktopVaultSyncItem> items;
    QStringList requested;
    for (int i = 0; i < 1000; ++i) {
        items.push_back(item(QStringLiteral("p%1").arg(i, 4, 10, QLatin1Char('0'))));
        requested << QStringLiteral(" p%1\t").arg(i, 4, 10, QLatin1Char('0'));
    }
    items.push_back(item(QStringLiteral("kept")));
    ASSERT_TRUE(store->save_vault_sync_items(items));

    SqliteStatementTrace trace(*store);
    ASSERT_TRUE(trace.active());
    // A statement naming more paths than a chunk cannot even be prepared now.
    trace.limit_parameters(401);

    // A failure in the last chunk undoes the first two.
    RawDb raw(db_path());
    raw.exec(QStringLiteral("create trigger refuse_last before delete on vault_sync_items "
                            "when old.relative_path = 'p0999' begin select raise(abort, 'refused by test'); end"));
    QString error;
    EXPECT_FALSE(store->remove_vault_sync_items(QStringLiteral(" root-1 "), requested, &error));
    EXPECT_TRUE(error.contains(QLatin1String("refused by test"))) << error.toStdString();
    EXPECT_EQ(store->vault_sync_items(QStringLiteral("root-1")).size(), 1001u);
    raw.exec(QStringLiteral("drop trigger refuse_last"));

    trace.clear();
    ASSERT_TRUE(store->remove_vault_sync_items(QStringLiteral("root-1"), requested, &error)) << error.toStdString();
    const QStringList deletes = trace.statements(QStringLiteral("delete from vault_sync_items"));
    ASSERT_EQ(deletes.size(), 3);
    EXPECT_EQ(deletes[0].count(QLatin1String(":path_")), 400);
    EXPECT_EQ(deletes[1].count(QLatin1String(":path_")), 400);
    EXPECT_EQ(deletes[2].count(QLatin1String(":path_")), 200);
    EXPECT_TRUE(deletes[2].contains(QLatin1String(":path_0, :path_1,")));
    EXPECT_FALSE(deletes[2].contains(QLatin1String(":path_200")));
    EXPECT_EQ(trace.all().first().toLower(), QStringLiteral("begin"));
    EXPECT_EQ(trace.all().last().toLower(), QStringLiteral("commit"));
    EXPECT_EQ(paths(store->vault_sync_items(QStringLiteral("root-1"))), QStringList{QStringLiteral("kept")});

    // Duplicates and blanks collapse into one statement of two paths.
    ASSERT_TRUE(store->save_vault_sync_items({item(QStringLiteral("a")), item(QStringLiteral("b"))}));
    trace.clear();
    ASSERT_TRUE(store->remove_vault_sync_items(
        QStringLiteral("root-1"), {QStringLiteral("a"), QStringLiteral("a"), QStringLiteral(" "), QStringLiteral("b")}));
    const QStringList small = trace.statements(QStringLiteral("delete from vault_sync_items"));
    ASSERT_EQ(small.size(), 1);
    EXPECT_TRUE(small[0].endsWith(QLatin1String("in (:path_0, :path_1)"))) << small[0].toStdString();
    // Nothing to remove: no statement at all.
    trace.clear();
    EXPECT_TRUE(store->remove_vault_sync_items(QStringLiteral(" "), {QStringLiteral("kept")}));
    EXPECT_TRUE(store->remove_vault_sync_items(QStringLiteral("root-1"), {QStringLiteral("  ")}));
    EXPECT_TRUE(trace.all().isEmpty());
}

TEST_F(StateStoreSyncTest, ClearingTrackingStateAndRemovingTheRoot) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral("a"))));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(intent()));
    DesktopVaultSyncCondition condition;
    condition.sync_root_id = QStringLiteral("root-1");
    condition.severity = QStringLiteral("warning");
    condition.category = QStringLiteral("transfer");
    ASSERT_TRUE(store->save_vault_sync_condition(condition));
    RawDb raw(db_path());
    const QString counts = QStringLiteral(
        "select (select count(*) from vault_sync_roots) || '|' || (select count(*) from vault_sync_items) || '|' || "
        "(select count(*) from vault_sync_mutation_intents) || '|' || (select count(*) from vault_sync_conditions)");

    SqliteStatementTrace trace(*store);
    EXPECT_TRUE(store->clear_vault_sync_root_state(QStringLiteral("  ")));
    EXPECT_TRUE(trace.all().isEmpty());
    ASSERT_TRUE(store->clear_vault_sync_root_state(QStringLiteral(" root-1 ")));
    EXPECT_EQ(raw.scalar(counts).toString(), QStringLiteral("1|0|0|1"));

    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral("a"))));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(intent()));
    ASSERT_TRUE(store->remove_vault_sync_root(QStringLiteral(" root-1")));
    EXPECT_EQ(raw.scalar(counts).toString(), QStringLiteral("0|0|0|0"));
    EXPECT_TRUE(store->remove_vault_sync_root(QStringLiteral("root-1")));
}

TEST_F(StateStoreSyncTest, IntentsKeepTheirFirstCreationTimeAndListInOrder) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    QString error;
    for (auto change : std::vector<std::function<void(DesktopVaultSyncMutationIntent&)>>{
             [](auto& m) { m.intent_id = QStringLiteral("  "); },
             [](auto& m) { m.mutation_state.clear(); },
             [](auto& m) { m.mutation_kind = QStringLiteral(" "); },
             [](auto& m) { m.object_id.clear(); },
             [](auto& m) { m.sync_root_id.clear(); },
         }) {
        auto m = intent();
        change(m);
        EXPECT_FALSE(store->save_vault_sync_mutation_intent(m, &error));
        EXPECT_EQ(error, QStringLiteral("Vault Sync mutation intent is incomplete"));
    }
    auto first = intent(QStringLiteral(" intent-1 "));
    first.destination_native_identity = QStringLiteral(" id ");
    first.source_relative_path = QStringLiteral(" old ");
    first.updated_at = -5;
    const std::int64_t before = current_epoch_seconds();
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(first, &error)) << error.toStdString();
    auto read = store->vault_sync_mutation_intent(QStringLiteral("intent-1 "), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->intent_id, QStringLiteral("intent-1"));
    EXPECT_EQ(read->destination_native_identity, QStringLiteral("id"));
    EXPECT_EQ(read->source_relative_path, QStringLiteral(" old "));
    EXPECT_EQ(read->request_payload_version, 2);
    EXPECT_GE(read->created_at, before);
    EXPECT_GE(read->updated_at, before);

    RawDb raw(db_path());
    raw.exec(QStringLiteral("update vault_sync_mutation_intents set created_at = 5"));
    auto second = intent();
    second.mutation_state = QStringLiteral("committed");
    second.created_at = 999;
    second.updated_at = 50;
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(second));
    read = store->vault_sync_mutation_intent(QStringLiteral("intent-1"));
    EXPECT_EQ(read->created_at, 5);
    EXPECT_EQ(read->updated_at, 50);
    EXPECT_EQ(read->mutation_state, QStringLiteral("committed"));

    auto later = intent(QStringLiteral("b"));
    later.updated_at = 50;
    auto earlier = intent(QStringLiteral("c"));
    earlier.updated_at = 10;
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(later));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(earlier));
    QStringList ids;
    for (const auto& m : store->vault_sync_mutation_intents(QStringLiteral(" root-1 "))) ids << m.intent_id;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("intent-1")}));
    EXPECT_TRUE(store->vault_sync_mutation_intents(QStringLiteral("none"), &error).empty());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store->remove_vault_sync_mutation_intent(QStringLiteral("never")));
    EXPECT_TRUE(store->remove_vault_sync_mutation_intent(QStringLiteral(" b ")));
    EXPECT_FALSE(store->vault_sync_mutation_intent(QStringLiteral("b"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreSyncTest, RelocationCommitsAllOrNothing) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    std::vector<DesktopVaultSyncItem> old_items;
    QStringList old_paths;
    for (int i = 0; i < 401; ++i) {
        old_paths << QStringLiteral("old/%1").arg(i);
        old_items.push_back(item(old_paths.back()));
    }
    ASSERT_TRUE(store->save_vault_sync_items(old_items));
    const auto saved = intent();
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(saved));
    const std::vector<DesktopVaultSyncItem> new_items{item(QStringLiteral("new/0")), item(QStringLiteral("new/1"))};
    const auto unchanged = [&] {
        EXPECT_EQ(store->vault_sync_items(QStringLiteral("root-1")).size(), 401u);
        EXPECT_TRUE(store->vault_sync_mutation_intent(QStringLiteral("intent-1")));
    };

    struct Case {
        const char* name;
        std::function<void(DesktopVaultSyncMutationIntent&, QStringList&, std::vector<DesktopVaultSyncItem>&)> change;
        const char* error;
    };
    const std::vector<Case> refused = {
        {"no old paths", [](auto&, auto& p, auto&) { p.clear(); }, "Vault Sync relocation commit is incomplete"},
        {"no new items", [](auto&, auto&, auto& n) { n.clear(); }, "Vault Sync relocation commit is incomplete"},
        {"blank root", [](auto& m, auto&, auto&) { m.sync_root_id = QStringLiteral(" "); },
         "Vault Sync relocation commit is incomplete"},
        {"other state", [](auto& m, auto&, auto&) { m.mutation_state = QStringLiteral("prepared"); },
         "Vault Sync relocation intent changed before commit"},
        {"payload with a trailing blank",
         [](auto& m, auto&, auto&) { m.request_payload_json += QLatin1Char(' '); },
         "Vault Sync relocation intent changed before commit"},
        {"other expected version", [](auto& m, auto&, auto&) { m.expected_object_version = 2; },
         "Vault Sync relocation intent changed before commit"},
        {"never saved", [](auto& m, auto&, auto&) { m.intent_id = QStringLiteral("intent-9"); },
         "Vault Sync relocation intent changed before commit"},
        {"item of another root", [](auto&, auto&, auto& n) { n.back().sync_root_id = QStringLiteral("root-2"); },
         "Vault Sync relocation destination is outside the prepared root"},
        {"item without a path", [](auto&, auto&, auto& n) { n.back().relative_path.clear(); },
         "Vault Sync relocation destination is outside the prepared root"},
        {"item with a blank path", [](auto&, auto&, auto& n) { n.back().relative_path = QStringLiteral(" "); },
         "Sync item metadata is incomplete"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto m = saved;
        QStringList p = old_paths;
        auto n = new_items;
        c.change(m, p, n);
        QString error;
        EXPECT_FALSE(store->commit_vault_sync_relocation_intent(m, p, n, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        unchanged();
        EXPECT_FALSE(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral("new/0")));
    }

    // Trimmed ids, a different updated_at and a repeated or empty old path are fine.
    auto caller = saved;
    caller.intent_id = QStringLiteral(" intent-1 ");
    caller.mutation_kind = QStringLiteral("move ");
    caller.updated_at = 12345;
    QStringList removal = old_paths;
    removal << old_paths.first() << QString();
    SqliteStatementTrace trace(*store);
    QString error;
    ASSERT_TRUE(store->commit_vault_sync_relocation_intent(caller, removal, new_items, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const QStringList deletes = trace.statements(QStringLiteral("delete from vault_sync_items"));
    ASSERT_EQ(deletes.size(), 2);
    EXPECT_EQ(deletes[0].count(QLatin1String(":path_")), 400);
    EXPECT_EQ(deletes[1].count(QLatin1String(":path_")), 1);
    EXPECT_EQ(trace.all().first(), QStringLiteral("begin immediate transaction"));
    EXPECT_EQ(paths(store->vault_sync_items(QStringLiteral("root-1"))),
              (QStringList{QStringLiteral("new/0"), QStringLiteral("new/1")}));
    EXPECT_FALSE(store->vault_sync_mutation_intent(QStringLiteral("intent-1")));
}

TEST_F(StateStoreSyncTest, RelocationWaitsForAndThenSeesTheOtherWriter) {
    auto store = open_store();
    auto other = open_store();
    ASSERT_TRUE(store->save_vault_sync_root(root()));
    ASSERT_TRUE(store->save_vault_sync_item(item(QStringLiteral("old"))));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(intent()));
    // The other program settles the intent first: the commit must not apply a stale relocation.
    ASSERT_TRUE(other->remove_vault_sync_mutation_intent(QStringLiteral("intent-1")));
    QString error;
    EXPECT_FALSE(store->commit_vault_sync_relocation_intent(intent(), {QStringLiteral("old")},
                                                            {item(QStringLiteral("new"))}, &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync relocation intent changed before commit"));
    EXPECT_TRUE(store->vault_sync_item(QStringLiteral("root-1"), QStringLiteral("old")));
}

} // namespace
} // namespace zorvan::desktop::test
