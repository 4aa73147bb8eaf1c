#pragma once

// The release-service calls of the update service, returning the release client's own records:
// make_desktop_update_release_calls binds them to the release client, tests may script their own.

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_client/updates/desktop_update_launcher.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zorvan::desktop::agent_detail {

// Blocking calls run on the update worker threads; the others are pure and run anywhere.
struct UpdateReleaseCalls {
    std::function<DesktopUpdateCheckResult(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                           const UpdateContinuePredicate&)>
        check_latest_release;
    std::function<DesktopUpdateDownloadTicket(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&,
                                              const DesktopUpdateAsset&, const UpdateContinuePredicate&)>
        request_download_ticket;
    std::function<DesktopUpdateDownloadResult(const DesktopUpdateClientConfig&, const DesktopUpdateDownloadTicket&,
                                              const UpdateProgressCallback&, const UpdateContinuePredicate&)>
        download_and_stage;
    std::function<DesktopUpdateLaunchResult(const DesktopUpdateClientConfig&, const DesktopBuildMetadata&)>
        launch_package_manager_update;
    std::function<bool(const DesktopBuildMetadata&)> supports_updates;
    std::function<DesktopUpdateInstallInstructions(const DesktopBuildMetadata&)> package_manager_update_info;
    std::function<QString(const DesktopBuildMetadata&)> update_component_code;
    std::function<std::optional<DesktopUpdateAsset>(const QList<DesktopUpdateAsset>&)> select_installable_update_asset;
};

// The release client's calls, each on a DesktopUpdateClient made for it on the calling thread. The
// package manager is started through `launcher`, or the client's own launcher when none is given.
UpdateReleaseCalls make_desktop_update_release_calls(DesktopUpdateLauncher* launcher = nullptr);

} // namespace zorvan::desktop::agent_detail
