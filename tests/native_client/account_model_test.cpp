#include "native_client/account_model.h"

#include "service/qt_test_printers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include <optional>
#include <vector>

inline void PrintTo(const QJsonObject& value, std::ostream* out) {
    *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

using namespace zorvan::native;
using zorvan::test_support::drain_events;

namespace {

// Long enough that no unit test ever sees it fire.
constexpr int kNeverMs = 600000;
constexpr int kShortTimeoutMs = 20;
constexpr int kWaitMs = 5000;

const QString kTimedOut = QStringLiteral("The account request timed out. Refresh status before retrying.");
const QString kFailed = QStringLiteral("The account request failed. Try again.");
const QString kTruncated =
    QStringLiteral("The most recent sessions are shown. Revoke old sessions and refresh to see more.");
const QString kIncomplete = QStringLiteral("Some regional sessions are unavailable. Refresh to try again.");

// The model as its owner sees it: every command it sends and every completion it reports.
struct Harness {
    explicit Harness(int timeout_ms = kNeverMs)
        : model(nullptr, timeout_ms), commands(&model, &AccountModel::command),
          completions(&model, &AccountModel::completed), changes(&model, &AccountModel::changed) {}

    QJsonObject lastCommand() const {
        return commands.isEmpty() ? QJsonObject{} : commands.last().at(0).toJsonObject();
    }
    QString lastOperation() const { return lastCommand().value("operation").toString(); }

    // Answers the command in flight.
    void reply(bool ok, const QJsonObject& body = {}, std::optional<QString> error = std::nullopt) {
        QJsonObject answer{{"id", lastCommand().value("id")}, {"ok", ok}, {"body", body}};
        if (error) {
            answer.insert("error", *error);
        }
        model.applyReply(answer);
    }

    // A whole successful read, so that the model holds `body` for `operation`.
    void read(const QString& operation, const QJsonObject& body) {
        ASSERT_TRUE(model.request(operation));
        reply(true, body);
        drain_events();
    }

    QString readState(const QString& operation) const { return model.readStates().value(operation).toString(); }

    AccountModel model;
    QSignalSpy commands;
    QSignalSpy completions;
    QSignalSpy changes;
};

QJsonObject allSettings(bool encryption, bool resumable, bool detailed, bool names) {
    return QJsonObject{{"client_side_encryption_enabled", encryption},
                       {"resumable_transfers_enabled", resumable},
                       {"detailed_transfer_tracking_enabled", detailed},
                       {"store_file_names_enabled", names}};
}

QJsonObject needs(bool ready, bool password, bool secondFactor, bool typed, const QStringList& methods) {
    return QJsonObject{{"ready", ready},
                       {"password", password},
                       {"secondFactor", secondFactor},
                       {"typed", typed},
                       {"methods", QJsonArray::fromStringList(methods)}};
}

// ---------------------------------------------------------------- request cycle

TEST(AccountModelRequestTest, SendsOneCommandWithFreshIdAndRefusesASecondWhileBusy) {
    Harness h;
    const QJsonObject parameters{{"username", "newname"}};
    ASSERT_TRUE(h.model.request("username", parameters));
    ASSERT_EQ(h.commands.count(), 1);
    const QJsonObject sent = h.lastCommand();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(sent.value("id").toString())
                    .hasMatch())
        << sent.value("id").toString().toStdString();
    EXPECT_EQ(sent.value("operation").toString(), "username");
    EXPECT_EQ(sent.value("parameters").toObject(), parameters);
    EXPECT_TRUE(h.model.busy());
    EXPECT_EQ(h.model.pendingOperation(), "username");

    const int changesBefore = h.changes.count();
    EXPECT_FALSE(h.model.request("profile"));
    EXPECT_EQ(h.commands.count(), 1);
    EXPECT_EQ(h.changes.count(), changesBefore);
    EXPECT_EQ(h.readState("profile"), "");

    h.reply(true);
    ASSERT_TRUE(h.model.request("profile"));
    EXPECT_NE(h.lastCommand().value("id"), sent.value("id"));
}

TEST(AccountModelRequestTest, QueuedReadWaitsForTheReplyAndALaterReadTakesItsPlace) {
    Harness h;
    h.read("profile", {{"username", "first"}});
    ASSERT_EQ(h.readState("profile"), "ready");

    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("profile");
    EXPECT_EQ(h.readState("profile"), "loading");
    EXPECT_EQ(h.commands.count(), 2);

    h.model.refresh("mfa.status");
    EXPECT_EQ(h.readState("mfa.status"), "loading");
    EXPECT_EQ(h.readState("profile"), "ready") << "the replaced read gets its earlier state back";

    h.reply(true, {{"sessions", QJsonArray{}}, {"complete", true}});
    EXPECT_EQ(h.commands.count(), 2) << "the queued read starts on the next event-loop turn";
    drain_events();
    ASSERT_EQ(h.commands.count(), 3);
    EXPECT_EQ(h.lastOperation(), "mfa.status");
    EXPECT_TRUE(h.lastCommand().value("parameters").toObject().isEmpty());
    h.reply(true, {{"totp_enabled", false}});
    drain_events();
    EXPECT_EQ(h.commands.count(), 3) << "the queue held one read only";
    EXPECT_EQ(h.readState("mfa.status"), "ready");
}

TEST(AccountModelRequestTest, ReplacedReadThatNeverRanGoesBackToIdle) {
    Harness h;
    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("profile");
    h.model.refresh("deletion.status");
    EXPECT_EQ(h.readState("profile"), "idle");
    EXPECT_EQ(h.readState("deletion.status"), "loading");
}

TEST(AccountModelRequestTest, RefreshOfTheReadInFlightDropsTheQueueAndSendsNothing) {
    Harness h;
    h.read("profile", {});
    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("profile");
    h.model.refresh("sessions");
    EXPECT_EQ(h.commands.count(), 2);
    EXPECT_EQ(h.readState("profile"), "ready");
    EXPECT_EQ(h.readState("sessions"), "loading");
    h.reply(true, {{"complete", true}});
    drain_events();
    EXPECT_EQ(h.commands.count(), 2);
}

TEST(AccountModelRequestTest, RefreshStartsAReadWhenIdleAndIgnoresActions) {
    Harness h;
    h.model.refresh("username");
    h.model.refresh("settings.save");
    EXPECT_EQ(h.commands.count(), 0);
    EXPECT_EQ(h.changes.count(), 0);

    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("username");
    EXPECT_TRUE(h.model.readStates().value("username").isUndefined());
    h.reply(true, {{"complete", true}});
    drain_events();
    EXPECT_EQ(h.commands.count(), 1);

    h.model.refresh("profile");
    EXPECT_EQ(h.commands.count(), 2);
    EXPECT_EQ(h.lastOperation(), "profile");
}

TEST(AccountModelRequestTest, RequestForTheQueuedReadRunsItOnce) {
    Harness h;
    ASSERT_TRUE(h.model.request("username", {{"username", "x"}}));
    h.model.refresh("profile");
    h.reply(true);
    // The screen asks for the same read itself before the queued one was posted.
    ASSERT_TRUE(h.model.request("profile"));
    drain_events();
    EXPECT_EQ(h.commands.count(), 2);
    EXPECT_EQ(h.readState("profile"), "loading");
}

TEST(AccountModelRequestTest, RequestForAnotherReadDropsTheQueuedOneAndRestoresItsState) {
    Harness h;
    h.read("profile", {{"username", "me"}});
    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("profile");
    h.reply(true, {{"complete", true}});
    // Before the queued read was posted through, the screen starts another read itself.
    ASSERT_TRUE(h.model.request("mfa.status"));
    EXPECT_EQ(h.readState("profile"), "ready");
    h.reply(true, {{"totp_enabled", false}});
    drain_events();
    EXPECT_EQ(h.commands.count(), 3);
    EXPECT_EQ(h.lastOperation(), "mfa.status");
}

TEST(AccountModelRequestTest, ReplyWithAnotherIdChangesNothing) {
    Harness h;
    ASSERT_TRUE(h.model.request("profile"));
    const int changesBefore = h.changes.count();
    h.model.applyReply({{"id", "00000000-0000-0000-0000-000000000000"}, {"ok", true}, {"body", QJsonObject{{"a", 1}}}});
    h.model.applyReply({{"ok", true}});
    EXPECT_TRUE(h.model.busy());
    EXPECT_EQ(h.readState("profile"), "loading");
    EXPECT_TRUE(h.model.profile().isEmpty());
    EXPECT_EQ(h.changes.count(), changesBefore);
    EXPECT_EQ(h.completions.count(), 0);

    h.reply(true, {{"username", "me"}});
    EXPECT_EQ(h.model.profile().value("username").toString(), "me");
    ASSERT_EQ(h.completions.count(), 1);
    EXPECT_EQ(h.completions.at(0).at(0).toString(), "profile");
    EXPECT_TRUE(h.completions.at(0).at(1).toBool());
}

TEST(AccountModelRequestTest, ReplyWhileIdleIsIgnored) {
    Harness h;
    h.model.applyReply({{"id", ""}, {"ok", true}, {"body", QJsonObject{{"a", 1}}}});
    EXPECT_EQ(h.changes.count(), 0);
    EXPECT_TRUE(h.model.result().isEmpty());
}

TEST(AccountModelRequestTest, FailedReadsCarryTheReplyTextOrTheDefault) {
    struct Case {
        const char* name;
        QJsonObject reply;  // without id
        QString expected;
    };
    const std::vector<Case> cases{
        {"error text", {{"ok", false}, {"error", "Profile unavailable."}}, "Profile unavailable."},
        {"no error text", {{"ok", false}}, kFailed},
        {"error not a string", {{"ok", false}, {"error", 5}}, kFailed},
        {"ok missing", {{"error", "Nope."}}, "Nope."},
        {"ok not a bool", {{"ok", "true"}}, kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read("profile", {{"username", "kept"}});
        ASSERT_TRUE(h.model.request("username", {{"username", "x"}}));
        h.reply(true);
        const QJsonObject feedbackBefore = h.model.feedback();

        ASSERT_TRUE(h.model.request("profile"));
        QJsonObject answer = c.reply;
        answer.insert("id", h.lastCommand().value("id"));
        answer.insert("body", QJsonObject{{"detail", "x"}});
        h.model.applyReply(answer);
        EXPECT_EQ(h.readState("profile"), "error");
        EXPECT_EQ(h.model.readErrors().value("profile").toString(), c.expected);
        EXPECT_EQ(h.model.message(), c.expected);
        EXPECT_EQ(h.model.feedback(), feedbackBefore);
        EXPECT_EQ(h.model.profile().value("username").toString(), "kept");
        EXPECT_EQ(h.model.result(), (QJsonObject{{"detail", "x"}})) << "result follows every reply";
        ASSERT_EQ(h.completions.count(), 3);
        EXPECT_FALSE(h.completions.last().at(1).toBool());
    }
}

TEST(AccountModelRequestTest, PolicyNeverTouchesResult) {
    Harness h;
    ASSERT_TRUE(h.model.request("username", {{"username", "x"}}));
    h.reply(true, {{"username", "x"}});
    ASSERT_EQ(h.model.result().value("username").toString(), "x");

    ASSERT_TRUE(h.model.request("policy"));
    EXPECT_EQ(h.model.result().value("username").toString(), "x");
    h.reply(true, {{"terms", "v2"}});
    EXPECT_EQ(h.model.policy().value("terms").toString(), "v2");
    EXPECT_EQ(h.model.result().value("username").toString(), "x");

    ASSERT_TRUE(h.model.request("policy"));
    h.reply(false, {{"partial", true}}, QString("No policy."));
    EXPECT_EQ(h.model.policy(), (QJsonObject{{"partial", true}}));
    EXPECT_EQ(h.model.result().value("username").toString(), "x");
}

TEST(AccountModelRequestTest, SuccessTextsOfActions) {
    struct Case {
        QString operation;
        QString text;
    };
    const std::vector<Case> cases{
        {"username", "Username updated."},
        {"email", "Check your new email address to verify this change."},
        {"password", "Password updated."},
        {"verification.resend", "Check your inbox for the verification email."},
        {"mfa.enroll", "Scan the QR code, then enter a code from your authenticator."},
        {"mfa.confirm", "Two-factor authentication enabled. Save your recovery codes."},
        {"mfa.recovery", "New recovery codes created. Previously issued codes no longer work."},
        {"mfa.disable", "Two-factor authentication disabled. Sign in again to continue."},
        {"sessions.revoke", "Session revoked."},
        {"deletion.request", "Check your email to confirm account deletion."},
        {"something.else", "Account updated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation.toStdString());
        Harness h;
        ASSERT_TRUE(h.model.request(c.operation, {}));
        EXPECT_TRUE(h.model.feedback().isEmpty());
        h.reply(true);
        EXPECT_EQ(h.model.message(), c.text);
        EXPECT_EQ(h.model.feedback(),
                  (QJsonObject{{"operation", c.operation}, {"ok", true}, {"message", c.text}}));
        EXPECT_TRUE(h.model.readStates().value(c.operation).isUndefined());
    }
}

TEST(AccountModelRequestTest, SuccessfulRepliesFillTheirProperties) {
    Harness h;
    const QJsonArray codes{"aaaa-bbbb", "cccc-dddd"};
    ASSERT_TRUE(h.model.request("mfa.enroll", {{"current_password", "pw"}}));
    h.reply(true, {{"otpauth_uri", "otpauth://totp/x"}, {"manual_entry_key", "KEY"}});
    EXPECT_EQ(h.model.enrollment().value("manual_entry_key").toString(), "KEY");

    ASSERT_TRUE(h.model.request("mfa.confirm", {{"code", "123456"}}));
    h.reply(true, {{"recovery_codes", codes}});
    EXPECT_TRUE(h.model.enrollment().isEmpty());
    EXPECT_EQ(h.model.recoveryCodes(), codes);

    ASSERT_TRUE(h.model.request("mfa.disable", {}));
    h.reply(true, {{"recovery_codes", codes}});
    EXPECT_TRUE(h.model.recoveryCodes().isEmpty());

    h.read("deletion.status", {{"action", "close_account"}, {"request", QJsonObject{{"state", "none"}}}});
    ASSERT_TRUE(h.model.request("deletion.request", {}));
    h.reply(true, {{"confirmation_expires_at", 1700000000}});
    EXPECT_EQ(h.model.deletion().value("action").toString(), "close_account");
    EXPECT_EQ(h.model.deletion().value("request").toObject(),
              (QJsonObject{{"state", "awaiting_confirmation"}, {"confirmation_expires_at", 1700000000}}));

    ASSERT_TRUE(h.model.request("deletion.request", {}));
    h.reply(true, {});
    EXPECT_EQ(h.model.deletion().value("request").toObject(), (QJsonObject{{"state", "awaiting_confirmation"}}));

    ASSERT_TRUE(h.model.request("mfa.recovery", {}));
    h.reply(false, {{"recovery_codes", QJsonArray{"zzzz"}}}, QString("Wrong code."));
    EXPECT_TRUE(h.model.recoveryCodes().isEmpty()) << "a failed reply applies no effects";
    EXPECT_EQ(h.model.feedback(), (QJsonObject{{"operation", "mfa.recovery"}, {"ok", false}, {"message", "Wrong code."}}));
}

TEST(AccountModelRequestTest, SessionsReadNotices) {
    struct Case {
        const char* name;
        QJsonObject body;
        QString message;
    };
    const QJsonArray list{QJsonObject{{"id", "s1"}}, QJsonObject{{"id", "s2"}}};
    const std::vector<Case> cases{
        {"complete", {{"sessions", list}, {"complete", true}}, ""},
        {"truncated wins over incomplete", {{"sessions", list}, {"truncated", true}, {"complete", false}}, kTruncated},
        {"truncated and complete", {{"sessions", list}, {"truncated", true}, {"complete", true}}, kTruncated},
        {"incomplete", {{"sessions", list}, {"complete", false}}, kIncomplete},
        {"complete missing", {{"sessions", list}}, kIncomplete},
        {"complete not a bool", {{"sessions", list}, {"complete", "true"}}, kIncomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read("sessions", c.body);
        EXPECT_EQ(h.model.message(), c.message);
        EXPECT_EQ(h.readState("sessions"), "ready");
        EXPECT_EQ(h.model.readErrors().value("sessions").toString(), "");
        EXPECT_EQ(h.model.sessions(), list);
        EXPECT_EQ(h.model.sessionInfo(), c.body);
    }
}

TEST(AccountModelRequestTest, ClearSensitiveDuringEnrollmentStripsTheReply) {
    Harness h;
    ASSERT_TRUE(h.model.request("mfa.enroll", {{"current_password", "pw"}}));
    h.model.clearSensitive();
    h.reply(true, {{"otpauth_uri", "otpauth://totp/x"},
                   {"manual_entry_key", "KEY"},
                   {"recovery_codes", QJsonArray{"a"}},
                   {"issuer", "Zorvanta"}});
    EXPECT_EQ(h.model.result(), (QJsonObject{{"issuer", "Zorvanta"}}));
    EXPECT_TRUE(h.model.enrollment().isEmpty());
    EXPECT_TRUE(h.model.feedback().isEmpty());
    EXPECT_TRUE(h.model.recoveryCodes().isEmpty());
    EXPECT_EQ(h.model.message(), "Scan the QR code, then enter a code from your authenticator.");
}

TEST(AccountModelRequestTest, ClearSensitiveKeepsWhatItIsToldToKeep) {
    struct Case {
        const char* name;
        bool preserveCodes;
        bool preserveEnrollment;
        QJsonObject enrollment;
        bool enrollmentKept;
        bool confirmRepliesStripped;
    };
    const std::vector<Case> cases{
        {"defaults", false, false, {{"manual_entry_key", "KEY"}}, false, true},
        {"both kept", true, true, {{"manual_entry_key", "KEY"}}, true, false},
        {"enrollment without key", true, true, {{"otpauth_uri", "u"}}, false, true},
        {"enrollment with empty key", false, true, {{"manual_entry_key", ""}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.model.request("mfa.enroll", {}));
        h.reply(true, c.enrollment);
        ASSERT_TRUE(h.model.request("mfa.recovery", {}));
        h.reply(true, {{"recovery_codes", QJsonArray{"a", "b"}}});
        ASSERT_TRUE(h.model.request("mfa.confirm", {{"code", "1"}}));
        QSignalSpy cleared(&h.model, &AccountModel::cleared);
        h.model.clearSensitive(c.preserveCodes, c.preserveEnrollment);
        EXPECT_EQ(cleared.count(), 1);
        EXPECT_TRUE(h.model.result().isEmpty());
        EXPECT_EQ(h.model.enrollment().isEmpty(), !c.enrollmentKept);
        EXPECT_EQ(h.model.recoveryCodes().isEmpty(), !c.preserveCodes);
        h.reply(true, {{"recovery_codes", QJsonArray{"c"}}});
        EXPECT_EQ(h.model.result().contains("recovery_codes"), !c.confirmRepliesStripped);
    }
}

TEST(AccountModelRequestTest, ResetDuringARequestSuppressesCompletedAndIgnoresItsReply) {
    Harness h;
    h.read("profile", {{"username", "me"}});
    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("mfa.status");
    const QJsonObject inFlight = h.lastCommand();
    const int completionsBefore = h.completions.count();
    QSignalSpy resets(&h.model, &AccountModel::resetOccurred);
    h.model.reset();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_FALSE(h.model.busy());
    EXPECT_TRUE(h.model.profile().isEmpty());
    EXPECT_TRUE(h.model.readStates().isEmpty());

    h.model.applyReply({{"id", inFlight.value("id")}, {"ok", true}, {"body", QJsonObject{{"complete", true}}}});
    drain_events();
    EXPECT_EQ(h.completions.count(), completionsBefore);
    EXPECT_TRUE(h.model.sessionInfo().isEmpty());
    EXPECT_EQ(h.commands.count(), 2) << "the queued read went with the reset";
}

TEST(AccountModelRequestTest, ResetFromChangedHandlersStopsCommandAndCompleted) {
    Harness h;
    bool resetOnChange = true;
    QObject::connect(&h.model, &AccountModel::changed, &h.model, [&] {
        if (resetOnChange) {
            resetOnChange = false;
            h.model.reset();
        }
    });
    EXPECT_TRUE(h.model.request("profile"));
    EXPECT_EQ(h.commands.count(), 0) << "the request was reset before it could leave";
    EXPECT_FALSE(h.model.busy());

    ASSERT_TRUE(h.model.request("profile"));
    ASSERT_EQ(h.commands.count(), 1);
    resetOnChange = true;
    h.reply(true);
    EXPECT_EQ(h.completions.count(), 0);
}

TEST(AccountModelRequestTest, ResetInvalidatesAPostedQueuedRead) {
    Harness h;
    ASSERT_TRUE(h.model.request("sessions"));
    h.model.refresh("profile");
    h.reply(true, {{"complete", true}});
    h.model.reset();
    drain_events();
    EXPECT_EQ(h.commands.count(), 1);
}

// Waits on the real time-out of the model.
TEST(AccountModelTimeoutTest, TimedOutRequestFailsAndIgnoresTheLateReply) {
    struct Case {
        QString operation;
        bool read;
    };
    const std::vector<Case> cases{{"profile", true}, {"password", false}, {"policy", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation.toStdString());
        Harness h(kShortTimeoutMs);
        ASSERT_TRUE(h.model.request(c.operation, {}));
        const QJsonObject sent = h.lastCommand();
        ASSERT_TRUE(h.completions.wait(kWaitMs));
        EXPECT_EQ(h.completions.at(0).at(0).toString(), c.operation);
        EXPECT_FALSE(h.completions.at(0).at(1).toBool());
        EXPECT_FALSE(h.model.busy());
        EXPECT_EQ(h.model.message(), kTimedOut);
        if (c.read) {
            EXPECT_EQ(h.readState(c.operation), "error");
            EXPECT_EQ(h.model.readErrors().value(c.operation).toString(), kTimedOut);
        } else {
            EXPECT_EQ(h.model.feedback(),
                      (QJsonObject{{"operation", c.operation}, {"ok", false}, {"message", kTimedOut}}));
        }
        const int changesBefore = h.changes.count();
        h.model.applyReply({{"id", sent.value("id")}, {"ok", true}, {"body", QJsonObject{{"late", true}}}});
        EXPECT_EQ(h.changes.count(), changesBefore);
        EXPECT_TRUE(h.model.result().isEmpty());
        EXPECT_TRUE(h.model.policy().isEmpty());
        EXPECT_EQ(h.completions.count(), 1);
    }
}

TEST(AccountModelTimeoutTest, TimedOutSaveKeepsTheSettingsAndReadsThemAgain) {
    Harness h(kShortTimeoutMs);
    ASSERT_TRUE(h.model.request("settings"));
    h.reply(true, {{"settings", allSettings(false, true, false, false)}});
    ASSERT_TRUE(h.model.saveGlobalSetting("client_side_encryption_enabled", true));
    ASSERT_TRUE(h.completions.wait(kWaitMs));
    EXPECT_EQ(h.model.globalSettings(), allSettings(false, true, false, false));
    EXPECT_EQ(h.model.feedback().value("message").toString(), kTimedOut);
    drain_events();
    EXPECT_EQ(h.lastOperation(), "settings");
    EXPECT_EQ(h.readState("settings"), "loading");
}

// ---------------------------------------------------------------- action credentials

TEST(AccountModelCredentialTest, RequirementsFollowTheLastStatusReads) {
    const QJsonObject totpOff{{"totp_enabled", false}};
    const QJsonObject totpOnNoCodes{{"totp_enabled", true}, {"unused_recovery_code_count", 0}};
    const QJsonObject totpOnCodes{{"totp_enabled", true}, {"unused_recovery_code_count", 3}};
    const QJsonObject totpOnFractionalCodes{{"totp_enabled", true}, {"unused_recovery_code_count", 2.5}};
    const QStringList totp{"totp"};
    const QStringList totpAndCodes{"totp", "recovery_code"};
    struct Case {
        const char* name;
        std::optional<QJsonObject> security;  // a successful "mfa.status" read of this body
        QString operation;
        QJsonObject expected;
    };
    const std::vector<Case> cases{
        {"username before status", std::nullopt, "username", needs(true, false, false, false, {})},
        {"resend before status", std::nullopt, "verification.resend", needs(true, false, false, false, {})},
        {"confirm before status", std::nullopt, "mfa.confirm", needs(true, false, false, false, {})},
        {"email before status", std::nullopt, "email", needs(false, true, false, false, {})},
        {"password before status", std::nullopt, "password", needs(false, true, false, false, {})},
        {"enroll before status", std::nullopt, "mfa.enroll", needs(false, true, false, false, {})},
        {"recovery before status", std::nullopt, "mfa.recovery", needs(false, true, false, false, {})},
        {"disable before status", std::nullopt, "mfa.disable", needs(false, true, false, false, {})},
        {"revoke before status", std::nullopt, "sessions.revoke", needs(false, false, false, true, {"password"})},
        {"status without bool", QJsonObject{{"totp_enabled", "yes"}}, "password", needs(false, true, false, false, {})},
        {"email totp off", totpOff, "email", needs(true, true, false, false, {})},
        {"password totp off", totpOff, "password", needs(true, true, false, false, {})},
        {"enroll totp off", totpOff, "mfa.enroll", needs(true, true, false, false, {})},
        {"recovery totp off", totpOff, "mfa.recovery", needs(false, true, false, false, {})},
        {"disable totp off", totpOff, "mfa.disable", needs(false, true, false, false, {})},
        {"revoke totp off", totpOff, "sessions.revoke", needs(true, false, false, true, {"password"})},
        {"email totp on", totpOnNoCodes, "email", needs(true, false, true, false, totp)},
        {"password totp on", totpOnNoCodes, "password", needs(true, true, true, false, totp)},
        {"password totp on with codes", totpOnCodes, "password", needs(true, true, true, false, totpAndCodes)},
        {"codes count not whole", totpOnFractionalCodes, "password", needs(true, true, true, false, totp)},
        {"enroll totp on", totpOnNoCodes, "mfa.enroll", needs(false, true, false, false, {})},
        {"recovery totp on", totpOnCodes, "mfa.recovery", needs(true, true, true, false, totpAndCodes)},
        {"disable totp on", totpOnNoCodes, "mfa.disable", needs(true, true, true, false, totp)},
        {"revoke totp on", totpOnNoCodes, "sessions.revoke", needs(true, false, false, true, {"password", "totp"})},
        {"revoke totp on with codes", totpOnCodes, "sessions.revoke",
         needs(true, false, false, true, {"password", "totp", "recovery_code"})},
        {"unknown operation", totpOnCodes, "profile", needs(false, false, false, false, {})},
        {"save is not an action here", totpOnCodes, "settings.save", needs(false, false, false, false, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.security) {
            h.read("mfa.status", *c.security);
        }
        EXPECT_EQ(h.model.credentialRequirements(c.operation), c.expected);
    }
}

TEST(AccountModelCredentialTest, FailedStatusReadLeavesActionsNotReady) {
    Harness h;
    h.read("mfa.status", {{"totp_enabled", false}});
    ASSERT_TRUE(h.model.credentialRequirements("password").value("ready").toBool());
    ASSERT_TRUE(h.model.request("mfa.status"));
    EXPECT_FALSE(h.model.credentialRequirements("password").value("ready").toBool()) << "while it loads";
    h.reply(false, {}, QString("Down."));
    EXPECT_FALSE(h.model.credentialRequirements("password").value("ready").toBool());
}

TEST(AccountModelCredentialTest, DeletionRule) {
    constexpr std::int64_t kNow = 1800000000;
    const QJsonObject goodImpact{
        {"personal_vaults", 2}, {"owned_teams", 0}, {"owned_team_vaults", 1}, {"owned_team_members", 4}};
    const auto status = [&](const QJsonObject& request, const QJsonObject& impact, const QJsonArray& methods) {
        return QJsonObject{
            {"action", "close_account"}, {"request", request}, {"impact", impact}, {"credential_methods", methods}};
    };
    const QJsonArray allMethods{"password", "totp", "recovery_code"};
    const QJsonObject none{{"state", "none"}};
    const auto withImpact = [&](const char* key, const QJsonValue& value) {
        QJsonObject impact = goodImpact;
        impact.insert(key, value);
        return status(none, impact, allMethods);
    };
    struct Case {
        const char* name;
        std::optional<QJsonObject> body;
        bool ready;
        QStringList methods;
    };
    const std::vector<Case> cases{
        {"no status read", std::nullopt, false, {}},
        {"no pending request", status(none, goodImpact, allMethods), true, {"password", "totp", "recovery_code"}},
        {"methods in their order", status(none, goodImpact, QJsonArray{"totp", "password"}), true, {"totp", "password"}},
        {"other action", QJsonObject{{"action", "contact_support"}, {"request", none}, {"impact", goodImpact},
                                     {"credential_methods", allMethods}},
         false, {"password", "totp", "recovery_code"}},
        {"request missing", status({}, goodImpact, allMethods), false, {"password", "totp", "recovery_code"}},
        {"confirmation pending",
         status({{"state", "awaiting_confirmation"}, {"confirmation_expires_at", double(kNow + 60)}}, goodImpact,
                allMethods),
         false, {"password", "totp", "recovery_code"}},
        {"confirmation expires now",
         status({{"state", "awaiting_confirmation"}, {"confirmation_expires_at", double(kNow)}}, goodImpact,
                allMethods),
         true, {"password", "totp", "recovery_code"}},
        {"confirmation expired",
         status({{"state", "awaiting_confirmation"}, {"confirmation_expires_at", double(kNow - 1)}}, goodImpact,
                allMethods),
         true, {"password", "totp", "recovery_code"}},
        {"expiry zero", status({{"state", "awaiting_confirmation"}, {"confirmation_expires_at", 0}}, goodImpact,
                               allMethods),
         false, {"password", "totp", "recovery_code"}},
        {"expiry missing", status({{"state", "awaiting_confirmation"}}, goodImpact, allMethods), false,
         {"password", "totp", "recovery_code"}},
        {"expiry as text", status({{"state", "awaiting_confirmation"}, {"confirmation_expires_at", "1"}}, goodImpact,
                                  allMethods),
         false, {"password", "totp", "recovery_code"}},
        {"other state", status({{"state", "scheduled"}, {"confirmation_expires_at", 1}}, goodImpact, allMethods),
         false, {"password", "totp", "recovery_code"}},
        {"impact 1.5", withImpact("owned_teams", 1.5), false, {"password", "totp", "recovery_code"}},
        {"impact -1", withImpact("personal_vaults", -1), false, {"password", "totp", "recovery_code"}},
        {"impact 2^53", withImpact("owned_team_members", 9007199254740992.0), false,
         {"password", "totp", "recovery_code"}},
        {"impact 2^53 - 1", withImpact("owned_team_members", 9007199254740991.0), true,
         {"password", "totp", "recovery_code"}},
        {"impact as text", withImpact("owned_team_vaults", "1"), false, {"password", "totp", "recovery_code"}},
        {"impact missing a count", status(none, QJsonObject{{"personal_vaults", 0}}, allMethods), false,
         {"password", "totp", "recovery_code"}},
        {"unknown method", status(none, goodImpact, QJsonArray{"password", "webauthn"}), false, {"password"}},
        {"non-string method", status(none, goodImpact, QJsonArray{"password", 1}), false, {"password"}},
        {"no methods", status(none, goodImpact, QJsonArray{}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.model.set_clock([] { return kNow; });
        if (c.body) {
            h.read("deletion.status", *c.body);
        }
        EXPECT_EQ(h.model.credentialRequirements("deletion.request"), needs(c.ready, false, false, true, c.methods));
        EXPECT_EQ(h.model.actionRequirements().value("deletion.request").toObject(),
                  needs(c.ready, false, false, true, c.methods));
    }
}

TEST(AccountModelCredentialTest, ActionRequirementsListsEveryActionInOrder) {
    Harness h;
    h.read("mfa.status", {{"totp_enabled", true}});
    const QJsonObject all = h.model.actionRequirements();
    EXPECT_EQ(all.keys().size(), 10);
    for (const char* operation : {"username", "email", "password", "verification.resend", "mfa.enroll",
                                     "mfa.confirm", "mfa.recovery", "mfa.disable", "sessions.revoke",
                                     "deletion.request"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(all.value(QString::fromLatin1(operation)).toObject(), h.model.credentialRequirements(operation));
    }
}

TEST(AccountModelCredentialTest, SubmitActionAttachesTheCredentials) {
    const QJsonObject totpOff{{"totp_enabled", false}};
    const QJsonObject totpOn{{"totp_enabled", true}, {"unused_recovery_code_count", 1}};
    const QJsonObject smuggled{{"current_password", "evil"},
                               {"code", "000000"},
                               {"recovery_code", "x"},
                               {"credential", QJsonObject{{"type", "password"}, {"value", "evil"}}}};
    const auto with = [](QJsonObject base, const QJsonObject& extra) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            base.insert(it.key(), it.value());
        }
        return base;
    };
    struct Case {
        const char* name;
        QJsonObject security;
        QString operation;
        QJsonObject parameters;
        QString password;
        QString method;
        QString code;
        std::optional<QJsonObject> sent;  // nothing when refused
    };
    const std::vector<Case> cases{
        {"password of spaces unchanged", totpOff, "password", {{"new_password", "n"}}, "   ", "", "",
         QJsonObject{{"new_password", "n"}, {"current_password", "   "}}},
        {"empty password refused", totpOff, "password", {{"new_password", "n"}}, "", "", "", std::nullopt},
        {"password and trimmed totp", totpOn, "password", {{"new_password", "n"}}, "pw", "totp", " 123456\t",
         QJsonObject{{"new_password", "n"}, {"current_password", "pw"}, {"code", "123456"}}},
        {"recovery code under its own key", totpOn, "password", {}, "pw", "recovery_code", " abcd-efgh ",
         QJsonObject{{"current_password", "pw"}, {"recovery_code", "abcd-efgh"}}},
        {"code of spaces refused", totpOn, "password", {}, "pw", "totp", "   ", std::nullopt},
        {"method not offered", totpOn, "password", {}, "pw", "sms", "123456", std::nullopt},
        {"email with code only", totpOn, "email", {{"email", "a@b.example"}}, "", "totp", "123456",
         QJsonObject{{"email", "a@b.example"}, {"code", "123456"}}},
        {"caller credential keys dropped", totpOff, "email", with({{"email", "a@b.example"}}, smuggled), "pw", "",
         "", QJsonObject{{"email", "a@b.example"}, {"current_password", "pw"}}},
        {"confirm sends its code", totpOff, "mfa.confirm", {{"code", "654321"}}, "", "", "",
         QJsonObject{{"code", "654321"}}},
        {"confirm drops other credentials", totpOff, "mfa.confirm",
         {{"code", "654321"}, {"current_password", "x"}}, "pw", "totp", "1", QJsonObject{{"code", "654321"}}},
        {"enroll refused while totp on", totpOn, "mfa.enroll", {}, "pw", "", "", std::nullopt},
        {"revoke with password", totpOn, "sessions.revoke", with({{"session_id", "s1"}}, smuggled), "  pw ",
         "password", "ignored",
         QJsonObject{{"session_id", "s1"}, {"credential", QJsonObject{{"type", "password"}, {"value", "  pw "}}}}},
        {"revoke with totp alone", totpOn, "sessions.revoke", {{"session_id", "s1"}}, "", "totp", " 111222 ",
         QJsonObject{{"session_id", "s1"}, {"credential", QJsonObject{{"type", "totp"}, {"value", "111222"}}}}},
        {"revoke with recovery code alone", totpOn, "sessions.revoke", {}, "", "recovery_code", "r-1",
         QJsonObject{{"credential", QJsonObject{{"type", "recovery_code"}, {"value", "r-1"}}}}},
        {"revoke totp while totp off", totpOff, "sessions.revoke", {}, "pw", "totp", "111222", std::nullopt},
        {"revoke with empty password", totpOff, "sessions.revoke", {}, "", "password", "", std::nullopt},
        {"revoke without method", totpOff, "sessions.revoke", {}, "pw", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read("mfa.status", c.security);
        const int commandsBefore = h.commands.count();
        const int changesBefore = h.changes.count();
        const bool started = h.model.submitAction(c.operation, c.parameters, c.password, c.method, c.code);
        EXPECT_EQ(started, c.sent.has_value());
        if (c.sent) {
            ASSERT_EQ(h.commands.count(), commandsBefore + 1);
            EXPECT_EQ(h.lastOperation(), c.operation);
            EXPECT_EQ(h.lastCommand().value("parameters").toObject(), *c.sent);
        } else {
            EXPECT_EQ(h.commands.count(), commandsBefore);
            EXPECT_EQ(h.changes.count(), changesBefore);
        }
    }
}

TEST(AccountModelCredentialTest, SubmitActionRefusedWhileBusyAndForTypedDeletion) {
    Harness h;
    h.read("mfa.status", {{"totp_enabled", false}});
    ASSERT_TRUE(h.model.request("profile"));
    EXPECT_FALSE(h.model.submitAction("username", {{"username", "x"}}, "", "", ""));
    h.reply(true);

    h.read("deletion.status", {{"action", "close_account"},
                               {"request", QJsonObject{{"state", "none"}}},
                               {"impact", QJsonObject{{"personal_vaults", 0},
                                                      {"owned_teams", 0},
                                                      {"owned_team_vaults", 0},
                                                      {"owned_team_members", 0}}},
                               {"credential_methods", QJsonArray{"recovery_code"}}});
    EXPECT_FALSE(h.model.submitAction("deletion.request", {}, "pw", "password", ""));
    ASSERT_TRUE(h.model.submitAction("deletion.request", {{"reason", "moving on"}}, "pw", "recovery_code", " r-2 "));
    EXPECT_EQ(h.lastCommand().value("parameters").toObject(),
              (QJsonObject{{"reason", "moving on"},
                           {"credential", QJsonObject{{"type", "recovery_code"}, {"value", "r-2"}}}}));
}

// ---------------------------------------------------------------- global settings

TEST(AccountModelSettingsTest, DisabledReasons) {
    const QString unavailable = "This setting is unavailable.";
    const QString needsResumable = "Enable resumable transfers first.";
    const QString needsDetailed = "Enable detailed transfer tracking first.";
    struct Case {
        const char* name;
        std::optional<QJsonObject> settings;
        QString key;
        QString reason;
    };
    const std::vector<Case> cases{
        {"before any read", std::nullopt, "resumable_transfers_enabled", unavailable},
        {"unknown key", allSettings(true, true, true, true), "telemetry_enabled", unavailable},
        {"encryption always free", allSettings(false, false, false, false), "client_side_encryption_enabled", ""},
        {"resumable always free", allSettings(false, false, false, false), "resumable_transfers_enabled", ""},
        {"detailed on without resumable may go off", allSettings(false, false, true, false),
         "detailed_transfer_tracking_enabled", ""},
        {"detailed off needs resumable", allSettings(false, false, false, false),
         "detailed_transfer_tracking_enabled", needsResumable},
        {"detailed off with resumable", allSettings(false, true, false, false), "detailed_transfer_tracking_enabled",
         ""},
        {"names need detailed even when on", allSettings(false, true, false, true), "store_file_names_enabled",
         needsDetailed},
        {"names need detailed when off", allSettings(false, true, false, false), "store_file_names_enabled",
         needsDetailed},
        {"names with detailed", allSettings(false, true, true, false), "store_file_names_enabled", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.settings) {
            h.read("settings", {{"settings", *c.settings}});
        }
        EXPECT_EQ(h.model.globalSettingDisabledReason(c.key), c.reason);
    }
}

TEST(AccountModelSettingsTest, SaveChecksRefuseWithoutSending) {
    const QJsonObject settings = allSettings(false, false, false, false);
    struct Case {
        const char* name;
        bool readFirst;
        QJsonObject parameters;
    };
    const std::vector<Case> cases{
        {"settings not read", false, {{"resumable_transfers_enabled", true}}},
        {"no entry", true, {}},
        {"two entries", true, {{"resumable_transfers_enabled", true}, {"client_side_encryption_enabled", true}}},
        {"value not a bool", true, {{"resumable_transfers_enabled", 1}}},
        {"unknown key", true, {{"telemetry_enabled", true}}},
        {"disabled setting", true, {{"store_file_names_enabled", true}}},
        {"unchanged value", true, {{"resumable_transfers_enabled", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.readFirst) {
            h.read("settings", {{"settings", settings}});
        }
        const int commandsBefore = h.commands.count();
        const int changesBefore = h.changes.count();
        EXPECT_FALSE(h.model.request("settings.save", c.parameters));
        if (c.parameters.size() == 1 && c.parameters.begin().value().isBool()) {
            EXPECT_FALSE(h.model.saveGlobalSetting(c.parameters.begin().key(), c.parameters.begin().value().toBool()));
        }
        EXPECT_EQ(h.commands.count(), commandsBefore);
        EXPECT_EQ(h.changes.count(), changesBefore);
        EXPECT_FALSE(h.model.busy());
    }
}

TEST(AccountModelSettingsTest, SuccessfulSaveShowsTheValueThenReadsAgain) {
    Harness h;
    h.read("settings", {{"settings", allSettings(false, true, false, false)}});
    ASSERT_TRUE(h.model.saveGlobalSetting("detailed_transfer_tracking_enabled", true));
    EXPECT_EQ(h.lastOperation(), "settings.save");
    EXPECT_EQ(h.lastCommand().value("parameters").toObject(),
              (QJsonObject{{"detailed_transfer_tracking_enabled", true}}));
    EXPECT_EQ(h.readState("settings"), "ready") << "a save alone leaves the read state";

    h.reply(true, {{"ok", true}});
    EXPECT_EQ(h.model.globalSettings(), allSettings(false, true, true, false));
    EXPECT_EQ(h.model.message(), "Global settings saved.");
    EXPECT_EQ(h.model.feedback(),
              (QJsonObject{{"operation", "settings.save"}, {"ok", true}, {"message", "Global settings saved."}}));
    EXPECT_EQ(h.readState("settings"), "error");
    EXPECT_EQ(h.model.readErrors().value("settings").toString(), "");
    EXPECT_FALSE(h.model.saveGlobalSetting("store_file_names_enabled", true)) << "not ready until re-read";

    drain_events();
    EXPECT_EQ(h.lastOperation(), "settings");
    EXPECT_EQ(h.readState("settings"), "loading");
    EXPECT_FALSE(h.model.saveGlobalSetting("store_file_names_enabled", true));
    EXPECT_EQ(h.lastOperation(), "settings");

    h.reply(true, {{"settings", allSettings(false, true, true, false)}});
    EXPECT_EQ(h.readState("settings"), "ready");
    EXPECT_TRUE(h.model.saveGlobalSetting("store_file_names_enabled", true));
}

TEST(AccountModelSettingsTest, RefusedSaveKeepsTheSettingsAndReadsAgain) {
    const QString moving = "Account settings cannot be changed while your account is moving regions.";
    Harness h;
    h.read("settings", {{"settings", allSettings(false, true, true, false)}});
    ASSERT_TRUE(h.model.saveGlobalSetting("resumable_transfers_enabled", false));
    h.reply(false, {}, moving);
    EXPECT_EQ(h.model.globalSettings(), allSettings(false, true, true, false));
    EXPECT_EQ(h.model.feedback(),
              (QJsonObject{{"operation", "settings.save"}, {"ok", false}, {"message", moving}}));
    drain_events();
    EXPECT_EQ(h.lastOperation(), "settings");
    h.reply(true, {{"settings", allSettings(false, true, true, false)}});
    EXPECT_EQ(h.readState("settings"), "ready");
}

TEST(AccountModelSettingsTest, ReReadAfterSaveRunsBeforeAQueuedRead) {
    Harness h;
    h.read("profile", {{"username", "me"}});
    h.read("settings", {{"settings", allSettings(false, false, false, false)}});
    ASSERT_TRUE(h.model.saveGlobalSetting("client_side_encryption_enabled", true));
    h.model.refresh("profile");
    h.reply(true);
    drain_events();
    EXPECT_EQ(h.lastOperation(), "settings");
    EXPECT_EQ(h.readState("profile"), "loading") << "the queued read stays queued";
    h.reply(true, {{"settings", allSettings(true, false, false, false)}});
    drain_events();
    EXPECT_EQ(h.lastOperation(), "profile");
}

TEST(AccountModelSettingsTest, QueuedSettingsReadMergesWithTheReReadAfterSave) {
    Harness h;
    h.read("settings", {{"settings", allSettings(false, false, false, false)}});
    ASSERT_TRUE(h.model.saveGlobalSetting("client_side_encryption_enabled", true));
    h.model.refresh("settings");
    EXPECT_EQ(h.readState("settings"), "loading");
    h.reply(true);
    drain_events();
    EXPECT_EQ(h.lastOperation(), "settings");
    h.reply(true, {{"settings", allSettings(true, false, false, false)}});
    drain_events();
    EXPECT_EQ(h.commands.count(), 3) << "one settings read after the save, not two";
    EXPECT_EQ(h.readState("settings"), "ready");
}

TEST(AccountModelSettingsTest, SettingsBodyMustHoldFourBools) {
    struct Case {
        const char* name;
        QJsonObject body;
        std::optional<QString> error;
        QString message;
    };
    QJsonObject missing = allSettings(true, true, true, true);
    missing.remove("store_file_names_enabled");
    QJsonObject notBool = allSettings(true, true, true, true);
    notBool.insert("resumable_transfers_enabled", "true");
    const std::vector<Case> cases{
        {"key missing with text", {{"settings", missing}}, QString("Settings unreadable."), "Settings unreadable."},
        {"key missing", {{"settings", missing}}, std::nullopt, kFailed},
        {"value not a bool", {{"settings", notBool}}, std::nullopt, kFailed},
        {"settings not an object", {{"settings", QJsonArray{}}}, std::nullopt, kFailed},
        {"empty body", {}, std::nullopt, kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.read("settings", {{"settings", allSettings(false, true, false, false)}});
        ASSERT_TRUE(h.model.request("settings"));
        QJsonObject answer{{"id", h.lastCommand().value("id")}, {"ok", true}, {"body", c.body}};
        if (c.error) {
            answer.insert("error", *c.error);
        }
        h.model.applyReply(answer);
        EXPECT_EQ(h.model.globalSettings(), allSettings(false, true, false, false));
        EXPECT_EQ(h.readState("settings"), "error");
        EXPECT_EQ(h.model.readErrors().value("settings").toString(), c.message);
        EXPECT_EQ(h.model.message(), c.message);
        EXPECT_FALSE(h.completions.last().at(1).toBool());
    }
}

TEST(AccountModelSettingsTest, ValidReadKeepsJustTheFourKeysAndResetEmptiesThem) {
    Harness h;
    QJsonObject extra = allSettings(true, false, false, true);
    extra.insert("beta_feature", true);
    h.read("settings", {{"settings", extra}});
    EXPECT_EQ(h.model.globalSettings(), allSettings(true, false, false, true));
    h.model.reset();
    EXPECT_TRUE(h.model.globalSettings().isEmpty());
    EXPECT_FALSE(h.model.saveGlobalSetting("client_side_encryption_enabled", false));
}

} // namespace
