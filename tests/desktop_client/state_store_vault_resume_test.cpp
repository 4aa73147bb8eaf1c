#include "state_store_test_support.h"

#include "desktop_client/desktop_vault_upload_key_bundle.h"

// Vault resume rows and upload key bundles on a real database file.

namespace zorvan::desktop::test {
namespace {

using vault::VaultTransferDirection;

using StateStoreVaultResumeTest = StateStoreTest;

vault::VaultFileFormatExpectation supported_format() {
    vault::VaultFileFormatExpectation f;
    f.format_id = QStringLiteral("zorvanta-vault");
    f.format_version = 1;
    f.chunk_nonce_scheme = QStringLiteral("fixed-zero32-be64-index-v1");
    f.manifest_auth_algorithm = QStringLiteral("HMAC-SHA-256");
    f.manifest_auth_tag_b64 = QStringLiteral("dGFn");
    return f;
}

// Every field set to a value that differs from its default and from every other field.
DesktopVaultResumeRecord full_record(const QString& id) {
    DesktopVaultResumeRecord r;
    r.transfer_id = id;
    r.direction = VaultTransferDirection::download;
    r.workspace_id = QStringLiteral("ws-1");
    r.vault_id = QStringLiteral("vault-1");
    r.parent_object_id = QStringLiteral("parent-1");
    r.search_scope_object_id = QStringLiteral("search-1");
    r.scope_object_id = QStringLiteral("scope-1");
    r.object_id = QStringLiteral("object-1");
    r.object_version = 7;
    r.metadata_generation = 9;
    r.local_path = QStringLiteral("/home/u/out/file.bin");
    r.destination_root = QStringLiteral("/home/u/out");
    r.output_commit_policy = 1;
    r.display_name = QStringLiteral("file.bin");
    r.batch_id = QStringLiteral("batch-1");
    r.relative_path = QStringLiteral("dir/file.bin");
    r.local_relative_path = QStringLiteral("Dir/file.bin");
    r.file_size = 5000000000LL;
    r.file_last_modified_ms = 1700000000123LL;
    r.source_identity_json = QStringLiteral("{\"v\":1}");
    r.expected_file_format = supported_format();
    r.has_authenticated_format_expectation = true;
    r.require_output_path_absent = true;
    r.chunk_size = 33554432;
    r.chunk_count = 150;
    r.chunks_done = 12;
    r.bytes_done = 402653184;
    r.bytes_total = 5000000001LL;
    r.prepared = true;
    r.resume_eligible = false;
    r.auto_resume = true;
    r.upload_file_key_ref = QStringLiteral("zv_vault_upload_key:k1");
    r.public_vault_intake_upload = true;
    r.public_vault_intake_url = QUrl(QStringLiteral("https://zorvanta.example/vault-intake/abc"));
    r.public_vault_intake_api_base_url = QUrl(QStringLiteral("https://api.zorvanta.example/api/v1/vault-intake/"));
    r.vault_intake_public_key_b64 = QStringLiteral("cHVibGlj");
    r.upload_prepare_token_ref = QStringLiteral("zv_vault_upload_token:t1");
    r.sender_note_ref = QStringLiteral("zv_vault_public_vault_intake_sender:n1");
    r.access_code_ref = QStringLiteral("zv_vault_public_vault_intake_access:a1");
    r.require_human_verification = true;
    r.upload_format_version = 3;
    r.finalize_upload_request_json = QStringLiteral("{\"finalize\":true}");
    r.authorization_generation = QStringLiteral("42");
    r.last_error = QStringLiteral("last error");
    r.updated_at = 1234;
    return r;
}

void expect_same(const DesktopVaultResumeRecord& a, const DesktopVaultResumeRecord& b) {
    EXPECT_EQ(a.transfer_id, b.transfer_id);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.workspace_id, b.workspace_id);
    EXPECT_EQ(a.vault_id, b.vault_id);
    EXPECT_EQ(a.parent_object_id, b.parent_object_id);
    EXPECT_EQ(a.search_scope_object_id, b.search_scope_object_id);
    EXPECT_EQ(a.scope_object_id, b.scope_object_id);
    EXPECT_EQ(a.object_id, b.object_id);
    EXPECT_EQ(a.object_version, b.object_version);
    EXPECT_EQ(a.metadata_generation, b.metadata_generation);
    EXPECT_EQ(a.local_path, b.local_path);
    EXPECT_EQ(a.destination_root, b.destination_root);
    EXPECT_EQ(a.output_commit_policy, b.output_commit_policy);
    EXPECT_EQ(a.display_name, b.display_name);
    EXPECT_EQ(a.batch_id, b.batch_id);
    EXPECT_EQ(a.relative_path, b.relative_path);
    EXPECT_EQ(a.local_relative_path, b.local_relative_path);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_EQ(a.file_last_modified_ms, b.file_last_modified_ms);
    EXPECT_EQ(a.source_identity_json, b.source_identity_json);
    EXPECT_EQ(a.expected_file_format.format_id, b.expected_file_format.format_id);
    EXPECT_EQ(a.expected_file_format.format_version, b.expected_file_format.format_version);
    EXPECT_EQ(a.expected_file_format.chunk_nonce_scheme, b.expected_file_format.chunk_nonce_scheme);
    EXPECT_EQ(a.expected_file_format.manifest_auth_algorithm, b.expected_file_format.manifest_auth_algorithm);
    EXPECT_EQ(a.expected_file_format.manifest_auth_tag_b64, b.expected_file_format.manifest_auth_tag_b64);
    EXPECT_EQ(a.expected_file_format.format_version_valid, b.expected_file_format.format_version_valid);
    EXPECT_EQ(a.expected_file_format.has_legacy_file_base_nonce, b.expected_file_format.has_legacy_file_base_nonce);
    EXPECT_EQ(a.has_authenticated_format_expectation, b.has_authenticated_format_expectation);
    EXPECT_EQ(a.require_output_path_absent, b.require_output_path_absent);
    EXPECT_EQ(a.chunk_size, b.chunk_size);
    EXPECT_EQ(a.chunk_count, b.chunk_count);
    EXPECT_EQ(a.chunks_done, b.chunks_done);
    EXPECT_EQ(a.bytes_done, b.bytes_done);
    EXPECT_EQ(a.bytes_total, b.bytes_total);
    EXPECT_EQ(a.prepared, b.prepared);
    EXPECT_EQ(a.resume_eligible, b.resume_eligible);
    EXPECT_EQ(a.auto_resume, b.auto_resume);
    EXPECT_EQ(a.upload_file_key_ref, b.upload_file_key_ref);
    EXPECT_EQ(a.public_vault_intake_upload, b.public_vault_intake_upload);
    EXPECT_EQ(a.public_vault_intake_url, b.public_vault_intake_url);
    EXPECT_EQ(a.public_vault_intake_api_base_url, b.public_vault_intake_api_base_url);
    EXPECT_EQ(a.vault_intake_public_key_b64, b.vault_intake_public_key_b64);
    EXPECT_EQ(a.upload_prepare_token_ref, b.upload_prepare_token_ref);
    EXPECT_EQ(a.sender_note_ref, b.sender_note_ref);
    EXPECT_EQ(a.access_code_ref, b.access_code_ref);
    EXPECT_EQ(a.require_human_verification, b.require_human_verification);
    EXPECT_EQ(a.upload_format_version, b.upload_format_version);
    EXPECT_EQ(a.finalize_upload_request_json, b.finalize_upload_request_json);
    EXPECT_EQ(a.authorization_generation, b.authorization_generation);
    EXPECT_EQ(a.last_error, b.last_error);
    EXPECT_EQ(a.updated_at, b.updated_at);
}

DesktopTransferQueueRecord queue_row(const QString& id) {
    DesktopTransferQueueRecord q;
    q.queue_id = id;
    q.product = DesktopTransferQueueProduct::vault;
    q.direction = DesktopTransferQueueDirection::upload;
    q.transfer_id = id;
    return q;
}

TEST_F(StateStoreVaultResumeTest, EveryColumnRoundTripsAndIsStoredInItsColumn) {
    auto store = open_store();
    DesktopVaultResumeRecord record = full_record(QStringLiteral("  t1  "));
    record.workspace_id = QStringLiteral(" ws-1 ");
    record.batch_id = QStringLiteral(" batch-1\t");
    QString error;
    ASSERT_TRUE(store->save_vault_resume_transfer(record, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    const auto read = store->vault_resume_transfer(QStringLiteral(" t1"), &error);
    ASSERT_TRUE(read.has_value()) << error.toStdString();
    expect_same(*read, full_record(QStringLiteral("t1")));

    // The column texts the other program reads; the format JSON is compact with sorted keys.
    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select transfer_id, direction, workspace_id, batch_id, expected_file_format_json, "
                  "has_authenticated_format_expectation, public_vault_intake_url, public_vault_intake_api_base_url, "
                  "authorization_generation, updated_at from vault_resume_transfers")),
              QStringList{QStringLiteral(
                  "t1|download|ws-1|batch-1|{\"chunk_nonce_scheme\":\"fixed-zero32-be64-index-v1\",\"format_id\":"
                  "\"zorvanta-vault\",\"format_version\":1,\"manifest_auth_algorithm\":\"HMAC-SHA-256\","
                  "\"manifest_auth_tag_b64\":\"dGFn\"}|1|https://zorvanta.example/vault-intake/abc|"
                  "https://api.zorvanta.example/api/v1/vault-intake/|42|1234")});
}

TEST_F(StateStoreVaultResumeTest, SaveRules) {
    auto store = open_store();
    QString error;

    DesktopVaultResumeRecord blank;
    blank.transfer_id = QStringLiteral("   ");
    EXPECT_FALSE(store->save_vault_resume_transfer(blank, &error));
    EXPECT_EQ(error, QStringLiteral("Transfer ID is required"));

    // A second save leaves exactly the second record, empty texts and zeros included.
    ASSERT_TRUE(store->save_vault_resume_transfer(full_record(QStringLiteral("t1"))));
    DesktopVaultResumeRecord second;
    second.transfer_id = QStringLiteral("t1");
    const std::int64_t before = current_epoch_seconds();
    ASSERT_TRUE(store->save_vault_resume_transfer(second, &error)) << error.toStdString();
    auto read = store->vault_resume_transfer(QStringLiteral("t1"));
    ASSERT_TRUE(read);
    DesktopVaultResumeRecord expected = second;
    expected.updated_at = read->updated_at;
    expected.expected_file_format.format_version_valid = true;
    expect_same(*read, expected);
    EXPECT_GE(read->updated_at, before);
    EXPECT_LE(read->updated_at, current_epoch_seconds());

    // An authenticated expectation in another format is never claimed.
    struct Case {
        const char* name;
        std::function<void(vault::VaultFileFormatExpectation&)> change;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"supported", [](auto&) {}, true},
        {"other format id", [](auto& f) { f.format_id = QStringLiteral("Zorvanta-vault"); }, false},
        {"version 2", [](auto& f) { f.format_version = 2; }, false},
        {"legacy base nonce", [](auto& f) { f.has_legacy_file_base_nonce = true; }, false},
        {"other nonce scheme", [](auto& f) { f.chunk_nonce_scheme = QStringLiteral("random"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultResumeRecord r = full_record(QStringLiteral("fmt"));
        c.change(r.expected_file_format);
        ASSERT_TRUE(store->save_vault_resume_transfer(r));
        EXPECT_EQ(store->vault_resume_transfer(QStringLiteral("fmt"))->has_authenticated_format_expectation, c.stored);
    }

    DesktopVaultResumeRecord relative = full_record(QStringLiteral("rel"));
    relative.relative_path = QStringLiteral("a/b");
    relative.local_relative_path = QStringLiteral(" ");
    ASSERT_TRUE(store->save_vault_resume_transfer(relative));
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar(QStringLiteral("select local_relative_path from vault_resume_transfers where "
                                        "transfer_id = 'rel'")).toString(),
              QStringLiteral("a/b"));
    EXPECT_EQ(store->vault_resume_transfer(QStringLiteral("rel"))->local_relative_path, QStringLiteral("a/b"));
}

TEST_F(StateStoreVaultResumeTest, ReadsColumnsWrittenByOtherProgramsTolerantly) {
    auto store = open_store();
    struct Case {
        const char* name;
        const char* direction;
        int policy;
        const char* format_json; // nullptr: SQL NULL
        VaultTransferDirection want_direction;
        int want_policy;
        std::int32_t want_version;
        bool want_version_valid;
        bool want_legacy;
        const char* want_format_id;
    };
    const std::vector<Case> cases = {
        {"capital download", " DOWNLOAD ", 1, "{\"format_id\":\"x\",\"format_version\":1}", VaultTransferDirection::download,
         1, 1, true, false, "x"},
        {"empty direction", "", 2, "", VaultTransferDirection::upload, 0, 0, false, false, ""},
        {"other word", "down", 0, "not json", VaultTransferDirection::upload, 0, 0, false, false, ""},
        {"array", "upload", 0, "[1,2]", VaultTransferDirection::upload, 0, 0, false, false, ""},
        {"fractional version", "upload", 0, "{\"format_version\":1.5}", VaultTransferDirection::upload, 0, 0, false,
         false, ""},
        {"version beyond 32 bits", "upload", 0, "{\"format_version\":3000000000}", VaultTransferDirection::upload, 0, 0,
         false, false, ""},
        {"version as text", "upload", 0, "{\"format_version\":\"1\"}", VaultTransferDirection::upload, 0, 0, false,
         false, ""},
        {"negative version", "upload", 0, "{\"format_version\":-2147483648}", VaultTransferDirection::upload, 0,
         -2147483647 - 1, true, false, ""},
        {"empty legacy nonce", "upload", 0, "{\"format_version\":1,\"legacy_file_base_nonce_b64\":\"\"}",
         VaultTransferDirection::upload, 0, 1, true, false, ""},
        {"null legacy nonce", "upload", 0, "{\"format_version\":1,\"legacy_file_base_nonce_b64\":null}",
         VaultTransferDirection::upload, 0, 1, true, true, ""},
        {"numeric legacy nonce", "upload", 0, "{\"format_version\":1,\"legacy_file_base_nonce_b64\":0}",
         VaultTransferDirection::upload, 0, 1, true, true, ""},
        {"format id not text", "upload", 0, "{\"format_id\":5,\"format_version\":1}", VaultTransferDirection::upload, 0,
         1, true, false, ""},
    };
    RawDb raw(db_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSqlQuery insert(raw.db());
        insert.prepare(QStringLiteral("insert or replace into vault_resume_transfers(transfer_id, direction, "
                                      "output_commit_policy, expected_file_format_json, updated_at) "
                                      "values('raw', :direction, :policy, :json, 1)"));
        insert.bindValue(QStringLiteral(":direction"), QString::fromLatin1(c.direction));
        insert.bindValue(QStringLiteral(":policy"), c.policy);
        insert.bindValue(QStringLiteral(":json"), QString::fromLatin1(c.format_json));
        ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
        const auto read = store->vault_resume_transfer(QStringLiteral("raw"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->direction, c.want_direction);
        EXPECT_EQ(read->output_commit_policy, c.want_policy);
        EXPECT_EQ(read->expected_file_format.format_version, c.want_version);
        EXPECT_EQ(read->expected_file_format.format_version_valid, c.want_version_valid);
        EXPECT_EQ(read->expected_file_format.has_legacy_file_base_nonce, c.want_legacy);
        EXPECT_EQ(read->expected_file_format.format_id, QString::fromLatin1(c.want_format_id));
    }
    // A row that an older client wrote without the added columns reads with their defaults.
    raw.exec(QStringLiteral("insert into vault_resume_transfers(transfer_id, updated_at) values('old', 5)"));
    const auto old = store->vault_resume_transfer(QStringLiteral("old"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->upload_format_version, 0);
    EXPECT_EQ(old->object_version, 1);
    EXPECT_TRUE(old->resume_eligible);
    EXPECT_TRUE(old->public_vault_intake_url.isEmpty());
}

TEST_F(StateStoreVaultResumeTest, ListsNewestFirstAndFiltersByEligibility) {
    auto store = open_store();
    for (const auto& [id, updated, eligible] : std::vector<std::tuple<QString, int, bool>>{
             {QStringLiteral("old"), 10, true}, {QStringLiteral("new"), 30, false}, {QStringLiteral("mid"), 20, true}}) {
        DesktopVaultResumeRecord r;
        r.transfer_id = id;
        r.updated_at = updated;
        r.resume_eligible = eligible;
        ASSERT_TRUE(store->save_vault_resume_transfer(r));
    }
    const auto ids = [](const QList<DesktopVaultResumeRecord>& list) {
        QStringList out;
        for (const auto& r : list) out << r.transfer_id;
        return out;
    };
    EXPECT_EQ(ids(store->all_vault_resume_transfers()),
              (QStringList{QStringLiteral("new"), QStringLiteral("mid"), QStringLiteral("old")}));
    EXPECT_EQ(ids(store->vault_resume_transfers()), (QStringList{QStringLiteral("mid"), QStringLiteral("old")}));
    EXPECT_EQ(ids(store->vault_resume_transfers(false)), ids(store->all_vault_resume_transfers()));
}

TEST_F(StateStoreVaultResumeTest, QueueAndResumeBatchesAreAllOrNothing) {
    auto store = open_store();
    QString error;
    EXPECT_TRUE(store->save_transfer_queue_records_with_vault_resume_transfers({}, {}, &error));

    // The queue row fails after both resume rows were written: nothing of the batch stays.
    DesktopVaultResumeRecord a;
    a.transfer_id = QStringLiteral("a");
    DesktopVaultResumeRecord b;
    b.transfer_id = QStringLiteral("b");
    EXPECT_FALSE(store->save_transfer_queue_records_with_vault_resume_transfers(
        {a, b}, {queue_row(QStringLiteral("a")), queue_row(QStringLiteral("  "))}, &error));
    EXPECT_EQ(error, QStringLiteral("Queue ID is required"));
    EXPECT_TRUE(store->all_vault_resume_transfers().isEmpty());
    EXPECT_TRUE(store->transfer_queue_records().isEmpty());

    DesktopVaultResumeRecord blank;
    EXPECT_FALSE(store->save_vault_resume_transfers({a, blank}, &error));
    EXPECT_EQ(error, QStringLiteral("Transfer ID is required"));
    EXPECT_TRUE(store->all_vault_resume_transfers().isEmpty());

    ASSERT_TRUE(store->save_transfer_queue_records_with_vault_resume_transfers({a, b}, {queue_row(QStringLiteral("a"))},
                                                                              &error))
        << error.toStdString();
    EXPECT_EQ(store->all_vault_resume_transfers().size(), 2);
    EXPECT_EQ(store->transfer_queue_records().size(), 1);
}

class KeyBundleTest : public StateStoreVaultResumeTest {
protected:
    static DesktopVaultResumeRecord bundled(const QString& bundle, const QString& id) {
        DesktopVaultResumeRecord r;
        r.transfer_id = id;
        r.upload_file_key_ref = vault_upload_key_bundle_ref(bundle, id);
        return r;
    }
    static DesktopVaultUploadKeyBundleEntry entry(const QString& bundle, const QString& id) {
        DesktopVaultUploadKeyBundleEntry e;
        e.bundle_id = bundle;
        e.transfer_id = id;
        e.wrapped_file_key_b64 = QStringLiteral("wrapped-") + id;
        return e;
    }
    // Saves bundle b1 with transfers t1..t3.
    void save_bundle_of_three(SqliteDesktopStateStore& store) {
        const QString b = QStringLiteral("b1");
        QString error;
        ASSERT_TRUE(store.save_transfer_queue_records_with_key_bundle_entries(
            {bundled(b, QStringLiteral("t1")), bundled(b, QStringLiteral("t2")), bundled(b, QStringLiteral("t3"))},
            {queue_row(QStringLiteral("t1"))}, b, vault_upload_key_bundle_secret_ref(b),
            {entry(b, QStringLiteral("t1")), entry(QString(), QStringLiteral("t2")), entry(b, QStringLiteral("t3"))},
            &error))
            << error.toStdString();
    }
};

TEST_F(KeyBundleTest, BundleEntriesRoundTripAndKeepTheBundlesFirstCreationTime) {
    auto store = open_store();
    save_bundle_of_three(*store);
    QString error;
    const auto e2 = store->vault_upload_key_bundle_entry(QStringLiteral(" b1"), QStringLiteral("t2 "), &error);
    ASSERT_TRUE(e2) << error.toStdString();
    EXPECT_EQ(e2->bundle_id, QStringLiteral("b1"));
    EXPECT_EQ(e2->transfer_id, QStringLiteral("t2"));
    EXPECT_EQ(e2->secret_ref, QStringLiteral("zv_vault_upload_bundle_key:b1"));
    EXPECT_EQ(e2->wrapped_file_key_b64, QStringLiteral("wrapped-t2"));
    EXPECT_GT(e2->updated_at, 0);

    RawDb raw(db_path());
    raw.exec(QStringLiteral("update vault_upload_key_bundles set created_at = 7, updated_at = 7"));
    // Saving again refreshes the reference and updated_at, keeps created_at; an entry moves bundles.
    ASSERT_TRUE(store->save_transfer_queue_records_with_key_bundle_entries(
        {}, {}, QStringLiteral("b1"), QStringLiteral("zv_vault_upload_bundle_key:b1-new"), {entry(QStringLiteral("b1"), QStringLiteral("t1"))},
        &error));
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref, created_at, updated_at > 7 from vault_upload_key_bundles")),
              QStringList{QStringLiteral("zv_vault_upload_bundle_key:b1-new|7|1")});
    auto moved = entry(QStringLiteral("b2"), QStringLiteral("t3"));
    moved.updated_at = 99;
    ASSERT_TRUE(store->save_transfer_queue_records_with_key_bundle_entries(
        {}, {}, QStringLiteral("b2"), QStringLiteral("zv_vault_upload_bundle_key:b2"), {moved}, &error));
    EXPECT_EQ(raw.rows(QStringLiteral("select bundle_id, updated_at from vault_upload_key_bundle_entries "
                                      "where transfer_id = 't3'")),
              QStringList{QStringLiteral("b2|99")});

    // An entry whose bundle row is gone is not handed out.
    raw.exec(QStringLiteral("delete from vault_upload_key_bundles where bundle_id = 'b2'"));
    EXPECT_FALSE(store->vault_upload_key_bundle_entry(QStringLiteral("b2"), QStringLiteral("t3"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(KeyBundleTest, InvalidBundleSavesWriteNothing) {
    auto store = open_store();
    struct Case {
        const char* name;
        QString bundle_id;
        QString secret_ref;
        QList<DesktopVaultUploadKeyBundleEntry> entries;
        const char* error;
    };
    const QString key = QStringLiteral("zv_vault_upload_bundle_key:b1");
    auto blank_key = entry(QStringLiteral("b1"), QStringLiteral("t2"));
    blank_key.wrapped_file_key_b64 = QStringLiteral(" ");
    const std::vector<Case> cases = {
        {"blank bundle id", QStringLiteral(" "), key, {entry(QStringLiteral("b1"), QStringLiteral("t1"))},
         "Vault upload key bundle metadata is required"},
        {"blank secret ref", QStringLiteral("b1"), QString(), {entry(QStringLiteral("b1"), QStringLiteral("t1"))},
         "Vault upload key bundle metadata is required"},
        {"second entry of another bundle", QStringLiteral("b1"), key,
         {entry(QStringLiteral("b1"), QStringLiteral("t1")), entry(QStringLiteral("B1"), QStringLiteral("t2"))},
         "Vault upload key bundle entry is invalid"},
        {"blank transfer id", QStringLiteral("b1"), key,
         {entry(QStringLiteral("b1"), QStringLiteral("t1")), entry(QStringLiteral("b1"), QStringLiteral(" "))},
         "Vault upload key bundle entry is invalid"},
        {"blank wrapped key", QStringLiteral("b1"), key, {entry(QStringLiteral("b1"), QStringLiteral("t1")), blank_key},
         "Vault upload key bundle entry is invalid"},
    };
    RawDb raw(db_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(store->save_transfer_queue_records_with_key_bundle_entries(
            {bundled(QStringLiteral("b1"), QStringLiteral("t1"))}, {queue_row(QStringLiteral("t1"))}, c.bundle_id,
            c.secret_ref, c.entries, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_EQ(raw.scalar(QStringLiteral("select (select count(*) from vault_upload_key_bundles) + "
                                            "(select count(*) from vault_upload_key_bundle_entries) + "
                                            "(select count(*) from vault_resume_transfers) + "
                                            "(select count(*) from transfer_queue)")).toInt(),
                  0);
    }
    // No entries: resume and queue rows only, whatever the bundle arguments say.
    QString error;
    ASSERT_TRUE(store->save_transfer_queue_records_with_key_bundle_entries(
        {bundled(QStringLiteral("b1"), QStringLiteral("t1"))}, {queue_row(QStringLiteral("t1"))}, QString(), QString(),
        {}, &error));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")).toInt(), 0);
    EXPECT_EQ(store->all_vault_resume_transfers().size(), 1);
    EXPECT_EQ(store->transfer_queue_records().size(), 1);
}

TEST_F(KeyBundleTest, RemovalsHandBackEachReferenceOnceAndDropTheBundleWithItsLastEntry) {
    auto store = open_store();
    save_bundle_of_three(*store);
    RawDb raw(db_path());
    QString error;
    // Download checkpoint rows of t1 go with its resume row.
    raw.exec(QStringLiteral("insert into vault_download_resume_checkpoints(transfer_id, descriptor_json, vault_id, "
                            "object_id, object_version, plain_byte_size, block_size_bytes, block_count, "
                            "layout_digest_b64, output_path, partial_path, updated_at) "
                            "values('t1', 'd', 'v', 'o', 1, 1, 1, 1, 'l', 'out', 'part', 1)"));
    raw.exec(QStringLiteral("insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits) "
                            "values('t1', 0, zeroblob(512))"));
    // Two stored transfers share one prepare token.
    auto t2 = bundled(QStringLiteral("b1"), QStringLiteral("t2"));
    t2.upload_prepare_token_ref = QStringLiteral("zv_vault_upload_token:shared");
    auto t1 = bundled(QStringLiteral("b1"), QStringLiteral("t1"));
    t1.upload_prepare_token_ref = QStringLiteral(" zv_vault_upload_token:shared ");
    ASSERT_TRUE(store->save_vault_resume_transfers({t1, t2}));

    DesktopVaultResumeRecord missing;
    missing.transfer_id = QStringLiteral(" gone ");
    missing.sender_note_ref = QStringLiteral("zv_vault_public_sender_note:x");
    DesktopVaultResumeRecord by_id_only;
    by_id_only.transfer_id = QStringLiteral("t1");
    DesktopVaultResumeRecord t1_spaced;
    t1_spaced.transfer_id = QStringLiteral(" t1");
    DesktopVaultResumeRecord blank;
    blank.transfer_id = QStringLiteral("  ");
    DesktopVaultResumeRecord t2_id;
    t2_id.transfer_id = QStringLiteral("t2");

    QList<DesktopVaultResumeRecord> removed;
    QStringList refs{QStringLiteral("stale")};
    ASSERT_TRUE(store->remove_vault_resume_transfers({by_id_only, t1_spaced, blank, t2_id, missing}, &removed, &refs,
                                                     &error))
        << error.toStdString();
    ASSERT_EQ(removed.size(), 3);
    // The stored row replaces the caller's copy; a transfer without a row comes back as given, trimmed.
    EXPECT_EQ(removed[0].upload_file_key_ref, QStringLiteral("zv_vault_upload_bundle:b1:t1"));
    EXPECT_EQ(removed[2].transfer_id, QStringLiteral("gone"));
    EXPECT_EQ(refs, (QStringList{QStringLiteral("zv_vault_upload_token:shared"),
                                 QStringLiteral("zv_vault_public_sender_note:x")}));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")).toInt(), 1);
    EXPECT_EQ(raw.scalar(QStringLiteral("select (select count(*) from vault_download_resume_checkpoints) + "
                                        "(select count(*) from vault_download_resume_segments)")).toInt(),
              0);

    // The third entry goes: the bundle row goes with it and its key comes back once.
    DesktopVaultResumeRecord t3;
    t3.transfer_id = QStringLiteral("t3");
    ASSERT_TRUE(store->remove_vault_resume_transfers({t3, t3}, &removed, &refs, &error));
    EXPECT_EQ(refs, QStringList{QStringLiteral("zv_vault_upload_bundle_key:b1")});
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")).toInt(), 0);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundle_entries")).toInt(), 0);
    // The retirement trigger queued the bundle key as well; an entry reference is never queued.
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup order by secret_ref")),
              (QStringList{QStringLiteral("zv_vault_upload_bundle_key:b1|owner-retired"),
                           QStringLiteral("zv_vault_upload_token:shared|owner-retired")}));
}

TEST_F(KeyBundleTest, AFailingRemovalKeepsEverythingAndReturnsNothing) {
    auto store = open_store();
    save_bundle_of_three(*store);
    RawDb raw(db_path());
    raw.exec(QStringLiteral("create trigger refuse_t2 before delete on vault_resume_transfers "
                            "when old.transfer_id = 't2' begin select raise(abort, 'refused by test'); end"));
    QList<DesktopVaultResumeRecord> removed{DesktopVaultResumeRecord{}};
    QStringList refs{QStringLiteral("stale")};
    QString error;
    QList<DesktopVaultResumeRecord> input;
    for (const char* id : {"t1", "t2", "t3"}) {
        DesktopVaultResumeRecord r;
        r.transfer_id = QString::fromLatin1(id);
        input << r;
    }
    EXPECT_FALSE(store->remove_vault_resume_transfers(input, &removed, &refs, &error));
    EXPECT_TRUE(error.contains(QLatin1String("refused by test"))) << error.toStdString();
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(refs.isEmpty());
    EXPECT_EQ(store->all_vault_resume_transfers().size(), 3);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundle_entries")).toInt(), 3);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from secure_store_cleanup")).toInt(), 0);
}

TEST_F(KeyBundleTest, SingleRemovalsLeaveBundleEntriesAlone) {
    auto store = open_store();
    save_bundle_of_three(*store);
    QString error;
    ASSERT_TRUE(store->remove_vault_resume_transfer(QStringLiteral(" t1 "), &error)) << error.toStdString();
    EXPECT_FALSE(store->vault_resume_transfer(QStringLiteral("t1")));
    EXPECT_TRUE(store->vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t1")));

    QString retired = QStringLiteral("stale");
    EXPECT_TRUE(store->remove_vault_upload_key_bundle_entry(QStringLiteral(" "), QStringLiteral("t1"), &retired, &error));
    EXPECT_TRUE(retired.isEmpty());
    EXPECT_TRUE(store->vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t1")));
    ASSERT_TRUE(store->remove_vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t1"), &retired, &error));
    EXPECT_TRUE(retired.isEmpty());
    ASSERT_TRUE(store->remove_vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t2"), &retired, &error));
    ASSERT_TRUE(store->remove_vault_upload_key_bundle_entry(QStringLiteral("b1 "), QStringLiteral(" t3"), &retired, &error));
    EXPECT_EQ(retired, QStringLiteral("zv_vault_upload_bundle_key:b1"));
}

TEST(VaultUploadKeyBundleRef, ParsesOnlyWellFormedEntryReferences) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::pair<QString, QString>> want;
    };
    const std::vector<Case> cases = {
        {"plain", "zv_vault_upload_bundle:b1:t1", std::make_pair(QStringLiteral("b1"), QStringLiteral("t1"))},
        // References are compared as written: blanks are neither trimmed away nor refused.
        {"blanks before the prefix", "  zv_vault_upload_bundle:b1:t1", std::nullopt},
        {"blanks inside are kept", "zv_vault_upload_bundle: b1 : t1 ",
         std::make_pair(QStringLiteral(" b1 "), QStringLiteral(" t1 "))},
        {"three parts", "zv_vault_upload_bundle:b1:t1:x", std::nullopt},
        {"empty part", "zv_vault_upload_bundle::t1", std::nullopt},
        {"blank part is not empty", "zv_vault_upload_bundle:b1: ",
         std::make_pair(QStringLiteral("b1"), QStringLiteral(" "))},
        {"empty transfer", "zv_vault_upload_bundle:b1:", std::nullopt},
        {"prefix alone", "zv_vault_upload_bundle:", std::nullopt},
        {"bundle key reference", "zv_vault_upload_bundle_key:b1", std::nullopt},
        {"other case", "ZV_VAULT_UPLOAD_BUNDLE:b1:t1", std::nullopt},
        {"per-transfer key", "zv_vault_upload_key:t1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_upload_key_bundle_ref(QString::fromLatin1(c.text)), c.want);
    }
}

} // namespace
} // namespace zorvan::desktop::test
