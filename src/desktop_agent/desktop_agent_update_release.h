#pragma once

// The release-service calls of the update service and the parts of their results it reads:
// make_desktop_update_release_calls binds them to the release client, tests may script their own.

#include "desktop_client/desktop_build_metadata.h"
#include "desktop_client/desktop_update_client.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zorvan::desktop::agent_detail {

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
    // The release client's own ticket, which its download takes back.
    DesktopUpdateDownloadTicket ticket;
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

using UpdateProgressReport = UpdateProgressCallback;

// Blocking calls run on the update worker threads; the others are pure and run anywhere.
struct UpdateReleaseCalls {
    std::function<UpdateCheckOutcome(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                     const UpdateContinuePredicate&)>
        check_latest_release;
    std::function<UpdateTicketOutcome(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                      const UpdateReleaseAsset&, const UpdateContinuePredicate&)>
        request_download_ticket;
    std::function<UpdateStagingOutcome(const DesktopUpdateClientConfig&, const UpdateTicketOutcome&,
                                       const UpdateProgressReport&, const UpdateContinuePredicate&)>
        download_and_stage;
    std::function<UpdateLaunchOutcome(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&)>
        launch_package_manager_update;
    std::function<bool(const DesktopBuildMetadata&)> supports_updates;
    std::function<UpdateInstallInfo(const DesktopBuildMetadata&)> package_manager_update_info;
    std::function<QString(const DesktopBuildMetadata&)> update_component_code;
    std::function<std::optional<UpdateReleaseAsset>(const QList<UpdateReleaseAsset>&)> select_installable_update_asset;
};

// The release client's calls, each on a DesktopUpdateClient made for it on the calling thread. The
// package manager is started through `launcher`, or the client's own launcher when none is given.
UpdateReleaseCalls make_desktop_update_release_calls(DesktopUpdateLauncher* launcher = nullptr);

} // namespace zorvan::desktop::agent_detail
