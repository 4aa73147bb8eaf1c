// Finding and closing an installation's processes, as library calls against real processes: the
// agent (with its crash handler), fake desktops, and programs of another folder. Waits are shortened.

#include "desktop_app/windows_update_helper/product_closing.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvan::desktop::update_helper_test {
namespace {

using namespace update_helper;
using agent_test::ScopedAgentEnvironment;

constexpr int kShortWaitMs = 400;
// Long enough for an agent to shut down on a loaded machine; the desktop that ignores
// the request holds the call for this long.
constexpr int kAgentEndWaitMs = 5000;
constexpr int kEndWaitMs = 15000;

QStringList names_of(const QList<ProductProcess>& processes)
{
    QStringList names;
    for (const ProductProcess& process : processes) {
        names << process.name;
    }
    names.sort();
    return names;
}

// Real readings, except those a case replaces for one process id.
class ChangedReadings : public ProcessInformation {
public:
    std::uint32_t target = 0;
    std::optional<int> session_error;
    std::optional<int> path_error;
    std::optional<std::uint32_t> session_value;
    std::optional<std::uint32_t> user_value;
    bool no_snapshot = false;
    bool no_user = false;

    std::optional<std::vector<std::uint32_t>> snapshot() override
    {
        return no_snapshot ? std::nullopt : ProcessInformation::snapshot();
    }
    std::optional<std::uint32_t> own_user() override
    {
        return no_user ? std::nullopt : ProcessInformation::own_user();
    }
    std::optional<std::uint32_t> session(std::uint32_t pid, int* error) override
    {
        if (pid == target && session_error) {
            *error = *session_error;
            return std::nullopt;
        }
        if (pid == target && session_value) {
            return session_value;
        }
        return ProcessInformation::session(pid, error);
    }
    std::optional<QString> image_path(std::uint32_t pid, int* error) override
    {
        if (pid == target && path_error) {
            *error = *path_error;
            return std::nullopt;
        }
        return ProcessInformation::image_path(pid, error);
    }
    std::optional<std::uint32_t> user(std::uint32_t pid) override
    {
        if (pid == target && user_value) {
            return user_value;
        }
        return ProcessInformation::user(pid);
    }
};

TEST(ProductClosingTest, ScanFindsOnlyThisFolderAndRefusesOtherSessionsUsersAndUnreadableProcesses)
{
    TestInstallation installation;
    // A crash handler stand-in that is never told to end, and another folder's desktop.
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_404, installation.crash_handler()));
    const QString other_desktop = installation.home.path("Other/bin/zorvanta_desktop");
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_404, other_desktop));
    const QProcessEnvironment environment = installation.environment();
    QProcess* desktop = installation.start_desktop(environment);
    QProcess* handler = installation.start(installation.crash_handler(), {});
    installation.start(other_desktop, {});
    ASSERT_TRUE(wait_until([&] { return process_alive(handler->processId()); }));
    const auto desktop_pid = static_cast<std::uint32_t>(desktop->processId());
    const auto handler_pid = static_cast<std::uint32_t>(handler->processId());

    const ProcessScan plain = check_installation_not_in_use_elsewhere(installation.bin());
    EXPECT_EQ(plain.failure, "");
    EXPECT_EQ(names_of(plain.processes), QStringList({"zorvanta-crash-handler", "zorvanta_desktop"}));
    for (const ProductProcess& process : plain.processes) {
        EXPECT_EQ(QFileInfo(process.path).path(), QFileInfo(installation.bin()).canonicalFilePath());
        EXPECT_TRUE(process.is_running());
    }

    const QString elsewhere = "Another Windows session is using this Zorvanta installation. Close it and retry.";
    const QString no_session =
        "Setup could not identify the session of an existing Zorvanta process. Close it and retry.";
    const QString no_inspection = "Setup could not inspect an existing Zorvanta process. Close it and retry.";
    struct Case {
        const char* name;
        std::function<void(ChangedReadings&)> change;
        QString failure;
        QStringList found;
    };
    const QStringList both = {"zorvanta-crash-handler", "zorvanta_desktop"};
    const std::vector<Case> cases = {
        {"unchanged", [](ChangedReadings&) {}, "", both},
        {"no process list", [](ChangedReadings& r) { r.no_snapshot = true; },
         "Could not inspect the running Zorvanta processes.", {}},
        {"own user unreadable", [](ChangedReadings& r) { r.no_user = true; },
         "Could not inspect the running Zorvanta processes.", {}},
        {"desktop in another session", [&](ChangedReadings& r) { r.target = desktop_pid; r.session_value = 77777; },
         elsewhere, {}},
        {"desktop of another user", [&](ChangedReadings& r) { r.target = desktop_pid; r.user_value = ::geteuid() + 1; },
         elsewhere, {}},
        {"crash handler of another user", [&](ChangedReadings& r) { r.target = handler_pid; r.user_value = ::geteuid() + 1; },
         elsewhere, {}},
        {"desktop session denied", [&](ChangedReadings& r) { r.target = desktop_pid; r.session_error = EACCES; },
         no_session, {}},
        {"desktop session gone", [&](ChangedReadings& r) { r.target = desktop_pid; r.session_error = ENOENT; },
         "", {"zorvanta-crash-handler"}},
        {"desktop path denied", [&](ChangedReadings& r) { r.target = desktop_pid; r.path_error = EACCES; },
         no_inspection, {}},
        {"desktop path gone", [&](ChangedReadings& r) { r.target = desktop_pid; r.path_error = ENOENT; },
         "", {"zorvanta-crash-handler"}},
        // A crash handler that cannot be inspected may be anyone's: skipped, not reported.
        {"crash handler session denied", [&](ChangedReadings& r) { r.target = handler_pid; r.session_error = EACCES; },
         "", {"zorvanta_desktop"}},
        {"crash handler path denied", [&](ChangedReadings& r) { r.target = handler_pid; r.path_error = EACCES; },
         "", {"zorvanta_desktop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangedReadings readings;
        c.change(readings);
        const ProcessScan scan = check_installation_not_in_use_elsewhere(installation.bin(), readings);
        EXPECT_EQ(scan.failure, c.failure);
        EXPECT_EQ(names_of(scan.processes), c.found);
    }
}

TEST(ProductClosingTest, ProgramWhoseFileWasReplacedWhileRunningStillBelongsToTheInstallation)
{
    TestInstallation installation;
    QProcess* desktop = installation.start_desktop(installation.environment());
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_405, installation.desktop()));
    ASSERT_TRUE(QFileInfo(QString("/proc/%1/exe").arg(desktop->processId())).symLinkTarget().endsWith(" (deleted)"));
    const ProcessScan scan = check_installation_not_in_use_elsewhere(installation.bin());
    EXPECT_EQ(scan.failure, "");
    ASSERT_EQ(scan.processes.size(), 1);
    EXPECT_EQ(scan.processes.first().name, "zorvanta_desktop");
    EXPECT_EQ(scan.processes.first().path, installation.desktop());
    EXPECT_EQ(scan.processes.first().pid, static_cast<std::uint32_t>(desktop->processId()));
}

// An installation with its agent (profile "p") and crash handler, a desktop, and this process
// pointed at the agent's credential store and endpoint.
class ClosingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_ = installation_.start_agent("p");
        ASSERT_TRUE(wait_until([&] { return !processes_running(installation_.crash_handler()).isEmpty(); }));
        environment_ = std::make_unique<ScopedAgentEnvironment>(installation_.home);
    }

    QProcess* start_desktop(bool ignores_term)
    {
        QProcessEnvironment environment = installation_.environment();
        if (ignores_term) {
            environment.insert("ZV_FAKE_DESKTOP_IGNORE_TERM", "1");
        }
        return installation_.start_desktop(environment);
    }

    QList<ProductProcess> scan()
    {
        const ProcessScan scan = check_installation_not_in_use_elsewhere(installation_.bin());
        EXPECT_EQ(scan.failure, "");
        return scan.processes;
    }

    TestInstallation installation_;
    QProcess* agent_ = nullptr;
    std::unique_ptr<ScopedAgentEnvironment> environment_;
};

TEST_F(ClosingTest, AgentQuitsThenTheDesktopClosesThenTheCrashHandlerIsAwaited)
{
    QProcess* desktop = start_desktop(false);
    const QString other_desktop = installation_.home.path("Other/bin/zorvanta_desktop");
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_404, other_desktop));
    QProcess* other = installation_.start(other_desktop, {});

    const QList<ProductProcess> processes = scan();
    EXPECT_EQ(names_of(processes), QStringList({"zorvanta-agent", "zorvanta-crash-handler", "zorvanta_desktop"}));
    EXPECT_EQ(close_app_and_agent(processes, {"nobody", "p"}, static_cast<std::uint32_t>(agent_->processId()),
                                  kEndWaitMs),
              "");
    EXPECT_TRUE(agent_->waitForFinished(kEndWaitMs));
    EXPECT_EQ(agent_->exitCode(), 0);
    EXPECT_TRUE(desktop->waitForFinished(kEndWaitMs));
    EXPECT_TRUE(processes_running(installation_.crash_handler()).isEmpty());
    EXPECT_TRUE(read_text(installation_.home.log_path("p")).contains("shutdown"));
    // Another folder's desktop is left alone.
    EXPECT_EQ(other->state(), QProcess::Running);
    EXPECT_TRUE(scan().isEmpty());
}

TEST_F(ClosingTest, FailuresStopAtTheFirstProblemInTheOrderOfTheSteps)
{
    QProcess* desktop = start_desktop(true);
    const QList<ProductProcess> processes = scan();
    const auto agent_pid = static_cast<std::uint32_t>(agent_->processId());
    const auto desktop_pid = static_cast<std::uint32_t>(desktop->processId());

    // Every agent is verified before anything is asked to end.
    EXPECT_EQ(close_app_and_agent(processes, {"nobody"}, 0, kShortWaitMs),
              QString("Could not contact Zorvanta Agent (PID %1). Close it and retry setup.").arg(agent_pid));
    EXPECT_EQ(close_app_and_agent(processes, {"p"}, agent_pid + 1, kShortWaitMs),
              "Close the other Zorvanta profile before installing this update.");
    EXPECT_EQ(agent_->state(), QProcess::Running);
    EXPECT_EQ(desktop->state(), QProcess::Running);

    // The agent is gone before the desktop is asked; the desktop ignores the request.
    EXPECT_EQ(close_app_and_agent(processes, {"p"}, 0, kAgentEndWaitMs),
              QString("Zorvanta Desktop (PID %1) did not close. Close it and retry setup.").arg(desktop_pid));
    EXPECT_TRUE(agent_->waitForFinished(kEndWaitMs));
    EXPECT_EQ(desktop->state(), QProcess::Running);

    // Agents that have ended are passed over.
    EXPECT_EQ(close_app_and_agent(processes, {"nobody"}, 0, kShortWaitMs),
              QString("Zorvanta Desktop (PID %1) did not close. Close it and retry setup.").arg(desktop_pid));
}

TEST_F(ClosingTest, CrashHandlerThatStaysBlocksAndNothingRunningNeedsNothing)
{
    EXPECT_EQ(close_app_and_agent({}, {"p"}, 0, kShortWaitMs), "");

    // A crash handler of this folder that never ends (a stand-in that waits).
    const QString handler = installation_.home.path("Lone/bin/zorvanta-crash-handler");
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_404, handler));
    QProcess* lone = installation_.start(handler, {});
    ASSERT_TRUE(wait_until([&] { return process_alive(lone->processId()); }));
    const ProcessScan scan = check_installation_not_in_use_elsewhere(installation_.home.path("Lone/bin"));
    ASSERT_EQ(scan.processes.size(), 1);
    EXPECT_EQ(close_app_and_agent(scan.processes, {"p"}, 0, kShortWaitMs),
              QString("Zorvanta Crashpad (PID %1) is still using installed files. Retry when it has exited.")
                  .arg(lone->processId()));
    EXPECT_EQ(lone->state(), QProcess::Running);
    EXPECT_EQ(agent_->state(), QProcess::Running);
}

TEST_F(ClosingTest, AgentIsVerifiedOnlyWhenItAnswersAsThisProcessOfThisExecutable)
{
    const QList<ProductProcess> processes = scan();
    ProductProcess agent;
    for (const ProductProcess& process : processes) {
        if (process.name == "zorvanta-agent") {
            agent = process;
        }
    }
    ASSERT_EQ(agent.pid, static_cast<std::uint32_t>(agent_->processId()));
    EXPECT_EQ(ipc_auth_key_name(), "ipc_auth_key.v1");

    ProductProcess other_pid = agent;
    other_pid.pid += 1;
    ProductProcess other_path = agent;
    other_path.path = installation_.desktop();
    struct Case {
        const char* name;
        ProductProcess process;
        QStringList profiles;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"its profile", agent, {"p"}, true},
        {"found after profiles without a key", agent, {"", "q", "p"}, true},
        {"no profile", agent, {}, false},
        {"profiles without a key", agent, {"", "q"}, false},
        {"another process id", other_pid, {"p"}, false},
        {"another executable", other_path, {"p"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_agent_identity(c.process, c.profiles) != nullptr, c.verified);
    }
    EXPECT_EQ(agent_->state(), QProcess::Running);
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
