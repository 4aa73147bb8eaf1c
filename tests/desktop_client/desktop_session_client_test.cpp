#include "desktop_client/session/desktop_session_client.h"

#include "core/logging.h"
#include "native_client/http_failure.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/child_log_capture.h"
#include "service/qt_test_printers.h"
#include "service/session_service_fixture.h"
#include "service/totp.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <memory>
#include <vector>

using namespace zorvan::desktop;
using zorvan::native::InMemoryNativeSecureStore;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::SessionServiceFixture;
using zorvan::test_support::StandInAccount;
using zorvan::test_support::json_reply;

namespace {

const QByteArray kPassword = "correct horse";

class DesktopSessionClientTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        ASSERT_TRUE(state_folder.isValid());
        state_store = std::make_unique<SqliteDesktopStateStore>(state_folder.filePath("state.db"));
        ASSERT_TRUE(state_store->open());
        DesktopEndpointConfig config;
        config.bootstrap_app_base_url = service.base_url();
        config.bootstrap_api_base_url = service.base_url();
        resolver = std::make_unique<DesktopEndpointResolver>(config, state_store.get());
        client = std::make_unique<DesktopSessionClient>(resolver.get(), &store);
    }

    void TearDown() override {
        client.reset();
        resolver.reset();
        state_store.reset();
        SessionServiceFixture::TearDown();
    }

    QString verified_challenge(DesktopSessionClient& session, const QString& identifier) {
        const DesktopLoginChallengeResult challenge = session.create_login_challenge({identifier, {}, false, {}});
        EXPECT_TRUE(challenge.ok) << challenge.error.toStdString();
        service.sessions().verify_challenge(challenge.challenge_id);
        return challenge.challenge_id;
    }

    LoginResult sign_in(const QString& identifier, bool remember) {
        const QString id = verified_challenge(*client, identifier);
        return client->login({identifier, QString::fromLatin1(kPassword), remember, id});
    }

    QTemporaryDir state_folder;
    std::unique_ptr<SqliteDesktopStateStore> state_store;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    InMemoryNativeSecureStore store;
    std::unique_ptr<DesktopSessionClient> client;
};

} // namespace

TEST_F(DesktopSessionClientTest, CreatesAndPollsABrowserChallenge) {
    const DesktopLoginChallengeResult challenge = client->create_login_challenge({"ann", {}, false, {}});
    ASSERT_TRUE(challenge.ok) << challenge.error.toStdString();
    EXPECT_EQ(challenge.status, DesktopLoginChallengeStatus::pending);
    EXPECT_EQ(challenge.verification_url,
              service.url("/desktop-login-challenge?desktop_login_challenge_id=" + challenge.challenge_id));
    EXPECT_EQ(service.requests_to("/api/v1/desktop-login-challenges").last().header("Accept"), "application/json");

    DesktopLoginChallengeStatusResult status = client->login_challenge_status(challenge.challenge_id);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.status, DesktopLoginChallengeStatus::pending);
    EXPECT_GT(status.expires_at, now_seconds.load());
    verify_in_browser(challenge.challenge_id);
    status = client->login_challenge_status(challenge.challenge_id);
    EXPECT_EQ(status.status, DesktopLoginChallengeStatus::verified);

    const int before = service.requests().size();
    status = client->login_challenge_status(QString());
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.status, DesktopLoginChallengeStatus::failed);
    EXPECT_EQ(status.error, "Missing challenge id");
    EXPECT_EQ(service.requests().size(), before);
}

TEST_F(DesktopSessionClientTest, ChallengePollFallbacks) {
    const DesktopLoginChallengeResult challenge = client->create_login_challenge({"ann", {}, false, {}});
    const QString path = "/api/v1/desktop-login-challenges/" + challenge.challenge_id + "/status";
    struct Case {
        const char* name;
        CannedReply reply;
        DesktopLoginChallengeStatus status;
    };
    const std::vector<Case> cases = {
        {"rate limited", *zorvan::test_support::failure_reply("rate_limited_retry_after"),
         DesktopLoginChallengeStatus::network_error},
        {"challenge page", *zorvan::test_support::failure_reply("challenge_page"),
         DesktopLoginChallengeStatus::network_error},
        {"challenge header", *zorvan::test_support::failure_reply("challenge_header"),
         DesktopLoginChallengeStatus::network_error},
        {"service unavailable", CannedReply{503, "application/json", "{}", {}}, DesktopLoginChallengeStatus::server_error},
        {"bad request keeps the parsed status", json_reply(400, {{"status", "expired"}}),
         DesktopLoginChallengeStatus::expired},
        {"status in other letter case", json_reply(200, {{"status", "Pending"}}), DesktopLoginChallengeStatus::unknown},
        {"empty status, verified true", json_reply(200, {{"status", ""}, {"verified", true}}),
         DesktopLoginChallengeStatus::verified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_fault(path, Fault{0, false, c.reply});
        const DesktopLoginChallengeStatusResult status = client->login_challenge_status(challenge.challenge_id);
        EXPECT_EQ(status.status, c.status) << desktop_login_challenge_status_name(status.status).toStdString();
        EXPECT_EQ(status.ok, c.reply.status == 200 && c.status == DesktopLoginChallengeStatus::verified);
        if (c.reply.status != 200) {
            EXPECT_FALSE(status.error.isEmpty());
        }
    }
}

TEST_F(DesktopSessionClientTest, SendsTheLoginFormAndRecordsTheSession) {
    const QString id = verified_challenge(*client, "ann");
    const LoginResult result = client->login({"ann", QString::fromLatin1(kPassword), true, id});
    ASSERT_EQ(result.outcome, LoginOutcome::success) << result.error.toStdString();
    const auto request = service.requests_to("/api/v1/desktop-login").last();
    EXPECT_EQ(request.body, "username=ann&password=correct%20horse&remember_me=true&desktop_login_challenge_id=" +
                                id.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.has_header("Cookie"));
    EXPECT_EQ(result.session_cookie, client->session_cookie());
    EXPECT_EQ(result.global_account_guid, ann().global_account_guid);
    EXPECT_TRUE(result.web_session.present);
    // A sign-in writes nothing to the secure store by itself.
    EXPECT_FALSE(store.read(client->session_store_key(), nullptr).has_value());
    const std::optional<DesktopActiveSessionRecord> active = resolver->active_session();
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->remembered);
    // The account's home was not known before this reply: the bootstrap key.
    EXPECT_EQ(active->secure_store_key, "zv_sid");
    EXPECT_EQ(client->session_store_key(), "zv_sid");
    // Once known, the home's endpoint set brings its own key.
    resolver->clear_active_session();
    ASSERT_EQ(sign_in("ann", true).outcome, LoginOutcome::success);
    EXPECT_EQ(resolver->active_session()->secure_store_key, "zv_sid:EU");

    const DesktopMfaStatusResult mfa = client->mfa_status();
    EXPECT_TRUE(mfa.ok);
    EXPECT_FALSE(mfa.totp_enabled);
    EXPECT_EQ(service.requests_to("/api/v1/mfa/status").last().header("Cookie"),
              "zv_sid=" + client->session_cookie().toUtf8());
}

TEST_F(DesktopSessionClientTest, LoginReplyOutcomes) {
    const QList<QPair<QByteArray, QByteArray>> sets_cookie = {{"Set-Cookie", "zv_sid=from-reply; Path=/"}};
    struct Case {
        const char* name;
        CannedReply reply;
        LoginOutcome outcome;
        QString error;
        bool replaces_cookie;
    };
    const std::vector<Case> cases = {
        {"2xx without a cookie", json_reply(200, {{"global_account_guid", "g"}}), LoginOutcome::unknown,
         "Sign in failed.", false},
        {"401 that sets a cookie", json_reply(401, {{"error", "invalid_credentials"}}, sets_cookie),
         LoginOutcome::unauthorized, "invalid_credentials", true},
        {"2xx with a cookie", json_reply(200, {{"email", " a@example.com "}}, sets_cookie), LoginOutcome::success, "",
         true},
        {"mfa with mixed methods",
         json_reply(401, {{"mfa_required", true}, {"challenge_id", "m-1"}, {"methods", QJsonArray{"totp", "", 3, "recovery_code"}}}),
         LoginOutcome::mfa_required, "", false},
        {"email verification", json_reply(403, {{"email_verification_required", true}}),
         LoginOutcome::email_verification_required, "", false},
        {"challenge required", json_reply(403, {{"error", "desktop_login_challenge_required"}}),
         LoginOutcome::human_verification_required, "desktop_login_challenge_required", false},
        {"server error", CannedReply{500, "text/plain", "", {}}, LoginOutcome::server_error, "Sign in failed.", false},
        {"bad request keeps the code", json_reply(400, {{"error", "missing_field"}}), LoginOutcome::invalid_request,
         "missing_field", false},
        {"challenge page", *zorvan::test_support::failure_reply("challenge_page"), LoginOutcome::invalid_request,
         zorvan::native::desktop_cloudflare_challenge_message(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_fault("/api/v1/desktop-login", Fault{0, false, c.reply});
        ASSERT_TRUE(client->adopt_session_cookie("held-cookie"));
        const LoginResult result = client->login({"ann", QString::fromLatin1(kPassword), false, "c"});
        EXPECT_EQ(result.outcome, c.outcome) << login_outcome_name(result.outcome).toStdString();
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(client->session_cookie(), c.replaces_cookie ? QString("from-reply") : QString("held-cookie"));
        if (c.outcome == LoginOutcome::mfa_required) {
            EXPECT_EQ(result.methods, QStringList({"totp", "recovery_code"}));
            EXPECT_EQ(result.challenge_id, "m-1");
        }
    }
}

TEST_F(DesktopSessionClientTest, WrongVerticalIsRememberedEvenWithPersistenceOff) {
    client->set_local_persistence_enabled(false);
    service.set_fault("/api/v1/desktop-login",
                      Fault{0, false,
                            json_reply(409, {{"error", "wrong_vertical"}, {"redirect_url", "https://us.zorvanta.example"},
                                             {"home_vertical", "US"}, {"home_app_host", "us.zorvanta.example"},
                                             {"global_account_guid", "g-us"}})});
    const LoginResult result = client->login({"far@example.com", "pw", false, "c"});
    EXPECT_EQ(result.outcome, LoginOutcome::wrong_vertical);
    EXPECT_EQ(result.redirect_url, "https://us.zorvanta.example");
    const auto home = resolver->account_home_for_identifier("far@example.com");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->home_vertical, "US");
    EXPECT_EQ(resolver->endpoints_for_login_identifier("far@example.com").api_base_url,
              QUrl("https://us.zorvanta.example"));

    service.clear_faults();
    ASSERT_EQ(sign_in("ann", false).outcome, LoginOutcome::success);
    EXPECT_FALSE(resolver->active_session().has_value());
}

TEST_F(DesktopSessionClientTest, SecondFactorByTotpAndRecoveryCode) {
    StandInAccount account = ann();
    account.username = "carol";
    account.totp_secret = "12345678901234567890";
    account.recovery_codes = {"rc-1"};
    service.sessions().add_account(account);

    const LoginResult first = sign_in("carol", false);
    ASSERT_EQ(first.outcome, LoginOutcome::mfa_required);
    const QString code = zorvan::test_support::totp_code(account.totp_secret, now_seconds.load());
    const LoginResult by_code = client->verify_totp_login(first.challenge_id, code);
    ASSERT_EQ(by_code.outcome, LoginOutcome::success) << by_code.error.toStdString();
    EXPECT_EQ(service.requests_to("/api/v1/mfa/totp/verify-login").last().body,
              R"({"challenge_id":")" + first.challenge_id.toUtf8() + R"(","code":")" + code.toUtf8() + "\"}");
    EXPECT_FALSE(resolver->active_session()->remembered);
    EXPECT_TRUE(client->mfa_status().totp_enabled);

    const LoginResult second = sign_in("carol", true);
    const LoginResult by_recovery = client->verify_recovery_code_login(second.challenge_id, "rc-1");
    EXPECT_EQ(by_recovery.outcome, LoginOutcome::success);
    EXPECT_TRUE(resolver->active_session()->remembered);
    const LoginResult third = sign_in("carol", false);
    EXPECT_EQ(client->verify_recovery_code_login(third.challenge_id, "rc-1").outcome, LoginOutcome::unauthorized);
}

TEST_F(DesktopSessionClientTest, ValidationAdoptsARotatedCookie) {
    struct Case {
        const char* name;
        bool remembered;
        bool stored;
    };
    for (const Case& c : std::vector<Case>{{"remembered session persists it", true, true},
                                           {"unremembered session keeps it in memory", false, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sign_in("ann", c.remembered).outcome, LoginOutcome::success);
        const QString key = client->session_store_key();
        ASSERT_TRUE(store.remove(key, nullptr));
        const QString before = client->session_cookie();
        service.sessions().rotate_cookie_on_next_reply();
        const DesktopSessionValidationResult result = client->validate_session();
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_TRUE(result.web_session.present);
        EXPECT_NE(client->session_cookie(), before);
        EXPECT_EQ(store.read(key, nullptr).has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(*store.read(key, nullptr), client->session_cookie());
        }
    }
    service.sessions().end_session(client->session_cookie());
    const DesktopSessionValidationResult ended = client->validate_session();
    EXPECT_FALSE(ended.ok);
    EXPECT_TRUE(ended.authentication_required);

    client->clear_session_cookie();
    EXPECT_EQ(client->validate_session().error, "No session cookie");
    EXPECT_EQ(client->mfa_status().error, "No session cookie");
}

TEST_F(DesktopSessionClientTest, LogoutOfAnEndedSessionIsDone) {
    ASSERT_EQ(sign_in("ann", true).outcome, LoginOutcome::success);
    ASSERT_TRUE(client->persist_session());
    const QString key = client->session_store_key();
    ASSERT_TRUE(store.read(key, nullptr).has_value());
    service.sessions().end_session(client->session_cookie());
    QString error = "stale";
    EXPECT_TRUE(client->logout(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(client->session_cookie().isEmpty());
    EXPECT_FALSE(resolver->active_session().has_value());
    EXPECT_FALSE(store.read(key, nullptr).has_value());
    EXPECT_FALSE(service.requests_to("/api/v1/logout").last().has_header("Accept"));

    struct Case {
        const char* name;
        CannedReply reply;
        QString error;
    };
    const std::vector<Case> cases = {
        {"not found", CannedReply{404, "text/plain", "", {}}, "Logout failed with HTTP status 404"},
        {"server error", CannedReply{500, "text/plain", "", {}}, "Logout failed with HTTP status 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sign_in("ann", true).outcome, LoginOutcome::success);
        const QString cookie = client->session_cookie();
        service.set_fault("/api/v1/logout", Fault{0, false, c.reply});
        EXPECT_FALSE(client->logout(&error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(client->session_cookie(), cookie);
        service.clear_faults();
    }
}

TEST_F(DesktopSessionClientTest, RestoreFallsBackToTheLegacyKey) {
    resolver->save_login_session("ann", service.base_url(), service.base_url(), "zv_sid:EU", true, 0, 0);
    ASSERT_TRUE(store.write("zv_sid", "legacy-cookie", nullptr));
    DesktopSessionClient restored(resolver.get(), &store);
    ASSERT_TRUE(restored.restore_session());
    EXPECT_EQ(restored.session_cookie(), "legacy-cookie");
    // The next persist moves the cookie to the current key.
    ASSERT_TRUE(restored.persist_session());
    EXPECT_EQ(store.read("zv_sid:EU", nullptr).value_or(QString()), "legacy-cookie");

    ASSERT_TRUE(store.remove("zv_sid", nullptr));
    ASSERT_TRUE(store.remove("zv_sid:EU", nullptr));
    DesktopSessionClient empty(resolver.get(), &store);
    EXPECT_FALSE(empty.restore_session());
    EXPECT_TRUE(empty.session_cookie().isEmpty());

    DesktopSessionClient without_store(resolver.get(), nullptr);
    QString error;
    EXPECT_FALSE(without_store.restore_session(&error));
    EXPECT_EQ(error, "No secure store configured");
    client->set_local_persistence_enabled(false);
    EXPECT_FALSE(client->restore_session(&error));
    EXPECT_EQ(error, "Local session state persistence is disabled");
    EXPECT_FALSE(client->adopt_session_cookie("x", &error, true));
    EXPECT_EQ(error, "Local session state persistence is disabled");
}

TEST_F(DesktopSessionClientTest, AdoptingTheHeldCookieWritesNothing) {
    ASSERT_TRUE(client->adopt_session_cookie("cookie-1", nullptr, true));
    EXPECT_EQ(store.read("zv_sid", nullptr).value_or(QString()), "cookie-1");
    ASSERT_TRUE(store.remove("zv_sid", nullptr));
    QString error = "stale";
    EXPECT_TRUE(client->adopt_session_cookie("cookie-1", &error, true));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(store.read("zv_sid", nullptr).has_value());
    EXPECT_FALSE(client->adopt_session_cookie(QString(), &error));
    EXPECT_EQ(error, "No session cookie");
}

TEST_F(DesktopSessionClientTest, ARequestPastTheTimeOutIsAborted) {
    EXPECT_EQ(kDesktopSessionRequestTimeoutMs, 30000);
    client->set_request_timeout_ms(200);
    service.set_fault("/api/v1/desktop-login", Fault{3000, false, std::nullopt});
    const LoginResult result = client->login({"ann", QString::fromLatin1(kPassword), false, "c"});
    EXPECT_EQ(result.outcome, LoginOutcome::network_error);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_FALSE(result.error.isEmpty());
}

TEST(DesktopSessionClientUnits, EndpointsAndNames) {
    DesktopSessionClient per_step(QUrl("https://api.zorvanta.example/"), nullptr);
    EXPECT_EQ(per_step.base_url(), QUrl("https://api.zorvanta.example/"));
    EXPECT_EQ(per_step.effective_base_url(), QUrl("https://api.zorvanta.example/"));
    EXPECT_EQ(per_step.session_store_key(), "zv_sid");
    DesktopEndpoints without_api = make_desktop_endpoints("eu", QUrl("https://eu.zorvanta.example"), QUrl());
    without_api.api_base_url = QUrl();
    per_step.apply_endpoints(without_api);
    EXPECT_EQ(per_step.base_url(), QUrl("https://api.zorvanta.example/"));
    per_step.apply_endpoints(
        make_desktop_endpoints("eu", QUrl("https://eu.zorvanta.example"), QUrl("https://api.eu.zorvanta.example")));
    EXPECT_EQ(per_step.base_url(), QUrl("https://api.eu.zorvanta.example"));
    EXPECT_EQ(per_step.effective_base_url(), QUrl("https://eu.zorvanta.example"));
    EXPECT_EQ(per_step.session_store_key(), "zv_sid");

    DesktopSessionClient default_site(static_cast<DesktopEndpointResolver*>(nullptr), nullptr);
    EXPECT_EQ(default_site.base_url(), QUrl("https://zorvanta.example"));

    EXPECT_EQ(parse_desktop_login_challenge_status("pending"), DesktopLoginChallengeStatus::pending);
    EXPECT_EQ(parse_desktop_login_challenge_status("PENDING"), DesktopLoginChallengeStatus::unknown);
    EXPECT_EQ(desktop_login_challenge_status_name(DesktopLoginChallengeStatus::server_error), "server_error");
    EXPECT_EQ(login_outcome_name(LoginOutcome::email_verification_required), "email_verification_required");
}

namespace {

// Runs only as the child of SessionLogLinesHoldNoSecrets.
TEST_F(DesktopSessionClientTest, ChildWritesTheSessionLog) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    StandInAccount account = ann();
    account.username = "carol";
    account.totp_secret = "12345678901234567890";
    service.sessions().add_account(account);
    const LoginResult first = sign_in("carol", true);
    const QString code = zorvan::test_support::totp_code(account.totp_secret, now_seconds.load());
    const LoginResult done = client->verify_totp_login(first.challenge_id, code);
    client->persist_session();
    service.sessions().rotate_cookie_on_next_reply();
    client->validate_session();
    resolver->save_login_session("carol", service.base_url(), service.base_url(), "zv_sid:EU", true, 0, 0);
    store.remove("zv_sid:EU", nullptr);
    store.write("zv_sid", done.session_cookie, nullptr);
    DesktopSessionClient restored(resolver.get(), &store);
    restored.restore_session();
}

} // namespace

TEST(DesktopSessionLogTest, SessionLogLinesHoldNoSecrets) {
    const QString log = zorvan::test_support::capture_child_log("DesktopSessionClientTest.ChildWritesTheSessionLog");
    const QString key_fp = zorvan::log_fingerprint("zv_sid:EU", 12);
    EXPECT_TRUE(log.contains("desktop_session restore key_fp=" + key_fp + " endpoint=https://127.0.0.1:"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("desktop_session restore_fallback legacy_key key_fp=" + key_fp));
    EXPECT_TRUE(log.contains("desktop_session restore_result ok=true legacy=true"));
    EXPECT_TRUE(log.contains("desktop_session validation_cookie_rotated persisted=true"));
    EXPECT_TRUE(log.contains("desktop_login result=mfa_required http_status=401 identifier_fp=" +
                             zorvan::log_fingerprint("carol", 12)));
    EXPECT_TRUE(log.contains("desktop_mfa result=success http_status=200"));
    EXPECT_TRUE(log.contains("desktop_login_challenge create ok=true status=200 challenge_fp="));
    EXPECT_TRUE(log.contains("desktop_http op=/api/v1/desktop-login endpoint=https://127.0.0.1:"));
    // Cookies are 32 hex digits, challenge ids UUIDs; the clock and the secret fix the code.
    EXPECT_FALSE(log.contains(QRegularExpression("[0-9a-f]{32}"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QRegularExpression("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}")));
    EXPECT_FALSE(log.contains(zorvan::test_support::totp_code("12345678901234567890", 1'800'000'000)));
    EXPECT_FALSE(log.contains(QString::fromLatin1(kPassword)));
    EXPECT_FALSE(log.contains("zv_sid="));
}
