#pragma once

// The release-service calls of the update service and the parts of their results it reads. The
// composition root binds them to the release client; until that binding exists they are the only way
// in, and tests bind their own.

#include "desktop_client/desktop_build_metadata.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zorvan::desktop::agent_detail {

struct UpdateReleaseConfig {
    QString base_url;
    int request_timeout_ms = 0;
    int download_timeout_ms = 0;
};

struct UpdateReleaseAsset {
    QString asset_id;
    QString asset_role;
    QString filename;
    std::int64_t byte_size = 0;
    QString sha256;
};

struct UpdateCheckOutcome {
    bool ok = false;
    int http_status = 0;
    QString error_code_name = QStringLiteral("none");
    QString message;
    bool update_available = false;
    bool mandatory = false;
    QString latest_version;
    std::int64_t latest_version_code = 0;
    QString release_notes_url;
    QList<UpdateReleaseAsset> assets;
};

struct UpdateTicketOutcome {
    bool ok = false;
    int http_status = 0;
    QString error_code_name = QStringLiteral("none");
    QString message;
    QString download_url;
    QString expected_sha256;
    std::int64_t byte_size = 0;
    QString filename;
};

struct UpdateStagingOutcome {
    bool ok = false;
    QString error_code_name = QStringLiteral("none");
    QString message;
    QString path;
    QString filename;
    QString sha256;
    std::int64_t byte_size = 0;
};

struct UpdateLaunchOutcome {
    bool ok = false;
    QString error_code_name = QStringLiteral("none");
    QString message;
};

struct UpdateInstallInfo {
    QString install_method = QStringLiteral("none");
    QString package_manager;
    QString upgrade_command;
    QString setup_command;
    bool can_launch_package_manager = false;
};

using UpdateContinuePredicate = std::function<bool()>;
using UpdateProgressReport = std::function<void(std::int64_t received, std::int64_t total)>;

// Blocking calls run on the update worker threads; the others are pure and run anywhere.
struct UpdateReleaseCalls {
    std::function<UpdateCheckOutcome(const UpdateReleaseConfig&, const DesktopBuildMetadata&,
                                     const UpdateContinuePredicate&)>
        check_latest_release;
    std::function<UpdateTicketOutcome(const UpdateReleaseConfig&, const DesktopBuildMetadata&,
                                      const UpdateReleaseAsset&, const UpdateContinuePredicate&)>
        request_download_ticket;
    std::function<UpdateStagingOutcome(const UpdateReleaseConfig&, const UpdateTicketOutcome&,
                                       const UpdateProgressReport&, const UpdateContinuePredicate&)>
        download_and_stage;
    std::function<UpdateLaunchOutcome(const UpdateReleaseConfig&, const DesktopBuildMetadata&)>
        launch_package_manager_update;
    std::function<bool(const DesktopBuildMetadata&)> supports_updates;
    std::function<UpdateInstallInfo(const DesktopBuildMetadata&)> package_manager_update_info;
    std::function<QString(const DesktopBuildMetadata&)> update_component_code;
    std::function<std::optional<UpdateReleaseAsset>(const QList<UpdateReleaseAsset>&)> select_installable_update_asset;
};

} // namespace zorvan::desktop::agent_detail
