// The cloudTransfers.* service over fakes of its neighbours: the answers' data, and the answers that
// never need the service (refusals, a refused job, a runtime that stopped).

#include "desktop_agent/relay/cloud_transfer_management_service.h"

#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QThreadPool>

#include <optional>

namespace zorvan::desktop::agent_detail {
namespace {

TEST(CloudTransferManagementData, KeepsOnlyTheCopiedRecordKeys)
{
    const QJsonObject full{{"transfer_id", "t-1"},       {"friendly_name", "A"},       {"logical_bytes", 5},
                           {"retained_cipher_bytes", 6}, {"accounted_bytes", 7},       {"password_enabled", false},
                           {"upload_state", "done"},     {"delivery_state", "ready"},  {"cleanup_state", "active"},
                           {"created_at", 1},            {"expires_at", "2"},          {"upload_completed_at", QJsonValue::Null},
                           {"secret_key", "k"},          {"workspace_id", "private"}};
    struct Case {
        const char* name;
        QJsonObject payload;
        QJsonObject data;
    };
    QJsonObject kept = full;
    kept.remove("transfer_id");
    kept.remove("secret_key");
    kept.remove("workspace_id");
    kept.insert("id", "t-1");
    const std::vector<Case> cases = {
        {"one transfer under its key", {{"transfer", full}}, {{"transfer", kept}}},
        {"the payload itself", full, {{"transfer", kept}}},
        {"a numeric id gives none", {{"transfer_id", 5}}, {{"transfer", QJsonObject{}}}},
        {"a page without cursor", {{"items", QJsonArray{full, 5, "x"}}}, {{"transfers", QJsonArray{kept}}}},
        {"a null cursor is copied",
         {{"items", QJsonArray{}}, {"cursor", QJsonValue::Null}},
         {{"transfers", QJsonArray{}}, {"cursor", QJsonValue::Null}}},
        {"items not an array", {{"items", "x"}, {"transfer_id", "t"}}, {{"transfer", QJsonObject{{"id", "t"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_transfer_management_data(c.payload), c.data);
    }
}

class CloudTransferManagementServiceTest : public ::testing::Test {
protected:
    CloudTransferManagementServiceTest()
    {
        DesktopEndpointConfig config = default_desktop_endpoint_config();
        config.bootstrap_api_base_url = QUrl("https://api.example.invalid");
        resolver.emplace(config, nullptr);
        session_client.emplace(QUrl("https://api.example.invalid"), nullptr);
        session.signed_in = true;
    }

    AgentCloudTransferManagementService make(AgentBlockingSubmit workers)
    {
        return AgentCloudTransferManagementService({
            .session_state = &session,
            .endpoint_resolver = &*resolver,
            .session_client = &*session_client,
            .blocking_workers = std::move(workers),
            .reply_context = context.get(),
            .session_cookie_rotation_handler = {},
            .session_cookie_rotation_validity_guard = [] { return std::function<bool()>([] { return true; }); },
        });
    }

    static QJsonObject request(const QString& method, const QJsonObject& params = {})
    {
        return ipc::make_request(QStringLiteral("r-1"), method, params);
    }

    AgentSessionState session;
    std::optional<DesktopEndpointResolver> resolver;
    std::optional<DesktopSessionClient> session_client;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

TEST_F(CloudTransferManagementServiceTest, RefusalsAnswerAtOnceWithoutAJob)
{
    int jobs = 0;
    AgentCloudTransferManagementService service = make([&jobs](std::function<void()>) { return ++jobs, true; });
    struct Case {
        const char* name;
        QString method;
        QJsonObject params;
        bool cookie;
        QString code;
    };
    const QString id = "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
    const std::vector<Case> cases = {
        {"signed in without a cookie", "cloudTransfers.list", {}, false, "authentication_required"},
        {"braced id", "cloudTransfers.get", {{"transfer_id", "{" + id + "}"}}, true, "invalid_request"},
        {"nil id", "cloudTransfers.revoke", {{"transfer_id", "00000000-0000-0000-0000-000000000000"}}, true,
         "invalid_request"},
        {"id as a number", "cloudTransfers.rename", {{"transfer_id", 5}}, true, "invalid_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cookie) {
            session_client->adopt_session_cookie("cookie");
        } else {
            session_client->clear_session_cookie();
        }
        std::optional<QJsonObject> answer;
        service.handle_ipc(request(c.method, c.params), [&answer](QJsonObject reply) { answer = reply; });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(ipc::parse_response(*answer).error_code, c.code);
    }
    EXPECT_EQ(jobs, 0);
}

TEST_F(CloudTransferManagementServiceTest, ARefusedJobIsBusyAndAStoppedRuntimeGetsNoAnswer)
{
    std::optional<QJsonObject> answer;
    make([](std::function<void()>) { return false; })
        .handle_ipc(request("cloudTransfers.options"), [&answer](QJsonObject reply) { answer = reply; });
    ASSERT_TRUE(answer.has_value());
    const ipc::RpcResponse busy = ipc::parse_response(*answer);
    EXPECT_EQ(busy.error_code, "busy");
    EXPECT_EQ(busy.error_message, "Cloud transfer request could not be queued.");
    EXPECT_TRUE(busy.retryable);

    // The job runs after the command object is gone: it finishes and answers nobody.
    std::function<void()> held_job;
    answer.reset();
    make([&held_job](std::function<void()> job) { return held_job = std::move(job), true; })
        .handle_ipc(request("cloudTransfers.options"), [&answer](QJsonObject reply) { answer = reply; });
    ASSERT_TRUE(held_job);
    context.reset();
    held_job();
    test_support::drain_events();
    EXPECT_FALSE(answer.has_value());
}

} // namespace
} // namespace zorvan::desktop::agent_detail
