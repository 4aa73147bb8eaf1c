#include "desktop_agent/updates/update_ipc.h"

#include "desktop_ipc/desktop_ipc_types.h"
#include "update_service_harness.h"

namespace zorvan::desktop::agent_detail {
namespace {

using namespace update_test;

TEST(UpdateIpcTest, GatesHoldBackEveryMethodButTheExemptOnes) {
    struct Case {
        const char* name;
        bool hard_gate;
        bool installing;
        QString method;
        QString code;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"no gate", false, false, "vault.refresh", "", false},
        {"required update holds a feature method", true, false, "vault.refresh", "client_update_required", false},
        {"required update lets a check through", true, false, "updates.check", "", false},
        {"required update holds dismiss", true, false, "updates.dismiss", "client_update_required", false},
        {"required update holds auth.cancel", true, false, "auth.cancel", "client_update_required", false},
        {"installing holds teams", false, true, "teams.refreshWorkspaces", "update_in_progress", true},
        {"installing answers status", false, true, "agent.status", "", false},
        {"installing answers install", false, true, "updates.install", "", false},
        {"both: the required update wins", true, true, "vault.refresh", "client_update_required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentUpdateState state;
        state.hard_gate_active = c.hard_gate;
        state.installing = c.installing;
        const auto response = update_gate_response(update_gate_state(state), ipc::make_request("r1", c.method, {}));
        EXPECT_EQ(response.has_value(), !c.code.isEmpty());
        if (response) {
            const ipc::RpcResponse parsed = ipc::parse_response(*response);
            EXPECT_EQ(parsed.id, "r1");
            EXPECT_FALSE(parsed.ok);
            EXPECT_EQ(parsed.error_code, c.code);
            EXPECT_EQ(parsed.retryable, c.retryable);
            EXPECT_EQ(parsed.error_message, c.code == "client_update_required"
                                                ? "A required Zorvanta update must be installed before continuing."
                                                : "Zorvanta is installing an update.");
        }
    }
}

TEST(UpdateIpcTest, CheckCountsAsUserInitiatedUnlessTheParameterSaysFalse) {
    struct Case {
        const char* name;
        QJsonObject params;
        bool user_initiated;
    };
    const std::vector<Case> cases = {
        {"no parameter", {}, true},
        {"true", {{"user_initiated", true}}, true},
        {"false", {{"user_initiated", false}}, false},
        {"not a boolean", {{"user_initiated", "false"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On a build without updates only a user-initiated check writes its sentence.
        ScriptedRelease release;
        AgentUpdateService service(manual_build(), release.calls());
        EXPECT_EQ(run_update_ipc_method(service, ipc::make_request("r", "updates.check", c.params)), false);
        EXPECT_EQ(service.state().error.isEmpty(), !c.user_initiated);
    }
}

TEST(UpdateIpcTest, UpdateMethodsReachTheirOperations) {
    UpdateHarness harness(linux_desktop_build_metadata());
    harness.release.checks = {release("2.4.0", 405, false, {})};
    harness.release.launch = {true, DesktopUpdateErrorCode::none, "", false};
    harness.start();
    AgentUpdateService& service = *harness.service;
    EXPECT_EQ(run_update_ipc_method(service, ipc::make_request("r", "updates.download", {})), false);
    EXPECT_EQ(service.state().error, "Use the system package manager to install this update.");
    EXPECT_EQ(run_update_ipc_method(service, ipc::make_request("r", "updates.dismiss", {})), true);
    EXPECT_TRUE(service.state().error.isEmpty());
    EXPECT_EQ(run_update_ipc_method(service, ipc::make_request("r", "updates.install", {})), true);
    EXPECT_EQ(harness.release.launch_calls.load(), 1);
    EXPECT_FALSE(run_update_ipc_method(service, ipc::make_request("r", "vault.refresh", {})).has_value());
    EXPECT_EQ(update_ipc_methods(),
              (QStringList{"updates.check", "updates.download", "updates.install", "updates.dismiss"}));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
