#include "desktop_agent/updates/update_service_impl.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace zorvan::desktop::agent_detail {
namespace {

constexpr int kWorkerPollMs = 25;
constexpr int kWorkerStopWaitMs = 1500;
constexpr int kCoarseTimerFromMs = 2000;

QString status_for_release(bool mandatory, const QString& version) {
    return mandatory ? QStringLiteral("Required update %1 available").arg(version)
                     : QStringLiteral("Update %1 available").arg(version);
}

} // namespace

QString message_or_default(const QString& message, const QString& fallback) {
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

bool same_update_asset(const DesktopUpdateAsset& a, const DesktopUpdateAsset& b) {
    return a.asset_id == b.asset_id && a.filename == b.filename && a.byte_size == b.byte_size && a.sha256 == b.sha256;
}

QString staged_file_log_name(const QString& path) {
    if (path.isEmpty()) {
        return QStringLiteral("Selected file");
    }
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

bool update_check_user_initiated(const QJsonObject& params) {
    const QJsonValue value = params.value(QStringLiteral("user_initiated"));
    return value.isBool() ? value.toBool() : true;
}

UpdateContinuePredicate AgentUpdateService::Impl::may_proceed() const {
    // Copies only: workers must not touch the service itself.
    return [allowed = callbacks.background_work_allowed, stop = callbacks.stop_requested] {
        for (;;) {
            const bool may_run = !allowed || allowed();
            const bool stop_now = (stop && stop->load()) || QThread::currentThread()->isInterruptionRequested();
            if (may_run || stop_now) {
                return may_run && !stop_now;
            }
            QThread::msleep(kWorkerPollMs);
        }
    };
}

void AgentUpdateService::Impl::schedule_check(int delay_ms) {
    if (!callbacks.context || stopping()) {
        return;
    }
    const std::uint64_t generation = ++timer_generation;
    delay_ms = std::max(delay_ms, 0);
    const Qt::TimerType type = delay_ms >= kCoarseTimerFromMs ? Qt::CoarseTimer : Qt::PreciseTimer;
    QTimer::singleShot(delay_ms, type, callbacks.context, [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (!self || self->timer_generation != generation || self->stopping()) {
            return;
        }
        if (!self->check(false)) {
            self->schedule_check(self->callbacks.check_interval_ms);
        }
    });
}

bool AgentUpdateService::Impl::check(bool user_initiated) {
    if (install_requested) {
        return false;
    }
    if (!state.supported) {
        if (user_initiated) {
            state.error = QStringLiteral("This build does not use Zorvanta update checks.");
            state.status_text = QStringLiteral("Updates are not available for this build.");
        }
        return false;
    }
    if (state.checking || state.downloading) {
        return false;
    }
    state.checking = true;
    state.error.clear();
    status_before_check = state.status_text;
    if (!state.ready_to_install) {
        state.status_text = QStringLiteral("Checking for updates");
    }
    const std::uint64_t generation = ++work_generation;
    const DesktopUpdateClientConfig config = callbacks.client_config();
    publish();

    QThread* thread = QThread::create([config, build = build, user_initiated, generation,
                                       call = release.check_latest_release, proceed = may_proceed(),
                                       context = QPointer<QObject>(callbacks.context), weak = weak_from_this()] {
        const DesktopUpdateCheckResult result = call(config, build, proceed);
        if (!context) {
            return;
        }
        QMetaObject::invokeMethod(
            context,
            [weak, result, user_initiated, generation] {
                if (const auto self = weak.lock()) {
                    self->apply_check_result(result, user_initiated, generation);
                }
            },
            Qt::QueuedConnection);
    });
    run_worker(thread);
    return true;
}

void AgentUpdateService::Impl::apply_check_result(const DesktopUpdateCheckResult& result, bool user_initiated,
                                                  std::uint64_t generation) {
    if (generation != work_generation) {
        return;
    }
    state.checking = false;
    if (!result.ok) {
        state.error = message_or_default(result.message, QStringLiteral("Could not check for updates."));
        if (user_initiated) {
            state.status_text = QStringLiteral("Could not check for updates");
        } else if (state.status_text == QStringLiteral("Checking for updates")) {
            // A background failure keeps the status it found, not the check's own transient one.
            state.status_text = status_before_check;
        }
        ZV_LOG_WARNING("desktop_agent updates check_failed error={} status={}", update_error_code_name(result.error),
                       result.http_status);
    } else {
        state.latest_version = result.latest_version;
        state.release_notes_url = result.release_notes_url;
        latest_version_code = result.latest_version_code;
        state.mandatory = result.mandatory;
        state.error.clear();
        if (!result.update_available) {
            state.available = false;
            state.mandatory = false;
            latest_version_code = 0;
            clear_mandatory_requirement();
            latest_asset.reset();
            clear_staged_update();
            state.status_text = user_initiated ? QStringLiteral("Zorvanta is up to date") : QString();
        } else {
            state.available = true;
            if (result.mandatory) {
                remember_mandatory_requirement(result);
            } else {
                clear_mandatory_requirement();
            }
            const std::optional<DesktopUpdateAsset> asset =
                state.install_method == QStringLiteral("package_manager")
                    ? std::nullopt
                    : release.select_installable_update_asset(result.assets);
            if (state.install_method == QStringLiteral("package_manager")) {
                latest_asset.reset();
                clear_staged_update();
                state.status_text = status_for_release(result.mandatory, result.latest_version);
                ZV_LOG_INFO(
                    "desktop_agent updates package_manager_available latest_version={} "
                    "latest_version_code={} mandatory={} manager={}",
                    result.latest_version, result.latest_version_code, result.mandatory, state.package_manager);
            } else if (!asset) {
                latest_asset.reset();
                clear_staged_update();
                state.error =
                    QStringLiteral("An update is available, but no installable package was published for this build.");
                state.status_text = QStringLiteral("Update package unavailable");
                ZV_LOG_WARNING("desktop_agent updates no_installable_asset latest_version_code={}",
                               result.latest_version_code);
            } else {
                const QFileInfo staged(state.staged_file_path);
                const bool still_matches =
                    state.ready_to_install && !state.staged_file_path.isEmpty() && staged.isFile() &&
                    !staged.isSymLink() && staged_asset && staged_version_code == result.latest_version_code &&
                    staged_latest_version == result.latest_version && same_update_asset(*staged_asset, *asset);
                if (!still_matches) {
                    clear_staged_update();
                    state.status_text = status_for_release(result.mandatory, result.latest_version);
                }
                latest_asset = asset;
                ZV_LOG_INFO("desktop_agent updates available latest_version={} latest_version_code={} mandatory={}",
                            result.latest_version, result.latest_version_code, result.mandatory);
            }
        }
    }
    publish();
    schedule_check(callbacks.check_interval_ms);
}

bool AgentUpdateService::Impl::start_download() {
    if (state.install_method == QStringLiteral("package_manager")) {
        state.error = QStringLiteral("Use the system package manager to install this update.");
        state.status_text = QStringLiteral("System package manager update available");
        return false;
    }
    if (!state.supported || !state.available || !latest_asset) {
        state.error = QStringLiteral("No installable update is available.");
        return false;
    }
    if (state.checking || state.downloading) {
        return false;
    }
    state.downloading = true;
    state.ready_to_install = false;
    state.error.clear();
    state.bytes_received = 0;
    state.bytes_total = latest_asset->byte_size;
    state.status_text = QStringLiteral("Downloading update");
    clear_staged_update();
    const std::uint64_t generation = ++work_generation;
    const DesktopUpdateClientConfig config = callbacks.client_config();
    publish();

    QThread* thread =
        QThread::create([config, build = build, asset = *latest_asset, version_code = latest_version_code,
                         version = state.latest_version, generation, ticket_call = release.request_download_ticket,
                         stage_call = release.download_and_stage, proceed = may_proceed(),
                         context = QPointer<QObject>(callbacks.context), weak = weak_from_this()] {
            if (!proceed()) {
                return;
            }
            const DesktopUpdateDownloadTicket ticket = ticket_call(config, build, asset, proceed);
            if (!proceed()) {
                return;
            }
            DesktopUpdateDownloadResult staged;
            if (ticket.ok) {
                const UpdateProgressCallback progress = [proceed, context, weak, generation](std::int64_t received,
                                                                                             std::int64_t total) {
                    if (!proceed() || !context) {
                        return;
                    }
                    QMetaObject::invokeMethod(
                        context,
                        [weak, generation, received, total] {
                            const auto self = weak.lock();
                            if (!self || self->work_generation != generation || !self->state.downloading) {
                                return;
                            }
                            self->state.bytes_received = std::max<std::int64_t>(received, 0);
                            self->state.bytes_total = std::max(self->state.bytes_total, total);
                            if (self->callbacks.publish_progress) {
                                self->callbacks.publish_progress();
                            }
                        },
                        Qt::QueuedConnection);
                };
                staged = stage_call(config, ticket, progress, proceed);
            }
            if (!proceed() || !context) {
                return;
            }
            QMetaObject::invokeMethod(
                context,
                [weak, ticket, staged, asset, version_code, version, generation] {
                    if (const auto self = weak.lock()) {
                        self->apply_download_result(ticket, staged, asset, version_code, version, generation);
                    }
                },
                Qt::QueuedConnection);
        });
    run_worker(thread);
    return true;
}

void AgentUpdateService::Impl::apply_download_result(const DesktopUpdateDownloadTicket& ticket,
                                                     const DesktopUpdateDownloadResult& staged,
                                                     const DesktopUpdateAsset& asset, std::int64_t version_code,
                                                     const QString& version, std::uint64_t generation) {
    if (generation != work_generation) {
        return;
    }
    state.downloading = false;
    if (!ticket.ok) {
        install_requested = false;
        state.error = message_or_default(ticket.message, QStringLiteral("Could not prepare the update download."));
        state.status_text = QStringLiteral("Update download failed");
        ZV_LOG_WARNING("desktop_agent updates ticket_failed error={} status={}", update_error_code_name(ticket.error),
                       ticket.http_status);
        publish();
        return;
    }
    if (!staged.ok) {
        install_requested = false;
        state.error = message_or_default(staged.message, QStringLiteral("Could not download the update."));
        state.status_text = QStringLiteral("Update download failed");
        ZV_LOG_WARNING("desktop_agent updates download_failed error={}", update_error_code_name(staged.error));
        publish();
        return;
    }
    state.ready_to_install = true;
    state.staged_file_path = staged.path;
    state.staged_filename = staged.file_name;
    staged_version_code = version_code;
    staged_latest_version = version;
    staged_sha256 = staged.sha256;
    staged_asset = asset;
    state.bytes_received = staged.bytes;
    state.bytes_total = staged.bytes;
    state.error.clear();
    state.status_text = QStringLiteral("Update ready to install");
    ZV_LOG_INFO("desktop_agent updates staged path={} bytes={}", staged_file_log_name(staged.path), staged.bytes);
    publish();
    if (install_requested) {
        advance_windows_install();
    }
}

void AgentUpdateService::Impl::run_worker(QThread* thread) {
    workers.append(thread);
    QObject::connect(thread, &QThread::finished, callbacks.context,
                     [weak = weak_from_this(), guard = QPointer(thread)] {
                         // stop_worker deletes the threads it waited for itself.
                         QThread* const finished = guard.data();
                         if (!finished) {
                             return;
                         }
                         if (const auto self = weak.lock()) {
                             self->workers.removeOne(finished);
                         }
                         finished->deleteLater();
                     });
    thread->start(QThread::InheritPriority);
}

void AgentUpdateService::Impl::stop_worker() {
    ++work_generation;
    ++timer_generation;
    ++install_generation;
    install_requested = false;
    const QList<QThread*> running = workers;
    for (QThread* thread : running) {
        thread->requestInterruption();
    }
    for (QThread* thread : running) {
        if (!thread->wait(kWorkerStopWaitMs)) {
            ZV_LOG_WARNING("desktop_agent update_worker_stop_waiting");
            thread->wait();
        }
        // Not left to the queued finished call: at the agent's stop the context's event loop may never
        // run again, and the thread would leak.
        delete thread;
    }
    workers.clear();
    state.checking = false;
    state.downloading = false;
}

void AgentUpdateService::Impl::clear_staged_update() {
    state.ready_to_install = false;
    state.staged_file_path.clear();
    state.staged_filename.clear();
    staged_version_code = 0;
    staged_latest_version.clear();
    staged_sha256.clear();
    staged_asset.reset();
}

void AgentUpdateService::Impl::remember_mandatory_requirement(const DesktopUpdateCheckResult& result) {
    const bool was_active = state.hard_gate_active;
    state.hard_gate_active = true;
    state.required_version_code = result.latest_version_code;
    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = result.latest_version_code;
    requirement.latest_version = result.latest_version;
    requirement.release_notes_url = result.release_notes_url;
    requirement.component_code = release.update_component_code(build);
    requirement.distribution_channel = build.distribution_channel;
    requirement.observed_at_ms = QDateTime::currentMSecsSinceEpoch();
    if (callbacks.save_requirement && !callbacks.save_requirement(requirement)) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_save_failed required_version_code={}",
                     requirement.required_version_code);
    }
    if (!was_active && callbacks.mandatory_gate_changed) {
        callbacks.mandatory_gate_changed(true);
    }
}

void AgentUpdateService::Impl::clear_mandatory_requirement() {
    const bool was_active = state.hard_gate_active;
    state.hard_gate_active = false;
    state.required_version_code = 0;
    if (!was_active) {
        return;
    }
    if (callbacks.clear_requirement && !callbacks.clear_requirement()) {
        ZV_LOG_ERROR("desktop_agent updates mandatory_requirement_clear_failed");
    }
    if (callbacks.mandatory_gate_changed) {
        callbacks.mandatory_gate_changed(false);
    }
}

void AgentUpdateService::Impl::restore_mandatory_requirement() {
    if (requirement_restored || !callbacks.load_requirement) {
        return;
    }
    requirement_restored = true;
    const std::optional<AgentMandatoryUpdateRequirement> requirement = callbacks.load_requirement();
    if (!requirement || requirement->required_version_code <= 0) {
        return;
    }
    const QString component = release.update_component_code(build);
    const bool in_scope = (requirement->component_code.isEmpty() || requirement->component_code == component) &&
                          (requirement->distribution_channel.isEmpty() ||
                           requirement->distribution_channel == build.distribution_channel);
    if (!in_scope) {
        ZV_LOG_WARNING("desktop_agent updates persisted_requirement_scope_mismatch");
        return;
    }
    if (build.version_code < requirement->required_version_code) {
        const bool was_active = state.hard_gate_active;
        state.mandatory = true;
        state.hard_gate_active = true;
        state.available = true;
        state.required_version_code = requirement->required_version_code;
        state.latest_version = requirement->latest_version;
        state.release_notes_url = requirement->release_notes_url;
        state.status_text = requirement->latest_version.isEmpty()
                                ? QStringLiteral("Required update available")
                                : QStringLiteral("Required update %1 available").arg(requirement->latest_version);
        if (!was_active && callbacks.mandatory_gate_changed) {
            callbacks.mandatory_gate_changed(true);
        }
        ZV_LOG_WARNING("desktop_agent updates persisted_requirement_active required_version_code={}",
                       requirement->required_version_code);
        return;
    }
    if (callbacks.clear_requirement && !callbacks.clear_requirement()) {
        ZV_LOG_WARNING("desktop_agent updates persisted_requirement_clear_failed");
    }
}

AgentUpdateService::AgentUpdateService(const DesktopBuildMetadata& build, UpdateReleaseCalls release)
    : impl_(std::make_shared<Impl>()) {
    impl_->build = build;
    impl_->release = std::move(release);
    AgentUpdateState& state = impl_->state;
    state.supported = impl_->release.supports_updates(build);
    const DesktopUpdateInstallInstructions info = impl_->release.package_manager_update_info(build);
    state.install_method = info.mode;
    state.package_manager = info.manager;
    state.upgrade_command = info.upgrade_command;
    state.setup_command = info.setup_command;
    state.can_launch_package_manager = info.helper_available;
    state.windows_msi_install = state.supported && build.package_kind == QStringLiteral("msi");
    if (state.supported) {
        state.status_text = QStringLiteral("Updates available for this build");
    }
}

AgentUpdateService::~AgentUpdateService() {
    impl_->stop_worker();
    impl_->liveness.reset();
    impl_->helper_process.reset();
}

void AgentUpdateService::start(AgentUpdateServiceCallbacks callbacks) {
    impl_->callbacks = std::move(callbacks);
    impl_->restore_mandatory_requirement();
    impl_->schedule_check(0);
}

bool AgentUpdateService::check(bool user_initiated) {
    return impl_->check(user_initiated);
}

bool AgentUpdateService::download() {
    return !impl_->install_requested && impl_->start_download();
}

const AgentUpdateState& AgentUpdateService::state() const {
    return impl_->state;
}

void AgentUpdateService::stop_worker() {
    impl_->stop_worker();
}

} // namespace zorvan::desktop::agent_detail
