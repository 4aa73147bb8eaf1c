// The real Linux power backend against a logind stand-in on a private bus: the probe program
// takes its system bus from DBUS_SYSTEM_BUS_ADDRESS, this test owns "org.freedesktop.login1" there.

#include "logind_stand_in.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_test {
namespace {

TEST(PowerMonitorLogindStandInTest, HoldsOneSleepLockAndRelaysPrepareForSleep) {
    if (!PrivateLogindBus::available()) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    PrivateLogindBus bus("zv-logind-stand-in");
    const QString started = bus.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    LogindStandIn& logind = bus.logind();

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    probe.setProcessEnvironment(environment);
    probe.start(ZV_POWER_BACKEND_PROBE, {});
    ASSERT_TRUE(probe.waitForStarted());
    QString output;
    const auto read_output = [&] {
        output += QString::fromUtf8(probe.readAllStandardOutput());
        return output.contains("released") || probe.state() == QProcess::NotRunning;
    };
    const auto read_acquired = [&] {
        output += QString::fromUtf8(probe.readAllStandardOutput());
        return output.contains("acquired") || probe.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(wait_until(read_acquired, kBusWaitMs)) << output.toStdString();
    logind.send_sleep_cycle();
    ASSERT_TRUE(wait_until(read_output, kBusWaitMs)) << output.toStdString();
    EXPECT_TRUE(output.contains("acquired 1 1\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("report 1\nreport 0\n")) << output.toStdString();
    EXPECT_EQ(logind.inhibit_calls, 1);
    ASSERT_EQ(logind.last_arguments.size(), 4);
    EXPECT_EQ(logind.last_arguments[0], "sleep");
    EXPECT_EQ(logind.last_arguments[3], "block");

    // Released while the probe still runs: its descriptor is what held the lock.
    EXPECT_TRUE(wait_until([&] { return logind.lock_released(); }, 5000));
    EXPECT_EQ(probe.state(), QProcess::Running);
    probe.write("done\n");
    probe.closeWriteChannel();
    ASSERT_TRUE(wait_until([&] { return probe.state() == QProcess::NotRunning; }, kBusWaitMs));
    EXPECT_EQ(probe.exitCode(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
