// The real agent's team workspaces with a signed-in session: the teams calls carry the session
// the sign-in service holds, a cookie rotated in a teams reply goes back to the sign-in side, and
// a rejected session ends it.

#include "support/agent_program/agent_ipc_client.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/teams_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_program.h"

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <memory>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::StandInAccount;
using test_support::TeamStandInMember;
using test_support::TeamStandInTeam;
using test_support::TestService;

// A profile of its own, apart from the other agent tests on this machine.
const QString kProfile = QStringLiteral("teamsin");
const QByteArray kTotpSecret = QByteArrayLiteral("12345678901234567890");
const QString kTeamId = QStringLiteral("team-harbour");

class AgentTeamsSignedInProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        service.sessions().set_clock([this] { return now_seconds.load(); });
        StandInAccount bo;
        bo.username = QStringLiteral("bo");
        bo.email = QStringLiteral("bo@example.com");
        bo.password = QStringLiteral("tall ship 9");
        bo.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000b002");
        bo.home_vertical = QStringLiteral("eu");
        bo.totp_secret = kTotpSecret;
        service.sessions().add_account(bo);

        TeamStandInTeam team;
        team.team_id = kTeamId;
        team.name = QStringLiteral("Harbour");
        team.home_vertical = QStringLiteral("eu");
        TeamStandInMember owner;
        owner.member_id = QStringLiteral("member-bo");
        owner.email = QStringLiteral("bo@example.com");
        owner.is_owner = true;
        owner.role = QString::fromLatin1(test_support::kRoleManageTeams);
        team.members.append(owner);
        std::lock_guard lock(service.teams().mutex);
        service.teams().teams.append(team);
    }

    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    static void stop_agent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0);
    }

    static QJsonObject wait_for_status(AgentIpcClient& client, const std::function<bool(const QJsonObject&)>& done) {
        QJsonObject status;
        const bool reached = test_support::wait_until(
            [&] {
                status = client.call("agent.status").result;
                return done(status);
            },
            20000, 20);
        EXPECT_TRUE(reached) << QJsonDocument(status).toJson().toStdString();
        return status;
    }

    // Signs bo in (browser check, password, TOTP) with the session remembered.
    void sign_in_bo(AgentIpcClient& client) {
        const QStringList before = service.sessions().challenge_ids();
        client.call("auth.startSignIn", {{"identifier", "bo"}, {"password", "tall ship 9"}, {"remember_me", true}});
        QString challenge;
        test_support::wait_until(
            [&] {
                for (const QString& id : service.sessions().challenge_ids()) {
                    if (!before.contains(id)) challenge = id;
                }
                return !challenge.isEmpty();
            },
            5000, 10);
        ASSERT_TRUE(service.sessions().verify_challenge(challenge));
        wait_for_status(client, [](const QJsonObject& s) {
            return s.value("auth").toObject().value("state").toString() == "mfa_required";
        });
        const ipc::RpcResponse reply =
            client.call("auth.submitTotp", {{"code", test_support::totp_code(kTotpSecret, now_seconds.load())}});
        ASSERT_TRUE(reply.ok);
        ASSERT_TRUE(reply.result.value("ok").toBool()) << QJsonDocument(reply.result).toJson().toStdString();
        ASSERT_EQ(service.sessions().session_cookies().size(), 1);
    }

    static QJsonObject teams_of(const ipc::RpcResponse& response) {
        return response.result.value("snapshot").toObject().value("teams").toObject();
    }

    static QStringList workspace_ids(const QJsonObject& teams) {
        QStringList ids;
        for (const QJsonValue& workspace : teams.value("workspaces").toArray()) {
            ids << workspace.toObject().value("workspace_id").toString();
        }
        return ids;
    }

    static QString stored_cookie(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kProfile));
        if (!store.open()) return {};
        const std::optional<DesktopActiveSessionRecord> row = store.active_session();
        if (!row) return {};
        auto secure = make_secure_store(secure_store_service_name(kProfile), 3500);
        QString error;
        return secure->read(row->secure_store_key, &error).value_or(QString());
    }
};

TEST_F(AgentTeamsSignedInProgramTest, RefreshListsTheTeamsAndTheSelectionSurvivesARestart) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));

        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.ok) << refreshed.error_message.toStdString();
        QJsonObject teams = teams_of(refreshed);
        EXPECT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(teams).toJson().toStdString();
        EXPECT_EQ(teams.value("error").toString(), "");
        EXPECT_EQ(workspace_ids(teams), (QStringList{"private_workspace", kTeamId}));
        EXPECT_EQ(teams.value("selected_workspace_id").toString(), "private_workspace");

        const ipc::RpcResponse selected = client.call("teams.selectWorkspace", {{"workspace_id", kTeamId}});
        ASSERT_TRUE(selected.ok);
        EXPECT_TRUE(selected.result.value("ok").toBool());
        EXPECT_EQ(teams_of(selected).value("selected_workspace_id").toString(), kTeamId);
    }
    stop_agent(*agent);

    agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.ok);
        const QJsonObject teams = teams_of(refreshed);
        EXPECT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(teams).toJson().toStdString();
        EXPECT_EQ(workspace_ids(teams), (QStringList{"private_workspace", kTeamId}));
        EXPECT_EQ(teams.value("selected_workspace_id").toString(), kTeamId);
    }
    stop_agent(*agent);
}

// The stand-in drops the old cookie when it rotates one, so the second refresh succeeds only
// with the cookie adopted from the first teams reply.
TEST_F(AgentTeamsSignedInProgramTest, CookieRotatedInATeamsReplyIsAdoptedAndWritten) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        const QString first = service.sessions().session_cookies().value(0);
        EXPECT_EQ(stored_cookie(home), first);

        service.sessions().rotate_cookie_on_next_reply();
        const ipc::RpcResponse rotated = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(rotated.ok);
        EXPECT_TRUE(rotated.result.value("ok").toBool());
        const QStringList cookies = service.sessions().session_cookies();
        ASSERT_EQ(cookies.size(), 1);
        ASSERT_NE(cookies.first(), first);

        const ipc::RpcResponse again = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(again.ok);
        EXPECT_TRUE(again.result.value("ok").toBool()) << QJsonDocument(teams_of(again)).toJson().toStdString();
        EXPECT_TRUE(again.result.value("snapshot").toObject().value("session").toObject().value("signed_in").toBool());
        EXPECT_TRUE(test_support::wait_until([&] { return stored_cookie(home) == cookies.first(); }, 10000, 20));
    }
    stop_agent(*agent);
}

TEST_F(AgentTeamsSignedInProgramTest, SessionEndedByTheServiceGivesSignInRequiredAndSignsOut) {
    AgentHome home;
    auto agent = start_agent(home);
    {
        AgentIpcClient client(home, kProfile);
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        ASSERT_TRUE(client.call("teams.refreshWorkspaces").result.value("ok").toBool());
        service.sessions().end_session(service.sessions().session_cookies().value(0));

        const ipc::RpcResponse refused = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refused.ok);
        EXPECT_FALSE(refused.result.value("ok").toBool());
        EXPECT_EQ(teams_of(refused).value("error").toString(), "Sign in required");

        const QJsonObject status = wait_for_status(client, [](const QJsonObject& s) {
            return !s.value("session").toObject().value("signed_in").toBool(true);
        });
        EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Sign in required");
        // The session's end emptied the team workspaces.
        EXPECT_TRUE(status.value("teams").toObject().value("workspaces").toArray().isEmpty());
    }
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
