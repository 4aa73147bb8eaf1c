#include "desktop_agent/vault/vault_workspace_service.h"

#include "core/logging.h"
#include "desktop_agent/runtime/runtime_thread.h"
#include "desktop_agent/vault/vault_mutation_support.h"
#include "desktop_agent/vault/vault_workspace_context_service.h"
#include "desktop_agent/vault/vault_workspace_selection.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>

#include <exception>
#include <optional>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kWorkspaceFingerprintLength = 12;

const QString kWorkerUnavailable = QStringLiteral("IPC worker is unavailable.");
const QString kSignInToLoadWorkspaces = QStringLiteral("Sign in to load Vault workspaces.");

// The domains of vault.refresh and the request each adds, in the order in which they run.
struct RefreshDomain {
    const char* name;
    const char* method;
};
constexpr RefreshDomain kRefreshDomains[] = {
    {"workspaces", "vault.refreshWorkspaces"},    {"browser", "vault.browse"},
    {"links", "vault.refreshShareLinks"},         {"activity", "vault.refreshActivity"},
    {"settings", "vault.refreshSettings"},        {"vault_intake", "vault.refreshVaultIntakees"},
    {"sync_trash", "vault.sync.trash.refresh"},
};

bool listed(const QList<vault::VaultWorkspace>& workspaces, const QString& workspace_id) {
    for (const vault::VaultWorkspace& workspace : workspaces) {
        if (workspace.workspace_id == workspace_id) return true;
    }
    return false;
}

bool storage_labels_blank(const vault::VaultWorkspace& workspace) {
    return workspace.storage_current_size_label.trimmed().isEmpty() &&
           workspace.storage_workspace_current_size_label.trimmed().isEmpty() &&
           workspace.storage_included_size_label.trimmed().isEmpty() &&
           workspace.storage_offering_label.trimmed().isEmpty();
}

// Both "ok" of the response and "ok" of its result; missing values count as false.
bool response_outcome(const QJsonObject& response) {
    return response.value("ok").toBool(false) && response.value("result").toObject().value("ok").toBool(false);
}

} // namespace

AgentVaultWorkspaceRuntimeFields workspace_service_fields(AgentVaultRuntimeState& runtime) {
    AgentVaultWorkspaceRuntimeFields fields;
    fields.state = &runtime.vault;
    fields.vault_generation = &runtime.generation;
    fields.activity_generation = &runtime.activity_generation;
    fields.browse_generation = &runtime.browse_generation;
    fields.key_generation = &runtime.key_generation;
    fields.workspaces_generation = &runtime.workspaces_generation;
    fields.selection_generation = &runtime.selection_generation;
    fields.selection_save_generation = runtime.selection_save_generation;
    fields.selection_save_mutex = runtime.selection_save_mutex;
    fields.selection_saving = &runtime.selection_saving;
    fields.workspace_refresh_running = &runtime.workspace_refresh_running;
    fields.workspace_refresh_again = &runtime.workspace_refresh_again;
    fields.workspace_refresh_operation = &runtime.workspace_refresh_operation;
    fields.settings_generation = &runtime.settings_generation;
    fields.vault_intakes_generation = &runtime.vault_intakes_generation;
    fields.admin_request_sequence = &runtime.admin_request_sequence;
    fields.pending_admin_requests = &runtime.pending_admin_requests;
    fields.workspace_metadata_revision = &runtime.workspace_metadata_revision;
    fields.workspace_metadata_refresh_due = &runtime.workspace_metadata_refresh_due;
    fields.workspace_metadata_retry_at = &runtime.workspace_metadata_retry_at;
    return fields;
}

WorkspaceRefreshResult load_vault_workspaces(const WorkspaceRefreshInputs& inputs) {
    WorkspaceRefreshResult result;
    try {
        vault::VaultClient client(inputs.config);
        result.list = client.list_workspaces();
    } catch (const std::exception& error) {
        result.list = {};
        result.list.error_message = QString::fromUtf8(error.what());
    } catch (...) {
        result.list = {};
        result.list.error_message = QStringLiteral("Unexpected Vault workspace refresh failure.");
    }
    if (!result.list.ok) return result;

    const PersistedWorkspaceSelection persisted =
        read_persisted_workspace_selection(inputs.database_path, inputs.database_open, inputs.setting_key);
    result.selection_read_warning = persisted.warning;
    const QList<vault::VaultWorkspace>& workspaces = result.list.workspaces;
    const QString previous = inputs.selected_workspace_id.trimmed();
    if (persisted.workspace_id && !persisted.workspace_id->isEmpty() && listed(workspaces, *persisted.workspace_id)) {
        result.selected_workspace_id = *persisted.workspace_id;
    } else if (!previous.isEmpty() && listed(workspaces, previous)) {
        result.selected_workspace_id = previous;
    } else if (!workspaces.isEmpty()) {
        result.selected_workspace_id = workspaces.first().workspace_id;
    }
    return result;
}

void carry_over_workspace_fields(QList<vault::VaultWorkspace>& fresh, const QList<vault::VaultWorkspace>& old) {
    for (vault::VaultWorkspace& workspace : fresh) {
        for (const vault::VaultWorkspace& before : old) {
            if (before.workspace_id != workspace.workspace_id || before.vault_id != workspace.vault_id) continue;
            if (workspace.name.trimmed().isEmpty()) workspace.name = before.name;
            if (storage_labels_blank(workspace)) {
                workspace.storage_current_size_label = before.storage_current_size_label;
                workspace.storage_workspace_current_size_label = before.storage_workspace_current_size_label;
                workspace.storage_included_size_label = before.storage_included_size_label;
                workspace.storage_offering_label = before.storage_offering_label;
                workspace.storage_billing_details_visible = before.storage_billing_details_visible;
            }
            break;
        }
    }
}

// One vault.refresh: its sub-requests, run one after another, and the step that issues the next.
struct VaultRefreshWorkerSequence {
    QStringList methods;
    int next_index = 0;
    bool ok = true;
    bool finished = false;
    bool workspaces_requested = false;
    std::shared_ptr<AgentVaultWorkspaceService::Reply> reply;
    std::shared_ptr<std::function<void()>> step;
};

struct AgentVaultWorkspaceService::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies dependencies)
        : d(std::move(dependencies)), f(d.fields), state(*f.state), command_service(d.command_service) {}

    Dependencies d;
    AgentVaultWorkspaceRuntimeFields& f;
    AgentVaultState& state;
    // Taken while the command service surely exists: a job may outlive it.
    QPointer<AgentIpcRuntimeCommandService> command_service;

    using Handler = void (Impl::*)(const QJsonObject&, Reply);

    void handle_ipc(const QJsonObject& request, Reply reply);
    void respond(const Reply& reply, const QString& request_id, bool ok);
    bool signed_in() const { return d.session_cookie && !d.session_cookie().trimmed().isEmpty(); }
    QString setting_key() const {
        return vault_active_workspace_setting_key(d.global_account_guid ? d.global_account_guid() : QString());
    }
    // Posts `completion` to the runtime thread; dropped when the command service is gone.
    void post(std::function<void()> completion) const;

    void handle_refresh(const QJsonObject& request, Reply reply);
    void handle_refresh_workspaces(const QJsonObject& request, Reply reply);
    void handle_select_workspace(const QJsonObject& request, Reply reply);
    void handle_not_built(const QJsonObject& request, Reply reply);

    // The workspace refresh operation.
    void refresh_pass(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation);
    void apply_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation,
                       std::uint64_t workspaces_generation, const WorkspaceRefreshResult& result);
    void after_preload(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation, bool ok);
    void finish_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation, bool ok);
    bool operation_current(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation) const {
        return !operation->finished && *f.workspace_refresh_operation == operation &&
               *f.vault_generation == operation->vault_generation &&
               *f.selection_generation == operation->selection_generation;
    }

    void refresh_step(const QString& request_id, const std::shared_ptr<VaultRefreshWorkerSequence>& sequence,
                      const std::weak_ptr<std::function<void()>>& self);
};

const QStringList& AgentVaultWorkspaceService::ipc_methods() {
    static const QStringList list = {"vault.refresh",
                                     "vault.refreshWorkspaces",
                                     "vault.selectWorkspace",
                                     "vault.browse",
                                     "vault.browseMoveDestination",
                                     "vault.loadIntakeSenderNote",
                                     "vault.search",
                                     "vault.refreshShareLinks",
                                     "vault.refreshSettings",
                                     "vault.refreshVaultIntakees",
                                     "vault.refreshActivity",
                                     "vault.prepareDeleteAction"};
    return list;
}

const QStringList& AgentVaultWorkspaceService::routed_ipc_methods() {
    static const QStringList list = {"vault.refresh", "vault.refreshWorkspaces", "vault.selectWorkspace"};
    return list;
}

void AgentVaultWorkspaceService::Impl::handle_ipc(const QJsonObject& request, Reply reply) {
    const QString method = ipc::request_method(request);
    const QStringList& methods = ipc_methods();
    // In the order of the method list; exact and case-sensitive.
    static const Handler handlers[] = {
        &Impl::handle_refresh,    &Impl::handle_refresh_workspaces, &Impl::handle_select_workspace,
        &Impl::handle_not_built,  &Impl::handle_not_built,          &Impl::handle_not_built,
        &Impl::handle_not_built,  &Impl::handle_not_built,          &Impl::handle_not_built,
        &Impl::handle_not_built,  &Impl::handle_not_built,          &Impl::handle_not_built,
    };
    static_assert(std::size(handlers) == 12);
    const qsizetype index = methods.indexOf(method);
    if (index >= 0 && index < static_cast<qsizetype>(std::size(handlers))) {
        (this->*handlers[index])(request, std::move(reply));
        return;
    }
    state.error = QStringLiteral("Unsupported Vault workspace request.");
    respond(reply, ipc::request_id(request), false);
}

// The handlers of browsing, search and the administrative loads come later; until then such a
// request is answered as the agent answers a feature method nobody serves.
void AgentVaultWorkspaceService::Impl::handle_not_built(const QJsonObject& request, Reply reply) {
    if (!reply) return;
    reply(ipc::make_error_response(ipc::request_id(request), "async_dispatch_required",
                                   "This command must be dispatched through the asynchronous command handler.", true));
}

void AgentVaultWorkspaceService::Impl::respond(const Reply& reply, const QString& request_id, bool ok) {
    const QJsonObject snapshot = d.publish_snapshot();
    const QJsonObject response = d.make_vault_response(request_id, ok, snapshot);
    if (reply) reply(response);
}

void AgentVaultWorkspaceService::Impl::post(std::function<void()> completion) const {
    const QPointer<AgentIpcRuntimeCommandService> guarded = command_service;
    if (guarded.isNull()) return;
    QMetaObject::invokeMethod(
        guarded.data(),
        [guarded, completion = std::move(completion)] {
            if (guarded.isNull()) return;
            completion();
        },
        Qt::QueuedConnection);
}

// --- vault.refreshWorkspaces -------------------------------------------------------------------

void AgentVaultWorkspaceService::Impl::handle_refresh_workspaces(const QJsonObject& request, Reply reply) {
    const QString request_id = ipc::request_id(request);
    if (*f.selection_saving) {
        state.error = QStringLiteral("Wait for the selected Vault workspace to be saved before refreshing.");
        respond(reply, request_id, false);
        return;
    }
    if (*f.workspace_refresh_running) {
        // The running operation takes this request over with one more pass.
        *f.workspace_refresh_again = true;
        ZV_LOG_DEBUG("desktop_agent vault refresh_coalesced");
        respond(reply, request_id, true);
        return;
    }
    if (!signed_in()) {
        state.loading = false;
        state.error = kSignInToLoadWorkspaces;
        respond(reply, request_id, false);
        return;
    }
    auto operation = std::make_shared<AgentVaultWorkspaceRefreshOperation>();
    operation->vault_generation = *f.vault_generation;
    operation->selection_generation = *f.selection_generation;
    *f.workspace_refresh_running = true;
    *f.workspace_refresh_again = false;
    *f.workspace_refresh_operation = operation;
    const std::shared_ptr<Impl> self = shared_from_this();
    // The operation holds its two functions until it finishes, which releases them.
    operation->finish = std::make_shared<std::function<void(bool)>>(
        [self, reply = std::move(reply), request_id](bool ok) { self->respond(reply, request_id, ok); });
    operation->start = std::make_shared<std::function<void()>>([self, weak = std::weak_ptr(operation)] {
        if (const auto operation = weak.lock()) self->refresh_pass(operation);
    });
    const std::shared_ptr<std::function<void()>> start = operation->start;
    (*start)();
}

void AgentVaultWorkspaceService::Impl::refresh_pass(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation) {
    if (operation->finished) return;
    if (!operation_current(operation)) {
        finish_refresh(operation, false);
        return;
    }
    if (!signed_in()) {
        state.error = kSignInToLoadWorkspaces;
        finish_refresh(operation, false);
        return;
    }
    WorkspaceRefreshInputs inputs;
    inputs.config = d.default_vault_client_config();
    inputs.database_path = d.state_store_status != nullptr ? d.state_store_status->path : QString();
    inputs.database_open = d.state_store_status != nullptr && d.state_store_status->open;
    inputs.setting_key = setting_key();
    inputs.selected_workspace_id = state.selected_workspace_id;
    const std::uint64_t workspaces_generation = *f.workspaces_generation;
    state.loading = true;
    state.error.clear();

    const std::shared_ptr<Impl> self = shared_from_this();
    const bool submitted = submit_blocking_job(d.ipc_workers, [self, operation, inputs, workspaces_generation] {
        WorkspaceRefreshResult result = load_vault_workspaces(inputs);
        self->post([self, operation, workspaces_generation, result = std::move(result)] {
            self->apply_refresh(operation, workspaces_generation, result);
        });
    });
    if (!submitted) {
        state.error = kWorkerUnavailable;
        finish_refresh(operation, false);
    }
}

void AgentVaultWorkspaceService::Impl::apply_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation,
                                                     std::uint64_t workspaces_generation,
                                                     const WorkspaceRefreshResult& result) {
    if (!operation_current(operation) || *f.workspaces_generation != workspaces_generation) {
        // A reset, a newer selection or a replaced list: nothing of this result is written.
        finish_refresh(operation, false);
        return;
    }
    state.loading = false;
    if (!result.list.ok) {
        if (d.report_status) d.report_status(result.list.http_status);
        state.error = result.list.http_status == 401
                          ? QStringLiteral("Sign in required")
                          : d.choose_message(result.list.error_message, QStringLiteral("Could not load Vault workspaces."));
        finish_refresh(operation, false);
        return;
    }

    QList<vault::VaultWorkspace> workspaces = result.list.workspaces;
    carry_over_workspace_fields(workspaces, state.workspaces);
    std::optional<vault::VaultWorkspace> before;
    if (const vault::VaultWorkspace* active = active_vault_workspace(state)) before = *active;
    ++*f.workspaces_generation;
    state.workspaces = std::move(workspaces);
    state.selected_workspace_id = result.selected_workspace_id;
    if (d.workspaces_replaced) d.workspaces_replaced();

    // Key sessions of workspaces no longer listed go with them.
    for (auto it = state.key_sessions.begin(); it != state.key_sessions.end();) {
        it = listed(state.workspaces, it.key()) ? std::next(it) : state.key_sessions.erase(it);
    }

    const vault::VaultWorkspace* now = active_vault_workspace(state);
    const bool stays_open = state.unlocked && state.account_master_key.has_value() && before.has_value() &&
                            now != nullptr && before->same_scope_as(*now);
    if (!stays_open) {
        d.switch_active_workspace(now);
        now = active_vault_workspace(state);
    }

    if (d.after_workspaces_loaded) d.after_workspaces_loaded(state);
    ++*f.workspace_metadata_revision;
    *f.workspace_metadata_refresh_due = false;
    *f.workspace_metadata_retry_at = 0;
    if (!result.selection_read_warning.trimmed().isEmpty()) {
        ZV_LOG_WARNING("desktop_agent vault workspace_selection_read_warning error={}", result.selection_read_warning);
    }
    state.error.clear();
    ZV_LOG_INFO("desktop_agent vault refresh_workspaces_ok workspaces={}", state.workspaces.size());

    if (now == nullptr) {
        after_preload(operation, true);
        return;
    }
    if (!d.preload_active_workspace) {
        state.error = QStringLiteral("Vault workspace preload is unavailable.");
        finish_refresh(operation, false);
        return;
    }
    d.preload_active_workspace([self = shared_from_this(), operation](bool ok) { self->after_preload(operation, ok); });
}

void AgentVaultWorkspaceService::Impl::after_preload(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation,
                                                     bool ok) {
    if (operation->finished) return;
    if (!ok || !operation_current(operation)) {
        finish_refresh(operation, false);
        return;
    }
    if (*f.workspace_refresh_again) {
        *f.workspace_refresh_again = false;
        const std::shared_ptr<std::function<void()>> start = operation->start;
        if (start) (*start)();
        return;
    }
    finish_refresh(operation, true);
}

void AgentVaultWorkspaceService::Impl::finish_refresh(const std::shared_ptr<AgentVaultWorkspaceRefreshOperation>& operation,
                                                      bool ok) {
    if (operation->finished) return;
    operation->finished = true;
    // Held here until the reply is out: releasing them is what ends the operation.
    const std::shared_ptr<std::function<void(bool)>> finish = std::move(operation->finish);
    const std::shared_ptr<std::function<void()>> start = std::move(operation->start);
    operation->finish.reset();
    operation->start.reset();
    if (*f.workspace_refresh_operation == operation) {
        f.workspace_refresh_operation->reset();
        *f.workspace_refresh_running = false;
        *f.workspace_refresh_again = false;
    }
    state.loading = false;
    if (finish && *finish) (*finish)(ok);
}

// --- vault.selectWorkspace ---------------------------------------------------------------------

void AgentVaultWorkspaceService::Impl::handle_select_workspace(const QJsonObject& request, Reply reply) {
    const QString request_id = ipc::request_id(request);
    const QJsonValue id_value = ipc::request_params(request).value("workspace_id");
    const QString workspace_id = (id_value.isString() ? id_value.toString() : QString()).trimmed();
    const vault::VaultWorkspace* found = workspace_id.isEmpty() ? nullptr : find_vault_workspace(state, workspace_id);
    if (found == nullptr) {
        state.error = QStringLiteral("That Vault workspace is no longer available.");
        respond(reply, request_id, false);
        return;
    }
    const vault::VaultWorkspace workspace = *found;
    const std::uint64_t selection_generation = ++*f.selection_generation;
    *f.selection_saving = true;
    const std::uint64_t save_generation = f.selection_save_generation->fetch_add(1) + 1;
    const std::uint64_t vault_generation = *f.vault_generation;
    const std::uint64_t workspaces_generation = *f.workspaces_generation;

    WorkspaceSelectionSave save;
    save.database_path = d.state_store_status != nullptr ? d.state_store_status->path : QString();
    save.database_open = d.state_store_status != nullptr && d.state_store_status->open;
    save.setting_key = setting_key();
    save.workspace_id = workspace.workspace_id;
    save.generation = f.selection_save_generation;
    save.write_mutex = f.selection_save_mutex;
    save.expected_generation = save_generation;

    const std::shared_ptr<Impl> self = shared_from_this();
    auto held_reply = std::make_shared<Reply>(std::move(reply));
    const bool submitted = submit_blocking_job(d.ipc_workers, [self, save, workspace, held_reply, request_id,
                                                               selection_generation, vault_generation,
                                                               workspaces_generation] {
        const WorkspaceSelectionSaveResult saved = select_vault_workspace(save);
        self->post([self, saved, workspace, held_reply, request_id, selection_generation, vault_generation,
                    workspaces_generation] {
            AgentVaultState& state = self->state;
            bool still_listed = false;
            for (const vault::VaultWorkspace& listed : state.workspaces) {
                if (listed.workspace_id == workspace.workspace_id && listed.vault_id == workspace.vault_id) {
                    still_listed = true;
                    break;
                }
            }
            const bool newest = *self->f.selection_generation == selection_generation;
            // Only the newest selection's completion ends the saving, whatever else has changed.
            if (newest) *self->f.selection_saving = false;
            const Reply reply = take_reply(held_reply);
            const bool current = newest && *self->f.vault_generation == vault_generation &&
                                 *self->f.workspaces_generation == workspaces_generation && still_listed;
            if (!current) {
                self->respond(reply, request_id, false);
                return;
            }
            if (!saved.ok) {
                state.error =
                    self->d.choose_message(saved.error, QStringLiteral("Could not save the selected Vault workspace."));
                self->respond(reply, request_id, false);
                return;
            }
            state.error.clear();
            state.selected_workspace_id = workspace.workspace_id;
            self->d.switch_active_workspace(active_vault_workspace(state));
            if (self->d.open_active_workspace) self->d.open_active_workspace();
            ZV_LOG_INFO("desktop_agent vault workspace_selected workspace_fp={}",
                        log_fingerprint(workspace.workspace_id, kWorkspaceFingerprintLength));
            self->respond(reply, request_id, true);
        });
    });
    if (!submitted) {
        if (*f.selection_generation == selection_generation) *f.selection_saving = false;
        state.error = kWorkerUnavailable;
        respond(take_reply(held_reply), request_id, false);
    }
}

// --- vault.refresh -----------------------------------------------------------------------------

void AgentVaultWorkspaceService::Impl::handle_refresh(const QJsonObject& request, Reply reply) {
    const QString request_id = ipc::request_id(request);
    if (state.action_busy) {
        state.error = QStringLiteral("Wait for the active Vault action to finish before refreshing.");
        respond(reply, request_id, false);
        return;
    }
    QSet<QString> domains;
    const QJsonValue asked = ipc::request_params(request).value("domains");
    if (asked.isArray()) {
        for (const QJsonValue& element : asked.toArray()) {
            const QString name = (element.isString() ? element.toString() : QString()).trimmed().toLower();
            for (const RefreshDomain& domain : kRefreshDomains) {
                if (name == QLatin1String(domain.name)) domains.insert(name);
            }
        }
    }
    if (domains.isEmpty()) domains = {QStringLiteral("workspaces"), QStringLiteral("browser")};

    auto sequence = std::make_shared<VaultRefreshWorkerSequence>();
    for (const RefreshDomain& domain : kRefreshDomains) {
        if (domains.contains(QLatin1String(domain.name))) sequence->methods.append(QString::fromLatin1(domain.method));
    }
    sequence->workspaces_requested = domains.contains(QStringLiteral("workspaces"));
    sequence->reply = std::make_shared<Reply>(std::move(reply));
    sequence->step = std::make_shared<std::function<void()>>();
    const std::weak_ptr<std::function<void()>> weak_step = sequence->step;
    *sequence->step = [self = shared_from_this(), request_id, sequence, weak_step] {
        self->refresh_step(request_id, sequence, weak_step);
    };
    const std::shared_ptr<std::function<void()>> step = sequence->step;
    (*step)();
}

void AgentVaultWorkspaceService::Impl::refresh_step(const QString& request_id,
                                                    const std::shared_ptr<VaultRefreshWorkerSequence>& sequence,
                                                    const std::weak_ptr<std::function<void()>>& self_step) {
    if (sequence->finished) return;
    const auto run_again = [self_step] {
        if (const auto step = self_step.lock()) (*step)();
    };
    if (sequence->next_index == sequence->methods.size()) {
        sequence->finished = true;
        const std::shared_ptr<Reply> reply = std::move(sequence->reply);
        // The caller holds the step while it runs; releasing it here ends the sequence.
        const std::shared_ptr<std::function<void()>> step = std::move(sequence->step);
        sequence->reply.reset();
        sequence->step.reset();
        const QJsonObject snapshot = d.publish_snapshot();
        if (reply && *reply) (*reply)(d.make_vault_response(request_id, sequence->ok, snapshot));
        return;
    }
    const QString method = sequence->methods.at(sequence->next_index++);
    QJsonObject params;
    if (method == QLatin1String("vault.browse")) {
        if (active_vault_workspace(state) == nullptr) {
            sequence->ok = false;
            run_again();
            return;
        }
        if (!state.unlocked || !state.account_master_key) {
            // A list refresh in the same sequence has already asked for the workspace to be opened.
            if (!sequence->workspaces_requested && d.open_active_workspace) d.open_active_workspace();
            run_again();
            return;
        }
        params = QJsonObject{{"object_id", state.current_object_id},
                             {"scope_object_id", state.scope_object_id},
                             {"fallback_to_root", true}};
    } else if (method == QLatin1String("vault.refreshActivity")) {
        params = QJsonObject{{"direction", "refresh"}};
    }
    submit_internal_request(*d.command_service, make_internal_request(method, params),
                            [sequence, self_step](QJsonObject response) {
                                sequence->ok = sequence->ok && response_outcome(response);
                                if (const auto step = self_step.lock()) (*step)();
                            });
}

// --- the activation's requests -----------------------------------------------------------------

void AgentVaultWorkspaceService::refresh_workspaces_for_bootstrap(std::function<void(bool)> done) {
    impl_->handle_refresh_workspaces(make_internal_request(QStringLiteral("vault.refreshWorkspaces")),
                                     [done = std::move(done)](QJsonObject response) {
                                         if (done) done(response.value("result").toObject().value("ok").toBool(false));
                                     });
}

void AgentVaultWorkspaceService::refresh_active_workspace_after_activation() {
    Impl& impl = *impl_;
    if (active_vault_workspace(impl.state) == nullptr) return;
    const QJsonObject browse = make_internal_request(
        QStringLiteral("vault.browse"), QJsonObject{{"object_id", impl.state.current_object_id},
                                                    {"scope_object_id", impl.state.scope_object_id},
                                                    {"fallback_to_root", false}});
    impl.handle_ipc(browse, [self = impl_](QJsonObject) {
        self->handle_ipc(make_internal_request(QStringLiteral("vault.refreshShareLinks")), [](QJsonObject) {});
    });
}

AgentVaultWorkspaceService::AgentVaultWorkspaceService(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

AgentVaultWorkspaceService::~AgentVaultWorkspaceService() = default;

void AgentVaultWorkspaceService::handle_ipc(const QJsonObject& request, Reply reply) {
    impl_->handle_ipc(request, std::move(reply));
}

} // namespace zorvan::desktop::agent_detail
