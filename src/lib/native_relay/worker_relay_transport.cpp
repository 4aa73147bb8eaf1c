#include "native_relay/worker_relay_transport.h"

#include "core/logging.h"
#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "native_client/transfer_resources.h"
#include "native_relay/relay_transport.h"
#include "native_relay/worker_relay_bridge.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <vector>

namespace zorvan::desktop::relay {

namespace {

constexpr int kShutdownIdleCheckMs = 10;
constexpr int kJoinSliceMs = 10;
// Past this, a worker that has not ended is logged once; the wait goes on (its code is still running).
constexpr int kJoinLogAfterMs = 1500;

void post(QObject* context, std::function<void()> step)
{
    QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

bool is_terminal(RelayTransfer& transfer) { return is_terminal_relay_state(transfer.snapshot().state); }

} // namespace

struct WorkerRelayTransport::Impl {
    struct Worker {
        QThread thread;
        QObject* context = nullptr; // lives on `thread`; deleted when it finishes
        QString bound_transfer_id;  // empty: free
    };

    struct Job {
        std::shared_ptr<RelayTransfer> transfer;
        QString transfer_id;
        std::uint64_t order = 0;
        std::shared_ptr<RelayTransport> inner_transport; // worker thread only
        Worker* worker = nullptr;
        std::function<void(RelayTransport&)> pending_operation;
        std::function<void()> deferred_step;
        std::atomic<bool> finished{false};
        bool paused = false;
        std::atomic<std::int64_t> generation{0};
        std::atomic<std::int64_t> active_generation{0};
    };
    using JobPtr = std::shared_ptr<Job>;

    WorkerRelayTransport* owner = nullptr;
    RelayClientConfig config;
    int max_workers = 1;
    Factory factory;
    std::shared_ptr<WorkerRelayBridge> bridge;
    QTimer poll_timer;
    std::vector<std::unique_ptr<Worker>> workers;
    QHash<QString, JobPtr> jobs;
    std::uint64_t next_order = 0;
    std::shared_ptr<RelayTransport> metadata_transport;
    std::atomic<std::uint64_t> cookie_generation{0};

    // Jobs in the order they were queued, so earlier transfers get free threads first.
    std::vector<JobPtr> ordered_jobs() const
    {
        std::vector<JobPtr> list(jobs.begin(), jobs.end());
        std::sort(list.begin(), list.end(), [](const JobPtr& a, const JobPtr& b) { return a->order < b->order; });
        return list;
    }

    Worker* create_worker()
    {
        auto worker = std::make_unique<Worker>();
        worker->thread.setObjectName(QStringLiteral("RelayTransfer-%1").arg(workers.size() + 1));
        worker->context = new QObject;
        worker->context->moveToThread(&worker->thread);
        QObject::connect(&worker->thread, &QThread::finished, worker->context, &QObject::deleteLater);
        // Low priority has no effect under Linux's default scheduler (SCHED_OTHER); kept for the intent.
        worker->thread.start(QThread::LowPriority);
        workers.push_back(std::move(worker));
        return workers.back().get();
    }

    void release_worker(const JobPtr& job)
    {
        if (job->worker != nullptr && job->worker->bound_transfer_id == job->transfer_id) {
            job->worker->bound_transfer_id.clear();
        }
    }

    void enqueue_job(const std::shared_ptr<RelayTransfer>& transfer, std::function<void(RelayTransport&)> operation)
    {
        auto job = std::make_shared<Job>();
        job->transfer = transfer;
        job->transfer_id = transfer->id();
        job->order = next_order++;
        job->pending_operation = std::move(operation);
        jobs.insert(job->transfer_id, job);
        schedule_jobs();
    }

    void schedule_jobs()
    {
        for (const JobPtr& job : ordered_jobs()) {
            if (job->finished.load() || job->paused || is_terminal(*job->transfer)) {
                continue;
            }
            if (job->worker == nullptr && job->pending_operation) {
                auto free = std::find_if(workers.begin(), workers.end(),
                                         [](const auto& worker) { return worker->bound_transfer_id.isEmpty(); });
                Worker* worker = nullptr;
                if (free != workers.end()) {
                    worker = free->get();
                } else if (static_cast<int>(workers.size()) < max_workers) {
                    worker = create_worker();
                } else {
                    continue;
                }
                job->worker = worker;
                worker->bound_transfer_id = job->transfer_id;
                auto operation = std::move(job->pending_operation);
                job->pending_operation = nullptr;
                // The start runs at the job's current generation, so a resume queued before the start has
                // nothing left to do.
                job->deferred_step = nullptr;
                post(worker->context, [job, operation = std::move(operation), config = worker_config(job),
                                       factory = factory, bridge = bridge] {
                    start_job_on_worker(job, operation, config, factory, *bridge);
                });
            }
            if (job->worker != nullptr && job->deferred_step && job->worker->bound_transfer_id.isEmpty()) {
                job->worker->bound_transfer_id = job->transfer_id;
                auto step = std::move(job->deferred_step);
                job->deferred_step = nullptr;
                step();
            }
        }
    }

    // Worker thread.
    static void start_job_on_worker(const JobPtr& job, const std::function<void(RelayTransport&)>& operation,
                                    const RelayClientConfig& config, const Factory& factory,
                                    const WorkerRelayBridge& bridge)
    {
        if (bridge.closed()) {
            job->finished.store(true);
            return;
        }
        job->active_generation.store(job->generation.load());
        job->inner_transport = factory(config);
        if (!job->inner_transport) {
            job->finished.store(true);
            return;
        }
        if (is_terminal(*job->transfer)) {
            return;
        }
        operation(*job->inner_transport);
    }

    void poll_jobs()
    {
        for (const JobPtr& job : ordered_jobs()) {
            if (job->finished.load()) {
                release_worker(job);
                continue;
            }
            if (job->worker == nullptr) {
                continue;
            }
            const RelayTransferSnapshot snapshot = job->transfer->snapshot();
            if (is_terminal_relay_state(snapshot.state) || (snapshot.finalizing && snapshot.background_upload)) {
                post(job->worker->context, [job] {
                    if (!job->inner_transport || job->inner_transport->is_transfer_idle(job->transfer_id)) {
                        job->inner_transport.reset();
                        job->finished.store(true);
                    }
                });
            }
        }
        schedule_jobs();
    }

    void end_job(const QString& transfer_id, bool cancel)
    {
        const JobPtr job = jobs.value(transfer_id);
        if (!job) {
            return;
        }
        const std::int64_t generation = ++job->generation;
        job->deferred_step = nullptr;
        job->paused = !cancel;
        if (job->worker != nullptr) {
            post(job->worker->context, [this, job, generation, cancel, bridge = bridge] {
                job->active_generation.store(generation);
                if (job->inner_transport) {
                    if (cancel) {
                        job->inner_transport->cancel(job->transfer_id);
                    } else {
                        job->inner_transport->pause(job->transfer_id);
                    }
                }
                if (!cancel && !bridge->closed()) {
                    post(owner, [this, job, generation, bridge] {
                        if (!bridge->closed() && job->generation.load() == generation) {
                            release_worker(job);
                        }
                    });
                }
            });
        } else if (cancel) {
            job->pending_operation = nullptr;
            job->finished.store(true);
        }
    }

    void resume(const QString& transfer_id)
    {
        const JobPtr job = jobs.value(transfer_id);
        if (!job || job->finished.load()) {
            return;
        }
        const std::int64_t generation = ++job->generation;
        job->paused = false;
        job->deferred_step = [job, generation, bridge = bridge] {
            post(job->worker->context, [job, generation, bridge] {
                if (!bridge->closed() && job->generation.load() == generation && job->inner_transport) {
                    job->active_generation.store(generation);
                    job->inner_transport->resume(job->transfer_id);
                }
            });
        };
        release_worker(job);
        schedule_jobs();
    }

    void update_cookie(const QString& cookie, std::uint64_t generation)
    {
        if (cookie.isEmpty()) {
            return;
        }
        std::uint64_t current = cookie_generation.load();
        do {
            if (generation <= current) {
                return;
            }
        } while (!cookie_generation.compare_exchange_weak(current, generation));
        config.session_cookie = cookie;
        if (metadata_transport) {
            metadata_transport->update_session_cookie(cookie);
        }
        for (const JobPtr& job : ordered_jobs()) {
            if (job->finished.load() || job->worker == nullptr) {
                continue;
            }
            post(job->worker->context, [this, job, cookie, generation, bridge = bridge] {
                if (!bridge->closed() && cookie_generation.load() == generation && job->inner_transport) {
                    job->inner_transport->update_session_cookie(cookie);
                }
            });
        }
    }

    // The configuration of one job: the owner's callbacks wrapped so that they run on the owner thread
    // (blocking where the transport needs the answer) and drop what belongs to an older generation.
    RelayClientConfig worker_config(const JobPtr& job)
    {
        RelayClientConfig worker = config;
        const RelayClientConfig& own = config;
        const std::shared_ptr<WorkerRelayBridge> shared = bridge;

        worker.on_session_cookie_rotated = [shared, callback = own.on_session_cookie_rotated](const QString& cookie) {
            if (callback) {
                shared->call([callback, cookie] { return callback(cookie), true; });
            }
        };
        worker.send_gate = [shared, callback = own.send_gate] {
            if (shared->closed()) return false;
            return callback ? callback() : true;
        };
        worker.resume_notifier = [shared, callback = own.resume_notifier](const QString& transfer_id) {
            if (callback) {
                shared->call([callback, transfer_id] { return callback(transfer_id), true; });
            }
        };
        if (own.resume_persister) {
            worker.resume_persister = [shared, callback = own.resume_persister](const QString& transfer_id,
                                                                                const RelayResumeMetadata& metadata) {
                return shared->call([callback, transfer_id, metadata] { return callback(transfer_id, metadata); });
            };
        }
        if (own.resume_reservation_hook) {
            worker.resume_reservation_hook = [shared, callback = own.resume_reservation_hook](
                                                 const QString& transfer_id) {
                return shared->call([callback, transfer_id] { return callback(transfer_id); });
            };
        }
        worker.acquire_admission = [this, shared, job, callback = own.acquire_admission](
                                       const QString& transfer_id, RelayTransferDirection direction,
                                       std::function<void(bool)> done) {
            if (shared->closed()) {
                return;
            }
            const std::int64_t generation = job->active_generation.load();
            post(owner, [this, shared, job, callback, transfer_id, direction, generation, done] {
                if (shared->closed() || job->generation.load() != generation || job->paused || job->finished.load()) {
                    return;
                }
                release_worker(job);
                job->deferred_step = [this, shared, job, callback, transfer_id, direction, generation, done] {
                    std::function<void(bool)> grant = [this, shared, job, generation, done](bool granted) {
                        grant_admission(shared, job, generation, done, granted);
                    };
                    if (callback) {
                        callback(transfer_id, direction, grant);
                    } else {
                        grant(true);
                    }
                };
                schedule_jobs();
            });
        };
        worker.release_admission = [this, shared, job, callback = own.release_admission](
                                       const QString& transfer_id, RelayTransferDirection direction) {
            if (shared->closed()) {
                return;
            }
            const std::int64_t generation = job->active_generation.load();
            post(owner, [this, shared, job, callback, transfer_id, direction, generation] {
                if (shared->closed() || job->generation.load() != generation) {
                    return;
                }
                release_worker(job);
                if (callback) {
                    callback(transfer_id, direction);
                }
            });
        };
        return worker;
    }

    // The owner's answer to an admission request; taken on the owner thread whoever calls it.
    void grant_admission(const std::shared_ptr<WorkerRelayBridge>& shared, const JobPtr& job,
                         std::int64_t generation, const std::function<void(bool)>& done, bool granted)
    {
        if (shared->closed()) {
            return;
        }
        if (QThread::currentThread() != owner->thread()) {
            post(owner, [this, shared, job, generation, done, granted] {
                grant_admission(shared, job, generation, done, granted);
            });
            return;
        }
        if (job->generation.load() != generation) {
            return;
        }
        if (!granted) {
            release_worker(job);
        }
        post(job->worker->context, [shared, job, generation, done, granted] {
            if (!shared->closed() && job->generation.load() == generation) {
                done(granted);
            }
        });
    }

    void shut_down()
    {
        poll_timer.stop();
        bridge->close();
        for (const JobPtr& job : jobs) {
            job->deferred_step = nullptr;
            job->pending_operation = nullptr;
        }
        for (const std::unique_ptr<Worker>& worker : workers) {
            std::vector<JobPtr> own;
            for (const JobPtr& job : jobs) {
                if (job->worker == worker.get()) own.push_back(job);
            }
            QObject* context = worker->context;
            post(context, [own, context] {
                for (const JobPtr& job : own) {
                    job->transfer->cancel();
                    if (job->inner_transport) job->inner_transport->cancel(job->transfer_id);
                }
                auto* idle_check = new QTimer(context);
                idle_check->setInterval(kShutdownIdleCheckMs);
                QObject::connect(idle_check, &QTimer::timeout, context, [own, idle_check] {
                    for (const JobPtr& job : own) {
                        if (job->inner_transport && !job->inner_transport->is_transfer_idle(job->transfer_id)) {
                            return;
                        }
                    }
                    for (const JobPtr& job : own) {
                        job->inner_transport.reset();
                    }
                    idle_check->stop();
                    QThread::currentThread()->quit();
                });
                idle_check->start();
            });
        }
        for (const std::unique_ptr<Worker>& worker : workers) {
            QElapsedTimer waited;
            waited.start();
            bool logged = false;
            while (!worker->thread.wait(QDeadlineTimer(kJoinSliceMs, Qt::CoarseTimer))) {
                if (config.transfer_resources) {
                    config.transfer_resources->run_pending_completions();
                }
                if (!logged && waited.elapsed() > kJoinLogAfterMs) {
                    logged = true;
                    ZV_LOG_WARNING("relay_worker stop_slow thread={} waited_ms={}",
                                   worker->thread.objectName().toStdString(), waited.elapsed());
                }
            }
        }
        metadata_transport.reset();
        jobs.clear();
        workers.clear();
    }
};

WorkerRelayTransport::WorkerRelayTransport(RelayClientConfig config, int max_workers, Factory factory)
    : impl_(std::make_unique<Impl>())
{
    impl_->owner = this;
    impl_->config = std::move(config);
    impl_->max_workers = std::clamp(max_workers, 1, kRelayWorkerPoolMaximum);
    impl_->factory = factory ? std::move(factory) : [](RelayClientConfig inner) -> std::shared_ptr<RelayTransport> {
        return std::make_shared<QWebSocketRelayTransport>(std::move(inner));
    };
    impl_->bridge = std::make_shared<WorkerRelayBridge>(this);
    impl_->poll_timer.setInterval(kRelayWorkerPollIntervalMs);
    QObject::connect(&impl_->poll_timer, &QTimer::timeout, this, [impl = impl_.get()] { impl->poll_jobs(); });
    impl_->poll_timer.start();
}

WorkerRelayTransport::~WorkerRelayTransport() { impl_->shut_down(); }

void WorkerRelayTransport::start_send(const std::shared_ptr<RelayTransfer>& transfer,
                                      const StartRelaySendRequest& request)
{
    impl_->enqueue_job(transfer, [transfer, request](RelayTransport& inner) { inner.start_send(transfer, request); });
}

void WorkerRelayTransport::start_receive(const std::shared_ptr<RelayTransfer>& transfer,
                                         const StartRelayReceiveRequest& request)
{
    impl_->enqueue_job(transfer,
                       [transfer, request](RelayTransport& inner) { inner.start_receive(transfer, request); });
}

void WorkerRelayTransport::restore_send(const std::shared_ptr<RelayTransfer>& transfer,
                                        const StartRelaySendRequest& request, const RelayResumeMetadata& metadata)
{
    impl_->enqueue_job(transfer, [transfer, request, metadata](RelayTransport& inner) {
        inner.restore_send(transfer, request, metadata);
    });
}

void WorkerRelayTransport::restore_receive(const std::shared_ptr<RelayTransfer>& transfer,
                                           const StartRelayReceiveRequest& request,
                                           const RelayResumeMetadata& metadata)
{
    impl_->enqueue_job(transfer, [transfer, request, metadata](RelayTransport& inner) {
        inner.restore_receive(transfer, request, metadata);
    });
}

void WorkerRelayTransport::fetch_download_metadata(const QString& link,
                                                   std::function<void(RelayDownloadMetadata)> done)
{
    if (!impl_->metadata_transport) {
        impl_->metadata_transport = impl_->factory(impl_->config);
    }
    impl_->metadata_transport->fetch_download_metadata(link, std::move(done));
}

void WorkerRelayTransport::cancel(const QString& transfer_id) { impl_->end_job(transfer_id, true); }

void WorkerRelayTransport::pause(const QString& transfer_id) { impl_->end_job(transfer_id, false); }

void WorkerRelayTransport::resume(const QString& transfer_id) { impl_->resume(transfer_id); }

void WorkerRelayTransport::update_session_cookie(const QString& cookie, std::uint64_t generation)
{
    impl_->update_cookie(cookie, generation);
}

void WorkerRelayTransport::update_session_cookie(const QString& cookie)
{
    impl_->update_cookie(cookie, impl_->cookie_generation.load() + 1);
}

bool WorkerRelayTransport::is_transfer_idle(const QString& transfer_id)
{
    const Impl::JobPtr job = impl_->jobs.value(transfer_id);
    return !job || job->finished.load();
}

bool WorkerRelayTransport::release_idle_transfer(const QString& transfer_id)
{
    const Impl::JobPtr job = impl_->jobs.value(transfer_id);
    if (!job) {
        return true;
    }
    if (!job->finished.load() || !is_terminal(*job->transfer)) {
        return false;
    }
    impl_->release_worker(job);
    job->deferred_step = nullptr;
    job->pending_operation = nullptr;
    impl_->jobs.remove(transfer_id);
    return true;
}

int WorkerRelayTransport::max_workers() const { return impl_->max_workers; }

int WorkerRelayTransport::worker_count() const { return static_cast<int>(impl_->workers.size()); }

} // namespace zorvan::desktop::relay
