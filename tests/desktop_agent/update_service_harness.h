#pragma once

// A scripted stand-in for the release calls and one update service with its callbacks over a real
// state database, driven on the test's thread.

#include "desktop_agent/updates/update_service.h"

#include "agent_test_log.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/qt_test_printers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <deque>
#include <mutex>

namespace zorvan::desktop::agent_detail::update_test {

using zorvan::test_support::spin_for;
using zorvan::test_support::wait_until;

// How long the update tests wait for the service's worker to report back.
inline constexpr int kUpdateWaitMs = 10000;

inline DesktopUpdateAsset update_asset(const QString& id, const QString& role, const QString& filename,
                                       std::int64_t byte_size, const QString& sha256) {
    DesktopUpdateAsset asset;
    asset.asset_id = id;
    asset.asset_role = role;
    asset.filename = filename;
    asset.byte_size = byte_size;
    asset.sha256 = sha256;
    return asset;
}

inline DesktopUpdateAsset primary_asset(const QString& id = "asset-1") {
    return update_asset(id, "primary", "Zorvanta-2.4.0.msi", 300, "5f" + QString(62, u'0'));
}

inline DesktopUpdateDownloadTicket download_ticket(bool ok, int http_status, DesktopUpdateErrorCode error,
                                                   const QString& message, const QString& download_url,
                                                   const QString& sha256, std::int64_t byte_size,
                                                   const QString& filename) {
    DesktopUpdateDownloadTicket ticket;
    ticket.ok = ok;
    ticket.http_status = http_status;
    ticket.error = error;
    ticket.message = message;
    ticket.download_url = QUrl(download_url);
    ticket.sha256 = sha256;
    ticket.byte_size = byte_size;
    ticket.filename = filename;
    return ticket;
}

inline DesktopUpdateCheckResult release(const QString& version, std::int64_t code, bool mandatory,
                                        QList<DesktopUpdateAsset> assets = {primary_asset()}) {
    DesktopUpdateCheckResult outcome;
    outcome.ok = true;
    outcome.http_status = 200;
    outcome.update_available = true;
    outcome.mandatory = mandatory;
    outcome.latest_version = version;
    outcome.latest_version_code = code;
    outcome.release_notes_url = "https://zorvanta.example/notes/" + version;
    outcome.assets = std::move(assets);
    return outcome;
}

inline DesktopUpdateCheckResult up_to_date() {
    DesktopUpdateCheckResult outcome;
    outcome.ok = true;
    outcome.http_status = 200;
    outcome.latest_version = "2.3.4";
    outcome.latest_version_code = 404;
    return outcome;
}

inline DesktopUpdateCheckResult check_failure(const QString& message) {
    DesktopUpdateCheckResult outcome;
    outcome.http_status = 503;
    outcome.error = DesktopUpdateErrorCode::server_error;
    outcome.message = message;
    return outcome;
}

// The release calls as the tests script them. Calls block while `hold` is set (the worker still asks
// its continue predicate, as the release client does) and record what they were given.
struct ScriptedRelease {
    std::mutex mutex;
    std::deque<DesktopUpdateCheckResult> checks;
    DesktopUpdateDownloadTicket ticket;
    DesktopUpdateDownloadResult staging;
    DesktopUpdateLaunchResult launch;
    QList<std::pair<std::int64_t, std::int64_t>> progress;
    std::atomic_bool hold{false};
    std::atomic_int check_calls{0};
    std::atomic_int ticket_calls{0};
    std::atomic_int launch_calls{0};
    std::atomic_bool gave_up{false};

    bool wait_released(const UpdateContinuePredicate& proceed) {
        while (hold.load()) {
            if (!proceed()) {
                gave_up = true;
                return false;
            }
            QThread::msleep(1);
        }
        return proceed();
    }

    UpdateReleaseCalls calls() {
        UpdateReleaseCalls calls;
        calls.check_latest_release = [this](const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                            const UpdateContinuePredicate& proceed) {
            ++check_calls;
            if (!wait_released(proceed)) {
                return check_failure("Update work was cancelled.");
            }
            std::lock_guard lock(mutex);
            if (checks.empty()) {
                return up_to_date();
            }
            DesktopUpdateCheckResult next = checks.front();
            checks.pop_front();
            return next;
        };
        calls.request_download_ticket = [this](const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                               const DesktopUpdateAsset&, const UpdateContinuePredicate& proceed) {
            ++ticket_calls;
            if (!wait_released(proceed)) {
                return DesktopUpdateDownloadTicket{};
            }
            std::lock_guard lock(mutex);
            return ticket;
        };
        calls.download_and_stage = [this](const DesktopUpdateClientConfig&, const DesktopUpdateDownloadTicket&,
                                          const UpdateProgressCallback& report, const UpdateContinuePredicate&) {
            std::lock_guard lock(mutex);
            for (const auto& [received, total] : progress) {
                report(received, total);
            }
            return staging;
        };
        calls.launch_package_manager_update = [this](const DesktopUpdateClientConfig&, const DesktopBuildMetadata&) {
            ++launch_calls;
            std::lock_guard lock(mutex);
            return launch;
        };
        calls.supports_updates = [](const DesktopBuildMetadata& build) {
            return build.update_mode == "self_hosted" || build.update_mode == "package_manager";
        };
        calls.package_manager_update_info = [](const DesktopBuildMetadata& build) {
            DesktopUpdateInstallInstructions info;
            if (build.update_mode == "package_manager") {
                info.mode = "package_manager";
                info.manager = "apt";
                info.helper_available = true;
            } else if (build.update_mode == "self_hosted") {
                info.mode = "self_hosted";
            } else {
                info.mode = "none";
            }
            return info;
        };
        calls.update_component_code = [](const DesktopBuildMetadata& build) {
            return build.platform == "windows" ? QString("ZV_DESKTOP_WIN") : QString("ZV_DESKTOP_DEB");
        };
        calls.select_installable_update_asset =
            [](const QList<DesktopUpdateAsset>& assets) -> std::optional<DesktopUpdateAsset> {
            for (const DesktopUpdateAsset& asset : assets) {
                if (asset.asset_role == "primary") {
                    return asset;
                }
            }
            return assets.size() == 1 ? std::optional(assets.first()) : std::nullopt;
        };
        return calls;
    }
};

// One service with its callbacks over a real state database, on the test's thread.
struct UpdateHarness {
    QTemporaryDir dir;
    bool database_open = true;
    std::unique_ptr<SqliteDesktopStateStore> store;
    ScriptedRelease release;
    QObject context;
    std::shared_ptr<std::atomic_bool> stop = std::make_shared<std::atomic_bool>(false);
    std::atomic_bool background_allowed{true};
    bool idle = true;
    int publications = 0;
    QList<std::pair<std::int64_t, std::int64_t>> progress_seen;
    std::vector<bool> gate_changes;
    std::vector<bool> in_progress_changes;
    int saves = 0;
    int clears = 0;
    std::unique_ptr<AgentUpdateService> service;
    DesktopBuildMetadata build;
    // The release client's calls in place of the scripted ones, when set.
    std::optional<UpdateReleaseCalls> real_calls;

    explicit UpdateHarness(const DesktopBuildMetadata& record = windows_desktop_build_metadata()) : build(record) {
        agent_test::test_log_path();
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath("state.sqlite"));
        QString error;
        if (!store->open(&error)) {
            ADD_FAILURE() << error.toStdString();
        }
    }

    MandatoryRequirementStoreAccess access() const {
        const QString component = build.platform == "windows" ? "ZV_DESKTOP_WIN" : "ZV_DESKTOP_DEB";
        return {&database_open, store.get(), mandatory_requirement_setting_key(component, build.distribution_channel)};
    }

    AgentUpdateServiceCallbacks callbacks() {
        const MandatoryRequirementCallbacks stored = make_mandatory_requirement_callbacks(access());
        AgentUpdateServiceCallbacks callbacks;
        callbacks.context = &context;
        callbacks.client_config = [] { return DesktopUpdateClientConfig{}; };
        callbacks.background_work_allowed = [this] { return background_allowed.load(); };
        callbacks.stop_requested = stop;
        callbacks.publish_state = [this] { ++publications; };
        callbacks.publish_progress = [this] {
            progress_seen.append({service->state().bytes_received, service->state().bytes_total});
        };
        callbacks.load_requirement = stored.load;
        callbacks.save_requirement = [this, save = stored.save](const AgentMandatoryUpdateRequirement& r) {
            ++saves;
            return save(r);
        };
        callbacks.clear_requirement = [this, clear = stored.clear] {
            ++clears;
            return clear();
        };
        callbacks.mandatory_gate_changed = [this](bool on) { gate_changes.push_back(on); };
        callbacks.check_interval_ms = 3600000;
        callbacks.transfers_idle = [this] { return idle; };
        callbacks.profile_id = "default";
        callbacks.config_path = "/etc/zorvanta/agent.json";
        callbacks.update_in_progress_changed = [this](bool on) { in_progress_changes.push_back(on); };
        return callbacks;
    }

    // Starts the service and lets its start-up check finish.
    void start(AgentUpdateServiceCallbacks with) {
        service = std::make_unique<AgentUpdateService>(build, real_calls ? *real_calls : release.calls());
        service->start(std::move(with));
        // The start-up check publishes when it starts and when its result is in.
        ASSERT_TRUE(wait_until([&] { return publications >= 2 && !service->state().checking; }, kUpdateWaitMs));
    }
    void start() { start(callbacks()); }

    void run_check(bool user_initiated) {
        ASSERT_TRUE(service->check(user_initiated));
        ASSERT_TRUE(wait_until([&] { return !service->state().checking; }, kUpdateWaitMs));
    }

    std::optional<AgentMandatoryUpdateRequirement> stored() { return load_mandatory_requirement(access()); }

    ~UpdateHarness() {
        release.hold = false;
        service.reset();
        // Finished workers are deleted through queued calls on the context.
        zorvan::test_support::drain_events();
    }
};

inline DesktopBuildMetadata manual_build() {
    return make_desktop_build_metadata("2.3.4", 404, "windows", "x86_64", "msi", "stable", "manual", "");
}

} // namespace zorvan::desktop::agent_detail::update_test
