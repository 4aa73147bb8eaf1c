// The worker relay transport over a fake inner transport: the pool, the job states, cookie generations,
// the metadata transport, and the bridge that brings configuration callbacks back to the owner thread.

#include "native_relay/worker_relay_bridge.h"
#include "native_relay/worker_relay_transport.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace zorvan::desktop::relay {
namespace {

using test_support::drain_events;
using test_support::wait_until;

constexpr int kWaitMs = 20000;

QString current_thread_name() { return QThread::currentThread()->objectName(); }

// What the fake inner transports saw, readable from the test thread.
struct Recorder {
    std::mutex mutex;
    QStringList calls;                       // "start_send t1 @RelayTransfer-1", ...
    QHash<QString, class FakeTransport*> by_transfer;
    QList<RelayClientConfig> configs;        // handed to the factory
    std::atomic<int> factory_calls{0};
    std::atomic<bool> idle{true};

    void add(const QString& call)
    {
        std::lock_guard lock(mutex);
        calls << call + " @" + current_thread_name();
    }
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool saw(const QString& prefix)
    {
        std::lock_guard lock(mutex);
        return std::any_of(calls.begin(), calls.end(), [&](const QString& c) { return c.startsWith(prefix); });
    }
    FakeTransport* transport_of(const QString& id)
    {
        std::lock_guard lock(mutex);
        return by_transfer.value(id);
    }
};

class FakeTransport : public QObject, public RelayTransport {
public:
    FakeTransport(RelayClientConfig config, std::shared_ptr<Recorder> recorder)
        : config(std::move(config)), recorder(std::move(recorder))
    {
    }

    void start_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest&) override
    {
        begin("start_send", transfer);
    }
    void start_receive(const std::shared_ptr<RelayTransfer>& transfer, const StartRelayReceiveRequest&) override
    {
        begin("start_receive", transfer);
    }
    void restore_send(const std::shared_ptr<RelayTransfer>& transfer, const StartRelaySendRequest&,
                      const RelayResumeMetadata&) override
    {
        begin("restore_send", transfer);
    }
    void restore_receive(const std::shared_ptr<RelayTransfer>& transfer, const StartRelayReceiveRequest&,
                         const RelayResumeMetadata&) override
    {
        begin("restore_receive", transfer);
    }
    void fetch_download_metadata(const QString& link, std::function<void(RelayDownloadMetadata)> done) override
    {
        recorder->add("fetch " + link);
        RelayDownloadMetadata metadata;
        metadata.ok = true;
        metadata.file_name = link;
        done(metadata);
    }
    void cancel(const QString& id) override { recorder->add("cancel " + id); }
    void pause(const QString& id) override { recorder->add("pause " + id); }
    void resume(const QString& id) override { recorder->add("resume " + id); }
    void update_session_cookie(const QString& cookie) override { recorder->add("cookie " + cookie); }
    bool is_transfer_idle(const QString&) override { return recorder->idle.load(); }

    // Runs `step` on this transport's thread, as the transport's own code would.
    void run_here(std::function<void()> step) { QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection); }

    RelayClientConfig config;

private:
    void begin(const QString& what, const std::shared_ptr<RelayTransfer>& transfer)
    {
        recorder->add(what + " " + transfer->id());
        std::lock_guard lock(recorder->mutex);
        recorder->by_transfer.insert(transfer->id(), this);
    }

    std::shared_ptr<Recorder> recorder;
};

std::shared_ptr<RelayTransfer> send_transfer(const QString& id, std::int64_t size = 100)
{
    StartRelaySendRequest request;
    request.files = {RelayFileSnapshot{"/data/in/" + id, "", size, 0, "", ""}};
    return std::make_shared<RelayTransfer>(id, request, RelayRetryPolicy{});
}

QStringList relay_thread_names()
{
    QStringList names;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly)) {
            const QString name = QString::fromUtf8(comm.readAll()).trimmed();
            if (name.startsWith("RelayTransfer-")) names << name;
        }
    }
    names.sort();
    return names;
}

// Runs the event loop briefly and checks that `still` holds throughout.
void spin_and_check(const std::function<bool()>& still)
{
    for (int i = 0; i < 30; ++i) {
        test_support::spin_for(10);
        ASSERT_TRUE(still());
    }
}

class WorkerRelayTransportTest : public ::testing::Test {
protected:
    std::unique_ptr<WorkerRelayTransport> make(int workers, RelayClientConfig config = {})
    {
        auto recorder_ref = recorder;
        return std::make_unique<WorkerRelayTransport>(
            std::move(config), workers, [recorder_ref](RelayClientConfig inner) -> std::shared_ptr<RelayTransport> {
                ++recorder_ref->factory_calls;
                {
                    std::lock_guard lock(recorder_ref->mutex);
                    recorder_ref->configs << inner;
                }
                return std::make_shared<FakeTransport>(std::move(inner), recorder_ref);
            });
    }

    bool wait_for(const QString& prefix) const
    {
        return wait_until([&] { return recorder->saw(prefix); }, kWaitMs);
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST(RelayTransportDefaults, OptionalOperationsBehaveAsTheInterfaceSays)
{
    struct Minimal : RelayTransport {
        void start_send(const std::shared_ptr<RelayTransfer>&, const StartRelaySendRequest&) override {}
        void start_receive(const std::shared_ptr<RelayTransfer>&, const StartRelayReceiveRequest&) override {}
        void restore_send(const std::shared_ptr<RelayTransfer>&, const StartRelaySendRequest&,
                          const RelayResumeMetadata&) override {}
        void restore_receive(const std::shared_ptr<RelayTransfer>&, const StartRelayReceiveRequest&,
                             const RelayResumeMetadata&) override {}
        void fetch_download_metadata(const QString&, std::function<void(RelayDownloadMetadata)>) override {}
        void cancel(const QString&) override {}
        void pause(const QString&) override {}
        void resume(const QString&) override {}
    };
    struct CookieAndIdle : Minimal {
        QStringList cookies;
        bool idle = false;
        void update_session_cookie(const QString& cookie) override { cookies << cookie; }
        bool is_transfer_idle(const QString&) override { return idle; }
    };
    Minimal minimal;
    minimal.update_session_cookie("c", 9); // does nothing, and does not fail
    EXPECT_TRUE(minimal.is_transfer_idle("x"));
    EXPECT_TRUE(minimal.release_idle_transfer("x"));

    CookieAndIdle overriding;
    RelayTransport& as_interface = overriding;
    as_interface.update_session_cookie("first", 42);
    as_interface.update_session_cookie("second", 0);
    EXPECT_EQ(overriding.cookies, QStringList({"first", "second"}));
    EXPECT_FALSE(as_interface.release_idle_transfer("x"));
    overriding.idle = true;
    EXPECT_TRUE(as_interface.release_idle_transfer("x"));
}

TEST_F(WorkerRelayTransportTest, ThePoolIsClampedAndItsThreadsAreNamedInOrder)
{
    EXPECT_EQ(make(0)->max_workers(), 1);
    EXPECT_EQ(make(100)->max_workers(), 64);

    auto transport = make(2);
    const auto a = send_transfer("a"), b = send_transfer("b"), c = send_transfer("c");
    transport->start_send(a, {});
    transport->start_send(b, {});
    transport->start_send(c, {});
    ASSERT_TRUE(wait_for("start_send a") && wait_for("start_send b"));
    EXPECT_TRUE(
        wait_until([] { return relay_thread_names() == QStringList({"RelayTransfer-1", "RelayTransfer-2"}); }, kWaitMs))
        << relay_thread_names().join(",").toStdString();
    EXPECT_EQ(transport->worker_count(), 2);
    spin_and_check([&] { return !recorder->saw("start_send c"); });

    // Pausing a gives its thread back; c starts on it at the next tick.
    transport->pause("a");
    ASSERT_TRUE(wait_for("start_send c"));
    EXPECT_TRUE(recorder->saw("start_send c @RelayTransfer-1"));
    EXPECT_TRUE(recorder->saw("pause a @RelayTransfer-1"));
    EXPECT_EQ(transport->worker_count(), 2);
}

TEST_F(WorkerRelayTransportTest, QueuedJobsPauseResumeAndCancelWithoutAThread)
{
    auto transport = make(1);
    const auto running = send_transfer("running"), queued = send_transfer("queued"), dropped = send_transfer("dropped");
    transport->start_send(running, {});
    ASSERT_TRUE(wait_for("start_send running"));
    transport->restore_send(queued, {}, {});
    transport->start_send(dropped, {});

    // Cancelling a queued job is final at once; a terminal transfer then leaves the table.
    transport->cancel("dropped");
    EXPECT_TRUE(transport->is_transfer_idle("dropped"));
    EXPECT_FALSE(transport->release_idle_transfer("dropped")) << "not terminal yet";
    dropped->cancel();
    EXPECT_TRUE(transport->release_idle_transfer("dropped"));

    // A paused queued job stays queued while the thread is free.
    transport->pause("queued");
    EXPECT_FALSE(transport->release_idle_transfer("running"));
    recorder->idle = true;
    running->cancel();
    ASSERT_TRUE(wait_until([&] { return transport->is_transfer_idle("running"); }, kWaitMs));
    EXPECT_TRUE(transport->release_idle_transfer("running"));
    spin_and_check([&] { return !recorder->saw("restore_send queued"); });

    // Resumed, it starts with the operation it was queued with.
    transport->resume("queued");
    ASSERT_TRUE(wait_for("restore_send queued @RelayTransfer-1"));
    EXPECT_FALSE(recorder->saw("resume queued"));
    EXPECT_FALSE(recorder->saw("start_send dropped"));
}

TEST_F(WorkerRelayTransportTest, AFinishedBackgroundUploadStillFinalizingIsNotReleased)
{
    auto transport = make(1);
    const auto upload = send_transfer("upload", 100);
    transport->start_send(upload, {});
    ASSERT_TRUE(wait_for("start_send upload"));
    recorder->idle = false;
    upload->mark_preparing();
    RelayTransferEvent event;
    for (const RelayTransferEventType type : {RelayTransferEventType::connecting, RelayTransferEventType::transferring}) {
        event.type = type;
        ASSERT_TRUE(upload->apply(event));
    }
    event.type = RelayTransferEventType::upload_fully_acknowledged;
    event.bytes = 100;
    ASSERT_TRUE(upload->apply(event));
    ASSERT_TRUE(upload->snapshot().finalizing);
    EXPECT_FALSE(transport->release_idle_transfer("upload")) << "a running job";

    // Idle while finalizing: the job finishes, but its transfer is not terminal.
    recorder->idle = true;
    ASSERT_TRUE(wait_until([&] { return transport->is_transfer_idle("upload"); }, kWaitMs));
    EXPECT_FALSE(transport->release_idle_transfer("upload"));
}

TEST_F(WorkerRelayTransportTest, OnlyNewerCookieGenerationsAreTaken)
{
    auto transport = make(2);
    transport->start_send(send_transfer("a"), {});
    ASSERT_TRUE(wait_for("start_send a"));
    transport->update_session_cookie("seven", 7);
    ASSERT_TRUE(wait_for("cookie seven"));
    transport->update_session_cookie("five", 5);
    transport->update_session_cookie("", 9);
    transport->update_session_cookie("eight"); // one more than the last taken: 8
    ASSERT_TRUE(wait_for("cookie eight"));
    transport->update_session_cookie("also eight", 8);
    transport->start_send(send_transfer("b"), {});
    ASSERT_TRUE(wait_for("start_send b"));
    EXPECT_FALSE(recorder->saw("cookie five"));
    EXPECT_FALSE(recorder->saw("cookie also eight"));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->configs.last().session_cookie, "eight");
}

TEST_F(WorkerRelayTransportTest, MetadataUsesOneTransportOnTheOwnerThreadAndNoJob)
{
    auto transport = make(1);
    QStringList answers;
    for (const QString link : {"link-1", "link-2"}) {
        transport->fetch_download_metadata(link, [&answers](RelayDownloadMetadata metadata) {
            answers << metadata.file_name + " @" + current_thread_name();
        });
    }
    EXPECT_EQ(recorder->factory_calls.load(), 1);
    EXPECT_EQ(answers.size(), 2);
    EXPECT_FALSE(answers.value(0).contains("RelayTransfer"));
    EXPECT_EQ(transport->worker_count(), 0);
    EXPECT_TRUE(transport->is_transfer_idle("link-1"));
}

class WorkerRelayBridgeTest : public WorkerRelayTransportTest {
protected:
    // Starts transfer `id` on a pool of one and returns its fake inner transport.
    FakeTransport* started(WorkerRelayTransport& transport, const QString& id)
    {
        transport.start_send(send_transfer(id), {});
        EXPECT_TRUE(wait_for("start_send " + id));
        return recorder->transport_of(id);
    }

    // Asks for admission from the inner transport's thread; `answers` receives "<granted> @<thread>".
    void request_admission(FakeTransport* inner, const QString& id, std::shared_ptr<QStringList> answers,
                           std::shared_ptr<std::mutex> guard)
    {
        inner->run_here([inner, id, answers, guard] {
            inner->config.acquire_admission(id, RelayTransferDirection::send, [answers, guard](bool granted) {
                std::lock_guard lock(*guard);
                *answers << QString(granted ? "true" : "false") + " @" + current_thread_name();
            });
        });
    }
};

TEST_F(WorkerRelayBridgeTest, BlockingCallsRunOnTheOwnerAndCloseWakesThemWithFalse)
{
    QObject owner;
    auto bridge = std::make_shared<WorkerRelayBridge>(&owner);
    QThread worker;
    worker.start();
    std::atomic<int> answer{-1};
    QThread* ran_on = nullptr;
    QObject on_worker;
    on_worker.moveToThread(&worker);
    QMetaObject::invokeMethod(&on_worker, [&] {
        answer = bridge->call([&] { return ran_on = QThread::currentThread(), true; }) ? 1 : 0;
    });
    ASSERT_TRUE(wait_until([&] { return answer.load() != -1; }, kWaitMs));
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(ran_on, QThread::currentThread());

    // A call waiting while the bridge closes gets false, and its function never runs.
    answer = -1;
    bool ran = false;
    QMetaObject::invokeMethod(&on_worker, [&] { answer = bridge->call([&] { return ran = true; }) ? 1 : 0; });
    QThread::msleep(50); // the worker is now waiting in call; the owner has not served it
    bridge->close();
    ASSERT_TRUE(wait_until([&] { return answer.load() != -1; }, kWaitMs));
    EXPECT_EQ(answer.load(), 0);
    drain_events();
    EXPECT_FALSE(ran);

    // After close nothing runs at all.
    answer = -1;
    QMetaObject::invokeMethod(&on_worker, [&] { answer = bridge->call([&] { return ran = true; }) ? 1 : 0; });
    ASSERT_TRUE(wait_until([&] { return answer.load() != -1; }, kWaitMs));
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(ran);
    worker.quit();
    worker.wait();
}

TEST_F(WorkerRelayBridgeTest, WrappedCallbacksCrossToTheOwnerOrStayUnset)
{
    RelayClientConfig config;
    QThread* persisted_on = nullptr;
    config.resume_persister = [&persisted_on](const QString&, const RelayResumeMetadata&) {
        persisted_on = QThread::currentThread();
        return true;
    };
    config.resume_notifier = [](const QString&) { throw std::runtime_error("owner failed"); };
    auto transport = make(1, config);
    FakeTransport* inner = started(*transport, "t");
    ASSERT_NE(inner, nullptr);
    EXPECT_FALSE(inner->config.resume_reservation_hook) << "unset stays unset";
    ASSERT_TRUE(inner->config.send_gate);

    std::atomic<int> persisted{-1};
    std::atomic<bool> gate{false};
    std::atomic<bool> notified{false};
    inner->run_here([inner, &persisted, &gate, &notified] {
        gate = inner->config.send_gate(); // no owner gate: open
        persisted = inner->config.resume_persister("t", {}) ? 1 : 0;
        inner->config.resume_notifier("t"); // the owner's callback throws: the worker is not left waiting
        notified = true;
    });
    ASSERT_TRUE(wait_until([&] { return notified.load(); }, kWaitMs));
    EXPECT_TRUE(gate.load());
    EXPECT_EQ(persisted.load(), 1);
    EXPECT_EQ(persisted_on, QThread::currentThread());
}

TEST_F(WorkerRelayBridgeTest, AdmissionIsGrantedThroughTheOwnerOrRefusedAndDroppedWhenOutdated)
{
    auto answers = std::make_shared<QStringList>();
    auto guard = std::make_shared<std::mutex>();
    const auto read = [&] {
        std::lock_guard lock(*guard);
        return *answers;
    };

    // No owner callback: granted after a pass through the owner thread, delivered on the worker.
    {
        auto transport = make(1);
        FakeTransport* inner = started(*transport, "free");
        request_admission(inner, "free", answers, guard);
        ASSERT_TRUE(wait_until([&] { return read().size() == 1; }, kWaitMs));
        EXPECT_EQ(read().first(), "true @RelayTransfer-1");
    }

    // Refused by the owner: the worker is unbound before the answer arrives, so another job can start.
    answers->clear();
    RelayClientConfig refusing;
    std::function<void(bool)> held_grant;
    refusing.acquire_admission = [&held_grant](const QString&, RelayTransferDirection,
                                               std::function<void(bool)> grant) { held_grant = std::move(grant); };
    {
        auto transport = make(1, refusing);
        FakeTransport* inner = started(*transport, "refused");
        transport->start_send(send_transfer("waiting"), {});
        request_admission(inner, "refused", answers, guard);
        ASSERT_TRUE(wait_until([&] { return static_cast<bool>(held_grant); }, kWaitMs));
        held_grant(false);
        ASSERT_TRUE(wait_until([&] { return read().size() == 1; }, kWaitMs));
        EXPECT_EQ(read().first(), "false @RelayTransfer-1");
        ASSERT_TRUE(wait_for("start_send waiting @RelayTransfer-1"));

        // A pause between request and grant: the grant is dropped.
        held_grant = nullptr;
        answers->clear();
        FakeTransport* waiting = recorder->transport_of("waiting");
        request_admission(waiting, "waiting", answers, guard);
        ASSERT_TRUE(wait_until([&] { return static_cast<bool>(held_grant); }, kWaitMs));
        transport->pause("waiting");
        held_grant(true);
        spin_and_check([&] { return read().isEmpty(); });
    }
}

TEST_F(WorkerRelayBridgeTest, AJobPausedAndResumedBeforeItStartedIsAdmittedAtItsGeneration)
{
    auto answers = std::make_shared<QStringList>();
    auto guard = std::make_shared<std::mutex>();
    auto transport = make(1);
    const auto first = send_transfer("first");
    transport->start_send(first, {});
    ASSERT_TRUE(wait_for("start_send first"));
    transport->start_send(send_transfer("later"), {});
    transport->pause("later");
    transport->resume("later");
    first->cancel();
    ASSERT_TRUE(wait_for("start_send later"));
    request_admission(recorder->transport_of("later"), "later", answers, guard);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(*guard);
            return answers->size() == 1;
        },
        kWaitMs));
    EXPECT_EQ(answers->first(), "true @RelayTransfer-1");
}

TEST_F(WorkerRelayBridgeTest, DestroyingTheTransportWakesABlockedWorkerAndEndsEveryThread)
{
    RelayClientConfig config;
    config.resume_persister = [](const QString&, const RelayResumeMetadata&) { return true; };
    auto transport = make(2, config);
    FakeTransport* inner = started(*transport, "blocked");
    std::atomic<int> persisted{-1};
    inner->run_here([inner, &persisted] { persisted = inner->config.resume_persister("blocked", {}) ? 1 : 0; });
    // The owner thread does not serve the call: the worker stays blocked until destruction.
    QThread::msleep(100);
    EXPECT_EQ(persisted.load(), -1);
    transport.reset();
    EXPECT_EQ(persisted.load(), 0);
    // wait() returns as a thread's run ends; the kernel thread goes a moment later.
    EXPECT_TRUE(wait_until([] { return relay_thread_names().isEmpty(); }, kWaitMs));
    EXPECT_TRUE(recorder->saw("cancel blocked @RelayTransfer-1"));
}

} // namespace
} // namespace zorvan::desktop::relay
