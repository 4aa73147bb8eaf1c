#pragma once

// The agent's background remover of retired secure-store entries and leftover maintenance
// files. Callers hand over references (or paths) with a reason and return at once; one worker
// thread ("zv-secure-store-maintenance") removes them in batches. References of the tracked
// kinds are first recorded in the state database and removed by a periodic pass only once no
// record names them; the same pass sweeps Vault upload-bundle keys nothing references any more.
// Enqueue from the thread that owns the runtime's state store; snapshot from any thread.

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace zorvan::desktop {

struct SecureStoreMaintenanceSnapshot {
    std::int32_t pending_secure_removes = 0;
    std::int32_t active_secure_remove_batches = 0;
    std::int32_t active_secure_remove_refs = 0;
    std::int64_t completed_secure_removes = 0;
    std::int64_t failed_secure_removes = 0;
    std::int32_t pending_file_removes = 0;
    std::int32_t active_file_remove_batches = 0;
    std::int32_t active_file_remove_paths = 0;
    std::int64_t completed_file_removes = 0;
    std::int64_t failed_file_removes = 0;
    std::int64_t completed_key_sweeps = 0;
    std::int64_t orphaned_keys_queued = 0;
    QString last_error;
};

QJsonObject secure_store_maintenance_snapshot_json(const SecureStoreMaintenanceSnapshot& snapshot);

inline constexpr char kMaintenanceThreadName[] = "zv-secure-store-maintenance";
inline constexpr char kUploadBundleKeyPrefix[] = "zv_vault_upload_bundle_key:";
inline constexpr int kMaintenancePassIntervalMs = 500;
inline constexpr std::int64_t kKeySweepIntervalMs = 86'400'000;

// A sweep candidate: the prefix, then a lower-case UUID without braces, exactly.
bool is_upload_bundle_sweep_candidate(const QString& key);
// Wait before the next key sweep after `failures_before` consecutive failures: 1 s doubling to 256 s.
std::int64_t key_sweep_retry_delay_ms(std::int32_t failures_before);

class SecureStoreMaintenanceQueue {
public:
    using SecureStoreFactory = std::function<std::unique_ptr<SecureStore>()>;

    // The state store may be null: then only direct batches run.
    SecureStoreMaintenanceQueue(SecureStoreFactory factory, SqliteDesktopStateStore* state_store);
    ~SecureStoreMaintenanceQueue();
    SecureStoreMaintenanceQueue(const SecureStoreMaintenanceQueue&) = delete;
    SecureStoreMaintenanceQueue& operator=(const SecureStoreMaintenanceQueue&) = delete;

    bool ensure_worker();
    void start();
    void enqueue_secure_removals(const QStringList& references, const QString& reason);
    void enqueue_file_removals(const QStringList& paths, const QString& reason);
    void set_removal_gate(std::function<bool()> gate);
    // Milliseconds since the Unix epoch for the key-sweep schedule and the due rows.
    void set_clock(std::function<std::int64_t()> now_ms);
    SecureStoreMaintenanceSnapshot snapshot() const;
    void stop(int wait_ms);

    // Posts one maintenance pass behind the work already posted.
    void request_maintenance_pass();
    // Waits until everything posted so far has run; false when the wait ran out or no worker runs.
    bool wait_for_posted_work(int timeout_ms);

    struct SharedState;
    struct WorkerState;

private:
    void post(std::function<void()> task);

    std::shared_ptr<SharedState> shared;
    std::shared_ptr<WorkerState> worker;
    SecureStoreFactory factory;
    SqliteDesktopStateStore* state_store = nullptr;
    QString database_path;
    bool started = false;
    std::function<bool()> removal_gate;
    QThread* worker_thread = nullptr;
    QObject* worker_context = nullptr;
};

} // namespace zorvan::desktop
