// launch_or_replace_agent against real processes holding (or not holding) the profile's endpoint:
// the built agent, copies of it, wrapper scripts and the independent Python peer.

#include "agent_launch_scene.h"
#include "desktop_app/desktop_agent_launch_manager.h"
#include "support/ipc_peer/python_peer.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <functional>
#include <memory>
#include <vector>

namespace zorvan::desktop::launch_test {
namespace {

using agent_test::agent_program_path;
using agent_test::AgentProcess;
using agent_test::read_text;
using agent_test::wait_for_text;
using ipc::test::PythonPeer;

// Long enough for an agent to start on a loaded machine; the launch returns once it answers.
constexpr int kStartBudgetMs = 20000;

void write_executable(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// A second name for the built agent: another path, the same bytes.
QString agent_copy(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (::link(QFile::encodeName(agent_program_path()).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::copy(agent_program_path(), path);
    }
    return path;
}

QString canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

AgentExecutableIdentity identity_of(const QString& path) {
    return expected_agent_identity(path);
}

// What holds the endpoint while a case runs, and what it needs afterwards.
struct Holder {
    std::unique_ptr<AgentProcess> agent;
    qint64 agent_pid = 0;
    std::unique_ptr<PythonPeer> peer;
    QString agent_path; // ZV_AGENT_PATH of the case
};

void start_agent(LaunchScene& scene, Holder& holder, const QString& program) {
    holder.agent = std::make_unique<AgentProcess>(scene.home(), program, scene.agent_arguments(),
                                                  scene.child_environment());
    holder.agent_pid = holder.agent->pid();
    ASSERT_TRUE(wait_for_text(scene.log_path(), "desktop_agent ready")) << holder.agent->standard_error().toStdString();
}

void start_peer(LaunchScene& scene, Holder& holder, const QStringList& mode) {
    holder.peer = std::make_unique<PythonPeer>(
        QStringList{"server", "--endpoint", scene.endpoint(), "--secret", scene.secret_text()} + mode);
    ASSERT_FALSE(holder.peer->line_where([](const QJsonObject& line) { return line.contains("ready"); }).isEmpty());
}

void use_agent_path(LaunchScene& scene, Holder& holder, const QString& path) {
    holder.agent_path = path;
    scene.set_agent_path(path);
}

// The outcome of an agent that answered with `program`'s identity.
AgentLaunchOutcome answered_by(const LaunchScene& scene, const QString& expected_program, const QString& program) {
    AgentLaunchOutcome outcome;
    outcome.endpoint = scene.endpoint();
    outcome.path = canonical(expected_program);
    outcome.expected_fp = identity_of(expected_program).fingerprint();
    outcome.reported_path = canonical(program);
    outcome.reported_fp = identity_of(program).fingerprint();
    outcome.hello = {{"agent", "zorvanta-agent"},
                     {"profile_id", scene.profile()},
                     {"endpoint", scene.endpoint()},
                     {"executable_path", canonical(program)},
                     {"executable_sha256", identity_of(program).sha256}};
    return outcome;
}

AgentLaunchOutcome only_endpoint(const LaunchScene& scene, const QString& error) {
    AgentLaunchOutcome outcome;
    outcome.endpoint = scene.endpoint();
    outcome.error = error;
    return outcome;
}

void expect_outcome(const AgentLaunchOutcome& actual, const AgentLaunchOutcome& expected) {
    EXPECT_EQ(actual.connected, expected.connected);
    EXPECT_EQ(actual.start_pending, expected.start_pending);
    EXPECT_EQ(actual.started, expected.started);
    EXPECT_EQ(actual.replaced_existing, expected.replaced_existing);
    EXPECT_EQ(actual.endpoint, expected.endpoint);
    EXPECT_EQ(actual.path, expected.path);
    EXPECT_EQ(actual.reported_path, expected.reported_path);
    EXPECT_EQ(actual.replaced_path, expected.replaced_path);
    EXPECT_EQ(actual.expected_fp, expected.expected_fp);
    EXPECT_EQ(actual.reported_fp, expected.reported_fp);
    EXPECT_EQ(actual.replaced_fp, expected.replaced_fp);
    EXPECT_EQ(actual.replacement_reason, expected.replacement_reason);
    EXPECT_EQ(actual.error, expected.error);
    // The expected hello lists the members that must match; none expected means none received.
    if (expected.hello.isEmpty()) {
        EXPECT_TRUE(actual.hello.isEmpty()) << QJsonDocument(actual.hello).toJson().toStdString();
    }
    for (auto it = expected.hello.begin(); it != expected.hello.end(); ++it) {
        EXPECT_EQ(actual.hello.value(it.key()), it.value()) << it.key().toStdString();
    }
}

// The agent that this launch started: detached, from the expected folder, with the profile's
// command line; it is stopped when the scene ends.
qint64 expect_started_agent(LaunchScene& scene, const AgentLaunchOutcome& outcome, const QString& program,
                            const QString& started_file) {
    const qint64 pid = outcome.hello.value("pid").toInteger();
    EXPECT_GT(pid, 0);
    if (pid <= 0) {
        return 0;
    }
    scene.adopt(pid);
    const ProcessView view = view_process(pid);
    EXPECT_EQ(view.executable, canonical(program));
    EXPECT_EQ(view.working_directory, canonical(QFileInfo(started_file).absolutePath()));
    EXPECT_EQ(view.arguments, scene.agent_arguments());
    EXPECT_EQ(view.streams, QStringList({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_NE(parent_pid(pid), QCoreApplication::applicationPid()) << "the agent is not a child of this process";
    return pid;
}

void expect_no_agent_started(const LaunchScene& scene) {
    EXPECT_FALSE(QFileInfo::exists(scene.log_path())) << read_text(scene.log_path()).toStdString();
}

// Waits briefly for a line of the peer with `key` = `value`.
bool peer_printed(PythonPeer& peer, const QString& key, const QJsonValue& value) {
    return !peer.line_where([&](const QJsonObject& line) { return line.value(key) == value; }, 5000).isEmpty();
}

struct LaunchCase {
    const char* name;
    std::function<void(LaunchScene&, Holder&)> prepare;
    int budget_ms;
    std::function<AgentLaunchOutcome(LaunchScene&, Holder&)> expected;
    std::function<void(LaunchScene&, Holder&, const AgentLaunchOutcome&)> check;
};

class AgentLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()); }

    void run(const std::vector<LaunchCase>& cases) {
        for (const LaunchCase& c : cases) {
            SCOPED_TRACE(c.name);
            LaunchScene scene(service_.base_url());
            Holder holder;
            use_agent_path(scene, holder, agent_program_path());
            c.prepare(scene, holder);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            const AgentLaunchOutcome outcome = launch_or_replace_agent(scene.config(), c.budget_ms);
            expect_outcome(outcome, c.expected(scene, holder));
            c.check(scene, holder, outcome);
        }
    }

    test_support::TestService service_;
};

TEST_F(AgentLaunchTest, WhatHoldsTheEndpointDecidesBetweenUseStartAndReplacement) {
    const auto nothing = [](LaunchScene&, Holder&) {};
    const std::vector<LaunchCase> cases = {
        {"nothing: the agent starts detached and answers", nothing, kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             return expected;
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome& outcome) {
             expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
         }},

        {"nothing, and no ZV_AGENT_PATH: the agent beside the application starts", [](LaunchScene&, Holder& holder) {
             qunsetenv("ZV_AGENT_PATH");
             holder.agent_path = QCoreApplication::applicationDirPath() + "/zorvanta-agent";
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = answered_by(scene, holder.agent_path, agent_program_path());
             expected.connected = true;
             expected.started = true;
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             expect_started_agent(scene, outcome, agent_program_path(), holder.agent_path);
         }},

        {"nothing, and a stored key of the wrong length: replaced before the agent starts",
         [](LaunchScene& scene, Holder&) {
             QString error;
             ASSERT_TRUE(scene.open_store()->write(QString::fromLatin1(kIpcAuthKeyEntry),
                                                   ipc::encode_base64url(QByteArray(31, 'k')), &error));
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             return expected;
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome& outcome) {
             QString error;
             const QByteArray stored = ipc::decode_base64url_lenient(
                 scene.open_store()->read(QString::fromLatin1(kIpcAuthKeyEntry), &error).value_or(QString()).toLatin1());
             EXPECT_EQ(stored.size(), 32);
             EXPECT_NE(stored, scene.key());
             expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
         }},

        {"nothing, and a wrapper that starts the agent after a second", [](LaunchScene& scene, Holder& holder) {
             const QString wrapper = scene.path("wrapper/zorvanta-agent");
             write_executable(wrapper, "#!/bin/sh\nsleep 1\nexec '" + QFile::encodeName(agent_program_path()) + "' \"$@\"\n");
             use_agent_path(scene, holder, wrapper);
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = answered_by(scene, holder.agent_path, agent_program_path());
             expected.started = true;
             expected.error = "Started Zorvanta Agent reported a mismatched executable identity: path_mismatch";
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             expect_started_agent(scene, outcome, agent_program_path(), holder.agent_path);
         }},

        {"nothing, and a wrapper that never starts one", [](LaunchScene& scene, Holder& holder) {
             const QString wrapper = scene.path("wrapper/zorvanta-agent");
             write_executable(wrapper, "#!/bin/sh\nexit 0\n");
             use_agent_path(scene, holder, wrapper);
         },
         600,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = only_endpoint(scene, probe_agent_hello(scene.endpoint(), scene.key(), 250, 1000).error);
             EXPECT_FALSE(expected.error.isEmpty());
             expected.path = canonical(holder.agent_path);
             expected.expected_fp = identity_of(holder.agent_path).fingerprint();
             expected.started = true;
             expected.start_pending = true;
             return expected;
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        {"nothing, and an executable that cannot be run", [](LaunchScene& scene, Holder& holder) {
             const QString broken = scene.path("broken/zorvanta-agent");
             write_executable(broken, "#!/nonexistent/interpreter\n");
             use_agent_path(scene, holder, broken);
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = only_endpoint(scene, "Failed to start Zorvanta Agent: " + holder.agent_path);
             expected.path = canonical(holder.agent_path);
             expected.expected_fp = identity_of(holder.agent_path).fingerprint();
             return expected;
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        {"the matching agent is used as it is", [](LaunchScene& scene, Holder& holder) {
             start_agent(scene, holder, agent_program_path());
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_EQ(outcome.hello.value("pid").toInteger(), holder.agent_pid);
             EXPECT_TRUE(holder.agent->running());
             EXPECT_EQ(read_text(scene.log_path()).count("desktop_agent start "), 1) << "no second agent ran";
             holder.agent->signal(SIGTERM);
             EXPECT_EQ(holder.agent->wait_for_exit(), 0);
         }},

        {"an agent running from a copy at another path is replaced", [](LaunchScene& scene, Holder& holder) {
             start_agent(scene, holder, agent_copy(scene.path("elsewhere/zorvanta-agent")));
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             expected.replaced_existing = true;
             expected.replacement_reason = "path_mismatch";
             expected.replaced_path = canonical(scene.path("elsewhere/zorvanta-agent"));
             expected.replaced_fp = identity_of(agent_program_path()).fingerprint();
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_EQ(holder.agent->wait_for_exit(), 0) << "the replaced agent left in order";
             EXPECT_EQ(read_text(scene.log_path()).count("desktop_agent shutdown_for_update response_written"), 1);
             const qint64 pid = expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
             EXPECT_NE(pid, holder.agent_pid);
         }},

        {"the expected file replaced after its agent started", [](LaunchScene& scene, Holder& holder) {
             const QString installed = agent_copy(scene.path("install/zorvanta-agent"));
             start_agent(scene, holder, installed);
             QFile original(agent_program_path());
             ASSERT_TRUE(original.open(QIODevice::ReadOnly));
             write_executable(installed + ".new", original.readAll() + QByteArray("appended by the update"));
             ASSERT_EQ(::rename(QFile::encodeName(installed + ".new").constData(), QFile::encodeName(installed).constData()), 0);
             use_agent_path(scene, holder, installed);
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = answered_by(scene, holder.agent_path, holder.agent_path);
             expected.connected = true;
             expected.started = true;
             expected.replaced_existing = true;
             expected.replacement_reason = "hash_mismatch";
             expected.replaced_path = canonical(holder.agent_path);
             expected.replaced_fp = identity_of(agent_program_path()).fingerprint();
             EXPECT_NE(expected.replaced_fp, expected.expected_fp);
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_EQ(holder.agent->wait_for_exit(), 0);
             expect_started_agent(scene, outcome, holder.agent_path, holder.agent_path);
         }},

        {"a server without identity that refuses the shutdown is left running", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder& holder) {
             AgentLaunchOutcome expected = only_endpoint(scene, "Failed to replace mismatched Zorvanta Agent: Unknown agent method");
             expected.path = canonical(agent_program_path());
             expected.expected_fp = identity_of(agent_program_path()).fingerprint();
             expected.replacement_reason = "missing_identity";
             expected.hello = {{"agent", "zv-ipc-peer"}, {"pid", holder.peer->process().processId()}};
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome&) {
             EXPECT_TRUE(peer_printed(*holder.peer, "method", "agent.shutdownForUpdate"));
             EXPECT_EQ(holder.peer->process().state(), QProcess::Running);
             expect_no_agent_started(scene);
         }},

        {"a legacy agent that answers the shutdown", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {"--crypto", "legacy", "--legacy-shutdown", "answer"});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             expected.replaced_existing = true;
             expected.replacement_reason = "legacy_transport";
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_TRUE(holder.peer->process().waitForFinished(10000));
             EXPECT_EQ(holder.peer->process().exitCode(), 0);
             const QJsonObject request = holder.peer->line_where(
                 [](const QJsonObject& line) { return line.contains("legacy_method"); }, 5000);
             EXPECT_EQ(request.value("legacy_method"), "agent.shutdownForUpdate");
             EXPECT_EQ(request.value("id"), "legacy-shutdown-for-update");
             EXPECT_TRUE(request.value("auth_error").isNull()) << "the request was signed with the key";
             expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
         }},

        {"a legacy agent that closes without answering", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {"--crypto", "legacy", "--legacy-shutdown", "close"});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             expected.replaced_existing = true;
             expected.replacement_reason = "legacy_transport";
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_TRUE(holder.peer->process().waitForFinished(10000));
             expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
         }},

        {"a legacy agent that sends an event and another answer first", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {"--crypto", "legacy", "--legacy-shutdown", "event_first"});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = answered_by(scene, agent_program_path(), agent_program_path());
             expected.connected = true;
             expected.started = true;
             expected.replaced_existing = true;
             expected.replacement_reason = "legacy_transport";
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome& outcome) {
             EXPECT_TRUE(holder.peer->process().waitForFinished(10000));
             expect_started_agent(scene, outcome, agent_program_path(), agent_program_path());
         }},

        {"a server that never answers the handshake: pending, nothing started", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {"--crypto", "silent"});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = only_endpoint(scene, "IPC encryption handshake timed out.");
             expected.start_pending = true;
             return expected;
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        {"a server whose reply is no server hello: the error as it came", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {"--crypto", "garbage"});
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             return only_endpoint(scene, "IPC encryption handshake failed: server did not return a crypto server hello.");
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        {"a key entry the store cannot read: no probe, no start", [](LaunchScene& scene, Holder& holder) {
             start_peer(scene, holder, {});
             QFile entry(scene.key_entry_file());
             ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
             entry.write("not an entry record");
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             QString read_error;
             EXPECT_FALSE(scene.open_store()->read(QString::fromLatin1(kIpcAuthKeyEntry), &read_error).has_value());
             EXPECT_FALSE(read_error.isEmpty());
             return only_endpoint(scene, read_error);
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome&) {
             EXPECT_EQ(read_text(scene.key_entry_file()), "not an entry record");
             const auto probed = [](const QJsonObject& line) { return line.contains("received"); };
             EXPECT_TRUE(holder.peer->line_where(probed, 300).isEmpty()) << "the peer was probed";
             expect_no_agent_started(scene);
         }},

        // The agent beside the application would start if it were tried.
        {"ZV_AGENT_PATH naming a folder", [](LaunchScene& scene, Holder& holder) {
             use_agent_path(scene, holder, scene.path("home"));
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             return only_endpoint(scene, "ZV_AGENT_PATH does not point to an executable: " + scene.path("home"));
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        {"ZV_AGENT_PATH naming a missing file", [](LaunchScene& scene, Holder& holder) {
             use_agent_path(scene, holder, scene.path("missing/zorvanta-agent"));
         },
         kStartBudgetMs,
         [](LaunchScene& scene, Holder&) {
             return only_endpoint(scene,
                                  "ZV_AGENT_PATH does not point to an executable: " + scene.path("missing/zorvanta-agent"));
         },
         [](LaunchScene& scene, Holder&, const AgentLaunchOutcome&) { expect_no_agent_started(scene); }},

        // The probe fails at enrollment, which counts neither as a time-out nor as a channel
        // failure: a second agent is started and leaves at once, the endpoint being taken.
        {"an agent holding another key", [](LaunchScene& scene, Holder& holder) {
             start_agent(scene, holder, agent_program_path());
             QString error;
             ASSERT_TRUE(scene.open_store()->write(QString::fromLatin1(kIpcAuthKeyEntry),
                                                   ipc::encode_base64url(ipc::generate_ipc_secret()), &error))
                 << error.toStdString();
         },
         1500,
         [](LaunchScene& scene, Holder&) {
             AgentLaunchOutcome expected = only_endpoint(scene, "IPC peer identity enrollment failed.");
             expected.path = canonical(agent_program_path());
             expected.expected_fp = identity_of(agent_program_path()).fingerprint();
             expected.started = true;
             expected.start_pending = true;
             return expected;
         },
         [](LaunchScene& scene, Holder& holder, const AgentLaunchOutcome&) {
             EXPECT_TRUE(wait_for_text(scene.log_path(), "desktop_agent endpoint already owned"));
             EXPECT_TRUE(holder.agent->running());
             holder.agent->signal(SIGTERM);
             EXPECT_EQ(holder.agent->wait_for_exit(), 0);
         }},
    };
    run(cases);
}

} // namespace
} // namespace zorvan::desktop::launch_test
