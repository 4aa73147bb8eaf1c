#include "desktop_agent/vault/vault_workspace_activation_service.h"

#include "core/logging.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/vault/vault_workspace_preload.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/vault/vault_crypto_bytes.h"
#include "desktop_agent/vault/vault_workspace_switch.h"
#include "desktop_client/vault/vault_key_material.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvan::desktop::agent_detail {

namespace {

QString choose_message(const QString& detail, const QString& fallback) {
    const QString trimmed = detail.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

QString scope_id_of(const vault::VaultWorkspace& workspace) {
    return workspace.is_shared_scope ? vault::effective_root_object_id(workspace) : QString();
}

void set_error(QString* error, const QString& text) {
    if (error != nullptr) *error = text;
}

const QString kWorkspaceChanged = QStringLiteral("The Vault workspace changed while key material was loading.");
const QString kLocked = QStringLiteral("Unlock key material before syncing this Vault.");

} // namespace

// Reading the remembered passphrase and opening the account's key material with it (worker).
struct RememberedUnlockRequest {
    vault::VaultClientConfig client_config;
    QString service_name;
    std::int32_t secure_store_timeout_ms = 0;
    QString secure_store_key;
    std::uint64_t expected_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> unlock_material_generation;
    std::shared_ptr<std::mutex> unlock_material_mutex;
};

struct RememberedUnlockResult {
    enum Status : std::int32_t { kNothing = 0, kMaterialFailed = 1, kInvalid = 2, kUnlocked = 3 };
    std::int32_t status = kNothing;
    bool unwrap_ok = false;
    QString unwrap_error;
    client_side_crypto::Bytes32 key{};
    std::vector<std::uint8_t> access_public_key;
    std::int64_t access_key_algorithm = 0;
    std::int32_t status_code = 0;
    QString error;
    bool removed = false;
    QString remove_error;
};

RememberedUnlockResult load_remembered_unlock(const RememberedUnlockRequest& request) {
    RememberedUnlockResult result;
    if (request.secure_store_key.trimmed().isEmpty() || !request.unlock_material_generation ||
        !request.unlock_material_mutex) {
        return result;
    }
    const std::lock_guard<std::mutex> lock(*request.unlock_material_mutex);
    if (request.unlock_material_generation->load() != request.expected_generation) return result;
    try {
        std::unique_ptr<SecureStore> store = make_secure_store(request.service_name, request.secure_store_timeout_ms);
        if (!store) {
            result.status = RememberedUnlockResult::kMaterialFailed;
            result.error = QStringLiteral("Secure storage is not available for this account.");
            return result;
        }
        QString read_error;
        const std::optional<QString> passphrase = store->read(request.secure_store_key, &read_error);
            if (!passphrase || passphrase->isEmpty()) {
            result.error = read_error;
            return result;
        }
        vault::VaultClient client(request.client_config);
        const vault::VaultUnlockResult material = client.unlock_material(QStringLiteral("passphrase"));
        result.status_code = material.http_status;
        if (!material.ok) {
            result.status = RememberedUnlockResult::kMaterialFailed;
            result.error = material.error_message;
            return result;
        }
        const vault::VaultUnlockedKeys keys = vault::unlock_vault_key_material(material.material, *passphrase, 0);
        result.unwrap_ok = keys.ok;
        result.unwrap_error = keys.error;
        if (keys.ok) {
            result.status = RememberedUnlockResult::kUnlocked;
            result.key = keys.umk;
            result.access_public_key = keys.access_public_key;
            result.access_key_algorithm = keys.access_key_algorithm;
            return result;
        }
        result.status = RememberedUnlockResult::kInvalid;
        result.error = keys.error;
        // A lock or switch meanwhile dropped the key material: leave the entry to the next reader.
        if (request.unlock_material_generation->load() == request.expected_generation) {
            QString remove_error;
            result.removed = store->remove(request.secure_store_key, &remove_error);
            result.remove_error = remove_error;
        }
    } catch (const std::exception& error) {
        result.status = RememberedUnlockResult::kMaterialFailed;
        result.error = QString::fromUtf8(error.what());
    } catch (...) {
        result.status = RememberedUnlockResult::kMaterialFailed;
        result.error = QStringLiteral("Could not restore remembered Vault key material.");
    }
    return result;
}

// The counters a preload result must still match when it comes back.
struct PreloadGenerations {
    std::uint64_t activation = 0;
    std::uint64_t selection = 0;
    std::uint64_t vault = 0;
    std::uint64_t workspaces = 0;
    std::uint64_t key = 0;

    static PreloadGenerations of(const AgentVaultRuntimeState& runtime) {
        return {runtime.activation_generation, runtime.selection_generation, runtime.generation,
                runtime.workspaces_generation, runtime.key_generation};
    }
    bool operator==(const PreloadGenerations&) const = default;
};

struct AgentVaultWorkspaceActivationService::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies deps) : d(std::move(deps)) {}

    void apply_remembered_unlock(const RememberedUnlockResult& result, const QString& account_id,
                                 std::uint64_t vault_generation, const QString& reason);
    void refresh_after_bootstrap_unlock(const QString& reason);
    void finish_bootstrap(const QString& reason);
    void schedule_sync(std::int32_t delay_ms) {
        if (sync_observer != nullptr) sync_observer->schedule_sync(delay_ms);
    }
    void apply_preload(const WorkspacePreloadRequest& request, const WorkspacePreloadResult& result,
                       const PreloadGenerations& generations, const std::function<void(bool)>& done);
    void apply_result_to_state(const vault::VaultWorkspace& workspace, const WorkspacePreloadResult& result);
    const vault::VaultWorkspace* active_workspace() const {
        const QString id = d.runtime->vault.selected_workspace_id.trimmed();
        for (const vault::VaultWorkspace& workspace : d.runtime->vault.workspaces) {
            if (workspace.workspace_id == id) return &workspace;
        }
        return nullptr;
    }

    Dependencies d;
    AgentVaultWorkspaceActivationSyncObserver* sync_observer = nullptr;
    AgentVaultWorkspaceActivationWorkspaceObserver* workspace_observer = nullptr;
    AgentVaultWorkspaceActivationPresentationObserver* presentation_observer = nullptr;
    std::function<void()> transfer_resume_kick;
    bool remembered_unlock_suppressed = false;
    bool bootstrap_running = false;
    bool bootstrap_requested_again = false;

    AgentVaultState& state() { return d.runtime->vault; }

    // Checked after every key-session request: the list may have been replaced, or the keys
    // dropped by a lock, while the request waited.
    bool request_still_current(std::uint64_t workspaces_generation, QString* error) {
        if (d.after_key_request) d.after_key_request();
        if (d.runtime->workspaces_generation != workspaces_generation) {
            set_error(error, kWorkspaceChanged);
            return false;
        }
        if (!state().key_material_unlocked || !state().account_master_key) {
            set_error(error, kLocked);
            return false;
        }
        return true;
    }
};

AgentVaultWorkspaceActivationService::AgentVaultWorkspaceActivationService(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

void AgentVaultWorkspaceActivationService::set_sync_observer(AgentVaultWorkspaceActivationSyncObserver* observer) {
    impl_->sync_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_workspace_observer(
    AgentVaultWorkspaceActivationWorkspaceObserver* observer) {
    impl_->workspace_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_presentation_observer(
    AgentVaultWorkspaceActivationPresentationObserver* observer) {
    impl_->presentation_observer = observer;
}

void AgentVaultWorkspaceActivationService::set_transfer_resume_kick(std::function<void()> kick) {
    impl_->transfer_resume_kick = std::move(kick);
}

bool& AgentVaultWorkspaceActivationService::remembered_unlock_suppression() {
    return impl_->remembered_unlock_suppressed;
}

void AgentVaultWorkspaceActivationService::switch_active_workspace(const vault::VaultWorkspace* workspace) {
    agent_detail::switch_active_workspace(*impl_->d.runtime, workspace);
}

void AgentVaultWorkspaceActivationService::schedule_active_workspace_open(std::function<void(bool)> done) {
    Impl& impl = *impl_;
    AgentVaultRuntimeState& runtime = *impl.d.runtime;
    AgentVaultState& state = runtime.vault;
    const vault::VaultWorkspace* active = impl.active_workspace();
    if (active == nullptr) {
        if (done) done(false);
        return;
    }
    WorkspacePreloadRequest request;
    request.workspace = *active;
    ++runtime.activation_generation;
    const PreloadGenerations generations = PreloadGenerations::of(runtime);
    if (impl.sync_observer != nullptr) {
        impl.sync_observer->begin_sync_bootstrap();
        impl.sync_observer->set_workspace_context(request.workspace);
    }
    state.sync.read_only = request.workspace.is_shared_scope || !request.workspace.can_write;
    request.config = impl.d.vault_client_config_for(request.workspace);
    if (impl.d.state_store_status != nullptr) {
        request.state_database_path = impl.d.state_store_status->path;
        request.state_database_open = impl.d.state_store_status->open;
    }
    request.reopen = state.key_material_unlocked && state.account_master_key.has_value();
    if (state.account_master_key) request.vault_key = *state.account_master_key;
    request.unlock_wrap_type = state.key_material_unlock_method;
    state.loading = request.reopen;

    const QPointer<AgentIpcRuntimeCommandService> guarded = impl.d.command_service;
    auto job = [self = impl_, guarded, request, generations, done]() {
        WorkspacePreloadResult result = preload_workspace(request);
        if (guarded.isNull()) return;
        QMetaObject::invokeMethod(
            guarded.data(),
            [self, guarded, request, result = std::move(result), generations, done] {
                if (guarded.isNull()) return;
                self->apply_preload(request, result, generations, done);
            },
            Qt::QueuedConnection);
    };
    if (!impl.d.ipc_workers || !impl.d.ipc_workers(std::move(job))) {
        state.loading = false;
        state.error = QStringLiteral("IPC worker is unavailable.");
        if (impl.d.request_snapshot_publication) impl.d.request_snapshot_publication();
        if (done) done(false);
    }
}

void AgentVaultWorkspaceActivationService::Impl::apply_preload(const WorkspacePreloadRequest& request,
                                                               const WorkspacePreloadResult& result,
                                                               const PreloadGenerations& generations,
                                                               const std::function<void(bool)>& done) {
    AgentVaultState& state = d.runtime->vault;
    const vault::VaultWorkspace* active = active_workspace();
    const bool current = generations == PreloadGenerations::of(*d.runtime) && active != nullptr &&
                         active->workspace_id == request.workspace.workspace_id &&
                         active->vault_id == request.workspace.vault_id &&
                         state.selected_workspace_id == request.workspace.workspace_id;
    if (!current) {
        if (done) done(false);
        return;
    }
    state.loading = false;
    const bool reopened = result.reopen_attempted && result.reopen_keys.ok;
    apply_result_to_state(request.workspace, result);
    if (sync_observer != nullptr) sync_observer->on_workspace_preloaded(request.workspace, reopened);
    const QString fingerprint = log_fingerprint(request.workspace.workspace_id, 12);
    if (reopened) {
        if (transfer_resume_kick) {
            ZV_LOG_INFO("desktop_agent vault queue_resume_kick reason=workspace-activation workspace_fp={}",
                        fingerprint);
            transfer_resume_kick();
        }
        if (workspace_observer != nullptr) workspace_observer->refresh_active_workspace_after_activation();
    }
    ZV_LOG_INFO("desktop_agent vault workspace_preload workspace_fp={} reopened={}", fingerprint, reopened);
    if (d.request_snapshot_publication) d.request_snapshot_publication();
    if (done) done(true);
}

void AgentVaultWorkspaceActivationService::Impl::apply_result_to_state(const vault::VaultWorkspace& workspace,
                                                                       const WorkspacePreloadResult& result) {
    AgentVaultState& state = d.runtime->vault;
    AgentVaultSyncState& sync = state.sync;
    sync.pause_on_empty_scan = result.pause_on_empty_scan;
    sync.restore_local_deletes = result.restore_local_deletes;
    sync.trash_auto_prune_enabled = result.trash_auto_prune;
    sync.trash_retention_days = result.trash_retention_days;
    if (!result.settings_read_error.trimmed().isEmpty()) {
        ZV_LOG_WARNING("desktop_agent vault_sync settings_preload_failed error={}", result.settings_read_error);
    }
    if (result.settings_ok) {
        if (result.sync_root && result.sync_root->vault_id == workspace.vault_id) {
            const DesktopVaultSyncRoot& root = *result.sync_root;
            sync.root = root;
            sync.conditions = result.conditions;
            sync.safety_pending = result.safety_pending;
            sync.read_only = root.read_only || workspace.is_shared_scope || !workspace.can_write;
            if (root.enabled) {
                sync.status_text = root.last_scan_at < 1 ? QStringLiteral("Vault Sync is enabled")
                                                         : QStringLiteral("Last sync completed");
            } else {
                sync.status_text = QStringLiteral("Vault Sync is disabled");
            }
            sync.error = root.last_error;
            if (root.paused) sync.status_text = QStringLiteral("Vault Sync is paused");
            if (!result.conditions_error.trimmed().isEmpty()) {
                ZV_LOG_WARNING("desktop_agent vault_sync conditions_preload_failed sync_root={} error={}",
                               root.sync_root_id, result.conditions_error);
            }
            if (!result.safety_error.trimmed().isEmpty()) {
                ZV_LOG_WARNING("desktop_agent vault_sync safety_preload_failed sync_root={} error={}",
                               root.sync_root_id, result.safety_error);
            }
        } else {
            sync.root.reset();
            sync.conditions.clear();
            sync.safety_pending.reset();
            sync.status_text = QStringLiteral("Choose a local folder to sync this Vault");
        }
    } else {
        sync.root.reset();
        sync.conditions.clear();
        sync.safety_pending.reset();
        sync.error = choose_message(result.settings_error, QStringLiteral("Could not load Vault Sync settings."));
        sync.status_text = sync.error;
    }

    if (!result.reopen_attempted) return;
    const vault::VaultUnlockedKeys& keys = result.reopen_keys;
    if (keys.ok) {
        state.active_root_dir_key = keys.root_dir_key;
        state.access_public_key = keys.access_public_key;
        state.access_key_algorithm = keys.access_key_algorithm;
        state.active_vault_intake_keys.private_key = keys.vault_intake.private_key;
        state.active_vault_intake_keys.public_key = keys.vault_intake.public_key;
        state.active_vault_intake_keys.algorithm = keys.vault_intake.algorithm;
        state.key_material_unlocked = true;
        state.unlocked = true;
        if (workspace.is_shared_scope) {
            state.scope_object_id = vault::effective_root_object_id(workspace);
            state.current_object_id = state.scope_object_id;
        } else {
            state.scope_object_id.clear();
            if (state.current_object_id.trimmed().isEmpty()) state.current_object_id = workspace.root_object_id;
        }
        AgentVaultKeySession session;
        session.workspace_id = workspace.workspace_id;
        session.vault_id = workspace.vault_id;
        session.scope_object_id = scope_id_of(workspace);
        session.root_dir_key = keys.root_dir_key;
        session.vault_intake_private_key = keys.vault_intake.private_key;
        session.vault_intake_public_key = keys.vault_intake.public_key;
        session.vault_intake_key_algorithm = keys.vault_intake.algorithm;
        session.shared_scope = workspace.is_shared_scope;
        session.read_only = workspace.is_shared_scope || !workspace.can_write;
        session.unlocked_at = d.now_seconds ? d.now_seconds() : QDateTime::currentSecsSinceEpoch();
        state.key_sessions.insert(workspace.workspace_id, session);
        state.unlock_error.clear();
        state.error.clear();
        return;
    }
    if (d.report_status) d.report_status(result.reopen_status);
    const QString detail = !result.reopen_error.isEmpty() ? result.reopen_error : keys.error;
    state.error = result.reopen_status == 401 ? QStringLiteral("Sign in required")
                                              : choose_message(detail, QStringLiteral("Could not unlock this Vault."));
}

void AgentVaultWorkspaceActivationService::request_background_sync_bootstrap(const QString& reason) {
    Impl& impl = *impl_;
    if (impl.bootstrap_running) {
        impl.bootstrap_requested_again = true;
        return;
    }
    if (impl.d.can_refresh && !impl.d.can_refresh()) {
        impl.schedule_sync(impl.d.deferred_delay_ms);
        ZV_LOG_DEBUG("desktop_agent vault_sync bootstrap_deferred_for_ipc reason={}", reason);
        return;
    }
    if (impl.d.apply_active_session) impl.d.apply_active_session();
    const bool store_open = impl.d.state_store_status != nullptr && impl.d.state_store_status->open;
    const bool signed_in = impl.d.signed_in && impl.d.signed_in();
    if (!store_open || !signed_in || impl.remembered_unlock_suppressed) return;
    AgentVaultRuntimeState& runtime = *impl.d.runtime;
    if (runtime.vault.sync.sync_running) return;
    impl.bootstrap_running = true;
    if (runtime.vault.key_material_unlocked && runtime.vault.account_master_key) {
        impl.refresh_after_bootstrap_unlock(reason);
        return;
    }
    const QString account_id = impl.d.global_account_guid ? impl.d.global_account_guid().trimmed() : QString();
    if (account_id.isEmpty()) {
        impl.finish_bootstrap(reason);
        return;
    }
    RememberedUnlockRequest request;
    request.client_config = impl.d.default_vault_client_config ? impl.d.default_vault_client_config()
                                                               : vault::VaultClientConfig{};
    request.service_name = impl.d.state_store_status->secure_store_service;
    request.secure_store_timeout_ms = impl.d.secure_store_timeout_ms;
    request.secure_store_key = QStringLiteral("zv_vault_passphrase:%1").arg(account_id);
    request.expected_generation = runtime.unlock_material_generation->load();
    request.unlock_material_generation = runtime.unlock_material_generation;
    request.unlock_material_mutex = runtime.unlock_material_mutex;
    const std::uint64_t vault_generation = runtime.generation;
    const QPointer<AgentIpcRuntimeCommandService> guarded = impl.d.command_service;
    auto job = [self = impl_, guarded, request, account_id, vault_generation, reason]() {
        RememberedUnlockResult result = load_remembered_unlock(request);
        if (guarded.isNull()) return;
        QMetaObject::invokeMethod(
            guarded.data(),
            [self, guarded, result = std::move(result), account_id, vault_generation, reason] {
                if (guarded.isNull()) return;
                self->apply_remembered_unlock(result, account_id, vault_generation, reason);
            },
            Qt::QueuedConnection);
    };
    if (!impl.d.ipc_workers || !impl.d.ipc_workers(std::move(job))) {
        impl.schedule_sync(impl.d.retry_delay_ms);
        impl.finish_bootstrap(reason);
    }
}

void AgentVaultWorkspaceActivationService::Impl::apply_remembered_unlock(const RememberedUnlockResult& result,
                                                                         const QString& account_id,
                                                                         std::uint64_t vault_generation,
                                                                         const QString& reason) {
    const bool worker_current = vault_generation == d.runtime->generation;
    const bool signed_in = d.signed_in && d.signed_in();
    const bool account_current = d.global_account_guid && d.global_account_guid().trimmed() == account_id;
    const bool suppressed = remembered_unlock_suppressed;
    if (worker_current && signed_in && account_current && !suppressed) {
        AgentVaultState& state = d.runtime->vault;
        switch (result.status) {
        case RememberedUnlockResult::kUnlocked:
            state.account_master_key = result.key;
            state.access_public_key = result.access_public_key;
            state.access_key_algorithm = static_cast<std::int32_t>(result.access_key_algorithm);
            state.key_material_unlocked = true;
            state.key_material_unlock_method = QStringLiteral("passphrase");
            state.unlock_error.clear();
            ZV_LOG_INFO("desktop_agent vault remembered_unlock_ok");
            refresh_after_bootstrap_unlock(reason);
            return;
        case RememberedUnlockResult::kMaterialFailed:
            ZV_LOG_WARNING("desktop_agent vault remembered_unlock_material_failed status={} error={}",
                           result.status_code, result.error);
            schedule_sync(d.retry_delay_ms);
            break;
        case RememberedUnlockResult::kInvalid:
            ZV_LOG_WARNING("desktop_agent vault remembered_unlock_invalid removed={} error={}", result.removed,
                           result.remove_error);
            break;
        default:
            break;
        }
    } else {
        ZV_LOG_INFO("desktop_agent vault remembered_unlock_discarded worker_current={} signed_in={} "
                    "account_current={} suppressed={}",
                    worker_current, signed_in, account_current, suppressed);
    }
    finish_bootstrap(reason);
}

void AgentVaultWorkspaceActivationService::Impl::refresh_after_bootstrap_unlock(const QString& reason) {
    if (workspace_observer == nullptr) {
        schedule_sync(d.retry_delay_ms);
        finish_bootstrap(reason);
        return;
    }
    workspace_observer->refresh_workspaces_for_bootstrap([self = shared_from_this(), reason](bool ok) {
        if (ok) {
            if (self->transfer_resume_kick) self->transfer_resume_kick();
            const std::int32_t roots = self->sync_observer != nullptr ? self->sync_observer->seed_startup_roots() : 0;
            const bool started = self->sync_observer != nullptr && self->sync_observer->reload_roots(false);
            if (!started && self->sync_observer != nullptr) self->sync_observer->schedule_reconcile(self->d.retry_delay_ms);
            ZV_LOG_INFO("desktop_agent vault_sync bootstrap_done reason={} roots={} started={}", reason, roots, started);
        } else {
            self->schedule_sync(self->d.retry_delay_ms);
            ZV_LOG_WARNING("desktop_agent vault_sync bootstrap_retry_scheduled reason={} skip=workspace-refresh-failed",
                           reason);
        }
        self->finish_bootstrap(reason);
    });
}

void AgentVaultWorkspaceActivationService::Impl::finish_bootstrap(const QString& reason) {
    bootstrap_running = false;
    if (!bootstrap_requested_again) return;
    bootstrap_requested_again = false;
    const QPointer<AgentIpcRuntimeCommandService> guarded = d.command_service;
    if (guarded.isNull()) return;
    QMetaObject::invokeMethod(
        guarded.data(),
        [self = shared_from_this(), guarded, reason] {
            if (guarded.isNull()) return;
            AgentVaultWorkspaceActivationService service(self);
            service.request_background_sync_bootstrap(reason);
        },
        Qt::QueuedConnection);
}

void AgentVaultWorkspaceActivationService::lock_vault() {
    AgentVaultRuntimeState& runtime = *impl_->d.runtime;
    AgentVaultState& state = runtime.vault;
    ++runtime.activation_generation;

    AgentVaultSyncState& sync = state.sync;
    sync.sync_running = false;
    sync.running_sync_root_id.clear();
    sync.running_workspace_id.clear();
    sync.progress = AgentVaultSyncProgress{};

    reset_workspace_scope(runtime);
    if (impl_->presentation_observer != nullptr) impl_->presentation_observer->on_vault_locked();

    runtime.held_workspace_ids.clear();
    for (AgentVaultKeySession& session : state.key_sessions) {
        vault::wipe(session.root_dir_key);
        vault::wipe(session.vault_intake_private_key);
    }
    state.key_sessions.clear();
    state.key_material_unlocked = false;
    state.key_material_unlock_method.clear();
    if (state.account_master_key) vault::wipe(*state.account_master_key);
    state.account_master_key.reset();
    state.access_public_key.clear();
    state.access_key_algorithm = 0;
    if (impl_->sync_observer != nullptr) impl_->sync_observer->handle_vault_locked();
}

const vault::VaultWorkspace* AgentVaultWorkspaceActivationService::active_workspace() const {
    return find_workspace(impl_->d.runtime->vault.selected_workspace_id);
}

const vault::VaultWorkspace* AgentVaultWorkspaceActivationService::find_workspace(const QString& workspace_id) const {
    const QString id = workspace_id.trimmed();
    for (const vault::VaultWorkspace& workspace : impl_->d.runtime->vault.workspaces) {
        if (workspace.workspace_id == id) return &workspace;
    }
    return nullptr;
}

std::optional<AgentVaultKeySession> AgentVaultWorkspaceActivationService::key_session_for_workspace(
    const QString& workspace_id, QString* error) {
    const vault::VaultWorkspace* found = find_workspace(workspace_id);
    if (found == nullptr) {
        set_error(error, QStringLiteral("Sign in to the matching workspace before resuming this transfer."));
        return std::nullopt;
    }
    return key_session_for(*found, error);
}

std::optional<AgentVaultKeySession> AgentVaultWorkspaceActivationService::key_session_for(
    vault::VaultWorkspace workspace, QString* error) {
    Impl& impl = *impl_;
    AgentVaultState& state = impl.state();
    if (error != nullptr) error->clear();
    if (!state.key_material_unlocked || !state.account_master_key) {
        set_error(error, kLocked);
        return std::nullopt;
    }
    const QString scope_id = scope_id_of(workspace);
    const auto stored = state.key_sessions.constFind(workspace.workspace_id);
    if (stored != state.key_sessions.constEnd() && stored->vault_id == workspace.vault_id &&
        stored->scope_object_id == scope_id && stored->shared_scope == workspace.is_shared_scope) {
        return *stored;
    }

    const std::uint64_t workspaces_generation = impl.d.runtime->workspaces_generation;
    const QString wrap_type =
        state.key_material_unlock_method.isEmpty() ? QStringLiteral("passphrase") : state.key_material_unlock_method;
    // A copy: a lock while a request waits drops the state's key.
    const client_side_crypto::Bytes32 umk = *state.account_master_key;
    vault::VaultClient client(impl.d.vault_client_config_for(workspace));
    vault::VaultUnlockedKeys keys;
    if (workspace.is_shared_scope) {
        const vault::VaultUnlockResult material = client.unlock_material(wrap_type);
        if (!impl.request_still_current(workspaces_generation, error)) return std::nullopt;
        if (!material.ok) {
            set_error(error, choose_message(material.error_message, "Could not load Vault unlock material."));
            return std::nullopt;
        }
        const vault::VaultScopeUnlockResult scope = client.unlock_scope(workspace.vault_id, scope_id, wrap_type);
        if (!impl.request_still_current(workspaces_generation, error)) return std::nullopt;
        if (!scope.ok) {
            set_error(error, choose_message(scope.error_message, "Could not load shared folder key material."));
            return std::nullopt;
        }
        vault::VaultScopeKeyMaterial scope_material;
        scope_material.vault_id = scope.vault_id;
        scope_material.scope_object_id = scope.scope_object_id;
        scope_material.scope_key_wrap_mode = scope.scope_key_wrap_mode;
        scope_material.scope_key_version = scope.scope_key_version;
        scope_material.wrap_algorithm = scope.wrap_algorithm;
        scope_material.wrapped_scope_key_b64 = scope.wrapped_scope_key_b64;
        keys = vault::unlock_shared_folder_keys_with_umk(material.material, scope_material, umk);
    } else {
        const vault::VaultUnlockResult material = client.unlock_vault(workspace.vault_id, wrap_type);
        if (!impl.request_still_current(workspaces_generation, error)) return std::nullopt;
        if (!material.ok) {
            set_error(error, choose_message(material.error_message, "Could not load Vault key material."));
            return std::nullopt;
        }
        keys = vault::unlock_vault_keys_with_umk(material.material, umk);
    }
    if (!keys.ok) {
        set_error(error, choose_message(keys.error, "Could not unlock this Vault."));
        return std::nullopt;
    }

    AgentVaultKeySession session;
    session.workspace_id = workspace.workspace_id;
    session.vault_id = workspace.vault_id;
    session.scope_object_id = scope_id;
    session.root_dir_key = keys.root_dir_key;
    session.vault_intake_private_key = keys.vault_intake.private_key;
    session.vault_intake_public_key = keys.vault_intake.public_key;
    session.vault_intake_key_algorithm = keys.vault_intake.algorithm;
    session.shared_scope = workspace.is_shared_scope;
    session.read_only = workspace.is_shared_scope || !workspace.can_write;
    session.unlocked_at = impl.d.now_seconds ? impl.d.now_seconds() : QDateTime::currentSecsSinceEpoch();
    state.key_sessions.insert(workspace.workspace_id, session);
    ZV_LOG_INFO("desktop_agent vault background_unlock_ok workspace_fp={} shared_scope={}",
                log_fingerprint(workspace.workspace_id, 12), workspace.is_shared_scope);
    return session;
}

} // namespace zorvan::desktop::agent_detail
