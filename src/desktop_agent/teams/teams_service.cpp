#include "desktop_agent/teams/teams_service.h"

#include "core/logging.h"
#include "desktop_agent/ipc/snapshot_responses.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonValue>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kFingerprintLength = 12;
constexpr int kUnauthorizedStatus = 401;
const char kWorkerUnavailable[] = "IPC worker is unavailable.";
const char kSignInRequired[] = "Sign in required";
const char kSignInToManage[] = "Sign in to manage teams.";

QString fp(const QString& value) {
    return zorvan::log_fingerprint(value, kFingerprintLength);
}

QString param_text(const QJsonObject& params, const char* key) {
    const QJsonValue value = params.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

bool param_flag(const QJsonObject& params, const char* key) {
    const QJsonValue value = params.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QString failure_text(const QString& text, const QString& fallback) {
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

bool can_view_members(const teams::TeamWorkspace* workspace) {
    return workspace != nullptr && !workspace->private_workspace && workspace->access_ready &&
           workspace->can_manage_team_members;
}

// What a persistence job writes, copied on the runtime thread.
struct PersistJob {
    bool store_open = false;
    QString store_path;
    QString guid;
    QString selected_id;
    std::vector<DesktopWorkspaceContextRecord> rows;
    std::uint64_t sequence = 0;
};

bool write_workspaces(const PersistJob& job, QString* error) {
    if (!job.store_open || job.store_path.trimmed().isEmpty() || job.guid.trimmed().isEmpty()) return true;
    SqliteDesktopStateStore store(job.store_path);
    if (!store.open(error)) return false;
    for (const DesktopWorkspaceContextRecord& row : job.rows) {
        if (!store.save_workspace_context(row, error)) return false;
    }
    return job.selected_id.isEmpty() || store.set_active_workspace(job.guid, job.selected_id, error);
}

QString remembered_workspace(bool store_open, const QString& path, const QString& guid) {
    if (!store_open || path.trimmed().isEmpty() || guid.trimmed().isEmpty()) return {};
    SqliteDesktopStateStore store(path);
    QString error;
    if (!store.open(&error)) {
        ZV_LOG_WARNING("desktop_agent teams active_workspace_load_failed error={}", error);
        return {};
    }
    const std::optional<DesktopWorkspaceContextRecord> row = store.active_workspace(guid, &error);
    if (!row) {
        if (!error.isEmpty()) ZV_LOG_WARNING("desktop_agent teams active_workspace_load_failed error={}", error);
        return {};
    }
    return row->workspace_id.trimmed();
}

// A mutation as the runner carries it to the worker and back.
struct MutationPlan {
    QString id;
    AgentTeamsRuntimeService::Reply reply;
    QString workspace_id;
    teams::TeamsClientConfig config;
    std::function<teams::TeamMutationResult(teams::TeamsClient&)> body;
    QString workspace_changed;
    QString fallback;
    // Runs for an ok result while the same workspace is selected.
    std::function<void(const teams::TeamMutationResult&)> completion;
};

} // namespace

struct AgentTeamsRuntimeService::Impl : std::enable_shared_from_this<Impl> {
    std::optional<Dependencies> deps;
    AgentTeamsState state;
    std::uint64_t epoch = 0;
    std::uint64_t refresh_generation = 0;
    std::uint64_t members_generation = 0;
    std::uint64_t access_generation = 0;
    std::uint64_t unlock_generation = 0;
    std::uint64_t mutation_generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> persist_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::mutex> persist_lock = std::make_shared<std::mutex>();

    // Runs `apply` on the runtime thread later, unless the context or this service is gone.
    void post(std::function<void(Impl&)> apply) {
        QPointer<QObject> context = deps->request_context;
        std::weak_ptr<Impl> weak = weak_from_this();
        if (context.isNull()) return;
        QMetaObject::invokeMethod(
            context.data(),
            [weak, apply = std::move(apply)] {
                if (const std::shared_ptr<Impl> self = weak.lock()) apply(*self);
            },
            Qt::QueuedConnection);
    }

    bool submit(std::function<void()> job) { return deps->submit && deps->submit(std::move(job)); }

    void answer(const QString& id, const Reply& reply, bool ok) {
        const QJsonObject snapshot = deps->publish_snapshot ? deps->publish_snapshot() : QJsonObject();
        if (reply) reply(snapshot_response_teams(id, ok, snapshot));
    }

    void follow_up(const QString& method, Reply hook = {}) {
        if (!deps->handle_request) return;
        const QJsonObject request{{"id", zorvan::short_log_id()}, {"method", method}};
        deps->handle_request(request, hook ? std::move(hook) : Reply([](QJsonObject) {}));
    }

    bool signed_in() const { return deps->session_cookie && !deps->session_cookie().trimmed().isEmpty(); }

    const teams::TeamWorkspace* selected() const {
        const QString id = state.selected_workspace_id.trimmed();
        for (const teams::TeamWorkspace& workspace : state.workspaces) {
            if (workspace.workspace_id == id) return &workspace;
        }
        return nullptr;
    }

    QString account_guid() const {
        const AgentSessionState& session = deps->session_state();
        return session.active_session ? session.active_session->global_account_guid.trimmed() : QString();
    }

    void set_action_message(const QString& message, bool error) {
        state.action_busy = false;
        state.action_message = message;
        state.action_error = error;
    }

    bool fail_action(const QString& message) {
        set_action_message(message, true);
        return false;
    }

    // The selected workspace when a team action may run on it, else none after failing the action.
    const teams::TeamWorkspace* team_workspace_for(bool team_required) {
        const teams::TeamWorkspace* workspace = selected();
        if (workspace == nullptr) {
            fail_action(QStringLiteral("Select a workspace before managing teams."));
            return nullptr;
        }
        if (team_required && workspace->private_workspace) {
            fail_action(QStringLiteral("Select a team workspace first."));
            return nullptr;
        }
        if (!workspace->access_ready) {
            fail_action(QStringLiteral("Open this workspace in its home region before managing it."));
            return nullptr;
        }
        return workspace;
    }

    void clear_members() {
        state.members_loading = false;
        state.members_error.clear();
        state.members_team_id.clear();
        state.members.clear();
    }

    void clear_vault_access_unlock() {
        ++unlock_generation;
        state.unlocked = false;
        state.unlocked_team_id.clear();
        state.unlocked_vault_id.clear();
        state.unlocked_vault_name.clear();
    }

    void clear_vault_access() {
        state.vault_access_loading = false;
        state.vault_access_error.clear();
        state.vault_access_team_id.clear();
        state.vault_access_vaults.clear();
        state.vault_access_members.clear();
        state.vault_access_entries.clear();
        clear_vault_access_unlock();
    }

    void drop_stale_sections() {
        const teams::TeamWorkspace* workspace = selected();
        const bool current = can_view_members(workspace);
        if (!current || state.members_team_id != workspace->workspace_id) clear_members();
        if (!current || state.vault_access_team_id != workspace->workspace_id) clear_vault_access();
    }

    void selection_changed() {
        if (deps->workspace_selection_changed) deps->workspace_selection_changed();
        state.error.clear();
        drop_stale_sections();
    }

    // The follow-ups a selected team workspace needs; only the methods this service answers.
    void refresh_sections() {
        const teams::TeamWorkspace* workspace = selected();
        if (!can_view_members(workspace)) return;
        for (const char* method : {"teams.refreshMembers", "teams.refreshVaultAccess"}) {
            if (AgentTeamsRuntimeService::ipc_methods().contains(QLatin1String(method))) follow_up(QLatin1String(method));
        }
    }

    bool persist_workspaces(const QString& guid, const std::vector<teams::TeamWorkspace>& list,
                            const QString& selected_id) {
        const AgentSessionState& session = deps->session_state();
        if (!session.store_open || guid.trimmed().isEmpty()) return true;
        PersistJob job;
        job.store_open = session.store_open;
        job.store_path = session.store_path;
        job.guid = guid;
        job.selected_id = selected_id.trimmed();
        for (const teams::TeamWorkspace& workspace : list) {
            job.rows.push_back(teams::make_workspace_persist_record(guid, workspace));
        }
        job.sequence = ++*persist_sequence;
        const QString selected_fp = fp(job.selected_id);
        const bool queued = submit([job = std::move(job), sequence = persist_sequence, lock = persist_lock] {
            std::lock_guard guard(*lock);
            if (sequence->load() != job.sequence) return; // a newer request writes
            QString error;
            if (!write_workspaces(job, &error) && sequence->load() == job.sequence) {
                ZV_LOG_WARNING("desktop_agent teams workspace_persist_failed workspace_fp={} error={}",
                               fp(job.selected_id), error);
            }
        });
        if (!queued) {
            ZV_LOG_WARNING("desktop_agent teams workspace_persist_enqueue_failed workspace_fp={}", selected_fp);
        }
        return queued;
    }

    void apply_workspaces(std::vector<teams::TeamWorkspace> list, const QString& guid, const QString& remembered) {
        const auto contains = [&](const QString& id) {
            for (const teams::TeamWorkspace& workspace : list) {
                if (workspace.workspace_id == id) return true;
            }
            return false;
        };
        QString fallback;
        for (const teams::TeamWorkspace& workspace : list) {
            if (workspace.private_workspace) {
                fallback = workspace.workspace_id;
                break;
            }
        }
        if (fallback.isEmpty() && !list.empty()) fallback = list.front().workspace_id;
        QString candidate = state.selected_workspace_id.trimmed();
        if (!contains(candidate)) candidate = contains(remembered.trimmed()) ? remembered.trimmed() : fallback;
        state.workspaces = std::move(list);
        state.selected_workspace_id = candidate;
        selection_changed();
        persist_workspaces(guid, state.workspaces, candidate);
    }

    bool select_workspace(const QString& workspace_id) {
        const QString id = workspace_id.trimmed();
        bool known = false;
        for (const teams::TeamWorkspace& workspace : state.workspaces) {
            known = known || (!id.isEmpty() && workspace.workspace_id == id);
        }
        if (!known) {
            state.error = QStringLiteral("That workspace is no longer available.");
            return false;
        }
        const QString guid = account_guid();
        if (!deps->session_state().store_open || guid.isEmpty() || !persist_workspaces(guid, state.workspaces, id)) {
            state.error = QStringLiteral("Could not save the selected workspace.");
            return false;
        }
        state.selected_workspace_id = id;
        selection_changed();
        post([](Impl& self) { self.refresh_sections(); });
        ZV_LOG_INFO("desktop_agent teams workspace_selected workspace_fp={}", fp(id));
        return true;
    }

    void reset() {
        ++epoch;
        ++refresh_generation;
        ++members_generation;
        ++access_generation;
        ++unlock_generation;
        ++mutation_generation;
        ++*persist_sequence;
        state = AgentTeamsState{};
    }

    // ---- Methods ----

    void refresh_workspaces(const QString& id, const Reply& reply) {
        if (!signed_in()) {
            state.loading = false;
            state.error = QStringLiteral("Sign in to load team workspaces.");
            return answer(id, reply, false);
        }
        const teams::TeamsClientConfig config = deps->teams_client_config();
        const std::uint64_t epoch_copy = epoch;
        const std::uint64_t generation = ++refresh_generation;
        state.loading = true;
        state.error.clear();
        const AgentSessionState& session = deps->session_state();
        const bool store_open = session.store_open;
        const QString store_path = session.store_path;
        const QString guid = account_guid();
        const bool queued = submit([weak = weak_from_this(), config, store_open, store_path, guid, epoch_copy,
                                    generation, id, reply]() {
            teams::TeamsClient client(config);
            teams::TeamWorkspaceListResult result = client.get_teams();
            const QString remembered = result.ok ? remembered_workspace(store_open, store_path, guid) : QString();
            const std::shared_ptr<Impl> owner = weak.lock();
            if (!owner) return;
            owner->post([result = std::move(result), remembered, guid, epoch_copy, generation, id, reply](Impl& s) {
                s.finish_refresh(result, remembered, guid, epoch_copy, generation, id, reply);
            });
        });
        if (!queued) {
            state.loading = false;
            state.error = QString::fromLatin1(kWorkerUnavailable);
            answer(id, reply, false);
        }
    }

    void finish_refresh(const teams::TeamWorkspaceListResult& result, const QString& remembered, const QString& guid,
                        std::uint64_t epoch_copy, std::uint64_t generation, const QString& id, const Reply& reply) {
        if (epoch != epoch_copy || refresh_generation != generation) return answer(id, reply, false);
        state.loading = false;
        if (result.ok) {
            apply_workspaces(result.workspaces, guid, remembered);
            refresh_sections();
            return answer(id, reply, true);
        }
        if (deps->report_http_status) deps->report_http_status(result.http_status);
        ZV_LOG_WARNING("desktop_agent teams refresh_failed status={} error={}", result.http_status,
                       result.error_message);
        state.error = result.http_status == kUnauthorizedStatus
                          ? QString::fromLatin1(kSignInRequired)
                          : failure_text(result.error_message, QStringLiteral("Could not load team workspaces."));
        answer(id, reply, false);
    }

    // Runs a mutation's REST call on the pool and its completion back here.
    void run_mutation(MutationPlan plan) {
        const std::uint64_t epoch_copy = epoch;
        const std::uint64_t generation = ++mutation_generation;
        state.action_busy = true;
        state.action_message.clear();
        state.action_error = false;
        const QString id = plan.id;
        const Reply reply = plan.reply;
        const bool queued = submit([weak = weak_from_this(), plan, epoch_copy, generation]() {
            teams::TeamMutationResult result;
            try {
                teams::TeamsClient client(plan.config);
                result = plan.body(client);
            } catch (const std::exception& error) {
                result = {};
                result.error_message = QString::fromUtf8(error.what());
            } catch (...) {
                result = {};
                result.error_message = QStringLiteral("Unexpected team operation failure.");
            }
            const std::shared_ptr<Impl> owner = weak.lock();
            if (!owner) return;
            owner->post([plan, result, epoch_copy, generation](Impl& s) {
                s.finish_mutation(plan, result, epoch_copy, generation);
            });
        });
        if (!queued) {
            set_action_message(QString::fromLatin1(kWorkerUnavailable), true);
            answer(id, reply, false);
        }
    }

    void finish_mutation(const MutationPlan& plan, const teams::TeamMutationResult& result, std::uint64_t epoch_copy,
                         std::uint64_t generation) {
        bool ok = result.ok;
        if (epoch == epoch_copy && mutation_generation == generation) {
            state.action_busy = false;
            const teams::TeamWorkspace* workspace = selected();
            if (workspace != nullptr && workspace->workspace_id == plan.workspace_id) {
                if (result.ok) {
                    plan.completion(result);
                } else {
                    if (deps->report_http_status) deps->report_http_status(result.http_status);
                    set_action_message(result.http_status == kUnauthorizedStatus
                                           ? QString::fromLatin1(kSignInRequired)
                                           : failure_text(result.error_message, plan.fallback),
                                       true);
                }
            } else {
                if (result.ok) follow_up(QStringLiteral("teams.refreshWorkspaces"));
                set_action_message(plan.workspace_changed, true);
                ok = false;
            }
        } else {
            if (result.ok && epoch == epoch_copy) follow_up(QStringLiteral("teams.refreshWorkspaces"));
            ok = false;
        }
        answer(plan.id, plan.reply, ok);
    }

    void create_team(const QString& id, const QJsonObject& params, const Reply& reply) {
        if (!signed_in()) {
            fail_action(QString::fromLatin1(kSignInToManage));
            return answer(id, reply, false);
        }
        const teams::TeamWorkspace* workspace = team_workspace_for(false);
        if (workspace == nullptr) return answer(id, reply, false);
        if (!workspace->private_workspace && !workspace->can_create_team) {
            fail_action(QStringLiteral("This workspace cannot create teams."));
            return answer(id, reply, false);
        }
        const QString name = param_text(params, "team_name").trimmed();
        if (name.isEmpty()) {
            fail_action(QStringLiteral("Enter a team name."));
            return answer(id, reply, false);
        }
        teams::TeamCreateRequest request;
        request.team_name = name;
        request.team_id = workspace->private_workspace ? QString() : workspace->workspace_id;
        request.require_same_region_members = param_flag(params, "require_same_region_members");
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = workspace->workspace_id;
        plan.config = deps->teams_client_config_for(*workspace);
        plan.body = [request](teams::TeamsClient& client) { return client.create_team(request); };
        plan.workspace_changed = QStringLiteral("Workspace changed while creating the team.");
        plan.fallback = QStringLiteral("Failed to create team.");
        // The generation this create will hold, checked again when the follow-up refresh answers.
        const std::uint64_t epoch_copy = epoch;
        const std::uint64_t generation = mutation_generation + 1;
        plan.completion = [this, epoch_copy, generation](const teams::TeamMutationResult& result) {
            set_action_message(QStringLiteral("Team created."), false);
            const QString created = result.team_id.trimmed();
            ZV_LOG_INFO("desktop_agent teams create_team_ok created_team_fp={}", fp(created));
            follow_up(QStringLiteral("teams.refreshWorkspaces"),
                      [weak = weak_from_this(), created, epoch_copy, generation](QJsonObject) {
                          const std::shared_ptr<Impl> self = weak.lock();
                          if (!self || self->epoch != epoch_copy || self->mutation_generation != generation ||
                              created.isEmpty()) {
                              return;
                          }
                          for (const teams::TeamWorkspace& workspace : self->state.workspaces) {
                              if (workspace.workspace_id == created) {
                                  self->select_workspace(created);
                                  if (self->deps->schedule_snapshot) self->deps->schedule_snapshot();
                                  return;
                              }
                          }
                      });
        };
        run_mutation(std::move(plan));
    }

    // The three team mutations that act on the selected team.
    void team_mutation(const QString& id, const Reply& reply, const char* what) {
        const QString kind = QString::fromLatin1(what);
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        const teams::TeamWorkspace* workspace = team_workspace_for(true);
        if (workspace == nullptr) return answer(id, reply, false);
        plan.workspace_id = workspace->workspace_id;
        const QString team_id = workspace->workspace_id;
        if (kind == QLatin1String("delete") && !workspace->can_delete_team) {
            fail_action(QStringLiteral("You do not have permission to delete this team."));
            return answer(id, reply, false);
        }
        if (kind == QLatin1String("leave") && !workspace->can_leave_team) {
            fail_action(QStringLiteral("You cannot leave this team from the current account."));
            return answer(id, reply, false);
        }
        plan.config = deps->teams_client_config_for(*workspace);
        if (kind == QLatin1String("delete")) {
            plan.body = [team_id](teams::TeamsClient& client) { return client.delete_team(team_id); };
            plan.workspace_changed = QStringLiteral("Workspace changed while deleting the team.");
            plan.fallback = QStringLiteral("Failed to delete team.");
            plan.completion = [this, team_id](const teams::TeamMutationResult&) {
                clear_members();
                clear_vault_access();
                set_action_message(QStringLiteral("Team deleted."), false);
                follow_up(QStringLiteral("teams.refreshWorkspaces"));
                ZV_LOG_INFO("desktop_agent teams delete_team_ok team_fp={}", fp(team_id));
            };
        } else {
            plan.body = [team_id](teams::TeamsClient& client) { return client.leave_team(team_id); };
            plan.workspace_changed = QStringLiteral("Workspace changed while leaving the team.");
            plan.fallback = QStringLiteral("Failed to leave team.");
            plan.completion = [this, team_id](const teams::TeamMutationResult&) {
                clear_members();
                clear_vault_access();
                set_action_message(QStringLiteral("Team left."), false);
                follow_up(QStringLiteral("teams.refreshWorkspaces"));
                ZV_LOG_INFO("desktop_agent teams leave_team_ok team_fp={}", fp(team_id));
            };
        }
        run_mutation(std::move(plan));
    }

    void save_team_settings(const QString& id, const QJsonObject& params, const Reply& reply) {
        if (!signed_in()) {
            fail_action(QString::fromLatin1(kSignInToManage));
            return answer(id, reply, false);
        }
        const teams::TeamWorkspace* workspace = team_workspace_for(true);
        if (workspace == nullptr) return answer(id, reply, false);
        if (!workspace->can_manage_team) {
            fail_action(QStringLiteral("You do not have permission to manage this team."));
            return answer(id, reply, false);
        }
        const QString name = param_text(params, "team_name").trimmed();
        if (name.isEmpty()) {
            fail_action(QStringLiteral("Enter a team name."));
            return answer(id, reply, false);
        }
        teams::TeamSettingsUpdate update;
        update.team_id = workspace->workspace_id;
        update.team_name = name;
        update.require_same_region_members = param_flag(params, "require_same_region_members");
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = workspace->workspace_id;
        plan.config = deps->teams_client_config_for(*workspace);
        plan.body = [update](teams::TeamsClient& client) { return client.rename_team(update); };
        plan.workspace_changed = QStringLiteral("Workspace changed while saving team settings.");
        plan.fallback = QStringLiteral("Failed to save team settings.");
        const QString team_id = workspace->workspace_id;
        plan.completion = [this, team_id](const teams::TeamMutationResult&) {
            set_action_message(QStringLiteral("Team settings saved."), false);
            follow_up(QStringLiteral("teams.refreshWorkspaces"));
            ZV_LOG_INFO("desktop_agent teams save_settings_ok team_fp={}", fp(team_id));
        };
        run_mutation(std::move(plan));
    }

    // The selected team workspace when the signed-in user may manage its members; otherwise `fail`
    // is given the reason and the result is null.
    const teams::TeamWorkspace* manageable_team(const std::function<void(const QString&)>& fail,
                                                const QString& signed_out_text, const QString& no_permission_text) {
        if (!signed_in()) {
            fail(signed_out_text);
            return nullptr;
        }
        const teams::TeamWorkspace* workspace = selected();
        if (workspace == nullptr || workspace->private_workspace) {
            fail(QStringLiteral("Select a team workspace first."));
            return nullptr;
        }
        if (!workspace->access_ready) {
            fail(QStringLiteral("Open this workspace in its home region before managing it."));
            return nullptr;
        }
        if (!workspace->can_manage_team_members) {
            fail(no_permission_text);
            return nullptr;
        }
        return workspace;
    }

    void refresh_members(const QString& id, const Reply& reply) {
        const auto fail = [&](const QString& message) {
            state.members_loading = false;
            state.members_error = message;
            answer(id, reply, false);
        };
        const teams::TeamWorkspace* workspace =
            manageable_team(fail, QStringLiteral("Sign in to load team members."), QStringLiteral("You do not have permission to view team members."));
        if (workspace == nullptr) return;
        const teams::TeamsClientConfig config = deps->teams_client_config_for(*workspace);
        const std::uint64_t epoch_copy = epoch;
        const std::uint64_t generation = ++members_generation;
        state.members_loading = true;
        state.members_error.clear();
        const QString team_id = workspace->workspace_id;
        const bool queued = submit([weak = weak_from_this(), config, team_id, epoch_copy, generation, id, reply]() {
            teams::TeamsClient client(config);
            teams::TeamMemberListResult result = client.get_team_members(team_id);
            const std::shared_ptr<Impl> owner = weak.lock();
            if (!owner) return;
            owner->post([result = std::move(result), team_id, epoch_copy, generation, id, reply](Impl& s) {
                s.finish_members(result, team_id, epoch_copy, generation, id, reply);
            });
        });
        if (!queued) fail(QString::fromLatin1(kWorkerUnavailable));
    }

    void finish_members(const teams::TeamMemberListResult& result, const QString& team_id, std::uint64_t epoch_copy,
                        std::uint64_t generation, const QString& id, const Reply& reply) {
        if (epoch != epoch_copy || members_generation != generation) return answer(id, reply, false);
        state.members_loading = false;
        const teams::TeamWorkspace* workspace = selected();
        if (workspace == nullptr || workspace->workspace_id != team_id) {
            state.members_error = QStringLiteral("Workspace changed while loading team members.");
            return answer(id, reply, false);
        }
        if (result.ok) {
            state.members_team_id = team_id;
            state.members = result.members;
            state.members_error.clear();
            return answer(id, reply, true);
        }
        if (deps->report_http_status) deps->report_http_status(result.http_status);
        ZV_LOG_WARNING("desktop_agent teams members_refresh_failed team_fp={} status={} error={}", fp(team_id),
                       result.http_status, result.error_message);
        state.members_error = result.http_status == kUnauthorizedStatus
                                  ? QString::fromLatin1(kSignInRequired)
                                  : failure_text(result.error_message, QStringLiteral("Could not load team members."));
        answer(id, reply, false);
    }

    bool has_member(const QString& member_id) const {
        for (const teams::TeamMember& member : state.members) {
            if (member.member_id == member_id) return true;
        }
        return false;
    }

    // The common checks of the three member changes; the workspace when they pass.
    const teams::TeamWorkspace* member_workspace(const QString& permission_message) {
        if (!signed_in()) {
            fail_action(QString::fromLatin1(kSignInToManage));
            return nullptr;
        }
        const teams::TeamWorkspace* workspace = team_workspace_for(true);
        if (workspace == nullptr) return nullptr;
        if (!workspace->can_manage_team_members) {
            fail_action(permission_message);
            return nullptr;
        }
        return workspace;
    }

    void member_follow_ups() {
        follow_up(QStringLiteral("teams.refreshMembers"));
        if (ipc_methods_contain("teams.refreshVaultAccess")) follow_up(QStringLiteral("teams.refreshVaultAccess"));
    }

    static bool ipc_methods_contain(const char* method) {
        return AgentTeamsRuntimeService::ipc_methods().contains(QLatin1String(method));
    }

    void invite_member(const QString& id, const QJsonObject& params, const Reply& reply) {
        const teams::TeamWorkspace* workspace =
            member_workspace(QStringLiteral("You do not have permission to invite team members."));
        if (workspace == nullptr) return answer(id, reply, false);
        const QString email = param_text(params, "email").trimmed();
        if (email.isEmpty()) {
            fail_action(QStringLiteral("Enter an email address to invite."));
            return answer(id, reply, false);
        }
        const QString role = teams::normalize_team_role(param_text(params, "role"));
        if (role.isEmpty()) {
            fail_action(QStringLiteral("Choose a valid team role."));
            return answer(id, reply, false);
        }
        const teams::TeamMemberInvite invite{workspace->workspace_id, email, role};
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = workspace->workspace_id;
        plan.config = deps->teams_client_config_for(*workspace);
        plan.body = [invite](teams::TeamsClient& client) { return client.invite_member(invite); };
        plan.workspace_changed = QStringLiteral("Workspace changed while inviting the team member.");
        plan.fallback = QStringLiteral("Failed to invite team member.");
        plan.completion = [this, invite](const teams::TeamMutationResult& result) {
            const QString message = result.message.trimmed();
            set_action_message(message.isEmpty() ? QStringLiteral("Team invite sent.") : message, false);
            member_follow_ups();
            ZV_LOG_INFO("desktop_agent teams invite_member_ok team_fp={} invitee_fp={}", fp(invite.team_id),
                        fp(invite.email));
        };
        run_mutation(std::move(plan));
    }

    void change_member(const QString& id, const QJsonObject& params, const Reply& reply, bool removal) {
        const teams::TeamWorkspace* workspace =
            member_workspace(removal ? QStringLiteral("You do not have permission to remove team members.")
                                     : QStringLiteral("You do not have permission to update team members."));
        if (workspace == nullptr) return answer(id, reply, false);
        const QString member_id = param_text(params, "member_id").trimmed();
        if (member_id.isEmpty() || !has_member(member_id)) {
            fail_action(QStringLiteral("Select a valid team member."));
            return answer(id, reply, false);
        }
        const QString role = teams::normalize_team_role(param_text(params, "role"));
        if (!removal && role.isEmpty()) {
            fail_action(QStringLiteral("Choose a valid team role."));
            return answer(id, reply, false);
        }
        const QString team_id = workspace->workspace_id;
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = team_id;
        plan.config = deps->teams_client_config_for(*workspace);
        if (removal) {
            const teams::TeamMemberRemoval request{team_id, member_id};
            plan.body = [request](teams::TeamsClient& client) { return client.remove_member(request); };
            plan.workspace_changed = QStringLiteral("Workspace changed while removing the team member.");
            plan.fallback = QStringLiteral("Failed to remove team member.");
            plan.completion = [this, team_id, member_id](const teams::TeamMutationResult&) {
                std::erase_if(state.members, [&](const teams::TeamMember& m) { return m.member_id == member_id; });
                set_action_message(QStringLiteral("Team member removed."), false);
                member_follow_ups();
                ZV_LOG_INFO("desktop_agent teams remove_member_ok team_fp={} member_fp={}", fp(team_id),
                            fp(member_id));
            };
        } else {
            const teams::TeamMemberRoleUpdate request{team_id, member_id, role};
            plan.body = [request](teams::TeamsClient& client) { return client.update_member_role(request); };
            plan.workspace_changed = QStringLiteral("Workspace changed while updating the team member.");
            plan.fallback = QStringLiteral("Failed to update team member.");
            plan.completion = [this, team_id, member_id](const teams::TeamMutationResult&) {
                set_action_message(QStringLiteral("Team member updated."), false);
                member_follow_ups();
                ZV_LOG_INFO("desktop_agent teams update_member_role_ok team_fp={} member_fp={}", fp(team_id),
                            fp(member_id));
            };
        }
        run_mutation(std::move(plan));
    }

    void refresh_vault_access(const QString& id, const Reply& reply) {
        const auto fail = [&](const QString& message) {
            state.vault_access_loading = false;
            state.vault_access_error = message;
            answer(id, reply, false);
        };
        const teams::TeamWorkspace* workspace =
            manageable_team(fail, QStringLiteral("Sign in to load team Vault access."), QStringLiteral("You do not have permission to manage team Vault access."));
        if (workspace == nullptr) return;
        const teams::TeamsClientConfig config = deps->teams_client_config_for(*workspace);
        const std::uint64_t epoch_copy = epoch;
        const std::uint64_t generation = ++access_generation;
        state.vault_access_loading = true;
        state.vault_access_error.clear();
        const QString team_id = workspace->workspace_id;
        const bool queued = submit([weak = weak_from_this(), config, team_id, epoch_copy, generation, id, reply]() {
            teams::TeamsClient client(config);
            teams::TeamVaultAccessResult result = client.get_team_vault_access(team_id);
            const std::shared_ptr<Impl> owner = weak.lock();
            if (!owner) return;
            owner->post([result = std::move(result), team_id, epoch_copy, generation, id, reply](Impl& s) {
                s.finish_vault_access(result, team_id, epoch_copy, generation, id, reply);
            });
        });
        if (!queued) fail(QString::fromLatin1(kWorkerUnavailable));
    }

    void finish_vault_access(teams::TeamVaultAccessResult result, const QString& team_id, std::uint64_t epoch_copy,
                             std::uint64_t generation, const QString& id, const Reply& reply) {
        if (epoch != epoch_copy || access_generation != generation) return answer(id, reply, false);
        state.vault_access_loading = false;
        const teams::TeamWorkspace* workspace = selected();
        if (workspace == nullptr || workspace->workspace_id != team_id) {
            state.vault_access_error = QStringLiteral("Workspace changed while loading team Vault access.");
            return answer(id, reply, false);
        }
        if (!result.ok) {
            if (deps->report_http_status) deps->report_http_status(result.http_status);
            ZV_LOG_WARNING("desktop_agent teams vault_access_refresh_failed team_fp={} status={} error={}",
                           fp(team_id), result.http_status, result.error_message);
            state.vault_access_error =
                result.http_status == kUnauthorizedStatus
                    ? QString::fromLatin1(kSignInRequired)
                    : failure_text(result.error_message, QStringLiteral("Could not load team Vault access."));
            return answer(id, reply, false);
        }
        teams::reconcile_team_vault_access_entries(result.access, result.members);
        state.vault_access_team_id = team_id;
        state.vault_access_vaults = std::move(result.vaults);
        state.vault_access_members = std::move(result.members);
        state.vault_access_entries = std::move(result.access);
        state.vault_access_error.clear();
        if (state.unlocked) {
            bool listed = false;
            for (const teams::TeamVaultAccessVault& vault : state.vault_access_vaults) {
                listed = listed || vault.vault_id == state.unlocked_vault_id;
            }
            if (state.unlocked_team_id != team_id || !listed) clear_vault_access_unlock();
        }
        answer(id, reply, true);
    }

    const teams::TeamVaultAccessVault* find_vault_access_vault(const QString& vault_id) const {
        for (const teams::TeamVaultAccessVault& vault : state.vault_access_vaults) {
            if (vault.vault_id == vault_id) return &vault;
        }
        return nullptr;
    }

    const teams::TeamVaultAccessMember* find_vault_access_member(const QString& member_id) const {
        for (const teams::TeamVaultAccessMember& member : state.vault_access_members) {
            if (member.member_id == member_id) return &member;
        }
        return nullptr;
    }

    const teams::TeamVaultAccessEntry* find_vault_access_entry(const QString& vault_id, const QString& member_id) const {
        for (const teams::TeamVaultAccessEntry& entry : state.vault_access_entries) {
            if (entry.vault_id == vault_id && entry.member_id == member_id) return &entry;
        }
        return nullptr;
    }

    // The workspace, Vault and member of a Vault access change, or none after failing the action.
    struct AccessTarget {
        const teams::TeamWorkspace* workspace = nullptr;
        const teams::TeamVaultAccessVault* vault = nullptr;
        const teams::TeamVaultAccessMember* member = nullptr;
    };

    std::optional<AccessTarget> access_target(const QJsonObject& params, const QString& missing_message,
                                              const QString& owner_message) {
        if (!signed_in()) {
            fail_action(QString::fromLatin1(kSignInToManage));
            return std::nullopt;
        }
        AccessTarget target;
        target.workspace = team_workspace_for(true);
        if (target.workspace != nullptr && !target.workspace->can_manage_team_members) target.workspace = nullptr;
        target.vault = find_vault_access_vault(param_text(params, "vault_id"));
        target.member = find_vault_access_member(param_text(params, "member_id"));
        if (target.workspace == nullptr || target.vault == nullptr || target.member == nullptr) {
            fail_action(missing_message);
            return std::nullopt;
        }
        if (target.member->is_team_owner) {
            fail_action(owner_message);
            return std::nullopt;
        }
        return target;
    }

    void save_vault_access(const QString& id, const QJsonObject& params, const Reply& reply) {
        const std::optional<AccessTarget> target =
            access_target(params, QStringLiteral("Select a team Vault and member."),
                          QStringLiteral("Team owner Vault access cannot be modified."));
        if (!target) return answer(id, reply, false);
        const QString permission = teams::normalize_vault_permission(param_text(params, "permission"));
        const teams::TeamVaultAccessEntry* entry =
            find_vault_access_entry(target->vault->vault_id, target->member->member_id);
        const bool grant_needed = entry == nullptr || !entry->has_tmk_grant;
        if (grant_needed && (!target->member->has_vault_key_material ||
                             target->member->access_public_key_b64.trimmed().isEmpty())) {
            fail_action(QStringLiteral("This member must configure Vault unlock material before access can be granted."));
            return answer(id, reply, false);
        }
        // Sealing a new grant needs the unlocked team key, which only the unlock of a team Vault
        // provides; until then only permission changes of existing grants go out.
        if (grant_needed) {
            fail_action(QStringLiteral("Unlock the selected team Vault before granting new access."));
            return answer(id, reply, false);
        }
        teams::TeamVaultAccessUpdate update;
        update.team_id = target->workspace->workspace_id;
        update.vault_id = target->vault->vault_id;
        update.authorization_generation = target->vault->authorization_generation;
        update.member_id = target->member->member_id;
        update.permission = permission;
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = update.team_id;
        plan.config = deps->teams_client_config_for(*target->workspace);
        plan.body = [update](teams::TeamsClient& client) { return client.update_team_vault_access(update); };
        plan.workspace_changed = QStringLiteral("Workspace changed while updating team Vault access.");
        plan.fallback = QStringLiteral("Failed to update team Vault access.");
        plan.completion = [this, update](const teams::TeamMutationResult&) {
            for (teams::TeamVaultAccessEntry& row : state.vault_access_entries) {
                if (row.vault_id == update.vault_id && row.member_id == update.member_id) {
                    row.permission = update.permission;
                    row.permission_label = teams::vault_permission_label(update.permission);
                }
            }
            set_action_message(QStringLiteral("Team Vault access updated."), false);
            follow_up(QStringLiteral("teams.refreshVaultAccess"));
            ZV_LOG_INFO("desktop_agent teams vault_access_update_ok team_fp={} vault_fp={} member_fp={} permission={}",
                        fp(update.team_id), fp(update.vault_id), fp(update.member_id), update.permission);
        };
        run_mutation(std::move(plan));
    }

    void remove_vault_access(const QString& id, const QJsonObject& params, const Reply& reply) {
        const std::optional<AccessTarget> target =
            access_target(params, QStringLiteral("Select existing team Vault access to remove."),
                          QStringLiteral("Team owner Vault access cannot be removed."));
        if (!target) return answer(id, reply, false);
        teams::TeamVaultAccessDeletion deletion;
        deletion.team_id = target->workspace->workspace_id;
        deletion.vault_id = target->vault->vault_id;
        deletion.authorization_generation = target->vault->authorization_generation;
        deletion.member_id = target->member->member_id;
        MutationPlan plan;
        plan.id = id;
        plan.reply = reply;
        plan.workspace_id = deletion.team_id;
        plan.config = deps->teams_client_config_for(*target->workspace);
        plan.body = [deletion](teams::TeamsClient& client) { return client.delete_team_vault_access(deletion); };
        plan.workspace_changed = QStringLiteral("Workspace changed while removing team Vault access.");
        plan.fallback = QStringLiteral("Failed to remove team Vault access.");
        plan.completion = [this, deletion](const teams::TeamMutationResult&) {
            std::erase_if(state.vault_access_entries, [&](const teams::TeamVaultAccessEntry& row) {
                return row.vault_id == deletion.vault_id && row.member_id == deletion.member_id;
            });
            set_action_message(QStringLiteral("Team Vault access removed."), false);
            follow_up(QStringLiteral("teams.refreshVaultAccess"));
            ZV_LOG_INFO("desktop_agent teams vault_access_delete_ok team_fp={} vault_fp={} member_fp={}",
                        fp(deletion.team_id), fp(deletion.vault_id), fp(deletion.member_id));
        };
        run_mutation(std::move(plan));
    }
};

AgentTeamsRuntimeService::AgentTeamsRuntimeService() : impl_(std::make_shared<Impl>()) {}

AgentTeamsRuntimeService::~AgentTeamsRuntimeService() = default;

void AgentTeamsRuntimeService::configure(Dependencies dependencies) {
    impl_->deps = std::move(dependencies);
}

const QStringList& AgentTeamsRuntimeService::ipc_methods() {
    // The table's order; the Vault unlock is not among them.
    static const QStringList methods = {
        "teams.refreshWorkspaces", "teams.refreshMembers",    "teams.refreshVaultAccess", "teams.createTeam",
        "teams.saveTeamSettings",  "teams.deleteTeam",        "teams.leaveTeam",          "teams.inviteMember",
        "teams.updateMemberRole",  "teams.removeMember",      "teams.saveVaultAccess",    "teams.removeVaultAccess"};
    return methods;
}

const AgentTeamsState& AgentTeamsRuntimeService::state() const {
    return impl_->state;
}

void AgentTeamsRuntimeService::handle_ipc(const QJsonObject& request, Reply reply) {
    const QString id = ipc::request_id(request);
    if (!impl_->deps) {
        if (reply) {
            reply(ipc::make_error_response(id, QStringLiteral("ipc_unavailable"),
                                           QStringLiteral("Teams runtime is unavailable"), true));
        }
        return;
    }
    Impl& impl = *impl_;
    const QString method = ipc::request_method(request);
    const QJsonObject params = ipc::request_params(request);
    if (method == QLatin1String("teams.refreshWorkspaces")) {
        impl.refresh_workspaces(id, reply);
    } else if (method == QLatin1String("teams.refreshMembers")) {
        impl.refresh_members(id, reply);
    } else if (method == QLatin1String("teams.inviteMember")) {
        impl.invite_member(id, params, reply);
    } else if (method == QLatin1String("teams.updateMemberRole")) {
        impl.change_member(id, params, reply, false);
    } else if (method == QLatin1String("teams.removeMember")) {
        impl.change_member(id, params, reply, true);
    } else if (method == QLatin1String("teams.refreshVaultAccess")) {
        impl.refresh_vault_access(id, reply);
    } else if (method == QLatin1String("teams.saveVaultAccess")) {
        impl.save_vault_access(id, params, reply);
    } else if (method == QLatin1String("teams.removeVaultAccess")) {
        impl.remove_vault_access(id, params, reply);
    } else if (method == QLatin1String("teams.createTeam")) {
        impl.create_team(id, params, reply);
    } else if (method == QLatin1String("teams.saveTeamSettings")) {
        impl.save_team_settings(id, params, reply);
    } else if (method == QLatin1String("teams.deleteTeam")) {
        // The confirmation is checked before anything else, signed in or not.
        if (param_text(params, "confirmation").trimmed() != QLatin1String("DELETE")) {
            impl.fail_action(QStringLiteral("Type DELETE to confirm team deletion."));
            return impl.answer(id, reply, false);
        }
        if (!impl.signed_in()) {
            impl.fail_action(QString::fromLatin1(kSignInToManage));
            return impl.answer(id, reply, false);
        }
        impl.team_mutation(id, reply, "delete");
    } else if (method == QLatin1String("teams.leaveTeam")) {
        if (!impl.signed_in()) {
            impl.fail_action(QString::fromLatin1(kSignInToManage));
            return impl.answer(id, reply, false);
        }
        impl.team_mutation(id, reply, "leave");
    }
}

bool AgentTeamsRuntimeService::select_workspace(const QString& workspace_id) {
    return impl_->deps && impl_->select_workspace(workspace_id);
}

void AgentTeamsRuntimeService::clear_members() {
    impl_->clear_members();
}

void AgentTeamsRuntimeService::clear_vault_access() {
    impl_->clear_vault_access();
}

void AgentTeamsRuntimeService::clear_vault_access_unlock() {
    impl_->clear_vault_access_unlock();
}

void AgentTeamsRuntimeService::reset() {
    impl_->reset();
}

} // namespace zorvan::desktop::agent_detail
