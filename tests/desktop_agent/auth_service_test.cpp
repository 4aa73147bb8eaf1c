// The sign-in service in this process with short intervals and limits, against the stand-in
// service over https: the keepalive after rejection, transient failure and rotation, one
// keepalive at a time, the browser-check poll's fallback flag and time-out, the handlers that
// adopt cookies rotated in other services' replies, the checks of a rejection reported by
// another service, and the two-factor status.

#include "service/session_service_fixture.h"
#include "service_test_workers.h"
#include "support/agent_program/agent_ipc_client.h"

#include "desktop_agent/auth/auth_service.h"
#include "desktop_agent/auth/session_cookie_rotation.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "native_client/http_failure.h"

#include <gtest/gtest.h>

#include <QObject>

#include <thread>
#include <vector>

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
        deps.workers = [this](std::function<void()> job) {
            if (hold_jobs) {
                held_jobs.push_back(std::move(job));
            } else {
                std::thread(std::move(job)).join();
            }
            return true;
        };
        deps.secure_removals = [this](const QStringList& keys, const QString&) {
            for (const QString& key : keys) {
                QString error;
                secure_store->remove(key, &error);
            }
        };
        deps.publish_snapshot = [this] {
            if (on_publish) on_publish();
            return QJsonObject();
        };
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

    // Runs the jobs held so far, each on a thread of its own, then their completions here.
    void run_held_jobs() {
        std::vector<std::function<void()>> jobs;
        jobs.swap(held_jobs);
        for (auto& job : jobs) {
            std::thread(std::move(job)).join();
        }
        drain_events();
    }

    QString stored_cookie(const QString& key) {
        QString error;
        return secure_store->read(key, &error).value_or(QString());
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
    // Runs inside each publication of the service, on this thread.
    std::function<void()> on_publish;
    bool hold_jobs = false;
    std::vector<std::function<void()>> held_jobs;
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
    ASSERT_TRUE(
        test_support::wait_until([&] { return secure_store->read(key, &error).value_or(QString()) == after; }, 10000));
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
    const QString status_path =
        "/api/v1/desktop-login-challenges/" + service.sessions().challenge_ids().value(0) + "/status";

    // The result that first shows the fallback is that of the fourth poll: read at its publication,
    // before the poll timer can send a fifth.
    qsizetype polls_when_shown = -1;
    on_publish = [&] {
        if (polls_when_shown < 0 && auth->auth_state().verification_fallback_visible) {
            polls_when_shown = service.requests_to(status_path).size();
        }
    };
    ASSERT_TRUE(test_support::wait_until([&] { return auth->auth_state().verification_fallback_visible; }, 10000));
    EXPECT_EQ(polls_when_shown, 4);

    ASSERT_TRUE(test_support::wait_until([&] { return auth->auth_state().state == "error"; }, 10000));
    EXPECT_EQ(auth->auth_state().status_text, "Sign in timed out");
    EXPECT_EQ(auth->auth_state().error, "Browser verification timed out. Sign in again.");
    EXPECT_EQ(service.requests_to(status_path).size(), 7);
    test_support::wait_until([] { return false; }, 100);
    EXPECT_EQ(service.requests_to(status_path).size(), 7);
    on_publish = nullptr;
}

TEST_F(AuthServiceTest, UnconfiguredServiceAnswersUnavailable) {
    AgentAuthRuntimeService bare(1000, 1800000);
    ReplySink replies;
    bare.handle_ipc(QJsonObject{{"id", "r1"}, {"method", "auth.signOut"}}, replies.reply());
    ASSERT_EQ(replies.replies.size(), 1u);
    EXPECT_EQ(replies.replies[0].value("error").toObject().value("code").toString(), "ipc_unavailable");
}

// Rotation tests keep the keepalive out of the way: it would check the made-up cookies.
Timings quiet_keepalive() {
    Timings timings;
    timings.keepalive_interval_ms = 600000;
    return timings;
}

TEST(SessionCookieRotationCoordinatorTest, AdoptsOnlyNewerRotationsAndRunsOnlyTheNewestWrite) {
    agent_detail::AgentSessionCookieRotationCoordinator coordinator;
    // Seen as A then B, delivered as B then A: B is taken, A is late.
    const std::uint64_t a = coordinator.next_rotation();
    const std::uint64_t b = coordinator.next_rotation();
    EXPECT_TRUE(coordinator.claim_rotation(b));
    EXPECT_FALSE(coordinator.claim_rotation(a));
    EXPECT_FALSE(coordinator.claim_rotation(b));

    std::vector<int> written;
    const auto first = coordinator.request_write();
    const auto second = coordinator.request_write();
    const auto third = coordinator.request_write();
    EXPECT_FALSE(coordinator.run_write(first, [&] { written.push_back(1); }));
    EXPECT_FALSE(coordinator.run_write(second, [&] { written.push_back(2); }));
    EXPECT_TRUE(coordinator.run_write(third, [&] { written.push_back(3); }));
    EXPECT_EQ(written, std::vector<int>{3});

    const auto queued = coordinator.request_write();
    coordinator.drop_queued_writes();
    EXPECT_FALSE(coordinator.run_write(queued, [&] { written.push_back(4); }));
    const auto later = coordinator.request_write();
    EXPECT_TRUE(coordinator.run_write(later, [&] { written.push_back(5); }));
    EXPECT_EQ(written, (std::vector<int>{3, 5}));
}

TEST_F(AuthServiceTest, RotationHandlerAdoptsFromAnyThreadAndStoresOnlyTheLastQueuedWrite) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    const QString key = auth->session_state().active_session->secure_store_key;
    const QString signed_in = stored_cookie(key);
    ASSERT_FALSE(signed_in.isEmpty());
    auto handler = auth->make_session_cookie_rotation_handler("relay", QString());
    ASSERT_TRUE(handler);

    hold_jobs = true;
    std::thread([&] {
        for (const char* cookie : {"rotated-1", "rotated-2", "rotated-3"}) handler(cookie);
    }).join();
    drain_events();
    EXPECT_EQ(client->session_cookie(), "rotated-3");
    EXPECT_EQ(held_jobs.size(), 3u);
    EXPECT_EQ(stored_cookie(key), signed_in);
    run_held_jobs();
    EXPECT_EQ(stored_cookie(key), "rotated-3");

    // The cookie already held changes nothing and queues no write.
    handler("rotated-3");
    drain_events();
    EXPECT_TRUE(held_jobs.empty());
    EXPECT_TRUE(auth->session_state().signed_in);
}

TEST_F(AuthServiceTest, HandlersAndGuardsOfAnEndedSessionOrAnotherAccountAdoptNothing) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    const QString guid = ann().global_account_guid;
    auto for_other = auth->make_session_cookie_rotation_handler("teams", "another-account");
    auto before_sign_out = auth->make_session_cookie_rotation_handler("teams", guid);
    auto guard_other = auth->make_session_cookie_rotation_validity_guard("another-account");
    auto guard_ann = auth->make_session_cookie_rotation_validity_guard(guid);
    auto guard_any = auth->make_session_cookie_rotation_validity_guard(QString());
    EXPECT_FALSE(guard_other());
    EXPECT_TRUE(guard_ann());
    EXPECT_TRUE(guard_any());

    const QString current = client->session_cookie();
    hold_jobs = true;
    for_other("cookie-of-another-account");
    drain_events();
    EXPECT_EQ(client->session_cookie(), current);
    EXPECT_TRUE(held_jobs.empty());
    hold_jobs = false;

    const std::size_t before = sink.replies.size();
    call("auth.signOut", {});
    ASSERT_TRUE(sink.wait(before + 1));
    ASSERT_FALSE(auth->session_state().signed_in);
    EXPECT_FALSE(guard_ann());
    EXPECT_FALSE(guard_any());

    // Signed in again: what was made for the earlier session stays out.
    sign_in_remembered();
    const QString fresh = client->session_cookie();
    const QString key = auth->session_state().active_session->secure_store_key;
    EXPECT_FALSE(guard_ann());
    hold_jobs = true;
    before_sign_out("cookie-after-sign-out");
    drain_events();
    EXPECT_EQ(client->session_cookie(), fresh);
    EXPECT_TRUE(held_jobs.empty());
    EXPECT_EQ(stored_cookie(key), fresh);
    EXPECT_TRUE(auth->make_session_cookie_rotation_validity_guard(guid)());
}

TEST_F(AuthServiceTest, AWriteQueuedBeforeTheSessionIsClearedIsSkipped) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    const QString key = auth->session_state().active_session->secure_store_key;
    auto handler = auth->make_session_cookie_rotation_handler("vault_sync_immediate_trash", QString());
    hold_jobs = true;
    handler("rotated-before-clear");
    drain_events();
    ASSERT_EQ(held_jobs.size(), 1u);
    ASSERT_TRUE(auth->clear_session());
    run_held_jobs();
    EXPECT_EQ(stored_cookie(key), QString());
}

TEST_F(AuthServiceTest, ARotatedCookieOfASessionNotRememberedStaysInMemory) {
    make_service(quiet_keepalive());
    service.sessions().set_verify_on_create(true);
    call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}, {"remember_me", false}});
    ASSERT_TRUE(sink.wait());
    ASSERT_TRUE(auth->session_state().signed_in);
    auto handler = auth->make_session_cookie_rotation_handler("cloud-management", QString());
    hold_jobs = true;
    handler("rotated-in-memory");
    drain_events();
    EXPECT_EQ(client->session_cookie(), "rotated-in-memory");
    EXPECT_TRUE(held_jobs.empty());
}

TEST_F(AuthServiceTest, ASignOutOvertakenByARotationKeepsTheSession) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    auto handler = auth->make_session_cookie_rotation_handler("relay", QString());
    hold_jobs = true;
    const std::size_t before = sink.replies.size();
    call("auth.signOut", {});
    ASSERT_EQ(held_jobs.size(), 1u);
    handler("rotated-while-signing-out");
    drain_events();
    run_held_jobs();
    ASSERT_TRUE(sink.wait(before + 1));
    EXPECT_FALSE(sink.last_result().value("ok").toBool());
    EXPECT_TRUE(auth->session_state().signed_in);
    EXPECT_EQ(auth->auth_state().state, "signed_in");
    EXPECT_EQ(auth->auth_state().status_text, "Sign out was superseded by a session change");
    EXPECT_EQ(client->session_cookie(), "rotated-while-signing-out");
}

TEST_F(AuthServiceTest, AReportedRejectionSignsOutOnlyWhenTheServiceEndedTheSession) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    const qsizetype start = checks();

    auth->request_rejection_confirmation(402);
    drain_events();
    EXPECT_EQ(checks(), start);

    auth->request_rejection_confirmation(401);
    ASSERT_TRUE(test_support::wait_until([&] { return checks() == start + 1; }, 10000));
    test_support::wait_until([&] { return auth->keepalive_armed(); }, 10000);
    EXPECT_TRUE(auth->session_state().signed_in);
    EXPECT_TRUE(auth->keepalive_armed());

    service.sessions().end_session(client->session_cookie());
    auth->request_rejection_confirmation(403);
    ASSERT_TRUE(test_support::wait_until([&] { return !auth->session_state().signed_in; }, 10000));
    EXPECT_EQ(auth->session_state().session_error, "Sign in required");
    EXPECT_EQ(auth->auth_state().status_text, "Sign in required");
    EXPECT_EQ(auth->auth_state().state, "signed_out");
}

TEST_F(AuthServiceTest, NotifyAuthRejectedChecksTheSessionAtOnce) {
    make_service(quiet_keepalive());
    sign_in_remembered();
    const qsizetype start = checks();
    EXPECT_FALSE(auth->notify_auth_rejected(404));
    EXPECT_EQ(checks(), start);
    EXPECT_FALSE(auth->notify_auth_rejected(401));
    EXPECT_EQ(checks(), start + 1);
    EXPECT_TRUE(auth->session_state().signed_in);
    EXPECT_TRUE(auth->keepalive_armed());

    service.sessions().end_session(client->session_cookie());
    EXPECT_TRUE(auth->notify_auth_rejected(403));
    EXPECT_FALSE(auth->session_state().signed_in);
    EXPECT_EQ(auth->auth_state().status_text, "Sign in required");
    // Without a cookie anywhere there is nothing to ask the service.
    EXPECT_TRUE(auth->notify_auth_rejected(401));
    EXPECT_EQ(checks(), start + 2);
}

TEST_F(AuthServiceTest, AChallengeAnswerArmsOneDeferredCheckThatNeverRearms) {
    Timings timings = quiet_keepalive();
    timings.in_flight_retry_ms = 400;
    make_service(timings);
    sign_in_remembered();
    test_support::Fault challenge;
    challenge.replace = test_support::failure_reply("challenge_header");
    service.set_fault("/api/v1/me", challenge);
    const qsizetype start = checks();

    auth->request_rejection_confirmation(401);
    ASSERT_TRUE(test_support::wait_until([&] { return auth->rejection_check_armed(); }, 10000));
    EXPECT_EQ(auth->rejection_check_interval(), 400);
    EXPECT_EQ(checks(), start + 1);
    EXPECT_TRUE(auth->session_state().signed_in);
    EXPECT_EQ(auth->auth_state().state, "signed_in");
    EXPECT_EQ(auth->auth_state().status_text, native::cloudflare_challenge_message());

    ASSERT_TRUE(test_support::wait_until([&] { return checks() == start + 2; }, 10000));
    test_support::spin_for(1000);
    EXPECT_EQ(checks(), start + 2);
    EXPECT_FALSE(auth->rejection_check_armed());
    EXPECT_TRUE(auth->session_state().signed_in);
}

TEST_F(AuthServiceTest, TwoFactorStatusAnswersForTheCookieGiven) {
    test_support::StandInAccount bo = ann();
    bo.username = QStringLiteral("bo");
    bo.email = QStringLiteral("bo@example.com");
    bo.totp_secret = QByteArrayLiteral("12345678901234567890");
    service.sessions().add_account(bo);
    struct Case {
        const char* name;
        QUrl base;
        QString cookie;
        bool ok;
        int status;
        bool totp;
        QString error;
    };
    const std::vector<Case> cases = {
        {"no second factor", service.base_url(), signed_in_cookie("ann"), true, 200, false, QString()},
        {"second factor set up", service.base_url(), signed_in_cookie("bo"), true, 200, true, QString()},
        {"no cookie", service.base_url(), QStringLiteral("  "), false, 0, false, QStringLiteral("No session cookie")},
        {"no endpoint", QUrl(), signed_in_cookie("ann"), false, 0, false,
         QStringLiteral("Session endpoint is unavailable")},
        {"cookie the service does not know", service.base_url(), QStringLiteral("unknown-cookie"), false, 401, false,
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const agent_detail::MfaStatusResult result = agent_detail::fetch_mfa_status(c.base, c.cookie, 5000);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.totp_enabled, c.totp);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(result.error, c.error);
        } else if (!c.ok) {
            EXPECT_FALSE(result.error.isEmpty());
        }
    }
}

} // namespace
} // namespace zorvan::desktop::agent_test
