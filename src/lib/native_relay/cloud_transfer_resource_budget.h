#pragma once

#include <QObject>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace zorvan::native {

class TransferResources;

// A first-come, first-served byte budget for cloud payload segments. Grants arrive
// asynchronously on the requester's thread as opaque handles; dropping a handle returns its
// bytes. Callable from any thread.
class CloudTransferResourceBudget {
public:
    struct State;

    CloudTransferResourceBudget(int max_outstanding, qint64 capacity_bytes);

    bool acquire(QObject* context, qint64 bytes, std::function<void(std::shared_ptr<void>)> granted);
    // The budget's bytes first, then as many bytes of the governor's managed memory, retried
    // every 10 ms while the governor has none.
    bool acquire_managed(QObject* context, qint64 bytes, std::shared_ptr<TransferResources> resources,
                         std::function<bool()> stop_requested,
                         std::function<void(std::shared_ptr<void>)> granted);
    void cancel_waiting(QObject* context);

    qint64 capacity_bytes() const;
    int max_outstanding() const;
    qint64 reserved_bytes() const;
    int outstanding() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvan::native
