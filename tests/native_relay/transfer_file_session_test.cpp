#include "native_relay/transfer_file_session.h"

#include "../desktop_client/upload_source_test_support.h"

#include "../native_client/transfer_test_support.h"
#include "native_client/transfer_resources.h"
#include "native_relay/transfer_file_durability.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>
#include <thread>

using namespace zorvan::native;
using namespace zorvan::file_test;
using zorvan::desktop::relay::RelayFileOpenMode;
using zorvan::native::testing::Gate;
using zorvan::native::testing::kTransferWaitMs;
using zorvan::native::testing::wait_until;

namespace {

// Collects completions and where they ran.
struct Completions {
    std::vector<TransferFileResult> results;
    std::vector<bool> on_test_thread;
    std::vector<bool> on_worker;

    TransferFileSession::Completion sink() {
        return [this](TransferFileResult result) {
            results.push_back(std::move(result));
            on_test_thread.push_back(QThread::currentThread() == thread);
            on_worker.push_back(is_transfer_worker_thread());
        };
    }
    bool wait_for(size_t count) {
        return wait_until([&] { return results.size() >= count; }, kTransferWaitMs);
    }

    QThread* thread = QThread::currentThread();
};

} // namespace

class TransferFileSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        owner_ = resources_->register_owner(&context_, 256);
    }
    void TearDown() override { set_transfer_file_flush_observer({}); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    TransferFileBuffer funded(const QByteArray& bytes) {
        auto reservation = resources_->reserve(owner_, std::max<quint64>(bytes.capacity(), 1));
        EXPECT_TRUE(reservation);
        return TransferFileBuffer{reservation, {}, bytes, 0};
    }

    bool wait_retired(TransferFileSession& session) {
        return wait_until([&] { return session.retired(); }, kTransferWaitMs);
    }

    QTemporaryDir dir_;
    std::shared_ptr<TransferResources> resources_ =
        std::make_shared<TransferResources>(TransferManagedMemoryLimit{256ULL * 1024 * 1024}, TransferResourceLimits{});
    QObject context_;
    std::shared_ptr<TransferResourceOwner> owner_;
};

TEST_F(TransferFileSessionTest, RequiresSharedResources) {
    try {
        TransferFileSession session(nullptr);
        FAIL() << "constructed without a governor";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A transfer file session requires shared resources.");
    }
}

TEST_F(TransferFileSessionTest, RunsOperationsInOrderOnWorkersAndDeliversOnItsThread) {
    TransferFileSession session(resources_);
    EXPECT_TRUE(session.idle());
    EXPECT_TRUE(session.can_submit());
    Completions done;
    const QString file_path = path("received.bin");
    ASSERT_EQ(session.open(file_path, RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write(0, funded("hello "), done.sink(), true), TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write_gather(6, {funded("wor"), funded("ld")}, std::make_shared<int>(1), done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.read(0, 11, resources_->reserve(owner_, 11), done.sink(), true), TransferFileAdmission::Accepted);
    ASSERT_EQ(session.resize(5, done.sink(), true), TransferFileAdmission::Accepted);
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted);
    ASSERT_EQ(session.inspect(done.sink(), true), TransferFileAdmission::Accepted);
    EXPECT_FALSE(session.idle());
    ASSERT_TRUE(done.wait_for(7));
    EXPECT_TRUE(wait_until([&] { return session.idle(); }, kTransferWaitMs));

    for (size_t i = 0; i < done.results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(done.results[i].ok) << done.results[i].error.toStdString();
        EXPECT_TRUE(done.on_test_thread[i]);
        EXPECT_FALSE(done.on_worker[i]);
        EXPECT_GT(done.results[i].completed_at, 0);
        if (i > 0) {
            EXPECT_GE(done.results[i].completed_at, done.results[i - 1].completed_at);
        }
    }
    const TransferFileResult& opened = done.results[0];
    EXPECT_FALSE(opened.file_identity.isEmpty());
    EXPECT_EQ(opened.path, file_path);
    EXPECT_EQ(opened.size, 0);
    EXPECT_EQ(done.results[2].write_stats.buffers_written, 2u);
    EXPECT_EQ(done.results[2].write_stats.file_flushes, 1u);
    ASSERT_TRUE(done.results[3].data.has_value());
    EXPECT_EQ(done.results[3].data->bytes, "hello world");
    EXPECT_TRUE(done.results[3].commit_identity.has_value());
    EXPECT_EQ(done.results[4].size, 5);
    EXPECT_EQ(done.results[4].commit_identity, read_relay_commit_file_identity(file_path));
    EXPECT_EQ(done.results[6].size, 5);
    EXPECT_EQ(done.results[6].file_identity, opened.file_identity);
    EXPECT_EQ(done.results[6].commit_identity, read_relay_commit_file_identity(file_path));
    EXPECT_EQ(read_all(file_path), "hello");

    bool finalized_on_worker = false;
    EXPECT_TRUE(session.release([&](TransferFileIo& io, QString*) {
        finalized_on_worker = is_transfer_worker_thread() && io.path() == file_path;
        return true;
    }));
    ASSERT_TRUE(wait_retired(session));
    ASSERT_TRUE(session.final_result().has_value());
    EXPECT_TRUE(session.final_result()->ok);
    EXPECT_TRUE(session.final_result()->error.isEmpty());
    EXPECT_TRUE(finalized_on_worker);
}

TEST_F(TransferFileSessionTest, RefusesRequestsItCannotTake) {
    write_file(path("certified.bin"), "x");
    QFile certified(path("certified.bin"));
    ASSERT_TRUE(certified.open(QIODevice::ReadOnly));

    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(path("a.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    std::vector<TransferFileBuffer> nine(9, funded("x"));
    struct Case {
        const char* name;
        std::function<TransferFileAdmission()> request;
    };
    const std::vector<Case> cases = {
        {"second open", [&] { return session.open(path("b.bin"), RelayFileOpenMode::create_new, done.sink()); }},
        {"second open through an opener",
         [&] { return session.open([](QString*) { return std::optional<TransferFileOpen>(); }, done.sink()); }},
        {"attach after an open",
         [&] { return session.attach_certified_file(certified, path("certified.bin"), done.sink()); }},
        {"nine buffers", [&] { return session.write_gather(0, nine, std::make_shared<int>(0), done.sink()); }},
        {"no buffers", [&] { return session.write_gather(0, {}, std::make_shared<int>(0), done.sink()); }},
        {"no keep-alive", [&] { return session.write_gather(0, {funded("x")}, nullptr, done.sink()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request(), TransferFileAdmission::Unavailable);
    }
    ASSERT_TRUE(done.wait_for(1));

    TransferFileSession fresh(resources_);
    TransferFileAdmission from_other_thread = TransferFileAdmission::Accepted;
    std::thread other(
        [&] { from_other_thread = fresh.attach_certified_file(certified, path("certified.bin"), done.sink()); });
    other.join();
    EXPECT_EQ(from_other_thread, TransferFileAdmission::Unavailable);

    EXPECT_TRUE(session.release({}));
    EXPECT_FALSE(session.can_submit());
    EXPECT_EQ(session.sync(done.sink()), TransferFileAdmission::Unavailable);
    ASSERT_TRUE(wait_retired(session));
    zorvan::native::testing::drain_events();
    EXPECT_EQ(done.results.size(), 1u) << "refused requests never complete";
}

TEST_F(TransferFileSessionTest, AnswersBusyWhileTheGovernorIsFull) {
    // 256 admitted tasks is the governor's limit; tasks count until their completion is delivered.
    Gate gate;
    QObject other_context;
    auto other = resources_->register_owner(&other_context, 1);
    int admitted = 0;
    while (resources_->submit_cpu(
        other, [&](const std::atomic<bool>&) { gate.wait(); }, [](std::exception_ptr) {})) {
        ++admitted;
    }
    ASSERT_EQ(admitted, 256);

    TransferFileSession session(resources_);
    Completions done;
    EXPECT_EQ(session.open(path("later.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Busy);
    EXPECT_TRUE(session.can_submit());
    gate.open();
    ASSERT_TRUE(wait_until([&] { return other->idle(); }, kTransferWaitMs));
    EXPECT_EQ(session.open(path("later.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_TRUE(done.results[0].ok);
    EXPECT_EQ(done.results.size(), 1u);
}

TEST_F(TransferFileSessionTest, TheFirstFailurePoisonsTheSessionWithoutFurtherIo) {
    write_file(path("taken.bin"), "keep me");
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(path("taken.bin"), RelayFileOpenMode::create_new, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write(0, funded("overwrite"), done.sink()), TransferFileAdmission::Accepted);
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(3));
    for (const TransferFileResult& r : done.results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Could not safely open the transfer file.");
    }
    EXPECT_EQ(read_all(path("taken.bin")), "keep me");

    // With a finalizer but no file, the final result carries the first failure.
    bool finalizer_called = false;
    EXPECT_TRUE(session.release([&](TransferFileIo&, QString*) { return finalizer_called = true; }));
    ASSERT_TRUE(wait_retired(session));
    EXPECT_FALSE(session.final_result()->ok);
    EXPECT_EQ(session.final_result()->error, "Could not safely open the transfer file.");
    EXPECT_FALSE(finalizer_called);
}

TEST_F(TransferFileSessionTest, AFailedWriteIsRepeatedBySyncWithoutFlushing) {
    int flushes = 0;
    bool fail = true;
    set_transfer_file_flush_observer([&](int, TransferFileFlushTarget) {
        ++flushes;
        return !fail;
    });
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(path("w.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write(0, funded("data"), done.sink()), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_EQ(flushes, 1);
    fail = false;
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_EQ(flushes, 1) << "a poisoned session does no further I/O";
    EXPECT_FALSE(done.results[2].ok);
    EXPECT_EQ(done.results[2].error, "Could not durably write the transfer file.");
    EXPECT_TRUE(session.release({}));
    ASSERT_TRUE(wait_retired(session));
    EXPECT_FALSE(session.final_result()->ok);
    EXPECT_EQ(session.final_result()->error, "Could not durably write the transfer file.");
}

TEST_F(TransferFileSessionTest, ReleaseAnswersWhetherTheFinalizerWillCompleteTheFile) {
    struct Case {
        const char* name;
        bool open_first;
        bool with_finalizer;
        bool finalizer_succeeds;
        bool released;
        bool final_ok;
        QString final_error;
        bool finalizer_called;
    };
    const std::vector<Case> cases = {
        {"untouched, no finalizer", false, false, true, true, true, "", false},
        {"untouched, with finalizer", false, true, true, false, false, "", false},
        {"opened, no finalizer", true, false, true, true, true, "", false},
        {"opened, finalizer succeeds", true, true, true, true, true, "", true},
        {"opened, finalizer refuses", true, true, false, true, false, "Destination is occupied.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file_path = path(QString(c.name).replace(", ", "-").replace(' ', '_') + ".bin");
        TransferFileSession session(resources_);
        Completions done;
        if (c.open_first) {
            ASSERT_EQ(session.open(file_path, RelayFileOpenMode::open_or_create_read_write, done.sink()),
                      TransferFileAdmission::Accepted);
            ASSERT_TRUE(done.wait_for(1));
        }
        bool called = false;
        TransferFileSession::Finalizer finalizer;
        if (c.with_finalizer) {
            finalizer = [&, ok = c.finalizer_succeeds](TransferFileIo&, QString* error) {
                called = true;
                if (!ok) {
                    *error = "Destination is occupied.";
                }
                return ok;
            };
        }
        EXPECT_EQ(session.release(finalizer), c.released);
        EXPECT_FALSE(session.release([&](TransferFileIo&, QString*) { return called = true; }));
        if (!c.open_first) {
            EXPECT_TRUE(session.retired()) << "nothing was ever reserved";
        }
        ASSERT_TRUE(wait_retired(session));
        ASSERT_TRUE(session.final_result().has_value());
        EXPECT_EQ(session.final_result()->ok, c.final_ok);
        EXPECT_EQ(session.final_result()->error, c.final_error);
        EXPECT_EQ(called, c.finalizer_called);
        EXPECT_TRUE(wait_until([&] { return session.idle(); }, kTransferWaitMs));
    }
}

TEST_F(TransferFileSessionTest, AFinalizerGivenWithoutAnOpenedFileFailsTheFinalResult) {
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted); // reserves the retirement
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_FALSE(done.results[0].ok);
    EXPECT_EQ(done.results[0].error, "The transfer file operation failed.");
    EXPECT_FALSE(session.release([](TransferFileIo&, QString*) { return true; }));
    ASSERT_TRUE(wait_retired(session));
    EXPECT_FALSE(session.final_result()->ok);
    EXPECT_EQ(session.final_result()->error, "The transfer file operation failed.");
}

TEST_F(TransferFileSessionTest, ResizeRefusesAPrefixThatNoLongerMatches) {
    const QString file_path = path("prefix.part");
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(file_path, RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write(0, funded("0123456789"), done.sink(), false, false, true), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    const auto saved = done.results[1].commit_identity;
    ASSERT_TRUE(saved.has_value());

    ASSERT_EQ(session.resize(4, done.sink(), true, saved), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_TRUE(done.results[2].ok);
    EXPECT_EQ(done.results[2].size, 4);
    EXPECT_EQ(read_all(file_path), "0123");

    // The stored identity is from before that resize: the prefix on disk is no longer the saved one.
    ASSERT_EQ(session.resize(2, done.sink(), false, saved), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(4));
    EXPECT_FALSE(done.results[3].ok);
    EXPECT_EQ(done.results[3].size, -1);
    EXPECT_EQ(done.results[3].error, "The saved Relay prefix changed before recovery.");
    EXPECT_EQ(read_all(file_path), "0123");
}

TEST_F(TransferFileSessionTest, ResizeAfterTheFileWasReplacedLeavesItAlone) {
    const QString file_path = path("replaced.part");
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(file_path, RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write(0, funded("abcdef"), done.sink(), false, true, true), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    ASSERT_TRUE(done.results[1].ok);
    EXPECT_EQ(done.results[1].write_stats.directory_flushes, 0u) << "a single write keeps no batch counters";
    const auto saved = done.results[1].commit_identity;
    replace_at_path(file_path, "abcdef");

    ASSERT_EQ(session.resize(3, done.sink(), false, saved), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_EQ(done.results[2].error, "The saved Relay prefix changed before recovery.");
    EXPECT_EQ(read_all(file_path), "abcdef");
}

TEST_F(TransferFileSessionTest, AttachingAWritableFileMakesItAndItsFolderDurable) {
    std::vector<TransferFileFlushTarget> flushes;
    set_transfer_file_flush_observer([&](int, TransferFileFlushTarget target) {
        flushes.push_back(target);
        return true;
    });
    const QString file_path = path("staged.bin");
    write_file(file_path, "staged bytes");
    QFile file(file_path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.attach_certified_file(file, file_path, done.sink(), true), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(1));
    const TransferFileResult& r = done.results[0];
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.size, 12);
    EXPECT_EQ(r.path, file_path);
    EXPECT_FALSE(r.file_identity.isEmpty());
    EXPECT_EQ(r.commit_identity, read_relay_commit_file_identity(file_path));
    EXPECT_EQ(flushes, (std::vector{TransferFileFlushTarget::file, TransferFileFlushTarget::directory}));
    EXPECT_EQ(session.open(file_path, RelayFileOpenMode::open_existing_read, done.sink()),
              TransferFileAdmission::Unavailable);

    // A failing folder flush fails the attach with its own sentence.
    set_transfer_file_flush_observer(
        [](int, TransferFileFlushTarget target) { return target != TransferFileFlushTarget::directory; });
    TransferFileSession second(resources_);
    ASSERT_EQ(second.attach_certified_file(file, file_path, done.sink()), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_FALSE(done.results[1].ok);
    EXPECT_EQ(done.results[1].error, "Could not durably attach the transfer file.");
}

TEST_F(TransferFileSessionTest, SaveDirectoryFlushesTheFolderAfterTheWrite) {
    std::vector<TransferFileFlushTarget> flushes;
    bool fail_directory = false;
    set_transfer_file_flush_observer([&](int, TransferFileFlushTarget target) {
        flushes.push_back(target);
        return !(fail_directory && target == TransferFileFlushTarget::directory);
    });
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(path("g.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.write_gather(0, {funded("ab"), funded("cd")}, std::make_shared<int>(0), done.sink(), true, true),
              TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_TRUE(done.results[1].ok);
    EXPECT_EQ(done.results[1].write_stats.buffers_written, 2u);
    EXPECT_EQ(done.results[1].write_stats.file_flushes, 1u);
    EXPECT_EQ(done.results[1].write_stats.directory_flushes, 1u);
    EXPECT_EQ(flushes, (std::vector{TransferFileFlushTarget::file, TransferFileFlushTarget::directory}));

    fail_directory = true;
    ASSERT_EQ(session.write(4, funded("ef"), done.sink(), false, true), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_FALSE(done.results[2].ok);
    EXPECT_EQ(done.results[2].error, "Could not durably save the transfer directory.");
}

TEST_F(TransferFileSessionTest, IsIdleOnlyWhenNothingAdmittedIsOutstanding) {
    Gate gate;
    set_transfer_file_flush_observer([&](int, TransferFileFlushTarget) {
        gate.wait();
        return true;
    });
    TransferFileSession session(resources_);
    Completions done;
    EXPECT_TRUE(session.idle());
    ASSERT_EQ(session.open(path("i.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_TRUE(wait_until([&] { return session.idle(); }, kTransferWaitMs)) << "a parked retirement does not count";
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted);
    EXPECT_FALSE(session.idle());
    gate.open();
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_TRUE(wait_until([&] { return session.idle(); }, kTransferWaitMs));
    EXPECT_TRUE(session.release({}));
    ASSERT_TRUE(wait_retired(session));
    EXPECT_TRUE(session.final_result()->ok);
}

TEST_F(TransferFileSessionTest, AnOperationThatThrowsPoisonsTheSessionWithTheGenericSentence) {
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open([](QString*) -> std::optional<TransferFileOpen> { throw std::runtime_error("disk gone"); },
                           done.sink()),
              TransferFileAdmission::Accepted);
    ASSERT_EQ(session.sync(done.sink()), TransferFileAdmission::Accepted);
    ASSERT_TRUE(done.wait_for(2));
    for (const TransferFileResult& r : done.results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "The transfer file operation failed.");
    }
}

TEST_F(TransferFileSessionTest, AGatheredWriteKeepsItsKeepAliveUntilTheCompletionRan) {
    TransferFileSession session(resources_);
    Completions done;
    ASSERT_EQ(session.open(path("k.bin"), RelayFileOpenMode::open_or_create_read_write, done.sink()),
              TransferFileAdmission::Accepted);
    auto keep_alive = std::make_shared<int>(7);
    std::weak_ptr<int> watched = keep_alive;
    bool alive_in_completion = false;
    ASSERT_EQ(session.write_gather(0, {funded("ab")}, std::move(keep_alive),
                                   [&](TransferFileResult) { alive_in_completion = !watched.expired(); }),
              TransferFileAdmission::Accepted);
    EXPECT_FALSE(watched.expired());
    ASSERT_TRUE(wait_until([&] { return alive_in_completion; }, kTransferWaitMs));
    EXPECT_TRUE(wait_until([&] { return watched.expired(); }, kTransferWaitMs));
}
