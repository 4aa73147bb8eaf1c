// Sign-in, session and registration endpoints: desktop and native login challenges with their
// browser pages, password sign-in, registration (PKCE S256 checked), the second factor,
// validation and sign-out.

#include "service/session_state.h"
#include "service/totp.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

namespace zorvan::test_support {

namespace {

constexpr std::int64_t kChallengeLifetimeSeconds = 600;
const QString kDesktopChallenges = QStringLiteral("/api/v1/desktop-login-challenges");
const QString kNativeChallenges = QStringLiteral("/api/v1/native-login-challenges");

using State = std::shared_ptr<SessionServiceState>;

CannedReply error_reply(int status, const QString& code, const QString& message, QJsonObject extra = {}) {
    extra.insert(QStringLiteral("error"), code);
    extra.insert(QStringLiteral("message"), message);
    return json_reply(status, extra);
}

QByteArray set_cookie_header(const QString& cookie) {
    return "zv_sid=" + cookie.toUtf8() + "; Path=/; HttpOnly; Secure; SameSite=Lax";
}

QString pkce_s256(const QString& verifier) {
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject json_body(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

// The id between the collection path and "/status".
QString status_id(const RecordedRequest& request, const QString& collection) {
    QString rest = request.path.mid(collection.size() + 1);
    if (!rest.endsWith(QLatin1String("/status"))) {
        return QString();
    }
    rest.chop(7);
    return QUrl::fromPercentEncoding(rest.toLatin1());
}

CannedReply create_challenge(const RecordedRequest& request, SessionServiceState& state, bool native) {
    StandInChallenge challenge;
    challenge.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    challenge.native = native;
    challenge.expires_at = state.now() + kChallengeLifetimeSeconds;
    if (state.verify_on_create) {
        challenge.status = QStringLiteral("verified");
    }
    QJsonObject reply{{"status", challenge.status}, {"expires_at", static_cast<double>(challenge.expires_at)}};
    if (native) {
        const QJsonObject body = json_body(request);
        challenge.code_challenge = body.value(QStringLiteral("code_challenge")).toString();
        challenge.purpose = body.value(QStringLiteral("purpose")).toString();
        if (body.value(QStringLiteral("code_challenge_method")).toString() != QLatin1String("S256")
            || challenge.code_challenge.size() != 43
            || (challenge.purpose != QLatin1String("login") && challenge.purpose != QLatin1String("registration"))) {
            return error_reply(400, QStringLiteral("invalid_request"), QStringLiteral("A PKCE S256 challenge is required."));
        }
        QUrl page = state.base_url;
        page.setPath(QStringLiteral("/native-login-challenge"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("login_challenge_id"), challenge.id);
        page.setQuery(query);
        reply.insert(QStringLiteral("login_challenge_id"), challenge.id);
        reply.insert(QStringLiteral("verification_url"), page.toString());
    } else {
        challenge.purpose = QStringLiteral("login");
        reply.insert(QStringLiteral("desktop_login_challenge_id"), challenge.id);
        reply.insert(QStringLiteral("challenge_url"),
                     QStringLiteral("/desktop-login-challenge?desktop_login_challenge_id=") + challenge.id);
    }
    state.challenges.insert(challenge.id, challenge);
    return json_reply(200, reply);
}

CannedReply challenge_status(const RecordedRequest& request, SessionServiceState& state, bool native) {
    const QString id = status_id(request, native ? kNativeChallenges : kDesktopChallenges);
    auto found = state.challenges.find(id);
    if (found == state.challenges.end() || found->native != native) {
        return error_reply(404, QStringLiteral("not_found"), QStringLiteral("Unknown login challenge."));
    }
    if (found->status == QLatin1String("pending") && state.now() >= found->expires_at) {
        found->status = QStringLiteral("expired");
    }
    return json_reply(200, {{"status", found->status}, {"expires_at", static_cast<double>(found->expires_at)}});
}

CannedReply challenge_page(const RecordedRequest& request, const QString& id_key, const QString& verify_path) {
    const QString id = request.query.queryItemValue(id_key).toHtmlEscaped();
    const QByteArray html = QStringLiteral(
                                "<!DOCTYPE html><html><head><title>Verify sign-in</title></head><body>"
                                "<form method=\"post\" action=\"%1?%2=%3\"><button type=\"submit\">Verify</button>"
                                "</form></body></html>")
                                .arg(verify_path, id_key, id)
                                .toUtf8();
    return CannedReply{200, "text/html; charset=UTF-8", html, {}};
}

CannedReply verify_from_page(const RecordedRequest& request, SessionServiceState& state, const QString& id_key) {
    if (!state.verify_challenge(request.query.queryItemValue(id_key))) {
        return CannedReply{404, "text/html; charset=UTF-8", "<html><body>Unknown or finished challenge.</body></html>", {}};
    }
    return CannedReply{200, "text/html; charset=UTF-8", "<html><body>Verified. Return to the app.</body></html>", {}};
}

// A finished sign-in: a session, its cookie and the account reply.
CannedReply signed_in_reply(SessionServiceState& state, const StandInAccount& account, bool remember_me) {
    const QString cookie = state.open_session(account.username.toLower(), remember_me);
    return json_reply(200, account_reply(account, state.sessions.value(cookie)),
                      {{"Set-Cookie", set_cookie_header(cookie)}});
}

// Password check shared by every sign-in form; the challenge must be verified and is consumed.
CannedReply sign_in(SessionServiceState& state, const QJsonObject& form, const QString& challenge_key, bool native) {
    const QString challenge_id = form.value(challenge_key).toString();
    auto challenge = state.challenges.find(challenge_id);
    const QString required =
        native ? QStringLiteral("native_login_challenge_required") : QStringLiteral("desktop_login_challenge_required");
    if (challenge == state.challenges.end() || challenge->native != native
        || challenge->status != QLatin1String("verified")) {
        return error_reply(403, required, QStringLiteral("Verify this sign-in in your browser first."));
    }
    if (native && pkce_s256(form.value(QStringLiteral("code_verifier")).toString()) != challenge->code_challenge) {
        return error_reply(400, QStringLiteral("invalid_code_verifier"), QStringLiteral("The sign-in could not be verified."));
    }
    StandInAccount* account = state.find_account(form.value(QStringLiteral("username")).toString());
    if (account == nullptr || account->password != form.value(QStringLiteral("password")).toString()) {
        return error_reply(401, QStringLiteral("invalid_credentials"), QStringLiteral("Wrong user name or password."));
    }
    if (!state.served_vertical.isEmpty() && account->home_vertical.toLower() != state.served_vertical) {
        return error_reply(409, QStringLiteral("wrong_vertical"), QStringLiteral("This account lives elsewhere."),
                           {{"redirect_url", QStringLiteral("https://") + account->home_app_host},
                            {"home_vertical", account->home_vertical},
                            {"home_app_host", account->home_app_host},
                            {"global_account_guid", account->global_account_guid}});
    }
    challenge->status = QStringLiteral("consumed");
    const bool remember_me = form.value(QStringLiteral("remember_me")).toString() == QLatin1String("true");
    if (!account->email_verified) {
        const QString cookie = state.open_session(account->username.toLower(), false);
        return json_reply(403, {{"error", "email_verification_required"}, {"email_verification_required", true},
                                {"message", "Verify your email address first."}},
                          {{"Set-Cookie", set_cookie_header(cookie)}});
    }
    if (!account->totp_secret.isEmpty()) {
        const QString mfa_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        state.mfa_challenges.insert(mfa_id, StandInMfaChallenge{account->username.toLower(), remember_me,
                                                                native ? challenge->code_challenge : QString()});
        return json_reply(401, {{"mfa_required", true}, {"challenge_id", mfa_id},
                                {"methods", QJsonArray{"totp", "recovery_code"}}});
    }
    return signed_in_reply(state, *account, remember_me);
}

CannedReply verify_second_factor(const RecordedRequest& request, SessionServiceState& state, bool recovery) {
    const QJsonObject body = json_body(request);
    const auto found = state.mfa_challenges.constFind(body.value(QStringLiteral("challenge_id")).toString());
    if (found == state.mfa_challenges.constEnd()) {
        return error_reply(401, QStringLiteral("invalid_mfa_challenge"), QStringLiteral("Sign in again."));
    }
    if (!found->code_challenge.isEmpty()
        && pkce_s256(body.value(QStringLiteral("code_verifier")).toString()) != found->code_challenge) {
        return error_reply(400, QStringLiteral("invalid_code_verifier"), QStringLiteral("The sign-in could not be verified."));
    }
    StandInAccount* account = state.find_account(found->username);
    bool accepted = false;
    if (account != nullptr && recovery) {
        accepted = account->recovery_codes.removeOne(body.value(QStringLiteral("recovery_code")).toString());
    } else if (account != nullptr) {
        accepted = totp_accepts(account->totp_secret, body.value(QStringLiteral("code")).toString(), state.now());
    }
    if (!accepted) {
        return error_reply(401, QStringLiteral("invalid_code"), QStringLiteral("The code was not accepted."));
    }
    const bool remember_me = found->remember_me;
    state.mfa_challenges.remove(body.value(QStringLiteral("challenge_id")).toString());
    return signed_in_reply(state, *account, remember_me);
}

CannedReply register_account(const RecordedRequest& request, SessionServiceState& state) {
    const QJsonObject form = form_fields(request.body);
    auto challenge = state.challenges.find(form.value(QStringLiteral("login_challenge_id")).toString());
    if (challenge == state.challenges.end() || !challenge->native || challenge->purpose != QLatin1String("registration")
        || challenge->status != QLatin1String("verified")) {
        return error_reply(403, QStringLiteral("native_login_challenge_required"),
                           QStringLiteral("Verify this registration in your browser first."));
    }
    if (pkce_s256(form.value(QStringLiteral("code_verifier")).toString()) != challenge->code_challenge) {
        return error_reply(400, QStringLiteral("invalid_code_verifier"), QStringLiteral("The registration could not be verified."));
    }
    const QString username = form.value(QStringLiteral("username")).toString();
    if (username.isEmpty() || state.find_account(username) != nullptr) {
        return error_reply(409, QStringLiteral("username_taken"), QStringLiteral("That user name is taken."));
    }
    challenge->status = QStringLiteral("consumed");
    StandInAccount account;
    account.username = username;
    account.email = form.value(QStringLiteral("email")).toString();
    account.email_verified = false;
    account.password = form.value(QStringLiteral("password")).toString();
    account.global_account_guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    account.home_vertical = state.served_vertical;
    state.accounts.insert(username.toLower(), account);
    const QString cookie = state.open_session(username.toLower(), false);
    return json_reply(200, {{"email_verification_required", true}, {"global_account_guid", account.global_account_guid},
                            {"email", account.email}},
                      {{"Set-Cookie", set_cookie_header(cookie)}});
}

} // namespace

void install_session_endpoints(ServiceRoutes& routes, const State& state) {
    routes.add("POST", kDesktopChallenges, [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return create_challenge(request, *state, false);
    });
    routes.add_prefix("GET", kDesktopChallenges + QLatin1Char('/'), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return challenge_status(request, *state, false);
    });
    routes.add("POST", kNativeChallenges, [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return create_challenge(request, *state, true);
    });
    routes.add_prefix("GET", kNativeChallenges + QLatin1Char('/'), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return challenge_status(request, *state, true);
    });
    routes.add("GET", QStringLiteral("/desktop-login-challenge"), [](const RecordedRequest& request, ServiceState&) {
        return challenge_page(request, QStringLiteral("desktop_login_challenge_id"),
                              QStringLiteral("/desktop-login-challenge/verify"));
    });
    routes.add("POST", QStringLiteral("/desktop-login-challenge/verify"), [state](const RecordedRequest& request, ServiceState&) {
        return verify_from_page(request, *state, QStringLiteral("desktop_login_challenge_id"));
    });
    routes.add("GET", QStringLiteral("/native-login-challenge"), [](const RecordedRequest& request, ServiceState&) {
        return challenge_page(request, QStringLiteral("login_challenge_id"), QStringLiteral("/native-login-challenge/verify"));
    });
    routes.add("POST", QStringLiteral("/native-login-challenge/verify"), [state](const RecordedRequest& request, ServiceState&) {
        return verify_from_page(request, *state, QStringLiteral("login_challenge_id"));
    });
    routes.add("POST", QStringLiteral("/api/v1/desktop-login"), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return sign_in(*state, form_fields(request.body), QStringLiteral("desktop_login_challenge_id"), false);
    });
    routes.add("POST", QStringLiteral("/api/v1/native-login"), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return sign_in(*state, form_fields(request.body), QStringLiteral("login_challenge_id"), true);
    });
    routes.add("POST", QStringLiteral("/api/v1/native-register"), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return register_account(request, *state);
    });
    routes.add("POST", QStringLiteral("/api/v1/mfa/totp/verify-login"), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        return verify_second_factor(request, *state, false);
    });
    routes.add("POST", QStringLiteral("/api/v1/mfa/recovery-code/verify-login"),
               [state](const RecordedRequest& request, ServiceState&) {
                   std::lock_guard lock(state->mutex);
                   return verify_second_factor(request, *state, true);
               });
    routes.add("POST", QStringLiteral("/api/v1/logout"), [state](const RecordedRequest& request, ServiceState&) {
        std::lock_guard lock(state->mutex);
        if (state->sessions.remove(request_session_cookie(request)) == 0) {
            return error_reply(401, QStringLiteral("unauthorized"), QStringLiteral("You are not signed in."));
        }
        return json_reply(200, {{"ok", true}});
    });
}

} // namespace zorvan::test_support
