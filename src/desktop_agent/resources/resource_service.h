#pragma once

#include "desktop_agent/ipc/blocking_submit.h"
#include "native_client/transfer_resources.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zorvan::desktop::agent_detail {

// Reads and changes the limits of the agent's transfer governor and keeps them in the state
// database. Requests and save results are handled on the thread of `context` (the runtime thread).
class AgentTransferResourceService {
public:
    struct Dependencies {
        std::shared_ptr<native::TransferResources> resources; // may be empty
        QString state_database_path;
        bool state_store_available = false;
        QObject* context = nullptr;
        AgentBlockingSubmit workers;
        // Publishes a new agent snapshot at once and returns it.
        std::function<QJsonObject()> publish_snapshot;
    };

    explicit AgentTransferResourceService(Dependencies dependencies);
    ~AgentTransferResourceService();
    AgentTransferResourceService(const AgentTransferResourceService&) = delete;
    AgentTransferResourceService& operator=(const AgentTransferResourceService&) = delete;

    static const QStringList& ipc_methods();
    void handle(const QJsonObject& request, std::function<void(QJsonObject)> reply);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The snapshot's `transfer_resources` section.
QJsonObject transfer_resources_json(const native::TransferResources& resources);
QString transfer_resource_settings_key();
// The limits to start with; anything but a valid stored object gives the default.
native::TransferResourceLimits transfer_resource_limits_from_setting(const std::optional<QString>& stored);

// Asks for a (coalesced) snapshot publication when a capacity change shows in the
// `transfer_resources` section. Lives on the runtime thread.
class AgentTransferResourceSnapshotObserver : public QObject {
public:
    // `load_snapshot` returns the latest stored agent snapshot, none before the first.
    AgentTransferResourceSnapshotObserver(native::TransferResources* resources,
                                          std::function<std::optional<QJsonObject>()> load_snapshot,
                                          std::function<void()> request_publish, QObject* parent);
};

} // namespace zorvan::desktop::agent_detail
