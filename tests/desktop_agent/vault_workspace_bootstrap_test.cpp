// The background Vault Sync bootstrap: the remembered passphrase read from the file-backed
// credential store (in a temporary XDG_DATA_HOME) opens key material served by the stand-in over
// TLS, a wrong one is removed, results that a sign-out or a user's lock outdated are discarded, and
// requests while one runs collapse into one repeat.

#include "agent_test_log.h"
#include "client_side_crypto/crypto_primitives.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/runtime/store_status.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_agent/vault/vault_workspace_activation_service.h"
#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/vault/vault_key_material.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace zorvan::desktop::agent_detail {
namespace {

using zorvan::test_support::ServiceState;
using zorvan::test_support::TestService;
using zorvan::test_support::VaultStandInVault;

const QString kSession = QStringLiteral("sid-bootstrap");
const QString kAccount = QStringLiteral("acct-ann");
const QString kPassphrase = QStringLiteral("amber basin");
const QString kEntry = QStringLiteral("zv_vault_passphrase:acct-ann");

// One creation per test binary: the key derivation is slow on purpose.
const vault::NewVaultUnlockMaterial& created_material() {
    static const vault::NewVaultUnlockMaterial created = vault::create_vault_unlock_material(kPassphrase, "cedar delta");
    return created;
}

struct FakeObservers : AgentVaultWorkspaceActivationWorkspaceObserver, AgentVaultWorkspaceActivationSyncObserver {
    void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) override {
        ++refreshes;
        if (hold) {
            held = std::move(done);
            return;
        }
        done(refresh_ok);
    }
    void refresh_active_workspace_after_activation() override {}
    std::uint64_t begin_sync_bootstrap() override { return 0; }
    bool is_sync_bootstrap_current(std::uint64_t) override { return true; }
    void set_workspace_context(const vault::VaultWorkspace&) override {}
    void on_workspace_preloaded(const vault::VaultWorkspace&, bool) override {}
    void handle_vault_locked() override {}
    void schedule_sync(std::int32_t delay_ms) override { sync_delays.push_back(delay_ms); }
    std::int32_t seed_startup_roots() override { return 0; }
    bool reload_roots(bool) override { return false; }
    void schedule_reconcile(std::int32_t delay_ms) override { reconcile_delays.push_back(delay_ms); }

    int refreshes = 0;
    bool refresh_ok = true;
    bool hold = false;
    std::function<void(bool)> held;
    std::vector<std::int32_t> sync_delays;
    std::vector<std::int32_t> reconcile_delays;
};

class VaultWorkspaceBootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_test::take_log_lines();
        ASSERT_TRUE(folder_.isValid());
        saved_xdg_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder_.filePath("data")));
        certificates_ = zorvan::test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        zorvan::test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));

        status_.open = true;
        status_.path = folder_.filePath("state.db");
        status_.secure_store_service = secure_store_service_name("bootstrap-test");
        AgentVaultWorkspaceActivationService::Dependencies deps;
        deps.runtime = &runtime_;
        deps.state_store_status = &status_;
        deps.command_service = &context_;
        deps.ipc_workers = [this](std::function<void()> job) {
            jobs_.push_back(std::move(job));
            return true;
        };
        deps.vault_client_config_for = [this](const vault::VaultWorkspace&) { return config(); };
        deps.default_vault_client_config = [this] { return config(); };
        deps.can_refresh = [this] { return can_refresh_; };
        deps.apply_active_session = [this] { ++session_refreshes_; };
        deps.signed_in = [this] { return signed_in_; };
        deps.global_account_guid = [this] { return account_; };
        activation_.emplace(std::move(deps));
        activation_->set_workspace_observer(&observers_);
        activation_->set_sync_observer(&observers_);
    }

    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(previous_tls_);
        if (saved_xdg_.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved_xdg_);
        }
    }

    vault::VaultClientConfig config() const {
        vault::VaultClientConfig config;
        config.base_url = service_.base_url();
        config.session_cookie = kSession;
        config.timeout_ms = 20000;
        return config;
    }

    // The stand-in serves material whose master key is wrapped under kPassphrase.
    void serve_material() {
        const vault::NewVaultUnlockMaterial& created = created_material();
        ASSERT_TRUE(created.ok) << created.error.toStdString();
        service_.with_state([&](ServiceState& state) {
            state.vault.sessions.insert(kSession);
            VaultStandInVault home;
            home.vault_id = "v-home";
            home.name = "Home";
            home.unlock_material =
                QJsonObject{{"scope", "private"},
                            {"key_version", created.key_version},
                            {"umk_salt_b64", created.umk_salt_b64},
                            {"access_key_algorithm", created.access_key_algorithm},
                            {"access_public_key_b64", created.access_public_key_b64},
                            {"wrapped_access_private_key_b64", created.wrapped_access_private_key_b64},
                            {"wrap_type", "passphrase"},
                            {"wrapped_umk_b64", created.wrapped_umk_b64},
                            {"wrapped_root_dir_key_b64",
                             vault::wrap_key_b64(created.umk, client_side_crypto::random_key32())}};
            state.vault.vaults.append(home);
        });
    }

    std::unique_ptr<SecureStore> store() const { return make_secure_store(status_.secure_store_service, 5000); }

    void remember(const QString& passphrase) {
        QString error;
        ASSERT_TRUE(store()->write(kEntry, passphrase, &error)) << error.toStdString();
    }

    std::optional<QString> remembered() const {
        QString error;
        return store()->read(kEntry, &error);
    }

    void run_jobs() {
        while (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
        }
        QCoreApplication::processEvents();
    }

    QTemporaryDir folder_;
    QByteArray saved_xdg_;
    std::optional<zorvan::test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
    AgentStateStoreStatus status_;
    AgentVaultRuntimeState runtime_{AgentVaultRuntimeState::Config{}};
    AgentIpcRuntimeCommandService context_;
    FakeObservers observers_;
    std::optional<AgentVaultWorkspaceActivationService> activation_;
    std::deque<std::function<void()>> jobs_;
    bool can_refresh_ = true;
    bool signed_in_ = true;
    QString account_ = kAccount;
    int session_refreshes_ = 0;
};

TEST_F(VaultWorkspaceBootstrapTest, RememberedPassphraseUnlocksAndRefreshesTheWorkspaces) {
    serve_material();
    remember(kPassphrase);
    activation_->request_background_sync_bootstrap("session-restore");
    EXPECT_EQ(session_refreshes_, 1);
    run_jobs();
    const AgentVaultState& state = runtime_.vault;
    EXPECT_TRUE(state.key_material_unlocked);
    ASSERT_TRUE(state.account_master_key.has_value());
    EXPECT_EQ(*state.account_master_key, created_material().umk);
    EXPECT_EQ(state.key_material_unlock_method, "passphrase");
    EXPECT_EQ(observers_.refreshes, 1);
    // No eligible root without the engine's roots: the reconcile is asked for after the retry delay.
    EXPECT_EQ(observers_.reconcile_delays, std::vector<std::int32_t>{60000});
    const QStringList lines = agent_test::take_log_lines();
    EXPECT_EQ(agent_test::lines_containing(lines, "desktop_agent vault remembered_unlock_ok").size(), 1);
    EXPECT_EQ(agent_test::lines_containing(lines, "bootstrap_done reason=session-restore roots=0 started=false").size(),
              1);
    EXPECT_TRUE(agent_test::lines_containing(lines, kPassphrase).isEmpty());
}

TEST_F(VaultWorkspaceBootstrapTest, WrongRememberedPassphraseIsRemoved) {
    serve_material();
    remember("not the passphrase");
    activation_->request_background_sync_bootstrap("session-restore");
    run_jobs();
    EXPECT_FALSE(runtime_.vault.key_material_unlocked);
    EXPECT_FALSE(remembered().has_value());
    EXPECT_EQ(observers_.refreshes, 0);
    EXPECT_TRUE(observers_.sync_delays.empty());
    const QStringList lines = agent_test::take_log_lines();
    EXPECT_EQ(agent_test::lines_containing(lines, "desktop_agent vault remembered_unlock_invalid removed=true").size(),
              1);
}

TEST_F(VaultWorkspaceBootstrapTest, NothingRememberedLogsNothingAndSchedulesNothing) {
    serve_material();
    activation_->request_background_sync_bootstrap("session-restore");
    run_jobs();
    EXPECT_FALSE(runtime_.vault.key_material_unlocked);
    EXPECT_TRUE(observers_.sync_delays.empty());
    EXPECT_TRUE(agent_test::lines_containing(agent_test::take_log_lines(), "remembered_unlock").isEmpty());
    // The bootstrap finished: the next request runs again (and submits a new read).
    activation_->request_background_sync_bootstrap("retry");
    EXPECT_EQ(jobs_.size(), 1u);
}

TEST_F(VaultWorkspaceBootstrapTest, ReadOutdatedWhileItRanIsDiscarded) {
    struct Case {
        const char* name;
        std::function<void()> between;
        QString line;
    };
    const std::vector<Case> cases = {
        {"the user locked the Vault", [this] { activation_->remembered_unlock_suppression() = true; },
         "worker_current=true signed_in=true account_current=true suppressed=true"},
        {"signed out", [this] { signed_in_ = false; },
         "worker_current=true signed_in=false account_current=true suppressed=false"},
        {"another account", [this] { account_ = "acct-bob"; },
         "worker_current=true signed_in=true account_current=false suppressed=false"},
    };
    serve_material();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activation_->remembered_unlock_suppression() = false;
        signed_in_ = true;
        account_ = kAccount;
        remember(kPassphrase);
        activation_->request_background_sync_bootstrap("session-restore");
        ASSERT_EQ(jobs_.size(), 1u);
        c.between();
        run_jobs();
        EXPECT_FALSE(runtime_.vault.key_material_unlocked);
        EXPECT_FALSE(runtime_.vault.account_master_key.has_value());
        const QStringList lines = agent_test::take_log_lines();
        EXPECT_EQ(agent_test::lines_containing(lines, "desktop_agent vault remembered_unlock_discarded " + c.line).size(),
                  1);
        EXPECT_EQ(remembered(), std::optional<QString>(kPassphrase));
    }
}

TEST_F(VaultWorkspaceBootstrapTest, RequestsWhileOneRunsGiveOneRepeatWithTheFirstReason) {
    runtime_.vault.key_material_unlocked = true;
    runtime_.vault.account_master_key = client_side_crypto::random_key32();
    observers_.hold = true;
    activation_->request_background_sync_bootstrap("first");
    EXPECT_EQ(observers_.refreshes, 1);
    activation_->request_background_sync_bootstrap("second");
    activation_->request_background_sync_bootstrap("third");
    activation_->request_background_sync_bootstrap("fourth");
    EXPECT_EQ(observers_.refreshes, 1);
    observers_.hold = false;
    std::function<void(bool)> done = std::move(observers_.held);
    ASSERT_TRUE(done);
    done(true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(observers_.refreshes, 2);
    const QStringList lines = agent_test::take_log_lines();
    EXPECT_EQ(agent_test::lines_containing(lines, "bootstrap_done reason=first").size(), 2);
    EXPECT_TRUE(agent_test::lines_containing(lines, "reason=second").isEmpty());
    // No secure-store access while key material is unlocked.
    EXPECT_TRUE(jobs_.empty());
}

TEST_F(VaultWorkspaceBootstrapTest, GatesStopARequestBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::int32_t> sync_delays;
    };
    const std::vector<Case> cases = {
        {"background work not allowed", [this] { can_refresh_ = false; }, {25}},
        {"not signed in", [this] { signed_in_ = false; }, {}},
        {"state database closed", [this] { status_.open = false; }, {}},
        {"remembered unlock suppressed", [this] { activation_->remembered_unlock_suppression() = true; }, {}},
        {"a sync pass runs", [this] { runtime_.vault.sync.sync_running = true; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        can_refresh_ = true;
        signed_in_ = true;
        status_.open = true;
        activation_->remembered_unlock_suppression() = false;
        runtime_.vault.sync.sync_running = false;
        observers_.sync_delays.clear();
        c.change();
        activation_->request_background_sync_bootstrap("retry");
        EXPECT_TRUE(jobs_.empty());
        EXPECT_EQ(observers_.refreshes, 0);
        EXPECT_EQ(observers_.sync_delays, c.sync_delays);
    }
}

TEST_F(VaultWorkspaceBootstrapTest, FailedWorkspaceRefreshAsksForARetry) {
    runtime_.vault.key_material_unlocked = true;
    runtime_.vault.account_master_key = client_side_crypto::random_key32();
    observers_.refresh_ok = false;
    activation_->request_background_sync_bootstrap("retry");
    EXPECT_EQ(observers_.sync_delays, std::vector<std::int32_t>{60000});
    EXPECT_EQ(agent_test::lines_containing(agent_test::take_log_lines(),
                                           "bootstrap_retry_scheduled reason=retry skip=workspace-refresh-failed")
                  .size(),
              1);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
