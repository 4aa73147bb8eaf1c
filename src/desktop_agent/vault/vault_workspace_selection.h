#pragma once

// The per-account memory of the selected Vault workspace: the setting key, the write a worker job
// makes when the user selects a workspace (so that the same workspace opens after the next start),
// and the read of a workspace refresh. Both open a state-database connection of their own on the
// calling worker thread.

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvan::desktop::agent_detail {

// "vault.active_workspace.<account id>"; empty when the account id is empty.
QString vault_active_workspace_setting_key(const QString& account_id);

struct WorkspaceSelectionSave {
    QString database_path;
    bool database_open = false;
    QString setting_key;
    QString workspace_id;
    // Advanced for every newer selection and by a reset; a write issued under an older value is
    // skipped. The mutex (may be null) keeps two writes from interleaving.
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::mutex> write_mutex;
    std::uint64_t expected_generation = 0;
};

struct WorkspaceSelectionSaveResult {
    bool ok = true;
    // No longer current: nothing was written (not a failure).
    bool superseded = false;
    QString error;
};

// Blocking; any thread but the runtime thread.
WorkspaceSelectionSaveResult select_vault_workspace(const WorkspaceSelectionSave& request);

struct PersistedWorkspaceSelection {
    // Trimmed; none when nothing is stored or it could not be read.
    std::optional<QString> workspace_id;
    // The open or read error, as the store gave it.
    QString warning;
};

// Reads the persisted selection when the database is open and the path and key are not blank.
PersistedWorkspaceSelection read_persisted_workspace_selection(const QString& database_path, bool database_open,
                                                               const QString& setting_key);

} // namespace zorvan::desktop::agent_detail
