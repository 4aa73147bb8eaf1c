#include "native_client/account_client.h"

#include "service/qt_test_printers.h"
#include "service/session_service_fixture.h"
#include "service/totp.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <vector>

using namespace zorvan::native;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::SessionServiceFixture;
using zorvan::test_support::json_reply;

namespace {

class AccountClientTest : public SessionServiceFixture {
protected:
    std::unique_ptr<NativeClientHttpConfig> config(const QString& cookie) {
        NativeClientConfig base;
        base.base_url = service.base_url();
        base.session_cookie = cookie;
        base.timeout_ms = kAccountCommandTimeoutMs;
        base.on_session_cookie_changed = [this](const QString& rotated) { rotations.append(rotated); };
        return std::make_unique<NativeClientHttpConfig>(base);
    }

    QStringList rotations;
};

QStringList form_keys(const QByteArray& body) {
    QStringList keys;
    for (const QByteArray& pair : body.split('&')) {
        keys.append(QString::fromLatin1(pair.left(pair.indexOf('='))));
    }
    return keys;
}

} // namespace

TEST_F(AccountClientTest, EveryOperationArrivesAsTheServiceExpects) {
    struct Case {
        const char* operation;
        QJsonObject parameters;
        const char* method;
        const char* path;
        const char* body_kind;  // "none", "form" or "json"
        QStringList body_keys;  // in the order sent
    };
    const std::vector<Case> cases = {
        {"settings.values", {}, "GET", "/api/v1/get-user-account-settings", "none", {}},
        {"settings.save", {{"store_file_names_enabled", true}}, "POST", "/api/v1/save-user-account-settings", "json",
         {"store_file_names_enabled"}},
        {"profile", {}, "GET", "/api/v1/account/profile", "none", {}},
        {"username", {{"username", "ann2"}}, "POST", "/api/v1/update-username", "form", {"username"}},
        {"email", {{"email", "new@example.com"}, {"confirm", true}}, "POST", "/api/v1/update-email", "form",
         {"confirm", "email", "return_to"}},
        {"password", {{"new_password", "n e w"}, {"current_password", "correct horse"}}, "POST",
         "/api/v1/update-password", "form", {"current_password", "new_password"}},
        {"verification.resend", {}, "POST", "/api/v1/resend-verification-email", "json", {"return_to"}},
        {"mfa.status", {}, "GET", "/api/v1/mfa/status", "none", {}},
        {"mfa.enroll", {}, "POST", "/api/v1/mfa/totp/enroll/start", "json", {}},
        {"mfa.confirm", {{"code", "123456"}}, "POST", "/api/v1/mfa/totp/enroll/confirm", "json", {"code"}},
        {"mfa.recovery", {}, "POST", "/api/v1/mfa/recovery-codes/regenerate", "json", {}},
        {"mfa.disable", {{"code", "123456"}}, "POST", "/api/v1/mfa/disable", "json", {"code"}},
        {"sessions", {}, "GET", "/api/v1/account/sessions", "none", {}},
        {"sessions.revoke", {{"session_id", "abc"}}, "POST", "/api/v1/account/sessions/revoke", "json", {"session_id"}},
        {"deletion.status", {}, "GET", "/api/v1/account-deletion/status", "none", {}},
        {"deletion.request", {{"reason", "moving"}}, "POST", "/api/v1/account-deletion/request", "json",
         {"native_flow", "reason"}},
        {"deletion.confirm", {}, "POST", "/api/v1/account-deletion/confirm", "json", {"native_flow"}},
        {"policy", {}, "GET", "/api/v1/native-account-policy", "none", {}},
    };
    const QString cookie = signed_in_cookie("ann");
    auto account = config(cookie);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        execute_account_command(*account, c.operation, c.parameters);
        const QList<RecordedRequest> sent = service.requests_to(c.path);
        ASSERT_FALSE(sent.isEmpty());
        const RecordedRequest& request = sent.last();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Cookie"), "zv_sid=" + cookie.toUtf8());
        const QByteArray kind = c.body_kind;
        if (kind == "none") {
            EXPECT_TRUE(request.body.isEmpty());
        } else if (kind == "form") {
            EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(form_keys(request.body), c.body_keys);
        } else {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(QJsonDocument::fromJson(request.body).object().keys(), c.body_keys);
        }
    }
    const RecordedRequest email = service.requests_to("/api/v1/update-email").last();
    EXPECT_EQ(email.body, "confirm=true&email=new%40example.com&return_to=%2Fmobile%2Fauth%2Fcomplete");
    EXPECT_EQ(service.requests_to("/api/v1/update-password").last().body,
              "current_password=correct%20horse&new_password=n%20e%20w");
    EXPECT_EQ(service.requests_to("/api/v1/account-deletion/status").last().query.queryItemValue("native_flow"), "true");
    EXPECT_TRUE(QJsonDocument::fromJson(service.requests_to("/api/v1/account-deletion/confirm").last().body)
                    .object()
                    .value("native_flow")
                    .toBool());
}

TEST_F(AccountClientTest, RefusesBeforeAnyRequest) {
    struct Case {
        const char* name;
        QUrl base;
        QString operation;
        QString cookie;
        QString code;
    };
    const std::vector<Case> cases = {
        {"operation in other letter case", {}, "Profile", "c", "invalid_account_operation"},
        {"operation not in the table", {}, "settings.delete", "c", "invalid_account_operation"},
        {"http to another host", QUrl("http://api.zorvanta.example"), "profile", "c", "invalid_account_operation"},
        {"user info", QUrl("https://me@api.zorvanta.example"), "profile", "c", "invalid_account_operation"},
        {"other scheme", QUrl("ftp://api.zorvanta.example"), "profile", "c", "invalid_account_operation"},
        {"no host", QUrl("https:///path"), "profile", "c", "invalid_account_operation"},
        {"profile without a cookie", {}, "profile", "", "signed_out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = service.requests().size();
        auto account = config(c.cookie);
        if (!c.base.isEmpty()) {
            account->base_url = c.base;
        }
        const NativeAccountResult result = execute_account_command(*account, c.operation, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, 0);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.message, c.code == "signed_out" ? "Sign in to manage your account."
                                                         : "Account operation is unavailable.");
        EXPECT_EQ(service.requests().size(), before);
    }
    const NativeAccountResult policy = execute_account_command(*config(QString()), "policy", {});
    EXPECT_TRUE(policy.ok);
    EXPECT_FALSE(service.requests_to("/api/v1/native-account-policy").last().has_header("Cookie"));
}

TEST(AccountBaseUrl, HttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://api.zorvanta.example", true}, {"http://localhost:8080", true},  {"http://127.0.0.1:8080", true},
        {"http://127.8.9.10", true},            {"http://[::1]:80", true},        {"http://10.0.0.1", false},
        {"http://localhost.example", false},    {"wss://api.zorvanta.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_allowed_account_base_url(QUrl(c.url)), c.allowed);
    }
}

TEST_F(AccountClientTest, SettingsChecks) {
    auto account = config(signed_in_cookie("ann"));
    struct Case {
        const char* name;
        QJsonObject change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty change", {}, "Choose a setting to change."},
        {"not a boolean", {{"store_file_names_enabled", "yes"}}, "The settings change is invalid."},
        {"fifth key", {{"store_file_names_enabled", true}, {"dark_mode", true}}, "The settings change is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = service.requests().size();
        const NativeAccountResult result = execute_account_command(*account, "settings.save", c.change);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.error_code.isEmpty());
        EXPECT_EQ(service.requests().size(), before);
    }
    NativeAccountResult saved =
        execute_account_command(*account, "settings.save", {{"client_side_encryption_enabled", true}});
    EXPECT_TRUE(saved.ok);
    const NativeAccountResult read = execute_account_command(*account, "settings", {});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.body.keys(), QStringList{"settings"});
    EXPECT_TRUE(read.body.value("settings").toObject().value("client_side_encryption_enabled").toBool());

    service.set_fault("/api/v1/get-user-account-settings",
                      Fault{0, false, json_reply(200, {{"client_side_encryption_enabled", true}})});
    const NativeAccountResult invalid = execute_account_command(*account, "settings", {});
    EXPECT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.http_status, 0);
    EXPECT_EQ(invalid.message, "The server returned invalid account settings. Try again.");
}

TEST_F(AccountClientTest, FailureSentencesNeverShowTheServicesMessage) {
    auto account = config(signed_in_cookie("ann"));
    struct Case {
        const char* name;
        const char* operation;
        const char* path;
        CannedReply reply;
        const char* code;
        const char* message;
    };
    const QJsonObject body{{"error", "moving"}, {"message", "Internal detail from the service"}};
    const std::vector<Case> cases = {
        {"409 to settings.save", "settings.save", "/api/v1/save-user-account-settings", json_reply(409, body), "moving",
         "Account settings cannot be changed while your account is moving regions."},
        {"409 elsewhere", "profile", "/api/v1/account/profile", json_reply(409, body), "moving",
         "The account request could not be completed. Try again."},
        {"401", "profile", "/api/v1/account/profile", json_reply(401, body), "moving",
         "Your credentials were not accepted."},
        {"429", "sessions", "/api/v1/account/sessions", json_reply(429, body), "moving",
         "Please wait before trying again."},
        {"500 without a code", "sessions", "/api/v1/account/sessions", CannedReply{500, "text/plain", "oops", {}},
         "account_request_failed", "The account request could not be completed. Try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_fault(c.path, Fault{0, false, c.reply});
        const NativeAccountResult result =
            execute_account_command(*account, c.operation, {{"store_file_names_enabled", true}});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, c.reply.status);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_EQ(result.message, c.message);
        service.clear_faults();
    }
}

TEST_F(AccountClientTest, ReplyLargerThanTwoMebibytesIsCutOff) {
    auto account = config(signed_in_cookie("ann"));
    const QByteArray padding(static_cast<int>(kAccountReplyLimitBytes), 'x');
    service.set_fault("/api/v1/account/profile",
                      Fault{0, false, json_reply(200, {{"padding", QString::fromLatin1(padding)}})});
    const NativeAccountResult result = execute_account_command(*account, "profile", {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code, "account_request_failed");
    EXPECT_EQ(result.message, "The account request could not be completed. Try again.");

    service.set_fault("/api/v1/account/profile",
                      Fault{0, false, json_reply(200, {{"padding", QString::fromLatin1(padding.left(2000000))}})});
    EXPECT_TRUE(execute_account_command(*account, "profile", {}).ok);
}

TEST_F(AccountClientTest, RotatedCookieIsAdoptedOncePerNewValue) {
    auto account = config(signed_in_cookie("ann"));
    service.sessions().rotate_cookie_on_next_reply();
    ASSERT_TRUE(execute_account_command(*account, "profile", {}).ok);
    ASSERT_EQ(rotations.size(), 1);
    EXPECT_EQ(account->session_cookie, rotations.first());
    EXPECT_TRUE(execute_account_command(*account, "profile", {}).ok);
    EXPECT_EQ(rotations.size(), 1);

    service.set_fault("/api/v1/account/sessions",
                      Fault{0, false, CannedReply{500, "text/plain", "", {{"Set-Cookie", "zv_sid=after-failure"}}}});
    EXPECT_FALSE(execute_account_command(*account, "sessions", {}).ok);
    EXPECT_EQ(account->session_cookie, "after-failure");
    EXPECT_FALSE(execute_account_command(*account, "sessions", {}).ok);
    EXPECT_EQ(rotations, QStringList({rotations.first(), "after-failure"}));
}

TEST_F(AccountClientTest, TwoFactorEnrolmentRoundTrip) {
    auto account = config(signed_in_cookie("ann"));
    const NativeAccountResult started = execute_account_command(*account, "mfa.enroll", {});
    ASSERT_TRUE(started.ok);
    EXPECT_FALSE(started.body.value("secret").toString().isEmpty());
    const QByteArray secret = service.sessions().account("ann")->settings.value("pending_totp_secret").toString().toLatin1();
    const QString code = zorvan::test_support::totp_code(QByteArray::fromHex(secret), now_seconds.load());
    const NativeAccountResult confirmed = execute_account_command(*account, "mfa.confirm", {{"code", code}});
    ASSERT_TRUE(confirmed.ok);
    EXPECT_EQ(confirmed.body.value("recovery_codes").toArray().size(), 8);
    EXPECT_TRUE(execute_account_command(*account, "mfa.status", {}).body.value("totp_enabled").toBool());
}
