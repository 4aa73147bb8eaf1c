#include "desktop_client/teams/teams_client.h"

#include "core/logging.h"
#include "native_client/address_rule.h"
#include "native_client/http_failure.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace zorvan::desktop::teams {

namespace {

constexpr char kGenerationHeader[] = "X-Zorvanta-Vault-Authorization-Generation";
constexpr std::int32_t kGenerationRequiredStatus = 428;
constexpr std::int32_t kGenerationMalformedStatus = 400;

bool is_success(std::int32_t status) {
    return status >= 200 && status <= 299;
}

QString text_of(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

bool flag_of(const QJsonObject& object, const QString& key, bool fallback) {
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

QJsonObject object_from_body(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object() : QJsonObject();
}

// Blocks in a local loop until the reply finishes or the time-out passes; aborts a late reply.
QByteArray wait_for_reply(QNetworkReply* reply, std::int32_t timeout_ms) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(std::max(timeout_ms, 0));
    if (!reply->isFinished()) loop.exec();
    if (!reply->isFinished()) reply->abort();
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

struct DeleteLater {
    void operator()(QNetworkReply* reply) const {
        if (reply != nullptr) reply->deleteLater();
    }
};

// The failure head of a result: the refusal of an authorization generation, or nothing.
struct Refusal {
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
};

std::optional<Refusal> refuse_generation(const QString& generation) {
    if (generation.isEmpty()) {
        return Refusal{kGenerationRequiredStatus, QStringLiteral("vault_authorization_generation_required"),
                       QStringLiteral("A current Vault authorization generation is required.")};
    }
    if (!is_valid_authorization_generation(generation)) {
        return Refusal{kGenerationMalformedStatus, QStringLiteral("vault_authorization_generation_malformed"),
                       QStringLiteral("The Vault authorization generation is malformed.")};
    }
    return std::nullopt;
}

template <typename Result>
void fill_failure(Result& result, const QNetworkReply* reply, const QByteArray& body, const QString& fallback) {
    const native::DesktopHttpFailure failure = native::classify_desktop_http_failure(reply, body, fallback);
    result.error_code = failure.error_code;
    result.error_message = failure.message;
}

} // namespace

// ---- Readers of the service's list elements ----

bool workspace_is_remote(const QJsonObject& element) {
    if (flag_of(element, QStringLiteral("remote_team_access"), false)) return true;
    if (flag_of(element, QStringLiteral("remote_workspace_access"), false)) return true;
    if (flag_of(element, QStringLiteral("remote_personal_workspace"), false)) return true;
    const QString home = text_of(element, QStringLiteral("home_vertical")).trimmed().toUpper();
    const QString current =
        json_string_or(element, QStringLiteral("current_vertical"), text_of(element, QStringLiteral("current_dc")))
            .trimmed()
            .toUpper();
    return !home.isEmpty() && !current.isEmpty() && home != current;
}

TeamWorkspace team_workspace_from_server_json(const QJsonObject& element) {
    TeamWorkspace workspace;
    workspace.workspace_id = json_string_or(element, QStringLiteral("id"), text_of(element, QStringLiteral("team_id")));
    workspace.private_workspace = workspace.workspace_id.isEmpty() || workspace.workspace_id == private_workspace_id()
                                      ? true
                                      : flag_of(element, QStringLiteral("remote_personal_workspace"), false);
    if (workspace.private_workspace) workspace.workspace_id = private_workspace_id();
    workspace.name = json_string_or(element, QStringLiteral("name"), text_of(element, QStringLiteral("team_name")));
    if (workspace.name.isEmpty() && workspace.private_workspace) workspace.name = QStringLiteral("Private Workspace");
    workspace.owner_email = text_of(element, QStringLiteral("owner_email")).trimmed();
    workspace.role = text_of(element, QStringLiteral("role"));
    workspace.home_vertical = text_of(element, QStringLiteral("home_vertical")).trimmed().toUpper();
    workspace.home_vertical_display_name = text_of(element, QStringLiteral("home_vertical_display_name"));
    workspace.home_app_host = text_of(element, QStringLiteral("home_app_host")).trimmed();
    workspace.current_vertical =
        json_string_or(element, QStringLiteral("current_vertical"), text_of(element, QStringLiteral("current_dc")))
            .toUpper();
    const QString open_url = text_of(element, QStringLiteral("open_url")).trimmed();
    if (!open_url.isEmpty()) {
        QUrl url(open_url, QUrl::TolerantMode);
        if (url.scheme().isEmpty()) url = QUrl(QStringLiteral("https://%1").arg(open_url), QUrl::TolerantMode);
        workspace.open_url = url;
    }
    workspace.is_owner = flag_of(element, QStringLiteral("is_owner"), false);
    workspace.can_leave_team = flag_of(element, QStringLiteral("can_leave_team"), false);
    workspace.can_manage_team = flag_of(element, QStringLiteral("can_manage_team"), false);
    workspace.can_manage_team_members = flag_of(element, QStringLiteral("can_manage_team_members"), false);
    workspace.can_delete_team = flag_of(element, QStringLiteral("can_delete_team"), false);
    workspace.can_create_team = flag_of(element, QStringLiteral("can_create_team"), false);
    workspace.can_create_team_vault = flag_of(element, QStringLiteral("can_create_team_vault"), false);
    workspace.can_request_team_migration = flag_of(element, QStringLiteral("can_request_team_migration"), false);
    workspace.require_same_region_members = flag_of(element, QStringLiteral("require_same_region_members"), false);
    workspace.remote_access = workspace_is_remote(element);
    workspace.access_ready = element.contains(QStringLiteral("access_ready"))
                                 ? flag_of(element, QStringLiteral("access_ready"), true)
                                 : true;
    return workspace;
}

std::optional<TeamMember> team_member_from_server_json(const QJsonObject& element) {
    TeamMember member;
    member.member_id = text_of(element, QStringLiteral("id"));
    if (member.member_id.isEmpty()) return std::nullopt;
    member.email = text_of(element, QStringLiteral("email"));
    member.role = text_of(element, QStringLiteral("role"));
    member.status = text_of(element, QStringLiteral("status"));
    member.is_team_owner = flag_of(element, QStringLiteral("is_team_owner"), false);
    member.is_self = flag_of(element, QStringLiteral("is_self"), false);
    member.can_edit_role = flag_of(element, QStringLiteral("can_edit_role"), false);
    member.can_remove = flag_of(element, QStringLiteral("can_remove"), false);
    return member;
}

// ---- The client ----

struct TeamsClient::Reply {
    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    QByteArray body;
    std::int32_t status = 0;
    std::int32_t network_error = 0;
    std::optional<Refusal> refusal;

    bool transport_failed() const { return network_error != 0 && status == 0; }
};

TeamsClient::TeamsClient(TeamsClientConfig config, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      network_manager_(network != nullptr ? network : &owned_network_manager_) {
    connect(network_manager_, &QNetworkAccessManager::finished, this, &TeamsClient::on_reply_finished);
}

TeamsClient::~TeamsClient() = default;

QString TeamsClient::session_cookie() const {
    return config_.session_cookie;
}

bool TeamsClient::session_cookie_allowed(const QUrl& url) const {
    // The session goes only where a sign-in may go: https, or plain http on loopback.
    return native::is_allowed_bootstrap_url(url, false);
}

void TeamsClient::on_reply_finished(QNetworkReply* reply) {
    if (reply == nullptr || !session_cookie_allowed(reply->url())) return;
    const QString rotated = native::session_cookie_from_set_cookie(reply->rawHeaderPairs());
    if (rotated.isEmpty() || rotated == config_.session_cookie) return;
    config_.session_cookie = rotated;
    if (config_.session_cookie_rotation_handler) config_.session_cookie_rotation_handler(rotated);
}

void TeamsClient::apply_common_headers(QNetworkRequest& request) const {
    request.setRawHeader("Accept", "application/json");
    if (!config_.session_cookie.isEmpty() && session_cookie_allowed(request.url())) {
        request.setRawHeader("Cookie", QByteArray(native::kSessionCookieName) + '=' + config_.session_cookie.toUtf8());
    }
}

TeamsClient::Reply TeamsClient::send(const char* op, const QByteArray& verb, const QString& path,
                                     const QString& team_query, const std::optional<QJsonObject>& body,
                                     const QString* authorization_generation, bool timed) {
    Reply out;
    QUrl url = config_.base_url.resolved(QUrl(path));
    if (!team_query.isNull()) {
        // Every byte outside the unreserved set is escaped, "+" and "&" included.
        url.setQuery(QStringLiteral("team_id=") + QString::fromLatin1(QUrl::toPercentEncoding(team_query)),
                     QUrl::StrictMode);
    }
    QNetworkRequest request(url);
    if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    apply_common_headers(request);
    if (authorization_generation != nullptr) {
        out.refusal = refuse_generation(*authorization_generation);
        if (out.refusal) return out;
        request.setRawHeader(kGenerationHeader, authorization_generation->toUtf8());
    }
    QElapsedTimer elapsed;
    elapsed.start();
    const QByteArray payload = body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    QNetworkReply* raw = nullptr;
    if (verb == "GET") {
        raw = network_manager_->get(request);
    } else if (verb == "POST") {
        raw = network_manager_->post(request, payload);
    } else {
        raw = network_manager_->sendCustomRequest(request, verb, payload);
    }
    out.reply.reset(raw);
    out.body = wait_for_reply(raw, config_.timeout_ms);
    out.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const qint64 elapsed_ms = elapsed.elapsed();
    out.network_error = static_cast<std::int32_t>(raw->error());
    const QString endpoint = zorvan::log_text(url);
    if (timed) {
        ZV_LOG_INFO("desktop_teams http op={} endpoint={} status={} network_error={} elapsed_ms={}", op, endpoint,
                    out.status, out.network_error, elapsed_ms);
    } else {
        ZV_LOG_INFO("desktop_teams http op={} endpoint={} status={} network_error={}", op, endpoint, out.status,
                    out.network_error);
    }
    return out;
}

TeamMutationResult TeamsClient::mutation(const char* op, const QByteArray& verb, const QString& path,
                                         const QJsonObject& body, const QString& failure_message,
                                         const QString* authorization_generation, bool timed,
                                         bool read_message_always, bool read_message_on_success) {
    TeamMutationResult result;
    Reply reply = send(op, verb, path, QString(), body, authorization_generation, timed);
    if (reply.refusal) {
        result.http_status = reply.refusal->http_status;
        result.error_code = reply.refusal->error_code;
        result.error_message = reply.refusal->error_message;
        return result;
    }
    result.http_status = reply.status;
    if (reply.transport_failed()) {
        result.error_message = reply.reply->errorString();
        return result;
    }
    result.ok = is_success(reply.status);
    const QJsonObject object = object_from_body(reply.body);
    if (read_message_always || (read_message_on_success && result.ok)) {
        result.message = text_of(object, QStringLiteral("message"));
    }
    if (result.ok && qstrcmp(op, "create_team") == 0) result.team_id = text_of(object, QStringLiteral("id"));
    if (!result.ok) fill_failure(result, reply.reply.get(), reply.body, failure_message);
    return result;
}

TeamWorkspaceListResult TeamsClient::get_teams() {
    TeamWorkspaceListResult result;
    Reply reply = send("get_teams", "GET", QStringLiteral("/api/v1/get-teams"), QString(), std::nullopt, nullptr, true);
    result.http_status = reply.status;
    if (reply.transport_failed()) {
        result.error_message = reply.reply->errorString();
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (!is_success(reply.status) || error.error != QJsonParseError::NoError || !document.isArray()) {
        fill_failure(result, reply.reply.get(), reply.body, QStringLiteral("Could not load team workspaces."));
        return result;
    }
    for (const QJsonValue& element : document.array()) {
        if (element.isObject()) result.workspaces.push_back(team_workspace_from_server_json(element.toObject()));
    }
    result.ok = true;
    return result;
}

TeamMemberListResult TeamsClient::get_team_members(const QString& team_id) {
    TeamMemberListResult result;
    Reply reply = send("get_team_members", "GET", QStringLiteral("/api/v1/get-team-members"), team_id.trimmed(),
                       std::nullopt, nullptr, true);
    result.http_status = reply.status;
    if (reply.transport_failed()) {
        result.error_message = reply.reply->errorString();
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (!is_success(reply.status) || error.error != QJsonParseError::NoError || !document.isArray()) {
        fill_failure(result, reply.reply.get(), reply.body, QStringLiteral("Could not load team members."));
        return result;
    }
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) continue;
        if (auto member = team_member_from_server_json(element.toObject())) result.members.push_back(*member);
    }
    result.ok = true;
    return result;
}

TeamVaultAccessResult TeamsClient::get_team_vault_access(const QString& team_id) {
    TeamVaultAccessResult result;
    Reply reply = send("team_vault_access", "GET", QStringLiteral("/api/v1/team-vault-access"), team_id.trimmed(),
                       std::nullopt, nullptr, true);
    result.http_status = reply.status;
    if (reply.transport_failed()) {
        result.error_message = reply.reply->errorString();
        return result;
    }
    const QJsonObject object = object_from_body(reply.body);
    if (!is_success(reply.status) || object.isEmpty()) {
        fill_failure(result, reply.reply.get(), reply.body, QStringLiteral("Could not load team Vault access."));
        return result;
    }
    result.ok = true;
    result.team_id = text_of(object, QStringLiteral("team_id"));
    for (const QJsonValue& element : object.value(QStringLiteral("vaults")).toArray()) {
        if (!element.isObject()) continue;
        if (auto vault = team_vault_access_vault_from_json(element.toObject())) result.vaults.push_back(*vault);
    }
    for (const QJsonValue& element : object.value(QStringLiteral("members")).toArray()) {
        if (!element.isObject()) continue;
        if (auto member = team_vault_access_member_from_json(element.toObject())) result.members.push_back(*member);
    }
    for (const QJsonValue& element : object.value(QStringLiteral("access")).toArray()) {
        if (!element.isObject()) continue;
        if (auto entry = team_vault_access_entry_from_json(element.toObject())) result.access.push_back(*entry);
    }
    return result;
}

TeamMutationResult TeamsClient::create_team(const TeamCreateRequest& request) {
    QJsonObject body{{"require_same_region_members", request.require_same_region_members},
                     {"team_name", request.team_name.trimmed()}};
    const QString team_id = request.team_id.trimmed();
    if (!team_id.isEmpty() && team_id != private_workspace_id()) body.insert("team_id", team_id);
    return mutation("create_team", "POST", QStringLiteral("/api/v1/create-team"), body,
                    QStringLiteral("Failed to create team."), nullptr, false, false, true);
}

TeamMutationResult TeamsClient::rename_team(const TeamSettingsUpdate& update) {
    QJsonObject body{{"team_id", update.team_id.trimmed()}};
    if (update.require_same_region_members) body.insert("require_same_region_members", *update.require_same_region_members);
    if (update.team_name) body.insert("team_name", update.team_name->trimmed());
    return mutation("rename_team", "POST", QStringLiteral("/api/v1/rename-team"), body,
                    QStringLiteral("Failed to save team settings."), nullptr, false, false, false);
}

TeamMutationResult TeamsClient::delete_team(const QString& team_id) {
    return mutation("delete_team", "DELETE", QStringLiteral("/api/v1/delete-team"),
                    QJsonObject{{"team_id", team_id.trimmed()}}, QStringLiteral("Failed to delete team."), nullptr,
                    false, false, false);
}

TeamMutationResult TeamsClient::leave_team(const QString& team_id) {
    return mutation("leave_team", "DELETE", QStringLiteral("/api/v1/leave-team"),
                    QJsonObject{{"team_id", team_id.trimmed()}}, QStringLiteral("Failed to leave team."), nullptr,
                    false, false, false);
}

TeamMutationResult TeamsClient::invite_member(const TeamMemberInvite& invite) {
    const QJsonObject body{{"email", invite.email.trimmed()},
                           {"role", invite.role.trimmed()},
                           {"team_id", invite.team_id.trimmed()}};
    return mutation("invite_member", "POST", QStringLiteral("/api/v1/create-team-member"), body,
                    QStringLiteral("Failed to invite team member."), nullptr, false, true, true);
}

TeamMutationResult TeamsClient::update_member_role(const TeamMemberRoleUpdate& update) {
    const QJsonObject body{{"member_guid", update.member_id.trimmed()},
                           {"new_role", update.new_role.trimmed()},
                           {"team_id", update.team_id.trimmed()}};
    return mutation("update_member_role", "POST", QStringLiteral("/api/v1/update-team-member-permissions"), body,
                    QStringLiteral("Failed to update team member."), nullptr, false, false, false);
}

TeamMutationResult TeamsClient::remove_member(const TeamMemberRemoval& removal) {
    const QJsonObject body{{"member_guid", removal.member_id.trimmed()}, {"team_id", removal.team_id.trimmed()}};
    return mutation("remove_member", "DELETE", QStringLiteral("/api/v1/remove-team-member"), body,
                    QStringLiteral("Failed to remove team member."), nullptr, false, false, false);
}

TeamMutationResult TeamsClient::update_team_vault_access(const TeamVaultAccessUpdate& update) {
    QJsonObject body{{"team_id", update.team_id.trimmed()},
                     {"vault_id", update.vault_id.trimmed()},
                     {"member_id", update.member_id.trimmed()},
                     {"permission", normalize_vault_permission(update.permission)}};
    const QString sealed = update.sealed_tmk_b64.trimmed();
    if (!sealed.isEmpty()) {
        body.insert("sealed_tmk_b64", sealed);
        body.insert("tmk_version", update.tmk_version);
        body.insert("tmk_wrap_algorithm", update.tmk_wrap_algorithm);
    }
    return mutation("update_team_vault_access", "POST", QStringLiteral("/api/v1/team-vault-access"), body,
                    QStringLiteral("Failed to update team Vault access."), &update.authorization_generation, true,
                    false, true);
}

TeamMutationResult TeamsClient::delete_team_vault_access(const TeamVaultAccessDeletion& deletion) {
    const QJsonObject body{{"member_id", deletion.member_id.trimmed()},
                           {"team_id", deletion.team_id.trimmed()},
                           {"vault_id", deletion.vault_id.trimmed()}};
    return mutation("delete_team_vault_access", "DELETE", QStringLiteral("/api/v1/team-vault-access"), body,
                    QStringLiteral("Failed to remove team Vault access."), &deletion.authorization_generation, true,
                    false, true);
}

} // namespace zorvan::desktop::teams
