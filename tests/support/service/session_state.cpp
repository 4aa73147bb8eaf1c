#include "service/session_state.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

namespace zorvan::test_support {

void SessionServiceState::set_served_vertical(const QString& vertical) {
    std::lock_guard lock(mutex);
    served_vertical = vertical.toLower();
}

void SessionServiceState::add_account(const StandInAccount& account) {
    std::lock_guard lock(mutex);
    accounts.insert(account.username.toLower(), account);
}

std::optional<StandInAccount> SessionServiceState::account(const QString& username) const {
    std::lock_guard lock(mutex);
    const auto found = accounts.constFind(username.toLower());
    if (found == accounts.constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

bool SessionServiceState::verify_challenge(const QString& id) {
    std::lock_guard lock(mutex);
    auto found = challenges.find(id);
    if (found == challenges.end() || found->status != QLatin1String("pending")) {
        return false;
    }
    found->status = QStringLiteral("verified");
    return true;
}

void SessionServiceState::expire_challenge(const QString& id) {
    std::lock_guard lock(mutex);
    auto found = challenges.find(id);
    if (found != challenges.end()) {
        found->status = QStringLiteral("expired");
    }
}

bool SessionServiceState::verify_email(const QString& username) {
    std::lock_guard lock(mutex);
    StandInAccount* found = find_account(username);
    if (found == nullptr) {
        return false;
    }
    found->email_verified = true;
    return true;
}

void SessionServiceState::set_verify_on_create(bool verify) {
    std::lock_guard lock(mutex);
    verify_on_create = verify;
}

void SessionServiceState::rotate_cookie_on_next_reply() {
    std::lock_guard lock(mutex);
    rotate_next = true;
}

void SessionServiceState::end_session(const QString& cookie) {
    std::lock_guard lock(mutex);
    sessions.remove(cookie);
}

QStringList SessionServiceState::session_cookies() const {
    std::lock_guard lock(mutex);
    return sessions.keys();
}

QStringList SessionServiceState::challenge_ids() const {
    std::lock_guard lock(mutex);
    return challenges.keys();
}

void SessionServiceState::set_clock(std::function<std::int64_t()> now_seconds) {
    std::lock_guard lock(mutex);
    clock = std::move(now_seconds);
}

std::int64_t SessionServiceState::now() const {
    std::lock_guard lock(mutex);
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

bool SessionServiceState::load_seed(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the seed file");
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) {
        *error = QStringLiteral("the seed file is not a JSON object");
        return false;
    }
    for (const QJsonValue& value : document.object().value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject object = value.toObject();
        StandInAccount account;
        account.username = object.value(QStringLiteral("username")).toString();
        account.email = object.value(QStringLiteral("email")).toString();
        account.email_verified = object.value(QStringLiteral("email_verified")).toBool(true);
        account.password = object.value(QStringLiteral("password")).toString();
        account.global_account_guid = object.value(QStringLiteral("global_account_guid"))
                                          .toString(QUuid::createUuid().toString(QUuid::WithoutBraces));
        account.home_vertical = object.value(QStringLiteral("home_vertical")).toString();
        account.home_app_host = object.value(QStringLiteral("home_app_host")).toString();
        account.totp_secret = object.value(QStringLiteral("totp_secret")).toString().toUtf8();
        for (const QJsonValue& code : object.value(QStringLiteral("recovery_codes")).toArray()) {
            account.recovery_codes.append(code.toString());
        }
        if (account.username.isEmpty()) {
            *error = QStringLiteral("an account has no username");
            return false;
        }
        add_account(account);
    }
    return true;
}

StandInAccount* SessionServiceState::find_account(const QString& username_or_email) {
    const QString key = username_or_email.trimmed().toLower();
    auto found = accounts.find(key);
    if (found != accounts.end()) {
        return &found.value();
    }
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        if (it->email.toLower() == key) {
            return &it.value();
        }
    }
    return nullptr;
}

QString SessionServiceState::open_session(const QString& username, bool persistent) {
    const QString cookie = QUuid::createUuid().toString(QUuid::Id128);
    const std::int64_t current = clock ? clock() : QDateTime::currentSecsSinceEpoch();
    sessions.insert(cookie, StandInSession{username, persistent, current + (persistent ? 2592000 : 86400), current});
    return cookie;
}

QString request_session_cookie(const RecordedRequest& request) {
    const QList<QByteArray> parts = request.header("Cookie").split(';');
    for (const QByteArray& part : parts) {
        const QByteArray trimmed = part.trimmed();
        if (trimmed.startsWith("zv_sid=")) {
            return QString::fromUtf8(trimmed.mid(7));
        }
    }
    return QString();
}

QJsonObject account_reply(const StandInAccount& account, const StandInSession& session) {
    return QJsonObject{{"global_account_guid", account.global_account_guid},
                       {"username", account.username},
                       {"email", account.email},
                       {"email_verified", account.email_verified},
                       {"home_vertical", account.home_vertical},
                       {"home_app_host", account.home_app_host},
                       {"home_vertical_display_name", account.home_vertical_display_name},
                       {"current_vertical", account.home_vertical},
                       {"web_session", QJsonObject{{"persistent", session.persistent},
                                                   {"expires_at", static_cast<double>(session.expires_at)},
                                                   {"rotated_at", static_cast<double>(session.rotated_at)}}}};
}

QJsonObject form_fields(const QByteArray& body) {
    QJsonObject fields;
    const QUrlQuery query(QString::fromLatin1(body));
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        fields.insert(key, value);
    }
    return fields;
}

CannedReply with_session(const RecordedRequest& request, SessionServiceState& state, const SignedInHandler& answer) {
    std::lock_guard lock(state.mutex);
    QString cookie = request_session_cookie(request);
    auto session = state.sessions.find(cookie);
    StandInAccount* account = session != state.sessions.end() ? state.find_account(session->username) : nullptr;
    if (account == nullptr) {
        return json_reply(401, {{"error", "unauthorized"}, {"message", "Sign in to continue."}});
    }
    HeaderList rotation;
    if (state.rotate_next) {
        state.rotate_next = false;
        StandInSession moved = session.value();
        moved.rotated_at = state.clock ? state.clock() : QDateTime::currentSecsSinceEpoch();
        state.sessions.erase(session);
        cookie = QUuid::createUuid().toString(QUuid::Id128);
        session = state.sessions.insert(cookie, moved);
        rotation.append({"Set-Cookie", "zv_sid=" + cookie.toUtf8() + "; Path=/; HttpOnly; Secure"});
    }
    CannedReply reply = answer(*account, session.value());
    reply.headers.append(rotation);
    return reply;
}

} // namespace zorvan::test_support
