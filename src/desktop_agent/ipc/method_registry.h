#pragma once

// Which IPC methods the agent serves: every service's list joined into the set of all agent
// methods and the set of feature methods. The lists of services that are not built yet live
// here until their services take them over.

#include <QSet>
#include <QString>
#include <QStringList>

namespace zorvan::desktop::agent_detail {

const QStringList& agent_ipc_core_methods();
const QStringList& agent_auth_ipc_methods();
const QStringList& agent_cloud_transfer_ipc_methods();
const QStringList& agent_power_ipc_methods();
const QStringList& agent_transfer_resource_ipc_methods();
const QStringList& agent_teams_ipc_methods();
const QStringList& agent_relay_ipc_methods();
const QStringList& agent_transfer_queue_ipc_methods();
const QStringList& agent_vault_sync_ipc_methods();
const QStringList& agent_vault_workspace_ipc_methods();
const QStringList& agent_public_vault_intake_ipc_methods();
const QStringList& agent_vault_lifecycle_ipc_methods();
const QStringList& agent_vault_browser_mutation_ipc_methods();
const QStringList& agent_vault_admin_ipc_methods();
const QStringList& agent_vault_provisioning_ipc_methods();
const QStringList& agent_vault_transfer_admission_ipc_methods();
const QStringList& agent_vault_verification_export_ipc_methods();

const QStringList& agent_vault_ipc_methods();
const QSet<QString>& agent_ipc_all_methods();
const QSet<QString>& agent_ipc_feature_methods();

} // namespace zorvan::desktop::agent_detail
