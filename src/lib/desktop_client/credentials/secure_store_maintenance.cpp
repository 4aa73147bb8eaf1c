#include "desktop_client/credentials/secure_store_maintenance.h"

#include "core/logging.h"
#include "desktop_client/relay/cloud_cleanup_context_key.h"
#include "desktop_client/vault/vault_upload_secret_lock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace zorvan::desktop {

namespace {

constexpr int kGateWaitStepMs = 10;
constexpr std::int64_t kRetryPauseMs = 1000;
constexpr std::int64_t kMaxSweepRetryMs = 300'000;
constexpr std::int32_t kMaxSweepRetryExponent = 8;
const QString kUnspecifiedReason = QStringLiteral("unspecified");
const QString kRecoveryReason = QStringLiteral("cleanup-recovery");
const QString kOrphanReason = QStringLiteral("orphan-upload-bundle");
const QString kStoreUnavailableError = QStringLiteral("Secure storage is not available.");
const QString kFileRemoveError = QStringLiteral("Could not remove a maintenance file.");
const QString kPersistError = QStringLiteral("Could not persist secure-store cleanup.");
const QString kSweepRetryError = QStringLiteral("Keystore reconciliation will retry.");
const QString kCleanupRetryError = QStringLiteral("Secure-store cleanup will retry.");

std::int64_t wall_clock_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

QStringList normalized(const QStringList& items) {
    QStringList result;
    for (const QString& item : items) {
        if (!item.isEmpty() && !result.contains(item)) {
            result.append(item);
        }
    }
    return result;
}

void add_capped(std::int32_t& counter, qsizetype amount) {
    const std::int64_t sum = static_cast<std::int64_t>(counter) + amount;
    counter = static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

void subtract_floored(std::int32_t& counter, qsizetype amount) {
    counter = static_cast<std::int32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(counter) - amount));
}

QString reason_or_unspecified(const QString& reason) {
    return reason.isEmpty() ? kUnspecifiedReason : reason;
}

} // namespace

struct SecureStoreMaintenanceQueue::SharedState {
    mutable std::mutex mutex;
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
    bool stopping = false;
    std::int32_t tracked_pending = 0;
    std::function<bool()> removal_gate;
    std::function<std::int64_t()> clock;

    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    std::function<bool()> gate() const {
        std::lock_guard lock(mutex);
        return removal_gate;
    }
    std::int64_t now_ms() const {
        std::function<std::int64_t()> copy;
        {
            std::lock_guard lock(mutex);
            copy = clock;
        }
        return copy ? copy() : wall_clock_ms();
    }
    // The pass never waits: it goes on only while not stopping and the gate is open.
    bool may_proceed() const {
        if (is_stopping()) {
            return false;
        }
        const std::function<bool()> open = gate();
        return !open || open();
    }
    // Batches wait for the gate in small steps; false when stopping.
    bool wait_for_gate(const std::function<bool()>& open) const {
        while (open && !open()) {
            if (is_stopping()) {
                return false;
            }
            QThread::msleep(kGateWaitStepMs);
        }
        return !is_stopping();
    }
};

struct SecureStoreMaintenanceQueue::WorkerState {
    std::unique_ptr<SecureStore> store;
    std::unique_ptr<SqliteDesktopStateStore> database;
    QStringList recovery_references;
    std::int64_t next_pass_time = 0;
    bool sweep_enabled = false;
    std::int64_t next_sweep_time = 0;
    std::int32_t sweep_failures = 0;
};

namespace {

using SharedState = SecureStoreMaintenanceQueue::SharedState;
using WorkerState = SecureStoreMaintenanceQueue::WorkerState;
using Factory = SecureStoreMaintenanceQueue::SecureStoreFactory;

void ensure_store(WorkerState& worker, const Factory& factory) {
    if (!worker.store && factory) {
        worker.store = factory();
    }
}

void run_remove_batch(SharedState& shared, WorkerState& worker, const Factory& factory, const QStringList& references,
                      const QString& reason, const std::function<bool()>& gate) {
    const qsizetype n = references.size();
    if (!shared.wait_for_gate(gate)) {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.pending_secure_removes, n);
        return;
    }
    {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.pending_secure_removes, n);
        shared.active_secure_remove_batches += 1;
        add_capped(shared.active_secure_remove_refs, n);
    }
    QElapsedTimer timer;
    timer.start();
    ensure_store(worker, factory);
    std::int64_t removed = 0;
    std::int64_t failed = 0;
    QString batch_error;
    if (!worker.store) {
        failed = n;
        batch_error = kStoreUnavailableError;
    } else {
        for (const QString& reference : references) {
            if (!shared.wait_for_gate(gate)) {
                break;
            }
            QString error;
            if (worker.store->remove(reference, &error)) {
                ++removed;
            } else {
                ++failed;
                if (!error.isEmpty()) {
                    batch_error = error;
                }
            }
        }
    }
    {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.active_secure_remove_batches, 1);
        subtract_floored(shared.active_secure_remove_refs, n);
        shared.completed_secure_removes += removed;
        shared.failed_secure_removes += failed;
        if (!batch_error.isEmpty()) {
            shared.last_error = batch_error;
        }
    }
    if (failed == 0) {
        ZV_LOG_INFO("secure_store_maintenance remove_batch reason={} refs={} removed={} elapsed_ms={}", reason, n, removed,
                    timer.elapsed());
    } else {
        ZV_LOG_WARNING("secure_store_maintenance remove_batch reason={} refs={} removed={} failed={} elapsed_ms={} error={}",
                       reason, n, removed, failed, timer.elapsed(), batch_error);
    }
}

void run_file_batch(SharedState& shared, const QStringList& paths, const QString& reason,
                    const std::function<bool()>& gate) {
    const qsizetype n = paths.size();
    if (!shared.wait_for_gate(gate)) {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.pending_file_removes, n);
        return;
    }
    {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.pending_file_removes, n);
        shared.active_file_remove_batches += 1;
        add_capped(shared.active_file_remove_paths, n);
    }
    QElapsedTimer timer;
    timer.start();
    std::int64_t removed = 0;
    std::int64_t failed = 0;
    for (const QString& path : paths) {
        if (!shared.wait_for_gate(gate)) {
            break;
        }
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink()) {
            ++removed;
        } else if (QFile::remove(path)) {
            ++removed;
        } else {
            ++failed;
        }
    }
    {
        std::lock_guard lock(shared.mutex);
        subtract_floored(shared.active_file_remove_batches, 1);
        subtract_floored(shared.active_file_remove_paths, n);
        shared.completed_file_removes += removed;
        shared.failed_file_removes += failed;
        if (failed > 0) {
            shared.last_error = kFileRemoveError;
        }
    }
    if (failed == 0) {
        ZV_LOG_INFO("secure_store_maintenance file_remove_batch reason={} paths={} removed={} elapsed_ms={}", reason, n,
                    removed, timer.elapsed());
    } else {
        ZV_LOG_WARNING("secure_store_maintenance file_remove_batch reason={} paths={} removed={} failed={} elapsed_ms={}",
                       reason, n, removed, failed, timer.elapsed());
    }
}

enum class SweepOutcome { done, end_pass };

SweepOutcome run_key_sweep(SharedState& shared, WorkerState& worker, const Factory& factory, std::int64_t now) {
    ensure_store(worker, factory);
    if (!worker.store || !worker.store->supports_key_listing()) {
        worker.sweep_enabled = false;
        return SweepOutcome::done;
    }
    std::unique_lock<std::shared_mutex> upload_lock(vault::vault_upload_secret_lock(), std::try_to_lock);
    if (!upload_lock.owns_lock()) {
        return SweepOutcome::done;
    }
    QString error;
    const std::optional<QStringList> keys = worker.store->list_keys(QString::fromLatin1(kUploadBundleKeyPrefix), &error);
    bool success = keys.has_value();
    QStringList orphans;
    if (success) {
        for (const QString& key : *keys) {
            if (!shared.may_proceed()) {
                return SweepOutcome::end_pass;
            }
            if (!is_upload_bundle_sweep_candidate(key)) {
                continue;
            }
            bool referenced = false;
            if (!worker.database->secure_store_cleanup_ref_in_use(key, &referenced, &error)) {
                success = false;
                break;
            }
            if (!referenced) {
                orphans.append(key);
            }
        }
    }
    if (success) {
        success = worker.database->enqueue_secure_store_cleanup(orphans, kOrphanReason, &error);
    }
    if (success) {
        worker.next_sweep_time = now + kKeySweepIntervalMs;
        worker.sweep_failures = 0;
        {
            std::lock_guard lock(shared.mutex);
            shared.completed_key_sweeps += 1;
            shared.orphaned_keys_queued += orphans.size();
        }
        ZV_LOG_INFO("secure_store_maintenance key_sweep inspected={} orphaned={}", keys->size(), orphans.size());
    } else {
        const std::int64_t delay = key_sweep_retry_delay_ms(worker.sweep_failures);
        worker.next_sweep_time = now + delay;
        worker.sweep_failures += 1;
        {
            std::lock_guard lock(shared.mutex);
            shared.last_error = kSweepRetryError;
        }
        ZV_LOG_WARNING("secure_store_maintenance key_sweep_failed retry_seconds={}", delay / 1000);
    }
    return SweepOutcome::done;
}

void run_cleanup_rows(SharedState& shared, WorkerState& worker, const Factory& factory, std::int64_t now) {
    const std::int64_t now_seconds = now / 1000;
    QString error;
    const QList<DesktopSecureStoreCleanupRecord> rows = worker.database->due_secure_store_cleanups(now_seconds, &error);
    if (!error.isEmpty()) {
        return;
    }
    if (!rows.isEmpty()) {
        ensure_store(worker, factory);
    }
    for (const DesktopSecureStoreCleanupRecord& row : rows) {
        if (!shared.may_proceed()) {
            break;
        }
        const QString& reference = row.secret_ref;
        std::unique_lock<std::shared_mutex> upload_lock;
        if (reference.startsWith(QLatin1String("zv_vault_upload_"))) {
            upload_lock = std::unique_lock<std::shared_mutex>(vault::vault_upload_secret_lock(), std::try_to_lock);
            if (!upload_lock.owns_lock()) {
                break;
            }
        }
        bool referenced = false;
        if (!is_transfer_secret_ref(reference)
            || !worker.database->secure_store_cleanup_ref_in_use(reference, &referenced, &error)) {
            break;
        }
        if (referenced) {
            if (!worker.database->defer_secure_store_cleanup(reference, now_seconds, &error)) {
                break;
            }
            continue;
        }
        if (reference.startsWith(QLatin1String("cloud-context:"))) {
            const QString context_key = relay::cloud_cleanup_context_key(reference);
            if (context_key.isEmpty()
                || !worker.database->enqueue_secure_store_cleanup({context_key}, row.reason, &error)) {
                break;
            }
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.active_secure_remove_batches = 1;
            shared.active_secure_remove_refs = 1;
        }
        const bool removed = worker.store && worker.store->remove(reference, &error);
        bool row_done = false;
        if (removed) {
            row_done = worker.database->erase_secure_store_cleanup(reference, &error);
        } else {
            worker.database->retry_secure_store_cleanup(reference, now_seconds, &error);
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.active_secure_remove_batches = 0;
            shared.active_secure_remove_refs = 0;
            if (removed && row_done) {
                shared.completed_secure_removes += 1;
            } else {
                shared.failed_secure_removes += 1;
                shared.last_error = kCleanupRetryError;
            }
        }
        if (!(removed && row_done)) {
            worker.next_pass_time = wall_clock_ms() + kRetryPauseMs;
            break;
        }
    }
}

void run_maintenance_pass(SharedState& shared, WorkerState& worker, const Factory& factory) {
    if (!worker.database || !shared.may_proceed() || wall_clock_ms() < worker.next_pass_time) {
        return;
    }
    QString error;
    bool ready = worker.database->open(&error);
    if (ready && !worker.recovery_references.isEmpty()) {
        ready = worker.database->enqueue_secure_store_cleanup(worker.recovery_references, kRecoveryReason, &error);
    }
    if (!ready) {
        {
            std::lock_guard lock(shared.mutex);
            shared.last_error = kPersistError;
        }
        worker.next_pass_time = wall_clock_ms() + kRetryPauseMs;
        return;
    }
    worker.recovery_references.clear();
    const std::int64_t now = shared.now_ms();
    if (worker.sweep_enabled && now >= worker.next_sweep_time
        && run_key_sweep(shared, worker, factory, now) == SweepOutcome::end_pass) {
        return;
    }
    run_cleanup_rows(shared, worker, factory, now);
    const std::int32_t count = worker.database->secure_store_cleanup_queue_size(&error);
    if (count >= 0) {
        std::lock_guard lock(shared.mutex);
        shared.tracked_pending = count;
        if (count == 0 && worker.sweep_failures == 0) {
            shared.last_error.clear();
        }
    }
}

} // namespace

QJsonObject secure_store_maintenance_snapshot_json(const SecureStoreMaintenanceSnapshot& s) {
    return QJsonObject{{"pending_secure_removes", s.pending_secure_removes},
                       {"active_secure_remove_batches", s.active_secure_remove_batches},
                       {"active_secure_remove_refs", s.active_secure_remove_refs},
                       {"completed_secure_removes", static_cast<double>(s.completed_secure_removes)},
                       {"failed_secure_removes", static_cast<double>(s.failed_secure_removes)},
                       {"pending_file_removes", s.pending_file_removes},
                       {"active_file_remove_batches", s.active_file_remove_batches},
                       {"active_file_remove_paths", s.active_file_remove_paths},
                       {"completed_file_removes", static_cast<double>(s.completed_file_removes)},
                       {"failed_file_removes", static_cast<double>(s.failed_file_removes)},
                       {"completed_key_sweeps", static_cast<double>(s.completed_key_sweeps)},
                       {"orphaned_keys_queued", static_cast<double>(s.orphaned_keys_queued)},
                       {"last_error", s.last_error}};
}

bool is_upload_bundle_sweep_candidate(const QString& key) {
    const QString prefix = QString::fromLatin1(kUploadBundleKeyPrefix);
    if (!key.startsWith(prefix)) {
        return false;
    }
    const QString rest = key.mid(prefix.size());
    const QUuid uuid(rest);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == rest;
}

std::int64_t key_sweep_retry_delay_ms(std::int32_t failures_before) {
    const std::int32_t exponent = std::clamp(failures_before, 0, kMaxSweepRetryExponent);
    return std::min<std::int64_t>(1000LL << exponent, kMaxSweepRetryMs);
}

SecureStoreMaintenanceQueue::SecureStoreMaintenanceQueue(SecureStoreFactory factory_in,
                                                         SqliteDesktopStateStore* state_store_in)
    : shared(std::make_shared<SharedState>()),
      worker(std::make_shared<WorkerState>()),
      factory(std::move(factory_in)),
      state_store(state_store_in),
      database_path(state_store_in != nullptr ? state_store_in->path() : QString()) {}

SecureStoreMaintenanceQueue::~SecureStoreMaintenanceQueue() {
    stop(3000);
}

void SecureStoreMaintenanceQueue::post(std::function<void()> task) {
    if (worker_context != nullptr) {
        QMetaObject::invokeMethod(worker_context, std::move(task), Qt::QueuedConnection);
    }
}

bool SecureStoreMaintenanceQueue::ensure_worker() {
    if (worker_thread != nullptr) {
        return true;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->stopping = false;
    }
    worker_thread = new QThread();
    worker_thread->setObjectName(QString::fromLatin1(kMaintenanceThreadName));
    worker_context = new QObject();
    worker_context->moveToThread(worker_thread);
    const std::shared_ptr<WorkerState> worker_state = worker;
    QObject::connect(
        worker_thread, &QThread::finished, worker_context,
        [worker_state] {
            worker_state->database.reset();
            worker_state->store.reset();
        },
        Qt::DirectConnection);
    QObject::connect(worker_thread, &QThread::finished, worker_context, &QObject::deleteLater);
    worker_thread->start(QThread::LowPriority);
    if (!database_path.isEmpty()) {
        QObject* context = worker_context;
        post([shared_state = shared, worker_state, factory_copy = factory, path = database_path, sweep = started,
              context] {
            worker_state->database = std::make_unique<SqliteDesktopStateStore>(path);
            worker_state->sweep_enabled = sweep;
            auto* timer = new QTimer(context);
            timer->setInterval(kMaintenancePassIntervalMs);
            QObject::connect(timer, &QTimer::timeout, context, [shared_state, worker_state, factory_copy] {
                run_maintenance_pass(*shared_state, *worker_state, factory_copy);
            });
            timer->start();
            run_maintenance_pass(*shared_state, *worker_state, factory_copy);
        });
    }
    return true;
}

void SecureStoreMaintenanceQueue::start() {
    if (state_store == nullptr) {
        return;
    }
    started = true;
    ensure_worker();
    post([shared_state = shared, worker_state = worker, factory_copy = factory] {
        worker_state->sweep_enabled = true;
        run_maintenance_pass(*shared_state, *worker_state, factory_copy);
    });
}

void SecureStoreMaintenanceQueue::request_maintenance_pass() {
    ensure_worker();
    post([shared_state = shared, worker_state = worker, factory_copy = factory] {
        run_maintenance_pass(*shared_state, *worker_state, factory_copy);
    });
}

bool SecureStoreMaintenanceQueue::wait_for_posted_work(int timeout_ms) {
    if (worker_context == nullptr) {
        return false;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([done] { done->set_value(); });
    return finished.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

void SecureStoreMaintenanceQueue::enqueue_secure_removals(const QStringList& references, const QString& reason) {
    QStringList remaining = normalized(references);
    if (remaining.isEmpty()) {
        return;
    }
    ensure_worker();
    if (state_store != nullptr) {
        QStringList tracked;
        QStringList untracked;
        for (const QString& reference : remaining) {
            (is_transfer_secret_ref(reference) ? tracked : untracked).append(reference);
        }
        if (!tracked.isEmpty()) {
            QString error;
            const bool recorded = state_store->enqueue_secure_store_cleanup(tracked, reason, &error);
            post([shared_state = shared, worker_state = worker, factory_copy = factory, recorded, tracked] {
                if (!recorded) {
                    worker_state->recovery_references.append(tracked);
                }
                run_maintenance_pass(*shared_state, *worker_state, factory_copy);
            });
        }
        remaining = untracked;
        if (remaining.isEmpty()) {
            return;
        }
    }
    {
        std::lock_guard lock(shared->mutex);
        add_capped(shared->pending_secure_removes, remaining.size());
    }
    post([shared_state = shared, worker_state = worker, factory_copy = factory, remaining,
          label = reason_or_unspecified(reason), gate = removal_gate] {
        run_remove_batch(*shared_state, *worker_state, factory_copy, remaining, label, gate);
    });
}

void SecureStoreMaintenanceQueue::enqueue_file_removals(const QStringList& paths, const QString& reason) {
    const QStringList remaining = normalized(paths);
    if (remaining.isEmpty()) {
        return;
    }
    ensure_worker();
    {
        std::lock_guard lock(shared->mutex);
        add_capped(shared->pending_file_removes, remaining.size());
    }
    post([shared_state = shared, remaining, label = reason_or_unspecified(reason), gate = removal_gate] {
        run_file_batch(*shared_state, remaining, label, gate);
    });
}

void SecureStoreMaintenanceQueue::set_removal_gate(std::function<bool()> gate) {
    removal_gate = gate;
    std::lock_guard lock(shared->mutex);
    shared->removal_gate = std::move(gate);
}

void SecureStoreMaintenanceQueue::set_clock(std::function<std::int64_t()> now_ms) {
    std::lock_guard lock(shared->mutex);
    shared->clock = std::move(now_ms);
}

SecureStoreMaintenanceSnapshot SecureStoreMaintenanceQueue::snapshot() const {
    std::lock_guard lock(shared->mutex);
    SecureStoreMaintenanceSnapshot s;
    s.pending_secure_removes = shared->pending_secure_removes;
    add_capped(s.pending_secure_removes, shared->tracked_pending);
    s.active_secure_remove_batches = shared->active_secure_remove_batches;
    s.active_secure_remove_refs = shared->active_secure_remove_refs;
    s.completed_secure_removes = shared->completed_secure_removes;
    s.failed_secure_removes = shared->failed_secure_removes;
    s.pending_file_removes = shared->pending_file_removes;
    s.active_file_remove_batches = shared->active_file_remove_batches;
    s.active_file_remove_paths = shared->active_file_remove_paths;
    s.completed_file_removes = shared->completed_file_removes;
    s.failed_file_removes = shared->failed_file_removes;
    s.completed_key_sweeps = shared->completed_key_sweeps;
    s.orphaned_keys_queued = shared->orphaned_keys_queued;
    s.last_error = shared->last_error;
    return s;
}

void SecureStoreMaintenanceQueue::stop(int wait_ms) {
    if (worker_thread == nullptr) {
        return;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->stopping = true;
    }
    QThread* thread = worker_thread;
    worker_thread = nullptr;
    worker_context = nullptr;
    thread->quit();
    if (thread->wait(std::max(wait_ms, 1))) {
        delete thread;
        worker->store.reset();
        return;
    }
    ZV_LOG_WARNING("secure_store_maintenance stop_timeout wait_ms={}", wait_ms);
    // The stuck worker keeps the old states and winds down on its own; nothing here waits on it.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    auto fresh = std::make_shared<SharedState>();
    {
        std::lock_guard lock(shared->mutex);
        fresh->completed_secure_removes = shared->completed_secure_removes;
        fresh->failed_secure_removes = shared->failed_secure_removes;
        fresh->completed_file_removes = shared->completed_file_removes;
        fresh->failed_file_removes = shared->failed_file_removes;
        fresh->completed_key_sweeps = shared->completed_key_sweeps;
        fresh->orphaned_keys_queued = shared->orphaned_keys_queued;
        fresh->last_error = shared->last_error;
        fresh->tracked_pending = shared->tracked_pending;
        fresh->removal_gate = shared->removal_gate;
        fresh->clock = shared->clock;
    }
    shared = fresh;
    worker = std::make_shared<WorkerState>();
}

} // namespace zorvan::desktop
