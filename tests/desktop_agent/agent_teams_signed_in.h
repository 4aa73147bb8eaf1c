#pragma once

// The fixture of the real-agent team tests with a signed-in session: a stand-in service with the
// account bo (password and TOTP) and bo's team, an agent of a profile of its own that trusts the
// stand-in, and the calls and reads the tests share.

#include "support/agent_program/agent_ipc_client.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/teams_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_program.h"
#include "support/agent_program/agent_sign_in.h"

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

namespace zorvan::desktop::agent_test {

// A profile of its own, apart from the other agent tests on this machine.
inline const QString kTeamsProfile = QStringLiteral("teamsin");
inline const QByteArray kBoTotpSecret = QByteArrayLiteral("12345678901234567890");
inline const QString kBoEmail = QStringLiteral("bo@example.com");
inline const QString kBoGuid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000b002");
inline const QString kHarbourId = QStringLiteral("team-harbour");

class AgentTeamsSignedInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        service.sessions().set_clock([this] { return now_seconds.load(); });
        service.sessions().add_account(bo());

        test_support::TeamStandInTeam team;
        team.team_id = kHarbourId;
        team.name = QStringLiteral("Harbour");
        team.home_vertical = QStringLiteral("eu");
        team.members.append(member("member-bo", kBoEmail, test_support::kRoleManageTeams, true));
        std::lock_guard lock(service.teams().mutex);
        service.teams().teams.append(team);
    }

    static test_support::StandInAccount bo() {
        test_support::StandInAccount account;
        account.username = QStringLiteral("bo");
        account.email = kBoEmail;
        account.password = QStringLiteral("tall ship 9");
        account.global_account_guid = kBoGuid;
        account.home_vertical = QStringLiteral("eu");
        account.totp_secret = kBoTotpSecret;
        return account;
    }

    static test_support::TeamStandInMember member(const QString& id, const QString& email, const char* role,
                                                  bool owner = false) {
        test_support::TeamStandInMember m;
        m.member_id = id;
        m.email = email;
        m.role = QString::fromLatin1(role);
        m.is_owner = owner;
        return m;
    }

    test_support::TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()),
                                         kTeamsProfile);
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

    // The teams section once `done` holds for it.
    static QJsonObject wait_for_teams(AgentIpcClient& client, const std::function<bool(const QJsonObject&)>& done) {
        return wait_for_status(client, [&](const QJsonObject& s) { return done(s.value("teams").toObject()); })
            .value("teams")
            .toObject();
    }

    // Signs bo in (browser check, password, TOTP) with the session remembered.
    void sign_in_bo(AgentIpcClient& client) {
        ASSERT_NO_FATAL_FAILURE(sign_in_through_agent(client, service.sessions(), "bo", "tall ship 9", true,
                                                      kBoTotpSecret, now_seconds.load()));
        ASSERT_EQ(service.sessions().session_cookies().size(), 1);
    }

    // Signs in, lists the workspaces and selects `workspace_id`.
    void sign_in_and_select(AgentIpcClient& client, const QString& workspace_id) {
        ASSERT_NO_FATAL_FAILURE(sign_in_bo(client));
        const ipc::RpcResponse refreshed = client.call("teams.refreshWorkspaces");
        ASSERT_TRUE(refreshed.result.value("ok").toBool()) << QJsonDocument(teams_of(refreshed)).toJson().toStdString();
        const ipc::RpcResponse selected = client.call("teams.selectWorkspace", {{"workspace_id", workspace_id}});
        ASSERT_TRUE(selected.result.value("ok").toBool()) << QJsonDocument(teams_of(selected)).toJson().toStdString();
    }

    static QJsonObject teams_of(const ipc::RpcResponse& response) {
        return response.result.value("snapshot").toObject().value("teams").toObject();
    }

    static QJsonObject action_of(const ipc::RpcResponse& response) {
        return teams_of(response).value("action").toObject();
    }

    static QStringList workspace_ids(const QJsonObject& teams) {
        QStringList ids;
        for (const QJsonValue& workspace : teams.value("workspaces").toArray()) {
            ids << workspace.toObject().value("workspace_id").toString();
        }
        return ids;
    }

    static QJsonObject workspace_in(const QJsonObject& teams, const QString& workspace_id) {
        for (const QJsonValue& workspace : teams.value("workspaces").toArray()) {
            if (workspace.toObject().value("workspace_id").toString() == workspace_id) return workspace.toObject();
        }
        return {};
    }

    static QString stored_cookie(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kTeamsProfile));
        if (!store.open()) return {};
        const std::optional<DesktopActiveSessionRecord> row = store.active_session();
        if (!row) return {};
        auto secure = make_secure_store(secure_store_service_name(kTeamsProfile), 3500);
        QString error;
        return secure->read(row->secure_store_key, &error).value_or(QString());
    }

    // The selection remembered for bo in the agent's state database.
    static QString stored_active_workspace(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kTeamsProfile));
        if (!store.open()) return {};
        const std::optional<DesktopWorkspaceContextRecord> row = store.active_workspace(kBoGuid);
        return row ? row->workspace_id : QString();
    }

    // The workspace rows remembered for bo, in the store's order.
    static QStringList stored_workspace_ids(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kTeamsProfile));
        QStringList ids;
        if (!store.open()) return ids;
        for (const DesktopWorkspaceContextRecord& row : store.workspace_contexts(kBoGuid)) ids << row.workspace_id;
        return ids;
    }
};

} // namespace zorvan::desktop::agent_test
