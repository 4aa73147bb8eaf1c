#pragma once

// The stand-in's team memory: teams with owner, parent team, home region and the same-region
// rule; members and invitations in the three roles with their Vault access keys; team Vaults
// whose authorization generation rises with every access change, and the grants on them.
// Rights are derived from the caller's role and enforced by the team endpoints. Guarded by its
// own mutex, so tests may seed and inspect it while the service thread answers.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvan::test_support {

class ServiceRoutes;
class SessionServiceState;

inline constexpr char kRoleManageTeams[] = "Manage Teams";
inline constexpr char kRoleManageMembers[] = "Manage Members";
inline constexpr char kRoleRelay[] = "Relay";

struct TeamStandInMember {
    QString member_id;
    QString email;                  // matches the account's e-mail (compared without case)
    QString role = QString::fromLatin1(kRoleRelay);
    QString status = QStringLiteral("active"); // "invited" until accepted
    bool is_owner = false;
    QString access_key_algorithm = QStringLiteral("ML-KEM-768");
    QString access_public_key_b64;
    bool has_vault_key_material = false;
};

struct TeamStandInGrant {
    QString member_id;
    QString permission;             // "manage", "write" or "read"
    QString sealed_tmk_b64;         // empty: the member holds no sealed key
    int tmk_version = 0;
    int tmk_wrap_algorithm = 0;
};

struct TeamStandInVault {
    QString vault_id;
    QString name;
    std::int64_t authorization_generation = 1;
    QList<TeamStandInGrant> grants;
};

struct TeamStandInTeam {
    QString team_id;
    QString name;
    QString parent_team_id;
    QString home_vertical;
    QString home_vertical_display_name;
    QString home_app_host;
    bool require_same_region_members = false;
    bool access_ready = true;
    QList<TeamStandInMember> members; // the owner first
    QList<TeamStandInVault> vaults;

    TeamStandInMember* member_by_email(const QString& email);
    TeamStandInMember* member_by_id(const QString& member_id);
    TeamStandInVault* vault(const QString& vault_id);
};

class TeamsServiceState {
public:
    mutable std::recursive_mutex mutex;
    QList<TeamStandInTeam> teams;
    // The region this instance reports as the current one ("current_vertical").
    QString current_vertical = QStringLiteral("EU");
    // Sent as "message" with an invitation; empty: the reply has no message.
    QString invite_message = QStringLiteral("Invitation sent.");
    // ML-KEM-768 access public keys of accounts (Base64, by lower-case e-mail); a member added
    // for an account with a key holds Vault key material.
    QHash<QString, QString> account_access_keys;
    int next_id = 1;

    TeamStandInTeam* team(const QString& team_id);
    QString new_id(const QString& prefix);
    // A copy taken under the lock, for checks from the test thread.
    std::optional<TeamStandInTeam> team_copy(const QString& team_id) const;
};

// The rights a member's role gives (the owner has them all).
bool can_manage_team(const TeamStandInMember& member);
bool can_manage_members(const TeamStandInMember& member);
bool can_create_team_in(const TeamStandInMember& member);

void install_team_endpoints(ServiceRoutes& routes, const std::shared_ptr<SessionServiceState>& sessions,
                            const std::shared_ptr<TeamsServiceState>& teams);

} // namespace zorvan::test_support
