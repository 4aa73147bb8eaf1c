#include "support/agent_program/agent_ipc_client.h"
#include "support/agent_program/agent_program.h"

#include "desktop_client/credentials/secure_store.h"
#include "desktop_client/state/desktop_state_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QUuid>

namespace zorvan::desktop::agent_test {
namespace {

bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000) {
    return test_support::wait_until(condition, timeout_ms, 50);
}

QStringList thread_names(qint64 pid) {
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        names << read_text(tasks + "/" + task + "/comm").trimmed();
    }
    return names;
}

// What an earlier run left: clean-up rows, credential entries, and upload-bundle keys.
TEST(AgentMaintenanceProgramTest, RemovesLeftoversOfAnEarlierRunOnceNothingNamesThem) {
    AgentHome home;
    const QString profile = "m1";
    const QString left = "zv_relay_session:left-behind";
    const QString held = "zv_relay_session:still-held";
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString orphan = "zv_vault_upload_bundle_key:" + uuid;
    const QString upper = "zv_vault_upload_bundle_key:" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString braced = "zv_vault_upload_bundle_key:" + QUuid::createUuid().toString();
    {
        ScopedAgentEnvironment environment(home);
        SqliteDesktopStateStore state(home.database_path(profile));
        QString error;
        ASSERT_TRUE(state.open(&error)) << error.toStdString();
        ASSERT_TRUE(state.enqueue_secure_store_cleanup({left, held}, "relay-clear", &error)) << error.toStdString();
        ASSERT_TRUE(state.set_setting("relay.pending", held, &error));
        auto store = make_secure_store(secure_store_service_name(profile), 3500);
        for (const QString& key : {left, held, orphan, upper, braced}) {
            ASSERT_TRUE(store->write(key, "secret-value", &error)) << error.toStdString();
        }
    }

    AgentProcess agent(home, {"--profile", profile});
    ASSERT_TRUE(wait_for_text(home.log_path(profile), "desktop_agent ready"));
    {
        ScopedAgentEnvironment environment(home);
        auto store = make_secure_store(secure_store_service_name(profile), 3500);
        const auto present = [&store](const QString& key) { return store->read(key, nullptr).has_value(); };
        EXPECT_TRUE(wait_until([&] { return !present(left) && !present(orphan); }));
        EXPECT_TRUE(present(held));
        EXPECT_TRUE(present(upper));
        EXPECT_TRUE(present(braced));

        // Each connection makes the agent publish again; the counters are read at publication.
        AgentIpcClient client(home, profile);
        QJsonObject maintenance;
        EXPECT_TRUE(wait_until([&] {
            const ipc::RpcResponse response = client.call("agent.snapshot");
            maintenance = response.result.value("snapshot")
                              .toObject()
                              .value("agent_diagnostics")
                              .toObject()
                              .value("maintenance")
                              .toObject();
            return maintenance.value("completed_secure_removes").toInt() == 2;
        }));
        EXPECT_EQ(maintenance.size(), 13);
        EXPECT_EQ(maintenance.value("completed_key_sweeps").toInt(), 1);
        EXPECT_EQ(maintenance.value("orphaned_keys_queued").toInt(), 1);
        EXPECT_EQ(maintenance.value("completed_secure_removes").toInt(), 2);
        // The row of the still-referenced entry waits in the table.
        EXPECT_EQ(maintenance.value("pending_secure_removes").toInt(), 1);
        EXPECT_EQ(maintenance.value("last_error").toString(), "");
    }
    // The kernel keeps the first 15 characters of "zv-secure-store-maintenance".
    EXPECT_TRUE(thread_names(agent.pid()).contains("zv-secure-store"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    const QString log = read_text(home.log_path(profile));
    EXPECT_TRUE(log.contains("secure_store_maintenance key_sweep inspected=3 orphaned=1"));
    EXPECT_FALSE(log.contains("secret-value"));
}

} // namespace
} // namespace zorvan::desktop::agent_test
