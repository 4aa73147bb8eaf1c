#include "desktop_client/vault/vault_block_request.h"
#include "desktop_client/vault/vault_client.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "support/test_support.h"
#include "vault_transfer_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

namespace zorvan::desktop::vault {
namespace {

using test_support::CannedReply;
using test_support::Fault;
using test_support::RecordedRequest;
using test_support::ServiceState;
using test_support::TestService;
using test_support::VaultObjectStoreFault;

class VaultBlockRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        service_.with_state([this](ServiceState& state) {
            file_ = transfer_test::seed_vault_file(state, "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "one.bin",
                                                   transfer_test::plaintext_of(100));
        });
        VaultClient client(config());
        VaultDownloadPrepareRequest request;
        request.object_id = file_.object_id;
        const VaultDownloadPreparation prepared = client.prepare_download(transfer_test::kVaultId, request);
        ASSERT_TRUE(prepared.ok) << prepared.error_message.toStdString();
        ASSERT_EQ(prepared.blocks.size(), 1);
        block_ = prepared.blocks[0];
        path_ = block_.url.path();
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    VaultClientConfig config() const {
        VaultClientConfig config;
        config.base_url = service_.base_url();
        config.session_cookie = transfer_test::kSession;
        config.timeout_ms = 10000;
        return config;
    }
    void set_store_fault(const VaultObjectStoreFault& fault) {
        service_.with_state([fault](ServiceState& state) { state.vault.object_store_faults.insert("part-0", fault); });
    }
    int requests_to_block() const { return static_cast<int>(service_.requests_to(path_).size()); }

    QTemporaryDir folder_;
    std::optional<test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
    transfer_test::SeededFile file_;
    VaultDownloadBlock block_;
    QString path_;
};

TEST_F(VaultBlockRequestTest, GetAcceptsExactlyTheBlockAndSortsFailuresIntoTransientOrNot) {
    const QByteArray stored = file_.blocks[0];
    const std::int64_t size = stored.size();
    QString long_html = "<html><body>";
    while (long_html.size() < 600) long_html += "Not here. ";
    struct Case {
        const char* name;
        VaultObjectStoreFault store_fault;
        std::optional<CannedReply> replace;
        std::int64_t expected;
        const char* error; // null: success
        bool retryable;
        bool sends;
    };
    const std::vector<Case> cases = {
        {"exact bytes", {}, std::nullopt, size, nullptr, false, true},
        {"exact bytes without Content-Length", {0, {}, 0, 1}, std::nullopt, size, nullptr, false, true},
        {"expected size 15 sends nothing", {}, std::nullopt, 15, "Vault block size was outside the supported range.",
         false, false},
        {"expected size 33554449 sends nothing", {}, std::nullopt, 33554449,
         "Vault block size was outside the supported range.", false, false},
        {"one byte short without Content-Length", {0, {}, 2, 1}, std::nullopt, size,
         "Vault block response did not match the expected block size.", true, true},
        {"one byte long without Content-Length", {0, {}, 3, 1}, std::nullopt, size,
         "Vault block response exceeded the expected block size.", false, true},
        {"Content-Length different", {0, {}, 2, 0}, std::nullopt, size,
         "Vault block response Content-Length did not match the expected block size.", false, true},
        {"Content-Length invalid", {0, {}, 0, 2}, std::nullopt, size, "Vault block response Content-Length was invalid.",
         false, true},
        {"Content-Length twice", {0, {}, 0, 3}, std::nullopt, size, "Vault block response Content-Length was invalid.",
         false, true},
        {"503 with JSON", {503, "application/json", 0, 0}, std::nullopt, size,
         R"(GET failed 503: {"error":"storage_unavailable","message":"Storage is unavailable."})", true, true},
        {"500 with octet-stream", {500, "application/octet-stream", 0, 0}, std::nullopt, size, "GET failed 500.", true,
         true},
        {"404 with HTML cut to 300", {}, CannedReply{404, "text/html", long_html.toUtf8(), {}}, size, nullptr, false,
         true},
    };
    QNetworkAccessManager manager;
    VaultBlockGetOptions options;
    options.timeout_ms = 10000;
    options.transfer_id = "t-1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_store_fault(c.store_fault);
        service_.clear_faults();
        if (c.replace) service_.set_fault(path_, Fault{0, false, c.replace});
        const int before = requests_to_block();
        const VaultBlockGetResult got = get_vault_block(manager, block_.url, c.expected, options);
        EXPECT_EQ(requests_to_block() - before, c.sends ? 1 : 0);
        if (c.replace) {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, QStringLiteral("GET failed 404: %1").arg(long_html.left(300)));
            EXPECT_FALSE(got.retryable);
            EXPECT_FALSE(is_retryable_network_message(got.error));
        } else if (c.error == nullptr) {
            EXPECT_TRUE(got.ok) << got.error.toStdString();
            EXPECT_EQ(got.body, stored);
        } else {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error.toStdString(), c.error);
            EXPECT_EQ(got.retryable, c.retryable);
        }
    }
    service_.clear_faults();
    set_store_fault({});
    // Into a slice of exactly the block's size.
    QByteArray target(static_cast<qsizetype>(size), '\0');
    const VaultBlockGetResult sliced = get_vault_block(manager, block_.url, size, options,
                                                       std::span<char>(target.data(), static_cast<std::size_t>(size)), true);
    EXPECT_TRUE(sliced.ok) << sliced.error.toStdString();
    EXPECT_EQ(target, stored);
    const VaultBlockGetResult wrong_slice =
        get_vault_block(manager, block_.url, size, options, std::span<char>(target.data(), 4), true);
    EXPECT_EQ(wrong_slice.error, "Vault block size was outside the supported range.");
    QUrl plain_http = block_.url;
    plain_http.setScheme("http");
    plain_http.setHost("example.com");
    EXPECT_EQ(get_vault_block(manager, plain_http, size, options).error, "Download URL was invalid.");
    for (const RecordedRequest& request : service_.requests()) {
        if (request.path.startsWith("/object-store/")) {
            EXPECT_FALSE(request.has_header("Cookie")) << "no session cookie";
        }
    }
}

TEST(VaultBlockRules, TransienceOfMessagesAndPrepareFailures) {
    struct Case {
        const char* text;
        bool retryable;
    };
    const std::vector<Case> messages = {
        {"GET failed 429.", true},
        {"GET failed 503: storage down", true},
        {"GET failed 404.", false},
        {"GET failed 404: gone", false},
        {"Network timeout after 15000 ms.", true},
        {"Operation canceled", true},
        {"Connection closed", true},
        {"Host not found", true},
        {"SSL handshake failed: bad", true},
        {"Vault block response exceeded the expected block size.", false},
        {"anything else", false},
    };
    for (const Case& c : messages) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_retryable_network_message(c.text), c.retryable);
    }
    for (int status : {401, 403, 408, 425, 429, 500, 599}) EXPECT_TRUE(is_retryable_http_status(status)) << status;
    for (int status : {400, 404, 409, 600, 0}) EXPECT_FALSE(is_retryable_http_status(status)) << status;
    VaultRequestOutcome outcome;
    outcome.http_status = 409;
    outcome.error_message = "The file changed.";
    EXPECT_FALSE(is_retryable_prepare_failure(outcome));
    outcome.http_status = 0;
    EXPECT_TRUE(is_retryable_prepare_failure(outcome));
    outcome.http_status = 429;
    EXPECT_TRUE(is_retryable_prepare_failure(outcome));
}

TEST_F(VaultBlockRequestTest, StalledGetTimesOutAndAPauseAbortsASlowOne) {
    QNetworkAccessManager manager;
    VaultBlockGetOptions options;
    options.timeout_ms = 1500;
    set_store_fault({0, {}, 0, 0, 0, true});
    const VaultBlockGetResult stalled = get_vault_block(manager, block_.url, file_.blocks[0].size(), options);
    EXPECT_EQ(stalled.error, "Network timeout after 1500 ms.");
    EXPECT_TRUE(stalled.retryable);

    set_store_fault({0, {}, 0, 0, 1, false}); // one byte a second: about two minutes
    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
    options.timeout_ms = 120000;
    options.cancel = &cancel;
    options.pause = &pause;
    QElapsedTimer clock;
    std::thread pauser([&] {
        QThread::msleep(300);
        pause.store(true);
    });
    clock.start();
    const VaultBlockGetResult paused = get_vault_block(manager, block_.url, file_.blocks[0].size(), options);
    pauser.join();
    EXPECT_FALSE(paused.ok);
    EXPECT_LT(clock.elapsed(), 30000) << "the pause ended the request long before the body";
}

TEST_F(VaultBlockRequestTest, PutSendsTheTargetHeadersAndReportsFailuresAndTimeOuts) {
    VaultClient client(config());
    VaultPrepareUploadRequest prepare;
    VaultUploadFileRequest upload;
    upload.parent_object_id = transfer_test::kRootId;
    upload.encrypted_metadata.ciphertext_b64 = "ZmlsZQ==";
    upload.encrypted_metadata.nonce_b64 = "bm9uY2U=";
    upload.plain_byte_size = 4;
    upload.block_size_bytes = 33554432;
    upload.block_count = 1;
    upload.wrapped_file_key_b64 = "a2V5";
    upload.blocks = {{0, "up-0", 4, 20, "application/octet-stream"}};
    prepare.files = {upload};
    const VaultPrepareUploadResult prepared = client.prepare_upload(transfer_test::kVaultId, prepare);
    ASSERT_TRUE(prepared.ok) << prepared.error_message.toStdString();
    const VaultUploadTarget target = prepared.files[0].uploads[0];
    const QString put_path = target.url.path();
    const QByteArray body(20, 'e');
    QNetworkAccessManager manager;
    VaultBlockGetOptions options;
    options.timeout_ms = 10000;

    const VaultBlockPutResult stored = put_vault_block(manager, target.url, target.required_headers, body, options);
    EXPECT_TRUE(stored.ok) << stored.error.toStdString();
    const RecordedRequest sent = service_.requests_to(put_path).last();
    for (const auto& [name, value] : target.required_headers) EXPECT_EQ(sent.header(name.toUtf8()), value.toUtf8());
    EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent.body, body);
    EXPECT_FALSE(sent.has_header("Cookie"));

    struct Case {
        const char* name;
        CannedReply reply;
        bool ok;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"204", CannedReply{204, {}, {}, {}}, true, ""},
        {"300", CannedReply{300, "text/plain", "moved", {}}, false, "PUT failed 300: moved"},
        {"404", CannedReply{404, "application/xml", "<Error>NoSuchBucket</Error>", {}}, false,
         "PUT failed 404: <Error>NoSuchBucket</Error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_fault(put_path, Fault{0, false, c.reply});
        const VaultBlockPutResult got = put_vault_block(manager, target.url, target.required_headers, body, options);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.error.toStdString(), c.error);
        EXPECT_FALSE(got.timed_out);
    }
    QList<QPair<QString, QString>> typed = target.required_headers;
    typed.append(QPair<QString, QString>("Content-Type", "application/x-block"));
    service_.set_fault(put_path, Fault{0, false, CannedReply{204, {}, {}, {}}});
    EXPECT_TRUE(put_vault_block(manager, target.url, typed, body, options).ok);
    EXPECT_EQ(service_.requests_to(put_path).last().header("Content-Type"), "application/x-block");

    service_.clear_faults();
    service_.with_state([](ServiceState& state) {
        VaultObjectStoreFault stall;
        stall.stall = true;
        state.vault.object_store_faults.insert("up-0", stall);
    });
    options.timeout_ms = 1500;
    const VaultBlockPutResult timed_out = put_vault_block(manager, target.url, target.required_headers, body, options);
    EXPECT_FALSE(timed_out.ok);
    EXPECT_TRUE(timed_out.timed_out);
    EXPECT_EQ(timed_out.error, "Network timeout after 1500 ms.");

    // A peer that accepts the connection and never reads: the time-out ends the PUT while its body is
    // still being sent.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    silent.pauseAccepting(); // the kernel completes the handshake; nobody reads
    const QByteArray large(32 * 1024 * 1024, 'z');
    const VaultBlockPutResult sending = put_vault_block(
        manager, QUrl(QStringLiteral("http://127.0.0.1:%1/block").arg(silent.serverPort())), {}, large, options);
    EXPECT_TRUE(sending.timed_out);
    EXPECT_EQ(sending.error, "Network timeout after 1500 ms.");

    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
    options.timeout_ms = 120000;
    options.cancel = &cancel;
    options.pause = &pause;
    std::thread pauser([&] {
        QThread::msleep(300);
        pause.store(true);
    });
    QElapsedTimer clock;
    clock.start();
    const VaultBlockPutResult paused = put_vault_block(manager, target.url, target.required_headers, body, options);
    pauser.join();
    EXPECT_FALSE(paused.ok);
    EXPECT_FALSE(paused.timed_out);
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_EQ(put_vault_block(manager, QUrl("http://example.com/x"), {}, body, options).error, "Upload URL was invalid.");
}

} // namespace
} // namespace zorvan::desktop::vault
