#include "desktop_agent/updates/release_calls.h"

namespace zorvan::desktop::agent_detail {

UpdateReleaseCalls make_desktop_update_release_calls(DesktopUpdateLauncher* launcher) {
    UpdateReleaseCalls calls;
    calls.check_latest_release = [](const DesktopUpdateClientConfig& config, const DesktopBuildMetadata& build,
                                    const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        return client.check_latest_release(build, proceed);
    };
    calls.request_download_ticket = [](const DesktopUpdateClientConfig& config, const DesktopBuildMetadata& build,
                                       const DesktopUpdateAsset& asset, const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        return client.request_download_ticket(build, asset.asset_id, proceed);
    };
    calls.download_and_stage = [](const DesktopUpdateClientConfig& config, const DesktopUpdateDownloadTicket& ticket,
                                  const UpdateProgressCallback& progress, const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        return client.download_and_stage(ticket, progress, proceed);
    };
    calls.launch_package_manager_update = [launcher](const DesktopUpdateClientConfig& config,
                                                     const DesktopBuildMetadata& build) {
        DesktopUpdateClient client(config);
        return client.launch_package_manager_update(build, launcher);
    };
    calls.supports_updates = &supports_update_checks;
    calls.package_manager_update_info = &update_install_instructions;
    calls.update_component_code = &update_component_code;
    calls.select_installable_update_asset = [](const QList<DesktopUpdateAsset>& assets) {
        DesktopUpdateCheckResult result;
        result.assets = assets;
        return select_primary_update_asset(result);
    };
    return calls;
}

} // namespace zorvan::desktop::agent_detail
