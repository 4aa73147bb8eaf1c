// The sign-in service in this process with short intervals and limits, against the stand-in
// service over https: the keepalive after rejection, transient failure and rotation, one
// keepalive at a time, and the browser-check poll's fallback flag and time-out.

#include "support/agent_program/agent_ipc_client.h"
#include "service_test_workers.h"
#include "service/session_service_fixture.h"

#include "desktop_agent/auth/auth_service.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QObject>

namespace zorvan::desktop::agent_test {
namespace {

using agent_detail::AgentAuthRuntimeService;

const QString kStoreService = QStringLiteral("zv-auth-service-test");

struct Timings {
    int poll_interval_ms = 10;
    int keepalive_interval_ms = 40;
    int in_flight_retry_ms = 60;
    int fallback_threshold = 4;
    int poll_attempt_limit = 310;
};

class AuthServiceTest : public test_support::SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        environment.emplace(home);
        state_store.emplace(home.path("state.sqlite"));
        ASSERT_TRUE(state_store->open());
        config.bootstrap_app_base_url = service.base_url();
        config.bootstrap_api_base_url = service.base_url();
        config.network_timeout_ms = 5000;
        routing.emplace(config, &*state_store);
        secure_store = make_secure_store(kStoreService, 3500);
        client.emplace(&*routing, secure_store.get());
        client->set_request_timeout_ms(5000);
    }

    void TearDown() override {
        if (auth) auth->stop();
        auth.reset();
        drain_events();
        SessionServiceFixture::TearDown();
    }

    AgentAuthRuntimeService& make_service(const Timings& timings) {
        auth.emplace(timings.poll_interval_ms, timings.keepalive_interval_ms);
        agent_detail::AgentSessionState& session = auth->session_state();
        session.store_open = true;
        session.store_path = home.path("state.sqlite");
        session.secure_store_service = kStoreService;
        session.secure_store_available = true;
        AgentAuthRuntimeService::Dependencies deps;
        deps.config = &config;
        deps.routing = &*routing;
        deps.session_client = &*client;
        deps.context = &context;
        deps.workers = workers.submit();
        deps.secure_removals = [this](const QStringList& keys, const QString&) {
            for (const QString& key : keys) {
                QString error;
                secure_store->remove(key, &error);
            }
        };
        deps.publish_snapshot = [] { return QJsonObject(); };
        deps.runtime_idle = [] { return true; };
        deps.keepalive_interval_ms = timings.keepalive_interval_ms;
        deps.keepalive_in_flight_retry_ms = timings.in_flight_retry_ms;
        deps.fallback_threshold = timings.fallback_threshold;
        deps.poll_attempt_limit = timings.poll_attempt_limit;
        auth->configure(std::move(deps));
        return *auth;
    }

    void call(const QString& method, const QJsonObject& params) {
        auth->handle_ipc(QJsonObject{{"id", method}, {"method", method}, {"params", params}}, sink.reply());
    }

    // ann signs in with the browser check already done and the session remembered.
    void sign_in_remembered() {
        service.sessions().set_verify_on_create(true);
        const std::size_t before = sink.replies.size();
        call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}, {"remember_me", true}});
        ASSERT_TRUE(sink.wait(before + 1));
        ASSERT_EQ(auth->auth_state().state, "signed_in");
        ASSERT_TRUE(auth->session_state().signed_in);
    }

    qsizetype checks() const { return const_cast<AuthServiceTest*>(this)->service.requests_to("/api/v1/me").size(); }

    AgentHome home;
    std::optional<ScopedAgentEnvironment> environment;
    std::optional<SqliteDesktopStateStore> state_store;
    DesktopEndpointConfig config;
    std::optional<DesktopEndpointResolver> routing;
    std::unique_ptr<SecureStore> secure_store;
    std::optional<DesktopSessionClient> client;
    QObject context;
    TestWorkers workers;
    ReplySink sink;
    std::optional<AgentAuthRuntimeService> auth;
};

TEST_F(AuthServiceTest, KeepaliveRejectedSignsOutAndStops) {
    make_service({});
    sign_in_remembered();
    const QString key = client->session_store_key();
    service.sessions().end_session(client->session_cookie());

    ASSERT_TRUE(test_support::wait_until([&] { return !auth->session_state().signed_in; }, 10000));
    EXPECT_EQ(auth->session_state().session_error, "Sign in required");
    EXPECT_EQ(auth->auth_state().status_text, "Sign in required");
    EXPECT_FALSE(auth->keepalive_armed());
    EXPECT_TRUE(client->session_cookie().isEmpty());
    QString error;
    EXPECT_FALSE(secure_store->read(key, &error).has_value());
    const qsizetype seen = checks();
    test_support::wait_until([] { return false; }, 200);
    EXPECT_EQ(checks(), seen);
}

TEST_F(AuthServiceTest, KeepaliveTransientFailureKeepsTheSessionAndRetries) {
    make_service({});
    sign_in_remembered();
    test_support::Fault unavailable;
    unavailable.replace = test_support::failure_reply("service_unavailable_json");
    service.set_fault("/api/v1/me", unavailable);

    ASSERT_TRUE(test_support::wait_until([&] { return !auth->auth_state().error.isEmpty(); }, 10000));
    EXPECT_TRUE(auth->session_state().signed_in);
    EXPECT_EQ(auth->auth_state().state, "signed_in");
    EXPECT_TRUE(auth->keepalive_armed());
    EXPECT_EQ(auth->keepalive_remaining_interval(), 60);

    // Once the service answers again the error goes and the regular interval returns.
    service.clear_faults();
    ASSERT_TRUE(test_support::wait_until([&] { return auth->auth_state().error.isEmpty(); }, 10000));
    EXPECT_TRUE(auth->session_state().signed_in);
    ASSERT_TRUE(test_support::wait_until([&] { return auth->keepalive_remaining_interval() == 40; }, 10000));
}

TEST_F(AuthServiceTest, KeepaliveAdoptsAndStoresARotatedCookie) {
    make_service({});
    sign_in_remembered();
    const QString before = client->session_cookie();
    const QString key = client->session_store_key();
    service.sessions().rotate_cookie_on_next_reply();

    ASSERT_TRUE(test_support::wait_until([&] { return client->session_cookie() != before; }, 10000));
    const QString after = client->session_cookie();
    EXPECT_TRUE(service.sessions().session_cookies().contains(after));
    QString error;
    ASSERT_TRUE(test_support::wait_until([&] { return secure_store->read(key, &error).value_or(QString()) == after; },
                                         10000));
    EXPECT_TRUE(auth->session_state().signed_in);
}

TEST_F(AuthServiceTest, OnlyOneKeepaliveRunsAtATime) {
    Timings timings;
    timings.keepalive_interval_ms = 5;
    timings.in_flight_retry_ms = 5;
    make_service(timings);
    sign_in_remembered();
    test_support::Fault slow;
    slow.delay_ms = 300;
    service.set_fault("/api/v1/me", slow);

    ASSERT_TRUE(test_support::wait_until([&] { return checks() >= 2; }, 10000));
    EXPECT_EQ(service.max_in_flight(), 1);
    EXPECT_TRUE(auth->session_state().signed_in);
}

TEST_F(AuthServiceTest, PollShowsTheFallbackAndTimesOutPastTheLimit) {
    Timings timings;
    timings.poll_interval_ms = 50;
    timings.poll_attempt_limit = 6;
    make_service(timings);
    call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    ASSERT_TRUE(sink.wait());
    ASSERT_EQ(auth->auth_state().state, "waiting_browser");
    const QString status_path = "/api/v1/desktop-login-challenges/" + service.sessions().challenge_ids().value(0) +
                                "/status";

    // The fallback shows with the fourth poll; the next poll may already be under way when the test looks.
    qsizetype polls_when_shown = 0;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            const bool shown = auth->auth_state().verification_fallback_visible;
            polls_when_shown = service.requests_to(status_path).size();
            return shown;
        },
        10000));
    EXPECT_GE(polls_when_shown, 4);
    EXPECT_LE(polls_when_shown, 5);

    ASSERT_TRUE(test_support::wait_until([&] { return auth->auth_state().state == "error"; }, 10000));
    EXPECT_EQ(auth->auth_state().status_text, "Sign in timed out");
    EXPECT_EQ(auth->auth_state().error, "Browser verification timed out. Sign in again.");
    EXPECT_EQ(service.requests_to(status_path).size(), 7);
    test_support::wait_until([] { return false; }, 100);
    EXPECT_EQ(service.requests_to(status_path).size(), 7);
}

TEST_F(AuthServiceTest, UnconfiguredServiceAnswersUnavailable) {
    AgentAuthRuntimeService bare(1000, 1800000);
    ReplySink replies;
    bare.handle_ipc(QJsonObject{{"id", "r1"}, {"method", "auth.signOut"}}, replies.reply());
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies[0].value("error").toObject().value("code").toString(), "ipc_unavailable");
}

} // namespace
} // namespace zorvan::desktop::agent_test
