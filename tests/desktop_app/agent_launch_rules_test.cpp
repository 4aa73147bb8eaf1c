// The launch's small rules on their own: identity verdicts, error classes, the key outcome, the
// agent's command line, discovery and the wait for a released endpoint.

#include "agent_launch_scene.h"
#include "desktop_app/desktop_agent_launch_manager.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QTemporaryDir>

#include <vector>

namespace zorvan::desktop {
namespace {

const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

TEST(AgentIdentityCheckTest, VerdictFollowsPathAndHashOfTheHello) {
    QTemporaryDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    QDir(folder).mkpath("bin/sub");
    const QString agent = folder + "/bin/zorvanta-agent";
    QFile file(agent);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("agent");
    file.close();
    const AgentExecutableIdentity expected{agent, kHash, QString()};

    struct Case {
        const char* name;
        QJsonObject hello;
        AgentIdentityVerdict verdict;
    };
    QString with_g = kHash;
    with_g[10] = QChar('g');
    const std::vector<Case> cases = {
        {"same path and hash", {{"executable_path", agent}, {"executable_sha256", kHash}}, AgentIdentityVerdict::match},
        {"hash in upper case", {{"executable_path", agent}, {"executable_sha256", kHash.toUpper()}},
         AgentIdentityVerdict::match},
        {"white space around both", {{"executable_path", " " + agent + "\n"}, {"executable_sha256", " " + kHash + " "}},
         AgentIdentityVerdict::match},
        {"path through dot-dot segments", {{"executable_path", folder + "/bin/sub/../zorvanta-agent"}, {"executable_sha256", kHash}},
         AgentIdentityVerdict::match},
        {"another hash", {{"executable_path", agent}, {"executable_sha256", QString(64, QChar('f'))}},
         AgentIdentityVerdict::hash_mismatch},
        {"another path", {{"executable_path", folder + "/elsewhere/zorvanta-agent"}, {"executable_sha256", kHash}},
         AgentIdentityVerdict::path_mismatch},
        {"path in other letter case", {{"executable_path", folder + "/bin/Zorvanta-Agent"}, {"executable_sha256", kHash}},
         AgentIdentityVerdict::path_mismatch},
        {"64 characters with a g", {{"executable_path", agent}, {"executable_sha256", with_g}},
         AgentIdentityVerdict::missing_identity},
        {"63 characters", {{"executable_path", agent}, {"executable_sha256", kHash.left(63)}},
         AgentIdentityVerdict::missing_identity},
        {"no hash", {{"executable_path", agent}}, AgentIdentityVerdict::missing_identity},
        {"hash not a string", {{"executable_path", agent}, {"executable_sha256", 12}},
         AgentIdentityVerdict::missing_identity},
        {"blank path", {{"executable_path", "  "}, {"executable_sha256", kHash}}, AgentIdentityVerdict::missing_identity},
        {"empty hello", {}, AgentIdentityVerdict::missing_identity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare_agent_identity(c.hello, expected), c.verdict);
    }
}

TEST(AgentIdentityCheckTest, VerdictNames) {
    EXPECT_EQ(agent_identity_verdict_name(AgentIdentityVerdict::match), "match");
    EXPECT_EQ(agent_identity_verdict_name(AgentIdentityVerdict::missing_identity), "missing_identity");
    EXPECT_EQ(agent_identity_verdict_name(AgentIdentityVerdict::path_mismatch), "path_mismatch");
    EXPECT_EQ(agent_identity_verdict_name(AgentIdentityVerdict::hash_mismatch), "hash_mismatch");
    EXPECT_EQ(agent_identity_verdict_name(static_cast<AgentIdentityVerdict>(7)), "unknown");
}

TEST(AgentProbeErrorTest, ClassifiersReadTheTexts) {
    struct Case {
        const char* text;
        bool timeout;
        bool security;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {"IPC request timed out", true, false, false},
        {"  IPC request timed out\n", true, false, false},
        {"IPC encryption handshake timed out.", true, true, false},
        {"IPC authentication handshake timed out.", true, true, false},
        {"IPC request timed out after 5 s", false, false, false},
        {"ipc request timed out", false, false, false},
        {"IPC encryption handshake failed: legacy authenticated IPC endpoint does not support encrypted IPC.", false,
         true, true},
        {"LEGACY AUTHENTICATED IPC ENDPOINT", false, false, true},
        {"IPC authentication failed.", false, true, false},
        {"ipc Encryption failed: tag", false, true, false},
        {"IPC encryption handshake failed: server did not return a crypto server hello.", false, true, false},
        {"IPC peer identity enrollment failed.", false, false, false},
        {"QLocalSocket::connectToServer: Invalid name", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_ipc_timeout_error(c.text), c.timeout);
        EXPECT_EQ(is_ipc_channel_security_error(c.text), c.security);
        EXPECT_EQ(is_legacy_ipc_endpoint_error(c.text), c.legacy);
    }
}

TEST(AgentKeyOutcomeTest, CarriesTheKeyErrorOrTheFallback) {
    struct Case {
        const char* name;
        QString error;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"store error", "Credential folder is not readable", "Credential folder is not readable"},
        {"empty", "", "Agent IPC authentication is not available."},
        {"blank", " \t\n", "Agent IPC authentication is not available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentLaunchOutcome outcome = ipc_key_unavailable_outcome("cloud.zorvanta.desktop.agent.p", c.error);
        EXPECT_EQ(outcome.endpoint, "cloud.zorvanta.desktop.agent.p");
        EXPECT_EQ(outcome.error, c.expected);
        EXPECT_FALSE(outcome.connected || outcome.start_pending || outcome.started || outcome.replaced_existing);
        EXPECT_TRUE(outcome.path.isEmpty() && outcome.expected_fp.isEmpty() && outcome.hello.isEmpty());
    }
}

TEST(AgentCommandLineTest, ConfigOnlyWhenExplicitAndProfileWhenSet) {
    struct Case {
        const char* name;
        DesktopConfigSource source;
        QString config_path;
        QString profile;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"explicit with profile", DesktopConfigSource::explicit_, "/etc/zv.json", "config-1",
         {"--config", "/etc/zv.json", "--profile", "config-1"}},
        {"from the environment", DesktopConfigSource::environment, "/etc/zv.json", "config-1",
         {"--config", "/etc/zv.json", "--profile", "config-1"}},
        {"default configuration", DesktopConfigSource::default_, "/home/u/.config/zv.json", "default",
         {"--profile", "default"}},
        {"empty profile", DesktopConfigSource::explicit_, "/etc/zv.json", "", {"--config", "/etc/zv.json"}},
        {"blank path and profile", DesktopConfigSource::explicit_, "  ", " ", {}},
        {"values as stored", DesktopConfigSource::explicit_, " /etc/zv.json ", " p ",
         {"--config", " /etc/zv.json ", "--profile", " p "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopConfig config;
        config.config_source = c.source;
        config.config_path = c.config_path;
        config.profile_id = c.profile;
        EXPECT_EQ(agent_launch_arguments(config), c.expected);
    }
}

TEST(AgentDiscoveryTest, AgentPathFromTheEnvironmentWithoutFallBack) {
    QTemporaryDir dir;
    const QString executable = dir.filePath("agent");
    QFile file(executable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString plain = dir.filePath("plain");
    QFile plain_file(plain);
    ASSERT_TRUE(plain_file.open(QIODevice::WriteOnly));
    plain_file.close();

    const QByteArray saved = qgetenv("ZV_AGENT_PATH");
    struct Case {
        const char* name;
        QByteArray value; // null: unset
        QString path;
        QString error;
    };
    // The build links the agent beside this test program.
    const QString beside = QCoreApplication::applicationDirPath() + "/zorvanta-agent";
    const std::vector<Case> cases = {
        {"an executable", executable.toUtf8(), executable, ""},
        {"an executable in white space", " " + executable.toUtf8() + "\t", executable, ""},
        {"a folder", dir.path().toUtf8(), "", "ZV_AGENT_PATH does not point to an executable: " + dir.path()},
        {"a missing file", dir.filePath("missing").toUtf8(), "",
         "ZV_AGENT_PATH does not point to an executable: " + dir.filePath("missing")},
        {"a file without execute permission", plain.toUtf8(), "", "ZV_AGENT_PATH does not point to an executable: " + plain},
        {"unset", QByteArray(), beside, ""},
        {"blank", "  ", beside, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value.isNull()) {
            qunsetenv("ZV_AGENT_PATH");
        } else {
            qputenv("ZV_AGENT_PATH", c.value);
        }
        QString error = "stale";
        EXPECT_EQ(find_agent_executable(&error), c.path);
        EXPECT_EQ(error, c.error);
    }
    if (saved.isNull()) {
        qunsetenv("ZV_AGENT_PATH");
    } else {
        qputenv("ZV_AGENT_PATH", saved);
    }
    EXPECT_EQ(agent_executable_file_name(), "zorvanta-agent");
}

class EndpointReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }
    QTemporaryDir runtime_;
};

TEST_F(EndpointReleaseTest, FalseAfterTheFinalProbeWhileTheEndpointStaysReachable) {
    const QString endpoint = ipc::endpoint_name_for_scope("held");
    QLocalServer server;
    ASSERT_TRUE(server.listen(ipc::local_socket_path_for_endpoint(endpoint)));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(wait_for_agent_endpoint_release(endpoint, 300));
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(EndpointReleaseTest, TrueAtOnceForAFreeEndpointAndOnceTheServerCloses) {
    const QString endpoint = ipc::endpoint_name_for_scope("free");
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(wait_for_agent_endpoint_release(endpoint, 2500));
    EXPECT_LT(timer.elapsed(), 1000);

    // A server that goes away during the wait: a peer that listens for a moment and exits.
    QProcess holder;
    holder.start("/usr/bin/python3",
                 {"-c",
                  "import socket,sys,time\n"
                  "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)\n"
                  "print('ready', flush=True); time.sleep(0.4)\n",
                  ipc::local_socket_path_for_endpoint(endpoint)});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    timer.restart();
    EXPECT_TRUE(wait_for_agent_endpoint_release(endpoint, 2500));
    EXPECT_LT(timer.elapsed(), 2500);
    holder.waitForFinished(5000);
}

} // namespace
} // namespace zorvan::desktop
