// The asynchronous client's requests and events: writing a request, tracking it until its answer, reporting
// slow ones, and holding events back while any request is pending (one snapshot change kept, the latest).
#include "desktop_ipc/desktop_ipc_client.h"

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_client_detail.h"

namespace zorvan::desktop::ipc {

using namespace client_detail;

namespace {

const QString kSnapshotChangedEvent = QStringLiteral("agent.snapshotChanged");

} // namespace

QByteArray encode_outgoing_frame(IpcCryptoSession& session, bool sealed, const QJsonObject& object, QString* error) {
    if (!sealed) {
        return encode_json_frame(object);
    }
    const QByteArray payload = session.encrypt_json(object, error);
    return payload.isEmpty() ? QByteArray() : encode_frame(payload);
}

bool LocalRpcAsyncClient::write_request(const QJsonObject& object, QString* error) {
    const QByteArray frame = encode_outgoing_frame(crypto_session_, secret_valid(), object, error);
    if (frame.isEmpty()) {
        return false;
    }
    if (socket_.write(frame) != frame.size()) {
        if (error) {
            *error = QStringLiteral("Failed to write IPC request");
        }
        return false;
    }
    return true;
}

QString LocalRpcAsyncClient::send_request(const QString& method, const QJsonObject& params) {
    if (owner_pid_ != zorvan::process_memory::current_process_id()) {
        stop();
        emit transport_error(QStringLiteral("Inherited IPC channels require a fresh connection."));
        return {};
    }
    if (!is_connected()) {
        const bool authenticating = secret_valid() && socket_.state() == QLocalSocket::ConnectedState;
        emit transport_error(authenticating ? QStringLiteral("IPC client is not authenticated")
                                            : QStringLiteral("IPC client is not connected"));
        return {};
    }
    const QString id = new_request_id();
    QJsonObject request = make_request(id, method, params);
    if (secret_valid()) {
        request = sign_ipc_request(request, auth_secret_);
    }
    QString error;
    if (write_request(request, &error)) {
        pending_requests_.insert(id, PendingRequest{method, monotonic_ms(), kFirstSlowReportMs});
        if (!slow_request_timer_.isActive()) {
            slow_request_timer_.start();
        }
        return id;
    }
    const RpcResponse failure =
        failed_response(id, error.isEmpty() ? QStringLiteral("Failed to write IPC request") : error);
    // The caller learns the id before it hears of the failure.
    QTimer::singleShot(0, this, [this, failure] {
        emit request_finished(failure);
        schedule_event_drain();
    });
    return id;
}

void LocalRpcAsyncClient::handle_accepted_response(const RpcResponse& response) {
    const auto found = pending_requests_.find(response.id);
    if (found == pending_requests_.end()) {
        return;
    }
    found->started_ms = monotonic_ms();
    found->next_report_ms = kFirstSlowReportMs;
    const QString method = found->method;
    emit request_accepted(method, response.id);
}

void LocalRpcAsyncClient::finish_request(const RpcResponse& response) {
    pending_requests_.remove(response.id);
    if (pending_requests_.isEmpty()) {
        slow_request_timer_.stop();
    }
    emit request_finished(response);
    schedule_event_drain();
}

void LocalRpcAsyncClient::enqueue_event(const RpcEvent& event) {
    if (event.event == kSnapshotChangedEvent) {
        deferred_events_.removeIf([](const RpcEvent& queued) { return queued.event == kSnapshotChangedEvent; });
    }
    deferred_events_.append(event);
    schedule_event_drain();
}

void LocalRpcAsyncClient::fail_pending_requests(const QString& message) {
    const QList<QString> ids = pending_requests_.keys();
    for (const QString& id : ids) {
        if (pending_requests_.remove(id) > 0) {
            emit request_finished(failed_response(id, message));
        }
    }
    slow_request_timer_.stop();
}

void LocalRpcAsyncClient::schedule_event_drain() {
    if (pending_requests_.isEmpty() && !deferred_events_.isEmpty() && !event_drain_timer_.isActive()) {
        event_drain_timer_.start(0);
    }
}

void LocalRpcAsyncClient::drain_events() {
    if (!pending_requests_.isEmpty()) {
        return;
    }
    const std::uint64_t generation = generation_;
    for (int delivered = 0; delivered < kEventsPerDrainTurn; ++delivered) {
        if (generation_ != generation || deferred_events_.isEmpty()) {
            break;
        }
        const RpcEvent event = deferred_events_.takeFirst();
        emit event_received(event);
        if (!pending_requests_.isEmpty()) {
            break;
        }
    }
    schedule_event_drain();
}

void LocalRpcAsyncClient::report_slow_requests() {
    const int pending_count = int(pending_requests_.size());
    const qint64 now = monotonic_ms();
    const QList<QString> ids = pending_requests_.keys();
    for (const QString& id : ids) {
        const auto found = pending_requests_.find(id);
        if (found == pending_requests_.end()) {
            continue;
        }
        const qint64 elapsed = now - found->started_ms;
        if (elapsed >= found->next_report_ms) {
            found->next_report_ms = elapsed + kSlowReportRepeatMs;
            const QString method = found->method;
            emit request_pending_slow(method, id, elapsed, pending_count);
        }
    }
}

} // namespace zorvan::desktop::ipc
