#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_replies.h"

#include "core/logging.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace zorvan::desktop::vault {

namespace {

constexpr int kAbortPollIntervalMs = 10;
constexpr int kActivityPageMax = 25;
constexpr std::int32_t kOperationCanceledError = 5; // QNetworkReply::OperationCanceledError
constexpr char kGenerationHeader[] = "X-Zorvanta-Vault-Authorization-Generation";
constexpr char kSourceChangedMessage[] = "The selected file changed and cannot be uploaded safely.";
constexpr char kSnapshotFallback[] = "Could not load Vault sync snapshot.";

std::int32_t reply_status(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void log_call(const QString& op, const QUrl& url, std::int32_t status, std::int32_t network_error, bool timed_out,
              std::int64_t elapsed_ms) {
    ZV_LOG_INFO("desktop_vault http op={} endpoint={} status={} network_error={} timed_out={} elapsed_ms={}", op,
                zorvan::log_text(url), status, network_error, timed_out, elapsed_ms);
}


} // namespace

// ---- Free pieces of the frame ----

QString network_timeout_message(std::int32_t timeout_ms) {
    return QStringLiteral("Network timeout after %1 ms.").arg(timeout_ms);
}

QString network_failure_message(const QNetworkReply* reply, bool timed_out, std::int32_t timeout_ms) {
    if (timed_out) return network_timeout_message(timeout_ms);
    return reply != nullptr ? reply->errorString() : QString();
}

bool is_upload_session_op(const QString& op) {
    static const QStringList ops = {"prepare_upload",
                                    "refresh_upload",
                                    "complete_upload",
                                    "finalize_upload",
                                    "public_vault_intake_prepare_upload",
                                    "public_vault_intake_refresh_upload",
                                    "public_vault_intake_complete_upload",
                                    "public_vault_intake_finalize_upload"};
    return ops.contains(op);
}

QString vault_path_segment(const QString& identifier) {
    return QString::fromLatin1(QUrl::toPercentEncoding(identifier.trimmed()));
}

VaultReplyWait wait_for_vault_reply(QNetworkReply* reply, std::int32_t timeout_ms,
                                    const std::shared_ptr<std::atomic<bool>>& abort_flag) {
    VaultReplyWait wait;
    QEventLoop loop;
    QTimer timeout;
    QTimer poll;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, [&] {
        wait.timed_out = true;
        if (!reply->isFinished()) reply->abort();
        loop.quit();
    });
    timeout.start(std::max(timeout_ms, 0));
    if (abort_flag) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (abort_flag->load()) {
                if (!reply->isFinished()) reply->abort();
                loop.quit();
            }
        });
        poll.start(kAbortPollIntervalMs);
    }
    if (!reply->isFinished() && !(abort_flag && abort_flag->load())) loop.exec();
    if (!reply->isFinished()) reply->abort();
    if (reply->isOpen()) wait.body = reply->readAll();
    return wait;
}

native::HttpFailureInfo fill_vault_failure_from_reply(VaultRequestOutcome& result, const QNetworkReply* reply,
                                                      const VaultReplyWait& wait, const QString& fallback_message) {
    native::HttpFailureInfo failure = native::classify_http_failure(reply, wait.body, fallback_message);
    result.error_code = failure.error_code;
    result.error_category = failure.error_category;
    result.error_message = failure.message;
    return failure;
}

void fill_vault_failure_from_status(VaultRequestOutcome& result, std::int32_t http_status, const QByteArray& body,
                                    const QString& message, const QString& fallback_message) {
    const native::HttpFailureInfo failure = native::classify_http_failure(http_status, body, {}, {}, {});
    result.error_code = failure.error_code;
    result.error_category = failure.error_category;
    const QString trimmed = message.trimmed();
    result.error_message = trimmed.isEmpty() ? fallback_message : trimmed;
}

bool adopt_rotated_session_cookie(const QList<QPair<QByteArray, QByteArray>>& raw_header_pairs, QString* session_cookie,
                                  const std::function<void(const QString&)>& rotation_handler) {
    const QString rotated = native::session_cookie_from_set_cookie(raw_header_pairs);
    if (rotated.isEmpty()) return false;
    if (session_cookie != nullptr) {
        if (rotated == *session_cookie) return false;
        *session_cookie = rotated;
    }
    if (rotation_handler) rotation_handler(rotated);
    return true;
}

bool adopt_rotated_session_cookie(const QNetworkReply* reply, QString* session_cookie,
                                  const std::function<void(const QString&)>& rotation_handler) {
    return reply != nullptr && adopt_rotated_session_cookie(reply->rawHeaderPairs(), session_cookie, rotation_handler);
}

// ---- The client ----

VaultClient::VaultClient(VaultClientConfig config, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      session_cookie_(config_.session_cookie),
      network_manager_(network != nullptr ? network : &owned_network_manager_) {
    connect(network_manager_, &QNetworkAccessManager::finished, this, &VaultClient::on_reply_finished);
}

VaultClient::~VaultClient() = default;

bool VaultClient::session_cookie_allowed(const QUrl& url) const {
    return is_allowed_bootstrap_url(url, config_.allow_local_http);
}

void VaultClient::on_reply_finished(QNetworkReply* reply) {
    // A cookie set by an address that may not carry the session is not taken.
    if (reply == nullptr || !session_cookie_allowed(reply->url())) return;
    adopt_rotated_session_cookie(reply, &session_cookie_, config_.session_cookie_changed);
}

QString VaultClient::session_cookie() const {
    return session_cookie_;
}

void VaultClient::set_abort_flag(std::shared_ptr<std::atomic<bool>> flag) {
    abort_flag_ = std::move(flag);
}

QUrl VaultClient::request_url(const QString& path) const {
    return config_.base_url.resolved(QUrl(path, QUrl::TolerantMode));
}

void VaultClient::apply_common_headers(QNetworkRequest& request) const {
    request.setRawHeader("Accept", "application/json");
    if (!session_cookie_.isEmpty() && session_cookie_allowed(request.url())) {
        request.setRawHeader("Cookie", QByteArray(native::kSessionCookieName) + '=' + session_cookie_.toUtf8());
    }
    const QString release = config_.client_release.trimmed();
    if (!release.isEmpty()) request.setRawHeader("X-Zorvanta-Client-Release", release.toUtf8());
}

QByteArray VaultClient::execute(const QString& op, const QString& method, const QString& path,
                                const QJsonObject& body, std::int32_t* http_status_out,
                                std::int32_t* network_error_out, QString* error_message_out,
                                const QString& authorization_generation) {
    if (config_.upload_api_pacer && is_upload_session_op(op)) config_.upload_api_pacer->wait_turn();
    QNetworkRequest request(request_url(path));
    apply_common_headers(request);
    const QString generation =
        authorization_generation.isEmpty() ? config_.authorization_generation : authorization_generation;
    if (teams::is_valid_authorization_generation(generation)) {
        request.setRawHeader(kGenerationHeader, generation.toLatin1());
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    if (abort_flag_ && abort_flag_->load()) {
        if (http_status_out != nullptr) *http_status_out = 0;
        if (network_error_out != nullptr) *network_error_out = kOperationCanceledError;
        if (error_message_out != nullptr) *error_message_out = QString::fromLatin1(kSourceChangedMessage);
        return {};
    }

    QElapsedTimer elapsed;
    elapsed.start();
    const QString verb = method.toUpper();
    QNetworkReply* raw_reply = nullptr;
    if (verb == QLatin1String("GET")) {
        raw_reply = network_manager_->get(request);
    } else if (verb == QLatin1String("DELETE")) {
        raw_reply = network_manager_->sendCustomRequest(request, "DELETE", payload);
    } else if (verb == QLatin1String("PUT")) {
        raw_reply = network_manager_->put(request, payload);
    } else {
        raw_reply = network_manager_->post(request, payload);
    }
    std::unique_ptr<QNetworkReply, DeleteReplyLater> reply(raw_reply);
    const VaultReplyWait wait = wait_for_vault_reply(reply.get(), config_.timeout_ms, abort_flag_);
    const std::int32_t status = reply_status(reply.get());
    const auto network_error = static_cast<std::int32_t>(reply->error());
    log_call(op, request.url(), status, network_error, wait.timed_out, elapsed.elapsed());
    if (http_status_out != nullptr) *http_status_out = status;
    if (network_error_out != nullptr) *network_error_out = network_error;
    if (error_message_out != nullptr) {
        if (network_error != 0 && status == 0) {
            *error_message_out = network_failure_message(reply.get(), wait.timed_out, config_.timeout_ms);
        } else if (!is_success(status)) {
            *error_message_out = native::classify_http_failure(reply.get(), wait.body, {}).message;
        } else {
            error_message_out->clear();
        }
    }
    return wait.body;
}

VaultClient::ExecuteReply VaultClient::run_execute(const QString& op, const QString& method, const QString& path,
                                                   const QJsonObject& body, const QString& authorization_generation) {
    ExecuteReply out;
    out.body = execute(op, method, path, body, &out.status, &out.network_error, &out.message,
                       authorization_generation);
    return out;
}

VaultClient::ReadReply VaultClient::send_read(const char* op, const QByteArray& verb, QNetworkRequest request,
                                              const QByteArray& body,
                                              const std::shared_ptr<std::atomic<bool>>& abort_flag) {
    apply_common_headers(request);
    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply* raw_reply = nullptr;
    if (verb == "GET") {
        raw_reply = network_manager_->get(request);
    } else if (verb == "PUT") {
        raw_reply = network_manager_->put(request, body);
    } else {
        raw_reply = network_manager_->post(request, body);
    }
    ReadReply out;
    out.reply.reset(raw_reply);
    out.wait = wait_for_vault_reply(raw_reply, config_.timeout_ms, abort_flag);
    out.status = reply_status(raw_reply);
    out.network_error = static_cast<std::int32_t>(raw_reply->error());
    log_call(QString::fromLatin1(op), request.url(), out.status, out.network_error, out.wait.timed_out,
             elapsed.elapsed());
    return out;
}

// ---- Unlock ----

VaultUnlockResult VaultClient::unlock(const char* op, const QString& path, const QString& wrap_type) {
    QNetworkRequest request(request_url(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const QString wrap = wrap_type.trimmed().isEmpty() ? QStringLiteral("passphrase") : wrap_type.trimmed();
    ReadReply read = send_read(op, "POST", request,
                               QJsonDocument(QJsonObject{{"wrap_type", wrap}}).toJson(QJsonDocument::Compact), {});
    VaultUnlockResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault unlock material."), config_.timeout_ms, &object)) {
        result.material = parse_vault_unlock_material(object);
    }
    return result;
}

VaultUnlockResult VaultClient::unlock_material(const QString& wrap_type) {
    return unlock("unlock_material", QStringLiteral("/api/v1/vault/unlock"), wrap_type);
}

VaultUnlockResult VaultClient::unlock_vault(const QString& vault_id, const QString& wrap_type) {
    return unlock("unlock_vault", QStringLiteral("/api/v1/vaults/%1/unlock").arg(vault_path_segment(vault_id)),
                  wrap_type);
}

VaultScopeUnlockResult VaultClient::unlock_scope(const QString& vault_id, const QString& scope_object_id,
                                                 const QString& wrap_type) {
    QNetworkRequest request(request_url(QStringLiteral("/api/v1/vaults/%1/scopes/%2/unlock")
                                            .arg(vault_path_segment(vault_id), vault_path_segment(scope_object_id))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const QString wrap = wrap_type.trimmed().isEmpty() ? QStringLiteral("passphrase") : wrap_type.trimmed();
    ReadReply read = send_read("unlock_scope", "POST", request,
                               QJsonDocument(QJsonObject{{"wrap_type", wrap}}).toJson(QJsonDocument::Compact), {});
    VaultScopeUnlockResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load shared folder unlock material."), config_.timeout_ms,
                       &object)) {
        const VaultScopeKeyMaterial material = parse_vault_scope_key_material(object);
        result.vault_id = material.vault_id;
        result.scope_object_id = material.scope_object_id;
        result.scope_key_wrap_mode = material.scope_key_wrap_mode;
        result.scope_key_version = material.scope_key_version;
        result.wrap_algorithm = material.wrap_algorithm;
        result.wrapped_scope_key_b64 = material.wrapped_scope_key_b64;
    }
    return result;
}

// ---- Share links ----

VaultShareLinksResult VaultClient::list_share_links(const QString& vault_id) {
    QNetworkRequest request(
        request_url(QStringLiteral("/api/v1/vaults/%1/share-links").arg(vault_path_segment(vault_id))));
    ReadReply read = send_read("list_share_links", "GET", request, {}, {});
    VaultShareLinksResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault share links."), config_.timeout_ms, &object)) {
        result.vault_id = json_string_or(object, "vault_id", vault_id);
        const QJsonArray items = object.value("items").toArray();
        result.items.reserve(items.size());
        for (const QJsonValue& item : items) {
            if (item.isObject()) result.items.append(vault_share_link_from_api_json(item.toObject()));
        }
    }
    return result;
}

VaultMutationResult VaultClient::revoke_share_link(const QString& vault_id, const QString& share_link_id) {
    const ExecuteReply reply = run_execute(
        QStringLiteral("revoke_share_link"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/share-links/%2/revoke")
            .arg(vault_path_segment(vault_id), vault_path_segment(share_link_id)),
        QJsonObject{});
    VaultMutationResult result;
    QJsonObject object;
    // An empty body on a 2xx status still means the link is revoked.
    if (reply.succeeded(result, QStringLiteral("Could not revoke Vault share link."), false, &object)) {
        result.vault_id = vault_id;
        result.object_id = share_link_id.trimmed();
        result.deleted = json_bool_or(object, "deleted", true);
        result.status = json_text(object, "status");
    }
    return result;
}

// ---- Workspaces ----

VaultWorkspaceListResult VaultClient::workspace_list(const char* op, const QString& path, const QString& fallback) {
    ReadReply read = send_read(op, "GET", QNetworkRequest(request_url(path)), {}, {});
    VaultWorkspaceListResult result;
    result.http_status = read.status;
    if (read.network_error != 0 && read.status == 0) {
        result.error_message = network_failure_message(read.reply.get(), read.wait.timed_out, config_.timeout_ms);
        return result;
    }
    bool is_array = false;
    const QJsonArray array = json_array_from_reply_body(read.wait.body, &is_array);
    if (!is_success(read.status) || !is_array) {
        fill_vault_failure_from_reply(result, read.reply.get(), read.wait, fallback);
        return result;
    }
    result.workspaces.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject()) continue;
        VaultWorkspace workspace = vault_workspace_from_list_json(element.toObject());
        // A workspace the client cannot address, or whose generation it cannot send back, is left out.
        if (workspace.vault_id.isEmpty() || workspace.workspace_id.isEmpty() ||
            workspace.authorization_generation.isEmpty()) {
            continue;
        }
        result.workspaces.append(std::move(workspace));
    }
    result.ok = true;
    return result;
}

VaultWorkspaceListResult VaultClient::list_workspaces() {
    return workspace_list("list_workspaces", QStringLiteral("/api/v1/vault/list"),
                          QStringLiteral("Could not load Vault workspaces."));
}

VaultWorkspaceListResult VaultClient::list_team_workspaces(const QString& team_id) {
    return workspace_list("list_team_workspaces",
                          QStringLiteral("/api/v1/vault/list/team_id/%1").arg(vault_path_segment(team_id)),
                          QStringLiteral("Could not load team Vault workspaces."));
}

// ---- Sync snapshot ----

VaultSyncSnapshotResult VaultClient::sync_snapshot(const QString& vault_id, const QString& scope_object_id) {
    return sync_snapshot(vault_id, scope_object_id, nullptr);
}

VaultSyncSnapshotResult VaultClient::sync_snapshot(const QString& vault_id, const QString& scope_object_id,
                                                   const std::shared_ptr<std::atomic<bool>>& abort_flag) {
    QUrl url = request_url(QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    query.addQueryItem("snapshot_protocol_version", "2");
    query.addQueryItem("tombstone_protocol_version", "1");
    query.addQueryItem("sync_mutation_protocol_version", "2");
    if (!scope_object_id.trimmed().isEmpty()) query.addQueryItem("scope_object_id", scope_object_id.trimmed());
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache, no-store, max-age=0");
    request.setRawHeader("Pragma", "no-cache");
    ReadReply read = send_read("sync_snapshot", "GET", request, {}, abort_flag);
    VaultSyncSnapshotResult result;
    QJsonObject object;
    if (!read.succeeded(result, QString::fromLatin1(kSnapshotFallback), config_.timeout_ms, &object)) return result;
    if (!read_vault_sync_snapshot(object, vault_id, scope_object_id, result)) {
        // Nothing of a rejected snapshot reaches the caller.
        const std::int32_t status = result.http_status;
        result = VaultSyncSnapshotResult{};
        result.http_status = status;
        result.error_message = QString::fromLatin1(kSnapshotFallback);
    }
    return result;
}

// ---- Search ----

VaultPrivateSearchResult VaultClient::private_search(const QString& vault_id, const VaultSearchQuery& query) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("private_search"), QStringLiteral("POST"),
                    QStringLiteral("/api/v1/vaults/%1/search").arg(vault_path_segment(vault_id)),
                    vault_search_request_json(query));
    VaultPrivateSearchResult result;
    QJsonObject object;
    if (reply.succeeded(result, QStringLiteral("Could not search Vault."), true, &object)) {
        result.private_search = json_bool_or(object, "private_search", true);
        result.cursor = json_text(object, "cursor");
        result.result_count =
            json_int_or(object, "result_count", static_cast<std::int32_t>(object.value("entries").toArray().size()));
        vault_browser_listing_from_api_json(object, result.listing);
    }
    return result;
}

// ---- Settings, branding, overview, restore ----

VaultSettingsResult VaultClient::settings(const QString& vault_id) {
    ReadReply read = send_read(
        "settings", "GET",
        QNetworkRequest(request_url(QStringLiteral("/api/v1/vaults/%1/settings").arg(vault_path_segment(vault_id)))),
        {}, {});
    VaultSettingsResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault settings."), config_.timeout_ms, &object)) {
        result.settings = parse_vault_settings(object);
    }
    return result;
}

VaultSettingsResult VaultClient::update_settings(const QString& vault_id, const VaultSettingsChange& change) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("update_settings"), QStringLiteral("POST"),
                    QStringLiteral("/api/v1/vaults/%1/settings").arg(vault_path_segment(vault_id)),
                    vault_settings_change_body(change));
    VaultSettingsResult result;
    QJsonObject object;
    if (reply.succeeded(result, QStringLiteral("Could not update Vault settings."), true, &object)) {
        result.settings = parse_vault_settings(object);
    }
    return result;
}

VaultBrandingResult VaultClient::update_branding(const QString& vault_id, const VaultBrandingChange& change) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("update_branding"), QStringLiteral("PUT"),
                    QStringLiteral("/api/v1/vaults/%1/branding").arg(vault_path_segment(vault_id)),
                    vault_branding_change_body(change));
    VaultBrandingResult result;
    QJsonObject object;
    if (reply.succeeded(result, QStringLiteral("Could not update Vault branding."), true, &object)) {
        result.branding = vault_branding_from_api_json(object);
    }
    return result;
}

VaultBrandingResult VaultClient::upload_branding_logo(const QString& vault_id, const QByteArray& logo,
                                                      const QString& content_type) {
    QNetworkRequest request(
        request_url(QStringLiteral("/api/v1/vaults/%1/branding/logo").arg(vault_path_segment(vault_id))));
    const QString type = content_type.trimmed();
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      type.isEmpty() ? QByteArray("application/octet-stream") : type.toUtf8());
    ReadReply read = send_read("upload_branding_logo", "PUT", request, logo, {});
    VaultBrandingResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not upload Vault branding logo."), config_.timeout_ms, &object)) {
        result.branding = vault_branding_from_api_json(object);
    }
    return result;
}

VaultOverviewResult VaultClient::overview(const QString& vault_id) {
    ReadReply read = send_read(
        "overview", "GET",
        QNetworkRequest(request_url(QStringLiteral("/api/v1/vaults/%1/overview").arg(vault_path_segment(vault_id)))),
        {}, {});
    VaultOverviewResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault overview."), config_.timeout_ms, &object)) {
        result.overview = parse_vault_overview(object);
    }
    return result;
}

VaultMutationResult VaultClient::restore_vault(const QString& vault_id) {
    const ExecuteReply reply =
        run_execute(QStringLiteral("restore_vault"), QStringLiteral("POST"),
                    QStringLiteral("/api/v1/vaults/%1/restore").arg(vault_path_segment(vault_id)), QJsonObject{});
    VaultMutationResult result;
    QJsonObject object;
    // An empty body on a 2xx status is a restore without further detail.
    if (reply.succeeded(result, QStringLiteral("Could not restore Vault."), false, &object)) {
        result.vault_id = json_string_or(object, "vault_id", vault_id);
        result.object_id = json_string_or(object, "object_id", json_text(object, "id"));
        result.restored = json_bool_or(object, "restored", true);
        read_vault_delete_status(object, result);
    }
    return result;
}

// ---- Intakes ----

VaultIntakeListResult VaultClient::list_vault_intakes(const QString& vault_id) {
    ReadReply read = send_read("list_vault_intakes", "GET",
                               QNetworkRequest(request_url(
                                   QStringLiteral("/api/v1/vaults/%1/vault-intakes").arg(vault_path_segment(vault_id)))),
                               {}, {});
    VaultIntakeListResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault Intake settings."), config_.timeout_ms, &object)) {
        result.vault_id = json_string_or(object, "vault_id", vault_id);
        result.vault_intake_settings = parse_vault_intake_settings(object.value("vault_intake_settings").toObject());
        const QJsonArray items = object.value("items").toArray();
        result.items.reserve(items.size());
        for (const QJsonValue& item : items) {
            if (item.isObject()) result.items.append(parse_vault_intake(item.toObject()));
        }
    }
    return result;
}

VaultIntakeSenderNoteResult VaultClient::load_intake_sender_note(const QString& vault_id, const QString& object_id) {
    const ExecuteReply reply = run_execute(
        QStringLiteral("vault_intake_sender_note"), QStringLiteral("GET"),
        QStringLiteral("/api/v1/vaults/%1/objects/%2/intake-sender-note")
            .arg(vault_path_segment(vault_id), vault_path_segment(object_id)),
        QJsonObject{});
    VaultIntakeSenderNoteResult result;
    QJsonObject object;
    if (!reply.succeeded(result, QStringLiteral("Could not load the Vault Intake sender note."), true, &object)) {
        return result;
    }
    result.vault_id = json_text(object, "vault_id").trimmed();
    result.object_id = json_text(object, "object_id").trimmed();
    if (result.vault_id != vault_id.trimmed() || result.object_id != object_id.trimmed()) {
        result.ok = false;
        result.error_message = QStringLiteral("Vault Intake sender note response does not match the request.");
        return result;
    }
    const QJsonValue note = object.value("encrypted_sender_note");
    if (note.isUndefined() || note.isNull()) return result;
    result.encrypted_sender_note = sender_note_envelope_from_json(note.toObject());
    if (!result.encrypted_sender_note) {
        result.ok = false;
        result.error_message = QStringLiteral("Vault Intake sender note response is invalid.");
    }
    return result;
}

// ---- Activity and browser ----

VaultActivityResult VaultClient::activity(const QString& vault_id, const VaultActivityPageRequest& page) {
    QUrl url = request_url(QStringLiteral("/api/v1/vaults/%1/activity").arg(vault_path_segment(vault_id)));
    const int limit = std::clamp(page.limit, 1, kActivityPageMax);
    QUrlQuery query;
    query.addQueryItem("limit", QString::number(limit));
    const QString guid = page.before_guid.trimmed();
    if (page.before_event_at > 0 && !guid.isEmpty()) {
        query.addQueryItem("before_event_at", QString::number(page.before_event_at));
        query.addQueryItem("before_guid", guid);
    }
    url.setQuery(query);
    ReadReply read = send_read("activity", "GET", QNetworkRequest(url), {}, {});
    VaultActivityResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not load Vault activity."), config_.timeout_ms, &object)) {
        result.vault_id = json_string_or(object, "vault_id", vault_id);
        result.page_size = object.value("page_size").toInt(limit);
        result.has_more = json_bool_or(object, "has_more", false);
        result.next_before_event_at = json_number64(object.value("next_before_event_at"));
        result.next_before_guid = json_text(object, "next_before_guid");
        const QJsonArray items = object.value("items").toArray();
        result.items.reserve(static_cast<std::size_t>(items.size()));
        for (const QJsonValue& item : items) {
            if (item.isObject()) result.items.push_back(vault_activity_event_from_api_json(item.toObject()));
        }
    }
    return result;
}

VaultBrowseResult VaultClient::browser(const QString& vault_id, const QString& parent_object_id,
                                       const QString& scope_object_id, const QString& selected_object_id) {
    QUrl url = request_url(QStringLiteral("/api/v1/vaults/%1/browser").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    const std::pair<const char*, QString> items[] = {{"parent_object_id", parent_object_id.trimmed()},
                                                     {"scope_object_id", scope_object_id.trimmed()},
                                                     {"selected_object_id", selected_object_id.trimmed()}};
    for (const auto& [key, value] : items) {
        if (!value.isEmpty()) query.addQueryItem(QString::fromLatin1(key), value);
    }
    url.setQuery(query);
    ReadReply read = send_read("browser", "GET", QNetworkRequest(url), {}, {});
    VaultBrowseResult result;
    QJsonObject object;
    if (read.succeeded(result, QStringLiteral("Could not browse Vault."), config_.timeout_ms, &object)) {
        vault_browser_listing_from_api_json(object, result.listing);
    }
    return result;
}

} // namespace zorvan::desktop::vault
