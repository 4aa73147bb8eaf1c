// The workspace activation on its own: the lock drops every piece of key material and tells the
// presentation refresh before Vault Sync, and a workspace's key session comes from the stored ones
// or is loaded again, never outliving a lock or a replaced workspace list.

#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_workspace_activation_service.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t value) {
    std::array<std::uint8_t, 32> key{};
    key.fill(value);
    return key;
}

vault::VaultWorkspace workspace(const QString& id, bool shared_scope = false) {
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = "v-" + id;
    w.root_object_id = "root-" + id;
    w.is_shared_scope = shared_scope;
    return w;
}

AgentVaultKeySession session_for(const vault::VaultWorkspace& w, const QString& scope_id = {}) {
    AgentVaultKeySession session;
    session.workspace_id = w.workspace_id;
    session.vault_id = w.vault_id;
    session.scope_object_id = scope_id;
    session.root_dir_key = key_of(7);
    session.shared_scope = w.is_shared_scope;
    return session;
}

struct RecordingObservers : AgentVaultWorkspaceActivationPresentationObserver,
                            AgentVaultWorkspaceActivationSyncObserver {
    explicit RecordingObservers(QStringList& calls) : calls(calls) {}
    void on_vault_locked() override { calls << "presentation locked"; }
    std::uint64_t begin_sync_bootstrap() override { return 0; }
    bool is_sync_bootstrap_current(std::uint64_t) override { return false; }
    void set_workspace_context(const vault::VaultWorkspace&) override {}
    void on_workspace_preloaded(const vault::VaultWorkspace&, bool) override {}
    void handle_vault_locked() override { calls << "sync locked"; }
    void schedule_sync(std::int32_t) override {}
    std::int32_t seed_startup_roots() override { return 0; }
    bool reload_roots(bool) override { return false; }
    void schedule_reconcile(std::int32_t) override {}
    QStringList& calls;
};

class VaultWorkspaceActivationTest : public ::testing::Test {
protected:
    VaultWorkspaceActivationTest() : runtime_(AgentVaultRuntimeState::Config{}) {
        AgentVaultState& state = runtime_.vault;
        state.workspaces = {workspace("w1"), workspace("w2", true)};
        state.selected_workspace_id = "w1";
        state.key_material_unlocked = true;
        state.key_material_unlock_method = "recovery";
        state.account_master_key = key_of(1);
        state.access_public_key = {1, 2, 3};
        state.access_key_algorithm = 2;
        state.active_root_dir_key = key_of(2);
        state.active_vault_intake_keys.private_key = {4, 5};
        state.active_vault_intake_keys.public_key = {6};
        state.active_vault_intake_keys.algorithm = 1;
        state.key_sessions.insert("w1", session_for(state.workspaces[0]));
        state.unlocked = true;
        state.browser_loaded = true;
        state.current_object_id = "folder";
        state.browser.entries.append(vault::VaultEntry{});
        state.share_links.append(vault::VaultShareLink{});
        state.intake_sender_note_object_id = "object";
        state.intake_sender_note = "note";
        state.sync.sync_running = true;
        state.sync.running_sync_root_id = "root";
        state.sync.running_workspace_id = "w1";
        state.sync.progress.done = 3;
        runtime_.held_workspace_ids.insert("w1");

        AgentVaultWorkspaceActivationService::Dependencies deps;
        deps.runtime = &runtime_;
        // Nothing listens here: a request is refused at once.
        deps.vault_client_config_for = [](const vault::VaultWorkspace&) {
            vault::VaultClientConfig config;
            config.base_url = QUrl("https://127.0.0.1:1");
            config.session_cookie = "cookie";
            config.timeout_ms = 20000;
            return config;
        };
        deps.now_seconds = [] { return std::int64_t{1700000000}; };
        deps.after_key_request = [this] {
            ++requests_;
            if (between_requests_) between_requests_();
        };
        service_ = std::make_unique<AgentVaultWorkspaceActivationService>(std::move(deps));
    }

    AgentVaultRuntimeState runtime_;
    std::unique_ptr<AgentVaultWorkspaceActivationService> service_;
    int requests_ = 0;
    std::function<void()> between_requests_;
};

TEST_F(VaultWorkspaceActivationTest, LockDropsEveryKeyAndTellsPresentationBeforeSync) {
    QStringList calls;
    RecordingObservers observers(calls);
    service_->set_presentation_observer(&observers);
    service_->set_sync_observer(&observers);
    const std::uint64_t key_generation = runtime_.key_generation;
    const std::uint64_t unlock_generation = runtime_.unlock_material_generation->load();
    const std::uint64_t activation_generation = runtime_.activation_generation;
    const std::uint64_t browse_generation = runtime_.browse_generation;

    service_->lock_vault();

    const AgentVaultState& state = runtime_.vault;
    EXPECT_EQ(calls, QStringList({"presentation locked", "sync locked"}));
    EXPECT_FALSE(state.key_material_unlocked);
    EXPECT_FALSE(state.unlocked);
    EXPECT_FALSE(state.account_master_key.has_value());
    EXPECT_FALSE(state.active_root_dir_key.has_value());
    EXPECT_TRUE(state.access_public_key.empty());
    EXPECT_EQ(state.access_key_algorithm, 0);
    EXPECT_TRUE(state.active_vault_intake_keys.private_key.empty());
    EXPECT_TRUE(state.active_vault_intake_keys.public_key.empty());
    EXPECT_EQ(state.active_vault_intake_keys.algorithm, 0);
    EXPECT_TRUE(state.key_sessions.isEmpty());
    EXPECT_TRUE(state.key_material_unlock_method.isEmpty());
    EXPECT_TRUE(runtime_.held_workspace_ids.isEmpty());
    EXPECT_FALSE(state.browser_loaded);
    EXPECT_TRUE(state.browser.entries.isEmpty());
    EXPECT_TRUE(state.share_links.isEmpty());
    EXPECT_TRUE(state.intake_sender_note.isEmpty());
    EXPECT_TRUE(state.intake_sender_note_object_id.isEmpty());
    EXPECT_TRUE(state.current_object_id.isEmpty());
    EXPECT_FALSE(state.sync.sync_running);
    EXPECT_TRUE(state.sync.running_sync_root_id.isEmpty());
    EXPECT_TRUE(state.sync.running_workspace_id.isEmpty());
    EXPECT_EQ(state.sync.progress.done, 0);
    EXPECT_TRUE(state.sync.progress.indeterminate);
    // The selection and the list stay: only the keys and what they opened go.
    EXPECT_EQ(state.selected_workspace_id, "w1");
    EXPECT_EQ(state.workspaces.size(), 2);
    EXPECT_EQ(runtime_.key_generation, key_generation + 1);
    EXPECT_EQ(runtime_.unlock_material_generation->load(), unlock_generation + 1);
    EXPECT_EQ(runtime_.activation_generation, activation_generation + 1);
    EXPECT_EQ(runtime_.browse_generation, browse_generation + 1);
}

TEST_F(VaultWorkspaceActivationTest, LockWithoutObserversStillWipes) {
    service_->lock_vault();
    EXPECT_FALSE(runtime_.vault.account_master_key.has_value());
    EXPECT_TRUE(runtime_.vault.key_sessions.isEmpty());
}

TEST_F(VaultWorkspaceActivationTest, SwitchKeepsAccountKeysButDropsTheOpenVault) {
    const std::uint64_t key_generation = runtime_.key_generation;
    const std::uint64_t unlock_generation = runtime_.unlock_material_generation->load();
    const vault::VaultWorkspace next = runtime_.vault.workspaces[1];
    service_->switch_active_workspace(&next);
    const AgentVaultState& state = runtime_.vault;
    EXPECT_EQ(state.selected_workspace_id, "w2");
    EXPECT_FALSE(state.active_root_dir_key.has_value());
    EXPECT_FALSE(state.unlocked);
    EXPECT_TRUE(state.account_master_key.has_value());
    EXPECT_TRUE(state.key_material_unlocked);
    EXPECT_EQ(state.key_sessions.size(), 1);
    EXPECT_EQ(runtime_.key_generation, key_generation + 1);
    EXPECT_EQ(runtime_.unlock_material_generation->load(), unlock_generation + 1);
    EXPECT_EQ(service_->active_workspace()->workspace_id, "w2");
}

TEST_F(VaultWorkspaceActivationTest, FindsWorkspacesByTrimmedId) {
    EXPECT_EQ(service_->find_workspace("  w2 ")->workspace_id, "w2");
    EXPECT_EQ(service_->find_workspace("w3"), nullptr);
    EXPECT_EQ(service_->active_workspace()->workspace_id, "w1");
    runtime_.vault.selected_workspace_id = "gone";
    EXPECT_EQ(service_->active_workspace(), nullptr);
}

TEST_F(VaultWorkspaceActivationTest, KeySessionAnswersWithoutRequestsWhereItCan) {
    struct Case {
        const char* name;
        std::function<void(AgentVaultState&)> change;
        QString workspace_id;
        QString expected_error; // empty: the stored session comes back
    };
    const std::vector<Case> cases = {
        {"stored session matches", [](AgentVaultState&) {}, "w1", ""},
        {"unknown workspace", [](AgentVaultState&) {}, "w9",
         "Sign in to the matching workspace before resuming this transfer."},
        {"key material locked", [](AgentVaultState& s) { s.key_material_unlocked = false; }, "w1",
         "Unlock key material before syncing this Vault."},
        {"no account key", [](AgentVaultState& s) { s.account_master_key.reset(); }, "w1",
         "Unlock key material before syncing this Vault."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState saved = runtime_.vault;
        c.change(runtime_.vault);
        QString error = "earlier";
        const std::optional<AgentVaultKeySession> session = service_->key_session_for_workspace(c.workspace_id, &error);
        EXPECT_EQ(error, c.expected_error);
        EXPECT_EQ(session.has_value(), c.expected_error.isEmpty());
        if (session) {
            EXPECT_EQ(session->root_dir_key, key_of(7));
        }
        EXPECT_EQ(requests_, 0);
        runtime_.vault = saved;
    }
}

TEST_F(VaultWorkspaceActivationTest, KeySessionLoadsAgainWhenTheStoredOneDoesNotMatch) {
    // A shared scope whose stored session belongs to another scope: asked again (and refused here).
    const vault::VaultWorkspace shared = runtime_.vault.workspaces[1];
    runtime_.vault.key_sessions.insert("w2", session_for(shared, "other-scope"));
    QString error;
    EXPECT_FALSE(service_->key_session_for_workspace("w2", &error).has_value());
    EXPECT_EQ(requests_, 1);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(runtime_.vault.key_sessions.value("w2").scope_object_id, "other-scope");
}

TEST_F(VaultWorkspaceActivationTest, KeySessionRequestOutlivedByALockOrAListChangeStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> between;
        QString expected_error;
    };
    const std::vector<Case> cases = {
        {"lock while the request waits", [this] { service_->lock_vault(); },
         "Unlock key material before syncing this Vault."},
        {"list replaced while the request waits", [this] { ++runtime_.workspaces_generation; },
         "The Vault workspace changed while key material was loading."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState saved = runtime_.vault;
        runtime_.vault.key_sessions.clear();
        between_requests_ = c.between;
        QString error;
        EXPECT_FALSE(service_->key_session_for_workspace("w1", &error).has_value());
        EXPECT_EQ(error, c.expected_error);
        EXPECT_TRUE(runtime_.vault.key_sessions.isEmpty());
        runtime_.vault = saved;
    }
}

} // namespace
} // namespace zorvan::desktop::agent_detail
