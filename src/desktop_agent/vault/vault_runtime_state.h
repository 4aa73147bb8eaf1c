#pragma once

// The Vault runtime state: what the agent's Vault services share on the runtime thread. Its
// `AgentVaultState` is what the agent snapshot reports under "vault"; the rest is the services'
// shared working memory: timers, generation counters by which late results of cancelled work are
// recognised, the checkpoint lifetime, the Vault transfer lanes and the refresh thread.

#include "desktop_agent/runtime/worker_pools.h"
#include "desktop_client/state/desktop_state_vault_records.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/vault_sync_worker.h"
#include "desktop_client/vault/vault_types.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvan::desktop::vault {
class VaultTransferWorker;
} // namespace zorvan::desktop::vault

namespace zorvan::desktop {

// The authority under which Vault upload checkpoint and progress saves are made. Advancing it makes
// every save issued before refused. Any thread; saves in flight keep it alive.
struct DesktopVaultCheckpointLifetime {
    std::uint64_t generation_value() const;
    void advance();

    mutable std::mutex mutex;
    std::uint64_t generation = 0;
};

} // namespace zorvan::desktop

namespace zorvan::desktop::agent_detail {

inline constexpr std::int64_t kInitialPresentationRefreshMs = -10000;
inline constexpr std::int32_t kVaultIntakePollIntervalMs = 1000;
inline constexpr std::int32_t kVaultQueueIntervalMs = 250;
inline constexpr std::int32_t kVaultPresentationRefreshDelayMs = 1250;

// A public Vault Intake upload waiting for the user's browser verification.
struct PublicVaultIntakeVerification {
    QList<QString> file_paths;
    QString folder_path;
    QString sender_note;
    QString access_code;
    QString challenge_id;
    QString upload_prepare_token;
    QUrl challenge_url;
    std::int32_t poll_count = 0;
};

// Progress of the running Vault Sync pass.
struct AgentVaultSyncProgress {
    QString job_id;
    QString sync_root_id;
    QString workspace_id;
    QString phase_text;
    QString detail_text;
    std::int64_t done = 0;
    std::int64_t total = 0;
    double progress = 0;
    bool indeterminate = true;
    bool active = false;
    bool waiting_for_transfer_memory = false;
};

// The Vault Sync part of the Vault state, kept by the Vault Sync engine.
struct AgentVaultSyncState {
    QString context_workspace_id;
    bool context_loading = false;
    QString context_error;
    std::optional<DesktopVaultSyncRoot> root;
    // A sync pass runs (for any workspace); with the "Delete now" flag below these are the two
    // in-progress flags an update installation waits for.
    bool sync_running = false;
    QString running_sync_root_id;
    QString running_workspace_id;
    bool immediate_trash_busy = false;
    QSet<QString> immediate_trash_workspace_ids;
    QString background_sync_root_id;
    QString background_workspace_id;
    bool read_only = false;
    QString status_text;
    QString error;
    // The power service's copy of the system-suspended flag.
    bool suspended = false;
    AgentVaultSyncProgress progress;
    std::optional<VaultSyncSafetyPending> safety_pending;
    QList<DesktopVaultSyncCondition> conditions;
    std::int32_t unreadable_remote_metadata_count = 0;
    QList<QString> unreadable_remote_metadata_fingerprints;
    std::int64_t trash_bytes = 0;
    std::int32_t trash_files = 0;
    std::int32_t trash_batches = 0;
    std::int64_t trash_oldest_created_at = 0;
    QJsonArray trash_batch_list;
    QString trash_error;
    bool trash_auto_prune_enabled = true;
    std::int32_t trash_retention_days = 14;
    bool pause_on_empty_scan = true;
    bool restore_local_deletes = false;
    std::int64_t last_trash_prune_ms = 0;
};

// The Vault Intake key pair of a Vault; empty vectors and 0 when the Vault has none.
struct AgentVaultIntakeKeys {
    std::vector<std::uint8_t> private_key;
    std::vector<std::uint8_t> public_key;
    std::int32_t algorithm = 0;
};

// The unwrapped keys of one workspace's Vault, kept until the Vault is locked. A plain value:
// transfers and the workspace activation keep copies.
struct AgentVaultKeySession {
    QString workspace_id;
    QString vault_id;
    // For a shared-scope workspace its effective root object id; empty otherwise.
    QString scope_object_id;
    // The Vault's root directory key, or the shared folder's scope key.
    std::array<std::uint8_t, 32> root_dir_key{};
    std::vector<std::uint8_t> vault_intake_private_key;
    std::vector<std::uint8_t> vault_intake_public_key;
    std::int32_t vault_intake_key_algorithm = 0;
    bool shared_scope = false;
    // True for a shared scope and for a workspace without write permission.
    bool read_only = false;
    // Seconds since 1970-01-01 UTC.
    std::int64_t unlocked_at = 0;
};

// One running refresh of the workspace list, shared by the workspace service's handler and its
// closures. It finishes once; its passes compare the generations noted when it was created.
struct AgentVaultWorkspaceRefreshOperation {
    std::uint64_t vault_generation = 0;
    std::uint64_t selection_generation = 0;
    bool finished = false;
    // Sends the reply.
    std::shared_ptr<std::function<void(bool ok)>> finish;
    // Runs one pass.
    std::shared_ptr<std::function<void()>> start;
};

// One running Vault transfer worker. Workers publish and withdraw themselves from their lane
// threads, so the pointer is read and written atomically; it may be null.
using AgentVaultWorkerSlot = std::shared_ptr<std::atomic<vault::VaultTransferWorker*>>;

// The Vault state that the Vault services change and the agent snapshot reports. A default value is
// the start value, to which the runtime reset returns.
struct AgentVaultState {
    QJsonObject verification_export;
    // The running verification export's cancellation flag; empty while none runs.
    std::shared_ptr<std::atomic<bool>> verification_export_cancel;
    // Work started for the current Vault state holds it; the reset raises it.
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    bool loading = false;
    bool action_busy = false;
    bool share_links_loading = false;
    bool admin_loading = false;
    bool delete_action_requires_mfa = false;
    QString error;
    QString unlock_error;
    QString admin_error;
    QString selected_workspace_id;
    QList<vault::VaultWorkspace> workspaces;
    bool key_material_unlocked = false;
    // Key material: memory only, never in a snapshot. The account's keys, then the keys of the
    // open Vault (for a shared-scope workspace the shared folder's scope key), then one session per
    // workspace whose keys were unwrapped since the last lock.
    QString key_material_unlock_method; // "passphrase" or "recovery"
    std::optional<std::array<std::uint8_t, 32>> account_master_key;
    std::vector<std::uint8_t> access_public_key;
    std::int32_t access_key_algorithm = 0;
    std::optional<std::array<std::uint8_t, 32>> active_root_dir_key;
    AgentVaultIntakeKeys active_vault_intake_keys;
    QHash<QString, AgentVaultKeySession> key_sessions;
    bool unlocked = false;
    bool browser_loaded = false;
    bool search_active = false;
    QString search_query;
    QString search_previous_object_id;
    QString current_object_id;
    QString scope_object_id;
    std::optional<vault::VaultOverview> overview;
    vault::VaultBrowserListing browser;
    QString intake_sender_note_object_id;
    QString intake_sender_note;
    QList<vault::VaultShareLink> share_links;
    QList<vault::VaultActivityEvent> activity;
    std::int32_t activity_page = 0;
    bool activity_has_previous_page = false;
    bool activity_has_next_page = false;
    // Activity paging (working state of the presentation service).
    QList<QString> activity_cursors;
    std::int64_t activity_loaded_at_ms = 0;
    QString activity_cursor;
    std::optional<vault::VaultSettings> settings;
    QList<vault::VaultIntake> vault_intakes;
    QList<vault::VaultTransferSnapshot> transfers;
    // The Vault rows of the transfer queue, in queue order.
    QList<DesktopTransferQueueRecord> queue;
    // Transfer bookkeeping (working state of the transfer coordinator).
    QList<QString> queue_order;
    QHash<QString, DesktopVaultResumeRecord> resume_records;
    QHash<QString, qsizetype> transfer_index;
    QHash<QString, AgentVaultWorkerSlot> running_workers;
    bool queue_restored = false;
    bool public_vault_intake_loading = false;
    bool public_vault_intake_verification_pending = false;
    QUrl public_vault_intake_url;
    QUrl public_vault_intake_api_base_url;
    QString public_vault_intake_error;
    std::optional<vault::VaultIntakeManifest> public_vault_intake_manifest;
    PublicVaultIntakeVerification public_vault_intake_verification;
    std::int32_t public_vault_intake_browser_open_token = 0;
    AgentVaultSyncState sync;
};

// What the lifecycle starts, moves and stops.
struct AgentVaultRuntimeLifecycleView {
    AgentVaultTransferLanes* transfer_lanes = nullptr;
    QThread* refresh_thread = nullptr;
    QObject* refresh_context = nullptr;
};

// Created and destroyed on the main thread by the composition root; between start and hand-back
// its timers live on the runtime thread, where every service that holds its members runs.
class AgentVaultRuntimeState {
public:
    struct Config {
        std::uint32_t lane_count = 1;
        std::int32_t intake_poll_interval_ms = kVaultIntakePollIntervalMs;
        std::int32_t queue_interval_ms = kVaultQueueIntervalMs;
        std::int32_t presentation_refresh_delay_ms = kVaultPresentationRefreshDelayMs;
    };

    explicit AgentVaultRuntimeState(const Config& config);
    ~AgentVaultRuntimeState();
    AgentVaultRuntimeState(const AgentVaultRuntimeState&) = delete;
    AgentVaultRuntimeState& operator=(const AgentVaultRuntimeState&) = delete;

    AgentVaultRuntimeLifecycleView lifecycle_view();

    AgentVaultState vault;
    // Workspaces whose transfers wait for their activation (activation service, coordinator).
    QSet<QString> held_workspace_ids;
    QTimer intake_poll_timer;
    QTimer queue_timer;
    QTimer presentation_refresh_timer;
    // Advanced by every reset of the whole Vault state: every Vault service's results started
    // before are stale.
    std::uint64_t generation = 0;
    std::shared_ptr<DesktopVaultCheckpointLifetime> checkpoint_lifetime =
        std::make_shared<DesktopVaultCheckpointLifetime>();
    // The activity, settings and Vault Intake loads (workspace activation and workspace services).
    std::uint64_t activity_generation = 0;
    std::uint64_t settings_generation = 0;
    std::uint64_t vault_intakes_generation = 0;
    // Public Vault Intake service.
    std::uint64_t intake_load_generation = 0;
    std::uint64_t intake_upload_generation = 0;
    std::uint64_t intake_verification_generation = 0;
    bool intake_verification_poll_in_flight = false;
    // The administrative loads in flight and their token source (workspace activation and
    // workspace services); the workspace-scope reset empties the set.
    std::uint64_t admin_request_sequence = 0;
    QSet<std::uint64_t> pending_admin_requests;
    AgentVaultTransferLanes transfer_lanes;
    QThread refresh_thread;
    QObject refresh_context;
    // Presentation refresh service.
    bool presentation_refresh_pending = false;
    bool presentation_refresh_running = false;
    std::uint64_t presentation_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> presentation_generation_token =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    QString presentation_pending_workspace_id;
    // The folder listing, and the open Vault's key material (advanced when it is dropped; every
    // Vault request that depends on the keys compares it).
    std::uint64_t browse_generation = 0;
    std::uint64_t key_generation = 0;
    // Advanced whenever key material is dropped: a remembered-unlock read of an older value is
    // abandoned. The mutex serialises the users of the remembered passphrase.
    std::shared_ptr<std::atomic<std::uint64_t>> unlock_material_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> unlock_material_mutex = std::make_shared<std::mutex>();
    // A workspace refresh replaced the list; a workspace selection was accepted; a workspace was
    // opened, switched or locked.
    std::uint64_t workspaces_generation = 0;
    std::uint64_t selection_generation = 0;
    std::uint64_t activation_generation = 0;
    // Workspace service: the persisted-selection writes (an older selection's write is skipped,
    // the mutex serialises them), a selection being saved, the running workspace refresh.
    std::shared_ptr<std::atomic<std::uint64_t>> selection_save_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> selection_save_mutex = std::make_shared<std::mutex>();
    bool selection_saving = false;
    bool workspace_refresh_running = false;
    bool workspace_refresh_again = false;
    std::shared_ptr<AgentVaultWorkspaceRefreshOperation> workspace_refresh_operation;
    // Presentation refresh: advanced only by the reset. The revision of the workspace data,
    // advanced whenever a service replaces it.
    std::uint64_t presentation_reset_generation = 0;
    std::uint64_t workspace_metadata_revision = 0;
    // The workspace list must be read again, not before the retry time (milliseconds).
    bool workspace_metadata_refresh_due = false;
    std::int64_t workspace_metadata_retry_at = 0;
    std::int64_t last_presentation_refresh_ms = kInitialPresentationRefreshMs;
};

} // namespace zorvan::desktop::agent_detail

namespace zorvan::desktop::agent_detail {

// Runtime thread (or the main thread while the runtime thread is not running), for every operation
// below.

// Cancels every running Vault transfer worker, then advances the checkpoint lifetime so that
// checkpoint and progress saves issued before are refused.
void cancel_runtime_jobs(AgentVaultRuntimeState& state);
// Raises the cancel flag of the current Vault state, if it has one.
void raise_runtime_stop_flag(AgentVaultState& vault);
// Cancels and invalidates everything, stops the timers and puts a default Vault state in place.
void reset_runtime_state(AgentVaultRuntimeState& state);
void move_runtime_timers_to_thread(AgentVaultRuntimeState& state, QThread* thread);
void stop_runtime_timers(AgentVaultRuntimeState& state);

} // namespace zorvan::desktop::agent_detail

namespace zorvan::desktop::agent_detail {

struct AgentVaultSessionMarker;

// The lifecycle's runtime reset hook: cancels the running work, advances the session marker and
// clears its flag, releases the Vault Sync engine's runtime binding, resets the runtime state and
// has the power service reconcile sleep prevention. The two callbacks are optional.
std::function<void()> make_runtime_reset_hook(AgentVaultRuntimeState& state, AgentVaultSessionMarker& session_marker,
                                              std::function<void()> release_sync_binding,
                                              std::function<void()> reconcile_power);

} // namespace zorvan::desktop::agent_detail
