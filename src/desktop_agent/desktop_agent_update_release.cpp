#include "desktop_agent/desktop_agent_update_release.h"

#include "desktop_client/desktop_update_launcher.h"

namespace zorvan::desktop::agent_detail {
namespace {

UpdateReleaseAsset from_client(const DesktopUpdateAsset& asset)
{
    return {asset.asset_id, asset.asset_role, asset.filename, asset.byte_size, asset.sha256};
}

DesktopUpdateAsset to_client(const UpdateReleaseAsset& asset)
{
    DesktopUpdateAsset client;
    client.asset_id = asset.asset_id;
    client.asset_role = asset.asset_role;
    client.filename = asset.filename;
    client.byte_size = asset.byte_size;
    client.sha256 = asset.sha256;
    return client;
}

} // namespace

UpdateReleaseCalls make_desktop_update_release_calls(DesktopUpdateLauncher* launcher)
{
    UpdateReleaseCalls calls;
    calls.check_latest_release = [](const DesktopUpdateClientConfig& config, const DesktopBuildMetadata& build,
                                    const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        const DesktopUpdateCheckResult result = client.check_latest_release(build, proceed);
        UpdateCheckOutcome outcome;
        outcome.ok = result.ok;
        outcome.http_status = result.http_status;
        outcome.error_code_name = update_error_code_name(result.error);
        outcome.message = result.message;
        outcome.update_available = result.update_available;
        outcome.mandatory = result.mandatory;
        outcome.latest_version = result.latest_version;
        outcome.latest_version_code = result.latest_version_code;
        outcome.release_notes_url = result.release_notes_url;
        for (const DesktopUpdateAsset& asset : result.assets) {
            outcome.assets.append(from_client(asset));
        }
        return outcome;
    };
    calls.request_download_ticket = [](const DesktopUpdateClientConfig& config, const DesktopBuildMetadata& build,
                                       const UpdateReleaseAsset& asset, const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        UpdateTicketOutcome outcome;
        outcome.ticket = client.request_download_ticket(build, asset.asset_id, proceed);
        outcome.ok = outcome.ticket.ok;
        outcome.http_status = outcome.ticket.http_status;
        outcome.error_code_name = update_error_code_name(outcome.ticket.error);
        outcome.message = outcome.ticket.message;
        outcome.download_url = outcome.ticket.download_url.toString();
        outcome.expected_sha256 = outcome.ticket.sha256;
        outcome.byte_size = outcome.ticket.byte_size;
        outcome.filename = outcome.ticket.filename;
        return outcome;
    };
    calls.download_and_stage = [](const DesktopUpdateClientConfig& config, const UpdateTicketOutcome& ticket,
                                  const UpdateProgressReport& progress, const UpdateContinuePredicate& proceed) {
        DesktopUpdateClient client(config);
        const DesktopUpdateDownloadResult result = client.download_and_stage(ticket.ticket, progress, proceed);
        return UpdateStagingOutcome{result.ok,        update_error_code_name(result.error), result.message,
                                    result.path,      result.file_name,                     result.sha256,
                                    result.bytes};
    };
    calls.launch_package_manager_update = [launcher](const DesktopUpdateClientConfig& config,
                                                     const DesktopBuildMetadata& build) {
        DesktopUpdateClient client(config);
        const DesktopUpdateLaunchResult result = client.launch_package_manager_update(build, launcher);
        return UpdateLaunchOutcome{result.ok, update_error_code_name(result.error), result.message};
    };
    calls.supports_updates = &supports_update_checks;
    calls.package_manager_update_info = [](const DesktopBuildMetadata& build) {
        const DesktopUpdateInstallInstructions instructions = update_install_instructions(build);
        return UpdateInstallInfo{instructions.mode, instructions.manager, instructions.upgrade_command,
                                 instructions.setup_command, instructions.helper_available};
    };
    calls.update_component_code = &update_component_code;
    calls.select_installable_update_asset =
        [](const QList<UpdateReleaseAsset>& assets) -> std::optional<UpdateReleaseAsset> {
        DesktopUpdateCheckResult result;
        for (const UpdateReleaseAsset& asset : assets) {
            result.assets.append(to_client(asset));
        }
        const std::optional<DesktopUpdateAsset> chosen = select_primary_update_asset(result);
        return chosen ? std::optional(from_client(*chosen)) : std::nullopt;
    };
    return calls;
}

} // namespace zorvan::desktop::agent_detail
