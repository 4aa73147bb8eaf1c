#include "desktop_agent/power/power_monitor.h"

#include "service_test_workers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace zorvan::desktop::agent_detail {
namespace {

// What the system saw, shared so that it outlives the backend the monitor owns.
struct BackendRecord {
    int acquire_calls = 0;
    int release_calls = 0;
    bool acquire_result = true;
    std::function<void(bool)> handler;
    bool destroyed = false;
};

class FakePowerBackend final : public AgentPowerBackend {
public:
    explicit FakePowerBackend(std::shared_ptr<BackendRecord> record) : record_(std::move(record)) {}
    ~FakePowerBackend() override { record_->destroyed = true; }
    bool acquire_inhibition() override {
        ++record_->acquire_calls;
        return record_->acquire_result;
    }
    void release_inhibition() override { ++record_->release_calls; }
    void set_suspend_handler(std::function<void(bool)> handler) override { record_->handler = std::move(handler); }

private:
    std::shared_ptr<BackendRecord> record_;
};

struct PowerMonitorTest : ::testing::Test {
    std::shared_ptr<BackendRecord> record = std::make_shared<BackendRecord>();
    std::unique_ptr<AgentPowerMonitor> monitor =
        std::make_unique<AgentPowerMonitor>(std::make_unique<FakePowerBackend>(record));
};

TEST_F(PowerMonitorTest, RepeatedAcquireMakesOneSystemCallAndReleaseOnlyAfterHolding) {
    monitor->release_inhibition();
    EXPECT_EQ(record->release_calls, 0);

    EXPECT_TRUE(monitor->acquire_inhibition());
    EXPECT_TRUE(monitor->acquire_inhibition());
    EXPECT_EQ(record->acquire_calls, 1);

    monitor->release_inhibition();
    monitor->release_inhibition();
    EXPECT_EQ(record->release_calls, 1);
}

TEST_F(PowerMonitorTest, FailedAcquireHoldsNothingAndIsTriedAgain) {
    record->acquire_result = false;
    EXPECT_FALSE(monitor->acquire_inhibition());
    EXPECT_FALSE(monitor->acquire_inhibition());
    EXPECT_EQ(record->acquire_calls, 2);
    monitor->release_inhibition();
    EXPECT_EQ(record->release_calls, 0);
}

TEST_F(PowerMonitorTest, ReportsReachTheHandlerInOrderOnTheMonitorThread) {
    std::vector<bool> seen;
    QThread* handler_thread = nullptr;
    monitor->set_suspend_handler([&](bool suspended) {
        seen.push_back(suspended);
        handler_thread = QThread::currentThread();
    });
    // Reported from a thread of the system's own.
    std::thread([handler = record->handler] {
        handler(true);
        handler(false);
        handler(false);
    }).join();
    EXPECT_TRUE(seen.empty());
    agent_test::drain_events();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(handler_thread, QThread::currentThread());
}

TEST_F(PowerMonitorTest, ReportsWithoutHandlerOrAfterDestructionAreDropped) {
    record->handler(true);
    agent_test::drain_events();

    int calls = 0;
    monitor->set_suspend_handler([&](bool) { ++calls; });
    monitor->set_suspend_handler({});
    record->handler(false);
    agent_test::drain_events();
    EXPECT_EQ(calls, 0);

    monitor->set_suspend_handler([&](bool) { ++calls; });
    auto relay = record->handler;
    relay(true); // queued, then the monitor goes away before it runs
    monitor.reset();
    agent_test::drain_events();
    EXPECT_EQ(calls, 0);
}

TEST_F(PowerMonitorTest, DestructionReleasesAndDetachesBeforeTheBackendGoes) {
    ASSERT_TRUE(monitor->acquire_inhibition());
    monitor.reset();
    EXPECT_EQ(record->release_calls, 1);
    EXPECT_FALSE(record->handler);
    EXPECT_TRUE(record->destroyed);
}

TEST(PowerMonitorFallbackTest, NullBackendNeverKeepsTheSystemAwake) {
    AgentPowerMonitor monitor(nullptr);
    EXPECT_FALSE(monitor.acquire_inhibition());
    EXPECT_FALSE(monitor.acquire_inhibition());
    monitor.release_inhibition();
}

// systemd-logind lists our "sleep" lock while we hold it and drops it when we let go.
TEST(PowerMonitorLogindTest, RealInhibitorIsHeldAndReleased) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value()) {
        GTEST_SKIP() << "no systemd-logind on the system bus";
    }
    const auto our_sleep_locks = [&bus] {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                           "org.freedesktop.login1.Manager", "ListInhibitors");
        const QDBusMessage reply = bus.call(call);
        int count = 0;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return -1;
        }
        const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            if (pid == static_cast<uint>(::getpid()) && what.split(':').contains("sleep")) {
                ++count;
            }
        }
        list.endArray();
        return count;
    };
    AgentPowerMonitor monitor(make_native_power_backend());
    if (!monitor.acquire_inhibition()) {
        GTEST_SKIP() << "logind refused the inhibitor lock here";
    }
    EXPECT_EQ(our_sleep_locks(), 1);
    monitor.release_inhibition();
    // logind sees the closed descriptor on its own schedule.
    test_support::wait_until([&] { return our_sleep_locks() == 0; }, 5000, 20);
    EXPECT_EQ(our_sleep_locks(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
