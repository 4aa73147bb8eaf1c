// The real agent's cloudTransfers.* methods against the stand-in: what reaches the application, what is
// refused before a request, and an answer that arrives after its session changed.

#include "service/cloud_transfer_state.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"
#include "support/agent_program/agent_sign_in.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <future>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::CannedReply;
using test_support::Fault;
using test_support::TestService;

const QString kProfile = QStringLiteral("cloudmgmt");
const QString kCollection = QStringLiteral("/api/v1/cloud-transfers");

class AgentCloudTransfersProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start());
        test_support::StandInAccount cy;
        cy.username = QStringLiteral("cy");
        cy.email = QStringLiteral("cy@example.com");
        cy.password = QStringLiteral("quiet river 4");
        cy.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000c003");
        cy.home_vertical = QStringLiteral("eu");
        service.sessions().add_account(cy);
        test_support::CloudTransferServiceState& state = service.cloud_transfers();
        std::lock_guard lock(state.mutex);
        report = state.add_transfer("cy", "private_workspace",
                                    {{"friendly_name", "Report"}, {"created_at", 100}, {"expires_at", 900},
                                     {"logical_bytes", 12}, {"upload_state", "complete"}, {"owner_note", "x"}});
    }

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home)
    {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    void sign_in(AgentIpcClient& client)
    {
        ASSERT_NO_FATAL_FAILURE(sign_in_through_agent(client, service.sessions(), "cy", "quiet river 4", false));
    }

    static QJsonObject result_of(const ipc::RpcResponse& response)
    {
        EXPECT_TRUE(response.ok) << response.error_code.toStdString() << " " << response.error_message.toStdString();
        return response.result;
    }

    TestService service;
    QString report;
};

TEST_F(AgentCloudTransfersProgramTest, SignedOutOnlyOptionsGoOutAndBadIdsNeverLeaveTheAgent)
{
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    const QJsonObject options = result_of(client.call("cloudTransfers.options", {{"workspace_id", "private"}}));
    EXPECT_TRUE(options.value("ok").toBool());
    EXPECT_EQ(options.value("options").toObject().value("workspace_id"), "private_workspace");
    EXPECT_FALSE(service.requests_to(kCollection + "/options").last().has_header("Cookie"));

    const ipc::RpcResponse list = client.call("cloudTransfers.list", {{"workspace_id", "private"}});
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.error_code, "authentication_required");
    EXPECT_EQ(list.error_message, "Sign in to manage Cloud transfers.");

    ASSERT_NO_FATAL_FAILURE(sign_in(client));
    const qsizetype sent = service.requests().size();
    for (const QString& id : {"{" + report + "}", QString("00000000-0000-0000-0000-000000000000")}) {
        const ipc::RpcResponse refused = client.call("cloudTransfers.get", {{"transfer_id", id}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error_code, "invalid_request");
        EXPECT_EQ(refused.error_message, "A transfer is required.");
    }
    EXPECT_EQ(service.requests().size(), sent);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(), 0);
}

TEST_F(AgentCloudTransfersProgramTest, AnswersCarryOnlyTheCopiedRecordKeys)
{
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    ASSERT_NO_FATAL_FAILURE(sign_in(client));

    const QJsonObject got = result_of(
        client.call("cloudTransfers.get", {{"transfer_id", report.toUpper()}, {"workspace_id", "private"}}));
    EXPECT_EQ(got.value("data").toObject().value("transfer").toObject(),
              QJsonObject({{"id", report}, {"friendly_name", "Report"}, {"created_at", 100}, {"expires_at", 900},
                           {"logical_bytes", 12}, {"upload_state", "complete"}}));

    // The expiry as decimal text is sent as the integer.
    const QJsonObject extended = result_of(client.call(
        "cloudTransfers.extendExpiry",
        {{"transfer_id", report}, {"workspace_id", "private"}, {"expires_at", "1700000000"}}));
    EXPECT_TRUE(extended.value("ok").toBool());
    EXPECT_EQ(service.requests_to(kCollection + "/" + report + "/expiry").last().body, R"({"expires_at":1700000000})");

    // A page of two objects and a number, without a cursor; then a payload without items.
    service.set_fault(kCollection,
                      Fault{.replace = test_support::json_reply(
                                200, {{"items", QJsonArray{QJsonObject{{"transfer_id", "a"}, {"friendly_name", "A"}},
                                                           QJsonObject{{"transfer_id", 7}}, 5}}})});
    const QJsonObject page = result_of(client.call("cloudTransfers.list", {{"workspace_id", "private"}}));
    EXPECT_EQ(page.value("data").toObject(),
              QJsonObject({{"transfers", QJsonArray{QJsonObject{{"id", "a"}, {"friendly_name", "A"}}, QJsonObject{}}}}));
    service.set_fault(kCollection, Fault{.replace = test_support::json_reply(200, {{"transfer_id", "b"}})});
    EXPECT_EQ(result_of(client.call("cloudTransfers.list", {})).value("data").toObject(),
              QJsonObject({{"transfer", QJsonObject{{"id", "b"}}}}));
    service.clear_faults();

    // Revoked with an empty 204.
    const QJsonObject revoked =
        result_of(client.call("cloudTransfers.revoke", {{"transfer_id", report}, {"workspace_id", "private"}}));
    EXPECT_EQ(revoked, QJsonObject({{"ok", true}, {"data", QJsonObject{{"transfer", QJsonObject{}}}}}));
    const QJsonObject empty = result_of(client.call("cloudTransfers.list", {{"workspace_id", "private"}}));
    EXPECT_EQ(empty.value("data").toObject(), QJsonObject({{"transfers", QJsonArray{}}}));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(), 0);
}

// The list is held at the stand-in while the user signs out: its answer is stale, and the cookie its
// reply rotated is not taken. The runtime thread keeps answering meanwhile.
TEST_F(AgentCloudTransfersProgramTest, AnAnswerForASessionThatEndedMeanwhileIsStale)
{
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    ASSERT_NO_FATAL_FAILURE(sign_in(client));

    service.set_fault(kCollection, Fault{.delay_ms = 3000,
                                         .replace = CannedReply{200, "application/json", R"({"items":[]})",
                                                                {{"Set-Cookie", "zv_sid=rotated-late; Path=/"}}}});
    auto held = std::async(std::launch::async, [&home] {
        AgentIpcClient other(home, kProfile);
        return other.call("cloudTransfers.list", {{"workspace_id", "private"}});
    });
    ASSERT_TRUE(service.wait_for_requests(kCollection, 1, 20000));
    QElapsedTimer hello;
    hello.start();
    EXPECT_TRUE(client.call("agent.hello").ok);
    EXPECT_LT(hello.elapsed(), 2500) << "the REST call runs on a worker, not on the runtime thread";

    EXPECT_TRUE(client.call("auth.signOut").ok);
    const ipc::RpcResponse stale = held.get();
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.error_code, "stale_session");
    EXPECT_EQ(stale.error_message, "Cloud transfer request is no longer current.");
    service.clear_faults();

    // Signed in again, the agent sends its new session's cookie, not the late one.
    ASSERT_NO_FATAL_FAILURE(sign_in(client));
    EXPECT_TRUE(result_of(client.call("cloudTransfers.list", {{"workspace_id", "private"}})).value("ok").toBool());
    EXPECT_EQ(service.requests_to(kCollection).last().header("Cookie"),
              "zv_sid=" + service.sessions().session_cookies().value(0).toUtf8());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
