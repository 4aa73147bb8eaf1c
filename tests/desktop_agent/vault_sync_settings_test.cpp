// The persisted Vault Sync settings: their keys, their text form and how stored texts read back.

#include "desktop_agent/vault/vault_sync_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(VaultSyncSettingsTest, KeysAndTextForm) {
    EXPECT_EQ(vault_sync_pause_on_empty_scan_key(), "app.vault_sync.pause_on_empty_scan.v1");
    EXPECT_EQ(vault_sync_restore_local_deletes_key(), "app.vault_sync.restore_local_deletes.v1");
    EXPECT_EQ(vault_sync_trash_auto_prune_key(), "app.vault_sync.trash.auto_prune.v1");
    EXPECT_EQ(vault_sync_trash_retention_days_key(), "app.vault_sync.trash.retention_days.v1");
    EXPECT_EQ(vault_sync_bool_setting_text(true), "true");
    EXPECT_EQ(vault_sync_bool_setting_text(false), "false");
}

TEST(VaultSyncSettingsTest, BooleanReadsWithDefaults) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        bool fallback;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"absent gives the default true", std::nullopt, true, true},
        {"absent gives the default false", std::nullopt, false, false},
        {"YES with blanks", QString("  YES \t"), false, true},
        {"on", QString("on"), false, true},
        {"1", QString("1"), false, true},
        {"True", QString("True"), false, true},
        {"off", QString("off"), true, false},
        {"0", QString("0"), true, false},
        {"No", QString(" No"), true, false},
        {"FALSE", QString("FALSE"), true, false},
        {"maybe keeps the default", QString("maybe"), true, true},
        {"empty keeps the default", QString(""), false, false},
        {"2 keeps the default", QString("2"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_vault_sync_bool_setting(c.stored, c.fallback), c.expected);
    }
}

TEST(VaultSyncSettingsTest, IntegerReadsClampedToTheRetentionRange) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 14},
        {"within range", QString("30"), 30},
        {"blanks around", QString(" 30 "), 30},
        {"leading zeros", QString("007"), 7},
        {"9999 clamps to the maximum", QString("9999"), 3650},
        {"5000 clamps to the maximum", QString("5000"), 3650},
        {"the maximum itself", QString("3650"), 3650},
        {"minus one clamps to zero", QString("-1"), 0},
        {"zero", QString("0"), 0},
        {"abc keeps the default", QString("abc"), 14},
        {"fraction keeps the default", QString("1.5"), 14},
        {"hex keeps the default", QString("0x10"), 14},
        {"beyond 32 bits keeps the default", QString("99999999999"), 14},
        {"empty keeps the default", QString(""), 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_vault_sync_int_setting(c.stored, kVaultSyncTrashRetentionDaysDefault,
                                               kVaultSyncTrashRetentionDaysMin, kVaultSyncTrashRetentionDaysMax),
                  c.expected);
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
