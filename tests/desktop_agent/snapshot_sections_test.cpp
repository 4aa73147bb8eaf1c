#include "desktop_agent/desktop_agent_runtime_snapshot_builder.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(SnapshotSectionsTest, TransferQueueSection) {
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
