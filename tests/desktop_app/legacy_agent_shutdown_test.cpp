// The shutdown request in the older signed-only framing, against the Python peer's legacy agent.

#include "desktop_app/desktop_agent_launch_manager.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "support/ipc_peer/python_peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <vector>

namespace zorvan::desktop {
namespace {

using ipc::test::PythonPeer;

class LegacyAgentShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

    QTemporaryDir runtime_;
    QString endpoint_ = ipc::endpoint_name_for_scope("legacy");
    QByteArray key_ = ipc::generate_ipc_secret();
};

TEST_F(LegacyAgentShutdownTest, AnswerOrCloseCountsAsDoneAndOtherFramesAreSkipped) {
    struct Case {
        const char* name;
        QString answer;
        QByteArray peer_key;
        bool done;
        QString error;
    };
    const std::vector<Case> cases = {
        {"signed answer", "answer", QByteArray(), true, ""},
        {"closes without answering", "close", QByteArray(), true, ""},
        // An answer to another id is an error here, so taking it as the answer would fail.
        {"an event and another id first", "event_first", QByteArray(), true, ""},
        // The peer does not accept the request and drops the connection: also done.
        {"a peer with another key", "answer", ipc::generate_ipc_secret(), true, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An endpoint per case: the previous peer's exit never races the next peer's socket.
        const QString endpoint = ipc::endpoint_name_for_scope(QStringLiteral("legacy-%1").arg(index++));
        const QByteArray peer_key = c.peer_key.isEmpty() ? key_ : c.peer_key;
        PythonPeer peer({"server", "--endpoint", endpoint, "--secret", ipc::encode_base64url(peer_key), "--crypto",
                         "legacy", "--legacy-shutdown", c.answer});
        ASSERT_FALSE(peer.line_where([](const QJsonObject& line) { return line.contains("ready"); }).isEmpty());
        QString error = "stale";
        EXPECT_EQ(request_legacy_agent_shutdown(endpoint, key_, &error), c.done);
        EXPECT_EQ(error, c.error);
        const QJsonObject request =
            peer.line_where([](const QJsonObject& line) { return line.contains("legacy_method"); });
        EXPECT_EQ(request.value("id"), "legacy-shutdown-for-update");
        EXPECT_EQ(request.value("auth_error").isNull(), c.peer_key.isEmpty());
    }
}

TEST_F(LegacyAgentShutdownTest, NoServerGivesTheSocketError) {
    QString error;
    EXPECT_FALSE(request_legacy_agent_shutdown(endpoint_, key_, &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
} // namespace zorvan::desktop
