// Request table and reply hand-off on the server that owns the sockets, and the dedicated request pipeline
// (admission, control step, accepted reply, runtime step) of the outer server.

#include <QElapsedTimer>
#include <QLocalSocket>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"
#include "desktop_ipc/desktop_ipc_types.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

namespace {

constexpr auto kStageAccepted = "accepted";
constexpr auto kStageFinal = "final";
constexpr auto kStageAbandoned = "abandoned";

}  // namespace

quint64 LocalRpcServer::record_request(const QString& method, const QString& id, qint64 received_us) {
    const quint64 seq = ++request_sequence;
    request_table.insert(seq, RequestRecord{method, id, received_us, false});
    emit request_started(method, id);
    return seq;
}

void LocalRpcServer::dispatch_decoded_request(QLocalSocket* socket, const QJsonObject& request, qint64 received_us,
                                              std::optional<IpcAuthProof> verification) {
    const bool valid = validate_request(request, nullptr);
    const QString method = valid ? request_method(request) : QString();
    const QString id = valid ? request_id(request) : QString();

    WriteCallback write_notifier = [target = reply_target, server = this, method, id](bool written) {
        if (!written) {
            return;
        }
        post_to_server(target, server, [method, id](LocalRpcServer* owner) {
            emit owner->request_response_written(method, id);
        });
    };

    if (!dedicated_forwarder) {
        quint64 seq = 0;
        if (valid) {
            seq = record_request(method, id, received_us);
        }
        const QJsonObject response = handle_request_inline(socket, request, verification ? &*verification : nullptr);
        bool queued = false;
        if (!response.isEmpty()) {
            queued = write_object(socket, response, write_notifier);
        }
        if (valid) {
            release_admission(seq);
            emit_stage_timing(seq, QString::fromLatin1(queued ? kStageFinal : kStageAbandoned), true);
            if (queued) {
                emit request_response_queued(method, id);
            } else {
                emit request_abandoned(method, id);
            }
        }
        return;
    }

    bool authenticated = false;
    const QJsonObject error = authenticate_request(socket, request, &authenticated, verification ? &*verification : nullptr);
    if (!authenticated) {
        if (!error.isEmpty()) {
            write_object(socket, error, {});
        }
        return;
    }
    const quint64 seq = record_request(method, id, received_us);
    ReplyFunction reply = [target = reply_target, server = this, socket = QPointer<QLocalSocket>(socket), method, id,
                           seq, write_notifier](QJsonObject response, AsyncReplyKind kind, WriteCallback callback) {
        std::lock_guard lock(target->mutex);
        if (!target->alive || target->server != server) {
            return;
        }
        QMetaObject::invokeMethod(
            server,
            [target, server, socket, method, id, seq, response = std::move(response), kind,
             callback = std::move(callback), write_notifier]() mutable {
                {
                    std::lock_guard again(target->mutex);
                    if (!target->alive || target->server != server) {
                        return;
                    }
                }
                server->hand_off_reply(socket, method, id, seq, std::move(response), kind, std::move(callback),
                                       write_notifier);
            },
            Qt::QueuedConnection);
    };
    dedicated_forwarder(request, std::move(reply));
}

void LocalRpcServer::hand_off_reply(QPointer<QLocalSocket> socket, const QString& method, const QString& id,
                                    quint64 seq, QJsonObject response, AsyncReplyKind kind,
                                    WriteCallback write_callback, WriteCallback write_notifier) {
    if (kind == AsyncReplyKind::accepted) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        WriteCallback handoff = [once, target = reply_target, method, id, seq,
                                 write_callback = std::move(write_callback)](bool handed_over) {
            if (once->exchange(true)) {
                return;
            }
            LocalRpcServer* server = nullptr;
            {
                std::lock_guard lock(target->mutex);
                if (!target->alive) {
                    return;
                }
                server = target->server;
            }
            if (server == nullptr) {
                return;
            }
            if (handed_over) {
                emit server->request_acknowledged(method, id);
            }
            if (write_callback) {
                write_callback(handed_over);
            }
            server->release_admission(seq);
            server->emit_stage_timing(seq, QString::fromLatin1(handed_over ? kStageAccepted : kStageAbandoned),
                                      !handed_over);
            if (!handed_over) {
                emit server->request_abandoned(method, id);
            }
        };
        write_with_handoff(socket.data(), response, std::move(handoff));
        return;
    }

    bool queued = false;
    if (!socket.isNull() && !response.isEmpty()) {
        QJsonObject message = response;
        if (kind == AsyncReplyKind::completed) {
            message = make_request_completed_event(response, static_cast<qint64>(++completed_event_sequence));
        }
        queued = write_object(socket.data(), message, std::move(write_notifier));
    }
    release_admission(seq);
    emit_stage_timing(seq, QString::fromLatin1(queued ? kStageFinal : kStageAbandoned), true);
    if (queued) {
        emit request_response_queued(method, id);
    } else {
        emit request_abandoned(method, id);
    }
    if (write_callback) {
        write_callback(queued);
    }
}

QJsonObject LocalRpcServer::handle_request_inline(QLocalSocket* socket, const QJsonObject& request,
                                                  const IpcAuthProof* verification) {
    bool authenticated = false;
    const QJsonObject error = authenticate_request(socket, request, &authenticated, verification);
    if (!authenticated) {
        return error;
    }
    if (runtime_handler) {
        return runtime_handler(request);
    }
    return make_error_response(request_id(request), QStringLiteral("method_not_found"),
                               QStringLiteral("Unknown IPC method"), false);
}

void LocalRpcServer::release_admission(quint64 seq) {
    const auto it = request_table.find(seq);
    if (it == request_table.end() || it->admission_released) {
        return;
    }
    it->admission_released = true;
    emit request_admission_released(it->method, it->id);
}

void LocalRpcServer::emit_stage_timing(quint64 seq, const QString& stage, bool erase) {
    const auto it = request_table.find(seq);
    if (it == request_table.end()) {
        return;
    }
    const qint64 elapsed = std::max<qint64>(0, monotonic_now_us() - it->received_us);
    const RequestRecord record = *it;
    if (erase) {
        request_table.erase(it);
    }
    emit request_stage_timing(record.method, record.id, stage, elapsed);
}

void LocalRpcServer::abandon_pending_requests() {
    const auto sequences = request_table.keys();
    for (const quint64 seq : sequences) {
        const auto it = request_table.constFind(seq);
        if (it == request_table.constEnd()) {
            continue;
        }
        const QString method = it->method;
        const QString id = it->id;
        release_admission(seq);
        emit_stage_timing(seq, QString::fromLatin1(kStageAbandoned), true);
        emit request_abandoned(method, id);
    }
    request_table.clear();
}

// --- Dedicated pipeline -------------------------------------------------------------------------------------

bool LocalRpcServer::DedicatedRequestLifecycle::is_current(quint64 captured) const {
    return !stopped.load() && generation.load() == captured;
}

void LocalRpcServer::DedicatedRequestLifecycle::release(quint64 captured) {
    if (!is_current(captured)) {
        return;
    }
    if (pending.fetch_sub(1) <= 0) {
        pending.store(0);
    }
}

void LocalRpcServer::DedicatedRequestLifecycle::post_handler_timing(quint64 captured, const QString& method,
                                                                    const QString& id, qint64 elapsed_us) {
    if (!is_current(captured)) {
        return;
    }
    std::lock_guard lock(mutex);
    if (server.isNull()) {
        return;
    }
    QObject* outer = server.data();
    QMetaObject::invokeMethod(
        outer,
        [this_lifecycle = shared_from_this(), outer, captured, method, id, elapsed_us]() {
            bool ok = false;
            {
                std::lock_guard again(this_lifecycle->mutex);
                ok = this_lifecycle->server.data() == outer && this_lifecycle->is_current(captured);
            }
            if (ok) {
                emit static_cast<LocalRpcServer*>(outer)->request_handler_timing(method, id, elapsed_us);
            }
        },
        Qt::QueuedConnection);
}

void LocalRpcServer::dispatch_dedicated_request(const std::shared_ptr<DedicatedRequestLifecycle>& lifecycle,
                                                const QJsonObject& request, ReplyFunction reply, quint64 generation) {
    if (!lifecycle || !lifecycle->is_current(generation)) {
        return;
    }
    const int pending_now = lifecycle->pending.fetch_add(1) + 1;
    const QString method = request_method(request);
    const QString id = request_id(request);
    if (pending_now > max_pending_requests) {
        lifecycle->release(generation);
        reply(make_error_response(id, QStringLiteral("ipc_backpressure"), QStringLiteral("Too many pending UI requests"),
                                  true),
              AsyncReplyKind::final, {});
        return;
    }
    if (control_context == nullptr) {
        lifecycle->release(generation);
        reply(make_error_response(id, QStringLiteral("ipc_unavailable"),
                                  QStringLiteral("IPC control dispatcher is unavailable"), true),
              AsyncReplyKind::final, {});
        return;
    }
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    QMetaObject::invokeMethod(
        control_context,
        [outer = this, lifecycle, request, reply = std::move(reply), generation, pending_now, method, id, timer]() {
            if (!lifecycle->is_current(generation)) {
                return;
            }
            emit outer->request_dispatched(method, id, timer->nsecsElapsed() / 1000, pending_now);
            if (outer->control_handler) {
                std::optional<QJsonObject> answer = outer->control_handler(request);
                if (!lifecycle->is_current(generation)) {
                    return;
                }
                if (answer) {
                    reply(*answer, AsyncReplyKind::final, {});
                    lifecycle->release(generation);
                    return;
                }
            }
            const bool accepted = outer->accepted_replies_enabled;
            WriteCallback continuation = [outer, lifecycle, request, reply, generation, accepted, id](bool handed_over) {
                if (!handed_over) {
                    lifecycle->release(generation);
                    return;
                }
                if (!lifecycle->is_current(generation)) {
                    return;
                }
                QObject* context = outer->runtime_context.data();
                if (context != nullptr) {
                    QMetaObject::invokeMethod(
                        context,
                        [outer, lifecycle, request, reply, generation, accepted]() {
                            outer->run_runtime_step(lifecycle, request, reply, generation, accepted);
                        },
                        Qt::QueuedConnection);
                    return;
                }
                if (lifecycle->is_current(generation)) {
                    reply(make_error_response(id, QStringLiteral("ipc_unavailable"),
                                              QStringLiteral("IPC runtime dispatcher is unavailable"), true),
                          accepted ? AsyncReplyKind::completed : AsyncReplyKind::final, {});
                    lifecycle->release(generation);
                }
            };
            if (accepted) {
                reply(make_accepted_response(id), AsyncReplyKind::accepted, std::move(continuation));
            } else {
                continuation(true);
            }
        },
        Qt::QueuedConnection);
}

void LocalRpcServer::run_runtime_step(const std::shared_ptr<DedicatedRequestLifecycle>& lifecycle,
                                      const QJsonObject& request, const ReplyFunction& reply, quint64 generation,
                                      bool accepted) {
    if (!lifecycle->is_current(generation)) {
        return;
    }
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    auto once = std::make_shared<std::atomic<bool>>(false);
    RuntimeCompletion completion = [lifecycle, reply, generation, accepted, timer, once,
                                    method = request_method(request), id = request_id(request)](QJsonObject response) {
        if (once->exchange(true)) {
            return;
        }
        lifecycle->post_handler_timing(generation, method, id, timer->nsecsElapsed() / 1000);
        if (lifecycle->is_current(generation)) {
            reply(std::move(response), accepted ? AsyncReplyKind::completed : AsyncReplyKind::final, {});
        }
        lifecycle->release(generation);
    };
    if (runtime_dispatcher) {
        runtime_dispatcher(request, std::move(completion));
    } else if (runtime_handler) {
        completion(runtime_handler(request));
    } else {
        completion(make_error_response(request_id(request), QStringLiteral("method_not_found"),
                                       QStringLiteral("Unknown IPC method"), false));
    }
}

}  // namespace zorvan::desktop::ipc
