// The real agent creates an account through its registration worker, driven through the IPC
// client as the desktop application drives it, against the stand-in service over https.

#include "agent_sign_in_authority.h"
#include "agent_sign_in_held_connection.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QUrlQuery>

#include <csignal>
#include <memory>
#include <thread>

namespace zorvan::desktop::agent_test {
namespace {

using test_support::StandInAccount;
using test_support::TestService;

const QString kProfile = QStringLiteral("register");

class AgentRegistrationProgramTest : public ::testing::Test {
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
    }

    std::unique_ptr<AgentProcess> start_agent() {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    static void stop_agent(AgentProcess& agent) {
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(), 0) << agent.standard_error().toStdString();
    }

    static QJsonObject auth_of(const ipc::RpcResponse& response) {
        return response.result.value("snapshot").toObject().value("auth").toObject();
    }

    // The auth section of the published snapshot once `done` holds for it.
    static QJsonObject wait_for_auth(HeldConnection& client, const std::function<bool(const QJsonObject&)>& done) {
        QJsonObject auth;
        const bool reached = test_support::wait_until(
            [&] {
                auth = client.call("agent.status").result.value("auth").toObject();
                return done(auth);
            },
            30000, 50);
        EXPECT_TRUE(reached) << QJsonDocument(auth).toJson().toStdString();
        return auth;
    }

    static bool in_state(const QJsonObject& auth, const char* state) {
        return auth.value("state").toString() == QLatin1String(state);
    }

    QStringList credential_entries() const {
        return QDir(home.path("data/Zorvanta/Zorvanta/credentials")).entryList(QDir::Files | QDir::Hidden);
    }

    // The registration challenge created since `before` was taken.
    QString new_challenge(const QStringList& before) {
        QString found;
        test_support::wait_until(
            [&] {
                for (const QString& id : service.sessions().challenge_ids()) {
                    if (!before.contains(id)) found = id;
                }
                return !found.isEmpty();
            },
            20000, 10);
        return found;
    }

    AgentTestAuthority authority;
    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};
    AgentHome home;
};

TEST_F(AgentRegistrationProgramTest, RegistersAnAccountAndFreshClientsStillEnrollAfterwards) {
    const std::unique_ptr<AgentProcess> agent = start_agent();
    AgentIpcClient fresh_calls(home, kProfile);
    HeldConnection client(fresh_calls);
    const QStringList entries_before = credential_entries();
    const QStringList before = service.sessions().challenge_ids();

    const ipc::RpcResponse started = client.call(
        "auth.registerAccount", {{"username", "cy"}, {"email", "cy@example.com"}, {"password", "new horse 7"}});
    ASSERT_TRUE(started.ok) << started.error_message.toStdString();
    EXPECT_TRUE(started.result.value("ok").toBool());
    EXPECT_EQ(auth_of(started).value("state").toString(), "registration_browser");
    EXPECT_EQ(auth_of(started).value("status_text").toString(), "Creating your Free account");
    EXPECT_TRUE(auth_of(started).value("busy").toBool());
    const int token = auth_of(started).value("browser_open_token").toInt();

    // The worker asks for the browser: a new token and the service's challenge page.
    const QJsonObject browser = wait_for_auth(
        client, [&](const QJsonObject& auth) { return auth.value("browser_open_token").toInt() == token + 1; });
    const QString challenge = new_challenge(before);
    ASSERT_FALSE(challenge.isEmpty());
    const QUrl page(browser.value("challenge_url").toString());
    EXPECT_EQ(page.host(), service.base_url().host());
    EXPECT_EQ(page.path(), "/native-login-challenge");
    EXPECT_EQ(QUrlQuery(page).queryItemValue("login_challenge_id"), challenge);
    EXPECT_EQ(browser.value("state").toString(), "registration_browser");
    EXPECT_EQ(browser.value("status_text").toString(), "Complete browser verification to create your account.");
    EXPECT_TRUE(browser.value("busy").toBool());
    EXPECT_TRUE(browser.value("browser_verification_pending").toBool());

    ASSERT_TRUE(service.sessions().verify_challenge(challenge));
    const QJsonObject email =
        wait_for_auth(client, [](const QJsonObject& auth) { return in_state(auth, "registration_email"); });
    EXPECT_EQ(email.value("status_text").toString(), "Your account was created. Verify your email, then sign in.");
    EXPECT_TRUE(email.value("error").toString().isEmpty());
    EXPECT_FALSE(email.value("busy").toBool());
    EXPECT_FALSE(email.value("browser_verification_pending").toBool());

    // An account command while the e-mail waits is answered by the registration's own session.
    const ipc::RpcResponse resend = client.call(
        "account.execute", {{"id", "cmd-1"}, {"operation", "verification.resend"}, {"parameters", QJsonObject()}});
    ASSERT_TRUE(resend.ok);
    EXPECT_EQ(resend.result.value("id").toString(), "cmd-1");
    EXPECT_TRUE(resend.result.value("ok").toBool()) << resend.result.value("error").toString().toStdString();
    EXPECT_EQ(service.requests_to("/api/v1/resend-verification-email").size(), 1);

    ASSERT_TRUE(service.sessions().verify_email("cy"));
    const QJsonObject complete =
        wait_for_auth(client, [](const QJsonObject& auth) { return in_state(auth, "registration_complete"); });
    EXPECT_EQ(complete.value("status_text").toString(),
              "Your email is verified. Sign in to start using your Free account.");
    EXPECT_FALSE(complete.value("busy").toBool());
    EXPECT_TRUE(test_support::wait_until([&] { return !service.requests_to("/api/v1/logout").isEmpty(); }, 20000));
    EXPECT_EQ(credential_entries(), entries_before);

    // With the registration over, new clients keep getting through enrollment.
    for (int i = 0; i < 8; ++i) {
        AgentIpcClient fresh(home, kProfile);
        const ipc::RpcResponse hello = fresh.call("agent.hello");
        ASSERT_TRUE(hello.ok) << "client " << i << ": " << hello.error_code.toStdString() << " "
                              << hello.error_message.toStdString() << hello.parse_error.toStdString();
    }
    // And the new account signs in like any other.
    service.sessions().set_verify_on_create(true);
    AgentIpcClient signer(home, kProfile);
    const ipc::RpcResponse signed_in =
        signer.call("auth.startSignIn", {{"identifier", "cy"}, {"password", "new horse 7"}});
    ASSERT_TRUE(signed_in.ok);
    EXPECT_TRUE(signed_in.result.value("ok").toBool());
    EXPECT_EQ(auth_of(signed_in).value("state").toString(), "signed_in");
    stop_agent(*agent);
}

TEST_F(AgentRegistrationProgramTest, RefusesInputsPastTheLimitsAndASignInCancelsARunningRegistration) {
    const std::unique_ptr<AgentProcess> agent = start_agent();
    AgentIpcClient fresh_calls(home, kProfile);
    HeldConnection client(fresh_calls);
    const QString domain = QStringLiteral("@example.com");
    const QString username_320(320, QLatin1Char('u'));
    const QString email_320 = QString(320 - domain.size(), QLatin1Char('e')) + domain;
    const QString password_4096(4096, QLatin1Char('p'));
    struct Case {
        const char* name;
        QString username;
        QString email;
        QString password;
    };
    const std::vector<Case> refused = {
        {"username of 321", username_320 + "u", email_320, password_4096},
        {"email of 321", username_320, "e" + email_320, password_4096},
        {"password of 4097", username_320, email_320, password_4096 + "p"},
        {"no username", QString(), email_320, password_4096},
        {"no email", username_320, QString(), password_4096},
        {"no password", username_320, email_320, QString()},
    };
    const QStringList before = service.sessions().challenge_ids();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const ipc::RpcResponse reply = client.call(
            "auth.registerAccount", {{"username", c.username}, {"email", c.email}, {"password", c.password}});
        ASSERT_TRUE(reply.ok);
        EXPECT_FALSE(reply.result.value("ok").toBool());
        EXPECT_FALSE(auth_of(reply).value("state").toString().startsWith("registration"));
    }
    EXPECT_EQ(service.sessions().challenge_ids(), before);

    const ipc::RpcResponse accepted = client.call(
        "auth.registerAccount", {{"username", username_320}, {"email", email_320}, {"password", password_4096}});
    ASSERT_TRUE(accepted.ok);
    EXPECT_TRUE(accepted.result.value("ok").toBool());
    const QString challenge = new_challenge(before);
    ASSERT_FALSE(challenge.isEmpty());
    // One registration at a time: a second one is refused and leaves the first running.
    const ipc::RpcResponse second =
        client.call("auth.registerAccount", {{"username", "dee"}, {"email", "dee@example.com"}, {"password", "pw"}});
    EXPECT_FALSE(second.result.value("ok").toBool());
    EXPECT_TRUE(auth_of(second).value("state").toString().startsWith("registration_"));

    // A sign-in takes over: the registration stops, so verifying its challenge registers nothing.
    const ipc::RpcResponse sign_in =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    ASSERT_TRUE(sign_in.ok);
    EXPECT_EQ(auth_of(sign_in).value("state").toString(), "waiting_browser");
    ASSERT_TRUE(service.sessions().verify_challenge(challenge));
    test_support::spin_for(4000);
    EXPECT_TRUE(service.requests_to("/api/v1/native-register").isEmpty());
    const QJsonObject auth = client.call("agent.status").result.value("auth").toObject();
    EXPECT_FALSE(auth.value("state").toString().startsWith("registration"));
    stop_agent(*agent);
}

TEST_F(AgentRegistrationProgramTest, ACommandTheEndedRegistrationCannotAnswerIsAnsweredAtOnce) {
    const std::unique_ptr<AgentProcess> agent = start_agent();
    AgentIpcClient fresh_calls(home, kProfile);
    HeldConnection client(fresh_calls);
    const QStringList before = service.sessions().challenge_ids();
    ASSERT_TRUE(client
                    .call("auth.registerAccount",
                          {{"username", "eve"}, {"email", "eve@example.com"}, {"password", "pw of eve"}})
                    .result.value("ok")
                    .toBool());
    const QString challenge = new_challenge(before);
    ASSERT_FALSE(challenge.isEmpty());
    ASSERT_TRUE(service.sessions().verify_challenge(challenge));
    wait_for_auth(client, [](const QJsonObject& auth) { return in_state(auth, "registration_email"); });

    // The worker is still waiting for the service when a sign-in ends the registration.
    test_support::Fault slow;
    slow.delay_ms = 8000;
    service.set_fault("/api/v1/resend-verification-email", slow);
    ipc::RpcResponse late;
    std::thread command([&] {
        HeldConnection other(fresh_calls);
        late = other.call("account.execute",
                          {{"id", "cmd-late"}, {"operation", "verification.resend"}, {"parameters", QJsonObject()}});
    });
    const bool handed_over = test_support::wait_until(
        [&] { return !service.requests_to("/api/v1/resend-verification-email").isEmpty(); }, 20000, 10);
    const ipc::RpcResponse sign_in =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", "correct horse"}});
    command.join();
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(auth_of(sign_in).value("state").toString(), "waiting_browser");
    ASSERT_TRUE(late.ok) << late.error_message.toStdString();
    EXPECT_EQ(late.result.value("id").toString(), "cmd-late");
    EXPECT_FALSE(late.result.value("ok").toBool());
    EXPECT_EQ(late.result.value("error").toString(), "Registration session changed.");
    // The worker's request still runs until the service answers; the agent waits for it on exit.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(60000), 0);
}

TEST_F(AgentRegistrationProgramTest, ARefusedRegistrationShowsTheServiceSentence) {
    const std::unique_ptr<AgentProcess> agent = start_agent();
    AgentIpcClient fresh_calls(home, kProfile);
    HeldConnection client(fresh_calls);
    service.sessions().set_verify_on_create(true);
    ASSERT_TRUE(client
                    .call("auth.registerAccount",
                          {{"username", "ann"}, {"email", "ann2@example.com"}, {"password", "pw of ann"}})
                    .result.value("ok")
                    .toBool());
    const QJsonObject failed =
        wait_for_auth(client, [](const QJsonObject& auth) { return in_state(auth, "registration_error"); });
    EXPECT_FALSE(failed.value("status_text").toString().isEmpty());
    EXPECT_EQ(failed.value("error").toString(), failed.value("status_text").toString());
    EXPECT_FALSE(failed.value("busy").toBool());
    EXPECT_FALSE(failed.value("browser_verification_pending").toBool());
    // The registration is over, so another may start.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            return client
                .call("auth.registerAccount", {{"username", "gus"}, {"email", "gus@example.com"}, {"password", "pw"}})
                .result.value("ok")
                .toBool();
        },
        20000, 100));
    stop_agent(*agent);
}

TEST_F(AgentRegistrationProgramTest, StopsCleanlyWhileARegistrationWaitsForTheBrowser) {
    const std::unique_ptr<AgentProcess> agent = start_agent();
    AgentIpcClient fresh_calls(home, kProfile);
    HeldConnection client(fresh_calls);
    const QStringList before = service.sessions().challenge_ids();
    ASSERT_TRUE(client
                    .call("auth.registerAccount",
                          {{"username", "fay"}, {"email", "fay@example.com"}, {"password", "pw of fay"}})
                    .result.value("ok")
                    .toBool());
    ASSERT_FALSE(new_challenge(before).isEmpty());
    stop_agent(*agent);
}

} // namespace
} // namespace zorvan::desktop::agent_test
