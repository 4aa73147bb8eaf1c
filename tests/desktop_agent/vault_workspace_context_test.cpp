// The pure parts of the Vault workspace services: the shared view of the Vault state and its
// precondition chain, the persisted-selection write on a real state database, the Vault
// configurations of a team workspace, the carry-over of a refreshed list and the workspace switch.

#include "desktop_agent/vault/vault_client_configs.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_workspace_context_service.h"
#include "desktop_agent/vault/vault_workspace_selection.h"
#include "desktop_agent/vault/vault_workspace_service.h"
#include "desktop_agent/vault/vault_workspace_switch.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <functional>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

vault::VaultWorkspace workspace(const QString& id, const QString& vault_id = {}) {
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = vault_id.isEmpty() ? "v-" + id : vault_id;
    w.root_object_id = "root-" + id;
    return w;
}

std::array<std::uint8_t, 32> key_of(std::uint8_t value) {
    std::array<std::uint8_t, 32> key{};
    key.fill(value);
    return key;
}

// Signed in, one writable workspace selected, unlocked, a folder open: every check passes.
AgentVaultState ready_state() {
    AgentVaultState state;
    state.workspaces = {workspace("w1"), workspace("w2")};
    state.selected_workspace_id = "w1";
    state.unlocked = true;
    state.account_master_key = key_of(1);
    state.current_object_id = "root-w1";
    return state;
}

TEST(VaultWorkspaceContextServiceTest, RequireWritableWorkspaceChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(AgentVaultState&, bool& signed_in, QString& locked_text)> change;
        QString expected_error; // empty: passes
    };
    const std::vector<Case> cases = {
        {"all checks pass and an earlier error stays",
         [](AgentVaultState& s, bool&, QString&) { s.error = "Earlier."; }, ""},
        {"signed out comes before an empty selection",
         [](AgentVaultState& s, bool& signed_in, QString&) {
             signed_in = false;
             s.selected_workspace_id.clear();
         },
         "Sign in to use Vault."},
        {"nothing selected", [](AgentVaultState& s, bool&, QString&) { s.selected_workspace_id.clear(); },
         "Select a Vault workspace first."},
        {"selected id no longer listed", [](AgentVaultState& s, bool&, QString&) { s.selected_workspace_id = "gone"; },
         "Select a Vault workspace first."},
        {"read-only comes before locked",
         [](AgentVaultState& s, bool&, QString&) {
             s.workspaces[0].can_write = false;
             s.unlocked = false;
         },
         "This Vault workspace is read-only."},
        {"locked gives the caller's text",
         [](AgentVaultState& s, bool&, QString& text) {
             s.unlocked = false;
             text = "Unlock key material before uploading.";
         },
         "Unlock key material before uploading."},
        {"unlocked without a key gives the locked text",
         [](AgentVaultState& s, bool&, QString& text) {
             s.account_master_key.reset();
             text = "Locked.";
         },
         "Locked."},
        {"a blank locked text gives the default",
         [](AgentVaultState& s, bool&, QString& text) {
             s.unlocked = false;
             text = " ";
         },
         "Unlock key material first."},
        {"no folder opened yet", [](AgentVaultState& s, bool&, QString&) { s.current_object_id = "  "; },
         "Open a Vault workspace first."},
        {"a workspace without a Vault id", [](AgentVaultState& s, bool&, QString&) { s.workspaces[0].vault_id = " "; },
         "Open a Vault workspace first."},
        {"a selected id with blanks around it is found",
         [](AgentVaultState& s, bool&, QString&) { s.selected_workspace_id = " w1\t"; }, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        AgentVaultState state = ready_state();
        bool signed_in = true;
        QString locked_text;
        test.change(state, signed_in, locked_text);
        const QString before = state.error;
        int session_checks = 0;
        const AgentVaultWorkspaceContextService context(state, [&] {
            ++session_checks;
            return signed_in;
        });
        const vault::VaultWorkspace* found = context.require_writable_workspace(locked_text);
        EXPECT_EQ(session_checks, 1);
        if (test.expected_error.isEmpty()) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found, &state.workspaces[0]) << "a pointer into the list";
            EXPECT_EQ(state.error, before);
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(state.error, test.expected_error);
        }
    }
}

TEST(VaultWorkspaceContextServiceTest, LookupsAndScopes) {
    AgentVaultState state;
    vault::VaultWorkspace active = workspace("w1");
    active.scope_object_id = "own-scope";
    vault::VaultWorkspace blank = workspace("w2");
    blank.root_object_id = " ";
    vault::VaultWorkspace shared = workspace("w3");
    shared.is_shared_scope = true;
    shared.scope_object_id = " folder-9 ";
    vault::VaultWorkspace shared_without_scope = workspace("w4");
    shared_without_scope.is_shared_scope = true;
    shared_without_scope.root_object_id = " root-4 ";
    vault::VaultWorkspace search_only = workspace("w5");
    search_only.root_object_id.clear();
    search_only.search_scope_object_id = "search-5";
    vault::VaultWorkspace twin = workspace("w1", "v-twin");
    state.workspaces = {active, blank, shared, shared_without_scope, search_only, twin};
    state.browser.entries = {vault::VaultEntry{}, vault::VaultEntry{}};
    state.browser.entries[0].object_id = "e1";
    state.browser.entries[1].object_id = "e2";
    const AgentVaultWorkspaceContextService context(state, [] { return true; });

    EXPECT_EQ(context.active_workspace(), nullptr) << "nothing selected";
    EXPECT_EQ(context.find_workspace(" w3 "), &state.workspaces[2]);
    EXPECT_EQ(context.find_workspace("w1"), &state.workspaces[0]) << "the first of two with one id";
    EXPECT_EQ(context.find_workspace("W1"), nullptr) << "case-sensitive";
    EXPECT_EQ(context.find_browser_entry(" e2 "), &state.browser.entries[1]);
    EXPECT_EQ(context.find_browser_entry("e3"), nullptr);

    struct Case {
        const char* name;
        QString selected;
        QString browse_scope;
        QString current;
        int index;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"the active workspace's browse scope wins over its own", "w1", " browse-1 ", "", 0, "browse-1"},
        {"the workspace's own scope", "w2", "browse-1", "", 0, "own-scope"},
        {"a blank browse scope falls back to the record", "w1", "  ", "", 0, "own-scope"},
        {"the search scope", "", "", "", 4, "search-5"},
        {"the root", "", "", "", 3, "root-4"},
        {"an inactive workspace without ids", "w1", "browse-1", "cur", 1, ""},
        {"the active workspace without ids takes the open folder", "w2", "", " cur ", 1, "cur"},
        {"a selected id with a trailing blank is not the active one here", "w2 ", "", "cur", 1, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        state.selected_workspace_id = test.selected;
        state.scope_object_id = test.browse_scope;
        state.current_object_id = test.current;
        EXPECT_EQ(context.effective_scope_object_id(state.workspaces[test.index]), test.expected);
    }
    state.selected_workspace_id = "w2 ";
    EXPECT_EQ(context.active_workspace(), &state.workspaces[1]) << "the lookups trim the selected id";

    EXPECT_EQ(context.effective_root_object_id(state.workspaces[2]), "folder-9");
    EXPECT_EQ(context.effective_root_object_id(state.workspaces[3]), "root-4") << "a shared scope without a scope id";
    EXPECT_EQ(context.effective_root_object_id(state.workspaces[0]), "root-w1");
}

// Public: the table's cases reach into it.
class VaultWorkspaceSelectionWriteTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        path = folder.filePath("state.db");
        SqliteDesktopStateStore store(path);
        ASSERT_TRUE(store.open());
    }

    WorkspaceSelectionSave save(const QString& workspace_id, std::uint64_t expected) const {
        WorkspaceSelectionSave request;
        request.database_path = path;
        request.database_open = true;
        request.setting_key = vault_active_workspace_setting_key("acct-1");
        request.workspace_id = workspace_id;
        request.generation = generation;
        request.write_mutex = mutex;
        request.expected_generation = expected;
        return request;
    }

    std::optional<QString> stored() const {
        SqliteDesktopStateStore store(path);
        if (!store.open()) return QStringLiteral("<closed>");
        return store.setting("vault.active_workspace.acct-1");
    }

    QTemporaryDir folder;
    QString path;
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

TEST_F(VaultWorkspaceSelectionWriteTest, WritesOnlyTheCurrentSelection) {
    EXPECT_EQ(vault_active_workspace_setting_key("acct-1"), "vault.active_workspace.acct-1");
    EXPECT_EQ(vault_active_workspace_setting_key(""), "");

    struct Case {
        const char* name;
        std::function<WorkspaceSelectionSaveResult(VaultWorkspaceSelectionWriteTest&)> run;
        bool ok;
        bool superseded;
        QString error;
        std::optional<QString> stored;
    };
    const std::vector<Case> cases = {
        {"signed out: no key, nothing written",
         [](VaultWorkspaceSelectionWriteTest& t) {
             WorkspaceSelectionSave request = t.save("w1", 0);
             request.setting_key.clear();
             return select_vault_workspace(request);
         },
         true, false, "", std::nullopt},
        {"no state database: nothing written",
         [](VaultWorkspaceSelectionWriteTest& t) {
             WorkspaceSelectionSave request = t.save("w1", 0);
             request.database_open = false;
             return select_vault_workspace(request);
         },
         true, false, "", std::nullopt},
        {"an empty workspace id with a key",
         [](VaultWorkspaceSelectionWriteTest& t) { return select_vault_workspace(t.save(" ", 0)); }, false, false,
         "Vault workspace selection is unavailable.", std::nullopt},
        {"a current write",
         [](VaultWorkspaceSelectionWriteTest& t) {
             t.generation->store(1);
             return select_vault_workspace(t.save("w1", 1));
         },
         true, false, "", QString("w1")},
        {"two selections whose writes run in reverse order: the newer one stays",
         [](VaultWorkspaceSelectionWriteTest& t) {
             const WorkspaceSelectionSave older = t.save("w-old", t.generation->fetch_add(1) + 1);
             const WorkspaceSelectionSave newer = t.save("w-new", t.generation->fetch_add(1) + 1);
             EXPECT_TRUE(select_vault_workspace(newer).ok);
             return select_vault_workspace(older);
         },
         true, true, "", QString("w-new")},
        {"a reset between the request and the write",
         [](VaultWorkspaceSelectionWriteTest& t) {
             const WorkspaceSelectionSave request = t.save("w1", t.generation->fetch_add(1) + 1);
             t.generation->fetch_add(1);
             return select_vault_workspace(request);
         },
         true, true, "", std::nullopt},
        {"a database that cannot be opened",
         [](VaultWorkspaceSelectionWriteTest& t) {
             WorkspaceSelectionSave request = t.save("w1", 0);
             request.generation.reset();
             request.database_path = t.folder.path(); // a folder, not a database file
             return select_vault_workspace(request);
         },
         false, false, "<open error>", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        {
            SqliteDesktopStateStore store(path);
            ASSERT_TRUE(store.open());
            ASSERT_TRUE(store.remove_setting("vault.active_workspace.acct-1"));
        }
        generation->store(0);
        const WorkspaceSelectionSaveResult result = test.run(*this);
        EXPECT_EQ(result.ok, test.ok);
        EXPECT_EQ(result.superseded, test.superseded);
        if (test.error == "<open error>") {
            EXPECT_FALSE(result.error.trimmed().isEmpty());
        } else {
            EXPECT_EQ(result.error, test.error);
        }
        EXPECT_EQ(stored(), test.stored);
    }
}

TEST(VaultClientConfigsTest, TeamWorkspacesGoToTheirTeamsHomeWithTheirGeneration) {
    teams::TeamWorkspace harbour;
    harbour.workspace_id = "team-harbour";
    AgentVaultClientConfigs configs;
    int rotations = 0;
    configs.teams_client_config = [&] {
        teams::TeamsClientConfig config;
        config.base_url = QUrl("https://eu.zorvanta.example");
        config.session_cookie = "cookie-1";
        config.session_cookie_rotation_handler = [&](const QString&) { ++rotations; };
        config.timeout_ms = 4321;
        return config;
    };
    configs.teams_client_config_for = [&](const teams::TeamWorkspace& team) {
        teams::TeamsClientConfig config = configs.teams_client_config();
        config.base_url = QUrl("https://" + team.workspace_id + ".us.zorvanta.example");
        return config;
    };
    configs.find_team_workspace = [&](const QString& id) -> const teams::TeamWorkspace* {
        return id == harbour.workspace_id ? &harbour : nullptr;
    };

    struct Case {
        const char* name;
        QString team_id;
        QString generation;
        QUrl expected;
    };
    const std::vector<Case> cases = {
        {"a team workspace", "team-harbour", "17", QUrl("https://team-harbour.us.zorvanta.example")},
        {"a personal workspace", "", "", QUrl("https://eu.zorvanta.example")},
        {"a team the teams state does not know", "team-unknown", "3", QUrl("https://eu.zorvanta.example")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        vault::VaultWorkspace w = workspace("w1");
        w.team_id = test.team_id;
        w.authorization_generation = test.generation;
        const vault::VaultClientConfig config = configs.vault_client_config_for(w);
        EXPECT_EQ(config.base_url, test.expected);
        EXPECT_EQ(config.authorization_generation, test.generation);
        EXPECT_EQ(config.session_cookie, "cookie-1");
        EXPECT_EQ(config.timeout_ms, 4321) << "the configured time-out, not the default";
        EXPECT_EQ(config.client_release, "desktop/3");
        ASSERT_TRUE(config.session_cookie_changed);
        const int before = rotations;
        config.session_cookie_changed("cookie-2");
        EXPECT_EQ(rotations, before + 1) << "a rotated cookie reaches the sign-in side";
    }
    EXPECT_TRUE(configs.vault_client_config().authorization_generation.isEmpty());
}

TEST(VaultWorkspaceRefreshTest, CarryOverKeepsOldNamesAndStorageLabels) {
    vault::VaultWorkspace old_named = workspace("w1");
    old_named.name = "Harbour files";
    old_named.storage_current_size_label = "2 GB";
    old_named.storage_offering_label = "Team";
    old_named.storage_billing_details_visible = true;
    vault::VaultWorkspace old_other_vault = workspace("w2", "v-old");
    old_other_vault.name = "Old name";

    vault::VaultWorkspace nameless = workspace("w1");
    nameless.name = "  ";
    vault::VaultWorkspace moved = workspace("w2", "v-new");
    moved.name = "";
    vault::VaultWorkspace labelled = workspace("w1");
    labelled.name = "New name";
    labelled.storage_included_size_label = "5 GB";

    QList<vault::VaultWorkspace> fresh = {nameless, moved};
    carry_over_workspace_fields(fresh, {old_named, old_other_vault});
    EXPECT_EQ(fresh[0].name, "Harbour files");
    EXPECT_EQ(fresh[0].storage_current_size_label, "2 GB");
    EXPECT_EQ(fresh[0].storage_offering_label, "Team");
    EXPECT_TRUE(fresh[0].storage_billing_details_visible);
    EXPECT_EQ(fresh[1].name, "") << "another Vault under the same workspace id keeps nothing";

    QList<vault::VaultWorkspace> relabelled = {labelled};
    carry_over_workspace_fields(relabelled, {old_named});
    EXPECT_EQ(relabelled[0].name, "New name");
    EXPECT_EQ(relabelled[0].storage_current_size_label, "") << "one label sent: the whole group is the new one";
    EXPECT_EQ(relabelled[0].storage_included_size_label, "5 GB");
}

TEST(VaultWorkspaceSwitchTest, ClosesTheOpenVaultAndOpensTheNewRoot) {
    AgentVaultRuntimeState runtime(AgentVaultRuntimeState::Config{});
    AgentVaultState& state = runtime.vault;
    vault::VaultWorkspace shared = workspace("w-shared");
    shared.is_shared_scope = true;
    shared.scope_object_id = "folder-3";
    state.workspaces = {workspace("w1"), shared};
    state.selected_workspace_id = "w1";
    state.unlocked = true;
    state.key_material_unlocked = true;
    state.account_master_key = key_of(1);
    state.active_root_dir_key = key_of(2);
    state.active_vault_intake_keys.algorithm = 1;
    state.key_sessions.insert("w1", AgentVaultKeySession{});
    state.action_busy = true;
    state.share_links.append(vault::VaultShareLink{});
    state.settings = vault::VaultSettings{};
    state.activity_page = 3;
    state.search_active = true;
    runtime.pending_admin_requests.insert(4);
    const std::uint64_t key_generation = runtime.key_generation;
    const std::uint64_t unlock_material = runtime.unlock_material_generation->load();
    const std::uint64_t activation = runtime.activation_generation;

    switch_active_workspace(runtime, &state.workspaces[1]);
    EXPECT_EQ(state.selected_workspace_id, "w-shared");
    EXPECT_EQ(state.current_object_id, "folder-3");
    EXPECT_EQ(state.scope_object_id, "folder-3");
    EXPECT_EQ(state.browser.vault_id, "v-w-shared");
    EXPECT_TRUE(state.browser.is_shared_scope);
    EXPECT_FALSE(state.unlocked);
    EXPECT_FALSE(state.active_root_dir_key.has_value());
    EXPECT_EQ(state.active_vault_intake_keys.algorithm, 0);
    EXPECT_FALSE(state.action_busy);
    EXPECT_FALSE(state.search_active);
    EXPECT_TRUE(state.share_links.isEmpty());
    EXPECT_FALSE(state.settings.has_value());
    EXPECT_EQ(state.activity_page, 0);
    EXPECT_TRUE(runtime.pending_admin_requests.isEmpty());
    EXPECT_TRUE(state.key_material_unlocked) << "the account's keys stay";
    EXPECT_TRUE(state.account_master_key.has_value());
    EXPECT_EQ(state.key_sessions.size(), 1) << "key sessions stay";
    EXPECT_EQ(runtime.key_generation, key_generation + 1);
    EXPECT_EQ(runtime.unlock_material_generation->load(), unlock_material + 1);
    EXPECT_EQ(runtime.activation_generation, activation + 1);

    switch_active_workspace(runtime, &state.workspaces[0]);
    EXPECT_EQ(state.current_object_id, "root-w1");
    EXPECT_EQ(state.scope_object_id, "") << "no browse scope for an ordinary workspace";

    switch_active_workspace(runtime, nullptr);
    EXPECT_EQ(state.selected_workspace_id, "");
    EXPECT_EQ(state.current_object_id, "");
}

} // namespace
} // namespace zorvan::desktop::agent_detail
