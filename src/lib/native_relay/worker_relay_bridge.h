#pragma once

// How a relay transport running on a worker thread reaches its owner's thread: a blocking call that
// the owner thread answers, and a close that wakes every waiter with false once the owner is going.

#include <QObject>
#include <QSemaphore>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvan::desktop::relay {

// One blocking call: the first value stored wins and wakes the waiter.
class WorkerRelayReply {
public:
    void complete(bool value);
    bool wait();

private:
    std::mutex mutex_;
    QSemaphore semaphore_{0};
    bool done_ = false;
    bool result_ = false;
};

class WorkerRelayBridge : public std::enable_shared_from_this<WorkerRelayBridge> {
public:
    explicit WorkerRelayBridge(QObject* owner) : owner_(owner) {}

    // Worker threads only: runs `fn` on the owner thread and waits for it without a time limit. False when
    // the bridge is or becomes closed; an `fn` that throws answers false.
    bool call(std::function<bool()> fn);
    // Owner thread, once: wakes every waiter with false; later owner steps do nothing.
    void close();
    bool closed() const { return closed_.load(); }
    QObject* owner() const { return owner_; }

private:
    QObject* owner_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<WorkerRelayReply>> pending_;
};

} // namespace zorvan::desktop::relay
