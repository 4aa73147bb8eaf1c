// Endpoints of a signed-in account: validation ("/api/v1/me", "/api/v1/native-session"), the
// two-factor status, and the account management paths (settings, profile, name, e-mail,
// password, second factor, sessions, deletion, policy).

#include "service/session_state.h"
#include "service/totp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace zorvan::test_support {

namespace {

using State = std::shared_ptr<SessionServiceState>;

const QStringList kSettingKeys = {"client_side_encryption_enabled", "resumable_transfers_enabled",
                                  "detailed_transfer_tracking_enabled", "store_file_names_enabled"};

CannedReply error_reply(int status, const QString& code, const QString& message) {
    return json_reply(status, {{"error", code}, {"message", message}});
}

QJsonObject settings_of(const StandInAccount& account) {
    QJsonObject settings{{"client_side_encryption_enabled", false}, {"resumable_transfers_enabled", true},
                         {"detailed_transfer_tracking_enabled", true}, {"store_file_names_enabled", false}};
    for (const QString& key : kSettingKeys) {
        if (account.settings.value(key).isBool()) {
            settings.insert(key, account.settings.value(key));
        }
    }
    return settings;
}

QJsonObject profile_of(const StandInAccount& account) {
    return {{"username", account.username}, {"email", account.email}, {"email_verified", account.email_verified},
            {"global_account_guid", account.global_account_guid}, {"totp_enabled", !account.totp_secret.isEmpty()}};
}

QByteArray random_bytes(int count) {
    QByteArray bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

QStringList new_recovery_codes() {
    QStringList codes;
    for (int i = 0; i < 8; ++i) {
        codes.append(QString::fromLatin1(random_bytes(5).toHex()));
    }
    return codes;
}

// A signed-in route that reads the request body as JSON or as a form.
void add_signed_in(ServiceRoutes& routes, const State& state, const QByteArray& method, const QString& path,
                   std::function<CannedReply(const RecordedRequest&, SessionServiceState&, StandInAccount&,
                                             StandInSession&)> answer) {
    routes.add(method, path, [state, answer](const RecordedRequest& request, ServiceState&) {
        return with_session(request, *state, [&](StandInAccount& account, StandInSession& session) {
            return answer(request, *state, account, session);
        });
    });
}

QJsonObject json_of(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

void install_account_endpoints(ServiceRoutes& routes, const State& state) {
    add_signed_in(routes, state, "GET", "/api/v1/me",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession& session) {
                      return json_reply(200, account_reply(account, session));
                  });
    add_signed_in(routes, state, "GET", "/api/v1/native-session",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession& session) {
                      if (!account.email_verified) {
                          return json_reply(401, {{"error", "email_verification_required"},
                                                  {"email_verification_required", true},
                                                  {"message", "Verify your email address to continue."}});
                      }
                      return json_reply(200, account_reply(account, session));
                  });
    add_signed_in(routes, state, "GET", "/api/v1/mfa/status",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      return json_reply(200, {{"totp_enabled", !account.totp_secret.isEmpty()},
                                              {"recovery_codes_remaining", account.recovery_codes.size()},
                                              {"unused_recovery_code_count", account.recovery_codes.size()}});
                  });
    add_signed_in(routes, state, "GET", "/api/v1/get-user-account-settings",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      return json_reply(200, settings_of(account));
                  });
    add_signed_in(routes, state, "POST", "/api/v1/save-user-account-settings",
                  [](const RecordedRequest& request, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      // A test sets "settings_locked" to stand for an account that is moving regions.
                      if (account.settings.value("settings_locked").toBool()) {
                          return error_reply(409, "account_moving", "The account is moving regions.");
                      }
                      const QJsonObject change = json_of(request);
                      for (auto it = change.begin(); it != change.end(); ++it) {
                          if (!kSettingKeys.contains(it.key()) || !it.value().isBool()) {
                              return error_reply(400, "invalid_settings", "Unknown setting.");
                          }
                          account.settings.insert(it.key(), it.value());
                      }
                      return json_reply(200, settings_of(account));
                  });
    add_signed_in(routes, state, "GET", "/api/v1/account/profile",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      return json_reply(200, profile_of(account));
                  });
    add_signed_in(routes, state, "POST", "/api/v1/update-username",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount& account,
                     StandInSession& session) {
                      const QString name = form_fields(request.body).value("username").toString().trimmed();
                      if (name.isEmpty() || (service.find_account(name) != nullptr && name.toLower() != account.username.toLower())) {
                          return error_reply(409, "username_taken", "That user name is taken.");
                      }
                      StandInAccount moved = account;
                      const QString old_key = account.username.toLower();
                      moved.username = name;
                      service.accounts.remove(old_key);
                      service.accounts.insert(name.toLower(), moved);
                      for (StandInSession& other : service.sessions) {
                          if (other.username == old_key) {
                              other.username = name.toLower();
                          }
                      }
                      session.username = name.toLower();
                      return json_reply(200, profile_of(moved));
                  });
    add_signed_in(routes, state, "POST", "/api/v1/update-email",
                  [](const RecordedRequest& request, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      const QJsonObject form = form_fields(request.body);
                      const QString email = form.value("email").toString().trimmed();
                      if (!email.contains(QLatin1Char('@'))) {
                          return error_reply(400, "invalid_email", "Enter a valid email address.");
                      }
                      account.email = email;
                      account.email_verified = false;
                      return json_reply(200, profile_of(account));
                  });
    add_signed_in(routes, state, "POST", "/api/v1/update-password",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount& account,
                     StandInSession&) {
                      const QJsonObject form = form_fields(request.body);
                      if (form.value("current_password").toString() != account.password) {
                          return error_reply(401, "invalid_credentials", "The current password is wrong.");
                      }
                      if (!account.totp_secret.isEmpty() &&
                          !totp_accepts(account.totp_secret, form.value("code").toString(), service.now())) {
                          return error_reply(401, "mfa_required", "Enter a code from your authenticator.");
                      }
                      account.password = form.value("new_password").toString();
                      return json_reply(200, {{"ok", true}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/resend-verification-email",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      if (account.email_verified) {
                          return error_reply(409, "already_verified", "The email address is already verified.");
                      }
                      return json_reply(200, {{"sent", true}, {"email", account.email}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/mfa/totp/enroll/start",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      // The secret is held until the confirmation proves the app has it.
                      const QByteArray secret = random_bytes(20);
                      account.settings.insert("pending_totp_secret", QString::fromLatin1(secret.toHex()));
                      const QString key = base32_encode(secret);
                      const QString uri = QStringLiteral("otpauth://totp/Zorvanta:%1?secret=%2").arg(account.username, key);
                      return json_reply(200, {{"secret", key},
                                              {"manual_entry_key", key},
                                              {"otpauth_url", uri},
                                              {"otpauth_uri", uri}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/mfa/totp/enroll/confirm",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount& account,
                     StandInSession&) {
                      const QByteArray secret =
                          QByteArray::fromHex(account.settings.value("pending_totp_secret").toString().toLatin1());
                      if (secret.isEmpty() || !totp_accepts(secret, json_of(request).value("code").toString(), service.now())) {
                          return error_reply(400, "invalid_code", "The code was not accepted.");
                      }
                      account.settings.remove("pending_totp_secret");
                      account.totp_secret = secret;
                      account.recovery_codes = new_recovery_codes();
                      return json_reply(200, {{"totp_enabled", true},
                                              {"recovery_codes", QJsonArray::fromStringList(account.recovery_codes)}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/mfa/recovery-codes/regenerate",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      if (account.totp_secret.isEmpty()) {
                          return error_reply(409, "mfa_not_enabled", "Two-factor authentication is off.");
                      }
                      account.recovery_codes = new_recovery_codes();
                      return json_reply(200, {{"recovery_codes", QJsonArray::fromStringList(account.recovery_codes)}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/mfa/disable",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount& account,
                     StandInSession&) {
                      if (!totp_accepts(account.totp_secret, json_of(request).value("code").toString(), service.now())) {
                          return error_reply(400, "invalid_code", "The code was not accepted.");
                      }
                      account.totp_secret.clear();
                      account.recovery_codes.clear();
                      return json_reply(200, {{"totp_enabled", false}});
                  });
    add_signed_in(routes, state, "GET", "/api/v1/account/sessions",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount& account,
                     StandInSession&) {
                      QJsonArray list;
                      const QString own = request_session_cookie(request);
                      for (auto it = service.sessions.cbegin(); it != service.sessions.cend(); ++it) {
                          if (it->username == account.username.toLower()) {
                              list.append(QJsonObject{{"session_id", it.key().left(8)}, {"current", it.key() == own},
                                                      {"persistent", it->persistent}});
                          }
                      }
                      return json_reply(200, {{"sessions", list}, {"truncated", false}, {"complete", true}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/account/sessions/revoke",
                  [](const RecordedRequest& request, SessionServiceState& service, StandInAccount&, StandInSession&) {
                      const QString id = json_of(request).value("session_id").toString();
                      const QString own = request_session_cookie(request);
                      for (auto it = service.sessions.begin(); it != service.sessions.end(); ++it) {
                          if (!id.isEmpty() && it.key().startsWith(id)) {
                              const bool current = it.key() == own;
                              service.sessions.erase(it);
                              return json_reply(200, {{"revoked", true}, {"current", current}});
                          }
                      }
                      return error_reply(404, "not_found", "No such session.");
                  });
    add_signed_in(routes, state, "GET", "/api/v1/account-deletion/status",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      return json_reply(200, {{"status", account.settings.value("deletion_status").toString("none")}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/account-deletion/request",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      account.settings.insert("deletion_status", "requested");
                      return json_reply(200, {{"status", "requested"}});
                  });
    add_signed_in(routes, state, "POST", "/api/v1/account-deletion/confirm",
                  [](const RecordedRequest&, SessionServiceState&, StandInAccount& account, StandInSession&) {
                      if (account.settings.value("deletion_status").toString() != QLatin1String("requested")) {
                          return error_reply(409, "deletion_not_requested", "Request the deletion first.");
                      }
                      account.settings.insert("deletion_status", "scheduled");
                      return json_reply(200, {{"status", "scheduled"}});
                  });
    routes.add("GET", "/api/v1/native-account-policy", [](const RecordedRequest&, ServiceState&) {
        return json_reply(200, {{"registration_open", true}, {"password_min_length", 10}});
    });
}

} // namespace zorvan::test_support
