#include "desktop_agent/vault/vault_workspace_selection.h"

#include "desktop_client/state/desktop_state_store.h"

namespace zorvan::desktop::agent_detail {

QString vault_active_workspace_setting_key(const QString& account_id) {
    return account_id.isEmpty() ? QString() : QStringLiteral("vault.active_workspace.%1").arg(account_id);
}

WorkspaceSelectionSaveResult select_vault_workspace(const WorkspaceSelectionSave& request) {
    WorkspaceSelectionSaveResult result;
    // Nothing to store is not an error: signed out, or no state database.
    if (!request.database_open || request.database_path.trimmed().isEmpty() ||
        request.setting_key.trimmed().isEmpty()) {
        return result;
    }
    if (request.workspace_id.trimmed().isEmpty()) {
        result.ok = false;
        result.error = QStringLiteral("Vault workspace selection is unavailable.");
        return result;
    }
    std::unique_lock<std::mutex> lock;
    if (request.write_mutex) lock = std::unique_lock<std::mutex>(*request.write_mutex);
    if (request.generation && request.generation->load() != request.expected_generation) {
        result.superseded = true;
        return result;
    }
    SqliteDesktopStateStore store(request.database_path);
    QString error;
    if (!store.open(&error)) {
        result.ok = false;
        result.error = error;
        return result;
    }
    if (!store.set_setting(request.setting_key, request.workspace_id, &error)) {
        result.ok = false;
        result.error = error;
    }
    return result;
}

PersistedWorkspaceSelection read_persisted_workspace_selection(const QString& database_path, bool database_open,
                                                               const QString& setting_key) {
    PersistedWorkspaceSelection found;
    if (!database_open || database_path.trimmed().isEmpty() || setting_key.trimmed().isEmpty()) return found;
    SqliteDesktopStateStore store(database_path);
    QString error;
    if (!store.open(&error)) {
        if (!error.trimmed().isEmpty()) found.warning = error;
        return found;
    }
    const std::optional<QString> value = store.setting(setting_key, &error);
    if (!error.trimmed().isEmpty()) found.warning = error;
    if (value) found.workspace_id = value->trimmed();
    return found;
}

} // namespace zorvan::desktop::agent_detail
