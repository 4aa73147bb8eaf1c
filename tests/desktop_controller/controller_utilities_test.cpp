#include "desktop_app/desktop_app_controller.h"
#include "desktop_app/desktop_app_settings.h"
#include "desktop_app/desktop_controller_records.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <limits>

namespace {

using zorvan::desktop::relay::RelayTransferDirection;
using zorvan::desktop::relay::RelayTransferSnapshot;

TEST(ControllerUtilitiesTest, ByteSizeTextNamesEachUnit) {
    struct Case {
        const char* name;
        std::int64_t bytes;
        QString text;
    };
    const std::int64_t tib = 1024LL * 1024 * 1024 * 1024;
    const std::vector<Case> cases = {
        {"zero", 0, ""},
        {"negative", -5, ""},
        {"one byte", 1, "1 B"},
        {"just below a KiB", 1023, "1023 B"},
        {"one KiB", 1024, "1.00 KiB"},
        {"one and a half KiB", 1536, "1.50 KiB"},
        {"ten KiB turns to one decimal", 10240, "10.0 KiB"},
        {"one MiB", 1024 * 1024, "1.00 MiB"},
        {"one GiB", 1024LL * 1024 * 1024, "1.00 GiB"},
        {"beyond 1024 TiB stays in TiB", 2048 * tib, "2048.0 TiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byte_size_text(c.bytes), c.text);
    }
}

TEST(ControllerUtilitiesTest, JsonInt64ReadsNumbersAndDecimalStrings) {
    struct Case {
        const char* name;
        QJsonValue value;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"whole number", QJsonValue(42), 42},
        {"negative number", QJsonValue(-7), -7},
        {"large number", QJsonValue(static_cast<qint64>(1) << 40), static_cast<std::int64_t>(1) << 40},
        {"decimal string", QJsonValue(QStringLiteral("9")), 9},
        {"negative string", QJsonValue(QStringLiteral("-12")), -12},
        {"string that is no number", QJsonValue(QStringLiteral("x")), -1},
        {"string with a fraction", QJsonValue(QStringLiteral("1.5")), -1},
        {"bool", QJsonValue(true), -1},
        {"missing", QJsonValue(QJsonValue::Undefined), -1},
        {"null", QJsonValue(QJsonValue::Null), -1},
        {"object", QJsonValue(QJsonObject{{"a", 1}}), -1},
        {"number beyond 64 bits", QJsonValue(1e30), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_int64(c.value, -1), c.expected);
    }
}

TEST(ControllerUtilitiesTest, JsonInt32TakesOnlyFiniteNumbersInRange) {
    struct Case {
        const char* name;
        QJsonValue value;
        bool ok;
        int expected;
    };
    const std::vector<Case> cases = {
        {"whole number", QJsonValue(17), true, 17},
        {"largest", QJsonValue(2147483647.0), true, 2147483647},
        {"smallest", QJsonValue(-2147483648.0), true, std::numeric_limits<int>::min()},
        {"one past the largest", QJsonValue(2147483648.0), false, 99},
        {"half rounds to even (down)", QJsonValue(2.5), true, 2},
        {"half rounds to even (up)", QJsonValue(3.5), true, 4},
        {"infinity", QJsonValue(std::numeric_limits<double>::infinity()), false, 99},
        {"numeric string", QJsonValue(QStringLiteral("5")), false, 99},
        {"bool", QJsonValue(true), false, 99},
        {"missing", QJsonValue(QJsonValue::Undefined), false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object;
        if (!c.value.isUndefined()) {
            object.insert("n", c.value);
        }
        int out = 99;
        EXPECT_EQ(json_int32(object, "n", &out), c.ok);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(ControllerUtilitiesTest, OrderRecordsByIdsKeepsKnownOrderAndAppendsTheRest) {
    QHash<QString, int> records{{"a", 1}, {"b", 2}, {"c", 3}};
    QStringList ids{"c", "gone", "a", "c"};
    const QList<int> ordered = order_records_by_ids(records, ids);
    EXPECT_EQ(ordered, (QList<int>{3, 1, 2}));
    EXPECT_EQ(ids, (QStringList{"c", "gone", "a", "c", "b"})) << "ids not in the map stay; new ids are appended";

    QStringList empty;
    const QList<int> first = order_records_by_ids(records, empty);
    EXPECT_EQ(first.size(), 3);
    EXPECT_EQ(empty.size(), 3);
    EXPECT_EQ(order_records_by_ids(records, empty), first) << "a second call gives the same order";
}

TEST(ControllerUtilitiesTest, RetentionNormalisingKeepsWholeDaysWithinTheBounds) {
    struct Case {
        const char* name;
        int seconds;
        int minimum;
        int maximum;
        int expected;
    };
    const int day = 86400;
    const std::vector<Case> cases = {
        {"rounds down to whole days", 90000, day, 30 * day, day},
        {"whole days stay", 3 * day, day, 30 * day, 3 * day},
        {"above the maximum", 40 * day, day, 30 * day, 30 * day},
        {"below the minimum", 3600, day, 30 * day, day},
        {"seven-day default bounds", 604800, 604800, 604800, 604800},
        {"crossed bounds: the maximum wins", 10 * day, 20 * day, 5 * day, 5 * day},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalized_cloud_retention_seconds(c.seconds, c.minimum, c.maximum), c.expected);
    }
}

TEST(ControllerUtilitiesTest, AgentIpcErrorTextMapsFailuresToSentences) {
    struct Case {
        const char* name;
        QString error;
        QString text;
    };
    const std::vector<Case> cases = {
        {"authentication in capitals", "IPC AUTHENTICATION failed: bad proof", "Zorvanta Agent IPC authentication failed."},
        {"encryption", "IPC encryption failed: bad tag", "Zorvanta Agent IPC encryption failed."},
        {"both words: authentication wins", "encryption after authentication", "Zorvanta Agent IPC authentication failed."},
        {"local socket closed", "QLocalSocket: remote closed", "Zorvanta Agent is not available."},
        {"remote closed alone", "Remote Closed", "Zorvanta Agent is not available."},
        {"client disconnect", "IPC disconnected", "Zorvanta Agent is not available."},
        {"socket error", "IPC socket error 2", "Zorvanta Agent is not available."},
        {"blank", "   ", "Zorvanta Agent is not available."},
        {"empty", "", "Zorvanta Agent is not available."},
        {"other text trimmed", "  The agent is busy  ", "The agent is busy"},
        {"key store failure", "Agent authentication is not available.", "Zorvanta Agent IPC authentication failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = agent_ipc_error_text(c.error);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(agent_ipc_error_text(text), text) << "a sentence maps to itself";
    }
}

TEST(ControllerUtilitiesTest, WorkspaceAccountSettingsNeedFiveBooleansAndLoaded) {
    const QJsonObject complete{{"loaded", true},
                               {"client_side_encryption_enabled", false},
                               {"resumable_transfers_enabled", true},
                               {"detailed_transfer_tracking_enabled", true},
                               {"store_file_names_enabled", true}};
    const auto read = readWorkspaceAccountSettings(complete);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->client_side_encryption_enabled);
    EXPECT_TRUE(read->detailed_transfer_tracking_enabled);

    QJsonObject not_loaded = complete;
    not_loaded.insert("loaded", false);
    EXPECT_FALSE(readWorkspaceAccountSettings(not_loaded).has_value());
    QJsonObject text_member = complete;
    text_member.insert("store_file_names_enabled", "true");
    EXPECT_FALSE(readWorkspaceAccountSettings(text_member).has_value());
    QJsonObject missing = complete;
    missing.remove("resumable_transfers_enabled");
    EXPECT_FALSE(readWorkspaceAccountSettings(missing).has_value());
}

RelayTransferSnapshot relay_record(const QString& queue_id, RelayTransferDirection direction, const QString& transfer_id,
                                   const QString& file = QString()) {
    RelayTransferSnapshot record;
    record.queue_id = queue_id;
    record.direction = direction;
    record.transfer_id = transfer_id;
    record.local_path = file;
    return record;
}

TEST(ControllerUtilitiesTest, RelayRecordsAreKeyedAndAFullReplaceKeepsFirstPositions) {
    RelayRecordStore store;
    store.replace_all({relay_record("", RelayTransferDirection::send, "t1", "first"),
                       relay_record("", RelayTransferDirection::receive, "t1"),
                       relay_record("q9", RelayTransferDirection::send, "t2"),
                       relay_record("", RelayTransferDirection::send, "t1", "later")});
    EXPECT_EQ(store.order, (QStringList{"send:t1", "receive:t1", "q9"}));
    ASSERT_EQ(store.records.size(), 3);
    EXPECT_EQ(store.records.value("send:t1").local_path, "later") << "the later record replaces the earlier one";

    store.remove("receive:t1");
    EXPECT_EQ(store.order, (QStringList{"send:t1", "q9"}));
    store.replace_all({});
    EXPECT_TRUE(store.records.isEmpty());
    EXPECT_TRUE(store.order.isEmpty());
}

TEST(ControllerUtilitiesTest, BoolSettingsAcceptTheUsualSpellings) {
    struct Case {
        const char* name;
        std::optional<QString> text;
        bool default_value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"missing keeps the default", std::nullopt, true, true},
        {"YES with spaces", QString(" YES "), false, true},
        {"on", QString("on"), false, true},
        {"1", QString("1"), false, true},
        {"Off", QString("Off"), true, false},
        {"no", QString("no"), true, false},
        {"2 is no bool", QString("2"), true, true},
        {"empty is no bool", QString(""), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_bool_setting(c.text, c.default_value), c.expected);
    }
    EXPECT_EQ(bool_setting_text(true), "true");
    EXPECT_EQ(bool_setting_text(false), "false");
}

TEST(ControllerUtilitiesTest, AppSettingsLoadFromTheStateDatabase) {
    QTemporaryDir dir;
    zorvan::desktop::SqliteDesktopStateStore store(dir.filePath("state.sqlite"));
    ASSERT_TRUE(store.open());

    const DesktopAppSettings defaults = load_app_settings(&store);
    EXPECT_EQ(defaults.theme, "system");
    EXPECT_TRUE(defaults.prevent_sleep_during_transfers);
    EXPECT_EQ(defaults.vault_sync_trash_retention_days, 14);

    struct Case {
        const char* name;
        QString retention;
        int days;
    };
    const std::vector<Case> retention_cases = {
        {"minus five", "-5", 0},       {"above the limit", "5000", 3650}, {"outside 32 bits", "99999999999", 14},
        {"not a number", "two", 14},   {"thirty", " 30 ", 30},
    };
    for (const Case& c : retention_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.set_setting("app.vault_sync.trash.retention_days.v1", c.retention));
        EXPECT_EQ(load_app_settings(&store).vault_sync_trash_retention_days, c.days);
    }

    ASSERT_TRUE(store.set_setting("app.appearance.theme", "dark"));
    ASSERT_TRUE(store.set_setting("sidebar_collapsed", "yes"));
    ASSERT_TRUE(store.set_setting("verification_exports_enabled", "1"));
    ASSERT_TRUE(store.set_setting("app.power.prevent_sleep.v1", "false"));
    ASSERT_TRUE(store.set_setting("app.vault_sync.pause_on_empty_scan.v1", "off"));
    ASSERT_TRUE(store.set_setting("app.vault_sync.restore_local_deletes.v1", "on"));
    ASSERT_TRUE(store.set_setting("app.vault_sync.trash.auto_prune.v1", "0"));
    const DesktopAppSettings stored = load_app_settings(&store);
    EXPECT_EQ(stored.theme, "dark");
    EXPECT_TRUE(stored.sidebar_collapsed);
    EXPECT_TRUE(stored.verification_exports_enabled);
    EXPECT_FALSE(stored.prevent_sleep_during_transfers);
    EXPECT_FALSE(stored.vault_sync_pause_on_empty_scan);
    EXPECT_TRUE(stored.vault_sync_restore_local_deletes);
    EXPECT_FALSE(stored.vault_sync_trash_auto_prune);

    ASSERT_TRUE(store.set_setting("app.appearance.theme", "Dark"));
    EXPECT_EQ(load_app_settings(&store).theme, "system") << "only the exact lower-case names count";

    EXPECT_EQ(load_app_settings(nullptr).theme, "system");
}

} // namespace
