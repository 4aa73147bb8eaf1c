#include "desktop_agent/desktop_agent_power_service.h"
#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(PowerSettingTest, OnlyKnownOffWordsTurnSleepPreventionOff) {
    struct Case {
        const char* name;
        std::optional<QString> text;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true},   {"true", QString("true"), true}, {"padded upper TRUE", QString(" TRUE "), true},
        {"yes", QString("yes"), true},    {"on", QString("on"), true},     {"1", QString("1"), true},
        {"false", QString("false"), false}, {"padded Off", QString(" Off\n"), false}, {"no", QString("no"), false},
        {"0", QString("0"), false},       {"unknown", QString("maybe"), true}, {"empty", QString(""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_prevent_sleep_setting(c.text), c.enabled);
    }
    EXPECT_EQ(prevent_sleep_setting_key(), "app.power.prevent_sleep.v1");
}

TEST(SnapshotSectionsTest, PowerAndTransferQueueSections) {
    EXPECT_EQ(power_snapshot_json(AgentPowerState{false, true, false}),
              (QJsonObject{{"prevent_sleep_enabled", false}, {"inhibited", true}, {"system_suspended", false}}));

    EXPECT_EQ(transfer_queue_snapshot_json({}, {}),
              (QJsonObject{{"relay_records", QJsonArray()},
                           {"vault_records", QJsonArray()},
                           {"relay_count", 0},
                           {"vault_count", 0}}));

    DesktopTransferQueueRecord relay;
    relay.queue_id = "send:t-1";
    DesktopTransferQueueRecord vault_a;
    vault_a.queue_id = "vault:a";
    DesktopTransferQueueRecord vault_b;
    vault_b.queue_id = "vault:b";
    const QJsonObject queue = transfer_queue_snapshot_json({relay}, {vault_a, vault_b});
    EXPECT_EQ(queue.value("relay_count").toInt(), 1);
    EXPECT_EQ(queue.value("vault_count").toInt(), 2);
    EXPECT_EQ(queue.value("relay_records").toArray().at(0).toObject(), transfer_queue_record_to_json(relay));
    EXPECT_EQ(queue.value("vault_records").toArray().at(1).toObject().value("queue_id").toString(), "vault:b");
}

} // namespace
} // namespace zorvan::desktop::agent_detail
