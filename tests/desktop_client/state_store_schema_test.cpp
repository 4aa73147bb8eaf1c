#include "state_store_test_support.h"

#include <QFile>
#include <QTextStream>

namespace zorvan::desktop::test {
namespace {

QStringList expected_schema_names() {
    QStringList names;
    for (const QString& line : read_fixture(QStringLiteral("state_store_schema_names.txt")).split(QLatin1Char('\n'))) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) names << line;
    }
    return names;
}

QStringList actual_schema_names(RawDb& raw) {
    QStringList names;
    for (const QString& table :
         raw.rows(QStringLiteral("select name from sqlite_master where type = 'table' order by name"))) {
        names << QStringLiteral("table ") + table;
        for (const QString& column : raw.rows(QStringLiteral("select name from pragma_table_info('%1')").arg(table))) {
            names << QStringLiteral("column %1.%2").arg(table, column);
        }
    }
    for (const QString& kind : {QStringLiteral("index"), QStringLiteral("trigger")}) {
        for (const QString& name : raw.rows(QStringLiteral("select name from sqlite_master where type = '%1' and "
                                                           "name not like 'sqlite_autoindex%' order by name")
                                                .arg(kind))) {
            names << kind + QLatin1Char(' ') + name;
        }
    }
    return names;
}

QStringList schema_snapshot(RawDb& raw) {
    QStringList snapshot = raw.rows(QStringLiteral("select type, name, sql from sqlite_master order by type, name"));
    snapshot << raw.rows(QStringLiteral("select version, applied_at from schema_migrations order by version"));
    return snapshot;
}

using StateStoreSchemaTest = StateStoreTest;

TEST_F(StateStoreSchemaTest, NewFileGetsEveryTableIndexTriggerAndBothVersions) {
    auto store = open_store(kDesktopStateBusyTimeoutMs);
    ASSERT_TRUE(store->is_open());
    RawDb raw(db_path());

    EXPECT_EQ(actual_schema_names(raw), expected_schema_names());
    EXPECT_EQ(raw.scalar(QStringLiteral("pragma journal_mode")).toString(), QStringLiteral("wal"));
    EXPECT_EQ(raw.rows(QStringLiteral("select version from schema_migrations order by version")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(raw.rows(QStringLiteral("select name, pk from pragma_table_info('relay_resume_transfers') where pk > 0")),
              QStringList{QStringLiteral("resume_key|1")});

    // The store's own connection carries the busy time-out and foreign keys.
    QSqlQuery busy(store->connection());
    ASSERT_TRUE(busy.exec(QStringLiteral("pragma busy_timeout")) && busy.next());
    EXPECT_EQ(busy.value(0).toInt(), 5000);
    QSqlQuery foreign_keys(store->connection());
    ASSERT_TRUE(foreign_keys.exec(QStringLiteral("pragma foreign_keys")) && foreign_keys.next());
    EXPECT_EQ(foreign_keys.value(0).toInt(), 1);
}

TEST_F(StateStoreSchemaTest, ReopeningChangesNothing) {
    QStringList before;
    {
        auto store = open_store();
        RawDb raw(db_path());
        before = schema_snapshot(raw);
    }
    auto again = open_store();
    RawDb raw(db_path());
    EXPECT_EQ(schema_snapshot(raw), before);
}

TEST_F(StateStoreSchemaTest, SecondOpenOfAnOpenStoreDoesNotRunTheSchemaStep) {
    auto store = open_store();
    {
        RawDb raw(db_path());
        raw.exec(QStringLiteral("drop table settings"));
    }
    QString error = QStringLiteral("stale");
    EXPECT_TRUE(store->open(&error));
    EXPECT_TRUE(error.isEmpty());
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where name = 'settings'")).toInt(), 0);
}

TEST_F(StateStoreSchemaTest, OlderFileGetsAddedColumnsWithDefaultsInExistingRows) {
    load_fixture(QStringLiteral("state_store_old_added_columns.sql"));
    auto store = open_store();
    RawDb raw(db_path());

    struct Case {
        const char* name;
        QString sql;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"active session flags and times",
         QStringLiteral("select auth_stale, remembered, session_expires_at, last_validated_at from active_session"),
         QStringLiteral("0|0|0|0")},
        {"queue activity flag", QStringLiteral("select activity_cleared from transfer_queue"), QStringLiteral("0")},
        {"sync root paused", QStringLiteral("select paused from vault_sync_roots"), QStringLiteral("0")},
        {"sync item added columns",
         QStringLiteral(
             "select local_relative_path, local_native_identity, local_missing_since_ms from vault_sync_items"),
         QStringLiteral("<null>|<null>|0")},
        {"segment tags",
         QStringLiteral("select length(authentication_tags), typeof(authentication_tags) "
                        "from vault_download_resume_segments"),
         QStringLiteral("0|blob")},
        {"intent added columns",
         QStringLiteral("select request_payload_version, request_payload_json from vault_sync_mutation_intents"),
         QStringLiteral("0|<null>")},
        {"vault resume added columns",
         QStringLiteral("select object_version, metadata_generation, output_commit_policy, public_vault_intake_upload, "
                        "require_human_verification, upload_format_version from vault_resume_transfers"),
         QStringLiteral("1|1|0|0|0|0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw.rows(c.sql), QStringList{c.expected});
    }
    // The earlier terminal trigger gave way to its successor; an existing trigger is never rewritten.
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select name from sqlite_master where name like 'secure_cleanup_transfer_queue_terminal%'")),
              QStringList{QStringLiteral("secure_cleanup_transfer_queue_terminal_v2")});
    EXPECT_TRUE(raw.scalar(QStringLiteral("select sql from sqlite_master where name = "
                                          "'secure_cleanup_transfer_queue_secret_ref_delete'"))
                    .toString()
                    .contains(QLatin1String("select 2")));
    // "Remembered" counted as present: not added a second time, and the old row kept its value.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from pragma_table_info('active_session') "
                                        "where lower(name) = 'remembered'"))
                  .toInt(),
              1);
    // Added columns stand after the old ones; the store still reads and writes by name.
    EXPECT_EQ(raw.scalar(QStringLiteral("select name from pragma_table_info('active_session') order by cid desc")),
              QStringLiteral("last_validated_at"));
    QString error;
    auto old_row = store->transfer_queue_record(QStringLiteral("q-old"), &error);
    ASSERT_TRUE(old_row) << error.toStdString();
    EXPECT_EQ(old_row->state, DesktopTransferQueueState::paused);
    EXPECT_EQ(old_row->created_at, 1600000200);
    old_row->activity_cleared = true;
    EXPECT_TRUE(store->save_transfer_queue_record(*old_row, &error)) << error.toStdString();
    EXPECT_TRUE(store->transfer_queue_record(QStringLiteral("q-old"))->activity_cleared);
}

TEST_F(StateStoreSchemaTest, RelayResumeTableIsRebuiltWithDirectionKeys) {
    load_fixture(QStringLiteral("state_store_old_relay_resume.sql"));
    auto store = open_store();
    RawDb raw(db_path());

    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select resume_key, transfer_id, direction, workspace_id, relay_session_token_ref, chunk_size, "
                  "resume_eligible, file_path from relay_resume_transfers order by resume_key")),
              (QStringList{
                  QStringLiteral("receive:t1|t1|receive|private|zv_relay_session:t1|65536|1|/data/t1.bin"),
                  QStringLiteral("send:t2|t2|send|team-a|zv_relay_session:t2|<null>|0|<null>"),
                  QStringLiteral("send:t3|t3|send|ws|zv_relay_session:t3-last|<null>|0|<null>"),
              }));
    EXPECT_EQ(raw.rows(QStringLiteral("select name, pk from pragma_table_info('relay_resume_transfers') where pk > 0")),
              QStringList{QStringLiteral("resume_key|1")});
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where name = "
                                        "'relay_resume_transfers_migration'"))
                  .toInt(),
              0);
    // The rebuilt table carries the cleanup triggers like a new one.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where type = 'trigger' and "
                                        "tbl_name = 'relay_resume_transfers'"))
                  .toInt(),
              4);

    // The reader sees the migrated rows through the new keys.
    auto receive = store->relay_resume_transfer(relay::RelayTransferDirection::receive, QStringLiteral("t1"));
    ASSERT_TRUE(receive);
    EXPECT_EQ(receive->metadata.chunk_size, 65536);
    EXPECT_FALSE(store->relay_resume_transfer(relay::RelayTransferDirection::send, QStringLiteral("t1")));
}

TEST_F(StateStoreSchemaTest, VaultIntakeColumnsAreRenamedAndPathsRewritten) {
    load_fixture(QStringLiteral("state_store_old_vault_intake.sql"));
    auto store = open_store();
    RawDb raw(db_path());

    const QStringList columns =
        raw.rows(QStringLiteral("select name from pragma_table_info('vault_resume_transfers')"));
    for (const char* old_name : {"public_secure_inbox_upload", "public_secure_inbox_url",
                                 "public_secure_inbox_api_base_url", "secure_inbox_public_key_b64"}) {
        EXPECT_FALSE(columns.contains(QString::fromLatin1(old_name))) << old_name;
    }
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select transfer_id, public_vault_intake_upload, public_vault_intake_url, "
                  "public_vault_intake_api_base_url, vault_intake_public_key_b64 from vault_resume_transfers "
                  "order by transfer_id")),
              (QStringList{
                  QStringLiteral("in-1|1|https://zorvanta.example/vault-intake/abc?x=1|"
                                 "https://zorvanta.example/api/v1/vault-intake/|cHVibGlj"),
                  QStringLiteral("in-2|0|<null>|https://zorvanta.example/api/v1/other/|<null>"),
              }));
    // Columns added after the renames are there too, and a second open changes nothing.
    EXPECT_TRUE(columns.contains(QStringLiteral("upload_prepare_token_ref")));
    const QStringList before = schema_snapshot(raw);
    store.reset();
    auto again = open_store();
    EXPECT_EQ(schema_snapshot(raw), before);
}

TEST_F(StateStoreSchemaTest, VaultIntakeColumnUnderBothNamesRefusesEveryOpen) {
    load_fixture(QStringLiteral("state_store_old_vault_intake_both.sql"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SqliteDesktopStateStore store(db_path());
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error, QStringLiteral("Cannot migrate Vault Intake state: both public_secure_inbox_url and "
                                        "public_vault_intake_url exist."));
        EXPECT_FALSE(store.is_open());
    }
}

TEST_F(StateStoreSchemaTest, ForeignKeysCascadeOnlyWhereDeclared) {
    auto store = open_store();
    QString error;
    ASSERT_TRUE(store->exec_statement(
        QStringLiteral("insert into vault_sync_roots(sync_root_id, workspace_id, vault_id, local_path, updated_at) "
                       "values ('root', 'ws', 'v', '/p', 1)")));
    for (const char* sql :
         {"insert into vault_sync_items(sync_root_id, relative_path, updated_at) values ('root', 'a', 1)",
          "insert into vault_sync_mutation_intents(intent_id, sync_root_id, mutation_kind, mutation_state, object_id, "
          "created_at, updated_at) values ('i', 'root', 'k', 's', 'o', 1, 1)",
          "insert into vault_sync_conditions(condition_id, sync_root_id, severity, category, created_at, updated_at) "
          "values ('c', 'root', 'warning', 'cat', 1, 1)",
          "insert into transfer_queue(queue_id, product, direction, state, created_at, updated_at) "
          "values ('q', 'relay', 'send', 'queued', 1, 1)",
          "insert into cloud_upload_staging(queue_id, segment_index, protected_value) values ('q', -1, 'sealed')",
          "insert into vault_download_resume_checkpoints(transfer_id, descriptor_json, vault_id, object_id, "
          "object_version, plain_byte_size, block_size_bytes, block_count, layout_digest_b64, output_path, "
          "partial_path, updated_at) values ('d', '{}', 'v', 'o', 1, 1, 1, 1, 'x', '/o', '/p', 1)",
          "insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits) values ('d', 0, "
          "x'01')"}) {
        ASSERT_TRUE(store->exec_statement(QString::fromLatin1(sql), &error)) << sql << error.toStdString();
    }
    ASSERT_TRUE(store->exec_statement(QStringLiteral("delete from vault_sync_roots")));
    ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("q")));
    ASSERT_TRUE(store->exec_statement(QStringLiteral("delete from vault_download_resume_checkpoints")));

    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select (select count(*) from vault_sync_items), (select count(*) from vault_sync_mutation_intents), "
                  "(select count(*) from vault_sync_conditions), (select count(*) from cloud_upload_staging), "
                  "(select count(*) from vault_download_resume_segments)")),
              QStringList{QStringLiteral("0|0|0|0|1")});
}

TEST_F(StateStoreSchemaTest, StoredValuesMeetTheColumnChecks) {
    auto store = open_store();
    ASSERT_TRUE(store->exec_statement(
        QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, created_at, updated_at) "
                       "values ('q', 'relay', 'send', 'queued', 1, 1)")));
    struct Case {
        const char* name;
        const char* sql;
    };
    const std::vector<Case> refused = {
        {"segment below -1", "insert into cloud_upload_staging values ('q', -2, 'v')"},
        {"value over 32768 characters", "insert into cloud_upload_staging values ('q', 0, printf('%.32769c', 'x'))"},
        {"upload_init_accepted outside 0 and 1",
         "insert into relay_resume_transfers(resume_key, transfer_id, upload_init_accepted, updated_at) "
         "values ('send:x', 'x', 2, 1)"},
        {"staging without its queue row", "insert into cloud_upload_staging values ('missing', 0, 'v')"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(store->exec_statement(QString::fromLatin1(c.sql), &error));
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_TRUE(store->exec_statement(
        QStringLiteral("insert into cloud_upload_staging values ('q', 0, printf('%.32768c', 'x'))")));
}

} // namespace
} // namespace zorvan::desktop::test
