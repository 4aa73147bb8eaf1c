// The installation half of the update service: the system package manager, or the hand-off of the
// staged package to the update helper and the watch over it.

#include "desktop_agent/updates/update_service_impl.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QTimer>

namespace zorvan::desktop::agent_detail {
namespace {

constexpr int kInstallTickMs = 500;

} // namespace

bool AgentUpdateService::Impl::install() {
    if (!state.windows_msi_install) {
        return install_with_package_manager();
    }
    if (!state.supported || !state.available || !latest_asset || install_requested || state.checking ||
        state.downloading || state.installing) {
        return false;
    }
    install_requested = true;
    ++install_generation;
    if (state.ready_to_install) {
        advance_windows_install();
        return true;
    }
    if (start_download()) {
        return true;
    }
    install_requested = false;
    return false;
}

bool AgentUpdateService::Impl::install_with_package_manager() {
    if (state.install_method != QStringLiteral("package_manager")) {
        state.error = QStringLiteral("This update is not managed by the system package manager.");
        return false;
    }
    if (!state.supported || !state.available) {
        state.error = QStringLiteral("No package-manager update is available.");
        return false;
    }
    if (state.checking || state.downloading) {
        return false;
    }
    state.error.clear();
    state.status_text = QStringLiteral("Starting system updater");
    const DesktopUpdateLaunchResult launched = release.launch_package_manager_update(callbacks.client_config(), build);
    if (!launched.ok) {
        state.error =
            message_or_default(launched.message, QStringLiteral("Could not start the system package manager."));
        state.status_text = QStringLiteral("System updater launch failed");
        ZV_LOG_WARNING("desktop_agent updates package_manager_launch_failed error={}",
                       update_error_code_name(launched.error));
        return false;
    }
    state.status_text = QStringLiteral("System updater started");
    ZV_LOG_INFO("desktop_agent updates package_manager_started manager={}", state.package_manager);
    if (callbacks.application) {
        QTimer::singleShot(0, callbacks.application, &QCoreApplication::quit);
    }
    return true;
}

void AgentUpdateService::Impl::advance_windows_install() {
    if (!install_requested || stopping()) {
        return;
    }
    if (helper_process) {
        if (!windows_update_detail::process_running(helper_process)) {
            stop_windows_install(QStringLiteral("The Windows update helper exited before setup could proceed."));
            return;
        }
        schedule_install_tick();
        return;
    }
    if (!state.ready_to_install || !staged_asset) {
        stop_windows_install(QStringLiteral("The verified Windows update is unavailable."));
        return;
    }
    if (callbacks.transfers_idle && callbacks.transfers_idle()) {
        state.waiting_for_idle = false;
        state.installing = true;
        if (callbacks.update_in_progress_changed) {
            callbacks.update_in_progress_changed(true);
        }
        state.status_text = QStringLiteral("Installing update");

        WindowsUpdateHandoffRequest request;
        request.package = state.staged_file_path;
        request.sha256 = staged_sha256;
        request.byte_size = state.bytes_total;
        request.version_code = staged_version_code;
        request.profile = callbacks.profile_id;
        request.config = callbacks.config_path;
        QString error;
        helper_process = callbacks.launch_handoff ? callbacks.launch_handoff(request, &error)
                                                  : start_windows_update_handoff(request, &error);
        if (!helper_process) {
            stop_windows_install(error);
            return;
        }
        publish();
    } else if (!state.waiting_for_idle) {
        state.waiting_for_idle = true;
        state.status_text = QStringLiteral("Waiting for transfers to finish");
        publish();
    }
    schedule_install_tick();
}

void AgentUpdateService::Impl::schedule_install_tick() {
    if (!callbacks.context) {
        return;
    }
    QTimer::singleShot(
        kInstallTickMs, Qt::PreciseTimer, callbacks.context,
        [weak_token = std::weak_ptr<int>(liveness), weak = weak_from_this(), generation = install_generation] {
            const auto self = weak.lock();
            if (!weak_token.lock() || !self || self->install_generation != generation) {
                return;
            }
            self->advance_windows_install();
        });
}

void AgentUpdateService::Impl::stop_windows_install(const QString& message) {
    // Dropping the handle closes it; the helper itself is left alone.
    helper_process.reset();
    install_requested = false;
    state.waiting_for_idle = false;
    state.installing = false;
    if (callbacks.update_in_progress_changed) {
        callbacks.update_in_progress_changed(false);
    }
    state.status_text = QStringLiteral("Windows update stopped");
    state.error = message;
    publish();
    if (!state.hard_gate_active && callbacks.mandatory_gate_changed) {
        callbacks.mandatory_gate_changed(false);
    }
}

bool AgentUpdateService::Impl::dismiss() {
    if (state.installing) {
        return false;
    }
    if (install_requested) {
        ++install_generation;
        install_requested = false;
        state.waiting_for_idle = false;
        if (state.ready_to_install) {
            state.status_text = QStringLiteral("Update ready to install");
        }
    }
    state.error.clear();
    return true;
}

bool AgentUpdateService::install() {
    return impl_->install();
}

bool AgentUpdateService::dismiss() {
    return impl_->dismiss();
}

void AgentUpdateService::mark_installer_started() {
    impl_->state.error.clear();
    impl_->state.status_text = QStringLiteral("Installer started");
}

void AgentUpdateService::advance_windows_install() {
    impl_->advance_windows_install();
}

void AgentUpdateService::stop_windows_install(const QString& message) {
    impl_->stop_windows_install(message);
}

} // namespace zorvan::desktop::agent_detail
