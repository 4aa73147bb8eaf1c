#include "state_store_sync_statement_trace.h"
#include "state_store_test_support.h"

#include <QJsonDocument>

// Vault Sync conditions: identity, saving, listing, resolving and the JSON form.

namespace zorvan::desktop::test {
namespace {

DesktopVaultSyncCondition condition(const QString& path = QStringLiteral("docs/a.txt")) {
    DesktopVaultSyncCondition c;
    c.sync_root_id = QStringLiteral("root-1");
    c.workspace_id = QStringLiteral("ws-1");
    c.vault_id = QStringLiteral("vault-1");
    c.severity = QStringLiteral("failure");
    c.category = QStringLiteral("transfer");
    c.reason = QStringLiteral("transfer-failed");
    c.relative_path = path;
    c.local_relative_path = QStringLiteral("Docs/a.txt");
    c.local_path = QStringLiteral("/home/u/Sync/Docs/a.txt");
    c.display_name = QStringLiteral("a.txt");
    c.message = QStringLiteral("The upload failed.");
    c.queue_id = QStringLiteral("q-1");
    c.transfer_id = QStringLiteral("t-1");
    c.object_fingerprint = QStringLiteral("fp-1");
    return c;
}

// Digests computed once with Python's hashlib over the nine identifying lines joined by "\n".
TEST(VaultSyncConditionId, IsTheSha256OfTheIdentifyingLines) {
    struct Case {
        const char* name;
        std::function<void(DesktopVaultSyncCondition&)> change;
        const char* id;
    };
    const std::vector<Case> cases = {
        {"every identifying field", [](auto&) {}, "d019436da4e532b9d819bd93d66305847be4fdf8edf7d430b59950e4ae0b4153"},
        {"normalised on the way in",
         [](auto& c) {
             c.sync_root_id = QStringLiteral(" root-1\t");
             c.severity = QStringLiteral("Failure ");
             c.category = QStringLiteral(" TRANSFER");
             c.reason = QStringLiteral("Transfer-Failed");
             c.relative_path = QStringLiteral(" docs/a.txt ");
             c.queue_id = QStringLiteral("q-1 ");
         },
         "d019436da4e532b9d819bd93d66305847be4fdf8edf7d430b59950e4ae0b4153"},
        {"fields outside the identity change nothing",
         [](auto& c) {
             c.message = QStringLiteral("other");
             c.display_name.clear();
             c.local_path = QStringLiteral("/x");
             c.workspace_id = QStringLiteral("ws-2");
             c.vault_id.clear();
             c.created_at = 5;
         },
         "d019436da4e532b9d819bd93d66305847be4fdf8edf7d430b59950e4ae0b4153"},
        {"only the required fields, eight line feeds",
         [](auto& c) {
             c = DesktopVaultSyncCondition{};
             c.sync_root_id = QStringLiteral("root-1");
             c.severity = QStringLiteral("warning");
             c.category = QStringLiteral("local-filesystem");
         },
         "b244d9597434d446fc88ae64eaa8b6c3fa38725e1daf05d74108d8b052891bf2"},
        {"non-ASCII path as UTF-8",
         [](auto& c) {
             c = DesktopVaultSyncCondition{};
             c.sync_root_id = QStringLiteral("root-1");
             c.severity = QStringLiteral("skipped");
             c.category = QStringLiteral("local-filesystem");
             c.relative_path = QStringLiteral("na\u00efve/\u00fc.txt");
         },
         "b9559b9efec41fe73461073ec874c3c429465e3a874df9d5a6571257b796c00b"},
        {"no category", [](auto& c) { c.category = QStringLiteral(" "); }, ""},
        {"no severity", [](auto& c) { c.severity.clear(); }, ""},
        {"no root", [](auto& c) { c.sync_root_id.clear(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = condition();
        c.change(x);
        EXPECT_EQ(make_vault_sync_condition_id(x), QString::fromLatin1(c.id));
    }
    auto other_queue = condition();
    other_queue.queue_id = QStringLiteral("q-2");
    EXPECT_NE(make_vault_sync_condition_id(other_queue), make_vault_sync_condition_id(condition()));
}

class StateStoreSyncConditionTest : public StateStoreTest {
protected:
    void SetUp() override {
        StateStoreTest::SetUp();
        store = open_store();
        DesktopVaultSyncRoot root;
        root.sync_root_id = QStringLiteral("root-1");
        root.workspace_id = QStringLiteral("ws-1");
        root.vault_id = QStringLiteral("vault-1");
        root.local_path = QStringLiteral("/home/u/Sync");
        ASSERT_TRUE(store->save_vault_sync_root(root));
    }
    QStringList listed_paths() {
        QStringList out;
        for (const auto& c : store->vault_sync_conditions(QStringLiteral("root-1"))) out << c.relative_path;
        return out;
    }
    std::unique_ptr<SqliteDesktopStateStore> store;
};

TEST_F(StateStoreSyncConditionTest, SavesNormalisedUnderTheDerivedIdAndKeepsTheFirstCreationTime) {
    auto c = condition();
    c.severity = QStringLiteral("Failure ");
    c.reason = QStringLiteral(" Transfer-Failed ");
    c.message = QStringLiteral("  kept as given ");
    QString error;
    const std::int64_t before = current_epoch_seconds();
    ASSERT_TRUE(store->save_vault_sync_condition(c, &error)) << error.toStdString();
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select condition_id, severity, reason, message, resolved_at from "
                                      "vault_sync_conditions")),
              QStringList{QStringLiteral("d019436da4e532b9d819bd93d66305847be4fdf8edf7d430b59950e4ae0b4153|failure|"
                                         "Transfer-Failed|  kept as given |0")});
    EXPECT_GE(raw.scalar(QStringLiteral("select created_at from vault_sync_conditions")).toLongLong(), before);

    raw.exec(QStringLiteral("update vault_sync_conditions set created_at = 3"));
    auto again = condition();
    again.message = QStringLiteral("second");
    again.created_at = 999;
    again.updated_at = 40;
    ASSERT_TRUE(store->save_vault_sync_condition(again, &error));
    EXPECT_EQ(raw.rows(QStringLiteral("select count(*), created_at, updated_at, message from vault_sync_conditions")),
              QStringList{QStringLiteral("1|3|40|second")});

    auto own_id = condition(QStringLiteral("b"));
    own_id.condition_id = QStringLiteral("  my-id ");
    ASSERT_TRUE(store->save_vault_sync_condition(own_id));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_sync_conditions where condition_id = 'my-id'")).toInt(), 1);

    auto incomplete = condition();
    incomplete.category.clear();
    EXPECT_FALSE(store->save_vault_sync_condition(incomplete, &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
    incomplete = condition();
    incomplete.condition_id = QStringLiteral("given");
    incomplete.severity = QStringLiteral(" ");
    EXPECT_FALSE(store->save_vault_sync_condition(incomplete, &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
}

TEST_F(StateStoreSyncConditionTest, ABatchWithAnIncompleteConditionStoresNone) {
    auto third = condition(QStringLiteral("c"));
    third.severity.clear();
    QString error;
    EXPECT_FALSE(store->save_vault_sync_conditions({condition(QStringLiteral("a")), condition(QStringLiteral("b")), third},
                                                   &error));
    EXPECT_EQ(error, QStringLiteral("Vault Sync condition metadata is incomplete"));
    EXPECT_TRUE(listed_paths().isEmpty());
    EXPECT_TRUE(store->save_vault_sync_conditions({}, &error));
    ASSERT_TRUE(store->save_vault_sync_conditions({condition(QStringLiteral("a")), condition(QStringLiteral("b"))}));
    EXPECT_EQ(listed_paths().size(), 2);
}

TEST_F(StateStoreSyncConditionTest, ListsOpenConditionsBySeverityThenNewestThenPath) {
    const auto make = [](const char* severity, std::int64_t updated, const char* path) {
        auto c = condition(QString::fromLatin1(path));
        c.severity = QString::fromLatin1(severity);
        c.updated_at = updated;
        return c;
    };
    ASSERT_TRUE(store->save_vault_sync_conditions({
        make("skipped", 90, "s"),
        make("warning", 10, "w-old"),
        make("failure", 20, "B-upper"),
        make("notice", 95, "n"),
        make("warning", 50, "w-new"),
        make("failure", 20, "a-lower"),
        make("failure", 30, "f-new"),
    }));
    EXPECT_EQ(listed_paths(), (QStringList{QStringLiteral("f-new"), QStringLiteral("a-lower"), QStringLiteral("B-upper"),
                                           QStringLiteral("w-new"), QStringLiteral("w-old"), QStringLiteral("n"),
                                           QStringLiteral("s")}));
    QString error = QStringLiteral("stale");
    SqliteStatementTrace trace(*store);
    EXPECT_TRUE(store->vault_sync_conditions(QStringLiteral("  "), &error).empty());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(trace.all().isEmpty());
}

TEST_F(StateStoreSyncConditionTest, ResolvingKeepsTheFirstResolutionAndASaveReopens) {
    auto c = condition();
    c.condition_id = QStringLiteral("c1");
    ASSERT_TRUE(store->save_vault_sync_condition(c));
    auto d = condition(QStringLiteral("other"));
    d.condition_id = QStringLiteral("c2");
    ASSERT_TRUE(store->save_vault_sync_condition(d));
    RawDb raw(db_path());
    QString error;
    const std::int64_t before = current_epoch_seconds();
    ASSERT_TRUE(store->resolve_vault_sync_condition(QStringList{QStringLiteral(" c1 "), QStringLiteral("c1"),
                                                                QStringLiteral(""), QStringLiteral("nothing")},
                                                    0, &error))
        << error.toStdString();
    const auto resolved = raw.rows(QStringLiteral("select resolved_at = updated_at, resolved_at >= %1 from "
                                                  "vault_sync_conditions where condition_id = 'c1'")
                                       .arg(before));
    EXPECT_EQ(resolved, QStringList{QStringLiteral("1|1")});
    EXPECT_EQ(listed_paths(), QStringList{QStringLiteral("other")});

    raw.exec(QStringLiteral("update vault_sync_conditions set resolved_at = 7, updated_at = 7 where condition_id = 'c1'"));
    ASSERT_TRUE(store->resolve_vault_sync_condition(QStringLiteral("c1"), 500));
    EXPECT_EQ(raw.scalar(QStringLiteral("select resolved_at from vault_sync_conditions where condition_id = 'c1'")).toInt(), 7);
    EXPECT_TRUE(store->resolve_vault_sync_condition(QStringList{}, 500));

    // Saving the same identity as an open condition opens the row again, keeping its first created_at.
    const auto created = raw.scalar(QStringLiteral("select created_at from vault_sync_conditions where condition_id = 'c1'"));
    c.created_at = 1;
    ASSERT_TRUE(store->save_vault_sync_condition(c));
    EXPECT_EQ(listed_paths().size(), 2);
    EXPECT_EQ(raw.scalar(QStringLiteral("select created_at from vault_sync_conditions where condition_id = 'c1'")), created);

    ASSERT_TRUE(store->resolve_vault_sync_conditions(QStringLiteral(" root-1 "), 600));
    EXPECT_TRUE(listed_paths().isEmpty());
    EXPECT_EQ(raw.rows(QStringLiteral("select resolved_at, updated_at from vault_sync_conditions order by condition_id")),
              (QStringList{QStringLiteral("600|600"), QStringLiteral("600|600")}));
    EXPECT_TRUE(store->resolve_vault_sync_conditions(QStringLiteral("root-1"), 700));
    EXPECT_TRUE(store->resolve_vault_sync_conditions(QStringLiteral(" "), 700));
    EXPECT_EQ(raw.scalar(QStringLiteral("select max(resolved_at) from vault_sync_conditions")).toInt(), 600);
}

TEST(VaultSyncConditionJson, WritesEighteenKeysWithTimesAsDecimalStrings) {
    auto c = condition();
    c.condition_id = make_vault_sync_condition_id(c);
    c.created_at = 1700000000;
    c.updated_at = 9007199254740993LL; // beyond a double's exact range
    c.resolved_at = -2;
    const QJsonObject json = vault_sync_condition_to_json(c);
    EXPECT_EQ(QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)),
              QStringLiteral(
                  "{\"category\":\"transfer\",\"condition_id\":"
                  "\"d019436da4e532b9d819bd93d66305847be4fdf8edf7d430b59950e4ae0b4153\",\"created_at\":\"1700000000\","
                  "\"display_name\":\"a.txt\",\"local_path\":\"/home/u/Sync/Docs/a.txt\",\"local_relative_path\":"
                  "\"Docs/a.txt\",\"message\":\"The upload failed.\",\"object_fingerprint\":\"fp-1\",\"queue_id\":"
                  "\"q-1\",\"reason\":\"transfer-failed\",\"relative_path\":\"docs/a.txt\",\"resolved_at\":\"-2\","
                  "\"severity\":\"failure\",\"sync_root_id\":\"root-1\",\"transfer_id\":\"t-1\",\"updated_at\":"
                  "\"9007199254740993\",\"vault_id\":\"vault-1\",\"workspace_id\":\"ws-1\"}"));
    EXPECT_EQ(json.size(), 18);
    const auto back = vault_sync_condition_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(vault_sync_condition_to_json(*back), json);
    EXPECT_EQ(vault_sync_condition_to_json(DesktopVaultSyncCondition{}).value(QStringLiteral("resolved_at")),
              QJsonValue(QStringLiteral("0")));
}

TEST(VaultSyncConditionJson, ReadsTolerantlyAndSkipsWhatIsNotACondition) {
    struct Case {
        const char* name;
        const char* json;
        bool yields;
        std::int64_t created_at;
    };
    const std::vector<Case> cases = {
        {"time as string", R"({"sync_root_id":"r","severity":"warning","category":"c","created_at":"42"})", true, 42},
        {"time as number", R"({"sync_root_id":"r","severity":"warning","category":"c","created_at":42})", true, 42},
        {"time with a letter", R"({"sync_root_id":"r","severity":"warning","category":"c","created_at":"4a2"})", true, 0},
        {"time missing", R"({"sync_root_id":"r","severity":"warning","category":"c"})", true, 0},
        {"time as boolean", R"({"sync_root_id":"r","severity":"warning","category":"c","created_at":true})", true, 0},
        {"no root", R"({"severity":"warning","category":"c","condition_id":"x"})", false, 0},
        {"severity not text", R"({"sync_root_id":"r","severity":1,"category":"c","condition_id":"x"})", false, 0},
        {"blank category", R"({"sync_root_id":"r","severity":"warning","category":" "})", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = vault_sync_condition_from_json(QJsonDocument::fromJson(c.json).object());
        ASSERT_EQ(read.has_value(), c.yields);
        if (read) {
            EXPECT_EQ(read->created_at, c.created_at);
            EXPECT_EQ(read->condition_id.size(), 64);
        }
    }
    const auto normalised = vault_sync_condition_from_json(QJsonDocument::fromJson(
        R"({"condition_id":" id ","sync_root_id":" r ","severity":" WARNING ","category":"Disk","reason":" Why ",)"
        R"("local_path":" /p ","message":" m "})").object());
    ASSERT_TRUE(normalised);
    EXPECT_EQ(normalised->condition_id, QStringLiteral("id"));
    EXPECT_EQ(normalised->severity, QStringLiteral("warning"));
    EXPECT_EQ(normalised->category, QStringLiteral("disk"));
    EXPECT_EQ(normalised->reason, QStringLiteral("Why"));
    EXPECT_EQ(normalised->local_path, QStringLiteral(" /p "));
    EXPECT_EQ(normalised->message, QStringLiteral(" m "));

    const QJsonArray array = QJsonDocument::fromJson(
        R"(["text", {"severity":"warning","category":"c"}, {"sync_root_id":"r","severity":"failure","category":"c"}])")
                                 .array();
    const auto list = vault_sync_conditions_from_json(array);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].severity, QStringLiteral("failure"));
    EXPECT_EQ(vault_sync_conditions_to_json(list).size(), 1);
}

} // namespace
} // namespace zorvan::desktop::test
