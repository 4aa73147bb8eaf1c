#include "desktop_agent/runtime/composition.h"
#include "desktop_agent/runtime/context.h"
#include "desktop_agent/runtime/lifecycle.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(RuntimeCompositionTest, LaneCountAndNetworkWorkerCapacity) {
    struct Case {
        const char* name;
        std::int32_t max_active_vault;
        std::int32_t block_workers;
        std::int32_t blocks_per_transfer;
        std::uint32_t lanes;
        std::int64_t capacity;
    };
    const std::vector<Case> cases = {
        {"two lanes, eight workers, four blocks", 2, 8, 4, 2, 8},
        {"one block per transfer", 2, 8, 1, 2, 2},
        {"one lane takes min(B, W)", 1, 8, 4, 1, 4},
        {"lane limit above two", 5, 8, 4, 2, 8},
        {"lane limit zero gives one lane", 0, 8, 4, 1, 4},
        {"negative lane limit", -3, 8, 4, 1, 4},
        {"largest configuration", 2, 128, 128, 2, 192},
        {"second lane gets at least one worker", 2, 1, 4, 2, 2},
        {"zero blocks count as one", 2, 8, 0, 2, 2},
        {"odd worker split", 2, 7, 8, 2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t lanes = vault_transfer_lane_count(c.max_active_vault);
        EXPECT_EQ(lanes, c.lanes);
        EXPECT_EQ(vault_network_worker_capacity(lanes, c.max_active_vault, c.block_workers, c.blocks_per_transfer),
                  c.capacity);
    }
}

TEST(RuntimeLifecycleTest, MainLoopLagIsTheDelayBeyondTheInterval) {
    EXPECT_EQ(main_loop_lag_ms(10250, 10000, 250), 0);
    EXPECT_EQ(main_loop_lag_ms(10240, 10000, 250), 0) << "an early tick is no lag";
    EXPECT_EQ(main_loop_lag_ms(12000, 10000, 250), 1750);
}

TEST(RuntimeContextTest, RuntimeIsIdleOnlyWithNothingDispatchedSuspendingOrInstalling) {
    struct Case {
        const char* name;
        int dispatch_counter;
        bool dispatch_flag;
        bool suspending;
        bool installing;
        bool idle;
    };
    const std::vector<Case> cases = {
        {"quiet", 0, false, false, false, true},
        {"a request dispatched", 1, false, false, false, false},
        {"a dispatch under way", 0, true, false, false, false},
        {"suspending", 0, false, true, false, false},
        {"update installing", 0, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::atomic<int> counter{c.dispatch_counter};
        const std::atomic<bool> flag{c.dispatch_flag};
        const std::atomic<bool> suspend{c.suspending};
        const std::atomic<bool> install{c.installing};
        EXPECT_EQ(runtime_idle(counter, flag, suspend, install), c.idle);
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
