// Dedicated mode: the outer server starts "DesktopIpcServer", "DesktopIpcControl" and, without a runtime context
// of its own, "DesktopIpcRuntime", and runs an inner server that owns the endpoint on the server thread.

#include <QThread>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_server_internal.h"

namespace zorvan::desktop::ipc {

using namespace server_detail;

namespace {

// Runs fn on the object's thread and waits for it; runs it directly when that thread is the caller's.
template <typename Fn>
void run_blocking_on(QObject* object, Fn&& fn) {
    if (object->thread() == QThread::currentThread()) {
        fn();
    } else {
        QMetaObject::invokeMethod(object, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
    }
}

QThread* start_named_thread(const char* name, QThread::Priority priority, QObject* context) {
    auto* thread = new QThread;
    thread->setObjectName(QString::fromLatin1(name));
    context->moveToThread(thread);
    thread->start(priority);
    return thread;
}

void join_thread(QThread*& thread) {
    if (thread == nullptr) {
        return;
    }
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}

}  // namespace

bool LocalRpcServer::listen_dedicated(const QString& endpoint, QString* error) {
    endpoint_name = endpoint;
    if (endpoint_name.isEmpty()) {
        if (error != nullptr) {
            *error = QStringLiteral("IPC endpoint name is empty");
        }
        return false;
    }
    const quint64 generation = dedicated_generation.fetch_add(1) + 1;
    auto lifecycle = std::make_shared<DedicatedRequestLifecycle>();
    lifecycle->generation.store(generation);
    lifecycle->server = this;
    request_lifecycle = lifecycle;
    mirrored_client_count.store(0);

    if (dispatcher_context.isNull()) {
        auto* context = new QObject;
        runtime_context = context;
        owns_runtime_context = true;
        runtime_thread = start_named_thread("DesktopIpcRuntime", QThread::HighPriority, context);
    } else {
        runtime_context = dispatcher_context;
        owns_runtime_context = false;
    }
    control_context = new QObject;
    control_thread = start_named_thread("DesktopIpcControl", QThread::HighestPriority, control_context);

    server_thread = new QThread;
    server_thread->setObjectName(QStringLiteral("DesktopIpcServer"));
    inner_server = new LocalRpcServer;
    auto target = std::make_shared<DedicatedIoDispatchTarget>();
    target->server = inner_server;
    target->alive = true;
    target->mailbox = std::make_shared<EventPreflightMailbox>();
    io_target.store(target, std::memory_order_release);
    inner_server->moveToThread(server_thread);

    connect(inner_server, &LocalRpcServer::connected_client_count_changed, this,
            [this](int count) {
                mirrored_client_count.store(count);
                emit connected_client_count_changed(count);
            },
            Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_started, this, &LocalRpcServer::request_started, Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_acknowledged, this, &LocalRpcServer::request_acknowledged,
            Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_admission_released, this,
            &LocalRpcServer::request_admission_released, Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_stage_timing, this, &LocalRpcServer::request_stage_timing,
            Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_response_queued, this, &LocalRpcServer::request_response_queued,
            Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_response_written, this, &LocalRpcServer::request_response_written,
            Qt::DirectConnection);
    connect(inner_server, &LocalRpcServer::request_abandoned, this, &LocalRpcServer::request_abandoned,
            Qt::DirectConnection);

    server_thread->start(QThread::HighestPriority);

    bool result = false;
    QString inner_error;
    LocalRpcServer* inner = inner_server;
    QMetaObject::invokeMethod(
        inner,
        [this, inner, lifecycle, generation, &result, &inner_error]() {
            inner->enable_dedicated_io();
            inner->set_memory_accounting(process_registry);
            inner->set_auth_secret(auth_secret);
            inner->set_auth_exempt_methods(auth_exempt_methods);
            inner->set_dedicated_forwarder([outer = this, lifecycle, generation](const QJsonObject& request,
                                                                                ReplyFunction reply) {
                outer->dispatch_dedicated_request(lifecycle, request, std::move(reply), generation);
            });
            result = inner->listen(endpoint_name, &inner_error);
        },
        Qt::BlockingQueuedConnection);
    if (!result) {
        if (error != nullptr) {
            *error = inner_error;
        }
        stop_dedicated();
    }
    return result;
}

void LocalRpcServer::detach_dedicated_io_target() {
    const auto target = io_target.load(std::memory_order_acquire);
    if (target) {
        std::shared_ptr<EventPreflightMailbox> mailbox;
        {
            std::lock_guard lock(target->mutex);
            target->alive = false;
            target->server = nullptr;
            mailbox = target->mailbox;
        }
        if (mailbox) {
            close_event_mailbox(*mailbox);
        }
    }
    io_target.store(nullptr, std::memory_order_release);
}

void LocalRpcServer::retire_request_lifecycle() {
    if (!request_lifecycle) {
        return;
    }
    request_lifecycle->stopped.store(true);
    request_lifecycle->generation.fetch_add(1);
    request_lifecycle->pending.store(0);
    std::lock_guard lock(request_lifecycle->mutex);
    request_lifecycle->server = nullptr;
}

void LocalRpcServer::stop_dedicated() {
    detach_dedicated_io_target();
    retire_request_lifecycle();
    if (inner_server != nullptr) {
        LocalRpcServer* inner = inner_server;
        run_blocking_on(inner, [inner]() {
            inner->abandon_pending_requests();
            inner->deactivate_reply_target();
        });
    }
    if (control_context != nullptr) {
        QObject* context = control_context;
        run_blocking_on(context, [context]() { delete context; });
        control_context = nullptr;
    }
    join_thread(control_thread);
    if (inner_server != nullptr && inner_server->thread() != QThread::currentThread()) {
        QMetaObject::invokeMethod(inner_server, []() {}, Qt::BlockingQueuedConnection);
    }
    if (QObject* context = runtime_context.data()) {
        if (owns_runtime_context) {
            run_blocking_on(context, [context]() { delete context; });
        } else if (context->thread() != QThread::currentThread()) {
            QMetaObject::invokeMethod(context, []() {}, Qt::BlockingQueuedConnection);
        }
    }
    runtime_context = nullptr;
    owns_runtime_context = false;
    join_thread(runtime_thread);
    if (inner_server != nullptr) {
        LocalRpcServer* inner = inner_server;
        run_blocking_on(inner, [inner]() { inner->close(); });
        inner->disconnect(this);
        inner->deleteLater();  // runs on the server thread before it finishes
        inner_server = nullptr;
    }
    join_thread(server_thread);
    mirrored_client_count.store(0);
}

}  // namespace zorvan::desktop::ipc
