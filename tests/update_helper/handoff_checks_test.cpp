// Hand-offs the helper must refuse, as real runs of the helper beside a running installation (agent,
// crash handler, fake desktop) with a test-signed package: each ends with its one sentence and 1,
// starts no installer and closes nothing.

#include "update_helper_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorvan::desktop::update_helper_test {
namespace {

const QString kRead = "Could not read the Zorvanta update handoff.";
const QString kPackage = "The verified Zorvanta update is unavailable or has changed. Download it again.";
const QString kUnverifiedAgent = "Could not verify the Zorvanta Agent that started this update.";
const QString kOtherProfile = "Close the other Zorvanta profile before installing this update.";

QByteArray padded(const QJsonObject& object, qsizetype size)
{
    QByteArray bytes = compact(object);
    return bytes + QByteArray(size - bytes.size(), ' ');
}

TEST(HandoffChecksTest, BadHandOffsAreRefusedWithTheirSentenceBeforeAnythingIsClosed)
{
    TestInstallation installation;
    const QString installer_record = installation.home.path("installer-arguments");
    QProcessEnvironment environment = installation.environment();
    environment.insert("ZORVANTA_MSI_INSTALLER", ZV_FAKE_INSTALLER);
    environment.insert("ZV_FAKE_INSTALLER_RECORD", installer_record);

    QProcess* agent = installation.start_agent("p");
    QProcess* desktop = installation.start_desktop(environment);
    ASSERT_TRUE(wait_until([&] { return !processes_running(installation.crash_handler()).isEmpty(); }));
    const QList<qint64> crash_handlers = processes_running(installation.crash_handler());
    const qint64 agent_pid = agent->processId();

    // Another installation's agent, serving the profile "other".
    const QString other_agent = installation.home.path("Other/bin/zorvanta-agent");
    ASSERT_TRUE(place_program(ZV_AGENT_PROGRAM, other_agent));
    QProcess* other = installation.start_agent("other", {}, other_agent);

    // The packages, each a test-signed build unless its name says otherwise.
    const QString staging = installation.home.path("staging");
    const QByteArray content = QByteArray("Zorvanta 2.4.0 package ") + QByteArray(3000, 'p');
    const QByteArray good = signed_package(content);
    QByteArray changed = good;
    changed[10] = 'X';
    const QByteArray other_key = signed_package(content, other_signing_seed());
    const std::vector<std::pair<QString, QByteArray>> packages = {
        {"update.msi", good},        {"UPDATE.MSI", good},          {"update.exe", good},
        {"changed.msi", changed},    {"other-key.msi", other_key},  {"unsigned.msi", content},
    };
    for (const auto& [name, bytes] : packages) {
        ASSERT_TRUE(write_file(staging + "/" + name, bytes));
    }
    QDir().mkpath(installation.home.path("empty-bin"));

    const auto handoff = [&](const std::function<void(QJsonObject&)>& change) {
        QJsonObject object{{"agent_pid", agent_pid},
                           {"byte_size", good.size()},
                           {"config", ""},
                           {"installed_bin", installation.bin()},
                           {"package", staging + "/update.msi"},
                           {"profile", "p"},
                           {"sha256", sha256_hex(good)},
                           {"version_code", 405}};
        change(object);
        return object;
    };
    const auto for_package = [&](const QString& name, const QByteArray& bytes) {
        return compact(handoff([&](QJsonObject& o) {
            o["package"] = staging + "/" + name;
            o["byte_size"] = bytes.size();
            o["sha256"] = sha256_hex(bytes);
        }));
    };
    const auto changed_by = [&](const std::function<void(QJsonObject&)>& change) { return compact(handoff(change)); };

    QProcess* second_agent = nullptr;
    struct Case {
        const char* name;
        QByteArray handoff; // null: no handoff.json
        QStringList sentences; // one per run
        bool handoff_kept = false;
        std::function<void()> before = nullptr;
        std::function<void()> after = nullptr;
    };
    const std::vector<Case> cases = {
        {"no handoff.json", QByteArray(), {kRead}},
        {"65537 bytes", padded(handoff([](QJsonObject&) {}), 65537), {kRead}, true},
        {"65536 bytes are read, a second run finds nothing",
         padded(handoff([](QJsonObject& o) { o["version_code"] = 0; }), 65536), {kPackage, kRead}},
        {"not JSON", "{\"package\": ", {kPackage}},
        {"suffix not msi", for_package("update.exe", good), {kPackage}},
        // These pass the package checks and stop at the next one.
        {"suffix MSI and upper-case sha256 pass",
         changed_by([&](QJsonObject& o) {
             o["package"] = staging + "/UPDATE.MSI";
             o["sha256"] = sha256_hex(good).toUpper();
             o["agent_pid"] = desktop->processId();
         }),
         {kUnverifiedAgent}},
        {"no package", changed_by([&](QJsonObject& o) { o["package"] = staging + "/missing.msi"; }), {kPackage}},
        {"size one byte more", changed_by([&](QJsonObject& o) { o["byte_size"] = good.size() + 1; }), {kPackage}},
        {"size one byte less", changed_by([&](QJsonObject& o) { o["byte_size"] = good.size() - 1; }), {kPackage}},
        {"wrong SHA-256", changed_by([&](QJsonObject& o) { o["sha256"] = sha256_hex(content); }), {kPackage}},
        {"bytes changed after signing", for_package("changed.msi", changed), {kPackage}},
        {"another key's signature", for_package("other-key.msi", other_key), {kPackage}},
        {"no signature", for_package("unsigned.msi", content), {kPackage}},
        {"installed_bin without the programs",
         changed_by([&](QJsonObject& o) { o["installed_bin"] = installation.home.path("empty-bin"); }), {kPackage}},
        {"agent_pid 0", changed_by([](QJsonObject& o) { o["agent_pid"] = 0; }), {kPackage}},
        {"version_code 0", changed_by([](QJsonObject& o) { o["version_code"] = 0; }), {kPackage}},
        {"agent_pid of another installation's agent",
         changed_by([&](QJsonObject& o) { o["agent_pid"] = other->processId(); }), {kUnverifiedAgent}},
        {"profile served by another installation's agent",
         changed_by([](QJsonObject& o) { o["profile"] = "other"; }),
         {QString("Could not contact Zorvanta Agent (PID %1). Close it and retry setup.").arg(agent_pid)}},
        {"a second agent of the installation", changed_by([](QJsonObject&) {}), {kOtherProfile}, false,
         [&] { second_agent = installation.start_agent("second"); },
         [&] {
             second_agent->kill();
             second_agent->waitForFinished(10000);
         }},
    };

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            c.before();
        }
        const QString folder = stage_handoff(installation.home.path("handoffs"), QString("handoff-%1").arg(++index),
                                             c.handoff);
        for (const QString& sentence : c.sentences) {
            const HelperRun run = run_helper(folder + "/zorvanta-update-helper", {"--install"}, environment, folder);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.standard_error, "Zorvanta setup: " + sentence + "\n");
        }
        EXPECT_EQ(QFile::exists(folder + "/handoff.json"), c.handoff_kept);
        EXPECT_FALSE(QFile::exists(installer_record));
        EXPECT_EQ(agent->state(), QProcess::Running);
        EXPECT_EQ(desktop->state(), QProcess::Running);
        EXPECT_EQ(other->state(), QProcess::Running);
        for (const qint64 pid : crash_handlers) {
            EXPECT_TRUE(process_alive(pid));
        }
        if (c.after) {
            c.after();
        }
    }
    // The packages are the agent's: nothing was removed.
    for (const auto& [name, bytes] : packages) {
        EXPECT_TRUE(QFile::exists(staging + "/" + name)) << name.toStdString();
    }
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
