#pragma once

// The stand-in's Cloud transfers: each belongs to an account and a workspace and is kept as the
// record the management API returns. Guarded by its own mutex, so tests may seed and inspect it
// while the service thread answers.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>

namespace zorvan::test_support {

class ServiceRoutes;
class SessionServiceState;

struct CloudStandInTransfer {
    QString owner;        // the account's user name
    QString workspace_id; // as the service names it ("private_workspace" for the private one)
    QJsonObject record;   // "transfer_id", "friendly_name", "expires_at", ...
};

class CloudTransferServiceState {
public:
    std::mutex mutex;
    QList<CloudStandInTransfer> transfers; // in creation order
    QHash<QString, QJsonObject> options;   // by workspace id; a default answers for the others

    // Seeds a transfer with a fresh id; returns the id.
    QString add_transfer(const QString& owner, const QString& workspace_id, QJsonObject record);
    CloudStandInTransfer* find(const QString& transfer_id);
};

void install_cloud_transfer_endpoints(ServiceRoutes& routes, const std::shared_ptr<SessionServiceState>& sessions,
                                      const std::shared_ptr<CloudTransferServiceState>& transfers);

} // namespace zorvan::test_support
