#include "desktop_client/relay/relay_client.h"

#include <QMutexLocker>
#include <QUuid>

namespace zorvan::desktop::relay {

QString new_relay_transfer_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

RelayClient::RelayClient(std::shared_ptr<RelayTransport> transport_in, const RelayRetryPolicy& policy)
    : transport(std::move(transport_in)), retry_policy(policy) {}

void RelayClient::register_transfer(const std::shared_ptr<RelayTransfer>& created) {
    QMutexLocker lock(&mutex);
    transfers.insert(created->id(), created);
}

std::shared_ptr<RelayTransfer> RelayClient::start_send(const StartRelaySendRequest& request,
                                                       const RelayTransferCreated& on_created) {
    auto created = std::make_shared<RelayTransfer>(new_relay_transfer_id(), request, retry_policy);
    created->mark_preparing();
    register_transfer(created);
    if (on_created) on_created(created);
    if (transport) transport->start_send(created, request);
    return created;
}

std::shared_ptr<RelayTransfer> RelayClient::start_receive(const StartRelayReceiveRequest& request) {
    auto created = std::make_shared<RelayTransfer>(new_relay_transfer_id(), request, retry_policy);
    created->mark_preparing();
    register_transfer(created);
    if (transport) transport->start_receive(created, request);
    return created;
}

std::shared_ptr<RelayTransfer> RelayClient::restore_send(const StartRelaySendRequest& request,
                                                         const RelayResumeMetadata& metadata,
                                                         const RelayTransferCreated& on_created) {
    auto created = std::make_shared<RelayTransfer>(new_relay_transfer_id(), request, retry_policy);
    created->restore(metadata);
    register_transfer(created);
    if (on_created) on_created(created);
    if (transport) transport->restore_send(created, request, metadata);
    return created;
}

std::shared_ptr<RelayTransfer> RelayClient::restore_receive(const StartRelayReceiveRequest& request,
                                                            const RelayResumeMetadata& metadata) {
    auto created = std::make_shared<RelayTransfer>(new_relay_transfer_id(), request, retry_policy);
    created->restore(metadata);
    register_transfer(created);
    if (transport) transport->restore_receive(created, request, metadata);
    return created;
}

std::shared_ptr<RelayTransfer> RelayClient::transfer(const QString& id) const {
    QMutexLocker lock(&mutex);
    return transfers.value(id);
}

std::vector<RelayTransferSnapshot> RelayClient::snapshots() const {
    QMutexLocker lock(&mutex);
    std::vector<RelayTransferSnapshot> result;
    result.reserve(static_cast<std::size_t>(transfers.size()));
    for (const auto& entry : transfers) result.push_back(entry->snapshot());
    return result;
}

bool RelayClient::cancel(const QString& id) {
    const auto found = transfer(id);
    if (!found || !found->cancel()) return false;
    if (transport) transport->cancel(id);
    return true;
}

bool RelayClient::pause(const QString& id) {
    const auto found = transfer(id);
    if (!found || !found->pause()) return false;
    if (transport) transport->pause(id);
    return true;
}

bool RelayClient::resume(const QString& id) {
    const auto found = transfer(id);
    if (!found || !found->resume()) return false;
    if (transport) transport->resume(id);
    return true;
}

bool RelayClient::remove_finished(const QString& id) {
    QMutexLocker lock(&mutex);
    const auto found = transfers.constFind(id);
    if (found == transfers.constEnd()) return true;
    if (!is_terminal_relay_state(found.value()->snapshot().state)) return false;
    if (transport && !transport->release_idle_transfer(id)) return false;
    transfers.erase(found);
    return true;
}

void RelayClient::fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done) {
    if (transport) {
        transport->fetch_download_metadata(link, std::move(done));
        return;
    }
    if (done) {
        RelayDownloadMetadata metadata;
        metadata.error = QStringLiteral("Relay transport is not available.");
        done(metadata);
    }
}

} // namespace zorvan::desktop::relay
