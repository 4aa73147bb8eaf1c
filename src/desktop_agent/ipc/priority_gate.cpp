#include "desktop_agent/ipc/priority_gate.h"

#include "core/logging.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include <QObject>

namespace zorvan::desktop::agent_detail {

namespace {

constexpr int kRequestFingerprintLength = 12;

QString request_fp(const QString& id) {
    return log_fingerprint(id, kRequestFingerprintLength);
}

} // namespace

void AgentIpcPriorityGate::install() {
    if (installed) {
        return;
    }
    installed = true;
    using ipc::LocalRpcServer;

    connections.append(QObject::connect(server, &LocalRpcServer::connected_client_count_changed, context,
                                        [callback = on_client_count_changed](int) {
                                            if (callback) {
                                                callback();
                                            }
                                        }));

    connections.append(QObject::connect(
        server, &LocalRpcServer::request_started, server,
        [depth = priority_depth](const QString&, const QString&) { depth->fetch_add(1); }, Qt::DirectConnection));

    connections.append(QObject::connect(
        server, &LocalRpcServer::request_admission_released, server,
        [depth = priority_depth, stopping = stopping, target = context, vault = resume_vault_queue,
         relay = resume_relay_queue](const QString&, const QString&) {
            const int previous = depth->fetch_sub(1);
            if (previous <= 0) {
                depth->store(0);
                ZV_LOG_WARNING("desktop_agent ipc_priority_gate_unbalanced previous={}", previous);
                return;
            }
            if (previous > 1 || stopping->load()) {
                return;
            }
            QMetaObject::invokeMethod(
                target,
                [stopping, vault, relay] {
                    if (stopping->load()) {
                        return;
                    }
                    if (vault) {
                        vault();
                    }
                    if (relay) {
                        relay();
                    }
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection));

    connections.append(QObject::connect(
        server, &LocalRpcServer::request_dispatched, server,
        [slow_us = control_queue_slow_us](const QString& method, const QString& id, qlonglong queue_wait_us,
                                          int pending_requests) {
            if (queue_wait_us >= slow_us) {
                ZV_LOG_WARNING("desktop_agent ipc_control_queue_slow method={} request_fp={} wait_us={} pending={}",
                               method, request_fp(id), queue_wait_us, pending_requests);
                return;
            }
            ZV_LOG_DEBUG("desktop_agent ipc_control_dispatch method={} request_fp={} wait_us={} pending={}", method,
                         request_fp(id), queue_wait_us, pending_requests);
        },
        Qt::DirectConnection));

    connections.append(QObject::connect(
        server, &LocalRpcServer::request_stage_timing, server,
        [slow_us = accept_slow_us](const QString& method, const QString& id, const QString& stage,
                                   qlonglong elapsed_us) {
            if (stage == QLatin1String("accepted") && elapsed_us >= slow_us) {
                ZV_LOG_WARNING("desktop_agent ipc_accept_slow method={} request_fp={} elapsed_us={}", method,
                               request_fp(id), elapsed_us);
                return;
            }
            ZV_LOG_DEBUG("desktop_agent ipc_stage method={} request_fp={} stage={} elapsed_us={}", method,
                         request_fp(id), stage, elapsed_us);
        },
        Qt::DirectConnection));

    connections.append(QObject::connect(
        server, &LocalRpcServer::request_handler_timing, server,
        [](const QString& method, const QString& id, qlonglong elapsed_us) {
            ZV_LOG_DEBUG("desktop_agent ipc_handler_timing method={} request_fp={} elapsed_us={}", method,
                         request_fp(id), elapsed_us);
        },
        Qt::DirectConnection));
}

} // namespace zorvan::desktop::agent_detail
