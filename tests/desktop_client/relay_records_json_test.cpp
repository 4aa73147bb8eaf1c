#include "desktop_client/relay/relay_transfer_snapshot.h"
#include "desktop_client/relay/relay_types.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace zorvan::desktop::relay {
namespace {

TEST(RelayFileSnapshotJson, CountsAreDecimalTextAndReadLeniently) {
    const QJsonObject written = relay_file_snapshot_to_json({"/a/b.txt", "b.txt", 5, 1700000000123, "{\"v\":1}", ""});
    EXPECT_EQ(written, (QJsonObject{{"local_path", "/a/b.txt"}, {"display_name", "b.txt"}, {"size", "5"},
                                    {"last_modified_ms", "1700000000123"}, {"source_identity_json", "{\"v\":1}"}}));
    EXPECT_FALSE(written.contains("source_id"));
    EXPECT_EQ(relay_file_snapshot_to_json({"", "", 0, 0, "", "src-1"}).value("source_id"), "src-1");

    struct Case {
        const char* name;
        QJsonValue size;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {{"number", 5, 5}, {"fraction truncated", 5.9, 5}, {"negative fraction", -5.9, -5},
                                     {"decimal text", "5", 5},   {"text with junk", "5x", 0}, {"bool", true, 0},
                                     {"missing", QJsonValue(QJsonValue::Undefined), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object{{"local_path", "/x"}};
        if (!c.size.isUndefined()) object.insert("size", c.size);
        EXPECT_EQ(relay_file_snapshot_from_json(object).size, c.expected);
    }
    EXPECT_EQ(relay_json_int64(QJsonValue("-12"), 7), -12);
    EXPECT_EQ(relay_json_int64(QJsonValue(QJsonValue::Null), 7), 7);
}

TEST(RelayFileSnapshotJson, ListsDropNamelessEntriesAndKeepOrder) {
    const QJsonArray array{QJsonObject{{"local_path", "/one"}}, QJsonObject{{"size", "4"}}, QJsonValue(3),
                           QJsonObject{{"source_id", "only-id"}}, QJsonObject{{"display_name", "three"}}};
    const QList<RelayFileSnapshot> files = relay_file_snapshots_from_json(array);
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].local_path, "/one");
    EXPECT_EQ(files[1].source_id, "only-id");
    EXPECT_EQ(files[2].display_name, "three");
    EXPECT_EQ(relay_file_snapshots_to_json(files).size(), 3);
    EXPECT_EQ(relay_file_snapshots_total_size({{"a", "", 10, 0, "", ""}, {"b", "", -4, 0, "", ""},
                                               {"c", "", 0, 0, "", ""}, {"d", "", 5, 0, "", ""}}),
              15);
}

RelayResumeMetadata full_metadata() {
    RelayResumeMetadata m;
    m.transfer_id = "tid-1";
    m.workspace_id = "team-9";
    m.history_file_name = "h.bin";
    m.transfer_url = QUrl("wss://relay.example/ws/abc");
    m.relay_http_route = QUrl("https://relay.example/r");
    m.share_url = QUrl("https://relay.example/dl#dp=abc&enc=v2&k=key");
    m.share_expires_at = 1800000000;
    m.relay_session_token_ref = "token-ref";
    m.relay_session_token = "SECRET-TOKEN";
    m.relay_token_expires_at = 1800000100;
    m.relay_vertical = "eu";
    m.relay_admission_mode = "queued";
    m.peer_client_kind = "desktop";
    m.peer_durable_restart_resume = true;
    m.chunk_size = 65536;
    m.staked_offset = 4096;
    m.encrypted_staked_chunk_index = 3;
    m.encryption_profile = "fixed-v1";
    m.encryption_attempt_id = "att";
    m.encrypted_next_frame_index = 4;
    m.checkpoint_tag = "ct";
    m.profile_tag = "pt";
    m.client_encryption_format = "v2";
    m.resume_eligible = true;
    m.last_error_category = RelayErrorCategory::network_error;
    m.file = {"/data/f.bin", "f.bin", 10000, 12345, "{}", "src"};
    m.partial_path = "/data/.f.part";
    m.local_encryption_key = "SECRET-CONTENT-KEY";
    m.local_encryption_key_ref = "key-ref";
    m.single_link_locator = "LOCATOR";
    m.single_link_key = "SECRET-LINK-KEY";
    m.single_link_transfer_id = "single-tid";
    m.single_link_revision = 3;
    return m;
}

TEST(RelayResumeMetadataJson, WritesTwentyEightMembersAndNoSecrets) {
    const QJsonObject json = relay_resume_metadata_to_json(full_metadata());
    EXPECT_EQ(json.size(), 28);
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    for (const char* absent : {"SECRET", "relay_session_token\"", "local_encryption_key", "single_link_key",
                               "single_link_locator", "single_link_transfer_id", "single_link_revision", "key-ref"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(text.contains(absent));
    }
    EXPECT_EQ(json.value("chunk_size"), "65536");
    EXPECT_EQ(json.value("staked_offset"), "4096");
    EXPECT_EQ(json.value("last_error_category"), "network_error");
    EXPECT_EQ(json.value("upload_init_accepted"), false);
    EXPECT_EQ(json.value("share_url"), "https://relay.example/dl#dp=abc&enc=v2&k=key");

    const auto read = relay_resume_metadata_from_json(json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->transfer_id, "tid-1");
    EXPECT_EQ(read->workspace_id, "team-9");
    EXPECT_EQ(read->transfer_url, QUrl("wss://relay.example/ws/abc"));
    EXPECT_EQ(read->relay_admission_mode, "queued");
    EXPECT_TRUE(read->peer_durable_restart_resume);
    EXPECT_EQ(read->encrypted_next_frame_index, 4);
    EXPECT_EQ(read->file.size, 10000);
    EXPECT_EQ(read->last_error_category, RelayErrorCategory::network_error);
    EXPECT_TRUE(read->relay_session_token.isEmpty());
    EXPECT_TRUE(read->local_encryption_key.isEmpty());
    EXPECT_EQ(read->upload_init_accepted, std::optional<bool>(false));
}

TEST(RelayResumeMetadataJson, SingleFileShareLinksAreWrittenEmpty) {
    struct Case {
        const char* url;
        const char* written;
    };
    const std::vector<Case> cases = {
        {"https://relay.example/dl#single=v1&j=AAAA&k=BBBB", ""},
        {"https://relay.example/dl#j=AAAA&single=v1", ""},
        {"https://relay.example/b/x#bundle=v1&k=abc", "https://relay.example/b/x#bundle=v1&k=abc"},
        {"https://relay.example/dl#dp=abc", "https://relay.example/dl#dp=abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RelayResumeMetadata m;
        m.transfer_id = "t";
        m.share_url = QUrl(c.url);
        EXPECT_EQ(relay_resume_metadata_to_json(m).value("share_url").toString(), QString::fromUtf8(c.written));
    }
}

TEST(RelayResumeMetadataJson, RefusalsAndDefaults) {
    const QJsonObject base{{"schema_version", 1}, {"transfer_id", "t-1"}};
    struct Case {
        const char* name;
        QJsonObject changes;
        QStringList removed;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"minimal", {}, {}, true},
        {"schema 2", {{"schema_version", 2}}, {}, false},
        {"schema 1.5", {{"schema_version", 1.5}}, {}, false},
        {"schema as text", {{"schema_version", "1"}}, {}, false},
        {"schema missing", {}, {"schema_version"}, false},
        {"empty transfer id", {{"transfer_id", ""}}, {}, false},
        {"blank transfer id kept untrimmed", {{"transfer_id", " "}}, {}, true},
        {"upload_init_accepted as text", {{"upload_init_accepted", "true"}}, {}, false},
        {"upload_init_accepted as 1", {{"upload_init_accepted", 1}}, {}, false},
        {"upload_init_accepted true", {{"upload_init_accepted", true}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject object = base;
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) object.insert(it.key(), it.value());
        for (const QString& key : c.removed) object.remove(key);
        EXPECT_EQ(relay_resume_metadata_from_json(object).has_value(), c.accepted);
    }
    const auto minimal = relay_resume_metadata_from_json(base);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->chunk_size, 1048576);
    EXPECT_EQ(minimal->workspace_id, "private");
    EXPECT_FALSE(minimal->upload_init_accepted.has_value());
    QJsonObject blanks = base;
    blanks.insert("workspace_id", "   ");
    EXPECT_EQ(relay_resume_metadata_from_json(blanks)->workspace_id, "private");
    QJsonObject with_single = base;
    with_single.insert("single_link_locator", "loc");
    with_single.insert("single_link_transfer_id", "st");
    with_single.insert("single_link_revision", "4");
    with_single.insert("file", "not an object");
    const auto single = relay_resume_metadata_from_json(with_single);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->single_link_locator, "loc");
    EXPECT_EQ(single->single_link_transfer_id, "st");
    EXPECT_EQ(single->single_link_revision, 4);
    EXPECT_TRUE(single->file.local_path.isEmpty());
    RelayResumeMetadata empty_workspace;
    empty_workspace.transfer_id = "t";
    EXPECT_EQ(relay_resume_metadata_to_json(empty_workspace).value("workspace_id"), "private");
}

RelayTransferSnapshot sample_snapshot() {
    RelayTransferSnapshot s;
    s.queue_id = "q1";
    s.transfer_id = "t1";
    s.direction = RelayTransferDirection::receive;
    s.state = RelayTransferState::transferring;
    s.bytes_sent = 40;
    s.bytes_total = 100;
    s.uploaded_bytes = 40;
    s.local_path = "/home/u/Downloads/movie.mkv";
    s.peer_client_kind = "browser";
    s.peer_durable_restart_resume = true;
    s.activity = {"downloading", 1000, 2000, -1, "", 0, 0};
    s.diagnostics.transfer_id = "t1";
    s.diagnostics.local_path = "/home/u/Downloads/movie.mkv";
    s.diagnostics.local_file_display_name = "C:\\Users\\u\\movie.mkv";
    s.diagnostics.peer_client_kind = "browser";
    s.diagnostics.file_validation_status = RelayFileValidationStatus::missing;
    return s;
}

TEST(RelayTransferSnapshotJson, ThirtyOneMembersAndNineteenDiagnosticsWithFileNamesOnly) {
    const QJsonObject json = relay_transfer_snapshot_to_json(sample_snapshot());
    EXPECT_EQ(json.size(), 31);
    EXPECT_FALSE(json.contains("peer_client_kind"));
    EXPECT_FALSE(json.contains("peer_durable_restart_resume"));
    EXPECT_EQ(json.value("local_path"), "/home/u/Downloads/movie.mkv");
    EXPECT_EQ(json.value("activity").toObject().value("phase"), "downloading");
    const QJsonObject diagnostics = json.value("diagnostics").toObject();
    EXPECT_EQ(diagnostics.size(), 19);
    EXPECT_EQ(diagnostics.value("local_path"), "movie.mkv");
    EXPECT_EQ(diagnostics.value("local_file_display_name"), "movie.mkv");
    EXPECT_EQ(diagnostics.value("peer_client_kind"), "browser");
    EXPECT_EQ(diagnostics.value("file_validation_status"), "missing");
    EXPECT_EQ(diagnostics.value("bytes_total"), "0");

    RelayTransferSnapshot nameless;
    nameless.transfer_id = "t2";
    const QJsonObject empty = relay_transfer_snapshot_to_json(nameless);
    EXPECT_TRUE(empty.value("activity").toObject().isEmpty());
    EXPECT_EQ(empty.value("diagnostics").toObject().value("local_path"), "Selected file");
    EXPECT_EQ(empty.value("diagnostics").toObject().value("local_file_display_name"), "Selected file");
}

TEST(RelayTransferSnapshotJson, ReadingFillsDiagnosticsFromTheTopLevel) {
    QJsonObject json = relay_transfer_snapshot_to_json(sample_snapshot());
    json.remove("diagnostics");
    json.remove("transport_mode");
    json.remove("speed_bytes_per_second");
    const auto read = relay_transfer_snapshot_from_json(json);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->transport_mode, "live");
    EXPECT_EQ(read->speed_bytes_per_second, -1);
    EXPECT_EQ(read->activity.phase, "downloading");
    EXPECT_EQ(read->diagnostics.transfer_id, "t1");
    EXPECT_EQ(read->diagnostics.direction, RelayTransferDirection::receive);
    EXPECT_EQ(read->diagnostics.state, RelayTransferState::transferring);
    EXPECT_EQ(read->diagnostics.bytes_sent, 40);
    EXPECT_EQ(read->diagnostics.local_path, "/home/u/Downloads/movie.mkv");
    EXPECT_TRUE(read->diagnostics.local_file_display_name.isEmpty());
    EXPECT_TRUE(read->peer_client_kind.isEmpty());
    const QJsonObject again = relay_transfer_snapshot_to_json(*read);
    EXPECT_EQ(again.value("diagnostics").toObject().value("local_path"), "movie.mkv");

    // Diagnostics present: read member by member, peers stay empty, validation stays valid.
    const auto full = relay_transfer_snapshot_from_json(relay_transfer_snapshot_to_json(sample_snapshot()));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->diagnostics.local_path, "movie.mkv");
    EXPECT_TRUE(full->diagnostics.peer_client_kind.isEmpty());
    EXPECT_EQ(full->diagnostics.file_validation_status, RelayFileValidationStatus::valid);
}

TEST(RelayTransferSnapshotJson, ListReaderDropsEntriesWithoutIdAndReadsUploadedBytesOnlyAsText) {
    QJsonObject numeric = relay_transfer_snapshot_to_json(sample_snapshot());
    numeric.insert("uploaded_bytes", 100);
    QJsonObject textual = numeric;
    textual.insert("uploaded_bytes", "100");
    QJsonObject blank_id = numeric;
    blank_id.insert("transfer_id", "   ");
    const std::vector<RelayTransferSnapshot> read =
        relay_transfer_snapshots_from_json(QJsonArray{numeric, blank_id, QJsonValue("x"), textual});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].uploaded_bytes, 0);
    EXPECT_EQ(read[1].uploaded_bytes, 100);
    EXPECT_FALSE(relay_transfer_snapshot_from_json(blank_id).has_value());
}

} // namespace
} // namespace zorvan::desktop::relay
