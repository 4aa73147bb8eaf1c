#include "desktop_agent/resources/resource_wiring.h"

#include "desktop_agent/runtime/composition.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/snapshot/ipc_snapshot_store.h"
#include "desktop_agent/snapshot/snapshot_publisher.h"
#include "desktop_ipc/desktop_ipc_server.h"
#include "native_client/transfer_resources.h"
#include "service_test_workers.h"
#include "support/test_support.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

// The composition's snapshot objects around the governor; the test thread is the runtime thread.
struct ResourceWiringHarness {
    ResourceWiringHarness()
        : governor(std::make_shared<native::TransferResources>(native::TransferResourceLimits{0, 70})),
          publisher(
              &sequence, &server, &context, &uptime, &store,
              [this](std::int64_t number) {
                  return QJsonObject{{"sequence", static_cast<qint64>(number)},
                                     {"transfer_resources", transfer_resources_json(*governor)}};
              },
              0) {
        uptime.start();
        status.open = true;
        wiring = std::make_unique<AgentTransferResourceWiring>(AgentTransferResourceWiring::Inputs{
            .resources = governor,
            .status = &status,
            .context = &context,
            .workers = &workers,
            .publisher = &publisher,
            .snapshot_store = &store,
        });
    }

    std::int64_t stored_sequence() const {
        const auto cache = store.load();
        return cache ? cache->sequence : 0;
    }

    // Lets queued capacity reports and coalesced publications run.
    void settle() { test_support::spin_for(100); }

    std::shared_ptr<native::TransferResources> governor;
    std::atomic<std::int64_t> sequence{0};
    ipc::LocalRpcServer server;
    QObject context;
    QElapsedTimer uptime;
    AgentIpcSnapshotStore store;
    AgentStateStoreStatus status;
    AgentIpcBlockingWorkers workers;
    AgentSnapshotPublisher publisher;
    std::unique_ptr<AgentTransferResourceWiring> wiring;
};

TEST(TransferResourceWiringTest, CapacityChangesRepublishOnlyWhatTheSnapshotWouldShow) {
    ResourceWiringHarness harness;
    harness.publisher.build_and_cache(harness.publisher.next_sequence());
    harness.settle();
    ASSERT_EQ(harness.stored_sequence(), 1);

    int capacity_reports = 0;
    QObject::connect(harness.governor.get(), &native::TransferResources::capacityChanged,
                     [&capacity_reports] { ++capacity_reports; });
    // More network workers: a capacity change the snapshot section does not show.
    ASSERT_TRUE(harness.governor->set_network_workers(4));
    harness.settle();
    ASSERT_GE(capacity_reports, 1);
    EXPECT_EQ(harness.stored_sequence(), 1);

    ASSERT_TRUE(harness.governor->set_limits({1, 35}));
    harness.settle();
    EXPECT_EQ(harness.stored_sequence(), 2);
    const auto cache = harness.store.load();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->snapshot.value("transfer_resources").toObject().value("limits").toObject(),
              (QJsonObject{{"cpu_workers", 1}, {"memory_percent", 35}}));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
