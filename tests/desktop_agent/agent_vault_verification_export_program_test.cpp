// The real agent answers the verification export methods: requests are checked, every well-formed one
// ends with the eligibility sentence in this build, and cancel with nothing running changes nothing.

#include "service/test_service.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <csignal>

namespace zorvan::desktop::agent_test {
namespace {

const QString kProfile = QStringLiteral("vexport");

TEST(AgentVaultVerificationExportProgramTest, RequestsEndWithTheirSentenceAndCancelChangesNothing)
{
    test_support::TestService service;
    ASSERT_TRUE(service.start());
    AgentHome home;
    auto agent = start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    AgentIpcClient client(home, kProfile);

    const auto vault_of = [](const ipc::RpcResponse& response) {
        EXPECT_TRUE(response.ok) << response.error_message.toStdString();
        return response.result.value("snapshot").toObject().value("vault").toObject();
    };
    const QJsonObject before = vault_of(client.call("agent.snapshot")).value("verification_export").toObject();

    const std::vector<std::pair<const char*, QJsonObject>> cases = {
        {"a fourth key", {{"object_id", "f1"}, {"object_version", 1}, {"directory", "/tmp"}, {"extra", true}}},
        {"version as text", {{"object_id", "f1"}, {"object_version", "3"}, {"directory", "/tmp"}}},
        {"version 0", {{"object_id", "f1"}, {"object_version", 0}, {"directory", "/tmp"}}},
        {"version 2.5", {{"object_id", "f1"}, {"object_version", 2.5}, {"directory", "/tmp"}}},
        {"well formed", {{"object_id", "f1"}, {"object_version", 1}, {"directory", "/tmp"}}},
    };
    for (const auto& [label, params] : cases) {
        SCOPED_TRACE(label);
        const ipc::RpcResponse response = client.call("vault.exportForVerification", params);
        EXPECT_FALSE(response.result.value("ok").toBool(true));
        const QString expected = QString(label) == "well formed"
                                     ? "Unlock and select one eligible current V1 file before starting a "
                                       "verification export."
                                     : "Verification export request is invalid.";
        EXPECT_EQ(vault_of(response).value("error").toString(), expected)
            << QJsonDocument(response.result).toJson().toStdString();
    }

    const ipc::RpcResponse cancelled = client.call("vault.cancelVerificationExport");
    EXPECT_TRUE(cancelled.result.value("ok").toBool());
    EXPECT_EQ(vault_of(cancelled).value("verification_export").toObject(), before);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
