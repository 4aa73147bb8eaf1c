#include "desktop_agent/ipc/snapshot_responses.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QStringList>

#include <functional>

namespace zorvan::desktop::agent_detail {
namespace {

QJsonObject sample_snapshot() {
    return QJsonObject{
        {"ready", true},
        {"sequence", qint64(9007199254740993)},
        {"auth", QJsonObject{{"state", "idle"}}},
        {"session", QJsonObject{{"signed_in", false}}},
        {"teams", QJsonObject{{"workspace_count", 0}}},
        {"relay", QJsonObject{{"transfer_count", 2}}},
        {"updates", QJsonObject{{"checking", true}}},
        {"vault", QJsonObject{{"unlocked", true}}},
        {"transfer_queue", QJsonObject{{"relay_count", 1}}},
        {"power", QJsonObject{{"inhibited", false}}},
    };
}

QStringList sorted(QStringList keys) {
    keys.sort();
    return keys;
}

TEST(IpcSnapshotResponsesTest, EachBuilderCopiesExactlyTheSectionsOfItsDomain) {
    using Builder = std::function<QJsonObject(const QString&, bool, const QJsonObject&)>;
    struct Case {
        const char* name;
        Builder builder;
        QStringList sections;
    };
    const std::vector<Case> cases = {
        {"auth", snapshot_response_auth, {"auth", "session"}},
        {"relay", snapshot_response_relay, {"relay", "transfer_queue"}},
        {"teams", snapshot_response_teams, {"teams", "session"}},
        {"updates", snapshot_response_updates, {"updates"}},
        {"vault", snapshot_response_vault, {"vault", "transfer_queue"}},
    };
    const QJsonObject snapshot = sample_snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool ok : {true, false}) {
            const QJsonObject response = c.builder("req-7", ok, snapshot);
            EXPECT_EQ(response.value("id").toString(), "req-7");
            EXPECT_EQ(response.value("protocol").toInt(), 1);
            EXPECT_TRUE(response.value("ok").toBool()) << "the request was answered whatever the outcome";
            const QJsonObject result = response.value("result").toObject();
            EXPECT_EQ(sorted(result.keys()), sorted(QStringList{"ok", "sequence", "snapshot"} + c.sections));
            EXPECT_EQ(result.value("ok").toBool(true), ok);
            EXPECT_EQ(result.value("sequence").toInteger(), qint64(9007199254740993));
            EXPECT_EQ(result.value("snapshot").toObject(), snapshot);
            for (const QString& section : c.sections) {
                EXPECT_EQ(result.value(section).toObject(), snapshot.value(section).toObject())
                    << section.toStdString();
            }
        }
    }
}

TEST(IpcSnapshotResponsesTest, MissingOrMalformedSectionsBecomeEmptyObjects) {
    QJsonObject snapshot = sample_snapshot();
    snapshot.remove("teams");
    snapshot.insert("session", QJsonArray{1, 2});
    const QJsonObject result = snapshot_response_teams("r", true, snapshot).value("result").toObject();
    ASSERT_TRUE(result.value("teams").isObject());
    EXPECT_TRUE(result.value("teams").toObject().isEmpty());
    ASSERT_TRUE(result.value("session").isObject());
    EXPECT_TRUE(result.value("session").toObject().isEmpty());

    const QJsonObject copied =
        snapshot_response_teams("r", true, sample_snapshot()).value("result").toObject().value("session").toObject();
    EXPECT_EQ(copied, (QJsonObject{{"signed_in", false}}));
}

TEST(IpcSnapshotResponsesTest, ConfirmedReplyIsAlwaysOkAndCarriesTheConfirmation) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed);
        const QJsonObject response = snapshot_response_confirmed("c-1", confirmed, sample_snapshot());
        const QJsonObject result = response.value("result").toObject();
        EXPECT_TRUE(result.value("ok").toBool(false));
        ASSERT_TRUE(result.value("confirmed").isBool());
        EXPECT_EQ(result.value("confirmed").toBool(), confirmed);
        EXPECT_EQ(sorted(result.keys()), sorted({"ok", "sequence", "snapshot", "auth", "session", "confirmed"}));
    }
}

TEST(IpcSnapshotResponsesTest, MoveDestinationReplyCarriesExactlyOneOfListingAndError) {
    const QJsonObject listing{{"vault_id", "v-1"}, {"entries", QJsonArray()}};
    const QJsonObject good = snapshot_response_vault_move_destination("m", true, sample_snapshot(), listing, "ignored")
                                 .value("result")
                                 .toObject();
    EXPECT_EQ(good.value("move_destination_browser").toObject(), listing);
    EXPECT_FALSE(good.contains("move_destination_error"));
    EXPECT_EQ(good.value("vault").toObject(), sample_snapshot().value("vault").toObject());
    EXPECT_TRUE(good.contains("transfer_queue"));

    const QJsonObject bad =
        snapshot_response_vault_move_destination("m", false, sample_snapshot(), listing, "").value("result").toObject();
    EXPECT_FALSE(bad.contains("move_destination_browser"));
    ASSERT_TRUE(bad.value("move_destination_error").isString());
    EXPECT_EQ(bad.value("move_destination_error").toString(), "");
    EXPECT_FALSE(bad.value("ok").toBool(true));
}

} // namespace
} // namespace zorvan::desktop::agent_detail
