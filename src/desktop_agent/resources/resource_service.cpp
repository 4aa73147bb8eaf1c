#include "desktop_agent/resources/resource_service.h"

#include "desktop_agent/resources/memory_accounting.h"
#include "desktop_client/state/desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace zorvan::desktop::agent_detail {

namespace {

const QString kMemoryObservationMethod = QStringLiteral("transfers.resources.memoryObservation");
const QString kInvalidLimitsText =
    QStringLiteral("Choose automatic CPU workers or an available thread count, and 10 to 90 percent RAM.");
const QString kBusyText = QStringLiteral("Transfer settings are busy. Try again.");
const QString kStorageRequiredText = QStringLiteral("Local state storage is required to save transfer settings.");
const QString kNotSavedText = QStringLiteral("Transfer settings could not be saved. Try again.");
const QString kNotAppliedText = QStringLiteral("Transfer settings could not be applied.");
const QString kSaveThrewText = QStringLiteral("Could not save transfer settings.");

quint32 available_cpu_workers() {
    return static_cast<quint32>(std::max(1, QThread::idealThreadCount()));
}

QString decimal(quint64 value) {
    return QString::number(value);
}

struct SaveResult {
    bool saved = false;
    QString error;
};

SaveResult save_limits(const QString& path, const native::TransferResourceLimits& limits) {
    SaveResult result;
    try {
        SqliteDesktopStateStore store(path);
        if (store.open(&result.error)) {
            const QByteArray text =
                QJsonDocument(native::transfer_resource_limits_to_json(limits)).toJson(QJsonDocument::Compact);
            result.saved = store.set_setting(transfer_resource_settings_key(), QString::fromUtf8(text), &result.error);
        }
    } catch (...) {
        result = {false, kSaveThrewText};
    }
    return result;
}

} // namespace

QString transfer_resource_settings_key() {
    return QStringLiteral("app.transfer.resources.v1");
}

native::TransferResourceLimits transfer_resource_limits_from_setting(const std::optional<QString>& stored) {
    if (stored) {
        const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
        if (document.isObject()) {
            if (const auto limits = native::transfer_resource_limits_from_json(document.object())) {
                return *limits;
            }
        }
    }
    return native::TransferResourceLimits{0, 70};
}

QJsonObject transfer_resources_json(const native::TransferResources& resources) {
    const native::TransferResourceSnapshot snapshot = resources.snapshot();
    return QJsonObject{
        {"supported", true},
        {"limits", native::transfer_resource_limits_to_json(snapshot.limits)},
        {"available_cpu_workers", static_cast<qint64>(available_cpu_workers())},
        {"effective_cpu_workers", snapshot.effective_cpu_workers},
        {"memory_budget_bytes", decimal(snapshot.memory_budget_bytes)},
        {"managed_reserved_bytes", decimal(snapshot.managed_reserved_bytes)},
        {"memory_probe_valid", snapshot.memory_probe_valid},
    };
}

struct AgentTransferResourceService::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies d) : deps(std::move(d)) {}

    Dependencies deps;
    bool busy = false;

    using Reply = AgentIpcReply;

    void handle(const QJsonObject& request, Reply reply) {
        const QString id = ipc::request_id(request);
        if (ipc::request_method(request) == kMemoryObservationMethod) {
            if (!deps.resources) {
                reply(ipc::make_error_response(id, QStringLiteral("resources_unavailable"),
                                               QStringLiteral("Transfer memory observation is unavailable."), false));
                return;
            }
            reply(ipc::make_success_response(id, transfer_memory_observation_json(*deps.resources)));
            return;
        }
        const auto limits = native::transfer_resource_limits_from_json(ipc::request_params(request));
        if (!limits || limits->cpu_workers > available_cpu_workers()) {
            reply(ipc::make_error_response(id, QStringLiteral("invalid_params"), kInvalidLimitsText, false));
            return;
        }
        if (busy || !deps.resources || deps.resources->snapshot().closed) {
            respond(id, false, kBusyText, reply);
            return;
        }
        if (!deps.state_store_available || deps.state_database_path.isEmpty()) {
            respond(id, false, kStorageRequiredText, reply);
            return;
        }
        busy = true;
        auto held_reply = std::make_shared<Reply>(std::move(reply));
        auto job = [weak = weak_from_this(), context = QPointer<QObject>(deps.context), held_reply, id,
                    limits = *limits, path = deps.state_database_path] {
            const SaveResult result = save_limits(path, limits);
            QObject* receiver = context.data();
            if (receiver == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                receiver,
                [weak, held_reply, id, limits, result] {
                    if (auto impl = weak.lock()) {
                        impl->complete(held_reply, id, limits, result);
                    }
                },
                Qt::QueuedConnection);
        };
        if (!submit_blocking_job(deps.workers, std::move(job))) {
            busy = false;
            respond(id, false, kNotSavedText, take_reply(held_reply));
        }
    }

    void complete(const std::shared_ptr<Reply>& held_reply, const QString& id,
                  const native::TransferResourceLimits& limits, const SaveResult& result) {
        if (!*held_reply) {
            return;
        }
        busy = false;
        // The governor changes only once the setting is stored.
        const bool applied = result.saved && deps.resources && deps.resources->set_limits(limits);
        const Reply taken = take_reply(held_reply);
        if (applied) {
            respond(id, true, QString(), taken);
        } else {
            respond(id, false, result.error.isEmpty() ? kNotAppliedText : result.error, taken);
        }
    }

    void respond(const QString& id, bool ok, const QString& error, const Reply& reply) {
        const QJsonObject snapshot = deps.publish_snapshot();
        QJsonObject result;
        result.insert("ok", ok);
        result.insert("error", error);
        result.insert("snapshot", snapshot);
        result.insert("sequence", snapshot.value("sequence"));
        reply(ipc::make_success_response(id, result));
    }
};

AgentTransferResourceService::AgentTransferResourceService(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {}

AgentTransferResourceService::~AgentTransferResourceService() = default;

const QStringList& AgentTransferResourceService::ipc_methods() {
    static const QStringList methods{QStringLiteral("transfers.resources.setLimits"), kMemoryObservationMethod};
    return methods;
}

void AgentTransferResourceService::handle(const QJsonObject& request, std::function<void(QJsonObject)> reply) {
    impl_->handle(request, std::move(reply));
}

AgentTransferResourceSnapshotObserver::AgentTransferResourceSnapshotObserver(
    native::TransferResources* resources, std::function<std::optional<QJsonObject>()> load_snapshot,
    std::function<void()> request_publish, QObject* parent)
    : QObject(parent) {
    if (resources == nullptr) {
        return;
    }
    connect(
        resources, &native::TransferResources::capacityChanged, this,
        [guarded = QPointer<native::TransferResources>(resources), load = std::move(load_snapshot),
         publish = std::move(request_publish)] {
            if (guarded.isNull()) {
                return;
            }
            const std::optional<QJsonObject> stored = load ? load() : std::nullopt;
            if (stored && stored->value("transfer_resources").toObject() == transfer_resources_json(*guarded)) {
                return;
            }
            publish();
        },
        Qt::QueuedConnection);
}

} // namespace zorvan::desktop::agent_detail
