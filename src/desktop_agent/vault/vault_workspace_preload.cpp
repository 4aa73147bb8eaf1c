#include "desktop_agent/vault/vault_workspace_preload.h"

#include "desktop_agent/vault/vault_sync_safety_record.h"
#include "desktop_agent/vault/vault_sync_settings.h"
#include "desktop_client/state/desktop_state_store.h"

#include <exception>

namespace zorvan::desktop::agent_detail {

namespace {

void note_first_error(WorkspacePreloadResult& result, const QString& error) {
    if (result.settings_read_error.trimmed().isEmpty()) result.settings_read_error = error;
}

void read_sync_part(const WorkspacePreloadRequest& request, WorkspacePreloadResult& result) {
    const QString path = request.state_database_path.trimmed();
    if (path.isEmpty()) {
        result.settings_ok = false;
        result.settings_error = QStringLiteral("Local Vault Sync storage is unavailable.");
        return;
    }
    SqliteDesktopStateStore store(path);
    QString error;
    if (!store.open(&error)) {
        result.settings_ok = false;
        result.settings_error = error;
        return;
    }
    error.clear();
    std::optional<DesktopVaultSyncRoot> root = store.vault_sync_root_for_workspace(request.workspace.workspace_id, &error);
    if (!error.trimmed().isEmpty()) {
        result.settings_ok = false;
        result.settings_error = error;
        root.reset();
    }
    result.sync_root = root;

    auto read = [&](const QString& key) {
        QString read_error;
        std::optional<QString> value = store.setting(key, &read_error);
        note_first_error(result, read_error);
        return value;
    };
    result.pause_on_empty_scan =
        parse_vault_sync_bool_setting(read(vault_sync_pause_on_empty_scan_key()), kVaultSyncPauseOnEmptyScanDefault);
    result.restore_local_deletes = parse_vault_sync_bool_setting(read(vault_sync_restore_local_deletes_key()),
                                                                 kVaultSyncRestoreLocalDeletesDefault);
    result.trash_auto_prune =
        parse_vault_sync_bool_setting(read(vault_sync_trash_auto_prune_key()), kVaultSyncTrashAutoPruneDefault);
    result.trash_retention_days = parse_vault_sync_int_setting(
        read(vault_sync_trash_retention_days_key()), kVaultSyncTrashRetentionDaysDefault,
        kVaultSyncTrashRetentionDaysMin, kVaultSyncTrashRetentionDaysMax);

    if (!result.sync_root || result.sync_root->vault_id != request.workspace.vault_id) return;
    QString conditions_error;
    const std::vector<DesktopVaultSyncCondition> conditions =
        store.vault_sync_conditions(result.sync_root->sync_root_id, &conditions_error);
    result.conditions = QList<DesktopVaultSyncCondition>(conditions.begin(), conditions.end());
    result.conditions_error = conditions_error;
    QString safety_error;
    const std::optional<QString> stored =
        store.setting(vault_sync_safety_pending_key(result.sync_root->sync_root_id), &safety_error);
    result.safety_error = safety_error;
    if (stored) {
        std::optional<VaultSyncSafetyPending> pending = parse_vault_sync_safety_pending(*stored);
        if (pending && pending->sync_root_id == result.sync_root->sync_root_id &&
            pending->reason == QLatin1String("empty-tracked-local-scan")) {
            result.safety_pending = std::move(pending);
        }
    }
}

void reopen(const WorkspacePreloadRequest& request, WorkspacePreloadResult& result) {
    result.reopen_attempted = true;
    try {
        vault::VaultClient client(request.config);
        const QString trimmed = request.unlock_wrap_type.trimmed();
        const QString wrap_type = trimmed.isEmpty() ? QStringLiteral("passphrase") : trimmed;
        const vault::VaultWorkspace& workspace = request.workspace;
        if (workspace.is_shared_scope) {
            const vault::VaultUnlockResult material = client.unlock_material(wrap_type);
            if (!material.ok) {
                result.reopen_status = material.http_status;
                result.reopen_error = material.error_message;
                return;
            }
            const vault::VaultScopeUnlockResult scope =
                client.unlock_scope(workspace.vault_id, vault::effective_root_object_id(workspace), wrap_type);
            if (!scope.ok) {
                result.reopen_status = scope.http_status;
                result.reopen_error = scope.error_message;
                return;
            }
            vault::VaultScopeKeyMaterial scope_material;
            scope_material.vault_id = scope.vault_id;
            scope_material.scope_object_id = scope.scope_object_id;
            scope_material.scope_key_wrap_mode = scope.scope_key_wrap_mode;
            scope_material.scope_key_version = scope.scope_key_version;
            scope_material.wrap_algorithm = scope.wrap_algorithm;
            scope_material.wrapped_scope_key_b64 = scope.wrapped_scope_key_b64;
            result.reopen_keys =
                vault::unlock_shared_folder_keys_with_umk(material.material, scope_material, request.vault_key);
        } else {
            const vault::VaultUnlockResult material = client.unlock_vault(workspace.vault_id, wrap_type);
            if (!material.ok) {
                result.reopen_status = material.http_status;
                result.reopen_error = material.error_message;
                return;
            }
            result.reopen_keys = vault::unlock_vault_keys_with_umk(material.material, request.vault_key);
        }
    } catch (const std::exception& error) {
        result.reopen_error = QString::fromUtf8(error.what());
    } catch (...) {
        result.reopen_error = QStringLiteral("Unexpected Vault workspace reopen failure.");
    }
}

bool usable(const vault::VaultClientConfig& config) {
    return !config.session_cookie.trimmed().isEmpty() && config.base_url.isValid();
}

} // namespace

WorkspacePreloadResult preload_workspace(const WorkspacePreloadRequest& request) {
    WorkspacePreloadResult result;
    auto fail = [&result](const QString& error) {
        if (!result.settings_error.isEmpty()) return;
        result.settings_ok = false;
        result.settings_error = error;
    };
    try {
        if (request.state_database_open) read_sync_part(request, result);
        if (request.reopen && usable(request.config)) reopen(request, result);
    } catch (const std::exception& error) {
        fail(QString::fromUtf8(error.what()));
    } catch (...) {
        fail(QStringLiteral("Unexpected Vault workspace preload failure."));
    }
    return result;
}

} // namespace zorvan::desktop::agent_detail
