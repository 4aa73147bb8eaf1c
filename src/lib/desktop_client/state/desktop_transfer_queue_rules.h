#pragma once

// Shared rules that move transfer-queue rows between states: retries and final failures of relay and
// Vault transfers, the restore of failed rows at start, the reset of a relay row for a new attempt, and
// canonical ids and de-duplication of relay rows. Pure functions; safe on any thread.

#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/state/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_types.h"

#include <QList>
#include <cstdint>
#include <optional>

namespace zorvan::desktop {

struct DesktopTransferRetryPolicy {
    std::int32_t max_attempts = 1;
    std::int64_t base_delay_seconds = 1;
    bool backoff = false;
    std::int64_t max_delay_seconds = 0;
    std::int32_t jitter_seconds = 0;
    bool retry_connectivity_failures = false;
};

struct DesktopTransferQueueRetryResult {
    DesktopTransferQueueRecord record;
    bool retry_scheduled = false;
};

struct RelayQueueCanonicalization {
    QList<DesktopTransferQueueRecord> records;
    QList<DesktopTransferQueueRecord> superseded; // rows whose queue ids are gone; the caller removes them
    bool changed = false;
};

DesktopTransferQueueRetryResult apply_relay_failure_to_queue_record(
    const DesktopTransferQueueRecord& record, const relay::RelayTransferSnapshot& snapshot,
    const std::optional<relay::RelayResumeMetadata>& metadata, const DesktopTransferRetryPolicy& policy,
    std::int64_t now_seconds);
bool relay_failure_is_resumable(const relay::RelayTransferSnapshot& snapshot,
                                const std::optional<relay::RelayResumeMetadata>& metadata);
DesktopTransferQueueRecord mark_transfer_queue_record_failed(const DesktopTransferQueueRecord& record,
                                                             const QString& message, std::int64_t now_seconds);
DesktopTransferQueueRecord requeue_failed_relay_record(const DesktopTransferQueueRecord& record,
                                                       std::int32_t max_attempts, bool ignore_attempt_limit);
DesktopTransferQueueRetryResult apply_vault_failure_to_queue_record(
    const DesktopTransferQueueRecord& record, const vault::VaultTransferSnapshot& snapshot, bool is_vault_sync_transfer,
    bool transient_failure, std::int32_t max_attempts, std::int64_t retry_delay_seconds, std::int64_t now_seconds);
DesktopTransferQueueRecord requeue_failed_vault_record(const DesktopTransferQueueRecord& record, bool has_resume_record,
                                                       bool sync_root_accepts, bool is_vault_sync_transfer,
                                                       bool transient_failure, std::int32_t max_attempts);
bool has_runnable_vault_record(const QList<DesktopTransferQueueRecord>& records);
DesktopTransferQueueRecord normalize_relay_bundle_queue_record(const DesktopTransferQueueRecord& record);
RelayQueueCanonicalization canonicalize_relay_queue_records(const QList<DesktopTransferQueueRecord>& records);
bool has_relay_queue_record_for_transfer(const DesktopTransferQueueRecord& record,
                                         const QList<DesktopTransferQueueRecord>& records);
bool is_vault_admission_failure_record(const DesktopTransferQueueRecord& record);

} // namespace zorvan::desktop
