#include "state_store_test_support.h"

#include <functional>
#include <tuple>

namespace zorvan::desktop::test {
namespace {

using relay::RelayErrorCategory;
using relay::RelayTransferDirection;
using StateStoreRelayTest = StateStoreTest;

DesktopRelayResumeRecord resume_record(RelayTransferDirection direction, const QString& transfer_id) {
    DesktopRelayResumeRecord record;
    record.direction = direction;
    record.metadata.transfer_id = transfer_id;
    return record;
}

TEST(StateStoreRelayTypes, NamesAndParsing) {
    EXPECT_EQ(relay::relay_direction_name(RelayTransferDirection::receive), QStringLiteral("receive"));
    EXPECT_EQ(relay::relay_direction_name(static_cast<RelayTransferDirection>(9)), QStringLiteral("send"));
    EXPECT_EQ(relay_direction_from_text(QStringLiteral("  RECEIVE ")), RelayTransferDirection::receive);
    EXPECT_EQ(relay_direction_from_text(QStringLiteral("recv")), RelayTransferDirection::send);
    EXPECT_EQ(relay::relay_error_category_name(static_cast<RelayErrorCategory>(5)), QStringLiteral("unknown"));
    struct Case {
        const char* name;
        QString text;
        RelayErrorCategory expected;
    };
    const std::vector<Case> cases = {
        {"empty", QString(), RelayErrorCategory::none},
        {"capitals", QStringLiteral("TOO_MANY_REQUESTS"), RelayErrorCategory::rate_limited},
        {"synonym", QStringLiteral("relay_transfer_not_found"), RelayErrorCategory::invalid_transition},
        {"leading blank is not trimmed here", QStringLiteral(" timeout"), RelayErrorCategory::unknown},
        {"unknown text", QStringLiteral("whatever"), RelayErrorCategory::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay::parse_relay_error_category(c.text), c.expected);
    }
    for (RelayErrorCategory category :
         {RelayErrorCategory::none, RelayErrorCategory::unsupported, RelayErrorCategory::auth_expired,
          RelayErrorCategory::file_too_large, RelayErrorCategory::quota_exceeded, RelayErrorCategory::server_error,
          RelayErrorCategory::network_error, RelayErrorCategory::resume_peer_pending,
          RelayErrorCategory::local_file_in_use, RelayErrorCategory::local_file_missing,
          RelayErrorCategory::local_file_changed, RelayErrorCategory::retry_exhausted,
          RelayErrorCategory::invalid_transition, RelayErrorCategory::unknown,
          RelayErrorCategory::cloudflare_challenge, RelayErrorCategory::rate_limited}) {
        EXPECT_EQ(relay::parse_relay_error_category(relay::relay_error_category_name(category)), category);
    }
}

TEST_F(StateStoreRelayTest, EveryStoredFieldRoundTrips) {
    auto store = open_store();
    DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::send, QStringLiteral(" t-1 "));
    relay::RelayResumeMetadata& m = record.metadata;
    m.workspace_id = QStringLiteral(" team-a ");
    m.history_file_name = QStringLiteral("report.pdf");
    m.transfer_url = QUrl(QStringLiteral("wss://relay.example/t/1"));
    m.relay_http_route = QUrl(QStringLiteral("https://relay.example/http"));
    m.share_url = QUrl(QStringLiteral("https://relay.example/s/1#v=2&k=SECRET"));
    m.share_expires_at = 1900000000;
    m.relay_session_token_ref = QStringLiteral("zv_relay_session:1");
    m.relay_token_expires_at = 1900000001;
    m.relay_vertical = QStringLiteral(" eu ");
    m.chunk_size = 65536;
    m.staked_offset = 131072;
    m.encrypted_staked_chunk_index = 2;
    m.encryption_profile = QStringLiteral("profile");
    m.encryption_attempt_id = QStringLiteral("attempt");
    m.encrypted_next_frame_index = 3;
    m.checkpoint_tag = QStringLiteral("ck");
    m.profile_tag = QStringLiteral("pt");
    m.client_encryption_format = QStringLiteral("fmt");
    m.resume_eligible = true;
    m.last_error_category = RelayErrorCategory::network_error;
    m.file = {QStringLiteral("/home/u/report.pdf"), QStringLiteral("report.pdf"), 123456, 1700000000000LL,
              QStringLiteral("{\"v\":1}"), QStringLiteral("source-id-not-stored")};
    m.partial_path = QStringLiteral("/home/u/.report.part");
    m.upload_init_accepted = true;
    record.local_encryption_key_ref = QStringLiteral("zv_relay_key:1");
    record.updated_at = 55;
    QString error;
    ASSERT_TRUE(store->save_relay_resume_transfer(record, &error)) << error.toStdString();

    auto read = store->relay_resume_transfer(RelayTransferDirection::send, QStringLiteral("t-1  "), &error);
    ASSERT_TRUE(read) << error.toStdString();
    const relay::RelayResumeMetadata& r = read->metadata;
    EXPECT_EQ(read->direction, RelayTransferDirection::send);
    EXPECT_EQ(r.transfer_id, QStringLiteral(" t-1 ")) << "the column keeps the id unchanged";
    EXPECT_EQ(r.workspace_id, QStringLiteral("team-a"));
    EXPECT_EQ(r.history_file_name, m.history_file_name);
    EXPECT_EQ(r.transfer_url, m.transfer_url);
    EXPECT_EQ(r.relay_http_route, m.relay_http_route);
    EXPECT_EQ(r.share_url, QUrl(QStringLiteral("https://relay.example/s/1#v=2")));
    EXPECT_EQ(r.share_expires_at, m.share_expires_at);
    EXPECT_EQ(r.relay_session_token_ref, m.relay_session_token_ref);
    EXPECT_EQ(r.relay_token_expires_at, m.relay_token_expires_at);
    EXPECT_EQ(r.relay_vertical, QStringLiteral("EU"));
    EXPECT_EQ(r.chunk_size, 65536);
    EXPECT_EQ(r.staked_offset, 131072);
    EXPECT_EQ(r.encrypted_staked_chunk_index, 2);
    EXPECT_EQ(r.encryption_profile, m.encryption_profile);
    EXPECT_EQ(r.encryption_attempt_id, m.encryption_attempt_id);
    EXPECT_EQ(r.encrypted_next_frame_index, 3);
    EXPECT_EQ(r.checkpoint_tag, m.checkpoint_tag);
    EXPECT_EQ(r.profile_tag, m.profile_tag);
    EXPECT_EQ(r.client_encryption_format, m.client_encryption_format);
    EXPECT_TRUE(r.resume_eligible);
    EXPECT_EQ(r.last_error_category, RelayErrorCategory::network_error);
    EXPECT_EQ(r.file.local_path, m.file.local_path);
    EXPECT_EQ(r.file.display_name, m.file.display_name);
    EXPECT_EQ(r.file.size, 123456);
    EXPECT_EQ(r.file.last_modified_ms, 1700000000000LL);
    EXPECT_EQ(r.file.source_identity_json, m.file.source_identity_json);
    EXPECT_TRUE(r.file.source_id.isEmpty());
    EXPECT_EQ(r.partial_path, m.partial_path);
    EXPECT_EQ(r.upload_init_accepted, std::optional<bool>(true));
    EXPECT_EQ(read->local_encryption_key_ref, record.local_encryption_key_ref);
    EXPECT_EQ(read->updated_at, 55);
    EXPECT_FALSE(read->archive_enabled);

    RawDb raw(db_path());
    EXPECT_FALSE(raw.scalar(QStringLiteral("select share_url from relay_resume_transfers")).toString().contains(
        QLatin1String("SECRET")));
    EXPECT_EQ(raw.scalar(QStringLiteral("select resume_key from relay_resume_transfers")), QStringLiteral("send:t-1"));
}

TEST_F(StateStoreRelayTest, SendAndReceiveRowsOfOneTransferCoexist) {
    auto store = open_store();
    DesktopRelayResumeRecord send = resume_record(RelayTransferDirection::send, QStringLiteral("t"));
    send.metadata.partial_path = QStringLiteral("send");
    DesktopRelayResumeRecord receive = resume_record(RelayTransferDirection::receive, QStringLiteral("t"));
    receive.metadata.partial_path = QStringLiteral("receive");
    ASSERT_TRUE(store->save_relay_resume_transfer(send));
    ASSERT_TRUE(store->save_relay_resume_transfer(receive));
    EXPECT_EQ(store->all_relay_resume_transfers().size(), 2);
    ASSERT_TRUE(store->remove_relay_resume_transfer(RelayTransferDirection::send, QStringLiteral(" t ")));
    EXPECT_FALSE(store->relay_resume_transfer(RelayTransferDirection::send, QStringLiteral("t")));
    auto left = store->relay_resume_transfer(RelayTransferDirection::receive, QStringLiteral("t"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->metadata.partial_path, QStringLiteral("receive"));
    EXPECT_TRUE(store->remove_relay_resume_transfer(RelayTransferDirection::send, QStringLiteral("t")));
}

TEST_F(StateStoreRelayTest, BlankTransferIdNeverTouchesTheDatabase) {
    SqliteDesktopStateStore closed(db_path());
    QString error;
    EXPECT_FALSE(closed.save_relay_resume_transfer(resume_record(RelayTransferDirection::send, QStringLiteral("  ")), &error));
    EXPECT_EQ(error, QStringLiteral("Transfer ID is required"));
    error = QStringLiteral("stale");
    EXPECT_FALSE(closed.relay_resume_transfer(RelayTransferDirection::send, QStringLiteral(" "), &error));
    EXPECT_TRUE(error.isEmpty());
    error = QStringLiteral("stale");
    EXPECT_TRUE(closed.remove_relay_resume_transfer(RelayTransferDirection::receive, QString(), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(relay_resume_key(RelayTransferDirection::receive, QStringLiteral(" id ")), QStringLiteral("receive:id"));
}

TEST_F(StateStoreRelayTest, StoredRowsReadWithTheLooseRules) {
    auto store = open_store();
    RawDb raw(db_path());
    struct Case {
        const char* name;
        QString columns;
        QString values;
        std::function<void(const DesktopRelayResumeRecord&)> check;
    };
    const std::vector<Case> cases = {
        {"direction other than receive reads as send", "direction", "'RECV'",
         [](const DesktopRelayResumeRecord& r) { EXPECT_EQ(r.direction, RelayTransferDirection::send); }},
        {"empty workspace reads as private", "workspace_id", "'  '",
         [](const DesktopRelayResumeRecord& r) { EXPECT_EQ(r.metadata.workspace_id, QStringLiteral("private")); }},
        {"null upload_init_accepted is absent", "upload_init_accepted", "null",
         [](const DesktopRelayResumeRecord& r) { EXPECT_FALSE(r.metadata.upload_init_accepted.has_value()); }},
        {"zero upload_init_accepted is present and false", "upload_init_accepted", "0",
         [](const DesktopRelayResumeRecord& r) { EXPECT_EQ(r.metadata.upload_init_accepted, std::optional<bool>(false)); }},
        {"null chunk size reads as 0", "chunk_size", "null",
         [](const DesktopRelayResumeRecord& r) { EXPECT_EQ(r.metadata.chunk_size, 0); }},
        {"error category with blanks and capitals", "last_error_category", "' Rate_Limited '",
         [](const DesktopRelayResumeRecord& r) {
             EXPECT_EQ(r.metadata.last_error_category, RelayErrorCategory::rate_limited);
         }},
        {"archive manifest without enabled", "archive_manifest_json", "'{\"archive_path\":\"/a.zip\"}'",
         [](const DesktopRelayResumeRecord& r) {
             EXPECT_TRUE(r.archive_enabled);
             EXPECT_EQ(r.archive_path, QStringLiteral("/a.zip"));
         }},
        {"archive manifest disabled", "archive_manifest_json", "'{\"enabled\":false,\"archive_path\":\"/a.zip\"}'",
         [](const DesktopRelayResumeRecord& r) {
             EXPECT_FALSE(r.archive_enabled);
             EXPECT_TRUE(r.archive_path.isEmpty());
         }},
        {"archive manifest that is not an object", "archive_manifest_json", "'[1]'",
         [](const DesktopRelayResumeRecord& r) {
             EXPECT_TRUE(r.archive_enabled);
             EXPECT_TRUE(r.archive_path.isEmpty());
         }},
        {"blank archive manifest", "archive_manifest_json", "'   '",
         [](const DesktopRelayResumeRecord& r) { EXPECT_FALSE(r.archive_enabled); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw.exec(QStringLiteral("delete from relay_resume_transfers"));
        raw.exec(QStringLiteral("insert into relay_resume_transfers(resume_key, transfer_id, updated_at, %1) "
                                "values ('x', 'x', 1, %2)")
                     .arg(c.columns, c.values));
        const auto rows = store->all_relay_resume_transfers();
        ASSERT_EQ(rows.size(), 1);
        c.check(rows[0]);
    }
}

TEST_F(StateStoreRelayTest, SavingKeepsTheStoredArchiveManifest) {
    auto store = open_store();
    ASSERT_TRUE(store->exec_statement(QStringLiteral(
        "insert into relay_resume_transfers(resume_key, transfer_id, archive_manifest_json, updated_at) "
        "values ('send:a', 'a', '{\"enabled\":true,\"archive_path\":\"/old.zip\"}', 1)")));
    DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::send, QStringLiteral("a"));
    record.archive_enabled = false;
    ASSERT_TRUE(store->save_relay_resume_transfer(record));
    auto read = store->relay_resume_transfer(RelayTransferDirection::send, QStringLiteral("a"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->archive_enabled);
    EXPECT_EQ(read->archive_path, QStringLiteral("/old.zip"));
}

TEST_F(StateStoreRelayTest, ListsComeNewestFirstAndFilterEligibleRows) {
    auto store = open_store();
    for (const auto& [id, updated, eligible] : {std::tuple{"old", 10, true}, std::tuple{"new", 30, true},
                                                std::tuple{"ineligible", 20, false}}) {
        DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::receive, QString::fromLatin1(id));
        record.updated_at = updated;
        record.metadata.resume_eligible = eligible;
        ASSERT_TRUE(store->save_relay_resume_transfer(record));
    }
    const auto ids = [](const QList<DesktopRelayResumeRecord>& rows) {
        QStringList out;
        for (const auto& row : rows) out << row.metadata.transfer_id;
        return out;
    };
    EXPECT_EQ(ids(store->relay_resume_transfers()), (QStringList{"new", "old"}));
    EXPECT_EQ(ids(store->relay_resume_transfers(true)), (QStringList{"new", "old"}));
    EXPECT_EQ(ids(store->all_relay_resume_transfers()), (QStringList{"new", "ineligible", "old"}));
}

TEST_F(StateStoreRelayTest, ChangingAResumeRowQueuesItsOldSecrets) {
    auto store = open_store();
    DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::send, QStringLiteral("a"));
    record.metadata.relay_session_token_ref = QStringLiteral("zv_relay_session:old");
    record.local_encryption_key_ref = QStringLiteral("zv_relay_key:a");
    ASSERT_TRUE(store->save_relay_resume_transfer(record));
    bool in_use = false;
    ASSERT_TRUE(store->secure_store_cleanup_ref_in_use(QStringLiteral("zv_relay_session:old"), &in_use));
    EXPECT_TRUE(in_use);
    record.metadata.relay_session_token_ref = QStringLiteral("zv_relay_session:new");
    ASSERT_TRUE(store->save_relay_resume_transfer(record));
    ASSERT_TRUE(store->remove_relay_resume_transfer(RelayTransferDirection::send, QStringLiteral("a")));
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref from secure_store_cleanup order by secret_ref")),
              (QStringList{"zv_relay_key:a", "zv_relay_session:new", "zv_relay_session:old"}));
}

TEST_F(StateStoreRelayTest, StagingOnlyForALiveUnpausedRelaySendWithTheSameSecret) {
    auto store = open_store();
    const QString secret = QStringLiteral("cloud-context:q");
    DesktopTransferQueueRecord send;
    send.queue_id = QStringLiteral("q");
    send.product = DesktopTransferQueueProduct::relay;
    send.direction = DesktopTransferQueueDirection::send;
    send.state = DesktopTransferQueueState::running;
    send.secret_ref = secret;
    ASSERT_TRUE(store->save_transfer_queue_record(send));

    QString error;
    ASSERT_TRUE(store->save_cloud_upload_staging(QStringLiteral("q"), secret, -1, QStringLiteral("first"), &error))
        << error.toStdString();
    ASSERT_TRUE(store->save_cloud_upload_staging(QStringLiteral("q"), secret, -1, QStringLiteral("second")));
    ASSERT_TRUE(store->save_cloud_upload_staging(QStringLiteral("q"), secret, 4294967295LL, QStringLiteral("last")));
    EXPECT_EQ(store->cloud_upload_staging(QStringLiteral("q"), -1), QStringLiteral("second"));
    EXPECT_EQ(store->cloud_upload_staging(QStringLiteral("q"), 4294967295LL), QStringLiteral("last"));
    error = QStringLiteral("stale");
    EXPECT_EQ(store->cloud_upload_staging(QStringLiteral("q"), 7, &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());

    const QString unavailable = QStringLiteral("Cloud staging storage is unavailable.");
    struct Invalid {
        const char* name;
        QString queue_id;
        QString secret_ref;
        std::int64_t index;
        QString value;
    };
    const std::vector<Invalid> invalid = {
        {"index below -1", "q", secret, -2, "v"},
        {"index above the range", "q", secret, 4294967296LL, "v"},
        {"empty value", "q", secret, 0, ""},
        {"value over 32768 characters", "q", secret, 0, QString(32769, QLatin1Char('x'))},
        {"empty queue id", "", secret, 0, "v"},
        {"empty secret", "q", "", 0, "v"},
    };
    for (const Invalid& c : invalid) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(store->save_cloud_upload_staging(c.queue_id, c.secret_ref, c.index, c.value, &error));
        EXPECT_EQ(error, unavailable);
    }
    EXPECT_FALSE(store->cloud_upload_staging(QStringLiteral("q"), -2, &error));
    EXPECT_EQ(error, unavailable);
    EXPECT_TRUE(store->save_cloud_upload_staging(QStringLiteral("q"), secret, 0, QString(32768, QLatin1Char('x'))));

    const QString refused = QStringLiteral("Cloud staging progress could not be saved for the current upload.");
    struct Guard {
        const char* name;
        std::function<void(DesktopTransferQueueRecord&)> change;
        QString secret_ref;
    };
    const std::vector<Guard> guards = {
        {"user paused", [](DesktopTransferQueueRecord& r) { r.user_paused = true; }, secret},
        {"completed", [](DesktopTransferQueueRecord& r) { r.state = DesktopTransferQueueState::completed; }, secret},
        {"failed", [](DesktopTransferQueueRecord& r) { r.state = DesktopTransferQueueState::failed; }, secret},
        {"cancelled", [](DesktopTransferQueueRecord& r) { r.state = DesktopTransferQueueState::cancelled; }, secret},
        {"vault product", [](DesktopTransferQueueRecord& r) { r.product = DesktopTransferQueueProduct::vault; }, secret},
        {"receive", [](DesktopTransferQueueRecord& r) { r.direction = DesktopTransferQueueDirection::receive; }, secret},
        {"another secret", [](DesktopTransferQueueRecord&) {}, QStringLiteral("cloud-context:other")},
        {"no queue row", [](DesktopTransferQueueRecord& r) { r.queue_id = QStringLiteral("elsewhere"); }, secret},
    };
    for (const Guard& g : guards) {
        SCOPED_TRACE(g.name);
        ASSERT_TRUE(store->exec_statement(QStringLiteral("delete from transfer_queue")));
        DesktopTransferQueueRecord row = send;
        g.change(row);
        ASSERT_TRUE(store->save_transfer_queue_record(row));
        EXPECT_FALSE(store->save_cloud_upload_staging(QStringLiteral("q"), g.secret_ref, 1, QStringLiteral("v"), &error));
        EXPECT_EQ(error, refused);
        EXPECT_EQ(store->cloud_upload_staging(QStringLiteral("q"), 1), std::nullopt);
    }
}

} // namespace
} // namespace zorvan::desktop::test
