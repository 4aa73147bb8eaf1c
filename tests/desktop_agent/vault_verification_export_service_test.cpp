// The verification export service with an injected eligibility and export: its request checks, the state
// it reflects, cancel, the watchdog over the context, a refused job and the wiping of key copies.

#include "desktop_agent/vault/vault_verification_export_service.h"

#include "desktop_agent/vault/vault_workspace_context_service.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <atomic>
#include <mutex>
#include <optional>
#include <semaphore>

namespace zorvan::desktop::agent_detail {
namespace {

using test_support::wait_until;

constexpr int kWaitMs = 20000;
const QString kNotEligible =
    "Unlock and select one eligible current V1 file before starting a verification export.";

class VaultVerificationExportServiceTest : public ::testing::Test {
protected:
    VaultVerificationExportServiceTest()
    {
        vault::VaultWorkspace workspace;
        workspace.workspace_id = "w1";
        workspace.vault_id = "v1";
        workspace.authorization_generation = "4";
        state.workspaces = {workspace};
        state.selected_workspace_id = "w1";
        vault::VaultEntry entry;
        entry.object_id = "f1";
        entry.version = 3;
        entry.plain_byte_size = 4096;
        state.browser.entries = {entry};
        state.unlocked = true;
        state.account_master_key = std::array<std::uint8_t, 32>{};
        state.account_master_key->fill(0x5a);
        state.active_vault_intake_keys.private_key.assign(32, 0x11);
        state.active_vault_intake_keys.public_key.assign(32, 0x22);
        pool.setMaxThreadCount(1);
    }

    ~VaultVerificationExportServiceTest() override
    {
        service.reset();
        release.release(8);
        pool.waitForDone();
    }

    void make(bool queue_jobs = true)
    {
        AgentVaultVerificationExportService::Dependencies deps;
        deps.state = &state;
        deps.vault_generation = &generation;
        deps.ensure_session_cookie = [] { return true; };
        deps.global_account_guid = [this] { return account; };
        deps.vault_client_config_for = [](const vault::VaultWorkspace&) { return vault::VaultClientConfig{}; };
        deps.context_service = &context_service;
        deps.command_service = &command_service;
        deps.ipc_workers = [this, queue_jobs](std::function<void()> job) {
            if (!queue_jobs) return false;
            pool.start(std::move(job));
            return true;
        };
        deps.publish_snapshot = [this] {
            ++publications;
            return QJsonObject{{"vault", QJsonObject{{"verification_export", state.verification_export},
                                                     {"error", state.error}}}};
        };
        deps.eligible = [](const vault::VaultWorkspace&, const vault::VaultEntry&) { return true; };
        // The export reports one progress step, then waits for the test (or its cancellation) to finish.
        deps.run_export = [this](vault::VaultVerificationExportInput input, const vault::VaultExportCancelled& cancelled,
                                 const vault::VaultExportProgressCallback& progress) {
            {
                std::lock_guard lock(mutex);
                seen_scope = input.workspace.scope_object_id;
                seen_key_first = input.key[0];
            }
            progress({"exporting", 1024, 4096});
            while (!cancelled() && !release.try_acquire_for(std::chrono::milliseconds(5))) {
            }
            vault::VaultVerificationExportResult result;
            result.completed = !cancelled();
            result.stage = cancelled() ? "cancelled" : "complete";
            result.error = cancelled() ? "Verification export was cancelled." : "";
            result.package_path = cancelled() ? "" : "/tmp/out/f1.zvr";
            return result;
        };
        deps.on_wiped = [this](const vault::Bytes32& key, const QByteArray& intake) {
            std::lock_guard lock(mutex);
            ++wipes;
            const bool zero = std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }) &&
                              std::all_of(intake.begin(), intake.end(), [](char b) { return b == 0; });
            all_wiped = all_wiped && zero;
        };
        service.emplace(std::move(deps));
    }

    QJsonObject call(const QString& method, const QJsonObject& params = {})
    {
        std::optional<QJsonObject> answer;
        service->handle_ipc(ipc::make_request("r", method, params), [&answer](QJsonObject reply) { answer = reply; });
        EXPECT_TRUE(answer.has_value()) << "answered before returning";
        return answer ? ipc::parse_response(*answer).result : QJsonObject();
    }

    QJsonObject start(const QJsonObject& params = {{"object_id", "f1"}, {"object_version", 3}, {"directory", "/tmp/out"}})
    {
        return call("vault.exportForVerification", params);
    }

    QString stage() const { return state.verification_export.value("stage").toString(); }

    AgentVaultState state;
    std::uint64_t generation = 7;
    QString account = "acct-1";
    AgentVaultWorkspaceContextService context_service{state, [] { return true; }};
    QObject command_service;
    QThreadPool pool;
    std::counting_semaphore<8> release{0};
    std::optional<AgentVaultVerificationExportService> service;
    int publications = 0;
    std::mutex mutex;
    QString seen_scope = "unset";
    std::uint8_t seen_key_first = 0;
    int wipes = 0;
    bool all_wiped = true;
};

TEST_F(VaultVerificationExportServiceTest, RequestsAreCheckedBeforeAnyExport)
{
    make();
    const std::vector<std::pair<const char*, QJsonObject>> invalid = {
        {"a fourth key", {{"object_id", "f1"}, {"object_version", 3}, {"directory", "/d"}, {"x", 1}}},
        {"version as text", {{"object_id", "f1"}, {"object_version", "3"}, {"directory", "/d"}}},
        {"version 0", {{"object_id", "f1"}, {"object_version", 0}, {"directory", "/d"}}},
        {"version 2.5", {{"object_id", "f1"}, {"object_version", 2.5}, {"directory", "/d"}}},
        {"directory missing", {{"object_id", "f1"}, {"object_version", 3}, {"folder", "/d"}}},
    };
    for (const auto& [label, params] : invalid) {
        SCOPED_TRACE(label);
        const QJsonObject result = start(params);
        EXPECT_FALSE(result.value("ok").toBool());
        EXPECT_EQ(state.error, "Verification export request is invalid.");
    }
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"another version", [this] { state.browser.entries[0].version = 4; }},
        {"not in the open folder", [this] { state.browser.entries[0].object_id = "other"; }},
        {"locked", [this] { state.unlocked = false; }},
        {"no Vault key", [this] { state.account_master_key.reset(); }},
        {"no active workspace", [this] { state.selected_workspace_id = "gone"; }},
    };
    for (const auto& [label, change] : refused) {
        SCOPED_TRACE(label);
        const AgentVaultState saved = state;
        change();
        EXPECT_FALSE(start().value("ok").toBool());
        EXPECT_EQ(state.error, kNotEligible);
        state = saved;
    }
    EXPECT_TRUE(state.verification_export.isEmpty());
    EXPECT_EQ(pool.activeThreadCount(), 0);

    // Cancel with nothing running answers ok and changes nothing.
    EXPECT_TRUE(call("vault.cancelVerificationExport").value("ok").toBool());
    EXPECT_TRUE(state.verification_export.isEmpty());
}

TEST_F(VaultVerificationExportServiceTest, AnAcceptedExportReportsProgressAndItsResult)
{
    state.scope_object_id = "scope-9";
    make();
    const QJsonObject accepted = start();
    EXPECT_TRUE(accepted.value("ok").toBool());
    const QString operation = state.verification_export.value("operation_id").toString();
    EXPECT_EQ(operation.size(), 36);
    EXPECT_TRUE(state.verification_export.value("active").toBool());
    EXPECT_EQ(state.verification_export.value("bytes_total").toInteger(), 4096);
    EXPECT_TRUE(state.verification_export_cancel != nullptr);

    ASSERT_TRUE(wait_until([&] { return stage() == "exporting"; }, kWaitMs));
    EXPECT_EQ(state.verification_export.value("bytes_done").toInteger(), 1024);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen_scope, "scope-9") << "the export sees the current browse scope";
        EXPECT_EQ(seen_key_first, 0x5a);
    }

    // A second start while one runs is refused and leaves the first alone.
    EXPECT_FALSE(start().value("ok").toBool());
    EXPECT_EQ(state.error, kNotEligible);
    EXPECT_EQ(state.verification_export.value("operation_id").toString(), operation);

    release.release();
    ASSERT_TRUE(wait_until([&] { return !state.verification_export.value("active").toBool(true); }, kWaitMs));
    const QJsonObject done = state.verification_export;
    EXPECT_EQ(done.value("operation_id").toString(), operation);
    EXPECT_TRUE(done.value("ok").toBool());
    EXPECT_TRUE(done.value("completed").toBool());
    EXPECT_EQ(done.value("package_path").toString(), "/tmp/out/f1.zvr");
    EXPECT_EQ(state.verification_export_cancel, nullptr);
    pool.waitForDone();
    std::lock_guard lock(mutex);
    EXPECT_GE(wipes, 2) << "the request's copy in the handler and in the job";
    EXPECT_TRUE(all_wiped);
}

TEST_F(VaultVerificationExportServiceTest, CancelAndTheWatchdogStopTheExportAndLaterReportsAreDropped)
{
    make();
    ASSERT_TRUE(start().value("ok").toBool());
    ASSERT_TRUE(wait_until([&] { return stage() == "exporting"; }, kWaitMs));
    EXPECT_TRUE(call("vault.cancelVerificationExport").value("ok").toBool());
    EXPECT_EQ(stage(), "cancelling");
    ASSERT_TRUE(wait_until([&] { return !state.verification_export.value("active").toBool(true); }, kWaitMs));
    EXPECT_FALSE(state.verification_export.value("ok").toBool());
    EXPECT_EQ(state.verification_export.value("stage").toString(), "cancelled");

    // Each change of the context the export started in makes the watchdog stop it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"locked", [this] { state.unlocked = false; }},
        {"another workspace", [this] { state.selected_workspace_id = "w2"; }},
        {"another scope", [this] { state.scope_object_id = "elsewhere"; }},
        {"a Vault reset", [this] { ++generation; }},
        {"a new authorization generation", [this] { state.workspaces[0].authorization_generation = "5"; }},
        {"another account", [this] { account = "acct-2"; }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        const AgentVaultState saved = state;
        const std::uint64_t saved_generation = generation;
        const QString saved_account = account;
        ASSERT_TRUE(start().value("ok").toBool());
        ASSERT_TRUE(wait_until([&] { return stage() == "exporting"; }, kWaitMs));
        change();
        ASSERT_TRUE(wait_until([&] { return state.verification_export_cancel == nullptr; }, kWaitMs));
        if (account == saved_account) {
            EXPECT_EQ(state.verification_export.value("stage").toString(), "cancelled");
        } else {
            // With another account signed in, the old account's result is not written.
            EXPECT_EQ(state.verification_export.value("stage").toString(), "exporting");
        }
        state = saved;
        generation = saved_generation;
        account = saved_account;
    }
}

TEST_F(VaultVerificationExportServiceTest, ARefusedJobEmptiesTheExportAndSaysWhy)
{
    make(false);
    EXPECT_FALSE(start().value("ok").toBool());
    EXPECT_EQ(state.error, "Verification export worker is unavailable.");
    EXPECT_TRUE(state.verification_export.isEmpty());
    EXPECT_EQ(state.verification_export_cancel, nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(wipes, 1);
    EXPECT_TRUE(all_wiped);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
