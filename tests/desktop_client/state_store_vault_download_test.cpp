#include "state_store_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>

// Block-level Vault download checkpoints on a real database file, including a writer that is killed
// in the middle of its transaction.

namespace zorvan::desktop::test {
namespace {

using StateStoreVaultDownloadTest = StateStoreTest;

DesktopVaultDownloadResumeCheckpoint descriptor(std::int32_t block_count, std::int64_t plain_size = 1000) {
    DesktopVaultDownloadResumeCheckpoint c;
    c.transfer_id = QStringLiteral("dl-1");
    c.descriptor_json = QStringLiteral("{\"d\":1}");
    c.vault_id = QStringLiteral("vault-1");
    c.object_id = QStringLiteral("object-1");
    c.object_version = 2;
    c.plain_byte_size = plain_size;
    c.block_size_bytes = 4096;
    c.block_count = block_count;
    c.layout_digest_b64 = QStringLiteral("bGF5b3V0");
    c.destination_root = QStringLiteral("/home/u/out");
    c.output_path = QStringLiteral("/home/u/out/a.bin");
    c.partial_path = QStringLiteral("/home/u/out/.a.bin.partial");
    c.output_commit_policy = true;
    return c;
}

QByteArray tag_for(int block) {
    QByteArray tag(16, '\0');
    for (int i = 0; i < 16; ++i) tag[i] = static_cast<char>((block * 31 + i) & 0xff);
    return tag;
}

const QString kIdentity = QStringLiteral("{\"partial\":1}");

TEST_F(StateStoreVaultDownloadTest, BeginResumesTheSameDescriptorAndRestartsAChangedOne) {
    auto store = open_store();
    bool resumed = true;
    QString error;
    const auto fresh = store->begin_vault_download_resume_checkpoint(descriptor(3), &resumed, &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_FALSE(resumed);
    EXPECT_EQ(fresh->completed_block_count, 0);
    EXPECT_TRUE(fresh->partial_identity_json.isEmpty());
    EXPECT_GT(fresh->updated_at, 0);
    ASSERT_TRUE(store->checkpoint_vault_download_block(QStringLiteral(" dl-1 "), 1, kIdentity, 1000, 1, tag_for(1), &error))
        << error.toStdString();

    // After a restart (a new store object) the same descriptor resumes with its progress.
    store.reset();
    store = open_store();
    const auto again = store->begin_vault_download_resume_checkpoint(descriptor(3), &resumed, &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(again->completed_block_count, 1);
    EXPECT_EQ(again->partial_identity_json, kIdentity);
    ASSERT_EQ(again->segments.size(), 1u);
    EXPECT_EQ(again->segments[0].authentication_tags.mid(16, 16), tag_for(1));

    struct Case {
        const char* name;
        std::function<void(DesktopVaultDownloadResumeCheckpoint&)> change;
    };
    const std::vector<Case> cases = {
        {"descriptor json", [](auto& c) { c.descriptor_json = QStringLiteral("{\"d\":2}"); }},
        {"vault", [](auto& c) { c.vault_id = QStringLiteral("vault-2"); }},
        {"object", [](auto& c) { c.object_id = QStringLiteral("object-2"); }},
        {"object version", [](auto& c) { c.object_version = 3; }},
        {"plain size", [](auto& c) { c.plain_byte_size = 1001; }},
        {"block size", [](auto& c) { c.block_size_bytes = 8192; }},
        {"block count", [](auto& c) { c.block_count = 4; }},
        {"layout digest", [](auto& c) { c.layout_digest_b64 = QStringLiteral("other"); }},
        {"destination root", [](auto& c) { c.destination_root = QStringLiteral("/home/u/other"); }},
        {"output path", [](auto& c) { c.output_path = QStringLiteral("/home/u/out/b.bin"); }},
        {"partial path", [](auto& c) { c.partial_path = QStringLiteral("/home/u/out/.b.partial"); }},
        {"commit policy", [](auto& c) { c.output_commit_policy = false; }},
    };
    RawDb raw(db_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = descriptor(3);
        ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(base, &resumed));
        if (store->vault_download_resume_checkpoint(base.transfer_id)->completed_block_count == 0) {
            ASSERT_TRUE(store->checkpoint_vault_download_block(base.transfer_id, 0, kIdentity, 1000, 1, tag_for(0)));
        }
        auto changed = base;
        c.change(changed);
        const auto restarted = store->begin_vault_download_resume_checkpoint(changed, &resumed, &error);
        ASSERT_TRUE(restarted) << error.toStdString();
        EXPECT_FALSE(resumed);
        EXPECT_EQ(restarted->completed_block_count, 0);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_segments")).toInt(), 0);
        ASSERT_TRUE(store->clear_vault_download_resume_checkpoint(base.transfer_id));
    }
}

TEST_F(StateStoreVaultDownloadTest, AnInvalidStoredCheckpointForTheSameDescriptorIsClearedAndRestarted) {
    auto store = open_store();
    ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(descriptor(3), nullptr));
    ASSERT_TRUE(store->checkpoint_vault_download_block(QStringLiteral("dl-1"), 0, kIdentity, 1000, 1, tag_for(0)));
    RawDb raw(db_path());
    // The count claims two blocks, the bitmap holds one.
    raw.exec(QStringLiteral("update vault_download_resume_checkpoints set completed_block_count = 2"));
    QString error;
    EXPECT_FALSE(store->vault_download_resume_checkpoint(QStringLiteral("dl-1"), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume bitmap does not match its checkpoint"));

    bool resumed = true;
    const auto fresh = store->begin_vault_download_resume_checkpoint(descriptor(3), &resumed, &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(raw.rows(QStringLiteral("select completed_block_count, partial_size, commit_phase from "
                                      "vault_download_resume_checkpoints")),
              QStringList{QStringLiteral("0|0|0")});
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_segments")).toInt(), 0);
}

TEST_F(StateStoreVaultDownloadTest, IncompleteDescriptorsAreRefused) {
    auto store = open_store();
    struct Case {
        const char* name;
        std::function<void(DesktopVaultDownloadResumeCheckpoint&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"empty descriptor json is accepted", [](auto& c) { c.descriptor_json.clear(); }, true},
        {"blank transfer id", [](auto& c) { c.transfer_id = QStringLiteral(" "); }, false},
        {"blank vault", [](auto& c) { c.vault_id = QStringLiteral(" "); }, false},
        {"blank object", [](auto& c) { c.object_id.clear(); }, false},
        {"blank digest", [](auto& c) { c.layout_digest_b64.clear(); }, false},
        {"blank output", [](auto& c) { c.output_path = QStringLiteral("\t"); }, false},
        {"blank partial", [](auto& c) { c.partial_path.clear(); }, false},
        {"object version 0", [](auto& c) { c.object_version = 0; }, false},
        {"negative size", [](auto& c) { c.plain_byte_size = -1; }, false},
        {"block size 0", [](auto& c) { c.block_size_bytes = 0; }, false},
        {"no blocks", [](auto& c) { c.block_count = 0; }, false},
        {"policy 1 without a root", [](auto& c) { c.destination_root = QStringLiteral(" "); }, false},
        {"policy 0 without a root", [](auto& c) { c.output_commit_policy = false; c.destination_root.clear(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = descriptor(3);
        c.change(d);
        QString error;
        EXPECT_EQ(store->begin_vault_download_resume_checkpoint(d, nullptr, &error).has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
        }
    }
}

TEST_F(StateStoreVaultDownloadTest, BitsAndTagsFollowTheSegmentLayout) {
    auto store = open_store();
    auto d = descriptor(5000);
    ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(d, nullptr));
    QString error;
    ASSERT_TRUE(store->checkpoint_vault_download_block(d.transfer_id, 4097, kIdentity, 1000, 1, tag_for(4097), &error))
        << error.toStdString();
    ASSERT_TRUE(store->checkpoint_vault_download_block(d.transfer_id, 9, kIdentity, 1000, 2, tag_for(9), &error))
        << error.toStdString();

    RawDb raw(db_path());
    QSqlQuery q(raw.db());
    ASSERT_TRUE(q.exec(QStringLiteral("select segment_index, completed_bits, authentication_tags from "
                                      "vault_download_resume_segments order by segment_index")));
    ASSERT_TRUE(q.next());
    QByteArray bits0 = q.value(1).toByteArray();
    QByteArray tags0 = q.value(2).toByteArray();
    ASSERT_EQ(bits0.size(), 512);
    ASSERT_EQ(tags0.size(), 65536);
    // Block 9: byte 1, bit value 2; tag at 144..159.
    EXPECT_EQ(static_cast<unsigned char>(bits0[1]), 2);
    EXPECT_EQ(bits0.count('\0'), 511);
    EXPECT_EQ(tags0.mid(144, 16), tag_for(9));
    QByteArray other_tags = tags0;
    other_tags.replace(144, 16, QByteArray(16, '\0'));
    EXPECT_EQ(other_tags, QByteArray(65536, '\0'));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    const QByteArray bits1 = q.value(1).toByteArray();
    const QByteArray tags1 = q.value(2).toByteArray();
    EXPECT_EQ(static_cast<unsigned char>(bits1[0]), 2);
    EXPECT_EQ(tags1.mid(16, 16), tag_for(4097));
    EXPECT_EQ(tags1.left(16), QByteArray(16, '\0'));
    EXPECT_FALSE(q.next());

    const auto read = store->vault_download_resume_checkpoint(d.transfer_id, &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->completed_block_count, 2);
    ASSERT_EQ(read->segments.size(), 2u);
    EXPECT_EQ(read->segments[0].segment_index, 0);
    EXPECT_EQ(read->segments[1].segment_index, 1);
}

TEST_F(StateStoreVaultDownloadTest, StoredSegmentsThatBreakTheLayoutReadAsInvalid) {
    auto store = open_store();
    RawDb raw(db_path());
    struct Case {
        const char* name;
        int block_count;
        const char* segment_values; // appended after transfer_id in the insert
        int completed;
    };
    const std::vector<Case> cases = {
        {"bitmap of 511 bytes", 10, "0, zeroblob(511), x''", 0},
        {"bitmap of 513 bytes", 10, "0, zeroblob(513), x''", 0},
        {"negative index", 10, "-1, zeroblob(512), x''", 0},
        {"index beyond the last block", 4096, "1, zeroblob(512), x''", 0},
        {"tags of 16 bytes", 10, "0, zeroblob(512), zeroblob(16)", 0},
        {"bit after the last block", 10, "0, x'0004' || zeroblob(510), x''", 1},
        {"bit in segment 1 of 4097 blocks at position 1", 4097, "1, x'02' || zeroblob(511), x''", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw.exec(QStringLiteral("delete from vault_download_resume_checkpoints"));
        raw.exec(QStringLiteral("delete from vault_download_resume_segments"));
        raw.exec(QStringLiteral("insert into vault_download_resume_checkpoints(transfer_id, descriptor_json, vault_id, "
                                "object_id, object_version, plain_byte_size, block_size_bytes, block_count, "
                                "layout_digest_b64, output_path, partial_path, partial_identity_json, partial_size, "
                                "completed_block_count, updated_at) values('dl', 'd', 'v', 'o', 1, 100, 1, %1, 'l', "
                                "'out', 'part', 'id', 100, %2, 1)")
                     .arg(c.block_count)
                     .arg(c.completed));
        raw.exec(QStringLiteral("insert into vault_download_resume_segments(transfer_id, segment_index, completed_bits, "
                                "authentication_tags) values('dl', %1)")
                     .arg(QString::fromLatin1(c.segment_values)));
        QString error;
        EXPECT_FALSE(store->vault_download_resume_checkpoint(QStringLiteral("dl"), &error));
        EXPECT_EQ(error, QStringLiteral("Vault download resume bitmap is invalid"));
    }

    // Position 0 of segment 1 is the last block of 4097: valid.
    raw.exec(QStringLiteral("update vault_download_resume_segments set completed_bits = x'01' || zeroblob(511)"));
    QString error;
    EXPECT_TRUE(store->vault_download_resume_checkpoint(QStringLiteral("dl"), &error)) << error.toStdString();

    // Empty tags read as valid, but take no further blocks.
    raw.exec(QStringLiteral("update vault_download_resume_checkpoints set block_count = 5000, completed_block_count = 1"));
    EXPECT_TRUE(store->vault_download_resume_checkpoint(QStringLiteral("dl"), &error)) << error.toStdString();
    EXPECT_FALSE(store->checkpoint_vault_download_block(QStringLiteral("dl"), 4100, QStringLiteral("id"), 100, 2,
                                                        tag_for(1), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume bitmap is invalid"));

    // Phase and policy outside 0 and 1.
    raw.exec(QStringLiteral("update vault_download_resume_checkpoints set commit_phase = 2"));
    EXPECT_FALSE(store->vault_download_resume_checkpoint(QStringLiteral("dl"), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint has an invalid state"));
    EXPECT_FALSE(store->vault_download_resume_checkpoint(QStringLiteral(" "), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download transfer ID is required"));
    EXPECT_FALSE(store->vault_download_resume_checkpoint(QStringLiteral("none"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreVaultDownloadTest, BlockCheckpointRefusals) {
    auto store = open_store();
    ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(descriptor(3), nullptr));
    ASSERT_TRUE(store->checkpoint_vault_download_block(QStringLiteral("dl-1"), 0, kIdentity, 1000, 1, tag_for(0)));
    struct Case {
        const char* name;
        const char* transfer_id;
        int block;
        QString identity;
        std::int64_t size;
        int count;
        QByteArray tag;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"blank identity", "dl-1", 1, QStringLiteral(" "), 1000, 2, tag_for(1),
         "Vault download resume block checkpoint is invalid"},
        {"negative block", "dl-1", -1, kIdentity, 1000, 2, tag_for(1), "Vault download resume block checkpoint is invalid"},
        {"count 0", "dl-1", 1, kIdentity, 1000, 0, tag_for(1), "Vault download resume block checkpoint is invalid"},
        {"tag of 15 bytes", "dl-1", 1, kIdentity, 1000, 2, tag_for(1).left(15),
         "Vault download resume block checkpoint is invalid"},
        {"no checkpoint", "other", 1, kIdentity, 1000, 1, tag_for(1), "Vault download resume checkpoint is missing"},
        {"block beyond the count", "dl-1", 3, kIdentity, 1000, 2, tag_for(3),
         "Vault download resume block checkpoint is inconsistent"},
        {"count not one more", "dl-1", 1, kIdentity, 1000, 3, tag_for(1),
         "Vault download resume block checkpoint is inconsistent"},
        {"partial size short", "dl-1", 1, kIdentity, 999, 2, tag_for(1),
         "Vault download resume block checkpoint is inconsistent"},
        {"same block twice", "dl-1", 0, kIdentity, 1000, 2, tag_for(0), "Vault download block was already checkpointed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(store->checkpoint_vault_download_block(QString::fromLatin1(c.transfer_id), c.block, c.identity,
                                                            c.size, c.count, c.tag, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_EQ(store->vault_download_resume_checkpoint(QStringLiteral("dl-1"))->completed_block_count, 1);
    }
}

TEST_F(StateStoreVaultDownloadTest, CommitNeedsEveryBlockAndHappensOnce) {
    auto store = open_store();
    auto d = descriptor(2);
    ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(d, nullptr));
    QString error;
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, QStringLiteral(" "), 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download commit checkpoint is invalid"));
    ASSERT_TRUE(store->checkpoint_vault_download_block(d.transfer_id, 1, kIdentity, 1000, 1, tag_for(1)));
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
    ASSERT_TRUE(store->checkpoint_vault_download_block(d.transfer_id, 0, kIdentity, 1000, 2, tag_for(0)));
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, QStringLiteral("{\"other\":1}"), 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));

    // A bitmap that lost a bit while the count says complete.
    RawDb raw(db_path());
    raw.exec(QStringLiteral("update vault_download_resume_segments set completed_bits = x'02' || zeroblob(511)"));
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume bitmap is incomplete"));
    raw.exec(QStringLiteral("update vault_download_resume_segments set completed_bits = x'03' || zeroblob(511)"));

    ASSERT_TRUE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 1000, &error)) << error.toStdString();
    EXPECT_TRUE(store->vault_download_resume_checkpoint(d.transfer_id)->commit_phase);
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint was not writable"));
    EXPECT_FALSE(store->checkpoint_vault_download_block(d.transfer_id, 0, kIdentity, 1000, 3, tag_for(0), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume block checkpoint is inconsistent"));
    bool resumed = false;
    const auto again = store->begin_vault_download_resume_checkpoint(d, &resumed);
    ASSERT_TRUE(again);
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(again->commit_phase);

    // A ready-to-commit row that is not complete does not read.
    raw.exec(QStringLiteral("update vault_download_resume_checkpoints set partial_size = 999, plain_byte_size = 999"));
    raw.exec(QStringLiteral("update vault_download_resume_checkpoints set partial_size = 998"));
    EXPECT_FALSE(store->vault_download_resume_checkpoint(d.transfer_id, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is invalid"));

    ASSERT_TRUE(store->clear_vault_download_resume_checkpoint(QStringLiteral(" dl-1 ")));
    ASSERT_TRUE(store->clear_vault_download_resume_checkpoint(QString()));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_checkpoints")).toInt(), 0);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_segments")).toInt(), 0);
}

TEST_F(StateStoreVaultDownloadTest, AnEmptyFileNeedsItsOneBlockBeforeTheCommit) {
    auto store = open_store();
    auto d = descriptor(1, 0);
    ASSERT_TRUE(store->begin_vault_download_resume_checkpoint(d, nullptr));
    QString error;
    EXPECT_FALSE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 0, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
    ASSERT_TRUE(store->checkpoint_vault_download_block(d.transfer_id, 0, kIdentity, 0, 1, tag_for(0), &error));
    EXPECT_TRUE(store->commit_vault_download_checkpoint(d.transfer_id, kIdentity, 0, &error)) << error.toStdString();
}

// Child side of the killed-writer test: checkpoints blocks one by one and reports each commit.
const char* const kWriterPath = "ZV_VAULT_DOWNLOAD_WRITER_PATH";
constexpr int kWriterBlocks = 20000;

TEST(StateStoreVaultDownloadWriterProcess, Run) {
    const QString path = qEnvironmentVariable(kWriterPath);
    if (path.isEmpty()) GTEST_SKIP() << "runs only as a child of the killed-writer test";
    SqliteDesktopStateStore store(path);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    ASSERT_TRUE(store.begin_vault_download_resume_checkpoint(descriptor(kWriterBlocks), nullptr, &error));
    for (int block = 0; block < kWriterBlocks; ++block) {
        ASSERT_TRUE(store.checkpoint_vault_download_block(QStringLiteral("dl-1"), block, kIdentity, 1000, block + 1,
                                                          tag_for(block), &error))
            << error.toStdString();
        std::printf("done %d\n", block + 1);
        std::fflush(stdout);
    }
}

TEST_F(StateStoreVaultDownloadTest, AWriterKilledInsideItsTransactionLeavesTheOldOrTheNewCheckpoint) {
    { auto created = open_store(); }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kWriterPath), db_path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=StateStoreVaultDownloadWriterProcess.Run")});
    ASSERT_TRUE(child.waitForStarted(10000));

    // Let it commit a few hundred blocks, then kill it without warning.
    int reported = 0;
    QElapsedTimer timer;
    timer.start();
    while (reported < 300 && timer.elapsed() < 60000) {
        child.waitForReadyRead(100);
        while (child.canReadLine()) {
            const QString line = QString::fromUtf8(child.readLine()).trimmed();
            if (line.startsWith(QLatin1String("done "))) reported = line.mid(5).toInt();
        }
    }
    ASSERT_GE(reported, 300);
    child.kill();
    ASSERT_TRUE(child.waitForFinished(10000));
    while (child.canReadLine()) {
        const QString line = QString::fromUtf8(child.readLine()).trimmed();
        if (line.startsWith(QLatin1String("done "))) reported = line.mid(5).toInt();
    }

    auto store = open_store();
    QString error;
    const auto read = store->vault_download_resume_checkpoint(QStringLiteral("dl-1"), &error);
    ASSERT_TRUE(read) << error.toStdString();
    // Every reported commit is there; the block in flight either fully is or fully is not.
    EXPECT_GE(read->completed_block_count, reported);
    EXPECT_LE(read->completed_block_count, reported + 1);
    int checked = 0;
    for (const auto& segment : read->segments) {
        for (int position = 0; position < 4096; ++position) {
            const int block = segment.segment_index * 4096 + position;
            const bool set = (static_cast<unsigned char>(segment.completed_bits[position / 8]) >> (position % 8)) & 1U;
            EXPECT_EQ(set, block < read->completed_block_count) << block;
            if (set) {
                EXPECT_EQ(segment.authentication_tags.mid(position * 16, 16), tag_for(block)) << block;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, read->completed_block_count);
    // And the next writer goes on from there.
    EXPECT_TRUE(store->checkpoint_vault_download_block(QStringLiteral("dl-1"), read->completed_block_count, kIdentity,
                                                       1000, read->completed_block_count + 1,
                                                       tag_for(read->completed_block_count), &error))
        << error.toStdString();
}

} // namespace
} // namespace zorvan::desktop::test
