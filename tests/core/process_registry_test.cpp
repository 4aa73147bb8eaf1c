#include "core/native_process_memory.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <memory>
#include <stdexcept>

namespace zorvan::process_memory {
namespace {

// A real child process that connects to the test's socket and then waits for
// commands on stdin: "drop" gives up root for another uid, end of input exits.
constexpr char kChildScript[] = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
print("connected", flush=True)
for line in sys.stdin:
    if line.strip() == "drop":
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
        print("dropped", flush=True)
)";

class PeerChild {
public:
    PeerChild(QLocalServer& server) {
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-c"), QString::fromLatin1(kChildScript), server.fullServerName()});
        if (!process_.waitForStarted(5000) || !server.waitForNewConnection(10000)) {
            throw std::runtime_error("child did not connect");
        }
        socket_ = server.nextPendingConnection();
        read_line();
    }
    ~PeerChild() { stop(); }

    qint64 pid() const { return process_.processId(); }
    // Waits for a whole line: the child has acted before it prints.
    QByteArray read_line() {
        QDeadlineTimer deadline(5000);
        while (!process_.canReadLine() && !deadline.hasExpired()) {
            process_.waitForReadyRead(50);
        }
        return process_.readLine();
    }
    PipeHandle handle() const { return socket_->socketDescriptor(); }
    void send(const QByteArray& line) {
        process_.write(line + "\n");
        process_.waitForBytesWritten(5000);
        read_line();
    }
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }

private:
    QProcess process_;
    QLocalSocket* socket_ = nullptr;
};

class PeerSockets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(server_.listen(dir_.filePath("peer.sock")));
    }
    QTemporaryDir dir_;
    QLocalServer server_;
};

TEST_F(PeerSockets, OpensTheConnectedChildWithItsPidAndStartTime) {
    PeerChild child(server_);
    const ProcessOpenResult opened = open_named_pipe_client(child.handle());
    ASSERT_EQ(opened.status, kProcessOpened);
    ASSERT_TRUE(opened.process);
    EXPECT_EQ(opened.process->identity().pid, std::uint64_t(child.pid()));
    EXPECT_GT(opened.process->identity().start_time, 0u);
    EXPECT_EQ(opened.process->exit_state(), kExitStateRunning);
    EXPECT_TRUE(opened.process->memory_usage().has_value());
    EXPECT_TRUE(opened.process->is_outside_job());
    EXPECT_EQ(opened.process->job_membership(), std::optional(false));
    EXPECT_TRUE(verify_named_pipe_client(child.handle(), opened.process, true));
    EXPECT_TRUE(verify_named_pipe_client(child.handle(), opened.process, false));
}

TEST_F(PeerSockets, InvalidHandlesFailToOpen) {
    EXPECT_EQ(open_named_pipe_client(-1).status, kProcessOpenFailed);
    EXPECT_EQ(open_named_pipe_client(STDIN_FILENO).status, kProcessOpenFailed);
}

TEST_F(PeerSockets, VerificationFailsForAnotherProcessAndAfterExit) {
    PeerChild first(server_);
    PeerChild second(server_);
    const ProcessOpenResult opened = open_named_pipe_client(first.handle());
    ASSERT_EQ(opened.status, kProcessOpened);
    EXPECT_FALSE(verify_named_pipe_client(second.handle(), opened.process, false));
    EXPECT_FALSE(verify_named_pipe_client(second.handle(), opened.process, true));
    EXPECT_FALSE(verify_named_pipe_client(first.handle(), nullptr, false));
    first.stop();
    EXPECT_EQ(opened.process->exit_state(), kExitStateExited);
    EXPECT_FALSE(verify_named_pipe_client(first.handle(), opened.process, false));
    EXPECT_FALSE(opened.process->memory_usage().has_value());
}

TEST_F(PeerSockets, TokenTestRefusesAPeerThatIsNowAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to let the child change its uid";
    }
    PeerChild child(server_);
    const ProcessOpenResult opened = open_named_pipe_client(child.handle());
    ASSERT_EQ(opened.status, kProcessOpened);
    child.send("drop");
    // Same process, same socket, but its user no longer matches the socket's credentials.
    EXPECT_TRUE(verify_named_pipe_client(child.handle(), opened.process, false));
    EXPECT_FALSE(verify_named_pipe_client(child.handle(), opened.process, true));
}

// A process the test controls, for the registry's bookkeeping.
class FakeProcess : public Process {
public:
    explicit FakeProcess(std::uint64_t pid, std::uint64_t scope = 0, std::uint64_t memory = 100)
        : identity_{pid, 7, scope, 0, 0}, memory_(memory) {}
    ProcessIdentity identity() const override { return identity_; }
    std::int32_t exit_state() const override { return state; }
    std::optional<std::uint64_t> memory_usage() const override {
        return state == kExitStateRunning ? std::optional(memory_) : std::nullopt;
    }
    std::int32_t state = kExitStateRunning;

private:
    ProcessIdentity identity_;
    std::uint64_t memory_;
};

ProcessOpenResult opened(std::shared_ptr<Process> process) {
    return ProcessOpenResult{kProcessOpened, std::move(process)};
}

TEST(ProcessRegistry, CreateRefusesCapacityOutsideOneToSixtyFour) {
    for (std::uint64_t capacity : {0ull, 65ull}) {
        SCOPED_TRACE(capacity);
        try {
            Registry::create(1, capacity);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid process memory registry capacity.");
        }
    }
    EXPECT_TRUE(Registry::create(1, 1));
    EXPECT_TRUE(Registry::create(1, 64));
}

TEST(ProcessRegistry, OpenResultCases) {
    struct Case {
        const char* name;
        ProcessOpenResult result;
        RegisterResult expected;
        bool marks_incomplete;
    };
    const std::vector<Case> cases = {
        {"own process status", {kProcessIsCaller, nullptr}, kOwnerProcess, false},
        {"exited status", {kProcessExited, nullptr}, kRegisterExited, false},
        {"not available", {kProcessNotAvailable, nullptr}, kRegisterFailed, true},
        {"failed", {kProcessOpenFailed, nullptr}, kRegisterFailed, true},
        {"opened without process", {kProcessOpened, nullptr}, kRegisterFailed, true},
        {"pid 0", opened(std::make_shared<FakeProcess>(0)), kRegisterFailed, true},
        {"owner pid", opened(std::make_shared<FakeProcess>(42)), kOwnerProcess, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = Registry::create(42, 4);
        int calls = 0;
        registry->set_change_callback([&] { ++calls; });
        EXPECT_EQ(registry->register_process(c.result), c.expected);
        EXPECT_EQ(calls, c.marks_incomplete ? 1 : 0);
        EXPECT_EQ(registry->sample().complete, !c.marks_incomplete);
    }
}

TEST(ProcessRegistry, DuplicatesScopeAndCapacity) {
    auto registry = Registry::create(1, 2);
    int calls = 0;
    registry->set_change_callback([&] { ++calls; });
    auto a = std::make_shared<FakeProcess>(10, 5);
    EXPECT_EQ(registry->register_process(opened(a)), kRegistered);
    EXPECT_EQ(registry->register_process(opened(a)), kAlreadyRegistered);
    EXPECT_EQ(registry->register_process(opened(std::make_shared<FakeProcess>(10, 5))), kAlreadyRegistered);
    EXPECT_EQ(registry->register_process(opened(std::make_shared<FakeProcess>(11, 6))), kRegisterFailed);
    EXPECT_EQ(registry->generation(), 2u); // one registration, one incomplete mark
    EXPECT_EQ(calls, 2);
    auto registry2 = Registry::create(1, 2);
    auto b = std::make_shared<FakeProcess>(20);
    auto c = std::make_shared<FakeProcess>(21);
    EXPECT_EQ(registry2->register_process(opened(b)), kRegistered);
    EXPECT_EQ(registry2->register_process(opened(c)), kRegistered);
    EXPECT_EQ(registry2->register_process(opened(std::make_shared<FakeProcess>(22))), kRegisterFailed);
    EXPECT_FALSE(registry2->sample().complete);
    // An exited slot is reused (the registry stays incomplete for good).
    b->state = kExitStateExited;
    EXPECT_EQ(registry2->register_process(opened(std::make_shared<FakeProcess>(23))), kRegistered);
}

TEST(ProcessRegistry, SampleSumsRunningProcessesAndPrunesExitedOnes) {
    auto registry = Registry::create(1, 8);
    int calls = 0;
    registry->set_change_callback([&] { ++calls; });
    auto a = std::make_shared<FakeProcess>(10, 0, 1000);
    auto b = std::make_shared<FakeProcess>(11, 0, 2000);
    ASSERT_EQ(registry->register_process(opened(a)), kRegistered);
    ASSERT_EQ(registry->register_process(opened(b)), kRegistered);
    calls = 0;
    MemorySample sample = registry->sample();
    EXPECT_TRUE(sample.complete);
    EXPECT_EQ(sample.total_bytes, 3000u);
    EXPECT_EQ(sample.counted, 2u);
    EXPECT_EQ(sample.entry_count, 2u);
    EXPECT_EQ(calls, 0);
    const std::uint64_t before = registry->generation();
    b->state = kExitStateExited;
    sample = registry->sample();
    EXPECT_EQ(sample.total_bytes, 1000u);
    EXPECT_EQ(sample.entry_count, 1u);
    EXPECT_EQ(registry->generation(), before + 1);
    EXPECT_EQ(sample.generation, before + 1);
    EXPECT_EQ(calls, 1);
    // A process whose state cannot be read makes the sample incomplete.
    a->state = kExitStateUnavailable;
    EXPECT_FALSE(registry->sample().complete);
}

TEST_F(PeerSockets, RegistersRealChildrenUpToCapacityAndDropsExitedOnes) {
    auto registry = Registry::create(current_process_id(), 2);
    PeerChild first(server_);
    PeerChild second(server_);
    PeerChild third(server_);
    const ProcessOpenResult a = open_named_pipe_client(first.handle());
    const ProcessOpenResult b = open_named_pipe_client(second.handle());
    const ProcessOpenResult c = open_named_pipe_client(third.handle());
    EXPECT_EQ(registry->register_process(a), kRegistered);
    EXPECT_EQ(registry->register_process(open_named_pipe_client(first.handle())), kAlreadyRegistered);
    EXPECT_EQ(registry->register_process(b), kRegistered);
    EXPECT_EQ(registry->register_process(c), kRegisterFailed);
    first.stop();
    EXPECT_EQ(registry->register_process(a), kRegisterExited);
    const MemorySample sample = registry->sample();
    EXPECT_FALSE(sample.complete); // the refused registration marked it for good
    EXPECT_EQ(sample.entry_count, 1u);
    EXPECT_EQ(sample.entries[0].identity.pid, std::uint64_t(second.pid()));
    EXPECT_GT(sample.total_bytes, 0u);
}

} // namespace
} // namespace zorvan::process_memory
