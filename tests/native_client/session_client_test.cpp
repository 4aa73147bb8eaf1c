#include "native_client/session_client.h"

#include "service/qt_test_printers.h"
#include "service/totp.h"
#include "service/session_service_fixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>

#include <vector>

using namespace zorvan::native;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::SessionServiceFixture;
using zorvan::test_support::StandInAccount;

namespace {

// Keeps every record, so tests can look for identifiers that must not be there.
class RecordingDiagnostics : public NativeDiagnostics {
public:
    void record(std::int32_t level, const QString& event, const QJsonObject& fields) override {
        records.append({level, event, fields});
    }
    struct Entry {
        std::int32_t level;
        QString event;
        QJsonObject fields;
    };
    QList<Entry> records;
};

// An in-memory store whose removals can be made to fail.
class FlakyStore : public InMemoryNativeSecureStore {
public:
    bool remove(const QString& key, QString* error) override {
        if (fail_removals) {
            if (error != nullptr) {
                *error = QStringLiteral("keyring locked");
            }
            return false;
        }
        return InMemoryNativeSecureStore::remove(key, error);
    }
    bool fail_removals = false;
};

QJsonObject json_of(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

QUrlQuery form_of(const RecordedRequest& request) {
    return QUrlQuery(QString::fromLatin1(request.body));
}

class SessionClientTest : public SessionServiceFixture {
protected:
    void SetUp() override {
        SessionServiceFixture::SetUp();
        routing = std::make_unique<NativeEndpointRouting>(service.base_url());
        client = std::make_unique<SessionClient>(routing.get(), &store, nullptr, &diagnostics);
    }

    void TearDown() override {
        client.reset();
        SessionServiceFixture::TearDown();
    }

    // Challenge, browser verification and password: the whole sign-in.
    NativeLoginResult sign_in(const QString& username, const QString& password, bool remember) {
        const NativeLoginChallenge challenge = client->create_login_challenge(username, false);
        EXPECT_TRUE(challenge.ok) << challenge.message.toStdString();
        service.sessions().verify_challenge(challenge.challenge_id);
        return client->login({username, password, remember, challenge.challenge_id});
    }

    RecordingDiagnostics diagnostics;
    FlakyStore store;
    std::unique_ptr<NativeEndpointRouting> routing;
    std::unique_ptr<SessionClient> client;
};

} // namespace

TEST(Pkce, MatchesTheRfc7636Example) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const QRegularExpression shape("^[A-Za-z0-9_-]{43}$");
    const QString first = make_pkce_verifier();
    const QString second = make_pkce_verifier();
    EXPECT_TRUE(shape.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(shape.match(second).hasMatch());
    EXPECT_NE(first, second);
    EXPECT_TRUE(shape.match(pkce_challenge(first)).hasMatch());
}

TEST(Pkce, WipedTextIsEmpty) {
    QString secret = QStringLiteral("verifier");
    wipe_text(secret);
    EXPECT_TRUE(secret.isEmpty());
}

TEST(RegistrationChallengeUrl, OnlyTheServicesOwnChallengePage) {
    const QUrl api("https://api.zorvanta.example");
    struct Case {
        const char* name;
        QString url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"exact page", "https://api.zorvanta.example/native-login-challenge?login_challenge_id=c%2D1", true},
        {"explicit default port", "https://api.zorvanta.example:443/native-login-challenge?login_challenge_id=c-1",
         true},
        {"other host", "https://evil.example/native-login-challenge?login_challenge_id=c-1", false},
        {"other scheme", "http://api.zorvanta.example/native-login-challenge?login_challenge_id=c-1", false},
        {"other port", "https://api.zorvanta.example:8443/native-login-challenge?login_challenge_id=c-1", false},
        {"fragment", "https://api.zorvanta.example/native-login-challenge?login_challenge_id=c-1#x", false},
        {"second query item", "https://api.zorvanta.example/native-login-challenge?login_challenge_id=c-1&next=/",
         false},
        {"other path", "https://api.zorvanta.example/native-login-challenge/?login_challenge_id=c-1", false},
        {"other id", "https://api.zorvanta.example/native-login-challenge?login_challenge_id=c-2", false},
        {"user info", "https://me@api.zorvanta.example/native-login-challenge?login_challenge_id=c-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_registration_challenge_url(QUrl(c.url), api, "c-1"), c.accepted);
    }
}

TEST_F(SessionClientTest, SignsInThroughAVerifiedChallengeWithPkce) {
    const NativeLoginChallenge challenge = client->create_login_challenge("ann", false);
    ASSERT_TRUE(challenge.ok) << challenge.message.toStdString();
    EXPECT_EQ(challenge.state, NativeChallengeState::pending);
    const RecordedRequest create = service.requests_to("/api/v1/native-login-challenges").last();
    EXPECT_EQ(json_of(create).value("code_challenge_method").toString(), "S256");
    EXPECT_EQ(json_of(create).value("purpose").toString(), "login");
    EXPECT_EQ(json_of(create).value("code_challenge").toString().size(), 43);
    EXPECT_FALSE(create.has_header("Cookie"));
    EXPECT_EQ(create.header("Accept"), "application/json");

    EXPECT_EQ(client->login_challenge_status(challenge.challenge_id).state, NativeChallengeState::pending);
    verify_in_browser(challenge.challenge_id);
    const NativeLoginChallengeStatus verified = client->login_challenge_status(challenge.challenge_id);
    EXPECT_TRUE(verified.ok);
    EXPECT_EQ(verified.state, NativeChallengeState::verified);

    const NativeLoginResult result = client->login({"ann", "correct horse", false, challenge.challenge_id});
    ASSERT_EQ(result.status, NativeLoginStatus::success) << result.message.toStdString();
    EXPECT_FALSE(client->session_cookie().isEmpty());
    EXPECT_EQ(result.session_cookie, client->session_cookie());
    EXPECT_EQ(client->current_endpoint().code, "eu");
    const QUrlQuery form = form_of(service.requests_to("/api/v1/native-login").last());
    EXPECT_EQ(form.queryItemValue("remember_me"), "false");
    EXPECT_EQ(form.queryItemValue("login_challenge_id"), challenge.challenge_id);
    EXPECT_EQ(form.queryItemValue("code_verifier").size(), 43);
    EXPECT_TRUE(client->secure_store_key().startsWith("mobile.session.eu."));
    EXPECT_FALSE(store.read(client->secure_store_key(), nullptr).has_value());

    const NativeSessionValidation validation = client->validate_session();
    EXPECT_TRUE(validation.ok) << validation.message.toStdString();
    EXPECT_EQ(service.requests_to("/api/v1/native-session").last().header("Cookie"),
              "zv_sid=" + client->session_cookie().toUtf8());
}

TEST_F(SessionClientTest, ChallengeStatusFailures) {
    const int before = service.requests().size();
    const NativeLoginChallengeStatus missing = client->login_challenge_status(QString());
    EXPECT_EQ(missing.state, NativeChallengeState::failed);
    EXPECT_EQ(missing.message, "Missing challenge id");
    EXPECT_EQ(service.requests().size(), before);

    const NativeLoginChallenge challenge = client->create_login_challenge("ann", false);
    const QString status_path = "/api/v1/native-login-challenges/" + challenge.challenge_id + "/status";
    service.set_fault(status_path, Fault{0, false, CannedReply{503, "application/json", "{}", {}}});
    const NativeLoginChallengeStatus unavailable = client->login_challenge_status(challenge.challenge_id);
    EXPECT_FALSE(unavailable.ok);
    EXPECT_EQ(unavailable.state, NativeChallengeState::server_error);
    EXPECT_EQ(unavailable.message, "Server error");

    for (const auto& entry : diagnostics.records) {
        EXPECT_FALSE(QJsonDocument(entry.fields).toJson().contains(challenge.challenge_id.toUtf8()));
    }
    EXPECT_EQ(diagnostics.records.last().fields.value("endpoint").toString(),
              service.url("/api/v1/native-login-challenges/redacted/status").toString());
    EXPECT_EQ(diagnostics.records.last().fields.value("operation").toString(), "login_challenge_status");
}

TEST_F(SessionClientTest, ASecondSignInWithoutRememberMeRemovesTheFirstsKey) {
    // A remembered sign-in whose rollback could not remove its entry leaves it behind.
    store.fail_removals = true;
    ASSERT_EQ(sign_in("ann", "correct horse", true).status, NativeLoginStatus::success);
    const QString first_key = client->secure_store_key();
    EXPECT_TRUE(store.read(first_key, nullptr).has_value());
    EXPECT_TRUE(client->stale_secure_store_keys().contains(first_key));

    store.fail_removals = false;
    ASSERT_EQ(sign_in("ann", "correct horse", false).status, NativeLoginStatus::success);
    EXPECT_NE(client->secure_store_key(), first_key);
    EXPECT_TRUE(client->secure_store_key().startsWith("mobile.session.eu."));
    EXPECT_FALSE(store.read(first_key, nullptr).has_value());
    EXPECT_FALSE(store.read(client->secure_store_key(), nullptr).has_value());
    EXPECT_TRUE(client->stale_secure_store_keys().isEmpty());
}

TEST_F(SessionClientTest, PersistingRollsBackWhenTheRoutingCannotBeSaved) {
    ASSERT_EQ(sign_in("ann", "correct horse", false).status, NativeLoginStatus::success);
    const QString cookie = client->session_cookie();

    QString error;
    EXPECT_FALSE(client->adopt_session_cookie(cookie, true, &error));
    EXPECT_EQ(error, "Routing store is unavailable");
    EXPECT_FALSE(store.read(client->secure_store_key(), nullptr).has_value());
    EXPECT_FALSE(client->persisted());

    store.fail_removals = true;
    EXPECT_FALSE(client->persist_session(&error));
    EXPECT_EQ(error, "Routing store is unavailable; secure-store rollback failed: keyring locked");
    EXPECT_EQ(client->stale_secure_store_keys(), QStringList{client->secure_store_key()});
    EXPECT_TRUE(store.read(client->secure_store_key(), nullptr).has_value());

    EXPECT_FALSE(client->adopt_session_cookie(QString(), false, &error));
    EXPECT_EQ(error, "Session cookie is empty");
    EXPECT_EQ(client->session_cookie(), cookie);
}

TEST(SessionClientStore, PersistenceWithoutRoutingOrStore) {
    InMemoryNativeSecureStore store;
    SessionClient without_routing(nullptr, &store);
    QString error;
    EXPECT_FALSE(without_routing.persist_session(&error));
    EXPECT_EQ(error, "Session is not eligible for persistence");
    EXPECT_TRUE(without_routing.adopt_session_cookie("cookie-1", true, &error)) << error.toStdString();
    EXPECT_TRUE(without_routing.persisted());
    EXPECT_EQ(store.read("mobile.session.bootstrap", nullptr).value_or(QString()), "cookie-1");
    EXPECT_TRUE(without_routing.remove_persisted_session(&error));
    EXPECT_FALSE(store.read("mobile.session.bootstrap", nullptr).has_value());

    SessionClient without_store(nullptr, nullptr);
    EXPECT_FALSE(without_store.adopt_session_cookie("cookie-1", true, &error));
    EXPECT_EQ(error, "No secure store configured");
    EXPECT_FALSE(without_store.restore_session(&error));
    EXPECT_EQ(error, "No secure store configured");

    NativeEndpointRouting routing(QUrl("https://app.zorvanta.example"));
    SessionClient with_routing(&routing, &store);
    ASSERT_TRUE(store.write("mobile.session.bootstrap", "old", nullptr));
    error = "stale";
    EXPECT_FALSE(with_routing.restore_session(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(with_routing.session_cookie().isEmpty());
}

TEST(SessionClientStore, SessionKeysThatTheStoreRefuses) {
    InMemoryNativeSecureStore store;
    SessionClient client(nullptr, &store);
    const QString key = client.new_session_key("mobile.session." + QString(80, QLatin1Char('x')));
    EXPECT_GT(key.size(), 128);
    EXPECT_TRUE(client.new_session_key(QString()).startsWith("mobile.session.bootstrap."));
    EXPECT_NE(client.new_session_key("mobile.session.eu"), client.new_session_key("mobile.session.eu"));
    QString error;
    EXPECT_FALSE(store.write(key, "cookie", &error));
    EXPECT_EQ(error, "Invalid secure-store key");
}

TEST_F(SessionClientTest, LogoutCountsA401AsDoneAndReportsOtherStatuses) {
    ASSERT_EQ(sign_in("ann", "correct horse", false).status, NativeLoginStatus::success);
    service.sessions().end_session(client->session_cookie());
    QString error;
    EXPECT_TRUE(client->logout(&error)) << error.toStdString();
    EXPECT_TRUE(client->session_cookie().isEmpty());
    EXPECT_FALSE(routing->session_routing().has_value());
    EXPECT_TRUE(service.requests_to("/api/v1/logout").last().header("Accept").isEmpty());

    ASSERT_EQ(sign_in("ann", "correct horse", false).status, NativeLoginStatus::success);
    service.set_fault("/api/v1/logout", Fault{0, false, CannedReply{500, "text/plain", "boom", {}}});
    error.clear();
    EXPECT_FALSE(client->logout(&error));
    EXPECT_EQ(error, "You have been signed out locally. The server returned HTTP 500");
    EXPECT_TRUE(client->session_cookie().isEmpty());

    const int before = service.requests_to("/api/v1/logout").size();
    EXPECT_TRUE(client->logout(&error));
    EXPECT_EQ(service.requests_to("/api/v1/logout").size(), before);
}

TEST_F(SessionClientTest, WrongPasswordAndWrongVertical) {
    EXPECT_EQ(sign_in("ann", "wrong", false).status, NativeLoginStatus::unauthorized);
    service.sessions().set_served_vertical("us");
    StandInAccount far = ann();
    far.username = "bob";
    far.home_app_host = "127.0.0.1:1";
    service.sessions().add_account(far);
    const NativeLoginResult moved = sign_in("bob", "correct horse", false);
    EXPECT_EQ(moved.status, NativeLoginStatus::wrong_vertical);
    // The reply's bare host would become https://127.0.0.1:1, which passes the address rule.
    EXPECT_EQ(routing->endpoint_for_identifier("BOB").app_base_url, QUrl("https://127.0.0.1:1"));
}

TEST_F(SessionClientTest, SecondFactorByTotpAndByOneTimeRecoveryCode) {
    StandInAccount account = ann();
    account.username = "carol";
    account.totp_secret = "12345678901234567890";
    account.recovery_codes = {"rc-1"};
    service.sessions().add_account(account);

    const NativeLoginResult first = sign_in("carol", "correct horse", false);
    ASSERT_EQ(first.status, NativeLoginStatus::mfa_required);
    EXPECT_EQ(first.methods, QStringList({"totp", "recovery_code"}));
    EXPECT_EQ(client->verify_totp_login(first.challenge_id, "000000").status, NativeLoginStatus::unauthorized);
    const QString code = zorvan::test_support::totp_code(account.totp_secret, now_seconds.load());
    const NativeLoginResult verified = client->verify_totp_login(first.challenge_id, code);
    ASSERT_EQ(verified.status, NativeLoginStatus::success) << verified.message.toStdString();
    EXPECT_EQ(json_of(service.requests_to("/api/v1/mfa/totp/verify-login").last()).value("code_verifier").toString().size(),
              43);

    const NativeLoginResult second = sign_in("carol", "correct horse", false);
    ASSERT_EQ(second.status, NativeLoginStatus::mfa_required);
    EXPECT_EQ(client->verify_recovery_code_login(second.challenge_id, "rc-1").status, NativeLoginStatus::success);
    const NativeLoginResult third = sign_in("carol", "correct horse", false);
    EXPECT_EQ(client->verify_recovery_code_login(third.challenge_id, "rc-1").status, NativeLoginStatus::unauthorized);
}

TEST_F(SessionClientTest, RegistrationWaitsForTheEmailThenCompletesOnValidation) {
    const NativeLoginChallenge challenge = client->create_login_challenge("dave", true);
    ASSERT_TRUE(challenge.ok) << challenge.message.toStdString();
    QUrl expected = service.url("/native-login-challenge");
    expected.setQuery("login_challenge_id=" + challenge.challenge_id);
    EXPECT_EQ(challenge.verification_url, expected);
    EXPECT_EQ(json_of(service.requests_to("/api/v1/native-login-challenges").last()).value("purpose").toString(),
              "registration");

    verify_in_browser(challenge.challenge_id);
    const NativeLoginResult registered =
        client->register_account({"dave", "a long password", false, challenge.challenge_id, "dave@example.com"});
    ASSERT_EQ(registered.status, NativeLoginStatus::email_verification_required) << registered.message.toStdString();
    EXPECT_TRUE(client->email_verification_pending());
    EXPECT_FALSE(client->session_cookie().isEmpty());
    const QUrlQuery form = form_of(service.requests_to("/api/v1/native-register").last());
    EXPECT_EQ(form.queryItemValue("email", QUrl::FullyDecoded), "dave@example.com");
    EXPECT_EQ(form.queryItemValue("remember_me"), "false");

    const NativeSessionValidation waiting = client->validate_session();
    EXPECT_FALSE(waiting.ok);
    EXPECT_TRUE(waiting.auth_rejected);
    EXPECT_EQ(waiting.message, "Sign in required");
    EXPECT_TRUE(waiting.reply.value("email_verification_required").toBool());

    ASSERT_TRUE(service.sessions().verify_email("dave"));
    const NativeSessionValidation done = client->validate_session();
    EXPECT_TRUE(done.ok) << done.message.toStdString();
    EXPECT_TRUE(done.sign_in_completed);
    EXPECT_FALSE(client->email_verification_pending());
    ASSERT_TRUE(routing->session_routing().has_value());
    EXPECT_EQ(routing->session_routing()->global_account_guid, done.reply.value("global_account_guid").toString());
}

TEST_F(SessionClientTest, RegistrationChallengeFromAnotherHostIsRefused) {
    QJsonObject forged{{"login_challenge_id", "c-1"},
                       {"verification_url", "https://evil.example/native-login-challenge?login_challenge_id=c-1"},
                       {"status", "pending"}};
    service.set_fault("/api/v1/native-login-challenges",
                      Fault{0, false, zorvan::test_support::json_reply(200, forged)});
    const NativeLoginChallenge challenge = client->create_login_challenge("dave", true);
    EXPECT_FALSE(challenge.ok);
    EXPECT_EQ(challenge.message, "Challenge failed");
    // The verifier went with the refused challenge: a registration now carries none.
    client->register_account({"dave", "pw", false, "c-1", "dave@example.com"});
    EXPECT_TRUE(form_of(service.requests_to("/api/v1/native-register").last()).queryItemValue("code_verifier").isEmpty());

    forged.remove("verification_url");
    forged.insert("challenge_url", "/other");
    forged.remove("login_challenge_id");
    forged.insert("challenge_id", "c-2");
    forged.insert("status", QJsonValue());
    forged.insert("verified", true);
    service.set_fault("/api/v1/native-login-challenges", Fault{0, false, zorvan::test_support::json_reply(200, forged)});
    const NativeLoginChallenge login = client->create_login_challenge("dave", false);
    EXPECT_TRUE(login.ok);
    EXPECT_EQ(login.challenge_id, "c-2");
    EXPECT_EQ(login.state, NativeChallengeState::verified);
    EXPECT_EQ(login.verification_url, service.url("/other"));
}

TEST_F(SessionClientTest, ValidationAdoptsARotatedCookieAndChecksTheAccount) {
    ASSERT_EQ(sign_in("ann", "correct horse", false).status, NativeLoginStatus::success);
    const QString before = client->session_cookie();
    service.sessions().rotate_cookie_on_next_reply();
    EXPECT_TRUE(client->validate_session().ok);
    EXPECT_NE(client->session_cookie(), before);
    EXPECT_TRUE(service.sessions().session_cookies().contains(client->session_cookie()));
    EXPECT_TRUE(client->validate_session().ok);

    NativeVerticalEndpoint endpoint = client->current_endpoint();
    routing->remember_session(QJsonObject{{"global_account_guid", "someone-else"}}, endpoint,
                              client->secure_store_key(), false, 0);
    const NativeSessionValidation other = client->validate_session();
    EXPECT_FALSE(other.ok);
    EXPECT_FALSE(other.auth_rejected);
    EXPECT_EQ(other.message, "The session validation response was invalid");

    service.set_fault("/api/v1/native-session",
                      Fault{0, false, zorvan::test_support::json_reply(403, {{"error", "session_expired"}})});
    const NativeSessionValidation expired = client->validate_session();
    EXPECT_TRUE(expired.auth_rejected);
    EXPECT_EQ(expired.message, "Sign in required");
}

TEST_F(SessionClientTest, RequestsFailInTheLaneOnTimeOut) {
    client->set_request_timeout_ms(200);
    service.set_fault("/api/v1/native-login-challenges", Fault{2000, false, std::nullopt});
    const NativeLoginChallenge challenge = client->create_login_challenge("ann", false);
    EXPECT_FALSE(challenge.ok);
    EXPECT_EQ(challenge.http_status, 0);
    EXPECT_EQ(diagnostics.records.last().level, 2);
}

TEST(SessionClientStore, RestoreFollowsTheSessionRouting) {
    const QUrl bootstrap("https://app.zorvanta.example");
    struct Case {
        const char* name;
        bool remembered;
        bool restored;
        bool entry_left;
    };
    const std::vector<Case> cases = {
        {"remembered session reads its key", true, true, true},
        {"unremembered session removes its key", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryNativeSecureStore store;
        NativeEndpointRouting routing(bootstrap);
        routing.remember_session(QJsonObject{{"global_account_guid", "g"}, {"current_vertical", "eu"}},
                                 make_vertical_endpoint("eu", QUrl("https://eu.zorvanta.example"), true),
                                 "mobile.session.eu.k1", c.remembered, 0);
        ASSERT_TRUE(store.write("mobile.session.eu.k1", "stored-cookie", nullptr));
        SessionClient client(&routing, &store);
        EXPECT_EQ(client.persist(), c.remembered);
        QString error = "stale";
        EXPECT_EQ(client.restore_session(&error), c.restored);
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(client.session_cookie(), c.restored ? QString("stored-cookie") : QString());
        EXPECT_EQ(client.persisted(), c.restored);
        EXPECT_EQ(store.read("mobile.session.eu.k1", nullptr).has_value(), c.entry_left);
        EXPECT_EQ(client.current_endpoint().code, "eu");
        EXPECT_EQ(client.current_endpoint().app_base_url, QUrl("https://eu.zorvanta.example"));
    }
}

TEST(SessionClientStore, RemovingWithoutAKeyUsesTheVerticalBaseKey) {
    InMemoryNativeSecureStore store;
    NativeEndpointRouting routing(QUrl("https://app.zorvanta.example"));
    SessionClient client(&routing, &store);
    // Without a session routing the restore clears the key.
    EXPECT_FALSE(client.restore_session(nullptr));
    EXPECT_TRUE(client.secure_store_key().isEmpty());
    ASSERT_TRUE(store.write("mobile.session.bootstrap", "old", nullptr));
    EXPECT_TRUE(client.remove_persisted_session(nullptr));
    EXPECT_FALSE(store.read("mobile.session.bootstrap", nullptr).has_value());
    EXPECT_TRUE(client.secure_store_key().isEmpty());
}
