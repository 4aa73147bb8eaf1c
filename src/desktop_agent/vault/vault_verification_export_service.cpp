#include "desktop_agent/vault/vault_verification_export_service.h"

#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_agent/vault/vault_workspace_context_service.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <limits>

namespace zorvan::desktop::agent_detail {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

const QString kExport = QStringLiteral("vault.exportForVerification");
const QString kCancel = QStringLiteral("vault.cancelVerificationExport");
const QString kInvalid = QStringLiteral("Verification export request is invalid.");
const QString kNotEligible =
    QStringLiteral("Unlock and select one eligible current V1 file before starting a verification export.");
const QString kWorkerUnavailable = QStringLiteral("Verification export worker is unavailable.");

// A number whose value is not an exact 32-bit integer counts as 0.
std::int64_t exact_int32(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int64_t>(number);
}

bool valid_params(const QJsonObject& params)
{
    return params.size() == 3 && params.value(QStringLiteral("object_id")).isString() &&
           params.value(QStringLiteral("directory")).isString() &&
           params.value(QStringLiteral("object_version")).isDouble() &&
           exact_int32(params.value(QStringLiteral("object_version"))) >= 1;
}

// Wipes a request copy's Vault key and first Intake key vector when it goes.
struct WipeGuard {
    vault::VaultVerificationExportInput& input;
    std::function<void(const vault::Bytes32&, const QByteArray&)> on_wiped;
    ~WipeGuard()
    {
        vault::wipe(input.key);
        vault::wipe(input.key_bytes);
        if (on_wiped) on_wiped(input.key, input.key_bytes);
    }
};

struct ExportContext {
    QString account;
    QString workspace_id;
    QString authorization_generation;
    QString scope_object_id;
    std::uint64_t vault_generation = 0;
};

QJsonObject completion_object(const QString& operation_id, const vault::VaultVerificationExportResult& result)
{
    return {{"active", false},
            {"operation_id", operation_id},
            {"ok", result.completed && result.error.isEmpty()},
            {"completed", result.completed},
            {"stage", result.stage},
            {"package_path", result.package_path},
            {"key_path", result.key_path},
            {"recovery_path", result.recovery_path},
            {"error", result.error}};
}

} // namespace

struct AgentVaultVerificationExportService::Impl : std::enable_shared_from_this<Impl> {
    Dependencies deps;
    Flag active_export_cancel;
    QPointer<QTimer> export_watchdog_timer;

    AgentVaultState& state() { return *deps.state; }
    QString account() const { return deps.global_account_guid ? deps.global_account_guid() : QString(); }

    void respond(const QString& id, bool ok, const AgentIpcReply& reply)
    {
        const QJsonObject snapshot = deps.publish_snapshot ? deps.publish_snapshot() : QJsonObject();
        reply(snapshot_response_vault(id, ok, snapshot));
    }

    void stop_watchdog()
    {
        if (export_watchdog_timer) {
            export_watchdog_timer->stop();
        }
    }

    void clear_active(const Flag& flag)
    {
        active_export_cancel.reset();
        if (state().verification_export_cancel == flag) {
            state().verification_export_cancel.reset();
        }
    }

    // The context the export started in must still hold, or the export is told to stop.
    bool context_holds(const ExportContext& context)
    {
        const vault::VaultWorkspace* workspace = deps.context_service->active_workspace();
        return state().unlocked && workspace != nullptr &&
               workspace->authorization_generation == context.authorization_generation &&
               *deps.vault_generation == context.vault_generation &&
               state().selected_workspace_id == context.workspace_id &&
               state().scope_object_id == context.scope_object_id && account() == context.account;
    }

    static void apply_export_progress(const std::weak_ptr<Impl>& weak, const Flag& flag, const QString& account,
                                      const vault::VaultVerificationExportProgress& report)
    {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self || flag->load() || self->active_export_cancel != flag || self->account() != account) {
            return;
        }
        QJsonObject& progress = self->state().verification_export;
        progress.insert("stage", report.stage);
        progress.insert("bytes_done", static_cast<qint64>(report.bytes_done));
        progress.insert("bytes_total", static_cast<qint64>(report.bytes_total));
        if (self->deps.publish_snapshot) self->deps.publish_snapshot();
    }

    static void on_export_finished(const std::weak_ptr<Impl>& weak, const Flag& flag, const QString& account,
                                   const QString& operation_id, const vault::VaultVerificationExportResult& result)
    {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self || self->active_export_cancel != flag) {
            return;
        }
        self->stop_watchdog();
        self->clear_active(flag);
        if (self->account() == account) {
            self->state().verification_export = completion_object(operation_id, result);
            if (self->deps.publish_snapshot) self->deps.publish_snapshot();
        }
    }

    void start(const QString& id, const QJsonObject& params, const AgentIpcReply& reply)
    {
        if (!valid_params(params)) {
            state().error = kInvalid;
            respond(id, false, reply);
            return;
        }
        vault::VaultWorkspace* workspace = deps.context_service->active_workspace();
        vault::VaultEntry* entry = deps.context_service->find_browser_entry(params.value("object_id").toString());
        const bool may_start = !active_export_cancel && workspace != nullptr && entry != nullptr &&
                               exact_int32(params.value("object_version")) == entry->version && state().unlocked &&
                               state().account_master_key.has_value() && deps.eligible(*workspace, *entry) &&
                               deps.ensure_session_cookie && deps.ensure_session_cookie();
        if (!may_start) {
            state().error = kNotEligible;
            respond(id, false, reply);
            return;
        }

        vault::VaultVerificationExportInput input;
        WipeGuard wipe_on_return{input, deps.on_wiped};
        input.client_config = deps.vault_client_config_for(*workspace);
        input.workspace = *workspace;
        input.workspace.scope_object_id = state().scope_object_id;
        input.entry = *entry;
        std::copy(state().account_master_key->begin(), state().account_master_key->end(), input.key.begin());
        const AgentVaultIntakeKeys& intake = state().active_vault_intake_keys;
        input.key_bytes = QByteArray(reinterpret_cast<const char*>(intake.private_key.data()),
                                     static_cast<qsizetype>(intake.private_key.size()));
        input.extra_bytes = QByteArray(reinterpret_cast<const char*>(intake.public_key.data()),
                                       static_cast<qsizetype>(intake.public_key.size()));
        input.destination_directory = params.value("directory").toString();

        const ExportContext context{account(), workspace->workspace_id, workspace->authorization_generation,
                                    state().scope_object_id, *deps.vault_generation};
        const QString operation_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const Flag flag = std::make_shared<std::atomic<bool>>(false);
        active_export_cancel = flag;
        state().verification_export_cancel = flag;
        state().verification_export = {{"active", true},
                                       {"operation_id", operation_id},
                                       {"stage", "preparing"},
                                       {"bytes_done", 0},
                                       {"bytes_total", static_cast<qint64>(entry->plain_byte_size)}};
        state().error.clear();

        delete export_watchdog_timer.data();
        auto* timer = new QTimer(deps.command_service);
        export_watchdog_timer = timer;
        const std::weak_ptr<Impl> weak = weak_from_this();
        QObject::connect(timer, &QTimer::timeout, timer, [weak, flag, context] {
            const std::shared_ptr<Impl> self = weak.lock();
            if (!self || !self->context_holds(context)) {
                flag->store(true);
            }
        });
        timer->start(kVerificationExportWatchdogMs);

        const QPointer<QObject> command_service = deps.command_service;
        const bool queued = submit_blocking_job(
            deps.ipc_workers, [weak, flag, command_service, account = context.account, operation_id,
                               request = vault::VaultVerificationExportInput(input), run = deps.run_export,
                               on_wiped = deps.on_wiped]() mutable {
                WipeGuard wipe_when_done{request, on_wiped};
                const vault::VaultExportCancelled is_cancelled = [flag] { return flag->load(); };
                const vault::VaultExportProgressCallback progress =
                    [weak, flag, command_service, account](const vault::VaultVerificationExportProgress& report) {
                        if (!command_service) {
                            flag->store(true);
                            return;
                        }
                        QMetaObject::invokeMethod(
                            command_service.data(),
                            [weak, flag, account, report] { apply_export_progress(weak, flag, account, report); },
                            Qt::QueuedConnection);
                    };
                const vault::VaultVerificationExportResult result =
                    run(vault::VaultVerificationExportInput(request), is_cancelled, progress);
                if (command_service) {
                    QMetaObject::invokeMethod(
                        command_service.data(),
                        [weak, flag, account, operation_id, result] {
                            on_export_finished(weak, flag, account, operation_id, result);
                        },
                        Qt::QueuedConnection);
                }
            });
        if (!queued) {
            flag->store(true);
            clear_active(flag);
            stop_watchdog();
            state().verification_export = QJsonObject();
            state().error = kWorkerUnavailable;
            respond(id, false, reply);
            return;
        }
        respond(id, true, reply);
    }
};

AgentVaultVerificationExportService::AgentVaultVerificationExportService(Dependencies dependencies)
    : impl_(std::make_shared<Impl>())
{
    impl_->deps = std::move(dependencies);
}

AgentVaultVerificationExportService::~AgentVaultVerificationExportService()
{
    if (impl_->active_export_cancel) {
        impl_->active_export_cancel->store(true);
    }
    delete impl_->export_watchdog_timer.data();
}

const QStringList& AgentVaultVerificationExportService::ipc_methods()
{
    static const QStringList methods = {kExport, kCancel};
    return methods;
}

void AgentVaultVerificationExportService::handle_ipc(const QJsonObject& request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    if (ipc::request_method(request) == kCancel) {
        if (impl_->active_export_cancel) {
            impl_->active_export_cancel->store(true);
            impl_->state().verification_export.insert("stage", "cancelling");
        }
        impl_->respond(id, true, reply);
        return;
    }
    impl_->start(id, ipc::request_params(request), reply);
}

} // namespace zorvan::desktop::agent_detail
