// The real agent signs a user in and out against the stand-in service, driven through the IPC
// client as the desktop application drives it.

#include "agent_sign_in_authority.h"
#include "agent_sign_in_held_connection.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <csignal>
#include <memory>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::StandInAccount;
using test_support::TestService;

// A profile of its own: agents of other test runs on this machine use "t1".
const QString kProfile = QStringLiteral("signin");
const QByteArray kTotpSecret = QByteArrayLiteral("12345678901234567890");

// The stand-ins speak https with a certificate of the test's own authority, which the agent
// trusts through SSL_CERT_FILE.
class AgentSignInProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(authority.valid());
        ASSERT_TRUE(service.start(authority.https()));
        ASSERT_EQ(service.base_url().scheme(), "https");
        service.sessions().set_clock([this] { return now_seconds.load(); });
        StandInAccount ann;
        ann.username = QStringLiteral("ann");
        ann.email = QStringLiteral("ann@example.com");
        ann.password = QStringLiteral("correct horse");
        ann.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000a001");
        ann.home_vertical = QStringLiteral("eu");
        service.sessions().add_account(ann);
        StandInAccount bo;
        bo.username = QStringLiteral("bo");
        bo.email = QStringLiteral("bo@example.com");
        bo.password = QStringLiteral("tall ship 9");
        bo.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000b002");
        bo.home_vertical = QStringLiteral("eu");
        bo.totp_secret = kTotpSecret;
        bo.recovery_codes = {QStringLiteral("rc-1111-2222"), QStringLiteral("rc-3333-4444")};
        service.sessions().add_account(bo);
    }

    void verify_in_browser(const QString& challenge_id) {
        ASSERT_TRUE(service.sessions().verify_challenge(challenge_id));
    }

    AgentTestAuthority authority;
    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    static void stop_agent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0);
    }

    static QString last_restore_outcome(const AgentHome& home) {
        const QStringList events = agent_events(home.log_path(kProfile)).filter("session_restore finish outcome=");
        if (events.isEmpty()) return QString();
        const QString line = events.last();
        const qsizetype at = line.indexOf("outcome=") + 8;
        return line.mid(at, line.indexOf(' ', at) - at);
    }

    static QJsonObject auth_of(const ipc::RpcResponse& response) {
        return response.result.value("snapshot").toObject().value("auth").toObject();
    }
    static QJsonObject session_of(const ipc::RpcResponse& response) {
        return response.result.value("snapshot").toObject().value("session").toObject();
    }

    // The published snapshot once `done` holds for it.
    static QJsonObject wait_for_status(AgentIpcClient& client, const std::function<bool(const QJsonObject&)>& done) {
        QJsonObject status;
        QString failure;
        HeldConnection held(client);
        const bool reached = test_support::wait_until(
            [&] {
                const ipc::RpcResponse response = held.call("agent.status");
                failure = response.error_code + " " + response.error_message + " " + response.parse_error +
                          (response.valid ? " valid" : " invalid");
                status = response.result;
                return done(status);
            },
            20000, 20);
        EXPECT_TRUE(reached) << QJsonDocument(status).toJson().toStdString() << failure.toStdString();
        return status;
    }

    // The challenge the agent created since `before` was taken.
    QString new_challenge(const QStringList& before) {
        QString found;
        test_support::wait_until(
            [&] {
                for (const QString& id : service.sessions().challenge_ids()) {
                    if (!before.contains(id)) found = id;
                }
                return !found.isEmpty();
            },
            5000, 10);
        return found;
    }

    // The active-session row of the agent's state database.
    static std::optional<DesktopActiveSessionRecord> active_row(const AgentHome& home) {
        SqliteDesktopStateStore store(home.database_path(kProfile));
        if (!store.open()) return std::nullopt;
        return store.active_session();
    }

    static std::optional<QString> stored_secret(const QString& key) {
        auto store = make_secure_store(secure_store_service_name(kProfile), 3500);
        QString error;
        return store->read(key, &error);
    }

    // Browser check done by the test, then the password login; the reply of auth.startSignIn.
    ipc::RpcResponse start_and_verify(AgentIpcClient& client, const QString& identifier, const QString& password,
                                      bool remember) {
        const QStringList before = service.sessions().challenge_ids();
        const ipc::RpcResponse started = client.call(
            "auth.startSignIn", {{"identifier", identifier}, {"password", password}, {"remember_me", remember}});
        const QString id = new_challenge(before);
        EXPECT_FALSE(id.isEmpty());
        verify_in_browser(id);
        return started;
    }

    // Signs bo in with a TOTP code; the reply of auth.submitTotp.
    ipc::RpcResponse sign_in_bo(AgentIpcClient& client, bool remember) {
        start_and_verify(client, "bo", "tall ship 9", remember);
        wait_for_status(client, [](const QJsonObject& s) {
            return s.value("auth").toObject().value("state").toString() == "mfa_required";
        });
        return client.call("auth.submitTotp", {{"code", test_support::totp_code(kTotpSecret, now_seconds.load())}});
    }

    // Every file below the agent's home whose bytes contain `secret`.
    static QStringList files_holding(const AgentHome& home, const QString& secret) {
        QStringList found;
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/credentials/")) continue;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret.toUtf8())) {
                found << path;
            }
        }
        return found;
    }
};

TEST_F(AgentSignInProgramTest, BrowserCheckAndTotpSignInThenSignOutForgetsTheSession) {
    AgentHome home;
    auto agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "no_saved_session");
    AgentIpcClient client(home, kProfile);

    const QStringList before = service.sessions().challenge_ids();
    const ipc::RpcResponse started =
        client.call("auth.startSignIn", {{"identifier", " bo "}, {"password", "tall ship 9"}, {"remember_me", true}});
    ASSERT_TRUE(started.ok) << started.error_message.toStdString();
    QJsonObject auth = auth_of(started);
    EXPECT_TRUE(started.result.value("ok").toBool()) << QJsonDocument(auth).toJson().toStdString();
    EXPECT_EQ(auth.value("state").toString(), "waiting_browser");
    EXPECT_EQ(auth.value("status_text").toString(), "Complete browser check");
    EXPECT_EQ(auth.value("browser_open_token").toInt(), 1);
    EXPECT_TRUE(auth.value("busy").toBool());
    EXPECT_TRUE(auth.value("browser_verification_pending").toBool());
    EXPECT_TRUE(auth.value("challenge_url").toString().startsWith(service.base_url().toString()));
    EXPECT_EQ(auth.value("flow_id").toString().size(), 8);

    verify_in_browser(new_challenge(before));
    const QJsonObject status = wait_for_status(client, [](const QJsonObject& s) {
        return s.value("auth").toObject().value("state").toString() == "mfa_required";
    });
    EXPECT_TRUE(status.value("auth").toObject().value("mfa_required").toBool());
    EXPECT_FALSE(status.value("auth").toObject().value("mfa_methods").toArray().isEmpty());

    const QString code = test_support::totp_code(kTotpSecret, now_seconds.load());
    const ipc::RpcResponse signed_in = client.call("auth.submitTotp", {{"code", code}});
    ASSERT_TRUE(signed_in.ok);
    EXPECT_TRUE(signed_in.result.value("ok").toBool());
    auth = auth_of(signed_in);
    const QJsonObject session = session_of(signed_in);
    EXPECT_EQ(auth.value("state").toString(), "signed_in");
    EXPECT_EQ(auth.value("status_text").toString(), "Signed in");
    EXPECT_TRUE(session.value("signed_in").toBool());
    EXPECT_EQ(session.value("account_email").toString(), "bo@example.com");
    ASSERT_TRUE(session.value("active").isObject());
    EXPECT_EQ(session.value("active").toObject().value("global_account_guid").toString(),
              "3f2b1a8e-0000-4000-8000-00000000b002");
    const QString key = active_row(home).value_or(DesktopActiveSessionRecord{}).secure_store_key;
    ASSERT_FALSE(key.isEmpty());
    const QStringList cookies = service.sessions().session_cookies();
    ASSERT_EQ(cookies.size(), 1);
    const QString cookie = cookies.first();
    EXPECT_EQ(stored_secret(key).value_or(QString()), cookie);
    QStringList entries;
    for (QDirIterator it(home.path("data"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (path.contains("/credentials/")) entries << path;
    }
    ASSERT_FALSE(entries.isEmpty());
    for (const QString& entry : entries) {
        SCOPED_TRACE(entry.toStdString());
        EXPECT_EQ(QFile(entry).permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }

    const ipc::RpcResponse signed_out = client.call("auth.signOut");
    ASSERT_TRUE(signed_out.ok);
    EXPECT_TRUE(signed_out.result.value("ok").toBool());
    EXPECT_EQ(auth_of(signed_out).value("status_text").toString(), "Signed out");
    EXPECT_FALSE(session_of(signed_out).value("signed_in").toBool());
    EXPECT_TRUE(session_of(signed_out).value("active").isNull());
    EXPECT_FALSE(active_row(home).has_value());
    // The logout carried the cookie: the service ended that session.
    EXPECT_TRUE(service.sessions().session_cookies().isEmpty());
    EXPECT_TRUE(test_support::wait_until([&] { return !stored_secret(key).has_value(); }, 10000, 20));

    stop_agent(*agent);
    for (const QString& secret : {QStringLiteral("tall ship 9"), code, QString::fromLatin1(kTotpSecret), cookie}) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_TRUE(files_holding(home, secret).isEmpty()) << files_holding(home, secret).join(' ').toStdString();
    }
}

TEST_F(AgentSignInProgramTest, RecoveryCodeSignsInOnceOnly) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "first use" : "second use");
        start_and_verify(client, "bo", "tall ship 9", false);
        wait_for_status(client, [](const QJsonObject& s) {
            return s.value("auth").toObject().value("state").toString() == "mfa_required";
        });
        const ipc::RpcResponse reply = client.call("auth.submitRecoveryCode", {{"recovery_code", " rc-1111-2222 "}});
        EXPECT_EQ(reply.result.value("ok").toBool(), accepted);
        EXPECT_EQ(auth_of(reply).value("state").toString(), accepted ? "signed_in" : "error");
        if (accepted) {
            EXPECT_TRUE(client.call("auth.signOut").result.value("ok").toBool());
        }
    }
    stop_agent(*agent);
    EXPECT_TRUE(files_holding(home, "rc-1111-2222").isEmpty());
}

TEST_F(AgentSignInProgramTest, InputFailuresAnswerWithTheirTexts) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    struct Case {
        const char* name;
        const char* method;
        QJsonObject params;
        const char* status_text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"blank identifier",
         "auth.startSignIn",
         {{"identifier", "  "}, {"password", "x"}},
         "Sign in failed",
         "Enter your email or username."},
        {"blank identifier at begin",
         "auth.beginSignIn",
         {{"identifier", ""}},
         "Sign in failed",
         "Enter your email or username."},
        {"password without challenge",
         "auth.submitSignIn",
         {{"identifier", "bo"}, {"password", "tall ship 9"}},
         "Sign in failed",
         "Open browser verification before signing in."},
        {"code without challenge",
         "auth.submitTotp",
         {{"code", "123456"}},
         "Sign in failed",
         "Start sign in before entering a verification code."},
        {"recovery code without challenge",
         "auth.submitRecoveryCode",
         {{"recovery_code", "rc"}},
         "Sign in failed",
         "Start sign in before entering a verification code."},
        {"empty password",
         "auth.submitSignIn",
         {{"identifier", "bo"}, {"password", ""}},
         "Sign in failed",
         "Enter your password."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ipc::RpcResponse reply = client.call(c.method, c.params);
        ASSERT_TRUE(reply.ok) << reply.error_message.toStdString();
        EXPECT_FALSE(reply.result.value("ok").toBool());
        EXPECT_EQ(auth_of(reply).value("state").toString(), "error");
        EXPECT_EQ(auth_of(reply).value("status_text").toString(), c.status_text);
        EXPECT_EQ(auth_of(reply).value("error").toString(), c.error);
    }

    // Empty codes once a second factor is asked for.
    for (const auto& [method, key, error] :
         {std::tuple{"auth.submitTotp", "code", "Enter the verification code."},
          std::tuple{"auth.submitRecoveryCode", "recovery_code", "Enter a recovery code."}}) {
        SCOPED_TRACE(method);
        start_and_verify(client, "bo", "tall ship 9", false);
        wait_for_status(client, [](const QJsonObject& s) {
            return s.value("auth").toObject().value("state").toString() == "mfa_required";
        });
        const ipc::RpcResponse reply = client.call(method, {{key, "   "}});
        EXPECT_FALSE(reply.result.value("ok").toBool());
        EXPECT_EQ(auth_of(reply).value("error").toString(), error);
    }

    // A wrong password is refused by the service.
    service.sessions().set_verify_on_create(true);
    const ipc::RpcResponse refused =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "wrong"}, {"remember_me", false}});
    EXPECT_FALSE(refused.result.value("ok").toBool());
    EXPECT_EQ(auth_of(refused).value("status_text").toString(), "Sign in failed");
    EXPECT_EQ(auth_of(refused).value("error").toString(), "Invalid username or password.");
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, BeginThenSubmitSignsInWithTheStoredChallenge) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    const QStringList before = service.sessions().challenge_ids();
    const ipc::RpcResponse begun = client.call("auth.beginSignIn", {{"identifier", "ann"}});
    EXPECT_TRUE(begun.result.value("ok").toBool());
    EXPECT_EQ(auth_of(begun).value("state").toString(), "waiting_browser");
    EXPECT_EQ(auth_of(begun).value("status_text").toString(), "Browser verification opened");
    EXPECT_FALSE(auth_of(begun).value("busy").toBool());
    EXPECT_FALSE(auth_of(begun).value("browser_verification_pending").toBool());
    verify_in_browser(new_challenge(before));

    const ipc::RpcResponse submitted = client.call(
        "auth.submitSignIn", {{"identifier", "ann"}, {"password", "correct horse"}, {"remember_me", false}});
    EXPECT_TRUE(submitted.result.value("ok").toBool());
    EXPECT_EQ(auth_of(submitted).value("state").toString(), "signed_in");
    EXPECT_EQ(session_of(submitted).value("account_email").toString(), "ann@example.com");
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, SecondStartSignInSupersedesTheFirst) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    const ipc::RpcResponse first =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    const QStringList after_first = service.sessions().challenge_ids();
    const ipc::RpcResponse second =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    EXPECT_TRUE(first.result.value("ok").toBool());
    EXPECT_TRUE(second.result.value("ok").toBool());
    EXPECT_NE(auth_of(first).value("flow_id").toString(), auth_of(second).value("flow_id").toString());
    EXPECT_EQ(auth_of(second).value("browser_open_token").toInt(), 2);
    ASSERT_EQ(after_first.size(), 1);
    const QString second_challenge = new_challenge(after_first);
    // Only the second flow's challenge is polled.
    ASSERT_TRUE(
        service.wait_for_requests("/api/v1/desktop-login-challenges/" + second_challenge + "/status", 2, 10000));
    EXPECT_TRUE(service.requests_to("/api/v1/desktop-login-challenges/" + after_first.first() + "/status").isEmpty());
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, AnAgentThatDoesNotTrustTheAuthorityReachesNoService) {
    const QByteArray trusted = qgetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_FILE");
    AgentHome home;
    auto agent = start_agent(home);
    qputenv("SSL_CERT_FILE", trusted);
    AgentIpcClient client(home, kProfile);
    const ipc::RpcResponse started =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    ASSERT_TRUE(started.ok);
    EXPECT_FALSE(started.result.value("ok").toBool());
    EXPECT_EQ(auth_of(started).value("state").toString(), "error");
    EXPECT_EQ(auth_of(started).value("status_text").toString(), "Could not start sign in");
    EXPECT_TRUE(service.sessions().challenge_ids().isEmpty());
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, AccountOfAnotherRegionIsRetriedOnceAtItsHome) {
    TestService home_region;
    ASSERT_TRUE(home_region.start(authority.https()));
    home_region.sessions().set_clock([this] { return now_seconds.load(); });
    StandInAccount cy;
    cy.username = QStringLiteral("cy");
    cy.email = QStringLiteral("cy@example.com");
    cy.password = QStringLiteral("blue moon");
    cy.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000c003");
    cy.home_vertical = QStringLiteral("us");
    cy.home_app_host = home_region.base_url().toString();
    service.sessions().add_account(cy);
    home_region.sessions().add_account(cy);
    service.sessions().set_served_vertical(QStringLiteral("eu"));
    home_region.sessions().set_served_vertical(QStringLiteral("us"));

    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    const ipc::RpcResponse started = start_and_verify(client, "cy", "blue moon", true);
    const QString flow_id = auth_of(started).value("flow_id").toString();
    EXPECT_EQ(auth_of(started).value("browser_open_token").toInt(), 1);

    // The login at the first region answers wrong_vertical; the flow starts again at the home.
    QString home_challenge;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            const QStringList ids = home_region.sessions().challenge_ids();
            home_challenge = ids.value(0);
            return !home_challenge.isEmpty();
        },
        10000, 10));
    const QJsonObject waiting = wait_for_status(client, [](const QJsonObject& s) {
        return s.value("auth").toObject().value("browser_open_token").toInt() == 2;
    });
    const QJsonObject auth = waiting.value("auth").toObject();
    EXPECT_EQ(auth.value("flow_id").toString(), flow_id);
    EXPECT_EQ(auth.value("state").toString(), "waiting_browser");
    EXPECT_TRUE(auth.value("challenge_url").toString().startsWith(home_region.base_url().toString()));

    ASSERT_TRUE(home_region.sessions().verify_challenge(home_challenge));
    const QJsonObject done = wait_for_status(client, [](const QJsonObject& s) {
        return s.value("auth").toObject().value("state").toString() == "signed_in";
    });
    EXPECT_EQ(done.value("session").toObject().value("account_email").toString(), "cy@example.com");
    EXPECT_EQ(active_row(home).value_or(DesktopActiveSessionRecord{}).api_base_url.host(),
              home_region.base_url().host());
    EXPECT_EQ(active_row(home).value_or(DesktopActiveSessionRecord{}).api_base_url.port(),
              home_region.base_url().port());
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, RestoreAtStartDecidesOncePerStart) {
    AgentHome home;
    auto agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "no_saved_session");
    AgentIpcClient client(home, kProfile);
    ASSERT_TRUE(sign_in_bo(client, true).result.value("ok").toBool());
    const QString key = active_row(home).value_or(DesktopActiveSessionRecord{}).secure_store_key;
    ASSERT_FALSE(key.isEmpty());
    stop_agent(*agent);

    // Validated: /api/v1/me moves the session to a new cookie, which the agent stores.
    const QString before = service.sessions().session_cookies().value(0);
    service.sessions().rotate_cookie_on_next_reply();
    agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "validated");
    QJsonObject status = client.call("agent.status").result;
    EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Signed in");
    EXPECT_TRUE(status.value("session").toObject().value("signed_in").toBool());
    const QString after = service.sessions().session_cookies().value(0);
    EXPECT_NE(after, before);
    EXPECT_EQ(stored_secret(key).value_or(QString()), after);
    stop_agent(*agent);

    // Unverified: the service answers 503; the session stays.
    test_support::Fault unavailable;
    unavailable.replace = test_support::failure_reply("service_unavailable_json");
    service.set_fault("/api/v1/me", unavailable);
    agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "validation_unverified");
    status = client.call("agent.status").result;
    EXPECT_TRUE(status.value("session").toObject().value("signed_in").toBool());
    EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Could not verify session");
    stop_agent(*agent);
    service.clear_faults();

    // Rejected: the service ended the session; the entry and the row go.
    service.sessions().end_session(after);
    agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "auth_rejected");
    status = client.call("agent.status").result;
    EXPECT_FALSE(status.value("session").toObject().value("signed_in").toBool());
    EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Sign in required");
    EXPECT_TRUE(status.value("session").toObject().value("active").isNull());
    EXPECT_FALSE(active_row(home).has_value());
    EXPECT_TRUE(test_support::wait_until([&] { return !stored_secret(key).has_value(); }, 10000, 20));
    stop_agent(*agent);
    EXPECT_EQ(read_text(home.log_path(kProfile)).count("session_restore finish"), 4);
}

TEST_F(AgentSignInProgramTest, RestoreOfAStaleRowMakesNoRequest) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    ASSERT_TRUE(sign_in_bo(client, true).result.value("ok").toBool());
    stop_agent(*agent);
    {
        SqliteDesktopStateStore store(home.database_path(kProfile));
        ASSERT_TRUE(store.open());
        std::optional<DesktopActiveSessionRecord> active = store.active_session();
        ASSERT_TRUE(active.has_value());
        active->auth_stale = true;
        ASSERT_TRUE(store.save_active_session(*active));
    }
    const qsizetype checks = service.requests_to("/api/v1/me").size();
    agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "auth_stale");
    const QJsonObject status = client.call("agent.status").result;
    EXPECT_EQ(status.value("auth").toObject().value("state").toString(), "signed_out");
    EXPECT_EQ(status.value("auth").toObject().value("status_text").toString(), "Sign in required");
    EXPECT_EQ(service.requests_to("/api/v1/me").size(), checks);
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, RestoreWithoutAStateDatabaseSaysWhy) {
    AgentHome home;
    // A folder where the database file belongs keeps the store from opening.
    ASSERT_TRUE(QDir().mkpath(home.database_path(kProfile)));
    auto agent = start_agent(home);
    EXPECT_EQ(last_restore_outcome(home), "state_store_unavailable");
    AgentIpcClient client(home, kProfile);
    const QJsonObject status = client.call("agent.status").result;
    EXPECT_EQ(status.value("auth").toObject().value("state").toString(), "error");
    EXPECT_FALSE(status.value("auth").toObject().value("status_text").toString().isEmpty());
    EXPECT_FALSE(status.value("session").toObject().value("signed_in").toBool());
    EXPECT_TRUE(service.requests_to("/api/v1/me").isEmpty());
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, SignOutFailuresAndRejectionChecks) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    // Without a cookie nothing is sent.
    ipc::RpcResponse reply = client.call("auth.signOut");
    EXPECT_TRUE(reply.result.value("ok").toBool());
    EXPECT_TRUE(service.requests_to("/api/v1/logout").isEmpty());

    ASSERT_TRUE(sign_in_bo(client, true).result.value("ok").toBool());
    // 500 keeps the session.
    test_support::Fault broken;
    broken.replace = test_support::failure_reply("server_error_text");
    service.set_fault("/api/v1/logout", broken);
    reply = client.call("auth.signOut");
    EXPECT_FALSE(reply.result.value("ok").toBool());
    EXPECT_EQ(auth_of(reply).value("status_text").toString(), "Sign out failed");
    EXPECT_TRUE(session_of(reply).value("signed_in").toBool());
    service.clear_faults();

    // A rejection the service does not confirm, and one other than 401/403.
    for (const int status : {402, 401}) {
        SCOPED_TRACE(status);
        reply = client.call("auth.confirmRejected", {{"http_status", status}});
        EXPECT_TRUE(reply.result.value("ok").toBool());
        EXPECT_FALSE(reply.result.value("confirmed").toBool());
        EXPECT_TRUE(session_of(reply).value("signed_in").toBool());
    }
    // Once the service ended the session the rejection is confirmed.
    service.sessions().end_session(service.sessions().session_cookies().value(0));
    reply = client.call("auth.confirmRejected", {{"http_status", 401}});
    EXPECT_TRUE(reply.result.value("confirmed").toBool());
    EXPECT_FALSE(session_of(reply).value("signed_in").toBool());
    EXPECT_EQ(auth_of(reply).value("status_text").toString(), "Sign in required");

    // A logout answered 401 signs out as well.
    ASSERT_TRUE(sign_in_bo(client, true).result.value("ok").toBool());
    service.sessions().end_session(service.sessions().session_cookies().value(0));
    reply = client.call("auth.signOut");
    EXPECT_TRUE(reply.result.value("ok").toBool());
    EXPECT_EQ(auth_of(reply).value("status_text").toString(), "Signed out");
    stop_agent(*agent);
}

TEST_F(AgentSignInProgramTest, AccountCommandsNeedASessionAndAreLimitedInSize) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);

    ipc::RpcResponse reply = client.call("account.execute", {{"id", "c1"}, {"operation", "profile"}});
    EXPECT_EQ(reply.result.value("id").toString(), "c1");
    EXPECT_FALSE(reply.result.value("ok").toBool());
    EXPECT_EQ(reply.result.value("error").toString(), "Sign in to manage your account.");

    ASSERT_TRUE(sign_in_bo(client, true).result.value("ok").toBool());
    reply = client.call("account.execute", {{"id", "c2"}, {"operation", "profile"}, {"parameters", QJsonObject{}}});
    EXPECT_TRUE(reply.result.value("ok").toBool()) << reply.result.value("error").toString().toStdString();

    // The params measured as compact JSON: exactly 8192 bytes pass, one more is refused.
    const auto sized = [](qsizetype total) {
        QJsonObject params{{"id", "c3"}, {"operation", "profile"}, {"parameters", QJsonObject{{"pad", ""}}}};
        const qsizetype base = QJsonDocument(params).toJson(QJsonDocument::Compact).size();
        params["parameters"] = QJsonObject{{"pad", QString(total - base, 'x')}};
        return params;
    };
    EXPECT_EQ(QJsonDocument(sized(8192)).toJson(QJsonDocument::Compact).size(), 8192);
    reply = client.call("account.execute", sized(8192));
    EXPECT_NE(reply.result.value("error").toString(), "Request is too large.");
    reply = client.call("account.execute", sized(8193));
    EXPECT_EQ(reply.result.value("error").toString(), "Request is too large.");

    // Revoking the agent's own session ends it once the reply is out.
    const QString cookie = service.sessions().session_cookies().value(0);
    reply = client.call(
        "account.execute",
        {{"id", "c4"}, {"operation", "sessions.revoke"}, {"parameters", QJsonObject{{"session_id", cookie.left(8)}}}});
    EXPECT_TRUE(reply.result.value("ok").toBool()) << reply.result.value("error").toString().toStdString();
    EXPECT_TRUE(reply.result.value("body").toObject().value("current").toBool());
    wait_for_status(client,
                    [](const QJsonObject& s) { return !s.value("session").toObject().value("signed_in").toBool(); });
    EXPECT_FALSE(active_row(home).has_value());
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
