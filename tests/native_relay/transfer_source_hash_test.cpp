#include "native_relay/transfer_source_hash.h"

#include "../desktop_client/upload_source_test_support.h"

#include "../native_client/transfer_test_support.h"
#include "native_client/transfer_resources.h"
#include "native_client/transfer_stages.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <thread>

using namespace zorvan::native;
using namespace zorvan::file_test;
using zorvan::desktop::DesktopUploadSourceGuard;
using zorvan::desktop::DesktopUploadSourceIdentity;
using zorvan::native::testing::kTransferWaitMs;
using zorvan::native::testing::wait_until;

namespace {

constexpr qint64 kReadSize = 64 * 1024;

QByteArray pattern(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    }
    return bytes;
}

// The digest as coreutils computes it, independent of our own hashing.
QByteArray sha256sum_of(const QString& path) {
    QProcess process;
    process.start("sha256sum", {path});
    if (!process.waitForFinished(30000)) {
        return {};
    }
    return QByteArray::fromHex(process.readAllStandardOutput().left(64));
}

DesktopUploadSourceIdentity identity_of(const QString& path) {
    DesktopUploadSourceGuard guard;
    QString error;
    EXPECT_TRUE(guard.open(path, &error, true)) << error.toStdString();
    return guard.snapshot().identity;
}

template <typename F>
std::string logic_error_of(F&& f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    } catch (...) {
        return "other exception";
    }
    return "no exception";
}

} // namespace

class TransferSourceHashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    TransferSourceHashRequest request_for(const QString& file_path) {
        TransferSourceHashRequest request;
        request.source_path = file_path;
        request.identity = identity_of(file_path);
        request.resources = resources_;
        request.stop = std::make_shared<TransferStageStop>();
        request.read_size = kReadSize;
        return request;
    }

    // Pumps like the blocking wrapper, but lets the test look between pumps.
    static void pump_until_finished(TransferSourceHashOperation& operation, TransferResources& resources,
                                    const std::function<void()>& between = {}) {
        ASSERT_TRUE(wait_until(
            [&] {
                if (!operation.pump()) {
                    resources.run_pending_completions();
                }
                if (between) {
                    between();
                }
                return operation.finished();
            },
            kTransferWaitMs));
    }

    std::shared_ptr<TransferResources> make_resources(quint64 ceiling) {
        return std::make_shared<TransferResources>(TransferManagedMemoryLimit{ceiling}, TransferResourceLimits{});
    }

    QTemporaryDir dir_;
    std::shared_ptr<TransferResources> resources_ = make_resources(256ULL * 1024 * 1024);
};

TEST_F(TransferSourceHashTest, HashesFilesAroundTheReadSizeLikeSha256sum) {
    struct Case {
        const char* name;
        qint64 size;
        std::vector<qint64> progress;
    };
    const std::vector<Case> cases = {
        {"empty", 0, {}},
        {"one byte", 1, {1}},
        {"exactly one read", kReadSize, {kReadSize}},
        {"one read and one byte", kReadSize + 1, {kReadSize, kReadSize + 1}},
        {"several reads",
         5 * kReadSize + 17,
         {kReadSize, 2 * kReadSize, 3 * kReadSize, 4 * kReadSize, 5 * kReadSize, 5 * kReadSize + 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file_path = path(QString("source-%1.bin").arg(c.size));
        write_file(file_path, pattern(c.size));
        TransferSourceHashRequest request = request_for(file_path);
        std::vector<qint64> progress;
        request.progress = [&](qint64 hashed) { progress.push_back(hashed); };
        const TransferSourceHashResult result = hash_transfer_source_blocking(request);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_FALSE(result.changed);
        EXPECT_TRUE(result.error.isEmpty());
        EXPECT_EQ(result.digest.toHex(), sha256sum_of(file_path).toHex());
        EXPECT_TRUE(result.identity.matches(request.identity));
        EXPECT_EQ(progress, c.progress);
    }
    EXPECT_EQ(QByteArray::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              sha256sum_of(path("source-0.bin")));
}

TEST_F(TransferSourceHashTest, SizesItsMemoryFromTheReadSize) {
    struct Case {
        qint64 read_size;
        quint64 hashing;
        quint64 chunk;
    };
    for (const Case& c :
         std::vector<Case>{{4194304, 8912896, 8650752}, {1048576, 2621440, 2359296}, {1, 524290, 262146}}) {
        SCOPED_TRACE(c.read_size);
        EXPECT_EQ(source_hash_reservation_bytes(c.read_size), c.hashing);
        EXPECT_EQ(source_hash_chunk_reservation_bytes(c.read_size), c.chunk);
    }
    for (qint64 bad : {qint64(0), qint64(-1), qint64(4194305)}) {
        SCOPED_TRACE(bad);
        try {
            source_hash_reservation_bytes(bad);
            ADD_FAILURE() << "accepted an unbounded read";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Source hash reads must be bounded.");
        }
    }
}

TEST_F(TransferSourceHashTest, NeverHoldsMoreThanTheHashingAndOneChunkReservation) {
    const QString file_path = path("big.bin");
    write_file(file_path, pattern(9 * kReadSize + 3));
    struct Case {
        const char* name;
        bool reserve_read_buffers;
        bool double_buffer_reads;
    };
    // Without a job budget no reservation carries a buffer, so both slots read whatever is asked.
    for (const Case& c : std::vector<Case>{{"plain", false, true},
                                           {"read buffers asked, double buffering", true, true},
                                           {"read buffers asked, single buffering", true, false}}) {
        SCOPED_TRACE(c.name);
        TransferSourceHashRequest request = request_for(file_path);
        request.reserve_read_buffers = c.reserve_read_buffers;
        request.double_buffer_reads = c.double_buffer_reads;
        quint64 peak = 0;
        TransferSourceHashOperation operation(request);
        pump_until_finished(operation, *resources_,
                            [&] { peak = std::max(peak, resources_->snapshot().managed_reserved_bytes); });
        const TransferSourceHashResult result = operation.result();
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.digest, sha256sum_of(file_path));
        EXPECT_GT(peak, source_hash_reservation_bytes(kReadSize)) << "the second read slot was used";
        EXPECT_LE(peak, source_hash_reservation_bytes(kReadSize) + source_hash_chunk_reservation_bytes(kReadSize));
        EXPECT_EQ(resources_->snapshot().managed_reserved_bytes, 0u) << "everything is returned once finished";
    }
}

TEST_F(TransferSourceHashTest, HashesWithOneSlotWhenOnlyTheHashingMemoryFits) {
    resources_ = make_resources(source_hash_reservation_bytes(kReadSize));
    const QString file_path = path("tight.bin");
    write_file(file_path, pattern(4 * kReadSize + 1));
    const TransferSourceHashResult result = hash_transfer_source_blocking(request_for(file_path));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.digest, sha256sum_of(file_path));
}

TEST_F(TransferSourceHashTest, WaitsForMemoryAndStopsCleanlyWhenCancelled) {
    resources_ = make_resources(source_hash_reservation_bytes(kReadSize) - 1);
    const QString file_path = path("wait.bin");
    write_file(file_path, pattern(10));
    TransferSourceHashRequest request = request_for(file_path);
    std::vector<bool> waiting_changes;
    request.waiting_changed = [&](bool waiting) { waiting_changes.push_back(waiting); };
    TransferSourceHashOperation operation(request);
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(operation.pump());
    }
    EXPECT_FALSE(operation.finished());
    // Not bounded by a job budget on Linux: the operation waits but reports no job wait.
    EXPECT_FALSE(operation.waiting_for_memory());
    EXPECT_TRUE(waiting_changes.empty());
    EXPECT_EQ(resources_->snapshot().memory_waiters, 1u);

    operation.cancel();
    EXPECT_EQ(logic_error_of([&] { (void)operation.result(); }), "Source hash result requires settled work.");
    EXPECT_EQ(resources_->snapshot().memory_waiters, 0u);
    pump_until_finished(operation, *resources_);
    EXPECT_THROW((void)operation.result(), TransferStageCancelled);
}

TEST_F(TransferSourceHashTest, TheGateHoldsBackMemoryAndReadsUntilItOpens) {
    const QString file_path = path("gated.bin");
    write_file(file_path, pattern(3 * kReadSize));
    TransferSourceHashRequest request = request_for(file_path);
    bool open = false;
    std::vector<qint64> progress;
    request.may_proceed = [&] { return open; };
    request.progress = [&](qint64 hashed) { progress.push_back(hashed); };
    TransferSourceHashOperation operation(request);
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(operation.pump());
        resources_->run_pending_completions();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(resources_->snapshot().managed_reserved_bytes, 0u);
    EXPECT_TRUE(progress.empty());

    open = true;
    bool closed_once = false;
    pump_until_finished(operation, *resources_, [&] {
        // Close the gate once reading has started: nothing may be handed over while it is shut.
        if (!closed_once && !progress.empty()) {
            closed_once = true;
            open = false;
            const size_t seen = progress.size();
            for (int i = 0; i < 20; ++i) {
                operation.pump();
                resources_->run_pending_completions();
            }
            EXPECT_EQ(progress.size(), seen);
            open = true;
        }
    });
    EXPECT_TRUE(closed_once);
    const TransferSourceHashResult result = operation.result();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(progress.back(), 3 * kReadSize);
}

TEST_F(TransferSourceHashTest, PauseEndsTheOperationAsCancelled) {
    const QString file_path = path("paused.bin");
    write_file(file_path, pattern(4 * kReadSize));
    TransferSourceHashRequest request = request_for(file_path);
    std::vector<qint64> progress;
    request.progress = [&](qint64 hashed) {
        progress.push_back(hashed);
        request.stop->pause.store(true);
    };
    try {
        hash_transfer_source_blocking(request);
        ADD_FAILURE() << "a paused hash returned a result";
    } catch (const TransferStageCancelled& e) {
        EXPECT_STREQ(e.what(), "Transfer processing stopped.");
    }
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return resources_->snapshot().managed_reserved_bytes == 0; }, kTransferWaitMs));
}

TEST_F(TransferSourceHashTest, AStopTestStopsTheJob) {
    const QString file_path = path("stopped.bin");
    write_file(file_path, pattern(2 * kReadSize));
    TransferSourceHashRequest request = request_for(file_path);
    request.stop_test = [] { return true; };
    EXPECT_THROW(hash_transfer_source_blocking(request), TransferStageCancelled);
    EXPECT_TRUE(request.stop->stop.load());
}

TEST_F(TransferSourceHashTest, StaysOnItsOrchestrationThread) {
    const QString file_path = path("thread.bin");
    write_file(file_path, pattern(10));
    TransferSourceHashOperation operation(request_for(file_path));
    const std::string expected = "Source hashing must remain on its orchestration thread.";
    std::vector<std::string> messages;
    std::thread other([&] {
        messages.push_back(logic_error_of([&] { operation.pump(); }));
        messages.push_back(logic_error_of([&] { (void)operation.finished(); }));
        messages.push_back(logic_error_of([&] { (void)operation.result(); }));
        messages.push_back(logic_error_of([&] { operation.cancel(); }));
        messages.push_back(logic_error_of([&] { (void)operation.waiting_for_memory(); }));
    });
    other.join();
    EXPECT_EQ(messages, std::vector<std::string>(5, expected));
    EXPECT_EQ(logic_error_of([&] { (void)operation.result(); }), "Source hash result requires settled work.");
    pump_until_finished(operation, *resources_);
    EXPECT_TRUE(operation.result().ok);
}

TEST_F(TransferSourceHashTest, RefusesRequestsWithoutAVerifiedIdentityOrBoundedReads) {
    const QString file_path = path("r.bin");
    write_file(file_path, "abc");
    struct Case {
        const char* name;
        std::function<void(TransferSourceHashRequest&)> edit;
    };
    const std::vector<Case> cases = {
        {"no file id", [](auto& r) { r.identity.file_id.clear(); }},
        {"negative size", [](auto& r) { r.identity.size = -1; }},
        {"read size 0", [](auto& r) { r.read_size = 0; }},
        {"read size above 4 MiB", [](auto& r) { r.read_size = 4194305; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferSourceHashRequest request = request_for(file_path);
        c.edit(request);
        try {
            TransferSourceHashOperation operation(request);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Source hashing requires a verified identity and bounded reads.");
        }
    }
    TransferSourceHashRequest no_stop = request_for(file_path);
    no_stop.stop.reset();
    EXPECT_THROW(TransferSourceHashOperation{no_stop}, TransferStageCancelled);
}

TEST_F(TransferSourceHashTest, ReportsAFileThatChangedWhileItWasRead) {
    struct Case {
        const char* name;
        std::function<void(const QString& path)> change;
        bool at_last_read; // change after the last chunk was hashed, before the final check
    };
    const std::vector<Case> cases = {
        {"rewritten at the same size after the last read",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write("XYZ");
         },
         true},
        {"replaced after the last read", [](const QString& p) { replace_at_path(p, pattern(2 * kReadSize)); }, true},
        {"appended during reading",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("more");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file_path = path("changing.bin");
        QFile::remove(file_path);
        write_file(file_path, pattern(2 * kReadSize));
        set_old_mtime(file_path);
        TransferSourceHashRequest request = request_for(file_path);
        bool changed_it = false;
        request.progress = [&](qint64 hashed) {
            if (!changed_it && (hashed == 2 * kReadSize || !c.at_last_read)) {
                changed_it = true;
                c.change(file_path);
            }
        };
        const TransferSourceHashResult result = hash_transfer_source_blocking(request);
        EXPECT_TRUE(changed_it);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.changed);
        EXPECT_EQ(result.error, zorvan::desktop::upload_source_changed_message(file_path));
        EXPECT_TRUE(result.digest.isEmpty());
    }
}

TEST_F(TransferSourceHashTest, AFileChangedBeforeHashingIsChangedFromTheFirstRead) {
    const QString file_path = path("stale.bin");
    write_file(file_path, pattern(kReadSize));
    TransferSourceHashRequest request = request_for(file_path);
    request.identity.change_stamp -= 1; // stored under an earlier state of the file
    const TransferSourceHashResult result = hash_transfer_source_blocking(request);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.error, zorvan::desktop::upload_source_changed_message(file_path));
}
