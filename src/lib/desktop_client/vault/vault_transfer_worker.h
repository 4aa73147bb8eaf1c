#pragma once

// Runs one Vault transfer on a transfer lane thread. So far only its cancellation exists, which the
// agent's runtime reaches from the runtime thread while the worker runs on its lane.

#include "native_client/transfer_stages.h"

#include <QObject>

#include <atomic>
#include <memory>

namespace zorvan::desktop::vault {

class VaultTransferWorker : public QObject {
public:
    VaultTransferWorker();

    // Any thread: sets `cancel_requested`, then the stop block's cancel byte that the block stages
    // read.
    void cancel();
    bool cancel_requested() const;
    const std::shared_ptr<native::TransferStageStop>& stop() const { return stop_; }

private:
    std::atomic<bool> cancel_requested_{false};
    std::shared_ptr<native::TransferStageStop> stop_ = std::make_shared<native::TransferStageStop>();
};

} // namespace zorvan::desktop::vault
