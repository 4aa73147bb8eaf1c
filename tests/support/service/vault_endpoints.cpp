// The Vault endpoint group: answers the Vault REST client from the stand-in's Vault memory.
// Every request needs a known "zv_sid"; every request on one Vault passes the Vault's switches
// (revoked: 403; a generation header other than the current one: 409).

#include "service/test_service.h"
#include "service/vault_write_endpoints.h"

#include <QJsonDocument>

#include <algorithm>

namespace zorvan::test_support {

namespace {

CannedReply error_reply(int status, const char* code, const char* message) {
    return json_reply(status, {{"error", code}, {"message", message}});
}

QString session_of(const RecordedRequest& request) {
    for (const QByteArray& part : request.header("Cookie").split(';')) {
        const QByteArray trimmed = part.trimmed();
        if (trimmed.startsWith("zv_sid=")) return QString::fromUtf8(trimmed.mid(7));
    }
    return {};
}

QJsonObject entry_json(const VaultStandInObject& object) {
    QJsonObject entry{{"id", object.object_id},
                      {"type", object.kind},
                      {"plain_byte_size", object.plain_byte_size},
                      {"version", object.version},
                      {"updated_at", object.updated_at},
                      {"parent_object_id", object.parent_object_id},
                      {"is_current_version", object.is_current_version},
                      {"is_pending_delete", object.deleting_at_epoch > 0},
                      {"deleting_at_epoch", object.deleting_at_epoch}};
    if (!object.encrypted_metadata.isEmpty()) entry.insert("encrypted_metadata", object.encrypted_metadata);
    return entry;
}

QJsonObject snapshot_object_json(const VaultStandInObject& object) {
    return QJsonObject{{"object_id", object.object_id},
                       {"parent_object_id", object.parent_object_id},
                       {"object_kind", object.kind},
                       {"plain_byte_size", object.plain_byte_size},
                       {"object_version", object.version},
                       {"metadata_generation", object.metadata_generation},
                       {"metadata_schema_version", object.metadata_schema_version},
                       {"is_current_version", object.is_current_version},
                       {"is_pending_delete", object.deleting_at_epoch > 0},
                       {"deleting_at_epoch", object.deleting_at_epoch},
                       {"encrypted_metadata", object.encrypted_metadata}};
}

// The service keeps the master key wrapped under the passphrase and under the recovery phrase and
// answers the wrap the request names.
CannedReply unlock_material_reply(const VaultStandInVault& vault, const RecordedRequest& request) {
    const bool recovery = QJsonDocument::fromJson(request.body).object().value("wrap_type").toString() == "recovery";
    QJsonObject material = recovery && !vault.recovery_unlock_material.isEmpty() ? vault.recovery_unlock_material
                                                                                 : vault.unlock_material;
    material.insert("vault_id", vault.vault_id);
    return json_reply(200, material);
}

const VaultStandInObject* find_object(const VaultStandInVault& vault, const QString& object_id) {
    for (const VaultStandInObject& object : vault.objects) {
        if (object.object_id == object_id) return &object;
    }
    return nullptr;
}

// Whether `object_id` lies below (or is) `ancestor_id`.
bool is_within(const VaultStandInVault& vault, const QString& object_id, const QString& ancestor_id) {
    QString current = object_id;
    for (int depth = 0; depth <= vault.objects.size() && !current.isEmpty(); ++depth) {
        if (current == ancestor_id) return true;
        const VaultStandInObject* object = find_object(vault, current);
        current = object != nullptr ? object->parent_object_id : QString();
    }
    return false;
}

QJsonObject workspace_json(const VaultStandInVault& vault) {
    QJsonObject workspace{{"id", vault.vault_id},
                       {"display_name", vault.name},
                       {"team_id", vault.team_id},
                       {"workspace_type", vault.team_id.isEmpty() ? "personal" : "team"},
                       {"root_object_id", vault.root_object_id},
                       {"search_scope_object_id", vault.root_object_id},
                       {"is_vault_intake", vault.is_vault_intake},
                       {"is_pending_delete", vault.pending_delete},
                       {"authorization_generation", QString::number(vault.authorization_generation)},
                       {"storage", QJsonObject{{"current_size_label", "1 MB"}}}};
    if (vault.read_only) workspace.insert("can_write", false);
    return workspace;
}

CannedReply list_workspaces(const VaultServiceState& state, const QString& team_id, bool team_only) {
    QJsonArray list;
    for (const VaultStandInVault& vault : state.vaults) {
        if (vault.revoked || (team_only && vault.team_id != team_id)) continue;
        list.append(workspace_json(vault));
        for (const VaultStandInSharedScope& scope : vault.shared_scopes) {
            QJsonObject shared = workspace_json(vault);
            shared.insert("workspace_id", scope.workspace_id);
            shared.insert("display_name", scope.name);
            shared.insert("workspace_type", "shared_folder");
            shared.insert("scope_object_id", scope.scope_object_id);
            shared.insert("search_scope_object_id", scope.scope_object_id);
            list.append(shared);
        }
    }
    return CannedReply{200, "application/json", QJsonDocument(list).toJson(QJsonDocument::Compact), {}};
}

CannedReply browser(const VaultStandInVault& vault, const RecordedRequest& request) {
    const QString parent = request.query.queryItemValue("parent_object_id").isEmpty()
                               ? vault.root_object_id
                               : request.query.queryItemValue("parent_object_id");
    const VaultStandInObject* folder = find_object(vault, parent);
    if (folder == nullptr || folder->kind != QLatin1String("folder")) {
        return error_reply(404, "folder_not_found", "Folder not found.");
    }
    QJsonArray entries;
    QJsonArray tree;
    for (const VaultStandInObject& object : vault.objects) {
        if (object.parent_object_id == parent) entries.append(entry_json(object));
        if (object.kind == QLatin1String("folder")) {
            tree.append(QJsonObject{{"object_id", object.object_id},
                                    {"parent_object_id", object.parent_object_id},
                                    {"active", object.object_id == parent},
                                    {"encrypted_metadata", object.encrypted_metadata}});
        }
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"current_object_id", parent},
                            {"scope_object_id", request.query.queryItemValue("scope_object_id")},
                            {"folder_tree", tree},
                            {"entries", entries}});
}

CannedReply activity(const VaultStandInVault& vault, const RecordedRequest& request) {
    const int limit = std::clamp(request.query.queryItemValue("limit").toInt(), 1, 25);
    const bool has_cursor = request.query.hasQueryItem("before_event_at");
    const qint64 before_at = request.query.queryItemValue("before_event_at").toLongLong();
    const QString before_guid = request.query.queryItemValue("before_guid");
    QList<QJsonObject> events = vault.activity;
    // Newest first; the id breaks ties so the cursor pair is a total order.
    std::sort(events.begin(), events.end(), [](const QJsonObject& a, const QJsonObject& b) {
        const qint64 at_a = a.value("event_at_epoch").toInteger();
        const qint64 at_b = b.value("event_at_epoch").toInteger();
        return at_a != at_b ? at_a > at_b : a.value("id").toString() > b.value("id").toString();
    });
    QJsonArray items;
    bool has_more = false;
    for (const QJsonObject& event : events) {
        const qint64 at = event.value("event_at_epoch").toInteger();
        if (has_cursor && (at > before_at || (at == before_at && event.value("id").toString() >= before_guid))) continue;
        if (items.size() == limit) {
            has_more = true;
            break;
        }
        items.append(event);
    }
    QJsonObject reply{{"vault_id", vault.vault_id}, {"page_size", limit}, {"has_more", has_more}, {"items", items}};
    if (has_more) {
        const QJsonObject last = items.last().toObject();
        reply.insert("next_before_event_at", QString::number(last.value("event_at_epoch").toInteger()));
        reply.insert("next_before_guid", last.value("id").toString());
    }
    return json_reply(200, reply);
}

CannedReply sync_snapshot(const VaultStandInVault& vault, const RecordedRequest& request) {
    const QString scope = request.query.queryItemValue("scope_object_id");
    const QString root_id = scope.isEmpty() ? vault.root_object_id : scope;
    const VaultStandInObject* root = find_object(vault, root_id);
    if (root == nullptr) return error_reply(404, "scope_not_found", "Scope not found.");
    QJsonObject root_json = snapshot_object_json(*root);
    root_json.insert("parent_object_id", "");
    QJsonArray items;
    for (const VaultStandInObject& object : vault.objects) {
        if (object.object_id != root_id && is_within(vault, object.object_id, root_id)) {
            items.append(snapshot_object_json(object));
        }
    }
    QJsonArray tombstones;
    for (const VaultStandInTombstone& tombstone : vault.tombstones) {
        if (!is_within(vault, tombstone.parent_object_id, root_id)) continue;
        tombstones.append(QJsonObject{{"object_id", tombstone.object_id},
                                      {"parent_object_id", tombstone.parent_object_id},
                                      {"object_kind", tombstone.kind},
                                      {"deleted_at_epoch", tombstone.deleted_at_epoch}});
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"root_object_id", root_id},
                            {"scope_object_id", root_id},
                            {"read_only", false},
                            {"snapshot_at", vault.snapshot_at},
                            {"snapshot_protocol_version", 2},
                            {"snapshot_complete", true},
                            {"snapshot_id", QStringLiteral("snap-%1").arg(vault.snapshot_at)},
                            {"tombstone_protocol_version", 1},
                            {"sync_mutation_protocol_version", 2},
                            {"authorization_generation", QString::number(vault.authorization_generation)},
                            {"root", root_json},
                            {"items", items},
                            {"item_count", items.size()},
                            {"tombstones", tombstones},
                            {"tombstone_count", tombstones.size()}});
}

// "and" search: objects whose index holds every token asked for.
CannedReply search(const VaultStandInVault& vault, const RecordedRequest& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    QStringList tokens;
    for (const QJsonValue& token : body.value("tokens_b64").toArray()) tokens.append(token.toString());
    QJsonArray entries;
    for (const VaultStandInObject& object : vault.objects) {
        const bool match = !tokens.isEmpty() && std::all_of(tokens.begin(), tokens.end(), [&](const QString& token) {
            return object.tokens_b64.contains(token);
        });
        if (match) entries.append(entry_json(object));
    }
    return json_reply(200, {{"vault_id", vault.vault_id}, {"private_search", true}, {"entries", entries}});
}

QJsonObject settings_json(const VaultStandInVault& vault) {
    QJsonObject settings = vault.settings;
    settings.insert("vault_id", vault.vault_id);
    settings.insert("display_name", vault.name);
    settings.insert("is_vault_intake", vault.is_vault_intake);
    settings.insert("is_team_vault", !vault.team_id.isEmpty());
    settings.insert("is_pending_delete", vault.pending_delete);
    settings.insert("vault_intake_settings", vault.intake_settings);
    settings.insert("branding", vault.branding);
    return settings;
}

QJsonObject branding_json(const VaultStandInVault& vault) {
    QJsonObject branding = vault.branding;
    branding.insert("vault_id", vault.vault_id);
    branding.insert("has_logo", !vault.logo.isEmpty());
    branding.insert("logo_content_type", vault.logo_content_type);
    branding.insert("logo_size_bytes", QString::number(vault.logo.size()));
    return branding;
}

CannedReply overview(const VaultStandInVault& vault) {
    int folders = 0;
    int files = 0;
    for (const VaultStandInObject& object : vault.objects) {
        if (object.object_id == vault.root_object_id) continue;
        (object.kind == QLatin1String("folder") ? folders : files) += 1;
    }
    return json_reply(200, {{"vault_id", vault.vault_id},
                            {"display_name", vault.name},
                            {"total_folder_count", folders},
                            {"total_file_count", files},
                            {"is_pending_delete", vault.pending_delete},
                            {"summary_cards", QJsonArray{QJsonObject{{"label", "Files"},
                                                                     {"value", QString::number(files)},
                                                                     {"description", "Files in this Vault"}}}},
                            {"storage", QJsonObject{{"current_size_label", "1 MB"}, {"offering_label", "Standard"}}}});
}

// Requests on one Vault: /api/v1/vaults/{vault}/{rest...}, segments still escaped.
CannedReply vault_request(const RecordedRequest& request, VaultServiceState& state, const QUrl& base_url) {
    const QStringList segments = request.encoded_path.mid(QStringLiteral("/api/v1/vaults/").size()).split('/');
    const QString vault_id = QUrl::fromPercentEncoding(segments.value(0).toUtf8());
    VaultStandInVault* vault = state.find(vault_id);
    if (vault == nullptr) return error_reply(404, "vault_not_found", "Vault not found.");
    if (vault->revoked) return error_reply(403, "vault_authorization_revoked", "Vault access was revoked.");
    const QByteArray generation = request.header("X-Zorvanta-Vault-Authorization-Generation");
    if (!generation.isEmpty() && generation.toLongLong() != vault->authorization_generation) {
        return error_reply(409, "vault_authorization_generation_stale", "The Vault authorization changed.");
    }
    const QString action = segments.value(1);
    const QString second = QUrl::fromPercentEncoding(segments.value(2).toUtf8());
    const QByteArray& method = request.method;
    if (method == "POST" && action == "unlock" && segments.size() == 2) return unlock_material_reply(*vault, request);
    if (method == "POST" && action == "scopes" && segments.value(3) == "unlock") {
        if (!vault->scope_keys.contains(second)) return error_reply(404, "scope_not_found", "Scope not found.");
        return json_reply(200, vault->scope_keys.value(second));
    }
    if (method == "GET" && action == "share-links" && segments.size() == 2) {
        QJsonArray items;
        for (const QJsonObject& link : vault->share_links) items.append(link);
        return json_reply(200, {{"vault_id", vault->vault_id}, {"items", items}});
    }
    if (method == "POST" && action == "share-links" && segments.value(3) == "revoke") {
        for (QJsonObject& link : vault->share_links) {
            if (link.value("share_link_id").toString() != second) continue;
            link.insert("is_revoked", true);
            link.insert("is_active", false);
            link.insert("status", "revoked");
            return json_reply(200, {{"deleted", true}, {"status", "revoked"}});
        }
        return error_reply(404, "share_link_not_found", "Share link not found.");
    }
    if (method == "GET" && action == "sync-snapshot") return sync_snapshot(*vault, request);
    if (method == "POST" && action == "search") return search(*vault, request);
    if (method == "GET" && action == "browser") return browser(*vault, request);
    if (method == "GET" && action == "activity") return activity(*vault, request);
    if (method == "GET" && action == "overview") return overview(*vault);
    if (action == "settings" && (method == "GET" || method == "POST")) {
        if (method == "POST") {
            const QJsonObject change = QJsonDocument::fromJson(request.body).object();
            vault->name = change.value("display_name").toString(vault->name);
            vault->settings.insert("keep_revision_count", change.value("keep_revision_count").toInt());
            vault->settings.insert("versioning_enabled", change.value("versioning_enabled").toBool());
            if (change.contains("vault_intake_settings")) {
                QJsonObject intake = change.value("vault_intake_settings").toObject();
                const bool code_given = intake.contains("access_code");
                intake.remove("access_code"); // the code itself is never answered
                intake.insert("access_code_configured",
                              code_given || vault->intake_settings.value("access_code_configured").toBool());
                vault->intake_settings = intake;
            }
        }
        return json_reply(200, settings_json(*vault));
    }
    if (method == "PUT" && action == "branding" && segments.size() == 2) {
        const QJsonObject change = QJsonDocument::fromJson(request.body).object();
        vault->branding.insert("branding_enabled", change.value("branding_enabled").toBool());
        vault->branding.insert("branding_display_name", change.value("branding_display_name").toString());
        return json_reply(200, branding_json(*vault));
    }
    if (method == "PUT" && action == "branding" && segments.value(2) == "logo") {
        vault->logo = request.body;
        vault->logo_content_type = QString::fromLatin1(request.header("Content-Type"));
        return json_reply(200, branding_json(*vault));
    }
    if (method == "POST" && action == "restore") {
        vault->pending_delete = false;
        vault->deleting_at_epoch = 0;
        return json_reply(200, {{"vault_id", vault->vault_id}, {"restored", true}, {"is_pending_delete", false}});
    }
    if (method == "GET" && action == "vault-intakes") {
        QJsonArray items;
        for (const QJsonObject& intake : vault->intakes) items.append(intake);
        return json_reply(200, {{"vault_id", vault->vault_id},
                                {"vault_intake_settings", vault->intake_settings},
                                {"items", items}});
    }
    if (method == "GET" && action == "objects" && segments.value(3) == "intake-sender-note") {
        if (find_object(*vault, second) == nullptr) return error_reply(404, "object_not_found", "Object not found.");
        QJsonObject reply{{"vault_id", vault->vault_id}, {"object_id", second}};
        reply.insert("encrypted_sender_note", vault->sender_notes.contains(second)
                                                  ? QJsonValue(vault->sender_notes.value(second))
                                                  : QJsonValue(QJsonValue::Null));
        return json_reply(200, reply);
    }
    if (std::optional<CannedReply> reply = vault_write_request(request, state, *vault, segments, base_url)) {
        return *reply;
    }
    return error_reply(404, "not_found", "No such endpoint.");
}

// Sessions and the rotate switch wrap every Vault handler.
EndpointHandler with_session(EndpointHandler handler) {
    return [handler = std::move(handler)](const RecordedRequest& request, ServiceState& service) {
        VaultServiceState& state = service.vault;
        CannedReply reply = state.sessions.contains(session_of(request))
                                ? handler(request, service)
                                : error_reply(401, "unauthorized", "Sign in required");
        if (!state.rotate_session_to.isEmpty()) {
            state.sessions.insert(state.rotate_session_to);
            reply.headers.append({"Set-Cookie", "zv_sid=" + state.rotate_session_to.toUtf8() + "; Path=/; HttpOnly"});
        }
        return reply;
    };
}

} // namespace

VaultStandInVault* VaultServiceState::find(const QString& vault_id) {
    for (VaultStandInVault& vault : vaults) {
        if (vault.vault_id == vault_id) return &vault;
    }
    return nullptr;
}

VaultServiceState vault_state_from_json(const QJsonObject& seed) {
    VaultServiceState state;
    for (const QJsonValue& session : seed.value("sessions").toArray()) state.sessions.insert(session.toString());
    for (const QJsonValue& value : seed.value("vaults").toArray()) {
        const QJsonObject fields = value.toObject();
        VaultStandInVault vault;
        vault.vault_id = fields.value("vault_id").toString();
        vault.name = fields.value("name").toString();
        vault.team_id = fields.value("team_id").toString();
        vault.is_vault_intake = fields.value("is_vault_intake").toBool();
        vault.authorization_generation = fields.value("authorization_generation").toInteger(1);
        vault.root_object_id = fields.value("root_object_id").toString();
        vault.unlock_material = fields.value("unlock_material").toObject();
        vault.recovery_unlock_material = fields.value("recovery_unlock_material").toObject();
        vault.snapshot_at = fields.value("snapshot_at").toInteger(1);
        for (const QJsonValue& object_value : fields.value("objects").toArray()) {
            const QJsonObject o = object_value.toObject();
            VaultStandInObject object;
            object.object_id = o.value("object_id").toString();
            object.parent_object_id = o.value("parent_object_id").toString();
            object.kind = o.value("kind").toString("file");
            object.plain_byte_size = o.value("plain_byte_size").toInteger();
            object.encrypted_metadata = o.value("encrypted_metadata").toObject();
            for (const QJsonValue& token : o.value("tokens_b64").toArray()) object.tokens_b64.append(token.toString());
            vault.objects.append(object);
        }
        for (const QJsonValue& event : fields.value("activity").toArray()) vault.activity.append(event.toObject());
        for (const QJsonValue& link : fields.value("share_links").toArray()) vault.share_links.append(link.toObject());
        for (const QJsonValue& intake : fields.value("intakes").toArray()) vault.intakes.append(intake.toObject());
        vault.intake_settings = fields.value("intake_settings").toObject();
        vault.branding = fields.value("branding").toObject();
        state.vaults.append(vault);
    }
    return state;
}

void install_vault_endpoints(ServiceRoutes& routes) {
    install_vault_write_endpoints(routes, with_session);
    const EndpointHandler per_vault = [](const RecordedRequest& request, ServiceState& service) {
        return vault_request(request, service.vault, service.base_url);
    };
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        routes.add_prefix(method, QStringLiteral("/api/v1/vaults/"), with_session(per_vault));
    }
    routes.add("GET", QStringLiteral("/api/v1/vault/list"),
               with_session([](const RecordedRequest&, ServiceState& service) {
                   return list_workspaces(service.vault, {}, false);
               }));
    routes.add_prefix("GET", QStringLiteral("/api/v1/vault/list/team_id/"),
                      with_session([](const RecordedRequest& request, ServiceState& service) {
                          const QString team = QUrl::fromPercentEncoding(
                              request.encoded_path.mid(QStringLiteral("/api/v1/vault/list/team_id/").size()).toUtf8());
                          return list_workspaces(service.vault, team, true);
                      }));
    // The Vault the service associates with the session: the first personal one.
    routes.add("POST", QStringLiteral("/api/v1/vault/unlock"),
               with_session([](const RecordedRequest& request, ServiceState& service) {
                   for (const VaultStandInVault& vault : service.vault.vaults) {
                       if (vault.team_id.isEmpty() && !vault.revoked) return unlock_material_reply(vault, request);
                   }
                   return error_reply(404, "vault_not_found", "Vault not found.");
               }));
}

} // namespace zorvan::test_support
