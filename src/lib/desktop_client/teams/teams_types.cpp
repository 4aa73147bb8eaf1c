#include "desktop_client/teams/teams_types.h"

#include "desktop_client/json_writing.h"

#include <QJsonValue>
#include <QVariant>

#include <algorithm>

namespace zorvan::desktop::teams {

namespace {

constexpr char kPrivateWorkspaceId[] = "private_workspace";
constexpr qsizetype kMaxGenerationDigits = 19;

QString text_of(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QString trimmed_text_of(const QJsonObject& object, const QString& key) {
    return text_of(object, key).trimmed();
}

bool flag_of(const QJsonObject& object, const QString& key, bool fallback) {
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

// Plain text of a scalar: a number as its shortest text, a boolean as "true"/"false".
QString scalar_text_of(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isString()) return value.toString();
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) return value.toVariant().toString();
    return {};
}

template <typename Record, typename Decoder>
std::vector<Record> decode_list(const QJsonArray& array, Decoder decoder) {
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& element : array) {
        if (!element.isObject()) continue;
        if (std::optional<Record> record = decoder(element.toObject())) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

const QString& max_generation_text() {
    static const QString text = QStringLiteral("9223372036854775807");
    return text;
}

} // namespace

QString json_string_or(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QString text = trimmed_text_of(object, key);
    return text.isEmpty() ? fallback : text;
}

QUrl url_from_text(const QString& text) {
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QUrl() : QUrl(trimmed, QUrl::TolerantMode);
}

QString private_workspace_id() {
    return QString::fromLatin1(kPrivateWorkspaceId);
}

bool is_valid_authorization_generation(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxGenerationDigits) return false;
    if (text.front() < QLatin1Char('1') || text.front() > QLatin1Char('9')) return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    // Equal-length digit texts compare as numbers.
    return text.size() < kMaxGenerationDigits || text.compare(max_generation_text()) <= 0;
}

QString normalize_team_role(const QString& role) {
    const QString trimmed = role.trimmed();
    if (trimmed == QLatin1String("Relay only")) return QStringLiteral("Relay");
    if (trimmed == QLatin1String("Admin")) return QStringLiteral("Manage Members");
    if (trimmed == QLatin1String("Org Admin")) return QStringLiteral("Manage Teams");
    if (trimmed == QLatin1String("Relay") || trimmed == QLatin1String("Manage Members") ||
        trimmed == QLatin1String("Manage Teams")) {
        return trimmed;
    }
    return {};
}

QString vault_permission_label(const QString& permission) {
    const QString normalized = normalize_vault_permission(permission);
    if (normalized == QLatin1String("manage")) return QStringLiteral("Manage access");
    if (normalized == QLatin1String("write")) return QStringLiteral("Read and write");
    return QStringLiteral("Read only");
}

QString member_status_label(const QString& status) {
    const QString trimmed = status.trimmed();
    const QString lowered = trimmed.toLower();
    if (lowered == QLatin1String("active")) return QStringLiteral("Active");
    if (lowered == QLatin1String("invited") || lowered == QLatin1String("pending")) return QStringLiteral("Invited");
    return trimmed.isEmpty() ? QStringLiteral("Unknown") : trimmed;
}

QString team_role_label(const QString& role, bool is_owner, bool private_workspace) {
    if (private_workspace) return QStringLiteral("Personal");
    if (is_owner) return QStringLiteral("Owner");
    const QString trimmed = role.trimmed();
    if (trimmed == QLatin1String("Manage Teams")) return QStringLiteral("Org Admin");
    if (trimmed == QLatin1String("Manage Members")) return QStringLiteral("Admin");
    if (trimmed == QLatin1String("Relay")) return QStringLiteral("Relay only");
    return trimmed.isEmpty() ? QStringLiteral("Member") : trimmed;
}

QString team_role_label(const TeamWorkspace& workspace) {
    return team_role_label(workspace.role, workspace.is_owner, workspace.private_workspace);
}

QString workspace_access_label(const TeamWorkspace& workspace) {
    const QString region =
        workspace.home_vertical_display_name.isEmpty() ? workspace.home_vertical : workspace.home_vertical_display_name;
    if (!workspace.access_ready) {
        return region.isEmpty() ? QStringLiteral("Available after regional sync")
                                : QStringLiteral("Available in %1 after regional sync").arg(region);
    }
    if (!workspace.remote_access) return QStringLiteral("Local ready");
    return region.isEmpty() ? QStringLiteral("Remote workspace") : QStringLiteral("Open in %1").arg(region);
}

void reconcile_team_vault_access_entries(std::vector<TeamVaultAccessEntry>& entries,
                                         const std::vector<TeamVaultAccessMember>& members) {
    for (TeamVaultAccessEntry& entry : entries) {
        const auto member = std::find_if(members.begin(), members.end(), [&](const TeamVaultAccessMember& candidate) {
            return candidate.member_id == entry.member_id;
        });
        if (member == members.end()) {
            entry.can_modify = false;
        } else if (member->is_team_owner) {
            entry.permission = QStringLiteral("manage");
            entry.permission_label = vault_permission_label(entry.permission);
            entry.can_modify = false;
        } else {
            entry.can_modify = true;
        }
    }
}

DesktopWorkspaceContextRecord make_workspace_persist_record(const QString& global_account_guid,
                                                            const TeamWorkspace& workspace) {
    DesktopWorkspaceContextRecord record;
    record.global_account_guid = global_account_guid;
    record.kind =
        workspace.private_workspace ? DesktopWorkspaceContextKind::private_ : DesktopWorkspaceContextKind::team;
    record.workspace_id = workspace.workspace_id;
    record.display_name = workspace.name;
    record.home_vertical = workspace.home_vertical;
    record.home_app_host = workspace.home_app_host;
    record.home_vertical_display_name = workspace.home_vertical_display_name;
    record.current_vertical = workspace.current_vertical;
    record.open_url = workspace.open_url;
    record.remote_access = workspace.remote_access;
    record.access_ready = workspace.access_ready;
    record.updated_at = 0; // the store stamps the time
    return record;
}

// The "id" fallback is taken as received; an identifier of only blanks counts as none.
std::optional<TeamWorkspace> team_workspace_from_json(const QJsonObject& object) {
    TeamWorkspace workspace;
    workspace.workspace_id = json_string_or(object, QStringLiteral("workspace_id"), text_of(object, "id"));
    if (workspace.workspace_id.trimmed().isEmpty()) return std::nullopt;
    workspace.name = text_of(object, "name");
    workspace.owner_email = trimmed_text_of(object, "owner_email");
    workspace.role = text_of(object, "role");
    workspace.home_vertical = trimmed_text_of(object, "home_vertical").toUpper();
    workspace.home_vertical_display_name = text_of(object, "home_vertical_display_name");
    workspace.home_app_host = trimmed_text_of(object, "home_app_host");
    workspace.current_vertical = trimmed_text_of(object, "current_vertical").toUpper();
    workspace.open_url = url_from_text(text_of(object, "open_url"));
    workspace.private_workspace =
        flag_of(object, "private_workspace", workspace.workspace_id == QLatin1String(kPrivateWorkspaceId));
    workspace.is_owner = flag_of(object, "is_owner", false);
    workspace.can_leave_team = flag_of(object, "can_leave_team", false);
    workspace.can_manage_team = flag_of(object, "can_manage_team", false);
    workspace.can_manage_team_members = flag_of(object, "can_manage_team_members", false);
    workspace.can_delete_team = flag_of(object, "can_delete_team", false);
    workspace.can_create_team = flag_of(object, "can_create_team", false);
    workspace.can_create_team_vault = flag_of(object, "can_create_team_vault", false);
    workspace.can_request_team_migration = flag_of(object, "can_request_team_migration", false);
    workspace.require_same_region_members = flag_of(object, "require_same_region_members", false);
    workspace.remote_access = flag_of(object, "remote_access", false);
    workspace.access_ready = flag_of(object, "access_ready", true);
    if (workspace.name.isEmpty() && workspace.private_workspace) {
        workspace.name = QStringLiteral("Private Workspace");
    }
    return workspace;
}

std::vector<TeamWorkspace> team_workspaces_from_json(const QJsonArray& array) {
    return decode_list<TeamWorkspace>(array, team_workspace_from_json);
}

std::optional<TeamMember> team_member_from_json(const QJsonObject& object) {
    TeamMember member;
    member.member_id = json_string_or(object, QStringLiteral("member_id"), text_of(object, "id"));
    if (member.member_id.trimmed().isEmpty()) return std::nullopt;
    member.email = trimmed_text_of(object, "email");
    member.role = text_of(object, "role");
    member.status = text_of(object, "status");
    member.is_team_owner = flag_of(object, "is_team_owner", false);
    member.is_self = flag_of(object, "is_self", false);
    member.can_edit_role = flag_of(object, "can_edit_role", false);
    member.can_remove = flag_of(object, "can_remove", false);
    return member;
}

std::vector<TeamMember> team_members_from_json(const QJsonArray& array) {
    return decode_list<TeamMember>(array, team_member_from_json);
}

std::optional<TeamVaultAccessVault> team_vault_access_vault_from_json(const QJsonObject& object) {
    TeamVaultAccessVault vault;
    vault.vault_id = json_string_or(object, QStringLiteral("vault_id"), text_of(object, "id"));
    if (vault.vault_id.trimmed().isEmpty()) return std::nullopt;
    vault.name = json_string_or(object, QStringLiteral("name"), text_of(object, "vault_name"));
    const QJsonValue generation = object.value("authorization_generation");
    if (!generation.isString() || !is_valid_authorization_generation(generation.toString())) return std::nullopt;
    vault.authorization_generation = generation.toString();
    return vault;
}

std::vector<TeamVaultAccessVault> team_vault_access_vaults_from_json(const QJsonArray& array) {
    return decode_list<TeamVaultAccessVault>(array, team_vault_access_vault_from_json);
}

std::optional<TeamVaultAccessMember> team_vault_access_member_from_json(const QJsonObject& object) {
    TeamVaultAccessMember member;
    member.member_id = json_string_or(object, QStringLiteral("member_id"), text_of(object, "id"));
    if (member.member_id.trimmed().isEmpty()) return std::nullopt;
    member.email = trimmed_text_of(object, "email");
    member.status = text_of(object, "status");
    member.team_role = text_of(object, "team_role");
    member.access_key_algorithm = scalar_text_of(object, "access_key_algorithm");
    member.access_public_key_b64 = text_of(object, "access_public_key_b64");
    member.is_team_owner = flag_of(object, "is_team_owner", false);
    member.has_vault_key_material = flag_of(object, "has_vault_key_material", false);
    return member;
}

std::vector<TeamVaultAccessMember> team_vault_access_members_from_json(const QJsonArray& array) {
    return decode_list<TeamVaultAccessMember>(array, team_vault_access_member_from_json);
}

std::optional<TeamVaultAccessEntry> team_vault_access_entry_from_json(const QJsonObject& object) {
    TeamVaultAccessEntry entry;
    entry.vault_id = trimmed_text_of(object, "vault_id");
    entry.member_id = trimmed_text_of(object, "member_id");
    if (entry.vault_id.isEmpty() || entry.member_id.isEmpty()) return std::nullopt;
    entry.vault_name = text_of(object, "vault_name");
    entry.member_email = text_of(object, "member_email");
    entry.member_status = text_of(object, "member_status");
    entry.team_role = text_of(object, "team_role");
    entry.permission = normalize_vault_permission(text_of(object, "permission"));
    entry.permission_label =
        json_string_or(object, QStringLiteral("permission_label"), vault_permission_label(entry.permission));
    entry.has_tmk_grant = flag_of(object, "has_tmk_grant", false);
    entry.can_modify = flag_of(object, "can_modify", true);
    return entry;
}

std::vector<TeamVaultAccessEntry> team_vault_access_entries_from_json(const QJsonArray& array) {
    return decode_list<TeamVaultAccessEntry>(array, team_vault_access_entry_from_json);
}

QString normalize_vault_permission(const QString& permission) {
    const QString lowered = permission.trimmed().toLower();
    if (lowered == QLatin1String("manage") || lowered == QLatin1String("admin")) {
        return QStringLiteral("manage");
    }
    if (lowered == QLatin1String("write") || lowered == QLatin1String("read_write")) {
        return QStringLiteral("write");
    }
    return QStringLiteral("read");
}

QJsonObject team_workspace_to_json(const TeamWorkspace& workspace) {
    return QJsonObject{
        {"workspace_id", workspace.workspace_id},
        {"name", workspace.name},
        {"owner_email", workspace.owner_email},
        {"role", workspace.role},
        {"home_vertical", workspace.home_vertical},
        {"home_vertical_display_name", workspace.home_vertical_display_name},
        {"home_app_host", workspace.home_app_host},
        {"current_vertical", workspace.current_vertical},
        {"open_url", url_json_text(workspace.open_url)},
        {"private_workspace", workspace.private_workspace},
        {"is_owner", workspace.is_owner},
        {"can_leave_team", workspace.can_leave_team},
        {"can_manage_team", workspace.can_manage_team},
        {"can_manage_team_members", workspace.can_manage_team_members},
        {"can_delete_team", workspace.can_delete_team},
        {"can_create_team", workspace.can_create_team},
        {"can_create_team_vault", workspace.can_create_team_vault},
        {"can_request_team_migration", workspace.can_request_team_migration},
        {"require_same_region_members", workspace.require_same_region_members},
        {"remote_access", workspace.remote_access},
        {"access_ready", workspace.access_ready},
    };
}

QJsonArray team_workspaces_to_json(const std::vector<TeamWorkspace>& workspaces) {
    return records_to_json(workspaces, team_workspace_to_json);
}

QJsonObject team_member_to_json(const TeamMember& member) {
    return QJsonObject{
        {"member_id", member.member_id},       {"email", member.email},
        {"role", member.role},                 {"status", member.status},
        {"is_team_owner", member.is_team_owner}, {"is_self", member.is_self},
        {"can_edit_role", member.can_edit_role}, {"can_remove", member.can_remove},
    };
}

QJsonArray team_members_to_json(const std::vector<TeamMember>& members) {
    return records_to_json(members, team_member_to_json);
}

QJsonObject team_vault_access_vault_to_json(const TeamVaultAccessVault& vault) {
    return QJsonObject{{"vault_id", vault.vault_id},
                       {"name", vault.name},
                       {"authorization_generation", vault.authorization_generation}};
}

QJsonArray team_vault_access_vaults_to_json(const std::vector<TeamVaultAccessVault>& vaults) {
    return records_to_json(vaults, team_vault_access_vault_to_json);
}

QJsonObject team_vault_access_member_to_json(const TeamVaultAccessMember& member) {
    return QJsonObject{
        {"member_id", member.member_id},
        {"email", member.email},
        {"status", member.status},
        {"team_role", member.team_role},
        {"access_key_algorithm", member.access_key_algorithm},
        {"access_public_key_b64", member.access_public_key_b64},
        {"is_team_owner", member.is_team_owner},
        {"has_vault_key_material", member.has_vault_key_material},
    };
}

QJsonArray team_vault_access_members_to_json(const std::vector<TeamVaultAccessMember>& members) {
    return records_to_json(members, team_vault_access_member_to_json);
}

QJsonObject team_vault_access_entry_to_json(const TeamVaultAccessEntry& entry) {
    return QJsonObject{
        {"vault_id", entry.vault_id},
        {"vault_name", entry.vault_name},
        {"member_id", entry.member_id},
        {"member_email", entry.member_email},
        {"member_status", entry.member_status},
        {"team_role", entry.team_role},
        {"permission", normalize_vault_permission(entry.permission)},
        {"permission_label", entry.permission_label},
        {"has_tmk_grant", entry.has_tmk_grant},
        {"can_modify", entry.can_modify},
    };
}

QJsonArray team_vault_access_entries_to_json(const std::vector<TeamVaultAccessEntry>& entries) {
    return records_to_json(entries, team_vault_access_entry_to_json);
}

} // namespace zorvan::desktop::teams
