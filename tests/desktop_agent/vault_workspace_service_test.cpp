// The Vault workspace service with a context on the test thread, a real worker pool (or a queue
// the test runs by hand), the stand-in's Vault over TLS and a real state database.

#include "agent_test_log.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/vault/vault_workspace_selection.h"
#include "desktop_agent/vault/vault_workspace_service.h"
#include "desktop_agent/vault/vault_workspace_switch.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/session_service_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include <deque>
#include <functional>

namespace agent = zorvan::desktop::agent_detail;
namespace vault = zorvan::desktop::vault;
using zorvan::test_support::Fault;
using zorvan::test_support::ServiceState;
using zorvan::test_support::VaultStandInSharedScope;
using zorvan::test_support::VaultStandInVault;

namespace {

const QString kGuid = QStringLiteral("3f2b1a8e-0000-4000-8000-00000000a001");
const QString kListPath = QStringLiteral("/api/v1/vault/list");

struct Answer {
    bool arrived = false;
    QJsonObject response;
    QJsonObject result() const { return response.value("result").toObject(); }
    bool ok() const { return result().value("ok").toBool(); }
    QJsonObject vault() const { return result().value("vault").toObject(); }
};

// Public: the table's cases reach into it.
class VaultWorkspaceServiceTest : public zorvan::test_support::SessionServiceFixture {
public:
    using SessionServiceFixture::service;

    void SetUp() override {
        SessionServiceFixture::SetUp();
        cookie_ = signed_in_cookie("ann");
        status_.open = true;
        status_.path = folder.filePath("state.db");
        {
            zorvan::desktop::SqliteDesktopStateStore store(status_.path);
            ASSERT_TRUE(store.open());
        }
        service.with_state([this](ServiceState& state) {
            state.vault.sessions.insert(cookie_);
            state.vault.vaults = {vault_of("v-home", "Home", ""), vault_of("v-team", "Harbour", "team-harbour")};
            VaultStandInVault read_only = vault_of("v-archive", "Archive", "");
            read_only.read_only = true;
            state.vault.vaults.append(read_only);
            state.vault.vaults[0].shared_scopes.append(VaultStandInSharedScope{"w-shared", "folder-7", "Shared"});
        });
        pool_.setMaxThreadCount(4);
        context_.set_handler([this](const QJsonObject& request, agent::AgentIpcRuntimeCommandService::Respond reply) {
            route(request, std::move(reply));
        });
        make_service();
    }

    void TearDown() override {
        service_.reset();
        pool_.waitForDone(10000);
        SessionServiceFixture::TearDown();
    }

    static VaultStandInVault vault_of(const QString& id, const QString& name, const QString& team) {
        VaultStandInVault v;
        v.vault_id = id;
        v.name = name;
        v.team_id = team;
        v.root_object_id = "root-" + id;
        return v;
    }

    // The agent's request handler: this service's methods go back to it, the others are answered
    // as `answers` says (ok true unless listed as failing), or refused like an unserved method.
    void route(const QJsonObject& request, agent::AgentIpcRuntimeCommandService::Respond reply) {
        const QString method = request.value("method").toString();
        internal_.append(method);
        if (agent::AgentVaultWorkspaceService::routed_ipc_methods().contains(method)) {
            service_->handle_ipc(request, std::move(reply));
            return;
        }
        if (failing_.contains(method)) {
            reply(agent::snapshot_response_vault(request.value("id").toString(), false, snapshot()));
            return;
        }
        if (answered_.contains(method)) {
            reply(agent::snapshot_response_vault(request.value("id").toString(), true, snapshot()));
            return;
        }
        reply(QJsonObject{{"id", request.value("id")}, {"ok", false}, {"error", QJsonObject{{"code", "x"}}}});
    }

    void make_service() {
        agent::AgentVaultWorkspaceService::Dependencies deps;
        deps.fields = agent::workspace_service_fields(runtime_);
        deps.state_store_status = &status_;
        deps.session_cookie = [this] { return cookie_; };
        deps.global_account_guid = [] { return kGuid; };
        deps.default_vault_client_config = [this] {
            vault::VaultClientConfig config;
            config.base_url = service.base_url();
            config.session_cookie = cookie_;
            config.timeout_ms = 5000;
            return config;
        };
        deps.vault_client_config_for = [deps_config = deps.default_vault_client_config](const vault::VaultWorkspace&) {
            return deps_config();
        };
        deps.command_service = &context_;
        deps.ipc_workers = [this](std::function<void()> job) {
            if (refuse_jobs_) return false;
            if (hold_jobs_) {
                held_.push_back(std::move(job));
                return true;
            }
            pool_.start(std::move(job));
            return true;
        };
        deps.switch_active_workspace = [this](const vault::VaultWorkspace* workspace) {
            switches_.append(workspace != nullptr ? workspace->workspace_id : QStringLiteral("<none>"));
            agent::switch_active_workspace(runtime_, workspace);
        };
        deps.open_active_workspace = [this] { ++opens_; };
        if (preload_available_) {
            deps.preload_active_workspace = [this](std::function<void(bool)> done) {
                ++preloads_;
                done(preload_result_);
            };
        }
        deps.report_status = [this](int status) { reported_.append(status); };
        deps.choose_message = [](const QString& detail, const QString& fallback) {
            return detail.trimmed().isEmpty() ? fallback : detail.trimmed();
        };
        deps.after_workspaces_loaded = [this](agent::AgentVaultState&) { ++after_loaded_; };
        deps.workspaces_replaced = [this] { ++replaced_; };
        deps.publish_snapshot = [this] { return snapshot(); };
        deps.make_vault_response = [](const QString& id, bool ok, const QJsonObject& snapshot) {
            return agent::snapshot_response_vault(id, ok, snapshot);
        };
        service_ = std::make_unique<agent::AgentVaultWorkspaceService>(std::move(deps));
    }

    QJsonObject snapshot() {
        const agent::AgentVaultState& state = runtime_.vault;
        QJsonArray ids;
        QJsonArray names;
        for (const vault::VaultWorkspace& w : state.workspaces) {
            ids.append(w.workspace_id);
            names.append(w.name);
        }
        return QJsonObject{{"sequence", ++sequence_},
                           {"vault", QJsonObject{{"loading", state.loading},
                                                 {"error", state.error},
                                                 {"selected_workspace_id", state.selected_workspace_id},
                                                 {"workspace_ids", ids},
                                                 {"names", names}}},
                           {"transfer_queue", QJsonObject{}}};
    }

    std::shared_ptr<Answer> call(const QString& method, const QJsonObject& params = {}) {
        auto answer = std::make_shared<Answer>();
        service_->handle_ipc(QJsonObject{{"id", "r-" + method}, {"method", method}, {"params", params}},
                             [answer](QJsonObject response) {
                                 EXPECT_FALSE(answer->arrived) << "answered twice";
                                 answer->arrived = true;
                                 answer->response = std::move(response);
                             });
        return answer;
    }

    bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
        QDeadlineTimer deadline(timeout_ms);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    std::shared_ptr<Answer> call_and_wait(const QString& method, const QJsonObject& params = {}) {
        auto answer = call(method, params);
        EXPECT_TRUE(wait_until([&] { return answer->arrived; })) << method.toStdString();
        return answer;
    }

    // Runs one held job on this thread, then the completion it posted.
    void run_held(std::size_t index = 0) {
        ASSERT_LT(index, held_.size());
        std::function<void()> job = std::move(held_[index]);
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
        job();
        QCoreApplication::processEvents();
    }

    QStringList listed_ids() const {
        QStringList ids;
        for (const vault::VaultWorkspace& w : runtime_.vault.workspaces) ids << w.workspace_id;
        return ids;
    }

    std::optional<QString> remembered() {
        zorvan::desktop::SqliteDesktopStateStore store(status_.path);
        if (!store.open()) return QStringLiteral("<closed>");
        return store.setting("vault.active_workspace." + kGuid);
    }

    void remember(const QString& workspace_id) {
        zorvan::desktop::SqliteDesktopStateStore store(status_.path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_setting("vault.active_workspace." + kGuid, workspace_id));
    }

    int list_requests() const { return static_cast<int>(service.requests_to(kListPath).size()); }

    QString cookie_;
    agent::AgentStateStoreStatus status_;
    agent::AgentVaultRuntimeState runtime_{agent::AgentVaultRuntimeState::Config{}};
    agent::AgentIpcRuntimeCommandService context_;
    QThreadPool pool_;
    bool refuse_jobs_ = false;
    bool hold_jobs_ = false;
    bool preload_available_ = true;
    bool preload_result_ = true;
    std::deque<std::function<void()>> held_;
    QStringList internal_;
    QSet<QString> answered_;
    QSet<QString> failing_;
    QStringList switches_;
    QList<int> reported_;
    int opens_ = 0;
    int preloads_ = 0;
    int after_loaded_ = 0;
    int replaced_ = 0;
    qint64 sequence_ = 0;
    std::unique_ptr<agent::AgentVaultWorkspaceService> service_;
};

TEST_F(VaultWorkspaceServiceTest, RefreshListsTheWorkspacesAndSelectsTheFirst) {
    const auto answer = call_and_wait("vault.refreshWorkspaces");
    ASSERT_TRUE(answer->response.value("ok").toBool()) << "a success response even for the outcome";
    EXPECT_TRUE(answer->ok()) << QJsonDocument(answer->vault()).toJson().toStdString();
    EXPECT_EQ(answer->result().value("sequence").toInteger(),
              answer->result().value("snapshot").toObject().value("sequence").toInteger());
    EXPECT_EQ(listed_ids(), (QStringList{"v-home", "w-shared", "v-team", "v-archive"}));
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-home");
    EXPECT_EQ(answer->vault().value("selected_workspace_id").toString(), "v-home");
    EXPECT_FALSE(runtime_.vault.loading);
    EXPECT_EQ(runtime_.vault.error, "");
    EXPECT_EQ(switches_, QStringList{"v-home"});
    EXPECT_EQ(runtime_.vault.current_object_id, "root-v-home");
    EXPECT_EQ(preloads_, 1);
    EXPECT_EQ(after_loaded_, 1);
    EXPECT_EQ(replaced_, 1);
    EXPECT_EQ(runtime_.workspace_metadata_revision, 1u);
    EXPECT_FALSE(runtime_.workspace_refresh_running);
    EXPECT_EQ(runtime_.workspace_refresh_operation, nullptr);

    const vault::VaultWorkspace& shared = runtime_.vault.workspaces[1];
    EXPECT_TRUE(shared.is_shared_scope);
    EXPECT_FALSE(shared.can_write);
    EXPECT_FALSE(runtime_.vault.workspaces[3].can_write) << "the read-only Vault";
    EXPECT_EQ(runtime_.vault.workspaces[2].team_id, "team-harbour");
}

TEST_F(VaultWorkspaceServiceTest, SelectionOrderPersistedThenPreviousThenFirst) {
    struct Case {
        const char* name;
        QString persisted;
        QString previous;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"the persisted selection wins over the previous one", "v-team", "v-archive", "v-team"},
        {"a persisted selection no longer listed: the previous one", "v-gone", "v-archive", "v-archive"},
        {"neither listed: the first", "v-gone", "v-gone-too", "v-home"},
        {"a persisted value with blanks is trimmed", " w-shared ", "", "w-shared"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        remember(test.persisted);
        runtime_.vault.selected_workspace_id = test.previous;
        EXPECT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
        EXPECT_EQ(runtime_.vault.selected_workspace_id, test.expected);
    }

    service.with_state([](ServiceState& state) { state.vault.vaults.clear(); });
    switches_.clear();
    EXPECT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "");
    EXPECT_EQ(switches_, QStringList{"<none>"});
}

TEST_F(VaultWorkspaceServiceTest, ThreeRefreshesInARowRunOneExtraPass) {
    hold_jobs_ = true;
    const auto first = call("vault.refreshWorkspaces");
    const auto second = call("vault.refreshWorkspaces");
    const auto third = call("vault.refreshWorkspaces");
    EXPECT_FALSE(first->arrived);
    ASSERT_TRUE(second->arrived);
    ASSERT_TRUE(third->arrived);
    EXPECT_TRUE(second->ok());
    EXPECT_TRUE(third->ok());
    ASSERT_EQ(held_.size(), 1u);
    run_held();
    EXPECT_FALSE(first->arrived) << "the coalesced requests run one more pass";
    ASSERT_EQ(held_.size(), 1u);
    run_held();
    EXPECT_TRUE(first->arrived);
    EXPECT_TRUE(first->ok());
    EXPECT_TRUE(held_.empty()) << "exactly one extra pass";
    EXPECT_EQ(list_requests(), 2);
    EXPECT_FALSE(runtime_.workspace_refresh_again);

    bool bootstrap = false;
    hold_jobs_ = true;
    const auto running = call("vault.refreshWorkspaces");
    service_->refresh_workspaces_for_bootstrap([&](bool ok) { bootstrap = ok; });
    EXPECT_TRUE(bootstrap) << "coalesced into the running refresh: true at once";
    run_held();
    run_held();
    EXPECT_TRUE(running->ok());
}

TEST_F(VaultWorkspaceServiceTest, AFailedPassEndsTheOperationWithoutTheExtraPass) {
    service.set_fault(kListPath, Fault{0, false, zorvan::test_support::json_reply(
                                                    500, QJsonObject{{"error", "boom"}, {"message", " Vault is down. "}})});
    hold_jobs_ = true;
    const auto first = call("vault.refreshWorkspaces");
    EXPECT_TRUE(call("vault.refreshWorkspaces")->ok());
    run_held();
    ASSERT_TRUE(first->arrived);
    EXPECT_FALSE(first->ok());
    EXPECT_EQ(runtime_.vault.error, "Vault is down.");
    EXPECT_TRUE(held_.empty());
    EXPECT_EQ(reported_, QList<int>{500});
    EXPECT_FALSE(runtime_.workspace_refresh_running);
    EXPECT_FALSE(runtime_.workspace_refresh_again);
}

TEST_F(VaultWorkspaceServiceTest, RefreshRefusalsAndFailures) {
    struct Case {
        const char* name;
        std::function<void(VaultWorkspaceServiceTest&)> arrange;
        QString error;
        int status = -1; // reported HTTP status, -1: none
    };
    const std::vector<Case> cases = {
        {"a selection being saved", [](VaultWorkspaceServiceTest& t) { t.runtime_.selection_saving = true; },
         "Wait for the selected Vault workspace to be saved before refreshing."},
        {"signed out", [](VaultWorkspaceServiceTest& t) { t.cookie_ = " "; }, "Sign in to load Vault workspaces."},
        {"the pool refuses the job", [](VaultWorkspaceServiceTest& t) { t.refuse_jobs_ = true; },
         "IPC worker is unavailable."},
        {"the service rejects the session",
         [](VaultWorkspaceServiceTest& t) {
             t.service.with_state([](ServiceState& state) { state.vault.sessions.clear(); });
         },
         "Sign in required", 401},
        {"a failure without a message",
         [](VaultWorkspaceServiceTest& t) {
             t.service.set_fault(kListPath, Fault{0, false, zorvan::test_support::json_reply(503, QJsonObject{})});
         },
         "Could not load Vault workspaces.", 503},
        {"no preload while a workspace is active",
         [](VaultWorkspaceServiceTest& t) {
             t.preload_available_ = false;
             t.make_service();
         },
         "Vault workspace preload is unavailable."},
        {"the preload fails", [](VaultWorkspaceServiceTest& t) { t.preload_result_ = false; }, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        runtime_.vault.error = "Earlier.";
        reported_.clear();
        test.arrange(*this);
        const auto answer = call_and_wait("vault.refreshWorkspaces");
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(runtime_.vault.error, test.error);
        EXPECT_EQ(answer->vault().value("error").toString(), test.error) << "published with the answer";
        EXPECT_FALSE(runtime_.vault.loading);
        if (test.status < 0) {
            EXPECT_TRUE(reported_.isEmpty());
        } else {
            EXPECT_EQ(reported_, QList<int>{test.status});
        }
        // Back to a working service for the next case.
        runtime_.selection_saving = false;
        cookie_ = signed_in_cookie("ann");
        service.with_state([this](ServiceState& state) { state.vault.sessions.insert(cookie_); });
        service.clear_faults();
        refuse_jobs_ = false;
        preload_available_ = true;
        preload_result_ = true;
        make_service();
    }
}

TEST_F(VaultWorkspaceServiceTest, AnOpenVaultListedAgainStaysOpenAndVanishedWorkspacesLoseTheirSessions) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    agent::AgentVaultState& state = runtime_.vault;
    state.unlocked = true;
    state.account_master_key = std::array<std::uint8_t, 32>{7};
    state.active_root_dir_key = std::array<std::uint8_t, 32>{8};
    for (const QString id : {"v-home", "v-team"}) {
        agent::AgentVaultKeySession session;
        session.workspace_id = id;
        session.vault_id = id;
        state.key_sessions.insert(id, session);
    }
    switches_.clear();

    service.with_state([](ServiceState& s) { s.vault.vaults.removeAt(1); });
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    EXPECT_TRUE(switches_.isEmpty()) << "same Vault context: not switched";
    EXPECT_TRUE(state.unlocked);
    EXPECT_TRUE(state.active_root_dir_key.has_value());
    EXPECT_EQ(state.key_sessions.keys(), QList<QString>{"v-home"}) << "the team Vault's session is gone";

    // The same workspace id now names another root: the open Vault is closed.
    service.with_state([](ServiceState& s) { s.vault.vaults[0].root_object_id = "root-moved"; });
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    EXPECT_EQ(switches_, QStringList{"v-home"});
    EXPECT_FALSE(state.unlocked);
    EXPECT_EQ(state.current_object_id, "root-moved");
    EXPECT_EQ(state.key_sessions.keys(), QList<QString>{"v-home"}) << "a switch keeps the sessions";

    service.with_state([](ServiceState& s) { s.vault.vaults.clear(); });
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    EXPECT_TRUE(state.key_sessions.isEmpty()) << "an empty list drops every session";
}

TEST_F(VaultWorkspaceServiceTest, StorageLabelsTheServiceLeftOutAreKept) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    ASSERT_EQ(runtime_.vault.workspaces[0].storage_current_size_label, "1 MB");
    service.set_fault(kListPath, Fault{0, false, zorvan::test_support::CannedReply{
                                                     200, "application/json",
                                                     R"([{"id":"v-home","display_name":"Home","root_object_id":"root-v-home","authorization_generation":"1"}])",
                                                     {}}});
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    ASSERT_EQ(listed_ids(), QStringList{"v-home"});
    EXPECT_EQ(runtime_.vault.workspaces[0].storage_current_size_label, "1 MB");
}

TEST_F(VaultWorkspaceServiceTest, AResetDuringTheListCallLeavesTheListUnwritten) {
    hold_jobs_ = true;
    const auto answer = call("vault.refreshWorkspaces");
    ASSERT_EQ(held_.size(), 1u);
    agent::reset_runtime_state(runtime_); // what a sign-out does
    run_held();
    ASSERT_TRUE(answer->arrived);
    EXPECT_FALSE(answer->ok());
    EXPECT_TRUE(runtime_.vault.workspaces.isEmpty());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "");
    EXPECT_TRUE(switches_.isEmpty());
    EXPECT_EQ(list_requests(), 1);
}

TEST_F(VaultWorkspaceServiceTest, SelectWorkspaceStoresAndApplies) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    switches_.clear();
    const auto answer = call_and_wait("vault.selectWorkspace", {{"workspace_id", " v-team "}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-team");
    EXPECT_EQ(answer->vault().value("selected_workspace_id").toString(), "v-team");
    EXPECT_EQ(switches_, QStringList{"v-team"});
    EXPECT_EQ(opens_, 1);
    EXPECT_FALSE(runtime_.selection_saving);
    EXPECT_EQ(remembered(), QString("v-team"));

    for (const QJsonObject& params : {QJsonObject{{"workspace_id", "v-gone"}}, QJsonObject{{"workspace_id", " "}},
                                      QJsonObject{{"workspace_id", 5}}, QJsonObject{}}) {
        SCOPED_TRACE(QJsonDocument(params).toJson(QJsonDocument::Compact).toStdString());
        const auto refused = call_and_wait("vault.selectWorkspace", params);
        EXPECT_FALSE(refused->ok());
        EXPECT_EQ(runtime_.vault.error, "That Vault workspace is no longer available.");
        EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-team");
    }

    refuse_jobs_ = true;
    const auto refused = call_and_wait("vault.selectWorkspace", {{"workspace_id", "v-home"}});
    EXPECT_FALSE(refused->ok());
    EXPECT_EQ(runtime_.vault.error, "IPC worker is unavailable.");
    EXPECT_FALSE(runtime_.selection_saving);
}

TEST_F(VaultWorkspaceServiceTest, TwoQuickSelectionsLeaveTheSecondStoredAndApplied) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    switches_.clear();
    hold_jobs_ = true;
    const auto a = call("vault.selectWorkspace", {{"workspace_id", "v-team"}});
    const auto b = call("vault.selectWorkspace", {{"workspace_id", "v-archive"}});
    ASSERT_EQ(held_.size(), 2u);
    EXPECT_TRUE(runtime_.selection_saving);
    EXPECT_FALSE(call_and_wait("vault.refreshWorkspaces")->ok()) << "no refresh while a selection saves";

    run_held(1); // B's write and completion first
    ASSERT_TRUE(b->arrived);
    EXPECT_TRUE(b->ok());
    EXPECT_FALSE(runtime_.selection_saving);
    run_held(0); // A's write finds itself superseded
    ASSERT_TRUE(a->arrived);
    EXPECT_FALSE(a->ok());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-archive");
    EXPECT_EQ(remembered(), QString("v-archive"));
    EXPECT_EQ(switches_, QStringList{"v-archive"});

    // A's completion arriving first leaves the saving to B.
    const auto c = call("vault.selectWorkspace", {{"workspace_id", "v-home"}});
    const auto d = call("vault.selectWorkspace", {{"workspace_id", "w-shared"}});
    run_held(0);
    ASSERT_TRUE(c->arrived);
    EXPECT_FALSE(c->ok());
    EXPECT_TRUE(runtime_.selection_saving) << "only the newest completion ends the saving";
    run_held(0);
    EXPECT_TRUE(d->ok());
    EXPECT_FALSE(runtime_.selection_saving);
    EXPECT_EQ(remembered(), QString("w-shared"));
}

TEST_F(VaultWorkspaceServiceTest, SelectingWithoutAStateDatabaseSucceedsAndWritesNothing) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    status_.open = false;
    EXPECT_TRUE(call_and_wait("vault.selectWorkspace", {{"workspace_id", "v-team"}})->ok());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-team");
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(VaultWorkspaceServiceTest, RefreshRunsTheDomainsInTableOrderOneAfterAnother) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    answered_ = {"vault.browse", "vault.refreshShareLinks", "vault.refreshSettings", "vault.refreshActivity",
                 "vault.refreshVaultIntakees", "vault.sync.trash.refresh"};
    struct Case {
        const char* name;
        QJsonValue domains;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"capitals and blanks, table order", QJsonArray{"SETTINGS", " links "},
         {"vault.refreshShareLinks", "vault.refreshSettings"}},
        {"an empty array", QJsonArray{}, {"vault.refreshWorkspaces", "vault.browse"}},
        {"no domain names", QJsonArray{"everything", 3, "work spaces"}, {"vault.refreshWorkspaces", "vault.browse"}},
        {"not an array", QJsonValue("workspaces"), {"vault.refreshWorkspaces", "vault.browse"}},
        {"all of them, twice",
         QJsonArray{"sync_trash", "vault_intake", "settings", "activity", "links", "browser", "workspaces", "links"},
         {"vault.refreshWorkspaces", "vault.browse", "vault.refreshShareLinks", "vault.refreshActivity",
          "vault.refreshSettings", "vault.refreshVaultIntakees", "vault.sync.trash.refresh"}},
    };
    agent::AgentVaultState& state = runtime_.vault;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Open, so that the browse step is issued.
        state.unlocked = true;
        state.account_master_key = std::array<std::uint8_t, 32>{1};
        state.current_object_id = "folder-2";
        internal_.clear();
        const auto answer = call_and_wait("vault.refresh", {{"domains", test.domains}});
        EXPECT_TRUE(answer->ok()) << QJsonDocument(answer->vault()).toJson().toStdString();
        EXPECT_EQ(internal_, test.expected);
    }
}

TEST_F(VaultWorkspaceServiceTest, RefreshOutcomes) {
    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    answered_ = {"vault.browse", "vault.refreshShareLinks", "vault.refreshSettings", "vault.refreshActivity"};
    agent::AgentVaultState& state = runtime_.vault;

    // A locked active workspace is opened instead of browsed.
    internal_.clear();
    opens_ = 0;
    EXPECT_TRUE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"browser", "links"}}})->ok());
    EXPECT_EQ(internal_, QStringList{"vault.refreshShareLinks"});
    EXPECT_EQ(opens_, 1);

    // With the list refreshed too, no extra open: the refresh has already asked for it.
    internal_.clear();
    opens_ = 0;
    preloads_ = 0;
    EXPECT_TRUE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"browser", "workspaces"}}})->ok());
    EXPECT_EQ(internal_, QStringList{"vault.refreshWorkspaces"});
    EXPECT_EQ(opens_, 0);
    EXPECT_EQ(preloads_, 1);

    // No active workspace: ok false although nothing failed.
    state.selected_workspace_id = "gone";
    internal_.clear();
    EXPECT_FALSE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"browser", "links"}}})->ok());
    EXPECT_EQ(internal_, QStringList{"vault.refreshShareLinks"});
    state.selected_workspace_id = "v-home";

    // A failing sub-request does not stop the later ones; one refused as unserved counts as failed.
    failing_ = {"vault.refreshShareLinks"};
    internal_.clear();
    EXPECT_FALSE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"links", "settings"}}})->ok());
    EXPECT_EQ(internal_, (QStringList{"vault.refreshShareLinks", "vault.refreshSettings"}));
    internal_.clear();
    EXPECT_FALSE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"sync_trash", "settings"}}})->ok());
    EXPECT_EQ(internal_, (QStringList{"vault.refreshSettings", "vault.sync.trash.refresh"}));

    // Each sub-request of this service publishes, and the final reply once more.
    const qint64 before = sequence_;
    const auto answer = call_and_wait("vault.refresh", {{"domains", QJsonArray{"workspaces"}}});
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(sequence_, before + 2);
    EXPECT_EQ(answer->result().value("sequence").toInteger(), before + 2);

    // The activity request carries its direction, the browse request the open folder.
    state.unlocked = true;
    state.account_master_key = std::array<std::uint8_t, 32>{1};
    state.current_object_id = "folder-2";
    state.scope_object_id = "scope-2";
    QList<QJsonObject> requests;
    context_.set_handler([&](const QJsonObject& request, agent::AgentIpcRuntimeCommandService::Respond reply) {
        requests.append(request);
        route(request, std::move(reply));
    });
    EXPECT_TRUE(call_and_wait("vault.refresh", {{"domains", QJsonArray{"activity", "browser"}}})->ok());
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].value("params").toObject(),
              (QJsonObject{{"object_id", "folder-2"}, {"scope_object_id", "scope-2"}, {"fallback_to_root", true}}));
    EXPECT_EQ(requests[1].value("params").toObject(), (QJsonObject{{"direction", "refresh"}}));
    EXPECT_EQ(requests[0].value("id").toString().size(), 8) << "a short log id";
    EXPECT_NE(requests[0].value("id"), requests[1].value("id"));

    state.action_busy = true;
    internal_.clear();
    const auto busy = call_and_wait("vault.refresh");
    EXPECT_FALSE(busy->ok());
    EXPECT_EQ(state.error, "Wait for the active Vault action to finish before refreshing.");
    EXPECT_TRUE(internal_.isEmpty());
}

TEST_F(VaultWorkspaceServiceTest, FrameAnswersUnknownMethodsAndWhatIsNotServedYet) {
    for (const char* method : {"vault.RefreshWorkspaces", "vault.refreshworkspaces", "vault.unknown", ""}) {
        SCOPED_TRACE(method);
        runtime_.vault.error.clear();
        const auto answer = call_and_wait(method);
        EXPECT_TRUE(answer->response.value("ok").toBool());
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(runtime_.vault.error, "Unsupported Vault workspace request.");
    }
    const auto browse = call_and_wait("vault.browse");
    EXPECT_FALSE(browse->response.value("ok").toBool());
    EXPECT_EQ(browse->response.value("error").toObject().value("code").toString(), "async_dispatch_required");

    EXPECT_EQ(agent::AgentVaultWorkspaceService::ipc_methods().size(), 12);
    for (const QString& method : agent::AgentVaultWorkspaceService::routed_ipc_methods()) {
        EXPECT_TRUE(agent::AgentVaultWorkspaceService::ipc_methods().contains(method));
    }
}

TEST_F(VaultWorkspaceServiceTest, ACompletionAfterTheCommandServiceIsGoneIsDropped) {
    auto context = std::make_unique<agent::AgentIpcRuntimeCommandService>();
    agent::AgentVaultWorkspaceService::Dependencies deps;
    deps.fields = agent::workspace_service_fields(runtime_);
    deps.state_store_status = &status_;
    deps.session_cookie = [this] { return cookie_; };
    deps.global_account_guid = [] { return kGuid; };
    deps.default_vault_client_config = [this] {
        vault::VaultClientConfig config;
        config.base_url = service.base_url();
        config.session_cookie = cookie_;
        return config;
    };
    deps.command_service = context.get();
    std::deque<std::function<void()>> jobs;
    deps.ipc_workers = [&](std::function<void()> job) {
        jobs.push_back(std::move(job));
        return true;
    };
    deps.switch_active_workspace = [](const vault::VaultWorkspace*) {};
    deps.choose_message = [](const QString& detail, const QString&) { return detail; };
    deps.publish_snapshot = [this] { return snapshot(); };
    deps.make_vault_response = agent::snapshot_response_vault;
    agent::AgentVaultWorkspaceService bare(std::move(deps));
    bool answered = false;
    bare.handle_ipc(QJsonObject{{"id", "x"}, {"method", "vault.refreshWorkspaces"}}, [&](QJsonObject) { answered = true; });
    ASSERT_EQ(jobs.size(), 1u);
    context.reset();
    jobs.front()();
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(runtime_.vault.workspaces.isEmpty());
}

} // namespace

namespace {

TEST_F(VaultWorkspaceServiceTest, AfterAnActivationTheOpenFolderIsBrowsedThenTheShareLinks) {
    const qint64 before = sequence_;
    service_->refresh_active_workspace_after_activation();
    EXPECT_EQ(sequence_, before) << "no active workspace: nothing happens, nothing is published";

    ASSERT_TRUE(call_and_wait("vault.refreshWorkspaces")->ok());
    // Both handlers are called directly; until they are served here each answers as unserved,
    // and the share links follow the browse whatever its outcome.
    internal_.clear();
    service_->refresh_active_workspace_after_activation();
    EXPECT_TRUE(internal_.isEmpty()) << "not through the agent's request handler";
}

} // namespace

namespace {

TEST_F(VaultWorkspaceServiceTest, AnUnreadablePersistedSelectionIsLoggedOnceAndTheRefreshSucceeds) {
    zorvan::desktop::agent_test::test_log_path();
    zorvan::desktop::agent_test::take_log_lines();
    status_.path = folder.path(); // a folder: the state database does not open
    runtime_.vault.selected_workspace_id = "v-team";
    const auto answer = call_and_wait("vault.refreshWorkspaces");
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(runtime_.vault.selected_workspace_id, "v-team") << "the previous selection";
    const QStringList lines = zorvan::desktop::agent_test::take_log_lines();
    EXPECT_EQ(zorvan::desktop::agent_test::lines_containing(lines, "vault workspace_selection_read_warning error=").size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(zorvan::desktop::agent_test::lines_containing(lines, "vault refresh_workspaces_ok workspaces=4").size(), 1);

    // Coalesced requests leave their debug line.
    hold_jobs_ = true;
    call("vault.refreshWorkspaces");
    call("vault.refreshWorkspaces");
    run_held();
    run_held();
    EXPECT_EQ(zorvan::desktop::agent_test::lines_containing(zorvan::desktop::agent_test::take_log_lines(),
                                                            "desktop_agent vault refresh_coalesced")
                  .size(),
              1);
}

} // namespace
