// Bringing the active workspace into use in the background: the Vault Sync part read from a real
// state database, the Vault reopened against the stand-in service over TLS with keys made here,
// and results that a newer activation, a selection change or a lock made stale dropped.

#include "agent_test_log.h"
#include "client_side_crypto/crypto_primitives.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_sync_safety_record.h"
#include "desktop_agent/vault/vault_sync_settings.h"
#include "desktop_agent/vault/vault_workspace_activation_service.h"
#include "desktop_agent/vault/vault_workspace_preload.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/vault/vault_key_material.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

using zorvan::test_support::ServiceState;
using zorvan::test_support::TestService;
using zorvan::test_support::VaultStandInVault;

const QString kSession = QStringLiteral("sid-activation");

vault::VaultWorkspace workspace(const QString& id) {
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = "v-" + id;
    w.root_object_id = "root-" + id;
    return w;
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

struct OrderRecordingWorkspaceObserver : AgentVaultWorkspaceActivationWorkspaceObserver {
    explicit OrderRecordingWorkspaceObserver(QStringList& calls) : calls(calls) {}
    void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) override { done(true); }
    void refresh_active_workspace_after_activation() override { calls << "re-browse"; }
    QStringList& calls;
};

class VaultWorkspacePreloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        certificates_ = zorvan::test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        zorvan::test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        umk_ = client_side_crypto::random_key32();
        root_key_ = client_side_crypto::random_key32();
        service_.with_state([this](ServiceState& state) {
            state.vault.sessions.insert(kSession);
            VaultStandInVault home;
            home.vault_id = "v-w1";
            home.name = "Home";
            home.unlock_material = QJsonObject{{"scope", "private"},
                                               {"key_version", 1},
                                               {"wrap_type", "passphrase"},
                                               {"wrapped_root_dir_key_b64", vault::wrap_key_b64(umk_, root_key_)}};
            state.vault.vaults.append(home);
        });

        status_.open = true;
        status_.path = folder_.filePath("state.db");
        {
            SqliteDesktopStateStore store(status_.path);
            ASSERT_TRUE(store.open());
        }
        runtime_.vault.workspaces = {workspace("w1"), workspace("w2")};
        runtime_.vault.selected_workspace_id = "w1";
        make_service();
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    void make_service() {
        AgentVaultWorkspaceActivationService::Dependencies deps;
        deps.runtime = &runtime_;
        deps.state_store_status = &status_;
        deps.command_service = &context_;
        deps.ipc_workers = [this](std::function<void()> job) {
            if (refuse_jobs_) return false;
            jobs_.push_back(std::move(job));
            return true;
        };
        deps.report_status = [this](int status) { reported_.push_back(status); };
        deps.request_snapshot_publication = [this] { ++publications_; };
        deps.vault_client_config_for = [this](const vault::VaultWorkspace&) {
            vault::VaultClientConfig config;
            config.base_url = service_.base_url();
            config.session_cookie = cookie_;
            config.timeout_ms = 20000;
            return config;
        };
        deps.now_seconds = [] { return std::int64_t{1700000000}; };
        activation_.emplace(std::move(deps));
    }

    void unlock_account() {
        runtime_.vault.key_material_unlocked = true;
        runtime_.vault.account_master_key = umk_;
    }

    void write_setting(const QString& key, const QString& value) {
        SqliteDesktopStateStore store(status_.path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_setting(key, value));
    }

    void save_root(const QString& vault_id) {
        SqliteDesktopStateStore store(status_.path);
        ASSERT_TRUE(store.open());
        DesktopVaultSyncRoot root;
        root.sync_root_id = "root-1";
        root.workspace_id = "w1";
        root.vault_id = vault_id;
        root.local_path = folder_.filePath("sync");
        root.last_scan_at = 5;
        ASSERT_TRUE(store.save_vault_sync_root(root));
    }

    WorkspacePreloadRequest request_for(const vault::VaultWorkspace& w) const {
        WorkspacePreloadRequest request;
        request.workspace = w;
        request.state_database_path = status_.path;
        request.state_database_open = true;
        return request;
    }

    // Runs the held jobs in order on this thread and delivers their queued results.
    void run_jobs() {
        while (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
        }
        QCoreApplication::processEvents();
    }

    QTemporaryDir folder_;
    std::optional<zorvan::test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
    client_side_crypto::Bytes32 umk_{};
    client_side_crypto::Bytes32 root_key_{};
    AgentStateStoreStatus status_;
    AgentVaultRuntimeState runtime_{AgentVaultRuntimeState::Config{}};
    AgentIpcRuntimeCommandService context_;
    std::optional<AgentVaultWorkspaceActivationService> activation_;
    std::deque<std::function<void()>> jobs_;
    bool refuse_jobs_ = false;
    QString cookie_ = kSession;
    std::vector<int> reported_;
    int publications_ = 0;
};

TEST_F(VaultWorkspacePreloadTest, SyncSettingsReadAsStoredTextWithDefaults) {
    struct Case {
        const char* name;
        std::map<QString, QString> stored;
        bool pause, restore, prune;
        std::int32_t retention;
    };
    const std::vector<Case> cases = {
        {"none stored: defaults", {}, true, false, true, 14},
        {"retention 9999 clamps", {{vault_sync_trash_retention_days_key(), "9999"}}, true, false, true, 3650},
        {"retention abc keeps the default", {{vault_sync_trash_retention_days_key(), "abc"}}, true, false, true, 14},
        {"YES with blanks reads true", {{vault_sync_restore_local_deletes_key(), " YES "}}, true, true, true, 14},
        {"all four",
         {{vault_sync_pause_on_empty_scan_key(), "false"},
          {vault_sync_restore_local_deletes_key(), "on"},
          {vault_sync_trash_auto_prune_key(), "0"},
          {vault_sync_trash_retention_days_key(), "30"}},
         false, true, false, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SqliteDesktopStateStore store(status_.path);
            ASSERT_TRUE(store.open());
            for (const QString& key : {vault_sync_pause_on_empty_scan_key(), vault_sync_restore_local_deletes_key(),
                                       vault_sync_trash_auto_prune_key(), vault_sync_trash_retention_days_key()}) {
                store.remove_setting(key);
            }
            for (const auto& [key, value] : c.stored) ASSERT_TRUE(store.set_setting(key, value));
        }
        const WorkspacePreloadResult result = preload_workspace(request_for(workspace("w1")));
        EXPECT_TRUE(result.settings_ok);
        EXPECT_TRUE(result.settings_read_error.isEmpty());
        EXPECT_EQ(result.pause_on_empty_scan, c.pause);
        EXPECT_EQ(result.restore_local_deletes, c.restore);
        EXPECT_EQ(result.trash_auto_prune, c.prune);
        EXPECT_EQ(result.trash_retention_days, c.retention);
        EXPECT_FALSE(result.reopen_attempted);
    }
}

TEST_F(VaultWorkspacePreloadTest, SafetyReviewShownOnlyForItsRootWithTheEmptyScanReason) {
    save_root("v-w1");
    struct Case {
        const char* name;
        QString sync_root_id;
        QString reason;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"its root and reason", "root-1", "empty-tracked-local-scan", true},
        {"another reason", "root-1", "mass-delete", false},
        {"another root's record", "root-2", "empty-tracked-local-scan", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_setting(vault_sync_safety_pending_key("root-1"),
                      compact(QJsonObject{{"sync_root_id", c.sync_root_id}, {"fingerprint", "fp"}, {"reason", c.reason}}));
        const WorkspacePreloadResult result = preload_workspace(request_for(workspace("w1")));
        ASSERT_TRUE(result.sync_root.has_value());
        EXPECT_EQ(result.safety_pending.has_value(), c.shown);
    }
}

TEST_F(VaultWorkspacePreloadTest, RootOfAnotherVaultAsksForAFolderAndReadsNoReview) {
    save_root("v-other");
    write_setting(vault_sync_safety_pending_key("root-1"),
                  compact(QJsonObject{{"sync_root_id", "root-1"}, {"fingerprint", "fp"},
                                      {"reason", "empty-tracked-local-scan"}}));
    const WorkspacePreloadResult result = preload_workspace(request_for(workspace("w1")));
    EXPECT_FALSE(result.safety_pending.has_value());
    EXPECT_TRUE(result.conditions.isEmpty());

    bool applied = false;
    activation_->schedule_active_workspace_open([&](bool ok) { applied = ok; });
    run_jobs();
    EXPECT_TRUE(applied);
    EXPECT_EQ(runtime_.vault.sync.status_text, "Choose a local folder to sync this Vault");
    EXPECT_FALSE(runtime_.vault.sync.root.has_value());
    EXPECT_FALSE(runtime_.vault.sync.safety_pending.has_value());
}

TEST_F(VaultWorkspacePreloadTest, MissingDatabasePathIsReportedInTheSyncError) {
    status_.path = "  ";
    activation_->schedule_active_workspace_open({});
    run_jobs();
    EXPECT_EQ(runtime_.vault.sync.error, "Local Vault Sync storage is unavailable.");
    EXPECT_EQ(runtime_.vault.sync.status_text, "Local Vault Sync storage is unavailable.");
}

TEST_F(VaultWorkspacePreloadTest, HeldKeysReopenTheVaultAndStoreAKeySession) {
    save_root("v-w1");
    unlock_account();
    int kicks = 0;
    QStringList calls;
    OrderRecordingWorkspaceObserver observer(calls);
    activation_->set_workspace_observer(&observer);
    activation_->set_transfer_resume_kick([&] {
        ++kicks;
        calls << "kick";
    });
    agent_test::take_log_lines();
    bool applied = false;
    activation_->schedule_active_workspace_open([&](bool ok) { applied = ok; });
    EXPECT_TRUE(runtime_.vault.loading);
    run_jobs();
    const AgentVaultState& state = runtime_.vault;
    EXPECT_TRUE(applied);
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.unlocked);
    ASSERT_TRUE(state.active_root_dir_key.has_value());
    EXPECT_EQ(*state.active_root_dir_key, root_key_);
    ASSERT_TRUE(state.key_sessions.contains("w1"));
    EXPECT_EQ(state.key_sessions.value("w1").root_dir_key, root_key_);
    EXPECT_EQ(state.key_sessions.value("w1").unlocked_at, 1700000000);
    EXPECT_EQ(state.current_object_id, "root-w1");
    EXPECT_EQ(state.sync.status_text, "Last sync completed");
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(calls, QStringList({"kick", "re-browse"}));
    EXPECT_GE(publications_, 1);
    const QStringList lines = agent_test::take_log_lines();
    EXPECT_EQ(agent_test::lines_containing(
                  lines, "desktop_agent vault queue_resume_kick reason=workspace-activation workspace_fp=")
                  .size(),
              1);
    EXPECT_EQ(agent_test::lines_containing(lines, "workspace_preload workspace_fp=").size(), 1);
    EXPECT_EQ(agent_test::lines_containing(lines, "reopened=true").size(), 1);

    // The stored session now answers without a request.
    const qsizetype requests = service_.requests().size();
    QString error;
    const std::optional<AgentVaultKeySession> session = activation_->key_session_for_workspace("w1", &error);
    ASSERT_TRUE(session.has_value()) << error.toStdString();
    EXPECT_EQ(service_.requests().size(), requests);

    // A lock wipes what the reopen stored.
    activation_->set_workspace_observer(nullptr);
    activation_->lock_vault();
    EXPECT_TRUE(runtime_.vault.key_sessions.isEmpty());
    EXPECT_FALSE(runtime_.vault.active_root_dir_key.has_value());
}

TEST_F(VaultWorkspacePreloadTest, KeySessionLoadedFromTheServiceIsStored) {
    unlock_account();
    QString error;
    const std::optional<AgentVaultKeySession> session = activation_->key_session_for_workspace("w1", &error);
    ASSERT_TRUE(session.has_value()) << error.toStdString();
    EXPECT_EQ(session->root_dir_key, root_key_);
    EXPECT_TRUE(runtime_.vault.key_sessions.contains("w1"));
    EXPECT_FALSE(runtime_.vault.unlocked); // the open Vault is left alone
}

TEST_F(VaultWorkspacePreloadTest, ReopenRejectedWith401AsksToSignIn) {
    unlock_account();
    cookie_ = "sid-unknown";
    activation_->schedule_active_workspace_open({});
    run_jobs();
    EXPECT_EQ(runtime_.vault.error, "Sign in required");
    EXPECT_FALSE(runtime_.vault.unlocked);
    EXPECT_TRUE(runtime_.vault.key_sessions.isEmpty());
    EXPECT_EQ(reported_, std::vector<int>{401});
}

TEST_F(VaultWorkspacePreloadTest, StaleResultsAreDropped) {
    struct Case {
        const char* name;
        std::function<void()> between; // runs after the first open is scheduled
        bool second_open;
    };
    const std::vector<Case> cases = {
        {"a second open", [] {}, true},
        {"a selection change", [this] { runtime_.vault.selected_workspace_id = "w2"; }, false},
        {"a lock", [this] { activation_->lock_vault(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_.vault.selected_workspace_id = "w1";
        std::vector<bool> completions;
        activation_->schedule_active_workspace_open([&](bool ok) { completions.push_back(ok); });
        c.between();
        if (c.second_open) activation_->schedule_active_workspace_open([&](bool ok) { completions.push_back(ok); });
        run_jobs();
        const std::vector<bool> expected = c.second_open ? std::vector<bool>{false, true} : std::vector<bool>{false};
        EXPECT_EQ(completions, expected);
    }
}

TEST_F(VaultWorkspacePreloadTest, RefusedJobOrNoActiveWorkspaceCompletesFalse) {
    bool completed = true;
    refuse_jobs_ = true;
    unlock_account();
    activation_->schedule_active_workspace_open([&](bool ok) { completed = ok; });
    EXPECT_FALSE(completed);
    EXPECT_FALSE(runtime_.vault.loading);
    EXPECT_EQ(runtime_.vault.error, "IPC worker is unavailable.");

    completed = true;
    runtime_.vault.selected_workspace_id = "none";
    activation_->schedule_active_workspace_open([&](bool ok) { completed = ok; });
    EXPECT_FALSE(completed);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
