#include "desktop_client/credentials/secure_store_maintenance.h"

#include "desktop_client/relay/cloud_cleanup_context_key.h"
#include "desktop_client/vault/vault_upload_secret_lock.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace zorvan::desktop;

namespace {

constexpr int kWaitMs = 10000;

// The credential store's entries as every store instance the queue creates sees them.
struct Backing {
    std::mutex mutex;
    QHash<QString, QString> entries;
    QStringList removed;
    QSet<QString> refuse_removal;
    bool listing_fails = false;
    int list_calls = 0;
    // While set, a removal waits until it is cleared.
    bool hold_removals = false;
    std::condition_variable released;
};

class FakeStore : public SecureStore {
public:
    explicit FakeStore(std::shared_ptr<Backing> backing) : backing_(std::move(backing)) {}
    bool write(const QString& key, const QString& value, QString*) override {
        std::lock_guard lock(backing_->mutex);
        backing_->entries.insert(key, value);
        return true;
    }
    std::optional<QString> read(const QString& key, QString*) override {
        std::lock_guard lock(backing_->mutex);
        return backing_->entries.contains(key) ? std::optional<QString>(backing_->entries.value(key)) : std::nullopt;
    }
    bool remove(const QString& key, QString* error) override {
        std::unique_lock lock(backing_->mutex);
        backing_->released.wait(lock, [&] { return !backing_->hold_removals; });
        if (backing_->refuse_removal.contains(key)) {
            if (error != nullptr) {
                *error = QStringLiteral("access denied");
            }
            return false;
        }
        backing_->entries.remove(key);
        backing_->removed.append(key);
        return true;
    }
    bool supports_key_listing() const override { return true; }
    std::optional<QStringList> list_keys(const QString& prefix, QString* error) override {
        std::lock_guard lock(backing_->mutex);
        backing_->list_calls += 1;
        if (backing_->listing_fails) {
            if (error != nullptr) {
                *error = QStringLiteral("keyring locked");
            }
            return std::nullopt;
        }
        QStringList keys;
        for (auto it = backing_->entries.cbegin(); it != backing_->entries.cend(); ++it) {
            if (it.key().startsWith(prefix)) {
                keys.append(it.key());
            }
        }
        keys.sort();
        return keys;
    }

private:
    std::shared_ptr<Backing> backing_;
};

class MaintenanceQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        state = std::make_unique<SqliteDesktopStateStore>(folder.filePath("state.db"));
        ASSERT_TRUE(state->open());
    }

    std::unique_ptr<SecureStoreMaintenanceQueue> make_queue(bool with_state = true) {
        auto queue = std::make_unique<SecureStoreMaintenanceQueue>(
            [backing = backing] { return std::make_unique<FakeStore>(backing); }, with_state ? state.get() : nullptr);
        queue->set_clock([this] { return clock_ms.load(); });
        return queue;
    }

    void put(const QString& key) {
        std::lock_guard lock(backing->mutex);
        backing->entries.insert(key, QStringLiteral("secret"));
    }
    bool has(const QString& key) {
        std::lock_guard lock(backing->mutex);
        return backing->entries.contains(key);
    }
    int list_calls() {
        std::lock_guard lock(backing->mutex);
        return backing->list_calls;
    }

    // Runs one pass behind everything posted and waits for it.
    void pass(SecureStoreMaintenanceQueue& queue) {
        queue.request_maintenance_pass();
        ASSERT_TRUE(queue.wait_for_posted_work(kWaitMs));
    }

    QTemporaryDir folder;
    std::unique_ptr<SqliteDesktopStateStore> state;
    std::shared_ptr<Backing> backing = std::make_shared<Backing>();
    std::atomic<std::int64_t> clock_ms{1'800'000'000'000};
};

QString bundle_key(const QString& suffix) {
    return QString::fromLatin1(kUploadBundleKeyPrefix) + suffix;
}

} // namespace

TEST(MaintenanceUnits, SweepRetryDelaysDoubleUpToTheCap) {
    const std::vector<std::int64_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 256000, 256000};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(key_sweep_retry_delay_ms(static_cast<std::int32_t>(k)), expected[k]);
    }
    EXPECT_EQ(key_sweep_retry_delay_ms(1000), 256000);
}

TEST(MaintenanceUnits, SweepCandidates) {
    const QString uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char* name;
        QString key;
        bool candidate;
    };
    const std::vector<Case> cases = {
        {"lower-case uuid", bundle_key(uuid), true},
        {"upper-case uuid", bundle_key(uuid.toUpper()), false},
        {"braced uuid", bundle_key("{" + uuid + "}"), false},
        {"nil uuid", bundle_key("00000000-0000-0000-0000-000000000000"), false},
        {"not a uuid", bundle_key("bundle-1"), false},
        {"other prefix", "zv_vault_upload_key:" + uuid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_upload_bundle_sweep_candidate(c.key), c.candidate);
    }
}

TEST(MaintenanceUnits, SnapshotJsonHasThirteenKeys) {
    SecureStoreMaintenanceSnapshot snapshot;
    snapshot.completed_secure_removes = 5;
    snapshot.last_error = "x";
    const QJsonObject json = secure_store_maintenance_snapshot_json(snapshot);
    EXPECT_EQ(json.size(), 13);
    EXPECT_EQ(json.value("completed_secure_removes").toInt(), 5);
    EXPECT_EQ(json.value("last_error").toString(), "x");
    EXPECT_TRUE(json.value("orphaned_keys_queued").isDouble());
}

TEST(MaintenanceUnits, CloudCleanupContextKey) {
    EXPECT_EQ(relay::cloud_cleanup_context_key("abc"),
              "cloud-cleanup:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(relay::cloud_cleanup_context_key(QString()).isEmpty());
}

TEST_F(MaintenanceQueueTest, DirectBatchesRemoveUntrackedReferences) {
    auto queue = make_queue(false);
    put("a");
    put("b");
    backing->refuse_removal.insert("b");
    queue->enqueue_secure_removals({"a", "", "a", "b", ""}, "");
    queue->enqueue_secure_removals({"", ""}, "session-clear-cleanup");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    const SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.completed_secure_removes, 1);
    EXPECT_EQ(snapshot.failed_secure_removes, 1);
    EXPECT_EQ(snapshot.pending_secure_removes, 0);
    EXPECT_EQ(snapshot.last_error, "access denied");
    EXPECT_EQ(backing->removed, QStringList{"a"});
}

TEST_F(MaintenanceQueueTest, NoStoreFailsTheWholeBatch) {
    SecureStoreMaintenanceQueue queue([] { return std::unique_ptr<SecureStore>(); }, nullptr);
    queue.enqueue_secure_removals({"a", "b", "c"}, "test");
    ASSERT_TRUE(queue.wait_for_posted_work(kWaitMs));
    EXPECT_EQ(queue.snapshot().failed_secure_removes, 3);
    EXPECT_EQ(queue.snapshot().last_error, "Secure storage is not available.");
}

TEST_F(MaintenanceQueueTest, FileBatches) {
    const QString present = folder.filePath("leftover.tmp");
    QFile file(present);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString busy = folder.filePath("busy");
    ASSERT_TRUE(QDir().mkpath(busy + "/inside"));
    auto queue = make_queue(false);
    queue->enqueue_file_removals({present, folder.filePath("already-gone"), busy}, "partial-files");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    const SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_FALSE(QFile::exists(present));
    EXPECT_EQ(snapshot.completed_file_removes, 2);
    EXPECT_EQ(snapshot.failed_file_removes, 1);
    EXPECT_EQ(snapshot.pending_file_removes, 0);
    EXPECT_EQ(snapshot.last_error, "Could not remove a maintenance file.");
}

TEST_F(MaintenanceQueueTest, ClosedGateHoldsBatchesAndStopDropsThem) {
    auto queue = make_queue(false);
    std::atomic<bool> open{false};
    queue->set_removal_gate([&open] { return open.load(); });
    put("a");
    queue->enqueue_secure_removals({"a", "b"}, "test");
    QThread::msleep(100);
    EXPECT_EQ(queue->snapshot().pending_secure_removes, 2);
    EXPECT_TRUE(has("a"));
    queue->stop(2000);
    const SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.pending_secure_removes, 0);
    EXPECT_EQ(snapshot.failed_secure_removes, 0);
    EXPECT_EQ(snapshot.completed_secure_removes, 0);
    EXPECT_TRUE(has("a"));

    // A later enqueue starts a new worker.
    open = true;
    queue->enqueue_secure_removals({"a"}, "test");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    EXPECT_FALSE(has("a"));
}

TEST_F(MaintenanceQueueTest, TrackedReferencesWaitUntilNothingNamesThem) {
    put("zv_relay_session:free");
    put("zv_relay_session:held");
    ASSERT_TRUE(state->set_setting("relay.resume", "uses zv_relay_session:held"));
    auto queue = make_queue();
    queue->enqueue_secure_removals({"zv_relay_session:free", "zv_relay_session:held"}, "relay-clear");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    EXPECT_FALSE(has("zv_relay_session:free"));
    EXPECT_TRUE(has("zv_relay_session:held"));
    SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.completed_secure_removes, 1);
    EXPECT_EQ(snapshot.pending_secure_removes, 1);

    // Deferred by one second each pass while named.
    clock_ms += 1000;
    pass(*queue);
    EXPECT_TRUE(has("zv_relay_session:held"));
    ASSERT_TRUE(state->remove_setting("relay.resume"));
    pass(*queue);
    EXPECT_TRUE(has("zv_relay_session:held"));  // not due yet
    clock_ms += 1000;
    pass(*queue);
    EXPECT_FALSE(has("zv_relay_session:held"));
    snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.completed_secure_removes, 2);
    EXPECT_EQ(snapshot.pending_secure_removes, 0);
    EXPECT_TRUE(snapshot.last_error.isEmpty());
}

TEST_F(MaintenanceQueueTest, FailedTrackedRemovalStaysWithBackOff) {
    put("cloud-receive-token:t:1");
    backing->refuse_removal.insert("cloud-receive-token:t:1");
    auto queue = make_queue();
    queue->enqueue_secure_removals({"cloud-receive-token:t:1"}, "cloud");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    const SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.failed_secure_removes, 1);
    EXPECT_EQ(snapshot.last_error, "Secure-store cleanup will retry.");
    EXPECT_EQ(snapshot.pending_secure_removes, 1);
    const auto rows = state->due_secure_store_cleanups(clock_ms / 1000 + 1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().attempts, 1);
}

TEST_F(MaintenanceQueueTest, CloudContextRowsRecordTheirCleanupKey) {
    put("cloud-context:abc");
    const QString cleanup = relay::cloud_cleanup_context_key("cloud-context:abc");
    put(cleanup);
    auto queue = make_queue();
    queue->enqueue_secure_removals({"cloud-context:abc"}, "cloud");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    pass(*queue);
    EXPECT_FALSE(has("cloud-context:abc"));
    EXPECT_FALSE(has(cleanup));
}

TEST_F(MaintenanceQueueTest, SweepQueuesOnlyUnreferencedLowerCaseBundleKeys) {
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString orphan = bundle_key(uuid);
    const QString upper = bundle_key(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    const QString braced = bundle_key(QUuid::createUuid().toString());
    const QString named = bundle_key(QUuid::createUuid().toString(QUuid::WithoutBraces));
    for (const QString& key : {orphan, upper, braced, named}) {
        put(key);
    }
    ASSERT_TRUE(state->set_setting("vault.pending", named));
    auto queue = make_queue();
    queue->start();
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    pass(*queue);
    EXPECT_FALSE(has(orphan));
    EXPECT_TRUE(has(upper));
    EXPECT_TRUE(has(braced));
    EXPECT_TRUE(has(named));
    const SecureStoreMaintenanceSnapshot snapshot = queue->snapshot();
    EXPECT_EQ(snapshot.completed_key_sweeps, 1);
    EXPECT_EQ(snapshot.orphaned_keys_queued, 1);
}

TEST_F(MaintenanceQueueTest, SweepBacksOffAndRunsDailyAfterSuccess) {
    backing->listing_fails = true;
    auto queue = make_queue();
    queue->start();
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    ASSERT_EQ(list_calls(), 1);
    EXPECT_EQ(queue->snapshot().last_error, "Keystore reconciliation will retry.");
    const std::vector<std::int64_t> delays = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 256000};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        clock_ms += delays[i] - 1;
        pass(*queue);
        EXPECT_EQ(list_calls(), static_cast<int>(i) + 1);
        clock_ms += 1;
        pass(*queue);
        EXPECT_EQ(list_calls(), static_cast<int>(i) + 2);
    }
    backing->listing_fails = false;
    clock_ms += 256000;
    pass(*queue);
    const int after_success = list_calls();
    EXPECT_EQ(queue->snapshot().completed_key_sweeps, 1);
    EXPECT_TRUE(queue->snapshot().last_error.isEmpty());
    clock_ms += kKeySweepIntervalMs - 1;
    pass(*queue);
    EXPECT_EQ(list_calls(), after_success);
    clock_ms += 1;
    pass(*queue);
    EXPECT_EQ(list_calls(), after_success + 1);
}

TEST_F(MaintenanceQueueTest, SweepWaitsWhileUploadSecretsArePublished) {
    put(bundle_key(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    auto queue = make_queue();
    {
        std::shared_lock reading(vault::vault_upload_secret_lock());
        queue->start();
        ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
        EXPECT_EQ(list_calls(), 0);
    }
    pass(*queue);
    EXPECT_EQ(list_calls(), 1);
    EXPECT_EQ(queue->snapshot().orphaned_keys_queued, 1);
}

TEST_F(MaintenanceQueueTest, ClosedGateSkipsThePass) {
    put("zv_relay_session:x");
    auto queue = make_queue();
    std::atomic<bool> open{false};
    queue->set_removal_gate([&open] { return open.load(); });
    queue->enqueue_secure_removals({"zv_relay_session:x"}, "relay");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    EXPECT_TRUE(has("zv_relay_session:x"));
    EXPECT_EQ(queue->snapshot().pending_secure_removes, 0);  // the count is taken by a pass
    open = true;
    pass(*queue);
    EXPECT_FALSE(has("zv_relay_session:x"));
}

TEST_F(MaintenanceQueueTest, StopWithZeroWaitLeavesAStuckWorkerBehind) {
    auto queue = make_queue(false);
    put("a");
    {
        std::lock_guard lock(backing->mutex);
        backing->hold_removals = true;
    }
    queue->enqueue_secure_removals({"a"}, "test");
    QThread::msleep(50);
    QElapsedTimer timer;
    timer.start();
    queue->stop(0);
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_FALSE(queue->wait_for_posted_work(10));
    {
        std::lock_guard lock(backing->mutex);
        backing->hold_removals = false;
    }
    backing->released.notify_all();
    put("b");
    queue->enqueue_secure_removals({"b"}, "test");
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    EXPECT_FALSE(has("b"));
    EXPECT_EQ(queue->snapshot().pending_secure_removes, 0);
}

TEST_F(MaintenanceQueueTest, WorkerThreadCarriesItsName) {
    auto queue = make_queue(false);
    ASSERT_TRUE(queue->ensure_worker());
    ASSERT_TRUE(queue->wait_for_posted_work(kWaitMs));
    bool found = false;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "zv-secure-store") {
            found = true;
        }
    }
    EXPECT_TRUE(found);
}
