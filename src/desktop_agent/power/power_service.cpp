#include "desktop_agent/power/power_service.h"

#include "core/logging.h"
#include "desktop_agent/relay/relay_state.h"
#include "desktop_agent/vault/vault_runtime_state.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonValue>
#include <QMetaObject>
#include <QPointer>

#include <exception>

namespace zorvan::desktop::agent_detail {

namespace {

using relay::RelayTransferState;
using vault::VaultTransferState;

bool relay_transfer_keeps_awake(RelayTransferState state) {
    switch (state) {
    case RelayTransferState::preparing:
    case RelayTransferState::waiting_for_receiver:
    case RelayTransferState::connecting:
    case RelayTransferState::transferring:
    case RelayTransferState::reconnecting: return true;
    default: return false;
    }
}

bool vault_transfer_active(VaultTransferState state) {
    switch (state) {
    case VaultTransferState::preparing:
    case VaultTransferState::encrypting:
    case VaultTransferState::uploading:
    case VaultTransferState::downloading:
    case VaultTransferState::decrypting:
    case VaultTransferState::finalizing: return true;
    default: return false;
    }
}

const QString kVaultSyncBatchPrefix = QStringLiteral("vault-sync:");

// Vault Sync transfers never keep the system awake.
bool vault_transfer_keeps_awake(const vault::VaultTransferSnapshot& transfer) {
    return !transfer.batch_id.trimmed().startsWith(kVaultSyncBatchPrefix, Qt::CaseSensitive) &&
           vault_transfer_active(transfer.state);
}

} // namespace

QJsonObject agent_power_state_to_json(const AgentPowerState& state) {
    return QJsonObject{{"prevent_sleep_enabled", state.prevent_sleep_enabled},
                       {"inhibited", state.inhibited},
                       {"system_suspended", state.system_suspended}};
}

QString prevent_sleep_setting_key() {
    return QStringLiteral("app.power.prevent_sleep.v1");
}

bool parse_prevent_sleep_setting(const std::optional<QString>& value) {
    if (!value) {
        return true;
    }
    const QString text = value->trimmed().toLower();
    return !(text == "false" || text == "0" || text == "no" || text == "off");
}

AgentPowerSettingSave save_prevent_sleep_setting(bool open, const QString& path, bool enabled) {
    if (!open || path.isEmpty()) {
        return {false, QStringLiteral("Local state storage is required for app settings.")};
    }
    SqliteDesktopStateStore store(path);
    AgentPowerSettingSave result;
    if (!store.open(&result.error)) {
        return result;
    }
    result.ok = store.set_setting(prevent_sleep_setting_key(),
                                  enabled ? QStringLiteral("true") : QStringLiteral("false"), &result.error);
    return result;
}

struct AgentPowerService::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies d) : deps(std::move(d)) {}

    Dependencies deps;
    bool save_in_flight = false;
    bool inhibition_wanted = false;
    quint64 generation = 0;

    using Reply = AgentIpcReply;

    void handle_ipc(const QJsonObject& request, Reply reply) {
        const QString id = ipc::request_id(request);
        const QJsonValue enabled_value = ipc::request_params(request).value(QStringLiteral("enabled"));
        if (!enabled_value.isBool()) {
            reply(ipc::make_error_response(id, QStringLiteral("invalid_params"),
                                           QStringLiteral("enabled must be a boolean"), false));
            return;
        }
        if (save_in_flight) {
            reply_with_snapshot(id, false, reply);
            return;
        }
        save_in_flight = true;
        const bool enabled = enabled_value.toBool();
        const AgentPowerStoreStatus store = deps.state_store ? deps.state_store() : AgentPowerStoreStatus{};
        auto held_reply = std::make_shared<Reply>(std::move(reply));
        auto job = [weak = weak_from_this(), context = QPointer<QObject>(deps.context), id, enabled, open = store.open,
                    path = store.path, held_reply] {
            AgentPowerSettingSave saved;
            try {
                saved = save_prevent_sleep_setting(open, path, enabled);
            } catch (const std::exception& error) {
                saved = {false, QString::fromUtf8(error.what())};
            } catch (...) {
                saved = {false, QStringLiteral("Unexpected app settings persistence failure.")};
            }
            QObject* receiver = context.data();
            if (receiver == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                receiver,
                [weak, context, id, enabled, held_reply, saved] {
                    if (auto impl = weak.lock()) {
                        impl->finish_save(context, id, enabled, held_reply, saved);
                    }
                },
                Qt::QueuedConnection);
        };
        if (!submit_blocking_job(deps.workers, std::move(job))) {
            save_in_flight = false;
            reply_with_snapshot(id, false, take_reply(held_reply));
        }
    }

    void finish_save(const QPointer<QObject>& context, const QString& id, bool enabled,
                     const std::shared_ptr<Reply>& held_reply, const AgentPowerSettingSave& saved) {
        if (context.isNull() || !*held_reply) {
            return;
        }
        save_in_flight = false;
        if (saved.ok) {
            deps.state->prevent_sleep_enabled = enabled;
            reconcile(false);
        } else {
            ZV_LOG_WARNING("desktop_agent power_setting_save_failed error={}", saved.error);
        }
        const Reply taken = take_reply(held_reply);
        reply_with_snapshot(id, saved.ok, taken);
    }

    void reply_with_snapshot(const QString& id, bool ok, const Reply& reply) {
        const QJsonObject snapshot = deps.publish_snapshot();
        QJsonObject result;
        result.insert("ok", ok);
        result.insert("sequence", snapshot.value("sequence"));
        result.insert("snapshot", snapshot);
        result.insert("power", snapshot.value("power").toObject());
        reply(ipc::make_success_response(id, result));
    }

    bool wants_inhibition() const {
        const AgentPowerState& state = *deps.state;
        if (!state.prevent_sleep_enabled || state.system_suspended) {
            return false;
        }
        for (const relay::RelayTransferSnapshot& transfer : deps.relay_state().transfers) {
            if (relay_transfer_keeps_awake(transfer.state)) {
                return true;
            }
        }
        if (deps.vault_state != nullptr) {
            for (const vault::VaultTransferSnapshot& transfer : deps.vault_state->transfers) {
                if (vault_transfer_keeps_awake(transfer)) {
                    return true;
                }
            }
        }
        return false;
    }

    void copy_suspended_to_vault() {
        if (deps.vault_state != nullptr) {
            deps.vault_state->sync.suspended = deps.state->system_suspended;
        }
    }

    void reconcile(bool force) {
        copy_suspended_to_vault();
        const bool want = wants_inhibition();
        if (!force && want == inhibition_wanted) {
            return;
        }
        inhibition_wanted = want;
        const quint64 applied_generation = ++generation;
        deps.apply_inhibition(want, [weak = weak_from_this(), applied_generation](bool held) {
            if (auto impl = weak.lock()) {
                impl->apply_result(applied_generation, held);
            }
        });
    }

    void apply_result(quint64 applied_generation, bool held) {
        if (applied_generation != generation) {
            return;
        }
        bool inhibited = false;
        if (inhibition_wanted) {
            inhibited = held;
            if (!held) {
                // Lets the next reconcile that still wants prevention try again.
                inhibition_wanted = false;
            }
        }
        if (inhibited != deps.state->inhibited) {
            deps.state->inhibited = inhibited;
            deps.publish_snapshot();
        }
    }

    void set_system_suspended(bool suspended) {
        if (deps.state->system_suspended == suspended) {
            return;
        }
        deps.state->system_suspended = suspended;
        copy_suspended_to_vault();
        reconcile(true);
        deps.publish_snapshot();
        if (!suspended && deps.on_resumed) {
            deps.on_resumed();
        }
    }
};

AgentPowerService::AgentPowerService(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

AgentPowerService::~AgentPowerService() = default;

const QStringList& AgentPowerService::ipc_methods() {
    static const QStringList methods{QStringLiteral("power.setPreventSleep")};
    return methods;
}

void AgentPowerService::handle_ipc(const QJsonObject& request, std::function<void(QJsonObject)> reply) {
    impl_->handle_ipc(request, std::move(reply));
}

void AgentPowerService::reconcile() {
    impl_->reconcile(false);
}

void AgentPowerService::set_system_suspended(bool suspended) {
    impl_->set_system_suspended(suspended);
}

} // namespace zorvan::desktop::agent_detail
