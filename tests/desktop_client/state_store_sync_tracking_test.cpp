#include "state_store_sync_statement_trace.h"
#include "state_store_test_support.h"

// Checks of a Vault Sync root's tracking state against an earlier snapshot, and the checked removal.
// The tracked path form (backslashes as separators, long-path prefix, clean path) applies on every
// platform, so its Windows-looking cases are tested here as they are.

namespace zorvan::desktop::test {
namespace {

class StateStoreSyncTrackingTest : public StateStoreTest {
protected:
    void SetUp() override {
        StateStoreTest::SetUp();
        store = open_store();
        stored_root = root();
        stored_root.local_path = QStringLiteral("C:\\Users\\Me\\Sync\\");
        ASSERT_TRUE(store->save_vault_sync_root(stored_root));
        for (const char* path : {"a", "a/b", "a/b/c", "ab", "other"}) save(item(QString::fromLatin1(path)));
    }
    static DesktopVaultSyncRoot root() {
        DesktopVaultSyncRoot r;
        r.sync_root_id = QStringLiteral("root-1");
        r.workspace_id = QStringLiteral("ws-1");
        r.vault_id = QStringLiteral("vault-1");
        r.scope_object_id = QStringLiteral("scope-1");
        r.local_path = QStringLiteral("c:/Users/Me/Sync");
        r.updated_at = 100;
        return r;
    }
    static DesktopVaultSyncItem item(const QString& path) {
        DesktopVaultSyncItem i;
        i.sync_root_id = QStringLiteral("root-1");
        i.relative_path = path;
        i.local_relative_path = path;
        i.object_id = QStringLiteral("obj:") + path;
        i.object_kind = QStringLiteral("file");
        i.local_fingerprint = QStringLiteral("fp:") + path;
        i.updated_at = 10;
        return i;
    }
    void save(const DesktopVaultSyncItem& i) { ASSERT_TRUE(store->save_vault_sync_item(i)); }
    std::vector<DesktopVaultSyncItem> snapshot() { return store->vault_sync_items(QStringLiteral("root-1")); }
    std::vector<DesktopVaultSyncItem> pick(const std::vector<DesktopVaultSyncItem>& items, const QStringList& paths) {
        std::vector<DesktopVaultSyncItem> out;
        for (const auto& i : items) {
            if (paths.contains(i.relative_path)) out.push_back(i);
        }
        return out;
    }
    static DesktopVaultSyncTrackingTarget folder(const QString& path, const QString& local = QString()) {
        return {QString(), path, local, true};
    }
    static DesktopVaultSyncTrackingTarget file(const QString& path, const QString& object_id = QString()) {
        return {object_id, path, QString(), false};
    }
    // The verification's answer, with its error required empty.
    bool verify(const DesktopVaultSyncRoot& r, const std::vector<DesktopVaultSyncItem>& expected,
                const std::vector<DesktopVaultSyncItem>& selected,
                const std::vector<DesktopVaultSyncTrackingTarget>& targets) {
        bool matches = true;
        QString error = QStringLiteral("stale");
        EXPECT_TRUE(store->verify_vault_sync_tracking_state(r, expected, selected, targets, &matches, &error));
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return matches;
    }

    std::unique_ptr<SqliteDesktopStateStore> store;
    DesktopVaultSyncRoot stored_root;
};

TEST_F(StateStoreSyncTrackingTest, RootBindingRules) {
    struct Case {
        const char* name;
        std::function<void(DesktopVaultSyncRoot& stored, DesktopVaultSyncRoot& expected)> change;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"as saved", [](auto&, auto&) {}, true},
        {"paused root", [](auto& s, auto&) { s.paused = true; s.last_error = QStringLiteral("paused"); }, true},
        {"disabled root", [](auto& s, auto&) { s.enabled = false; }, false},
        {"workspace differs in letter case", [](auto&, auto& e) { e.workspace_id = QStringLiteral("WS-1"); }, false},
        {"other scope", [](auto&, auto& e) { e.scope_object_id.clear(); }, false},
        {"local path with long-path prefix", [](auto& s, auto&) { s.local_path = QStringLiteral("\\\\?\\C:\\USERS\\me\\Sync"); },
         true},
        {"local path with a dot segment", [](auto& s, auto&) { s.local_path = QStringLiteral("C:/Users/Me/./x/../Sync//"); },
         true},
        {"other local folder", [](auto& s, auto&) { s.local_path = QStringLiteral("C:/Users/Me/Sync2"); }, false},
        {"blanks around ids", [](auto&, auto& e) { e.vault_id = QStringLiteral(" vault-1 "); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = stored_root;
        auto e = root();
        c.change(s, e);
        ASSERT_TRUE(store->save_vault_sync_root(s));
        EXPECT_EQ(verify(e, snapshot(), {}, {}), c.matches);
    }
    ASSERT_TRUE(store->remove_vault_sync_root(QStringLiteral("root-1")));
    EXPECT_FALSE(verify(root(), {}, {}, {}));
}

TEST_F(StateStoreSyncTrackingTest, SnapshotItemsMustBeUnchanged) {
    const auto before = snapshot();
    EXPECT_TRUE(verify(root(), before, {}, {}));

    struct Case {
        const char* name;
        std::function<void(DesktopVaultSyncItem&)> stored_change;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"saved again with a new time", [](auto& i) { i.updated_at = 11; }, false},
        {"kind in other letter case", [](auto& i) { i.object_kind = QStringLiteral(" File"); }, true},
        {"fingerprint in other letter case", [](auto& i) { i.local_fingerprint = QStringLiteral("FP:a/b"); }, false},
        {"local path in other letter case", [](auto& i) { i.local_relative_path = QStringLiteral("A/B"); }, true},
        {"object id with blanks", [](auto& i) { i.object_id = QStringLiteral(" obj:a/b"); }, true},
        {"native identity", [](auto& i) { i.local_native_identity = QStringLiteral("x"); }, false},
        {"deleted flag", [](auto& i) { i.deleted = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = item(QStringLiteral("a/b"));
        c.stored_change(changed);
        save(changed);
        EXPECT_EQ(verify(root(), before, {}, {}), c.matches);
        save(item(QStringLiteral("a/b")));
    }
    // A snapshot item whose row is gone.
    ASSERT_TRUE(store->remove_vault_sync_item(QStringLiteral("root-1"), QStringLiteral("other")));
    EXPECT_FALSE(verify(root(), before, {}, {}));
}

TEST_F(StateStoreSyncTrackingTest, TargetsSelectByObjectOrByPath) {
    const auto all = snapshot();
    // A folder target selects a, a/b and a/b/c, not ab.
    EXPECT_TRUE(verify(root(), all, pick(all, {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c")}),
                       {folder(QStringLiteral("a"))}));
    EXPECT_FALSE(verify(root(), all, pick(all, {QStringLiteral("a"), QStringLiteral("a/b")}), {folder(QStringLiteral("a"))}));
    EXPECT_FALSE(verify(root(), all,
                        pick(all, {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c"), QStringLiteral("ab")}),
                        {folder(QStringLiteral("a"))}));
    // An object id selects its item wherever it lies.
    EXPECT_TRUE(verify(root(), all, pick(all, {QStringLiteral("other")}),
                       {file(QStringLiteral("moved/elsewhere"), QStringLiteral(" obj:other "))}));
    // A file target in another path form.
    EXPECT_TRUE(verify(root(), all, pick(all, {QStringLiteral("a/b")}), {file(QStringLiteral(" a\\b\\ "))}));

    // The local relative path of a folder target is compared folded.
    auto x = item(QStringLiteral("x"));
    x.local_relative_path = QStringLiteral("a/x");
    save(x);
    const auto with_x = snapshot();
    EXPECT_TRUE(verify(root(), with_x,
                       pick(with_x, {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c"), QStringLiteral("x")}),
                       {folder(QStringLiteral("a"), QStringLiteral("A"))}));

    // An item that appeared after the snapshot under a folder target breaks the match; elsewhere it does not.
    const auto selected = pick(all, {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c")});
    ASSERT_TRUE(store->remove_vault_sync_item(QStringLiteral("root-1"), QStringLiteral("x")));
    save(item(QStringLiteral("elsewhere/new")));
    EXPECT_TRUE(verify(root(), all, selected, {folder(QStringLiteral("a"))}));
    save(item(QStringLiteral("a/new")));
    EXPECT_FALSE(verify(root(), all, selected, {folder(QStringLiteral("a"))}));
}

TEST_F(StateStoreSyncTrackingTest, MalformedInputsAnswerNoMatchWithoutAStatement) {
    const auto all = snapshot();
    auto trailing = item(QStringLiteral("a/"));
    struct Case {
        const char* name;
        std::vector<DesktopVaultSyncItem> expected;
        std::vector<DesktopVaultSyncItem> selected;
        std::vector<DesktopVaultSyncTrackingTarget> targets;
    };
    auto foreign = item(QStringLiteral("z"));
    foreign.sync_root_id = QStringLiteral("root-2");
    auto changed_selection = item(QStringLiteral("a"));
    changed_selection.updated_at = 99;
    const std::vector<Case> cases = {
        {"selection without targets", all, pick(all, {QStringLiteral("a")}), {}},
        {"targets without selection", all, {}, {folder(QStringLiteral("a"))}},
        {"paths differing by a trailing slash", {item(QStringLiteral("a")), trailing}, {}, {}},
        {"item of another root", {foreign}, {}, {}},
        {"blank path", {item(QStringLiteral(" "))}, {}, {}},
        {"path of only a dot", {item(QStringLiteral("./"))}, {}, {}},
        {"selected item missing from the snapshot", pick(all, {QStringLiteral("a")}), pick(all, {QStringLiteral("ab")}),
         {file(QStringLiteral("ab"))}},
        {"selected item differs from the snapshot", all, {changed_selection}, {file(QStringLiteral("a"))}},
        {"target without a path", all, pick(all, {QStringLiteral("a")}), {file(QStringLiteral(" "))}},
    };
    SqliteStatementTrace trace(*store);
    ASSERT_TRUE(trace.active());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        EXPECT_FALSE(verify(root(), c.expected, c.selected, c.targets));
        bool removed = true;
        QString error;
        EXPECT_TRUE(store->remove_tracked_vault_sync_items(root(), c.expected, c.selected, c.targets, &removed, &error));
        EXPECT_FALSE(removed);
        EXPECT_TRUE(trace.all().isEmpty()) << trace.all().join(QLatin1Char('\n')).toStdString();
    }
    auto blank = root();
    blank.sync_root_id = QStringLiteral("  ");
    bool flag = true;
    QString error;
    EXPECT_FALSE(store->verify_vault_sync_tracking_state(blank, {}, {}, {}, &flag, &error));
    EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_FALSE(store->remove_tracked_vault_sync_items(blank, {}, {}, {}, &flag, &error));
    EXPECT_EQ(error, QStringLiteral("Sync root metadata is incomplete"));
    EXPECT_FALSE(flag);
}

TEST_F(StateStoreSyncTrackingTest, RemovalDeletesTheSelectedRowsInBoundedStatements) {
    std::vector<DesktopVaultSyncItem> many;
    for (int i = 0; i < 450; ++i) many.push_back(item(QStringLiteral("bulk/%1").arg(i, 3, 10, QLatin1Char('0'))));
    ASSERT_TRUE(store->save_vault_sync_items(many));
    const auto all = snapshot();
    std::vector<DesktopVaultSyncItem> selected;
    for (const auto& i : all) {
        if (i.relative_path.startsWith(QLatin1String("bulk/"))) selected.push_back(i);
    }
    ASSERT_EQ(selected.size(), 450u);

    SqliteStatementTrace trace(*store);
    ASSERT_TRUE(trace.active());
    trace.limit_parameters(401);
    bool removed = false;
    QString error;
    ASSERT_TRUE(store->remove_tracked_vault_sync_items(root(), all, selected, {folder(QStringLiteral("bulk"))}, &removed,
                                                       &error))
        << error.toStdString();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(error.isEmpty());
    const QStringList deletes = trace.statements(QStringLiteral("delete from vault_sync_items"));
    ASSERT_EQ(deletes.size(), 2);
    EXPECT_EQ(deletes[0].count(QLatin1String(":relative_path_")), 400);
    EXPECT_EQ(deletes[1].count(QLatin1String(":relative_path_")), 50);
    EXPECT_TRUE(deletes[1].contains(QLatin1String("(:relative_path_0,:relative_path_1,")));
    EXPECT_EQ(trace.all().first(), QStringLiteral("begin immediate transaction"));
    EXPECT_EQ(trace.all().last(), QStringLiteral("commit"));
    EXPECT_EQ(snapshot().size(), 5u);

    // Nothing selected, nothing targeted: commits nothing and reports removed.
    removed = false;
    ASSERT_TRUE(store->remove_tracked_vault_sync_items(root(), snapshot(), {}, {}, &removed, &error));
    EXPECT_TRUE(removed);
    EXPECT_EQ(snapshot().size(), 5u);
}

TEST_F(StateStoreSyncTrackingTest, ARowStoredInAnotherPathFormMakesTheWholeRemovalStandDown) {
    std::vector<DesktopVaultSyncItem> many;
    for (int i = 0; i < 449; ++i) many.push_back(item(QStringLiteral("bulk/%1").arg(i, 3, 10, QLatin1Char('0'))));
    many.push_back(item(QStringLiteral("bulk\\back")));
    ASSERT_TRUE(store->save_vault_sync_items(many));
    const auto all = snapshot();
    std::vector<DesktopVaultSyncItem> selected;
    for (const auto& i : all) {
        if (i.relative_path.startsWith(QLatin1String("bulk"))) selected.push_back(i);
    }
    ASSERT_EQ(selected.size(), 450u);
    // The backslash row is still captured and compared under its tracked form.
    EXPECT_TRUE(verify(root(), all, selected, {folder(QStringLiteral("bulk"))}));

    bool removed = true;
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store->remove_tracked_vault_sync_items(root(), all, selected, {folder(QStringLiteral("bulk"))}, &removed,
                                                       &error));
    EXPECT_FALSE(removed);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(snapshot().size(), 455u);
}

TEST_F(StateStoreSyncTrackingTest, TheCheckHoldsTheWriteLockAgainstTheOtherWriter) {
    auto other = open_store();
    ASSERT_TRUE(other->exec_statement(QStringLiteral("begin immediate transaction")));
    ASSERT_TRUE(other->save_vault_sync_item(item(QStringLiteral("a/late"))));
    bool matches = true;
    QString error;
    EXPECT_FALSE(store->verify_vault_sync_tracking_state(root(), {}, {}, {}, &matches, &error));
    EXPECT_TRUE(error.contains(QLatin1String("database is locked"))) << error.toStdString();
    EXPECT_FALSE(matches);
    ASSERT_TRUE(other->exec_statement(QStringLiteral("commit")));
    // Once committed, the late item falls under the folder target and the removal stands down.
    const auto all = snapshot();
    std::vector<DesktopVaultSyncItem> stale_selection;
    for (const auto& i : all) {
        if (i.relative_path == QLatin1String("a") || i.relative_path.startsWith(QLatin1String("a/b")))
            stale_selection.push_back(i);
    }
    bool removed = true;
    ASSERT_TRUE(store->remove_tracked_vault_sync_items(root(), all, stale_selection, {folder(QStringLiteral("a"))},
                                                       &removed, &error));
    EXPECT_FALSE(removed);
    EXPECT_EQ(snapshot().size(), all.size());
}

} // namespace
} // namespace zorvan::desktop::test
