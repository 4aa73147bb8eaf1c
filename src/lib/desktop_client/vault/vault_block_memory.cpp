#include "desktop_client/vault/vault_block_memory.h"

#include <limits>
#include <stdexcept>

namespace zorvan::desktop::vault {

namespace {

[[noreturn]] void throw_reserved() { throw std::runtime_error("Vault block exceeded its reserved memory."); }

} // namespace

std::span<char> VaultBlockMemory::committed_storage() const {
    if (!reservation || reservation->buffer() == nullptr) return {};
    return {static_cast<char*>(reservation->buffer()), static_cast<std::size_t>(reservation->buffer_bytes())};
}

std::int64_t vault_block_reservation_bytes(std::int64_t plain_bytes) {
    if (plain_bytes < 0 || plain_bytes > kVaultBlockLimitBytes) throw std::runtime_error("Vault block size is invalid.");
    return 8 * plain_bytes + kVaultBlockReserveOverheadBytes;
}

std::int64_t vault_block_storage_bytes(std::int64_t plain_bytes) { return 2 * plain_bytes + 16; }

std::int64_t block_plain_size(std::int64_t plain_total, std::int64_t block_size, std::int64_t index) {
    if (block_size <= 0 || index < 0) return 0;
    if (index > std::numeric_limits<std::int64_t>::max() / block_size) return 0;
    const std::int64_t offset = index * block_size;
    if (offset >= plain_total) return 0;
    return std::min(plain_total - offset, block_size);
}

void charge_block_memory(VaultBlockMemory& memory, std::int64_t bytes) {
    std::lock_guard lock(memory.mutex);
    if (bytes < 0 || !memory.reservation) throw_reserved();
    const std::int64_t total = memory.charged_bytes + bytes;
    if (static_cast<quint64>(total) > memory.reservation->capacity() ||
        !memory.reservation->set_resident_bytes(static_cast<quint64>(total))) {
        throw_reserved();
    }
    memory.charged_bytes = total;
    memory.buffer_count += 1;
}

std::span<char> block_storage_slice(const VaultBlockMemory& memory, std::int64_t offset, std::int64_t length) {
    const std::span<char> storage = memory.committed_storage();
    if (storage.empty()) return {};
    const auto capacity = static_cast<std::int64_t>(storage.size());
    if (offset < 0 || offset > capacity || length < -1 || (length >= 0 && capacity - offset < length)) {
        throw std::runtime_error("Vault block exceeded its committed storage.");
    }
    return storage.subspan(static_cast<std::size_t>(offset),
                           static_cast<std::size_t>(length == -1 ? capacity - offset : length));
}

VaultBlockBuffer::VaultBlockBuffer(std::shared_ptr<VaultBlockMemory> memory, std::span<char> committed)
    : memory_(std::move(memory)), view_(committed), charged_(static_cast<std::int64_t>(committed.size())) {
    charge_block_memory(*memory_, charged_);
}

VaultBlockBuffer::VaultBlockBuffer(std::shared_ptr<VaultBlockMemory> memory, QByteArray owned)
    : memory_(std::move(memory)), owned_(std::move(owned)) {
    owned_.reserve(owned_.size());
    charged_ = static_cast<std::int64_t>(owned_.capacity());
    charge_block_memory(*memory_, charged_);
    view_ = std::span<char>(owned_.data(), static_cast<std::size_t>(owned_.size()));
}

VaultBlockBuffer::~VaultBlockBuffer() {
    std::lock_guard lock(memory_->mutex);
    memory_->charged_bytes -= charged_;
    memory_->buffer_count -= 1;
    if (memory_->reservation) memory_->reservation->set_resident_bytes(static_cast<quint64>(memory_->charged_bytes));
}

} // namespace zorvan::desktop::vault
