#include "controller_test_support.h"

#include "core/logging.h"
#include "support/service/child_log_capture.h"

namespace {

// Runs in a child of this binary with its own logger (see capture_child_log).
TEST(ControllerLogLinesTest, ChildWritesTheLines) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs only inside ControllerLogLinesTest.SlowRequestsAndSnapshotStatesAreLogged";
    }
    auto controller = make_controller(zorvan::desktop::AgentLaunchOutcome(), ControllerParts());
    DesktopAppControllerProbe probe(*controller);
    probe.log_pending("vault.browse", "request-1", 5001, 3);
    probe.snapshot(QJsonObject{{"ready", true}, {"sequence", 4}, {"pid", 9}}, 0);
    probe.snapshot(QJsonObject{{"ready", false}, {"pid", 9}}, 0);
    probe.snapshot(QJsonObject{{"ready", false}, {"state", "starting"}, {"pid", 9}}, 6);
}

TEST(ControllerLogLinesTest, SlowRequestsAndSnapshotStatesAreLogged) {
    const QString log = zorvan::test_support::capture_child_log("ControllerLogLinesTest.ChildWritesTheLines");
    const QString fingerprint = zorvan::log_fingerprint("request-1", 12);
    EXPECT_TRUE(log.contains(QStringLiteral("desktop_agent ipc_request_pending method=vault.browse request_fp=%1 "
                                            "elapsed_ms=5001 pending=3")
                                 .arg(fingerprint)))
        << log.toStdString();
    EXPECT_TRUE(log.contains("desktop_agent snapshot state=ready sequence=4 ready=true pid=9")) << log.toStdString();
    EXPECT_TRUE(log.contains("desktop_agent snapshot state=starting sequence=6 ready=false pid=9")) << log.toStdString();
    EXPECT_EQ(log.count("desktop_agent snapshot "), 2) << "no state and not ready: no line";
    EXPECT_FALSE(log.contains("request-1")) << "request ids appear only as fingerprints";
}

} // namespace
