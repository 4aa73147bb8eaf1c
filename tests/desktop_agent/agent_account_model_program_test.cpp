// The account screens' model driven against the real agent: a small harness stands where the
// desktop controller stands, carries each command as `account.execute` over the IPC client and
// hands every reply back to the model. The agent talks to the stand-in service.

#include "support/agent_program/agent_ipc_client.h"
#include "service/qt_test_printers.h"
#include "service/session_state.h"
#include "service/test_service.h"
#include "service/totp.h"
#include "support/agent_program/agent_program.h"

#include "native_client/account_model.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zorvan::desktop::agent_test {
namespace {

using native::AccountModel;
using test_support::StandInAccount;
using test_support::TestService;

const QString kProfile = QStringLiteral("account");
const QString kPassword = QStringLiteral("correct horse");
const QString kNewPassword = QStringLiteral("battery staple 7");

// RFC 4648 base32 as authenticator apps read a setup key; nothing when a character is foreign.
std::optional<QByteArray> base32_decode(const QString& text) {
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('=')) break;
        const qsizetype value = alphabet.indexOf(c.toUpper());
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<quint32>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// What the model showed when an operation completed; the harness keeps waiting afterwards, so
// follow-up requests (the settings re-read) may already have moved the model on.
struct Completion {
    QString operation;
    bool ok = false;
    QString message;
    QString settings_state;
    QJsonObject settings;
};

// Stands in the controller's place: every command of the model leaves as `account.execute`
// once control is back in the event loop, and its reply goes to `applyReply`.
class AccountHarness {
public:
    explicit AccountHarness(AgentIpcClient& client) {
        QObject::connect(
            &model, &AccountModel::command, &model,
            [this, &client](const QJsonObject& command) {
                ++sent;
                model.applyReply(client.call("account.execute", command).result);
            },
            Qt::QueuedConnection);
        QObject::connect(&model, &AccountModel::completed, &model, [this](const QString& operation, bool ok) {
            done.push_back({operation, ok, model.message(), model.readStates().value("settings").toString(),
                            model.globalSettings()});
        });
    }

    // The next completion, once it arrives; it must be `operation`.
    Completion expect_done(const QString& operation) {
        const bool arrived = test_support::wait_until([this] { return done.size() > consumed; }, 20000, 5);
        EXPECT_TRUE(arrived) << operation.toStdString();
        if (!arrived) return {};
        const Completion completion = done[consumed++];
        EXPECT_EQ(completion.operation, operation);
        return completion;
    }

    AccountModel model{nullptr, 15000};
    int sent = 0;

private:
    std::vector<Completion> done;
    std::size_t consumed = 0;
};

class AgentAccountModelProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        service.sessions().set_clock([this] { return now_seconds.load(); });
        StandInAccount ann;
        ann.username = QStringLiteral("ann");
        ann.email = QStringLiteral("ann@example.com");
        ann.password = kPassword;
        ann.global_account_guid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000a001");
        ann.home_vertical = QStringLiteral("eu");
        ann.settings = QJsonObject{{"detailed_transfer_tracking_enabled", false}};
        service.sessions().add_account(ann);
        service.sessions().set_verify_on_create(true);
    }

    std::unique_ptr<AgentProcess> start_agent(const AgentHome& home) {
        return start_agent_after_restore(home, write_service_config(home, service.base_url().toString()), kProfile);
    }

    static QJsonObject wait_for_status(AgentIpcClient& client, const std::function<bool(const QJsonObject&)>& done) {
        QJsonObject status;
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                status = client.call("agent.status").result;
                return done(status);
            },
            20000, 20))
            << QJsonDocument(status).toJson().toStdString();
        return status;
    }

    void set_settings_locked(bool locked) {
        test_support::SessionServiceState& state = service.sessions();
        std::lock_guard lock(state.mutex);
        state.find_account("ann")->settings.insert("settings_locked", locked);
    }

    QJsonObject last_body(const QString& path) const {
        const QList<test_support::RecordedRequest> requests = service.requests_to(path);
        return requests.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(requests.last().body).object();
    }

    TestService service;
    std::atomic<std::int64_t> now_seconds{1'800'000'000};
};

TEST_F(AgentAccountModelProgramTest, TwoFactorSetUpSettingsAndRevokingTheOwnSession) {
    AgentHome home;
    auto agent = start_agent(home);
    AgentIpcClient client(home, kProfile);
    const ipc::RpcResponse started =
        client.call("auth.startSignIn", {{"identifier", "ann"}, {"password", kPassword}, {"remember_me", true}});
    ASSERT_TRUE(started.result.value("ok").toBool());
    wait_for_status(client, [](const QJsonObject& s) { return s.value("session").toObject().value("signed_in").toBool(); });

    AccountHarness harness(client);
    AccountModel& model = harness.model;

    // Two-factor status: off, so the password change asks for the password alone.
    ASSERT_TRUE(model.request("mfa.status"));
    ASSERT_TRUE(harness.expect_done("mfa.status").ok) << model.message().toStdString();
    EXPECT_FALSE(model.security().value("totp_enabled").toBool(true));
    EXPECT_EQ(model.readStates().value("mfa.status").toString(), "ready");
    EXPECT_FALSE(model.credentialRequirements("password").value("secondFactor").toBool());
    EXPECT_TRUE(model.credentialRequirements("mfa.enroll").value("ready").toBool());

    // Enrollment carries the password and returns the setup key.
    ASSERT_TRUE(model.submitAction("mfa.enroll", {}, kPassword, QString(), QString()));
    ASSERT_TRUE(harness.expect_done("mfa.enroll").ok) << model.message().toStdString();
    EXPECT_EQ(last_body("/api/v1/mfa/totp/enroll/start").value("current_password").toString(), kPassword);
    EXPECT_EQ(model.message(), "Scan the QR code, then enter a code from your authenticator.");
    const QString key = model.enrollment().value("manual_entry_key").toString();
    ASSERT_FALSE(key.isEmpty());
    EXPECT_TRUE(model.enrollment().value("otpauth_uri").toString().contains("secret=" + key));
    const std::optional<QByteArray> secret = base32_decode(key);
    ASSERT_TRUE(secret.has_value());
    ASSERT_EQ(secret->size(), 20);

    // Confirmation with a code the authenticator would show for that key.
    const QString code = test_support::totp_code(*secret, now_seconds.load());
    ASSERT_TRUE(model.submitAction("mfa.confirm", {{"code", code}}, QString(), QString(), QString()));
    ASSERT_TRUE(harness.expect_done("mfa.confirm").ok) << model.message().toStdString();
    EXPECT_EQ(model.message(), "Two-factor authentication enabled. Save your recovery codes.");
    EXPECT_TRUE(model.enrollment().isEmpty());
    const std::optional<StandInAccount> enrolled = service.sessions().account("ann");
    ASSERT_TRUE(enrolled.has_value());
    EXPECT_EQ(enrolled->totp_secret, *secret);
    ASSERT_EQ(model.recoveryCodes().size(), 8);
    EXPECT_EQ(model.recoveryCodes(), QJsonArray::fromStringList(enrolled->recovery_codes));

    // The status now shows two-factor on, and the password change needs a second factor.
    ASSERT_TRUE(model.request("mfa.status"));
    ASSERT_TRUE(harness.expect_done("mfa.status").ok);
    EXPECT_TRUE(model.security().value("totp_enabled").toBool());
    const QJsonObject needs = model.credentialRequirements("password");
    EXPECT_TRUE(needs.value("ready").toBool());
    EXPECT_TRUE(needs.value("password").toBool());
    EXPECT_TRUE(needs.value("secondFactor").toBool());
    EXPECT_EQ(needs.value("methods").toArray(), QJsonArray({"totp", "recovery_code"}));

    const int sent_before = harness.sent;
    EXPECT_FALSE(model.submitAction("password", {{"new_password", kNewPassword}}, kPassword, "totp", "   "));
    EXPECT_FALSE(model.busy());
    now_seconds += test_support::kTotpStepSeconds;
    const QString second_code = test_support::totp_code(*secret, now_seconds.load());
    ASSERT_TRUE(model.submitAction("password", {{"new_password", kNewPassword}}, kPassword, "totp",
                                   " " + second_code + " "));
    ASSERT_TRUE(harness.expect_done("password").ok) << model.message().toStdString();
    EXPECT_EQ(harness.sent, sent_before + 1);
    EXPECT_EQ(model.message(), "Password updated.");
    EXPECT_EQ(service.sessions().account("ann")->password, kNewPassword);

    // Settings: tracking starts off; turning resumable transfers off makes tracking depend on it.
    ASSERT_TRUE(model.request("settings"));
    ASSERT_TRUE(harness.expect_done("settings").ok) << model.message().toStdString();
    EXPECT_EQ(model.globalSettings(), QJsonObject({{"client_side_encryption_enabled", false},
                                                   {"resumable_transfers_enabled", true},
                                                   {"detailed_transfer_tracking_enabled", false},
                                                   {"store_file_names_enabled", false}}));
    EXPECT_EQ(model.globalSettingDisabledReason("detailed_transfer_tracking_enabled"), "");
    EXPECT_EQ(model.globalSettingDisabledReason("store_file_names_enabled"), "Enable detailed transfer tracking first.");

    ASSERT_TRUE(model.saveGlobalSetting("resumable_transfers_enabled", false));
    const Completion saved = harness.expect_done("settings.save");
    ASSERT_TRUE(saved.ok) << saved.message.toStdString();
    EXPECT_EQ(saved.message, "Global settings saved.");
    EXPECT_FALSE(saved.settings.value("resumable_transfers_enabled").toBool(true));
    EXPECT_EQ(saved.settings_state, "error");
    ASSERT_TRUE(harness.expect_done("settings").ok);
    EXPECT_EQ(model.readStates().value("settings").toString(), "ready");
    EXPECT_FALSE(service.sessions().account("ann")->settings.value("resumable_transfers_enabled").toBool(true));
    EXPECT_EQ(model.globalSettingDisabledReason("detailed_transfer_tracking_enabled"),
              "Enable resumable transfers first.");

    // A save refused while the account moves regions says so and reads the settings again.
    set_settings_locked(true);
    ASSERT_TRUE(model.saveGlobalSetting("client_side_encryption_enabled", true));
    const Completion refused = harness.expect_done("settings.save");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Account settings cannot be changed while your account is moving regions.");
    EXPECT_EQ(refused.settings_state, "error");
    ASSERT_TRUE(harness.expect_done("settings").ok);
    EXPECT_EQ(model.readStates().value("settings").toString(), "ready");
    EXPECT_FALSE(model.globalSettings().value("client_side_encryption_enabled").toBool(true));
    set_settings_locked(false);

    // Sessions: the agent's own is listed as current; revoking it signs the agent out.
    ASSERT_TRUE(model.request("sessions"));
    ASSERT_TRUE(harness.expect_done("sessions").ok) << model.message().toStdString();
    EXPECT_EQ(model.message(), "");
    ASSERT_EQ(model.sessions().size(), 1);
    const QJsonObject own = model.sessions().first().toObject();
    EXPECT_TRUE(own.value("current").toBool());
    const QJsonObject revoke = model.credentialRequirements("sessions.revoke");
    EXPECT_TRUE(revoke.value("typed").toBool());
    EXPECT_EQ(revoke.value("methods").toArray(), QJsonArray({"password", "totp", "recovery_code"}));
    ASSERT_TRUE(model.submitAction("sessions.revoke", {{"session_id", own.value("session_id")}}, kNewPassword,
                                   "password", QString()));
    ASSERT_TRUE(harness.expect_done("sessions.revoke").ok) << model.message().toStdString();
    EXPECT_EQ(model.message(), "Session revoked.");
    EXPECT_EQ(last_body("/api/v1/account/sessions/revoke").value("credential").toObject(),
              QJsonObject({{"type", "password"}, {"value", kNewPassword}}));
    EXPECT_TRUE(model.result().value("current").toBool());
    wait_for_status(client, [](const QJsonObject& s) {
        return s.value("session").toObject().contains("signed_in") &&
               !s.value("session").toObject().value("signed_in").toBool();
    });
    EXPECT_TRUE(service.sessions().session_cookies().isEmpty());

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(), 0);
}

} // namespace
} // namespace zorvan::desktop::agent_test
