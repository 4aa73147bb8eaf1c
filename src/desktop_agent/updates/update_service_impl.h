#pragma once

// State shared by the two halves of the update service (checks and downloads; installation).

#include "desktop_agent/updates/update_service.h"

#include <QList>
#include <QPointer>

class QThread;

namespace zorvan::desktop::agent_detail {

struct AgentUpdateService::Impl : std::enable_shared_from_this<AgentUpdateService::Impl> {
    DesktopBuildMetadata build;
    UpdateReleaseCalls release;
    AgentUpdateState state;
    AgentUpdateServiceCallbacks callbacks;

    std::optional<DesktopUpdateAsset> latest_asset;
    std::int64_t latest_version_code = 0;

    std::int64_t staged_version_code = 0;
    QString staged_latest_version;
    QString staged_sha256;
    std::optional<DesktopUpdateAsset> staged_asset;

    std::uint64_t work_generation = 0;
    std::uint64_t timer_generation = 0;
    std::uint64_t install_generation = 0;
    // What the status said before a check replaced it with "Checking for updates".
    QString status_before_check;
    bool requirement_restored = false;
    bool install_requested = false;
    std::shared_ptr<void> helper_process;
    QList<QThread*> workers;
    std::shared_ptr<int> liveness = std::make_shared<int>(0);

    bool stopping() const { return !callbacks.stop_requested || callbacks.stop_requested->load(); }
    void publish() const {
        if (callbacks.publish_state) {
            callbacks.publish_state();
        }
    }

    void schedule_check(int delay_ms);
    bool check(bool user_initiated);
    void apply_check_result(const DesktopUpdateCheckResult& result, bool user_initiated, std::uint64_t generation);
    bool start_download();
    void apply_download_result(const DesktopUpdateDownloadTicket& ticket, const DesktopUpdateDownloadResult& staged,
                               const DesktopUpdateAsset& asset, std::int64_t version_code, const QString& version,
                               std::uint64_t generation);
    void run_worker(QThread* thread);
    void stop_worker();
    void clear_staged_update();
    void remember_mandatory_requirement(const DesktopUpdateCheckResult& result);
    void clear_mandatory_requirement();
    void restore_mandatory_requirement();
    UpdateContinuePredicate may_proceed() const;

    bool install();
    bool install_with_package_manager();
    bool dismiss();
    void advance_windows_install();
    void stop_windows_install(const QString& message);
    void schedule_install_tick();
};

} // namespace zorvan::desktop::agent_detail
