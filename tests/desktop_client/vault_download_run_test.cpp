#include "desktop_client/state/desktop_state_store.h"
#include "desktop_client/vault/vault_download_file.h"
#include "desktop_client/vault/vault_download_run.h"
#include "desktop_client/vault/vault_transfer_worker.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "support/test_support.h"
#include "vault_transfer_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>
#include <utime.h>

namespace zorvan::desktop::vault {
namespace {

using test_support::Fault;
using test_support::ServiceState;
using test_support::TestService;
using test_support::VaultObjectStoreFault;
using transfer_test::kBlock;

constexpr int kChildWaitMs = 120000;

QString object_id_of(int n) { return QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c33%1").arg(n, 2, 10, QLatin1Char('0')); }

class VaultDownloadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        downloads_ = QDir(folder_.path()).filePath("downloads");
        ASSERT_TRUE(QDir().mkpath(downloads_));
        store_ = std::make_unique<SqliteDesktopStateStore>(QDir(folder_.path()).filePath("state.db"));
        QString error;
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();
        resources_ = transfer_test::make_governor(4ull * 1024 * 1024 * 1024);
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    transfer_test::SeededFile seed(int n, const QString& name, std::int64_t size) {
        transfer_test::SeededFile file;
        service_.with_state([&](ServiceState& state) {
            file = transfer_test::seed_vault_file(state, object_id_of(n), name, transfer_test::plaintext_of(size));
        });
        return file;
    }

    VaultDownloadRequest request_for(const transfer_test::SeededFile& file, const QString& output,
                                     const QString& transfer_id, bool resumable = true) {
        VaultDownloadRequest request = transfer_test::download_request_for(file, service_.base_url(), output);
        request.transfer_id = transfer_id;
        request.resources = resources_;
        request.destination_root = downloads_;
        if (resumable) transfer_test::wire_checkpoints(request, *store_);
        return request;
    }

    int gets_of(const transfer_test::SeededFile& file, int block) const {
        return static_cast<int>(service_.requests_to(transfer_test::store_path_of(file.store_keys[block])).size());
    }
    int object_store_gets() const {
        int count = 0;
        for (const auto& request : service_.requests()) count += request.path.startsWith("/object-store/") ? 1 : 0;
        return count;
    }
    std::optional<DesktopVaultDownloadResumeCheckpoint> checkpoint(const QString& transfer_id) {
        return store_->vault_download_resume_checkpoint(transfer_id);
    }
    QStringList partial_files() const {
        return QDir(downloads_).entryList({"*.part"}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir folder_;
    std::optional<test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
    QString downloads_;
    std::unique_ptr<SqliteDesktopStateStore> store_;
    std::shared_ptr<native::TransferResources> resources_;
};

TEST_F(VaultDownloadRunTest, DownloadsEqualTheSourceInAnOwnerOnlyPartialFile) {
    struct Case {
        const char* name;
        std::int64_t size;
    };
    const std::vector<Case> cases = {{"empty file", 0}, {"one byte", 1}, {"three blocks", 2 * kBlock + 5}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const transfer_test::SeededFile file = seed(n, QStringLiteral("file-%1.bin").arg(n), c.size);
        const QString output = QDir(downloads_).filePath(file.name);
        const QString transfer_id = QStringLiteral("t-%1").arg(n);
        const QString partial = QDir(downloads_).filePath(QStringLiteral(".%1.%2.part").arg(file.name, transfer_id));
        VaultTransferWorker worker(request_for(file, output, transfer_id));
        QList<VaultTransferSnapshot> seen;
        std::optional<mode_t> partial_mode;
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
            seen.append(s);
            struct stat st {};
            if (!partial_mode && ::stat(QFile::encodeName(partial).constData(), &st) == 0) {
                partial_mode = st.st_mode & 0777;
            }
        });
        int finished = 0;
        QObject::connect(&worker, &VaultTransferWorker::finished, &worker, [&] { ++finished; });
        worker.start();
        ASSERT_FALSE(seen.isEmpty());
        const VaultTransferSnapshot& last = seen.last();
        ASSERT_EQ(last.state, VaultTransferState::completed) << last.safe_error_message.toStdString();
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(last.bytes_done, c.size);
        EXPECT_EQ(last.bytes_total, c.size);
        EXPECT_EQ(last.chunks_done, file.store_keys.size());
        EXPECT_EQ(last.local_path, output);
        EXPECT_EQ(test_support::read_file(output).value_or("missing"), file.plaintext);
        ASSERT_TRUE(partial_mode.has_value());
        EXPECT_EQ(*partial_mode, 0600u);
        EXPECT_FALSE(QFile::exists(partial));
        const auto stored = checkpoint(transfer_id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(stored->commit_phase) << "the finished file was recorded before the move";
        EXPECT_EQ(stored->completed_block_count, file.store_keys.size());
        bool saw_finalizing = false;
        for (const VaultTransferSnapshot& s : seen) saw_finalizing |= s.state == VaultTransferState::finalizing;
        EXPECT_TRUE(saw_finalizing);
    }
}

TEST_F(VaultDownloadRunTest, RefusalsLeaveNoFileAtTheOutputPath) {
    struct Case {
        const char* name;
        std::function<void(ServiceState&, const transfer_test::SeededFile&)> change;
        const char* error;
        bool fetches_blocks;
    };
    const std::vector<Case> cases = {
        {"a flipped byte in a stored block",
         [](ServiceState& state, const transfer_test::SeededFile&) {
             VaultObjectStoreFault flip;
             flip.wrong_bytes = 1;
             state.vault.object_store_faults.insert("part-0", flip);
         },
         "AES-GCM authentication failed", true},
        {"one size changed in a self-consistent layout",
         [](ServiceState& state, const transfer_test::SeededFile& file) {
             for (auto& object : state.vault.find(transfer_test::kVaultId)->objects) {
                 if (object.object_id == file.object_id) object.plain_byte_size += 1;
             }
             state.vault.object_store[file.store_keys[0]].append('x');
         },
         "Vault V1 manifest authentication failed.", false},
        {"a block size other than 32 MiB",
         [](ServiceState& state, const transfer_test::SeededFile& file) {
             for (auto& object : state.vault.find(transfer_test::kVaultId)->objects) {
                 if (object.object_id == file.object_id) object.block_size_bytes = 1048576;
             }
         },
         "Vault download metadata is incomplete or unavailable.", false},
    };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const transfer_test::SeededFile file = seed(n, QStringLiteral("r-%1.bin").arg(n), 1000);
        service_.with_state([&](ServiceState& state) { c.change(state, file); });
        const QString output = QDir(downloads_).filePath(file.name);
        const QString transfer_id = QStringLiteral("r-%1").arg(n);
        const int gets_before = object_store_gets();
        VaultTransferWorker worker(request_for(file, output, transfer_id));
        worker.start();
        EXPECT_EQ(worker.snapshot().state, VaultTransferState::failed);
        EXPECT_EQ(worker.snapshot().safe_error_message.toStdString(), c.error);
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(",").toStdString();
        EXPECT_FALSE(checkpoint(transfer_id).has_value()) << "not transient: the checkpoint is discarded";
        EXPECT_EQ(object_store_gets() > gets_before, c.fetches_blocks);
        service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });
    }
}

TEST_F(VaultDownloadRunTest, ANoReplaceCommitOntoARecreatedPathFailsWithResumeOff) {
    const transfer_test::SeededFile file = seed(40, "taken.bin", 300);
    const QString output = QDir(downloads_).filePath(file.name);
    VaultDownloadRequest request = request_for(file, output, "t-taken");
    request.require_output_path_absent = true;
    VaultTransferWorker worker(std::move(request));
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
        if (s.state == VaultTransferState::finalizing) test_support::write_file(output, "someone else's");
    });
    worker.start();
    const VaultTransferSnapshot& s = worker.snapshot();
    EXPECT_EQ(s.state, VaultTransferState::failed);
    EXPECT_EQ(s.safe_error_message, "The Vault download target was recreated before the Vault file could be saved.");
    EXPECT_EQ(s.failure_reason, VaultTransferFailureReason::download_output_changed);
    EXPECT_FALSE(s.resume_eligible || s.can_resume || s.auto_resume);
    EXPECT_EQ(test_support::read_file(output).value_or(""), "someone else's");
    EXPECT_TRUE(partial_files().isEmpty());
}

TEST_F(VaultDownloadRunTest, PauseKeepsPartialAndCheckpointAndATouchedPartialStartsOver) {
    const transfer_test::SeededFile file = seed(50, "two.bin", kBlock + 7);
    const QString output = QDir(downloads_).filePath(file.name);
    VaultTransferWorker first(request_for(file, output, "t-pause"));
    QObject::connect(&first, &VaultTransferWorker::snapshotChanged, &first, [&](const VaultTransferSnapshot& s) {
        if (s.chunks_done == 1) first.pause();
    });
    first.start();
    ASSERT_EQ(first.snapshot().state, VaultTransferState::paused) << first.snapshot().safe_error_message.toStdString();
    EXPECT_FALSE(QFile::exists(output));
    ASSERT_EQ(partial_files().size(), 1);
    const auto kept = checkpoint("t-pause");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->completed_block_count, 1);

    // A resume with the partial touched after its checkpoint fetches every block again.
    const QString partial = QDir(downloads_).filePath(partial_files().first());
    struct utimbuf times {};
    times.actime = times.modtime = 1000000;
    ASSERT_EQ(::utime(QFile::encodeName(partial).constData(), &times), 0);
    const int block0 = gets_of(file, 0);
    const int block1 = gets_of(file, 1);
    VaultTransferWorker second(request_for(file, output, "t-pause"));
    second.start();
    ASSERT_EQ(second.snapshot().state, VaultTransferState::completed) << second.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(gets_of(file, 0) - block0, 1) << "the touched partial was not trusted";
    EXPECT_EQ(gets_of(file, 1) - block1, 1);
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
}

TEST_F(VaultDownloadRunTest, CancelRemovesPartialAndCheckpointAlsoIntoAFolder) {
    const transfer_test::SeededFile file = seed(60, "into-folder.bin", kBlock + 3);
    // The output path is the folder: the file is saved into it under its own name.
    VaultTransferWorker worker(request_for(file, downloads_, "t-cancel"));
    bool saw_partial = false;
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
        if (s.chunks_done == 1 && !worker.cancel_requested()) {
            saw_partial = !partial_files().isEmpty();
            worker.cancel();
        }
    });
    worker.start();
    EXPECT_EQ(worker.snapshot().state, VaultTransferState::cancelled);
    EXPECT_TRUE(saw_partial);
    EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(",").toStdString();
    EXPECT_FALSE(checkpoint("t-cancel").has_value());
    EXPECT_FALSE(QFile::exists(QDir(downloads_).filePath(file.name)));

    VaultTransferWorker again(request_for(file, downloads_, "t-folder"));
    again.start();
    ASSERT_EQ(again.snapshot().state, VaultTransferState::completed) << again.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(again.snapshot().local_path, QDir(downloads_).filePath(file.name));
    EXPECT_EQ(test_support::read_file(QDir(downloads_).filePath(file.name)).value_or(""), file.plaintext);
}

TEST_F(VaultDownloadRunTest, InAMemoryBoundedJobBlocksMoveOneAtATimeAndWaitingIsShown) {
    const transfer_test::SeededFile file = seed(70, "job.bin", 100);
    const QString output = QDir(downloads_).filePath(file.name);
    VaultDownloadRequest request = request_for(file, output, "t-job", false);
    request.resources = transfer_test::make_governor(1024 * 1024, true); // below one block's reservation
    VaultTransferWorker worker(std::move(request));
    bool waited = false;
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker, [&](const VaultTransferSnapshot& s) {
        if (s.waiting_for_transfer_memory) {
            waited = true;
            worker.pause();
        }
    });
    worker.start();
    EXPECT_TRUE(waited);
    EXPECT_EQ(worker.snapshot().state, VaultTransferState::paused);
    EXPECT_FALSE(worker.snapshot().waiting_for_transfer_memory);

    VaultDownloadRequest roomy = request_for(file, output, "t-job2", false);
    roomy.resources = transfer_test::make_governor(512ull * 1024 * 1024, true);
    VaultTransferWorker second(std::move(roomy));
    second.start();
    ASSERT_EQ(second.snapshot().state, VaultTransferState::completed) << second.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
}

TEST_F(VaultDownloadRunTest, ATransientBlockFailureKeepsThePartialAndItsCheckpointForTheNextAttempt) {
    const transfer_test::SeededFile file = seed(75, "transient.bin", 4000);
    const QString output = QDir(downloads_).filePath(file.name);
    service_.with_state([](ServiceState& state) {
        VaultObjectStoreFault unavailable;
        unavailable.server_error_status = 503;
        state.vault.object_store_faults.insert("part-0", unavailable);
    });
    VaultTransferWorker first(request_for(file, output, "t-transient"));
    first.start();
    EXPECT_EQ(first.snapshot().state, VaultTransferState::failed);
    EXPECT_TRUE(first.snapshot().safe_error_message.startsWith("GET failed 503: "))
        << first.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(first.partial_output_resumable(), 1);
    EXPECT_EQ(partial_files().size(), 1) << "a transient failure keeps the partial file";
    EXPECT_TRUE(checkpoint("t-transient").has_value());
    EXPECT_FALSE(QFile::exists(output));

    service_.with_state([](ServiceState& state) { state.vault.object_store_faults.clear(); });
    VaultTransferWorker second(request_for(file, output, "t-transient"));
    second.start();
    ASSERT_EQ(second.snapshot().state, VaultTransferState::completed) << second.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
    EXPECT_TRUE(partial_files().isEmpty());
}

TEST_F(VaultDownloadRunTest, InAMemoryBoundedJobOnlyOneBlockIsInFlightWhateverTheWorkerLimits) {
    const transfer_test::SeededFile file = seed(76, "serial.bin", 2 * kBlock + 1);
    const QString output = QDir(downloads_).filePath(file.name);
    VaultDownloadRequest request = request_for(file, output, "t-serial", false);
    request.parallelism.max_block_workers = 4;
    request.parallelism.max_blocks_per_transfer = 4;
    request.parallelism.parallel_min_file_size_bytes = 0;
    request.parallelism.parallel_buffer_budget_bytes = 1ll << 32;
    request.resources = transfer_test::make_governor(1024ull * 1024 * 1024, true);
    VaultTransferWorker worker(std::move(request));
    worker.start();
    ASSERT_EQ(worker.snapshot().state, VaultTransferState::completed) << worker.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(service_.max_in_flight(), 1);
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
}

// ---- Resume after the process died ----

class VaultDownloadChildTest : public VaultDownloadRunTest {
protected:
    QProcess* start_child(const transfer_test::SeededFile& file, const QString& output, const QString& transfer_id,
                          bool die_after_record_output) {
        auto* child = new QProcess();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SSL_CERT_FILE", certificates_->ca_certificate_path);
        if (die_after_record_output) env.insert("ZV_DIE_AFTER_RECORD_OUTPUT", "1");
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QJsonObject format{{"format_id", file.format.format_id},
                                 {"format_version", file.format.format_version},
                                 {"chunk_nonce_scheme", file.format.chunk_nonce_scheme},
                                 {"manifest_auth_algorithm", file.format.manifest_auth_algorithm},
                                 {"manifest_auth_tag_b64", file.format.manifest_auth_tag_b64}};
        child->start(QStringLiteral(ZV_VAULT_DOWNLOAD_PROGRAM),
                     {store_->path(), service_.base_url().toString(), file.object_id, output, transfer_id,
                      QString::fromUtf8(QJsonDocument(format).toJson(QJsonDocument::Compact))});
        children_.emplace_back(child);
        return child;
    }
    std::vector<std::unique_ptr<QProcess>> children_;
};

TEST_F(VaultDownloadChildTest, AKilledDownloadResumesWithOnlyTheMissingBlocks) {
    const transfer_test::SeededFile file = seed(80, "killed.bin", 2 * kBlock + 11);
    const QString output = QDir(downloads_).filePath(file.name);
    // Block 1 is held back, so the child is still downloading when it is killed.
    service_.set_fault(transfer_test::store_path_of(file.store_keys[1]), Fault{600000, false, std::nullopt});
    QProcess* child = start_child(file, output, "t-killed", false);
    ASSERT_TRUE(child->waitForStarted(30000));
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            const auto stored = checkpoint("t-killed");
            return stored && stored->completed_block_count >= 1;
        },
        kChildWaitMs))
        << "block 0 was checkpointed";
    test_support::signal_process(child->processId(), SIGKILL);
    ASSERT_TRUE(child->waitForFinished(30000));
    service_.clear_faults();
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_EQ(checkpoint("t-killed")->completed_block_count, 1);

    const int block0 = gets_of(file, 0);
    const int block1 = gets_of(file, 1);
    const int block2 = gets_of(file, 2);
    VaultTransferWorker resumed(request_for(file, output, "t-killed"));
    resumed.start();
    ASSERT_EQ(resumed.snapshot().state, VaultTransferState::completed)
        << resumed.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(gets_of(file, 0) - block0, 0) << "the held block was re-verified, not fetched";
    EXPECT_EQ(gets_of(file, 1) - block1, 1);
    EXPECT_EQ(gets_of(file, 2) - block2, 1);
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
}

TEST_F(VaultDownloadChildTest, AKillBetweenRecordingTheFileAndTheMoveCommitsOnRestartWithoutFetching) {
    const transfer_test::SeededFile file = seed(81, "recorded.bin", 5000);
    const QString output = QDir(downloads_).filePath(file.name);
    QProcess* child = start_child(file, output, "t-recorded", true);
    ASSERT_TRUE(child->waitForFinished(kChildWaitMs));
    EXPECT_EQ(child->exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFile::exists(output));
    const auto stored = checkpoint("t-recorded");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->commit_phase);

    const int gets_before = object_store_gets();
    VaultTransferWorker restarted(request_for(file, output, "t-recorded"));
    restarted.start();
    ASSERT_EQ(restarted.snapshot().state, VaultTransferState::completed)
        << restarted.snapshot().safe_error_message.toStdString();
    EXPECT_EQ(object_store_gets(), gets_before) << "nothing was fetched again";
    EXPECT_EQ(test_support::read_file(output).value_or(""), file.plaintext);
    EXPECT_TRUE(partial_files().isEmpty());
}

} // namespace
} // namespace zorvan::desktop::vault
