#include "desktop_client/vault/vault_transfer_worker.h"

namespace zorvan::desktop::vault {

VaultTransferWorker::VaultTransferWorker() = default;

void VaultTransferWorker::cancel() {
    cancel_requested_.store(true);
    stop_->stop.store(true);
}

bool VaultTransferWorker::cancel_requested() const {
    return cancel_requested_.load();
}

} // namespace zorvan::desktop::vault
