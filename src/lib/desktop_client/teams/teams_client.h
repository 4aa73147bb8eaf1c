#pragma once

// The blocking REST client of the service's team endpoints: one HTTPS request per operation,
// waited for in a nested event loop on the calling thread, one log line per sent request and a
// result record by value. Never throws and never retries; a rotated "zv_sid" cookie in any
// reply is adopted and handed to the configuration's rotation handler. A client lives on the
// thread that created it, together with its network manager.

#include "desktop_client/teams/teams_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QNetworkReply;
class QNetworkRequest;

namespace zorvan::desktop::teams {

struct TeamsClientConfig {
    QUrl base_url;
    QString session_cookie;
    std::function<void(const QString&)> session_cookie_rotation_handler;
    std::int32_t timeout_ms = 15000;
};

struct TeamMutationResult {
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    QString team_id;
    QString message;
};

struct TeamWorkspaceListResult {
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    std::vector<TeamWorkspace> workspaces;
};

struct TeamMemberListResult {
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    std::vector<TeamMember> members;
};

struct TeamVaultAccessResult {
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    QString team_id;
    std::vector<TeamVaultAccessVault> vaults;
    std::vector<TeamVaultAccessMember> members;
    std::vector<TeamVaultAccessEntry> access;
};

struct TeamCreateRequest {
    QString team_name;
    QString team_id;
    bool require_same_region_members = false;
};

struct TeamSettingsUpdate {
    QString team_id;
    std::optional<QString> team_name;
    std::optional<bool> require_same_region_members;
};

struct TeamMemberInvite {
    QString team_id;
    QString email;
    QString role;
};

struct TeamMemberRoleUpdate {
    QString team_id;
    QString member_id;
    QString new_role;
};

struct TeamMemberRemoval {
    QString team_id;
    QString member_id;
};

struct TeamVaultAccessUpdate {
    QString team_id;
    QString vault_id;
    QString authorization_generation;
    QString member_id;
    QString permission;
    QString sealed_tmk_b64;
    std::int32_t tmk_version = 0;
    std::int32_t tmk_wrap_algorithm = 0;
};

struct TeamVaultAccessDeletion {
    QString team_id;
    QString vault_id;
    QString authorization_generation;
    QString member_id;
};

// A workspace from one element of the service's team list, and whether that element reports a
// workspace homed in another region.
TeamWorkspace team_workspace_from_server_json(const QJsonObject& element);
bool workspace_is_remote(const QJsonObject& element);
// A member from one element of the service's member list; no record without an "id".
std::optional<TeamMember> team_member_from_server_json(const QJsonObject& element);

class TeamsClient : public QObject {
    Q_OBJECT

public:
    explicit TeamsClient(TeamsClientConfig config, QNetworkAccessManager* network = nullptr,
                         QObject* parent = nullptr);
    ~TeamsClient() override;

    void apply_common_headers(QNetworkRequest& request) const;
    QString session_cookie() const;

    TeamWorkspaceListResult get_teams();
    TeamMemberListResult get_team_members(const QString& team_id);
    TeamVaultAccessResult get_team_vault_access(const QString& team_id);
    TeamMutationResult create_team(const TeamCreateRequest& request);
    TeamMutationResult rename_team(const TeamSettingsUpdate& update);
    TeamMutationResult delete_team(const QString& team_id);
    TeamMutationResult leave_team(const QString& team_id);
    TeamMutationResult invite_member(const TeamMemberInvite& invite);
    TeamMutationResult update_member_role(const TeamMemberRoleUpdate& update);
    TeamMutationResult remove_member(const TeamMemberRemoval& removal);
    TeamMutationResult update_team_vault_access(const TeamVaultAccessUpdate& update);
    TeamMutationResult delete_team_vault_access(const TeamVaultAccessDeletion& deletion);

private:
    struct Reply;

    Reply send(const char* op, const QByteArray& verb, const QString& path, const QString& team_query,
               const std::optional<QJsonObject>& body, const QString* authorization_generation, bool timed);
    TeamMutationResult mutation(const char* op, const QByteArray& verb, const QString& path, const QJsonObject& body,
                                const QString& failure_message, const QString* authorization_generation,
                                bool timed, bool read_message_always, bool read_message_on_success);
    void on_reply_finished(QNetworkReply* reply);
    bool session_cookie_allowed(const QUrl& url) const;

    TeamsClientConfig config_;
    QNetworkAccessManager* network_manager_ = nullptr;
    QNetworkAccessManager owned_network_manager_;
};

} // namespace zorvan::desktop::teams
