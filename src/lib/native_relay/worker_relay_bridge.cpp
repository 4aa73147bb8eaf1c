#include "native_relay/worker_relay_bridge.h"

#include "core/logging.h"

#include <QMetaObject>

#include <exception>

namespace zorvan::desktop::relay {

void WorkerRelayReply::complete(bool value)
{
    std::lock_guard lock(mutex_);
    if (done_) {
        return;
    }
    result_ = value;
    done_ = true;
    semaphore_.release();
}

bool WorkerRelayReply::wait()
{
    semaphore_.acquire();
    std::lock_guard lock(mutex_);
    return result_;
}

bool WorkerRelayBridge::call(std::function<bool()> fn)
{
    auto reply = std::make_shared<WorkerRelayReply>();
    {
        std::lock_guard lock(mutex_);
        if (closed_.load()) {
            return false;
        }
        std::erase_if(pending_, [](const std::weak_ptr<WorkerRelayReply>& entry) { return entry.expired(); });
        pending_.push_back(reply);
        QMetaObject::invokeMethod(
            owner_,
            [bridge = shared_from_this(), reply, fn = std::move(fn)] {
                if (bridge->closed()) {
                    reply->complete(false);
                    return;
                }
                bool value = false;
                try {
                    value = fn();
                } catch (const std::exception& error) {
                    ZV_LOG_ERROR("relay_worker owner_callback_failed error={}", error.what());
                } catch (...) {
                    ZV_LOG_ERROR("relay_worker owner_callback_failed error=unknown");
                }
                reply->complete(value);
            },
            Qt::QueuedConnection);
    }
    return reply->wait();
}

void WorkerRelayBridge::close()
{
    std::lock_guard lock(mutex_);
    closed_.store(true);
    for (const std::weak_ptr<WorkerRelayReply>& entry : pending_) {
        if (const std::shared_ptr<WorkerRelayReply> reply = entry.lock()) {
            reply->complete(false);
        }
    }
    pending_.clear();
}

} // namespace zorvan::desktop::relay
