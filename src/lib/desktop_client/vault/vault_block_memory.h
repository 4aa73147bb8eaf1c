#pragma once

// The memory of one Vault block in flight: a governor reservation, optionally with committed
// page-aligned storage, and the buffers charged against it. Layout of the committed storage for a
// block of P plaintext bytes: [0, P) the plaintext, [P, 2P + 16) the ciphertext and its tag.
// Shared by the run and the block's stages on the shared transfer workers; the counters are
// guarded by the record's mutex.

#include "native_client/transfer_resources.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace zorvan::desktop::vault {

inline constexpr std::int64_t kVaultBlockReserveOverheadBytes = 1048704; // 1 MiB + 128
inline constexpr std::int64_t kVaultBlockLimitBytes = 33554432;          // 32 MiB of plaintext

struct VaultBlockMemory {
    std::shared_ptr<native::TransferMemoryReservation> reservation;
    std::mutex mutex;
    std::int64_t charged_bytes = 0;
    std::int64_t buffer_count = 0;

    explicit VaultBlockMemory(std::shared_ptr<native::TransferMemoryReservation> granted)
        : reservation(std::move(granted)) {}

    // Empty when the reservation has no committed storage.
    std::span<char> committed_storage() const;
};

// 8 x P + 1048704; throws "Vault block size is invalid." for P above 32 MiB or below 0.
std::int64_t vault_block_reservation_bytes(std::int64_t plain_bytes);
// 2 x P + 16.
std::int64_t vault_block_storage_bytes(std::int64_t plain_bytes);
// The plaintext size of block `index` of a file: 0 past the end.
std::int64_t block_plain_size(std::int64_t plain_total, std::int64_t block_size, std::int64_t index);

// Adds the bytes to the block's charge when the reservation covers the new total; otherwise throws
// "Vault block exceeded its reserved memory.".
void charge_block_memory(VaultBlockMemory& memory, std::int64_t bytes);

// A range of the committed storage; `length` -1 means to its end. Empty without committed storage;
// throws "Vault block exceeded its committed storage." for a range outside it.
std::span<char> block_storage_slice(const VaultBlockMemory& memory, std::int64_t offset, std::int64_t length);

// The bytes of one fetched, read or decrypted block: a view of committed storage or an owned array.
// Charges its memory when made and uncharges it when destroyed (on whichever thread drops it last).
class VaultBlockBuffer {
public:
    VaultBlockBuffer(std::shared_ptr<VaultBlockMemory> memory, std::span<char> committed);
    VaultBlockBuffer(std::shared_ptr<VaultBlockMemory> memory, QByteArray owned);
    ~VaultBlockBuffer();
    VaultBlockBuffer(const VaultBlockBuffer&) = delete;
    VaultBlockBuffer& operator=(const VaultBlockBuffer&) = delete;

    const char* data() const { return view_.data(); }
    std::int64_t size() const { return static_cast<std::int64_t>(view_.size()); }
    QByteArrayView bytes() const { return QByteArrayView(view_.data(), static_cast<qsizetype>(view_.size())); }

private:
    std::shared_ptr<VaultBlockMemory> memory_;
    QByteArray owned_;
    std::span<char> view_;
    std::int64_t charged_ = 0;
};

} // namespace zorvan::desktop::vault
