#include "support/agent_program/agent_program.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorvan::desktop::agent_test {
namespace {

QStringList events_starting(const QStringList& events, const QString& prefix) {
    QStringList found;
    for (const QString& event : events) {
        if (event.startsWith(prefix)) {
            found << event;
        }
    }
    return found;
}

TEST(AgentProgramTest, CommandLineEndsInTheParserWithoutALogFile) {
    struct Case {
        const char* name;
        QStringList arguments;
        int exit_code;
        QString output;
        QString error;
    };
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "Zorvanta background agent", ""},
        {"version", {"--version"}, 0, "Zorvanta 2.3.4", ""},
        {"unknown option", {"--bogus"}, 1, "", "Unknown option 'bogus'."},
        {"missing value", {"--profile"}, 1, "", "Missing value after '--profile'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        AgentProcess agent(home, c.arguments);
        EXPECT_EQ(agent.wait_for_exit(), c.exit_code);
        EXPECT_TRUE(agent.standard_output().contains(c.output));
        EXPECT_TRUE(agent.standard_error().contains(c.error));
        EXPECT_TRUE(home.log_files().isEmpty()) << home.log_files().join(", ").toStdString();
    }
}

TEST(AgentProgramTest, StartsListensAndStopsInOrderOnEachTerminationSignal) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        AgentHome home;
        AgentProcess agent(home, {"--profile", "t1"});
        ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
        EXPECT_TRUE(QFileInfo(home.socket_path("t1")).exists());
        EXPECT_TRUE(QFileInfo(home.database_path("t1")).isFile());
        const QStringList credentials = QDir(home.path("data/Zorvanta/Zorvanta/credentials")).entryList(QDir::Files);
        EXPECT_EQ(credentials.size(), 1) << "the IPC key was created in the credential store";

        agent.signal(signal_number);
        EXPECT_EQ(agent.wait_for_exit(), 0);
        QStringList events = agent_events(home.log_path("t1"));
        // The start-up update check runs beside these lines and may finish (failing, offline) first.
        events.removeIf([](const QString& event) { return event.startsWith("desktop_agent updates "); });
        const QStringList expected_order = {
            "desktop_agent crash_dumps ",
            "desktop_agent start config_path=",
            "desktop_agent executable_identity path=" + QFileInfo(agent_program_path()).canonicalFilePath() +
                " fingerprint=",
            "desktop_agent state_store path=" + home.database_path("t1") + " open=true error=",
            "desktop_agent vault_transfer_lanes capacity=2 configured_limit=2",
            "desktop_agent ready profile_id=t1 endpoint=cloud.zorvanta.desktop.agent.t1",
        };
        ASSERT_EQ(events.size(), expected_order.size()) << events.join("\n").toStdString();
        for (qsizetype i = 0; i < events.size(); ++i) {
            EXPECT_TRUE(events[i].startsWith(expected_order[i])) << events[i].toStdString();
        }
        EXPECT_TRUE(events[1].contains(" config_source=default override_requested=false profile_id=t1 loaded=false "));
        EXPECT_TRUE(events[1].endsWith(" log_debug=false endpoint=cloud.zorvanta.desktop.agent.t1"));
        const QString log = read_text(home.log_path("t1"));
        EXPECT_FALSE(log.contains("runtime_cleanup_incomplete"));
        EXPECT_FALSE(log.contains("stop_timeout"));
    }
}

TEST(AgentProgramTest, AMissingExplicitConfigurationIsLoggedAndTheAgentGoesOn) {
    AgentHome home;
    const QString missing = home.path("missing.json");
    AgentProcess agent(home, {"--config", "  " + missing + " ", "--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    const QStringList events = agent_events(home.log_path("t1"));
    const QStringList start = events_starting(events, "desktop_agent start ");
    ASSERT_EQ(start.size(), 1);
    EXPECT_TRUE(start[0].startsWith("desktop_agent start config_path=" + missing +
                                    " config_source=explicit override_requested=true profile_id=t1 loaded=false"))
        << start[0].toStdString();
    EXPECT_EQ(events_starting(events, "desktop_agent config_error=").size(), 1);
    EXPECT_TRUE(read_text(home.log_path("t1")).contains("[WARNING]") );
}

TEST(AgentProgramTest, AConfiguredLogFolderStaysInUseForAnyProfile) {
    AgentHome home;
    const QString config_path = home.path("agent-config.json");
    QFile config(config_path);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QString(R"({"log_dir": "%1", "log_debug": true})").arg(home.path("custom-logs")).toUtf8());
    config.close();

    AgentProcess agent(home, {"--config", config_path, "--profile", "t1"});
    const QString log_path = home.path("custom-logs/ZorvantaAgent.log");
    ASSERT_TRUE(wait_for_text(log_path, "desktop_agent ready"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    EXPECT_FALSE(QFileInfo::exists(home.log_path("t1")));
    const QStringList start = events_starting(agent_events(log_path), "desktop_agent start ");
    ASSERT_EQ(start.size(), 1);
    EXPECT_TRUE(start[0].contains(" config_source=explicit override_requested=true profile_id=t1 loaded=true log_dir=" +
                                  home.path("custom-logs") + " log_debug=true "))
        << start[0].toStdString();
}

TEST(AgentProgramTest, ASecondAgentLeavesTheEndpointToTheFirst) {
    AgentHome home;
    AgentProcess first(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));

    AgentProcess second(home, {"--profile", "t1"});
    EXPECT_EQ(second.wait_for_exit(), 0);
    const QStringList events = agent_events(home.log_path("t1"));
    EXPECT_EQ(events_starting(events, "desktop_agent endpoint already owned endpoint=cloud.zorvanta.desktop.agent.t1")
                  .size(),
              1);
    EXPECT_EQ(events_starting(events, "desktop_agent ready ").size(), 1);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(QFileInfo(home.socket_path("t1")).exists()) << "the first agent's socket stays";

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_for_exit(), 0);
}

TEST(AgentProgramTest, AStaleSocketFileDoesNotStopTheNextStart) {
    AgentHome home;
    const QString socket_path = home.socket_path("t1");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(socket_path).path()));
    QFile::setPermissions(QFileInfo(socket_path).path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A socket bound and closed without unlinking: what a killed agent leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socket_path);
    ASSERT_LT(static_cast<std::size_t>(encoded.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, encoded.constData(), encoded.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(socket_path));

    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
}

TEST(AgentProgramTest, ListenFailureWithoutALiveOwnerExitsTwo) {
    AgentHome home;
    // A folder where the socket belongs can be neither listened on nor cleaned up.
    ASSERT_TRUE(QDir().mkpath(home.socket_path("t1")));
    QFile::setPermissions(home.path("runtime/zorvanta"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    AgentProcess agent(home, {"--profile", "t1"});
    EXPECT_EQ(agent.wait_for_exit(), 2);
    const QStringList events = agent_events(home.log_path("t1"));
    EXPECT_EQ(events_starting(events, "desktop_agent listen_failed endpoint=cloud.zorvanta.desktop.agent.t1 error=")
                  .size(),
              1)
        << events.join("\n").toStdString();
    EXPECT_TRUE(events_starting(events, "desktop_agent ready").isEmpty());
    EXPECT_TRUE(events_starting(events, "desktop_agent runtime_cleanup_incomplete").isEmpty());
}

TEST(AgentProgramTest, ADatabaseThatCannotOpenStillGivesARunningAgent) {
    AgentHome home;
    ASSERT_TRUE(QDir().mkpath(home.database_path("t1")));  // a folder in the database's place
    AgentProcess agent(home, {"--profile", "t1"});
    ASSERT_TRUE(wait_for_text(home.log_path("t1"), "desktop_agent ready"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    const QStringList state = events_starting(agent_events(home.log_path("t1")), "desktop_agent state_store ");
    ASSERT_EQ(state.size(), 1);
    EXPECT_TRUE(state[0].contains(" open=false error=")) << state[0].toStdString();
    EXPECT_FALSE(state[0].endsWith("error=")) << "the open error is named";
}

TEST(AgentProgramTest, WithoutAUsableCredentialStoreTheAgentEndsWithTwo) {
    AgentHome home;
    ASSERT_TRUE(QDir().mkpath(home.path("data/Zorvanta/Zorvanta")));
    QFile blocker(home.path("data/Zorvanta/Zorvanta/credentials"));  // a file where the store's folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AgentProcess agent(home, {"--profile", "t1"});
    EXPECT_EQ(agent.wait_for_exit(), 2);
    const QStringList key = events_starting(agent_events(home.log_path("t1")), "desktop_agent ipc_auth_unavailable error=");
    ASSERT_EQ(key.size(), 1);
    EXPECT_FALSE(key[0].endsWith("error="));
}

} // namespace
} // namespace zorvan::desktop::agent_test
