// The stored form of a pending Vault Sync safety review: the key per sync root and the reading of
// stored texts, including what the writer produces.

#include "desktop_agent/vault/vault_sync_safety_record.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

QJsonObject valid_object() {
    return QJsonObject{{"pending", true},       {"sync_root_id", "r1"},   {"fingerprint", "fp"},
                       {"reason", "empty-tracked-local-scan"},          {"title", "T"},
                       {"message", "M"},        {"created_at", "1700000000123"}};
}

QString text_of(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TEST(VaultSyncSafetyRecordTest, KeyPerSyncRoot) {
    EXPECT_EQ(vault_sync_safety_pending_key("r1"), "vault_sync.safety.pending.r1.v1");
    EXPECT_EQ(vault_sync_safety_pending_key(""), "");
}

TEST(VaultSyncSafetyRecordTest, RejectsWhatIsNotAPendingReview) {
    struct Case {
        const char* name;
        QString text;
    };
    auto with = [](const char* key, const QJsonValue& value) {
        QJsonObject object = valid_object();
        object.insert(QLatin1String(key), value);
        return text_of(object);
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"blanks", "   "},
        {"not json", "{pending"},
        {"an array", "[1,2]"},
        {"pending false", with("pending", false)},
        {"fingerprint of blanks", with("fingerprint", "   ")},
        {"no sync root id", with("sync_root_id", "")},
        {"sync root id not a string", with("sync_root_id", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_vault_sync_safety_pending(c.text).has_value());
    }
}

TEST(VaultSyncSafetyRecordTest, ReadsFieldsWithTheirDefaultsAndTrimming) {
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        std::function<void(const VaultSyncSafetyPending&)> check;
    };
    const std::vector<Case> cases = {
        {"pending absent reads as pending", [](QJsonObject& o) { o.remove("pending"); },
         [](const VaultSyncSafetyPending& r) { EXPECT_TRUE(r.pending); }},
        {"created_at as a number reads 0", [](QJsonObject& o) { o["created_at"] = 1700000000123.0; },
         [](const VaultSyncSafetyPending& r) { EXPECT_EQ(r.created_at, 0); }},
        {"created_at as a string", [](QJsonObject&) {},
         [](const VaultSyncSafetyPending& r) { EXPECT_EQ(r.created_at, 1700000000123); }},
        {"created_at not a number", [](QJsonObject& o) { o["created_at"] = "soon"; },
         [](const VaultSyncSafetyPending& r) { EXPECT_EQ(r.created_at, 0); }},
        {"empty, blank and non-string paths skipped",
         [](QJsonObject& o) { o["affected_paths"] = QJsonArray{QJsonValue(""), QJsonValue("  "), QJsonValue(3), QJsonValue(" a/b "), QJsonValue("c")}; },
         [](const VaultSyncSafetyPending& r) { EXPECT_EQ(r.affected_paths, QList<QString>({"a/b", "c"})); }},
        {"blank title and message take the defaults",
         [](QJsonObject& o) {
             o["title"] = " ";
             o.remove("message");
         },
         [](const VaultSyncSafetyPending& r) {
             EXPECT_EQ(r.title, "Review Vault Sync");
             EXPECT_EQ(r.message, "Review the pending Vault Sync action before continuing.");
         }},
        {"ids and reason trimmed, title, message and path kept",
         [](QJsonObject& o) {
             o["sync_root_id"] = " r1 ";
             o["reason"] = " empty-tracked-local-scan\t";
             o["workspace_id"] = " w ";
             o["title"] = " T ";
             o["message"] = " M ";
             o["local_path"] = " /p ";
         },
         [](const VaultSyncSafetyPending& r) {
             EXPECT_EQ(r.sync_root_id, "r1");
             EXPECT_EQ(r.reason, "empty-tracked-local-scan");
             EXPECT_EQ(r.workspace_id, "w");
             EXPECT_EQ(r.title, " T ");
             EXPECT_EQ(r.message, " M ");
             EXPECT_EQ(r.local_path, " /p ");
         }},
        {"counts: missing, fraction and text read 0",
         [](QJsonObject& o) {
             o["affected_count"] = 4;
             o["local_files"] = 1.5;
             o["local_dirs"] = "7";
         },
         [](const VaultSyncSafetyPending& r) {
             EXPECT_EQ(r.affected_count, 4);
             EXPECT_EQ(r.local_files, 0);
             EXPECT_EQ(r.local_dirs, 0);
             EXPECT_EQ(r.remote_items, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = valid_object();
        c.change(object);
        const std::optional<VaultSyncSafetyPending> record = parse_vault_sync_safety_pending(text_of(object));
        ASSERT_TRUE(record.has_value());
        c.check(*record);
    }
}

TEST(VaultSyncSafetyRecordTest, WhatTheWriterStoresReadsBack) {
    VaultSyncSafetyPending record;
    record.pending = true;
    record.sync_root_id = "r1";
    record.workspace_id = "w1";
    record.vault_id = "v1";
    record.scope_object_id = "s1";
    record.reason = "empty-tracked-local-scan";
    record.fingerprint = "fp";
    record.title = "Title";
    record.message = "Message";
    record.local_path = "/home/ann/Vault";
    record.affected_count = 1;
    record.planned_remote_deletions = 2;
    record.tracked_file_items = 3;
    record.local_files = 4;
    record.local_dirs = 5;
    record.remote_items = 6;
    record.affected_paths = {"a", "b/c"};
    record.created_at = -5;
    const std::optional<VaultSyncSafetyPending> read =
        parse_vault_sync_safety_pending(text_of(vault_sync_safety_pending_to_json(record)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(text_of(vault_sync_safety_pending_to_json(*read)), text_of(vault_sync_safety_pending_to_json(record)));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
