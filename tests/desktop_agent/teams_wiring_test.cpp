#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_agent/teams/teams_wiring.h"
#include "service/session_service_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace agent = zorvan::desktop::agent_detail;

namespace {

using TeamsWiringTest = zorvan::test_support::SessionServiceFixture;

// A rotated cookie in a teams reply reaches the sign-in service's handler, made for the label
// "teams" and the account's GUID (a handler bound to a cookie would drop every rotation).
TEST_F(TeamsWiringTest, ARotatedCookieGoesToTheHandlerMadeForTheAccount) {
    QString cookie = signed_in_cookie("ann");
    agent::AgentSessionState session;
    zorvan::desktop::DesktopActiveSessionRecord record;
    record.global_account_guid = ann().global_account_guid;
    record.api_base_url = service.base_url();
    session.active_session = record;
    agent::AgentIpcRuntimeCommandService context;
    agent::AgentIpcBlockingWorkers workers;
    QStringList made_for;
    QStringList adopted;
    agent::AgentTeamsWiring wiring(agent::AgentTeamsWiring::Inputs{
        .session = &session,
        .session_cookie = [&] { return cookie; },
        .make_rotation_handler =
            [&](const QString& label, const QString& account) {
                made_for.append(label + "/" + account);
                return std::function<void(const QString&)>([&adopted](const QString& value) { adopted.append(value); });
            },
        .report_http_status = {},
        .context = &context,
        .workers = &workers,
        .publisher = {},
        .timeout_ms = 5000,
    });
    agent::AgentIpcFeatureRouter router;
    wiring.add_routes(router);

    service.sessions().rotate_cookie_on_next_reply();
    bool answered = false;
    agent::AgentIpcFeatureRouter::Respond respond = [&](QJsonObject) { answered = true; };
    ASSERT_TRUE(router.route(QJsonObject{{"id", "1"}, {"method", "teams.refreshWorkspaces"}}, respond));
    QDeadlineTimer deadline(10000);
    while (!answered && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(answered);
    EXPECT_EQ(made_for, QStringList{"teams/" + ann().global_account_guid});
    const QStringList live = service.sessions().session_cookies();
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(adopted, live);
    EXPECT_EQ(wiring.state().selected_workspace_id, "private_workspace");
    workers.stop(1500);
}

} // namespace
