#include "desktop_client/vault/vault_upload_api_pacer.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>

namespace zorvan::desktop::vault {

VaultUploadApiPacer::VaultUploadApiPacer(std::int32_t interval_ms) : interval_ms_(std::max(interval_ms, 0)) {}

std::int32_t VaultUploadApiPacer::interval_ms() const {
    std::lock_guard lock(mutex_);
    return interval_ms_;
}

void VaultUploadApiPacer::wait_turn() {
    std::unique_lock lock(mutex_);
    if (interval_ms_ == 0) return;
    std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    while (next_allowed_at_ms_ > now) {
        const std::int64_t slice = std::min(next_allowed_at_ms_ - now, kMaxWaitSliceMs);
        turn_changed_.wait_for(lock, std::chrono::milliseconds(slice));
        now = QDateTime::currentMSecsSinceEpoch();
    }
    next_allowed_at_ms_ = now + interval_ms_;
}

} // namespace zorvan::desktop::vault
