#include "state_store_test_support.h"

#include "desktop_client/files/desktop_upload_source.h"

#include <QCoreApplication>
#include <QThread>
#include <future>

// Vault upload checkpoints and progress saves: ownership, token custody and rotation, the commit
// authoriser, legacy geometry, the merge and guard rules, and the owning-thread rule.

namespace zorvan::desktop::test {
namespace {

using vault::VaultTransferDirection;
using vault::VaultTransferSnapshot;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kChunk = 32 * kMiB;
constexpr std::int64_t kSize = 100 * kMiB; // four 32 MiB chunks
constexpr std::int64_t kModified = 1700000000123LL;

QString identity_json(std::int64_t size, const QString& file_id = QStringLiteral("42")) {
    DesktopUploadSourceIdentity identity;
    identity.device_id = QStringLiteral("dev");
    identity.file_id = file_id;
    identity.size = size;
    identity.last_write_stamp = 11;
    identity.change_stamp = 12;
    return serialize_upload_source_identity(identity);
}

const DesktopVaultCheckpointAuthorizer kAllow = [](const std::function<bool()>& commit) { return commit(); };

class UploadCheckpointTest : public StateStoreTest {
protected:
    void SetUp() override {
        StateStoreTest::SetUp();
        store = open_store();
        ASSERT_TRUE(store->save_transfer_queue_record(queue));
        ASSERT_TRUE(store->save_vault_resume_transfer(expected));
        queue = *store->transfer_queue_record(queue.queue_id);
    }

    static DesktopVaultResumeRecord admitted(std::int64_t size = kSize, std::int64_t chunk = kChunk) {
        DesktopVaultResumeRecord r;
        r.transfer_id = QStringLiteral("t1");
        r.direction = VaultTransferDirection::upload;
        r.workspace_id = QStringLiteral("ws");
        r.vault_id = QStringLiteral("vault");
        r.parent_object_id = QStringLiteral("parent");
        r.local_path = QStringLiteral("/home/u/big.bin");
        r.file_size = size;
        r.bytes_total = size;
        r.file_last_modified_ms = kModified;
        r.source_identity_json = identity_json(size);
        r.chunk_size = chunk;
        r.chunk_count = static_cast<std::int32_t>(std::max<std::int64_t>(1, (size + chunk - 1) / chunk));
        r.upload_file_key_ref = QStringLiteral("zv_vault_upload_key:t1");
        r.upload_format_version = 1;
        r.authorization_generation = QStringLiteral("5");
        r.updated_at = 10;
        return r;
    }
    static DesktopTransferQueueRecord queue_row() {
        DesktopTransferQueueRecord q;
        q.queue_id = QStringLiteral("vault:upload:t1");
        q.product = DesktopTransferQueueProduct::vault;
        q.direction = DesktopTransferQueueDirection::upload;
        q.state = DesktopTransferQueueState::running;
        q.workspace_id = QStringLiteral("ws");
        q.transfer_id = QStringLiteral("t1");
        q.created_at = 50;
        q.updated_at = 50;
        return q;
    }
    static VaultTransferSnapshot snapshot(std::int64_t size = kSize, std::int64_t chunk = kChunk) {
        VaultTransferSnapshot n;
        n.transfer_id = QStringLiteral("t1");
        n.direction = VaultTransferDirection::upload;
        n.workspace_id = QStringLiteral("ws");
        n.vault_id = QStringLiteral("vault");
        n.local_path = QStringLiteral("/home/u/big.bin");
        n.object_id = QStringLiteral("obj-1");
        n.bytes_total = size;
        n.chunk_size = chunk;
        n.chunks_total = static_cast<std::int32_t>(std::max<std::int64_t>(1, (size + chunk - 1) / chunk));
        n.file_last_modified_ms = kModified;
        n.source_identity_json = identity_json(size);
        n.authorization_generation = QStringLiteral("5");
        return n;
    }

    bool publish_token(const QString& ref, QString* error, DesktopVaultUploadCheckpointReceipt* receipt = nullptr) {
        return store->save_vault_upload_checkpoint(expected, queue, snapshot(),
                                                   DesktopVaultUploadCheckpointField::upload_prepare_token, ref, kAllow,
                                                   receipt, error);
    }
    void take_custody(const QString& ref) {
        ASSERT_TRUE(store->enqueue_secure_store_cleanup({ref}, QStringLiteral("vault-token-publication")));
    }
    QStringList row(const QString& columns) {
        return RawDb(db_path()).rows(QStringLiteral("select %1 from vault_resume_transfers").arg(columns));
    }
    QStringList cleanup_rows() {
        return RawDb(db_path()).rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup order by 1"));
    }

    DesktopVaultResumeRecord expected = admitted();
    DesktopTransferQueueRecord queue = queue_row();
    std::unique_ptr<SqliteDesktopStateStore> store;
};

const QString kTokenA = QStringLiteral("zv_vault_upload_token:aaaaaaaa-0000-4000-8000-000000000001");
const QString kTokenB = QStringLiteral("zv_vault_upload_token:bbbbbbbb-0000-4000-8000-000000000002");

TEST_F(UploadCheckpointTest, TokenPublicationNeedsCustodyAndRotationQueuesTheOldReference) {
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    receipt.object_id = QStringLiteral("stale");
    EXPECT_FALSE(publish_token(kTokenA, &error, &receipt));
    EXPECT_EQ(error, QStringLiteral("Vault token publication requires durable cleanup custody."));
    EXPECT_TRUE(receipt.object_id.isEmpty());
    EXPECT_EQ(row(QStringLiteral("coalesce(upload_prepare_token_ref, ''), prepared")),
              QStringList{QStringLiteral("|0")});

    take_custody(kTokenA);
    ASSERT_TRUE(publish_token(kTokenA, &error, &receipt)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(receipt.upload_prepare_token_ref, kTokenA);
    EXPECT_EQ(receipt.object_id, QStringLiteral("obj-1"));
    EXPECT_TRUE(receipt.prepared);
    EXPECT_EQ(receipt.chunk_count, 4);
    EXPECT_EQ(receipt.bytes_total, kSize);
    EXPECT_TRUE(cleanup_rows().isEmpty()); // the resume row owns A now
    EXPECT_EQ(row(QStringLiteral("upload_prepare_token_ref, object_id, prepared, file_size, bytes_total, chunk_size, "
                                 "chunk_count, file_last_modified_ms")),
              QStringList{kTokenA + QStringLiteral("|obj-1|1|104857600|104857600|33554432|4|1700000000123")});

    // Saving the reference the row already holds needs no custody row.
    ASSERT_TRUE(publish_token(kTokenA, &error)) << error.toStdString();

    // Rotation: B needs custody; afterwards A is queued for deletion and B is owned.
    EXPECT_FALSE(publish_token(kTokenB, &error));
    EXPECT_EQ(row(QStringLiteral("upload_prepare_token_ref")), QStringList{kTokenA});
    take_custody(kTokenB);
    ASSERT_TRUE(publish_token(kTokenB, &error)) << error.toStdString();
    const QStringList queued = cleanup_rows();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_TRUE(queued[0].startsWith(kTokenA + QLatin1Char('|')));
    EXPECT_EQ(row(QStringLiteral("upload_prepare_token_ref")), QStringList{kTokenB});
}

TEST_F(UploadCheckpointTest, IncompleteInputIsRefusedBeforeAnyStatement) {
    struct Case {
        const char* name;
        int field;
        QString value;
        bool blank_transfer;
        bool blank_queue;
        bool no_authoriser;
    };
    const std::vector<Case> cases = {
        {"token without colon", 1, QStringLiteral("zv_vault_upload_token"), false, false, false},
        {"other prefix", 1, QStringLiteral("zv_vault_upload_key:x"), false, false, false},
        {"empty value", 0, QString(), false, false, false},
        {"blank value", 0, QStringLiteral("  "), false, false, false},
        {"field 2", 2, QStringLiteral("{}"), false, false, false},
        {"empty transfer id", 0, QStringLiteral("{}"), true, false, false},
        {"empty queue id", 0, QStringLiteral("{}"), false, true, false},
        {"no authoriser", 0, QStringLiteral("{}"), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = expected;
        auto q = queue;
        if (c.blank_transfer) e.transfer_id.clear();
        if (c.blank_queue) q.queue_id.clear();
        QString error;
        EXPECT_FALSE(store->save_vault_upload_checkpoint(
            e, q, snapshot(), static_cast<DesktopVaultUploadCheckpointField>(c.field), c.value,
            c.no_authoriser ? DesktopVaultCheckpointAuthorizer{} : kAllow, nullptr, &error));
        EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint input is incomplete."));
    }
    EXPECT_EQ(row(QStringLiteral("prepared")), QStringList{QStringLiteral("0")});
}

TEST_F(UploadCheckpointTest, TheAuthoriserDecidesTheCommit) {
    struct Case {
        const char* name;
        std::function<bool(const std::function<bool()>&)> authorize;
        bool succeeds;
        bool row_written;
    };
    const std::vector<Case> cases = {
        {"refuses without committing", [](const auto&) { return false; }, false, false},
        {"says yes without committing", [](const auto&) { return true; }, false, false},
        {"commits, then refuses",
         [](const auto& commit) {
             commit();
             return false;
         },
         false, true},
        {"commits twice",
         [](const auto& commit) {
             const bool first = commit();
             EXPECT_FALSE(commit());
             return first;
         },
         true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString request = QStringLiteral("{\"finalize\":%1}").arg(++round);
        RawDb(db_path()).exec(
            QStringLiteral("update vault_resume_transfers set finalize_upload_request_json = null, "
                           "prepared = 0, object_id = null"));
        QString error;
        const bool ok = store->save_vault_upload_checkpoint(expected, queue, snapshot(),
                                                            DesktopVaultUploadCheckpointField::finalize_upload_request,
                                                            request, c.authorize, nullptr, &error);
        EXPECT_EQ(ok, c.succeeds);
        if (!ok) {
            EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint authorization or commit failed."));
        }
        EXPECT_EQ(row(QStringLiteral("coalesce(finalize_upload_request_json, '')")),
                  QStringList{c.row_written ? request : QString()});
        // The transaction is closed either way: another writer can go on.
        auto other = open_store();
        EXPECT_TRUE(other->set_setting(QStringLiteral("probe"), request));
    }
}

TEST_F(UploadCheckpointTest, FinalizeRequestIsWrittenOnceAndMaySaveAgainUnchanged) {
    QString error;
    const auto save = [&](const QString& request) {
        return store->save_vault_upload_checkpoint(expected, queue, snapshot(),
                                                   DesktopVaultUploadCheckpointField::finalize_upload_request, request,
                                                   kAllow, nullptr, &error);
    };
    ASSERT_TRUE(save(QStringLiteral("{\"a\":1}"))) << error.toStdString();
    EXPECT_FALSE(save(QStringLiteral("{\"a\":2}")));
    EXPECT_EQ(error, QStringLiteral("Vault finalization checkpoint already owns a different request."));
    EXPECT_TRUE(save(QStringLiteral("{\"a\":1}"))) << error.toStdString();
}

TEST_F(UploadCheckpointTest, OwnershipFollowsTheQueueAndResumeRows) {
    struct Case {
        const char* name;
        std::function<void(SqliteDesktopStateStore&, DesktopVaultResumeRecord&, DesktopTransferQueueRecord&)> change;
        const char* error; // nullptr: accepted
    };
    const auto set_state = [](DesktopTransferQueueState state) {
        return [state](SqliteDesktopStateStore& s, DesktopVaultResumeRecord&, DesktopTransferQueueRecord& q) {
            auto stored = q;
            stored.state = state;
            s.save_transfer_queue_record(stored);
        };
    };
    const std::vector<Case> cases = {
        {"queued", set_state(DesktopTransferQueueState::queued), nullptr},
        {"paused", set_state(DesktopTransferQueueState::paused), nullptr},
        {"retrying", set_state(DesktopTransferQueueState::retrying), "Vault upload checkpoint ownership changed."},
        {"completed", set_state(DesktopTransferQueueState::completed), "Vault upload checkpoint ownership changed."},
        {"failed", set_state(DesktopTransferQueueState::failed), "Vault upload checkpoint ownership changed."},
        {"cancelled", set_state(DesktopTransferQueueState::cancelled), "Vault upload checkpoint ownership changed."},
        {"queue row gone", [](auto& s, auto&, auto& q) { s.remove_transfer_queue_record(q.queue_id); },
         "Vault upload checkpoint ownership is unavailable."},
        {"resume row gone", [](auto& s, auto& e, auto&) { s.remove_vault_resume_transfer(e.transfer_id); },
         "Vault upload checkpoint ownership is unavailable."},
        {"created_at 0 is not compared", [](auto&, auto&, auto& q) { q.created_at = 0; }, nullptr},
        {"other created_at", [](auto&, auto&, auto& q) { q.created_at = 51; },
         "Vault upload checkpoint ownership changed."},
        {"other secret", [](auto&, auto&, auto& q) { q.secret_ref = QStringLiteral("x"); },
         "Vault upload checkpoint ownership changed."},
        {"other vault", [](auto&, auto& e, auto&) { e.vault_id = QStringLiteral("vault-2"); },
         "Vault upload checkpoint ownership changed."},
        {"no file key",
         [](auto& s, auto& e, auto&) {
             e.upload_file_key_ref.clear();
             s.save_vault_resume_transfer(e);
         },
         "Vault upload checkpoint ownership changed."},
        {"other authorization generation",
         [](auto&, auto& e, auto&) { e.authorization_generation = QStringLiteral("6"); },
         "Vault upload checkpoint ownership changed."},
        {"resume id names the transfer",
         [](auto& s, auto&, auto& q) {
             q.transfer_id.clear();
             q.resume_id = QStringLiteral("t1");
             s.save_transfer_queue_record(q);
         },
         nullptr},
        {"queue names another transfer",
         [](auto& s, auto&, auto& q) {
             q.resume_id = QStringLiteral("t2");
             s.save_transfer_queue_record(q);
         },
         "Vault upload checkpoint ownership changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb(db_path()).exec(QStringLiteral("delete from transfer_queue"));
        RawDb(db_path()).exec(QStringLiteral("delete from vault_resume_transfers"));
        auto e = admitted();
        auto q = queue_row();
        ASSERT_TRUE(store->save_transfer_queue_record(q));
        ASSERT_TRUE(store->save_vault_resume_transfer(e));
        c.change(*store, e, q);
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        const bool ok = store->vault_upload_checkpoint_receipt(e, q, &receipt, &error);
        EXPECT_EQ(ok, c.error == nullptr) << error.toStdString();
        if (c.error) {
            EXPECT_EQ(error, QString::fromLatin1(c.error));
        }
    }
}

TEST_F(UploadCheckpointTest, AStoredObjectOrSourceBindsTheUpload) {
    take_custody(kTokenA);
    QString error;
    ASSERT_TRUE(publish_token(kTokenA, &error)) << error.toStdString();
    auto other_object = expected;
    other_object.object_id = QStringLiteral("obj-2");
    EXPECT_FALSE(store->vault_upload_checkpoint_receipt(other_object, queue, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint source binding changed."));
    auto other_source = expected;
    other_source.source_identity_json = identity_json(kSize, QStringLiteral("43"));
    EXPECT_FALSE(store->vault_upload_checkpoint_receipt(other_source, queue, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint source binding changed."));

    // A snapshot that names another object or another geometry is refused.
    auto n = snapshot();
    n.object_id = QStringLiteral("obj-2");
    EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
    n = snapshot(kSize, 16 * kMiB);
    EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
    n = snapshot();
    n.chunks_total = 5;
    EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
}

TEST_F(UploadCheckpointTest, ANeverStartedLegacyUploadMovesToTheCurrentChunkSize) {
    RawDb(db_path()).exec(QStringLiteral("delete from vault_resume_transfers"));
    // 5 MiB planned as five 1 MiB chunks by an older client.
    expected = admitted(5 * kMiB, kMiB);
    ASSERT_TRUE(store->save_vault_resume_transfer(expected));
    take_custody(kTokenA);
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    ASSERT_TRUE(store->save_vault_upload_checkpoint(expected, queue, snapshot(5 * kMiB, kChunk),
                                                    DesktopVaultUploadCheckpointField::upload_prepare_token, kTokenA,
                                                    kAllow, &receipt, &error))
        << error.toStdString();
    EXPECT_EQ(receipt.chunk_size, kChunk);
    EXPECT_EQ(receipt.chunk_count, 1);

    // An empty file has one chunk.
    RawDb(db_path()).exec(QStringLiteral("delete from vault_resume_transfers"));
    expected = admitted(0, kMiB);
    EXPECT_EQ(expected.chunk_count, 1);
    ASSERT_TRUE(store->save_vault_resume_transfer(expected));
    take_custody(kTokenB);
    ASSERT_TRUE(store->save_vault_upload_checkpoint(expected, queue, snapshot(0, kChunk),
                                                    DesktopVaultUploadCheckpointField::upload_prepare_token, kTokenB,
                                                    kAllow, &receipt, &error))
        << error.toStdString();
    EXPECT_EQ(receipt.chunk_count, 1);

    // Once the upload has progress the geometry is no longer upgraded.
    RawDb(db_path()).exec(QStringLiteral("delete from vault_resume_transfers"));
    expected = admitted(5 * kMiB, kMiB);
    expected.bytes_done = kMiB;
    expected.chunks_done = 1;
    ASSERT_TRUE(store->save_vault_resume_transfer(expected));
    EXPECT_FALSE(
        store->save_vault_upload_progress(expected, queue, snapshot(5 * kMiB, kChunk), kAllow, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
}

TEST_F(UploadCheckpointTest, ProgressMergesWithTheRowAndGuardsItsValues) {
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    // Without a prepare token the row does not become prepared through progress.
    auto n = snapshot();
    n.bytes_done = kChunk;
    n.chunks_done = 1;
    ASSERT_TRUE(store->save_vault_upload_progress(expected, queue, n, kAllow, &receipt, &error)) << error.toStdString();
    EXPECT_FALSE(receipt.prepared);
    EXPECT_EQ(receipt.bytes_done, kChunk);
    EXPECT_EQ(row(QStringLiteral("prepared, bytes_done, chunks_done, object_id")),
              QStringList{QStringLiteral("0|33554432|1|obj-1")});

    take_custody(kTokenA);
    ASSERT_TRUE(publish_token(kTokenA, &error)) << error.toStdString();
    n.bytes_done = 2 * kChunk;
    n.chunks_done = 2;
    ASSERT_TRUE(store->save_vault_upload_progress(expected, queue, n, kAllow, &receipt, &error)) << error.toStdString();
    EXPECT_TRUE(receipt.prepared);
    EXPECT_EQ(receipt.chunks_done, 2);

    struct Case {
        const char* name;
        std::function<void(DesktopVaultResumeRecord&)> change;
    };
    const std::vector<Case> refused = {
        {"bytes beyond the total", [](auto& p) { p.bytes_done = kSize + 1; }},
        {"chunks beyond the count", [](auto& p) { p.chunks_done = 5; }},
        {"negative bytes", [](auto& p) { p.bytes_done = -1; }},
        {"negative chunk size", [](auto& p) { p.chunk_size = -1; }},
        {"1 MiB chunks against a 32 MiB row", [](auto& p) { p.chunk_size = kMiB; }},
        {"other chunk count", [](auto& p) { p.chunk_count = 3; }},
        {"other transfer", [](auto& p) { p.transfer_id = QStringLiteral("t2"); }},
        {"download", [](auto& p) { p.direction = VaultTransferDirection::download; }},
        {"other object", [](auto& p) { p.object_id = QStringLiteral("obj-2"); }},
        {"other modification time", [](auto& p) { p.file_last_modified_ms = kModified + 1; }},
        {"other size", [](auto& p) { p.file_size = kSize - 1; }},
        {"other source", [](auto& p) { p.source_identity_json = identity_json(kSize, QStringLiteral("43")); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto p = expected;
        p.object_id = QStringLiteral("obj-1");
        p.bytes_done = kChunk;
        p.chunks_done = 1;
        c.change(p);
        EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, p, kAllow, &receipt, &error));
        EXPECT_EQ(error, QStringLiteral("Vault upload progress ownership or geometry changed."));
        EXPECT_TRUE(receipt.object_id.isEmpty());
        EXPECT_EQ(row(QStringLiteral("chunks_done")), QStringList{QStringLiteral("2")});
    }

    EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, n, {}, &receipt, &error));
    EXPECT_EQ(error, QStringLiteral("Vault progress commit authorization is unavailable."));
    n.chunks_done = 3;
    n.bytes_done = 3 * kChunk;
    EXPECT_FALSE(store->save_vault_upload_progress(
        expected, queue, n, [](const auto&) { return false; }, &receipt, &error));
    EXPECT_EQ(error, QStringLiteral("Vault progress authorization or commit failed."));
    EXPECT_EQ(row(QStringLiteral("chunks_done")), QStringList{QStringLiteral("2")});
}

TEST_F(UploadCheckpointTest, ProgressComputesAMissingChunkCountAndRefusesOneBeyond32Bits) {
    RawDb raw(db_path());
    raw.exec(QStringLiteral("update vault_resume_transfers set chunk_count = 0"));
    expected.chunk_count = 0;
    auto p = expected;
    p.chunk_count = 0;
    p.bytes_done = 1;
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    ASSERT_TRUE(store->save_vault_upload_progress(expected, queue, p, kAllow, &receipt, &error)) << error.toStdString();
    EXPECT_EQ(receipt.chunk_count, 4);

    // A 4 TiB source read in one-byte chunks would need more chunks than 32 bits hold.
    const std::int64_t huge = 4LL << 40;
    raw.exec(QStringLiteral("delete from vault_resume_transfers"));
    expected = admitted(huge, 1);
    expected.chunk_count = 0;
    expected.chunk_size = 0;
    ASSERT_TRUE(store->save_vault_resume_transfer(expected));
    p = expected;
    p.chunk_size = 1;
    EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, p, kAllow, &receipt, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload progress ownership or geometry changed."));
}

TEST_F(UploadCheckpointTest, EligibilityCommitsWithoutAnAuthoriser) {
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    ASSERT_TRUE(store->save_vault_upload_resume_eligibility(expected, queue, false, true, QStringLiteral("stopped"),
                                                            &receipt, &error))
        << error.toStdString();
    EXPECT_FALSE(receipt.resume_eligible);
    EXPECT_TRUE(receipt.auto_resume);
    EXPECT_EQ(receipt.last_error, QStringLiteral("stopped"));
    EXPECT_EQ(row(QStringLiteral("resume_eligible, auto_resume, last_error")),
              QStringList{QStringLiteral("0|1|stopped")});
    auto stored = queue;
    stored.state = DesktopTransferQueueState::retrying;
    ASSERT_TRUE(store->save_transfer_queue_record(stored));
    EXPECT_FALSE(
        store->save_vault_upload_resume_eligibility(expected, queue, true, false, QString(), &receipt, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint ownership changed."));
}

TEST_F(UploadCheckpointTest, OnlyTheOwningThreadCheckpointsAndAMoveRebuildsTheStatements) {
    take_custody(kTokenA);
    QString error;
    ASSERT_TRUE(publish_token(kTokenA, &error)) << error.toStdString(); // statements prepared on this thread

    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    // Runs `work` on the worker thread and waits for it.
    const auto on_worker = [&context](const std::function<void()>& work) {
        std::promise<void> done;
        QMetaObject::invokeMethod(
            &context,
            [&] {
                work();
                done.set_value();
            },
            Qt::QueuedConnection);
        done.get_future().wait();
    };

    auto n = snapshot();
    n.bytes_done = kChunk;
    n.chunks_done = 1;
    QString foreign_error;
    on_worker(
        [&] { EXPECT_FALSE(store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &foreign_error)); });
    EXPECT_EQ(foreign_error, QStringLiteral("Vault checkpoints require their database's owning thread."));
    EXPECT_EQ(row(QStringLiteral("chunks_done")), QStringList{QStringLiteral("0")});

    ASSERT_TRUE(store->move_to_thread(&worker, &error)) << error.toStdString();
    EXPECT_FALSE(store->vault_upload_checkpoint_receipt(expected, queue, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault checkpoints require their database's owning thread."));
    bool saved = false;
    QString worker_error;
    on_worker([&] {
        saved = store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &worker_error);
        store->move_to_thread(QCoreApplication::instance()->thread(), &worker_error);
    });
    EXPECT_TRUE(saved) << worker_error.toStdString();
    EXPECT_EQ(row(QStringLiteral("chunks_done")), QStringList{QStringLiteral("1")});
    n.chunks_done = 2;
    n.bytes_done = 2 * kChunk;
    EXPECT_TRUE(store->save_vault_upload_progress(expected, queue, n, kAllow, nullptr, &error)) << error.toStdString();
    on_worker([&] { context.moveToThread(QCoreApplication::instance()->thread()); });
    worker.quit();
    worker.wait();
}

} // namespace
} // namespace zorvan::desktop::test
