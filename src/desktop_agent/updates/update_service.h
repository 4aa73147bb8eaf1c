#pragma once

// The agent's one update state: release checks on a timer and on request, download and staging of the
// published package on worker threads, the mandatory update requirement across restarts, and the
// installation (system package manager or the update helper hand-off).

#include "desktop_agent/updates/mandatory_requirement.h"
#include "desktop_agent/updates/release_calls.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/updates/windows_update_handoff.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QCoreApplication;
class QJsonObject;
class QObject;

namespace zorvan::desktop::agent_detail {

struct AgentUpdateState {
    bool supported = false;
    bool checking = false;
    bool downloading = false;
    bool available = false;
    bool mandatory = false;
    bool hard_gate_active = false;
    std::int64_t required_version_code = 0;
    bool ready_to_install = false;
    bool can_launch_package_manager = false;
    bool windows_msi_install = false;
    bool waiting_for_idle = false;
    bool installing = false;
    std::int64_t bytes_received = 0;
    std::int64_t bytes_total = 0;
    QString latest_version;
    QString release_notes_url;
    QString status_text;
    QString error;
    QString staged_file_path;
    QString staged_filename;
    QString install_method;
    QString package_manager;
    QString upgrade_command;
    QString setup_command;
};

using UpdateHandoffLauncher =
    std::function<std::shared_ptr<void>(const WindowsUpdateHandoffRequest& request, QString* error)>;

struct AgentUpdateServiceCallbacks {
    QObject* context = nullptr;
    QCoreApplication* application = nullptr;
    std::function<DesktopUpdateClientConfig()> client_config;
    std::function<bool()> background_work_allowed;
    std::shared_ptr<std::atomic_bool> stop_requested;
    std::function<void()> publish_state;
    std::function<void()> publish_progress;
    std::function<std::optional<AgentMandatoryUpdateRequirement>()> load_requirement;
    std::function<bool(const AgentMandatoryUpdateRequirement&)> save_requirement;
    std::function<bool()> clear_requirement;
    std::function<void(bool)> mandatory_gate_changed;
    std::int32_t check_interval_ms = 900000;
    std::function<bool()> transfers_idle;
    QString profile_id;
    QString config_path;
    UpdateHandoffLauncher launch_handoff;
    std::function<void(bool)> update_in_progress_changed;
};

// Lives on the agent's runtime thread: every call, timer and state change runs there.
class AgentUpdateService {
public:
    AgentUpdateService(const DesktopBuildMetadata& build, UpdateReleaseCalls release);
    ~AgentUpdateService();
    AgentUpdateService(const AgentUpdateService&) = delete;
    AgentUpdateService& operator=(const AgentUpdateService&) = delete;

    void start(AgentUpdateServiceCallbacks callbacks);
    bool check(bool user_initiated);
    bool download();
    bool install();
    bool dismiss();
    void mark_installer_started();
    void advance_windows_install();
    void stop_windows_install(const QString& message);
    const AgentUpdateState& state() const;
    void stop_worker();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// `updates.check` reads `user_initiated`: true when absent or not a boolean.
bool update_check_user_initiated(const QJsonObject& params);

// "Selected file" for an empty path, else its last component, "\" counted as a separator too.
QString staged_file_log_name(const QString& path);

QString message_or_default(const QString& message, const QString& fallback);
bool same_update_asset(const DesktopUpdateAsset& a, const DesktopUpdateAsset& b);

} // namespace zorvan::desktop::agent_detail
