#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_reply_readers.h"
#include "service/child_log_capture.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>

#include <thread>

namespace vault = zorvan::desktop::vault;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::RecordedRequest;
using zorvan::test_support::ServiceState;
using zorvan::test_support::TestService;
using zorvan::test_support::VaultStandInObject;
using zorvan::test_support::VaultStandInVault;

namespace {

// The personal Vault's id holds a slash and a space, so every path shows its escaping.
const QString kVaultId = QStringLiteral("v/1 x");
const QString kEncodedVaultId = QStringLiteral("v%2F1%20x");
const QString kSession = QStringLiteral("sid-1");

QJsonObject envelope(int generation = 1) {
    return QJsonObject{{"ciphertext_b64", "Y2lwaGVy"},
                       {"nonce_b64", "bm9uY2U="},
                       {"metadata_key_version", 1},
                       {"metadata_generation", generation},
                       {"metadata_schema_version", 1},
                       {"metadata_aead_alg", 1}};
}

VaultStandInObject stand_in_object(const QString& id, const QString& parent, const QString& kind,
                                   QStringList tokens = {}) {
    VaultStandInObject object;
    object.object_id = id;
    object.parent_object_id = parent;
    object.kind = kind;
    object.plain_byte_size = kind == QLatin1String("file") ? 2048 : 0;
    object.updated_at = 1700000000;
    object.encrypted_metadata = envelope();
    object.tokens_b64 = std::move(tokens);
    return object;
}

QJsonObject json_of(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

CannedReply raw_json(int status, const QByteArray& body) {
    return CannedReply{status, "application/json", body, {}};
}

class VaultClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = zorvan::test_support::TestCertificates::create(folder_.path());
        ASSERT_TRUE(certificates_.has_value());
        previous_tls_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration::setDefaultConfiguration(certificates_->client_configuration());
        zorvan::test_support::TestServiceOptions options;
        options.tls = certificates_->server_configuration();
        ASSERT_TRUE(service_.start(options));
        ASSERT_EQ(service_.base_url().scheme(), "https");
        service_.with_state([](ServiceState& state) { seed(state); });
    }

    void TearDown() override { QSslConfiguration::setDefaultConfiguration(previous_tls_); }

    static void seed(ServiceState& state) {
        state.vault.sessions.insert(kSession);
        VaultStandInVault personal;
        personal.vault_id = kVaultId;
        personal.name = "Personal";
        personal.root_object_id = "root";
        personal.authorization_generation = 7;
        personal.unlock_material = QJsonObject{{"scope", "private"}, {"wrapped_umk_b64", "d3JhcHBlZA=="},
                                               {"key_version", 2}, {"wrapped_root_dir_key_b64", "cm9vdA=="}};
        personal.scope_keys.insert("f1", QJsonObject{{"vault_id", kVaultId}, {"scope_object_id", "f1"},
                                                     {"wrapped_scope_key_b64", "c2NvcGU="}, {"wrap_algorithm", 2}});
        personal.objects = {stand_in_object("root", "", "folder"),
                            stand_in_object("f1", "root", "folder"),
                            stand_in_object("a", "f1", "file", {"dG9rMQ==", "dG9rMg=="}),
                            stand_in_object("b", "root", "file", {"dG9rMQ=="})};
        personal.tombstones = {{"gone", "f1", "file", 5}};
        personal.snapshot_at = 10;
        personal.activity = {QJsonObject{{"id", "e1"}, {"event_at_epoch", 100}, {"title", "First"}},
                             QJsonObject{{"id", "e2"}, {"event_at_epoch", 200}, {"title", "Second"}},
                             QJsonObject{{"id", "e3"}, {"event_at_epoch", 200}, {"title", "Third"}}};
        personal.share_links = {QJsonObject{{"share_link_id", "l/1"}, {"target_object_id", "a"}, {"is_active", true}},
                                QJsonObject{{"share_link_id", "l2"}, {"is_revoked", true}}};
        personal.intake_settings = QJsonObject{{"require_sender_note", true}, {"expire_after_days", 7}};
        personal.intakes = {QJsonObject{{"id", "i1"}, {"name", "Drop box"}}};
        personal.shared_scopes = {{"shared-1", "f1", "Shared"}};
        state.vault.vaults.append(personal);
        VaultStandInVault team;
        team.vault_id = "tv";
        team.name = "Team Vault";
        team.team_id = "team 1/x";
        team.root_object_id = "troot";
        team.objects = {stand_in_object("troot", "", "folder")};
        state.vault.vaults.append(team);
    }

    vault::VaultClientConfig config() const {
        vault::VaultClientConfig config;
        config.base_url = service_.base_url();
        config.session_cookie = kSession;
        config.timeout_ms = 5000;
        return config;
    }

    RecordedRequest last_request() const { return service_.requests().last(); }

    QTemporaryDir folder_;
    std::optional<zorvan::test_support::TestCertificates> certificates_;
    QSslConfiguration previous_tls_;
    TestService service_;
};

TEST_F(VaultClientTest, EachOperationSendsItsMethodPathQueryAndBody) {
    vault::VaultClientConfig cfg = config();
    cfg.authorization_generation = "7";
    vault::VaultClient client(cfg);
    vault::VaultSearchQuery query;
    query.tokens_b64 = {" dG9rMQ== ", " "};
    query.scope_object_ids = {"root"};
    query.page_size = 0;
    vault::VaultSettingsChange change;
    change.display_name = " Renamed ";
    change.keep_revision_count = -3;
    vault::VaultActivityPageRequest page{40, 200, " e3 "};
    struct Case {
        const char* name;
        std::function<void()> call;
        QByteArray method;
        QString encoded_path;
        QString query;
        std::optional<QJsonObject> body; // none: not checked (empty or raw)
        bool write_path;
    };
    const QString base = "/api/v1/vaults/" + kEncodedVaultId;
    const std::vector<Case> cases = {
        {"unlock material", [&] { client.unlock_material(" "); }, "POST", "/api/v1/vault/unlock", "",
         QJsonObject{{"wrap_type", "passphrase"}}, false},
        {"unlock vault", [&] { client.unlock_vault(" " + kVaultId + " ", " recovery "); }, "POST", base + "/unlock", "",
         QJsonObject{{"wrap_type", "recovery"}}, false},
        {"unlock scope", [&] { client.unlock_scope(kVaultId, " f1 ", ""); }, "POST", base + "/scopes/f1/unlock", "",
         QJsonObject{{"wrap_type", "passphrase"}}, false},
        {"share links", [&] { client.list_share_links(kVaultId); }, "GET", base + "/share-links", "", std::nullopt,
         false},
        {"revoke", [&] { client.revoke_share_link(kVaultId, " l/1 "); }, "POST", base + "/share-links/l%2F1/revoke", "",
         QJsonObject{}, true},
        {"workspaces", [&] { client.list_workspaces(); }, "GET", "/api/v1/vault/list", "", std::nullopt, false},
        {"team workspaces", [&] { client.list_team_workspaces(" team 1/x "); }, "GET",
         "/api/v1/vault/list/team_id/team%201%2Fx", "", std::nullopt, false},
        {"sync snapshot", [&] { client.sync_snapshot(kVaultId, " f1 "); }, "GET", base + "/sync-snapshot",
         "snapshot_protocol_version=2&tombstone_protocol_version=1&sync_mutation_protocol_version=2&scope_object_id=f1",
         std::nullopt, false},
        {"search", [&] { client.private_search(kVaultId, query); }, "POST", base + "/search", "",
         QJsonObject{{"scope_object_ids", QJsonArray{"root"}}, {"index_version", 1}, {"normalization_version", 1},
                     {"operator", "and"}, {"tokens_b64", QJsonArray{"dG9rMQ=="}}, {"page_size", 1}},
         true},
        {"settings", [&] { client.settings(kVaultId); }, "GET", base + "/settings", "", std::nullopt, false},
        {"update settings", [&] { client.update_settings(kVaultId, change); }, "POST", base + "/settings", "",
         QJsonObject{{"display_name", "Renamed"}, {"keep_revision_count", 0}, {"versioning_enabled", true}}, true},
        {"update branding", [&] { client.update_branding(kVaultId, {true, " Acme "}); }, "PUT", base + "/branding", "",
         QJsonObject{{"branding_enabled", true}, {"branding_display_name", "Acme"}}, true},
        {"logo", [&] { client.upload_branding_logo(kVaultId, "PNGBYTES", " image/png "); }, "PUT",
         base + "/branding/logo", "", std::nullopt, false},
        {"overview", [&] { client.overview(kVaultId); }, "GET", base + "/overview", "", std::nullopt, false},
        {"restore", [&] { client.restore_vault(kVaultId); }, "POST", base + "/restore", "", QJsonObject{}, true},
        {"intakes", [&] { client.list_vault_intakes(kVaultId); }, "GET", base + "/vault-intakes", "", std::nullopt,
         false},
        {"sender note", [&] { client.load_intake_sender_note(kVaultId, " a "); }, "GET",
         base + "/objects/a/intake-sender-note", "", QJsonObject{}, true},
        {"activity", [&] { client.activity(kVaultId, page); }, "GET", base + "/activity",
         "limit=25&before_event_at=200&before_guid=e3", std::nullopt, false},
        {"browser", [&] { client.browser(kVaultId, " f1 ", "", " a "); }, "GET", base + "/browser",
         "parent_object_id=f1&selected_object_id=a", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = service_.requests().size();
        c.call();
        ASSERT_EQ(service_.requests().size(), before + 1);
        const RecordedRequest request = last_request();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.encoded_path, c.encoded_path);
        EXPECT_EQ(request.query.toString(QUrl::FullyEncoded), c.query);
        if (c.body) {
            EXPECT_EQ(json_of(request.body), *c.body) << request.body.toStdString();
        }
        EXPECT_EQ(request.header("Cookie"), "zv_sid=sid-1");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-Zorvanta-Client-Release"), "desktop/3");
        // Only the write path carries the generation, and every executed call a JSON content type.
        EXPECT_EQ(request.has_header("X-Zorvanta-Vault-Authorization-Generation"), c.write_path);
        if (c.write_path) {
            EXPECT_EQ(request.header("X-Zorvanta-Vault-Authorization-Generation"), "7");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
    const QList<RecordedRequest> logos = service_.requests_to("/api/v1/vaults/v/1 x/branding/logo");
    ASSERT_EQ(logos.size(), 1);
    EXPECT_EQ(logos[0].header("Content-Type"), "image/png");
    EXPECT_EQ(logos[0].body, "PNGBYTES");
    const RecordedRequest snapshot = service_.requests_to("/api/v1/vaults/v/1 x/sync-snapshot").last();
    EXPECT_EQ(snapshot.header("Cache-Control"), "no-cache, no-store, max-age=0");
    EXPECT_EQ(snapshot.header("Pragma"), "no-cache");
    const RecordedRequest unlock = service_.requests_to("/api/v1/vault/unlock").last();
    EXPECT_EQ(unlock.header("Content-Type"), "application/json");
}

TEST_F(VaultClientTest, CommonHeadersFollowCookieAndReleaseRules) {
    struct Case {
        const char* name;
        QString cookie;
        QString release;
        std::optional<QByteArray> sent_cookie;
        std::optional<QByteArray> sent_release;
    };
    const std::vector<Case> cases = {
        {"both", kSession, "desktop/3", "zv_sid=sid-1", "desktop/3"},
        {"release trimmed", kSession, " desktop/3 ", "zv_sid=sid-1", "desktop/3"},
        {"release blank", kSession, "   ", "zv_sid=sid-1", std::nullopt},
        {"no cookie", "", "desktop/3", std::nullopt, "desktop/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultClientConfig cfg = config();
        cfg.session_cookie = c.cookie;
        cfg.client_release = c.release;
        vault::VaultClient client(cfg);
        client.settings(kVaultId);
        const RecordedRequest request = last_request();
        EXPECT_EQ(request.has_header("Cookie"), c.sent_cookie.has_value());
        if (c.sent_cookie) {
            EXPECT_EQ(request.header("Cookie"), *c.sent_cookie);
        }
        EXPECT_EQ(request.has_header("X-Zorvanta-Client-Release"), c.sent_release.has_value());
        if (c.sent_release) {
            EXPECT_EQ(request.header("X-Zorvanta-Client-Release"), *c.sent_release);
        }
    }
}

TEST_F(VaultClientTest, ExecutorSendsTheGenerationHeaderOnlyForCanonicalText) {
    struct Case {
        const char* name;
        QString configured;
        QString given;
        std::optional<QByteArray> sent;
    };
    const std::vector<Case> cases = {
        {"one", "", "1", "1"},
        {"largest", "", "9223372036854775807", "9223372036854775807"},
        {"zero", "", "0", std::nullopt},
        {"leading zero", "", "007", std::nullopt},
        {"plus", "", "+5", std::nullopt},
        {"leading blank", "", " 5", std::nullopt},
        {"negative", "", "-1", std::nullopt},
        {"2^63", "", "9223372036854775808", std::nullopt},
        {"twenty digits", "", "12345678901234567890", std::nullopt},
        {"configured default", "42", "", "42"},
        {"argument wins", "42", "43", "43"},
        {"invalid argument does not fall back", "42", "0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultClientConfig cfg = config();
        cfg.authorization_generation = c.configured;
        vault::VaultClient client(cfg);
        std::int32_t status = -1;
        client.execute("probe", "get", "/test/echo", QJsonObject{{"k", 1}}, &status, nullptr, nullptr, c.given);
        EXPECT_EQ(status, 200);
        const RecordedRequest request = last_request();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.has_header("X-Zorvanta-Vault-Authorization-Generation"), c.sent.has_value());
        if (c.sent) {
            EXPECT_EQ(request.header("X-Zorvanta-Vault-Authorization-Generation"), *c.sent);
        }
    }
}

TEST_F(VaultClientTest, ExecutorChoosesTheVerbAndDeleteCarriesItsBody) {
    struct Case {
        const char* name;
        QString method;
        QByteArray sent;
        bool body;
    };
    const std::vector<Case> cases = {
        {"delete", "DELETE", "DELETE", true},
        {"post lower case", "post", "POST", true},
        {"unknown verb", "PATCH", "POST", true},
        {"get", "GET", "GET", false},
    };
    vault::VaultClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t status = 0;
        QString message = "stale";
        client.execute("probe", c.method, "/test/echo", QJsonObject{{"x", 1}}, &status, nullptr, &message);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(message.isEmpty());
        EXPECT_EQ(last_request().method, c.sent);
        EXPECT_EQ(last_request().body, c.body ? QByteArray(R"({"x":1})") : QByteArray());
    }
}

TEST_F(VaultClientTest, RotatedCookieIsAdoptedOnceAndAnEqualOneCallsNothing) {
    struct Case {
        const char* name;
        QString configured;
        QString rotate_to;
        int expected_calls;
        QString cookie_after;
        int expected_status;
    };
    const std::vector<Case> cases = {
        {"new value", kSession, "sid-2", 1, "sid-2", 200},
        {"same value", kSession, kSession, 0, kSession, 200},
        {"on a 401", "unknown-sid", "sid-3", 1, "sid-3", 401},
        {"no rotation", kSession, "", 0, kSession, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.with_state([&](ServiceState& state) { state.vault.rotate_session_to = c.rotate_to; });
        vault::VaultClientConfig cfg = config();
        cfg.session_cookie = c.configured;
        QStringList calls;
        cfg.session_cookie_changed = [&](const QString& cookie) { calls.append(cookie); };
        vault::VaultClient client(cfg);
        const vault::VaultSettingsResult result = client.settings(kVaultId);
        EXPECT_EQ(result.http_status, c.expected_status);
        EXPECT_EQ(calls.size(), c.expected_calls);
        if (c.expected_calls > 0) {
            EXPECT_EQ(calls.first(), c.cookie_after);
        }
        EXPECT_EQ(client.session_cookie(), c.cookie_after);
        if (c.expected_status == 401) {
            EXPECT_EQ(result.error_message, "Sign in required");
        }
        client.overview(kVaultId); // the next request carries the adopted cookie
        EXPECT_EQ(last_request().header("Cookie"), "zv_sid=" + c.cookie_after.toUtf8());
        EXPECT_EQ(calls.size(), c.expected_calls); // the same value again calls nothing
    }
}

TEST(VaultClientCookieTest, AdoptionRuleOverRawHeaders) {
    QString cookie = "old";
    int calls = 0;
    const auto handler = [&](const QString&) { ++calls; };
    EXPECT_FALSE(vault::adopt_rotated_session_cookie({{"Set-Cookie", "other=1"}}, &cookie, handler));
    EXPECT_FALSE(vault::adopt_rotated_session_cookie({{"set-cookie", "zv_sid=old"}}, &cookie, handler));
    EXPECT_TRUE(vault::adopt_rotated_session_cookie({{"SET-COOKIE", "zv_sid=first"}, {"Set-Cookie", "zv_sid=second"}},
                                                    &cookie, handler));
    EXPECT_EQ(cookie, "first");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(vault::adopt_rotated_session_cookie({{"Set-Cookie", "zv_sid=first"}}, nullptr, handler));
    EXPECT_EQ(calls, 2);
}

TEST_F(VaultClientTest, SilentServerTimesOutWithStatusZero) {
    service_.set_fault("/api/v1/vaults/v/1 x/settings", Fault{3000, false, std::nullopt});
    vault::VaultClientConfig cfg = config();
    cfg.timeout_ms = 150;
    vault::VaultClient client(cfg);
    QElapsedTimer elapsed;
    elapsed.start();
    const vault::VaultSettingsResult result = client.settings(kVaultId);
    EXPECT_LT(elapsed.elapsed(), 2000);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_EQ(result.error_message, "Network timeout after 150 ms.");
    EXPECT_TRUE(result.error_code.isEmpty());
}

TEST_F(VaultClientTest, AbortFlagSetBeforeSendingSendsNothing) {
    vault::VaultClient client(config());
    auto flag = std::make_shared<std::atomic<bool>>(true);
    client.set_abort_flag(flag);
    const qsizetype before = service_.requests().size();
    std::int32_t status = -1;
    std::int32_t network_error = -1;
    QString message;
    const QByteArray body = client.execute("complete_upload", "POST", "/test/echo", {}, &status, &network_error, &message);
    EXPECT_TRUE(body.isEmpty());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(network_error, 5);
    EXPECT_EQ(message, "The selected file changed and cannot be uploaded safely.");
    const vault::VaultMutationResult restore = client.restore_vault(kVaultId);
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.error_message, "The selected file changed and cannot be uploaded safely.");
    EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(VaultClientTest, AbortFlagSetWhileWaitingEndsTheWaitPromptly) {
    service_.set_fault("/test/echo", Fault{5000, false, std::nullopt});
    vault::VaultClient client(config());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    client.set_abort_flag(flag);
    std::atomic<qint64> set_at{0};
    std::thread setter([&] {
        ASSERT_TRUE(service_.wait_for_requests("/test/echo", 1, 5000));
        QThread::msleep(20);
        set_at = QDateTime::currentMSecsSinceEpoch();
        flag->store(true);
    });
    std::int32_t status = -1;
    std::int32_t network_error = 0;
    client.execute("probe", "POST", "/test/echo", {}, &status, &network_error, nullptr);
    const qint64 returned_at = QDateTime::currentMSecsSinceEpoch();
    setter.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(network_error, 5);
    EXPECT_GT(set_at.load(), 0);
    EXPECT_LT(returned_at - set_at.load(), 100); // polled every 10 ms
}

TEST_F(VaultClientTest, PacedCallsFromTwoThreadsReachTheServiceAnIntervalApart) {
    auto pacer = std::make_shared<vault::VaultUploadApiPacer>(250);
    EXPECT_EQ(pacer->interval_ms(), 250);
    EXPECT_EQ(vault::VaultUploadApiPacer(-5).interval_ms(), 0);
    vault::VaultClientConfig cfg = config();
    cfg.upload_api_pacer = pacer;
    const auto paced_call = [cfg] {
        vault::VaultClient client(cfg);
        client.execute("complete_upload", "POST", "/test/echo", {}, nullptr, nullptr, nullptr);
    };
    std::unique_ptr<QThread> first(QThread::create(paced_call));
    std::unique_ptr<QThread> second(QThread::create(paced_call));
    QElapsedTimer both;
    both.start();
    first->start();
    second->start();
    ASSERT_TRUE(first->wait(10000));
    ASSERT_TRUE(second->wait(10000));
    // The later call cannot leave the pacer before a whole interval has passed.
    EXPECT_GE(both.elapsed(), 250);
    const QList<RecordedRequest> paced = service_.requests_to("/test/echo");
    ASSERT_EQ(paced.size(), 2);
    // Arrival at the service also carries each request's own delivery delay, which a loaded
    // machine stretches by some tens of milliseconds for either request.
    EXPECT_GE(std::abs(paced[1].received_at_ms - paced[0].received_at_ms), 250 - 50);

    // Operations outside the upload session are not paced.
    vault::VaultClient client(cfg);
    QElapsedTimer elapsed;
    elapsed.start();
    client.execute("prepare_download", "POST", "/test/echo", {}, nullptr, nullptr, nullptr);
    client.execute("prepare_download", "POST", "/test/echo", {}, nullptr, nullptr, nullptr);
    EXPECT_LT(elapsed.elapsed(), 240);
    EXPECT_TRUE(vault::is_upload_session_op("public_vault_intake_finalize_upload"));
    EXPECT_FALSE(vault::is_upload_session_op("Complete_upload"));
}

TEST_F(VaultClientTest, ChildLogsOneLinePerCall) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    vault::VaultClient client(config());
    client.settings(kVaultId);
    client.restore_vault(kVaultId);
}

TEST_F(VaultClientTest, LogsOneLinePerCallWithoutPathOrIdentifiers) {
    const QString log = zorvan::test_support::capture_child_log("VaultClientTest.ChildLogsOneLinePerCall");
    EXPECT_EQ(log.count("desktop_vault http op="), 2) << log.toStdString();
    for (const char* op : {"settings", "restore_vault"}) {
        SCOPED_TRACE(op);
        EXPECT_TRUE(log.contains(QRegularExpression(
            QStringLiteral(R"(desktop_vault http op=%1 endpoint=https://127\.0\.0\.1:\d+ status=200 network_error=0 )"
                           R"(timed_out=false elapsed_ms=\d+\s*$)")
                .arg(op),
            QRegularExpression::MultilineOption)))
            << log.toStdString();
    }
    EXPECT_FALSE(log.contains("v%2F1")) << log.toStdString();
    EXPECT_FALSE(log.contains("/api/v1")) << log.toStdString();
}

TEST_F(VaultClientTest, OperationsRefuseAnEmptySuccessWithTheirFallbackSentence) {
    vault::VaultClient client(config());
    const QString base = "/api/v1/vaults/" + kVaultId;
    struct Case {
        const char* name;
        QString path;
        std::function<vault::VaultRequestOutcome()> call;
        QString fallback; // empty: accepted as success
    };
    const std::vector<Case> cases = {
        {"unlock material", "/api/v1/vault/unlock", [&] { return vault::VaultRequestOutcome(client.unlock_material("")); },
         "Could not load Vault unlock material."},
        {"unlock vault", base + "/unlock", [&] { return vault::VaultRequestOutcome(client.unlock_vault(kVaultId, "")); },
         "Could not load Vault unlock material."},
        {"unlock scope", base + "/scopes/f1/unlock",
         [&] { return vault::VaultRequestOutcome(client.unlock_scope(kVaultId, "f1", "")); },
         "Could not load shared folder unlock material."},
        {"share links", base + "/share-links", [&] { return vault::VaultRequestOutcome(client.list_share_links(kVaultId)); },
         "Could not load Vault share links."},
        {"sync snapshot", base + "/sync-snapshot",
         [&] { return vault::VaultRequestOutcome(client.sync_snapshot(kVaultId, "")); },
         "Could not load Vault sync snapshot."},
        {"search", base + "/search",
         [&] { return vault::VaultRequestOutcome(client.private_search(kVaultId, {})); }, "Could not search Vault."},
        {"settings", base + "/settings", [&] { return vault::VaultRequestOutcome(client.settings(kVaultId)); },
         "Could not load Vault settings."},
        {"update settings", base + "/settings",
         [&] { return vault::VaultRequestOutcome(client.update_settings(kVaultId, {})); },
         "Could not update Vault settings."},
        {"update branding", base + "/branding",
         [&] { return vault::VaultRequestOutcome(client.update_branding(kVaultId, {})); },
         "Could not update Vault branding."},
        {"logo", base + "/branding/logo",
         [&] { return vault::VaultRequestOutcome(client.upload_branding_logo(kVaultId, "x", "")); },
         "Could not upload Vault branding logo."},
        {"overview", base + "/overview", [&] { return vault::VaultRequestOutcome(client.overview(kVaultId)); },
         "Could not load Vault overview."},
        {"intakes", base + "/vault-intakes", [&] { return vault::VaultRequestOutcome(client.list_vault_intakes(kVaultId)); },
         "Could not load Vault Intake settings."},
        {"sender note", base + "/objects/a/intake-sender-note",
         [&] { return vault::VaultRequestOutcome(client.load_intake_sender_note(kVaultId, "a")); },
         "Could not load the Vault Intake sender note."},
        {"activity", base + "/activity", [&] { return vault::VaultRequestOutcome(client.activity(kVaultId, {})); },
         "Could not load Vault activity."},
        {"browser", base + "/browser", [&] { return vault::VaultRequestOutcome(client.browser(kVaultId, "", "", "")); },
         "Could not browse Vault."},
        {"revoke", base + "/share-links/l2/revoke",
         [&] { return vault::VaultRequestOutcome(client.revoke_share_link(kVaultId, "l2")); }, ""},
        {"restore", base + "/restore", [&] { return vault::VaultRequestOutcome(client.restore_vault(kVaultId)); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.set_fault(c.path, Fault{0, false, raw_json(200, "{}")});
        const vault::VaultRequestOutcome outcome = c.call();
        EXPECT_EQ(outcome.http_status, 200);
        EXPECT_EQ(outcome.ok, c.fallback.isEmpty());
        EXPECT_EQ(outcome.error_message, c.fallback);
        // The service's own sentence wins over the fallback on a failure status.
        service_.set_fault(c.path, Fault{0, false, raw_json(404, R"({"error":" gone ","message":" It is gone. "})")});
        const vault::VaultRequestOutcome failed = c.call();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.http_status, 404);
        EXPECT_EQ(failed.error_code, "gone");
        EXPECT_EQ(failed.error_message, "It is gone.");
        service_.clear_faults();
    }
    const vault::VaultMutationResult revoked = client.revoke_share_link(kVaultId, "l2");
    EXPECT_TRUE(revoked.deleted);

    service_.set_fault("/api/v1/vault/list", Fault{0, false, raw_json(200, R"({"items":[]})")});
    const vault::VaultWorkspaceListResult not_array = client.list_workspaces();
    EXPECT_FALSE(not_array.ok);
    EXPECT_EQ(not_array.http_status, 200);
    EXPECT_EQ(not_array.error_message, "Could not load Vault workspaces.");
    service_.clear_faults();

    vault::VaultClientConfig signed_out = config();
    signed_out.session_cookie.clear();
    vault::VaultClient anonymous(signed_out);
    const vault::VaultOverviewResult unauthorized = anonymous.overview(kVaultId);
    EXPECT_EQ(unauthorized.http_status, 401);
    EXPECT_EQ(unauthorized.error_message, "Sign in required");
}

TEST_F(VaultClientTest, StaleAndRevokedSwitchesClassifyAsAuthorizationFailures) {
    vault::VaultClientConfig cfg = config();
    cfg.authorization_generation = "7";
    vault::VaultClient client(cfg);
    ASSERT_TRUE(client.restore_vault(kVaultId).ok);
    service_.with_state([](ServiceState& state) { state.vault.find(kVaultId)->authorization_generation += 1; });
    const vault::VaultMutationResult stale = client.restore_vault(kVaultId);
    EXPECT_EQ(stale.http_status, 409);
    EXPECT_EQ(vault::vault_authorization_failure_kind(
                  stale.http_status, stale.error_code, stale.error_category,
                  vault::is_vault_authorization_generation_stale(cfg.authorization_generation, stale.error_code)),
              vault::VaultAuthorizationFailureKind::generation_stale);

    service_.with_state([](ServiceState& state) { state.vault.find(kVaultId)->revoked = true; });
    const vault::VaultSettingsResult revoked = client.settings(kVaultId);
    EXPECT_EQ(revoked.http_status, 403);
    EXPECT_EQ(vault::vault_authorization_failure_kind(revoked.http_status, revoked.error_code, revoked.error_category,
                                                      false),
              vault::VaultAuthorizationFailureKind::revoked);
    EXPECT_TRUE(client.list_workspaces().workspaces.size() == 1); // the team Vault only
}

TEST_F(VaultClientTest, ReadsComeFromTheServiceState) {
    vault::VaultClient client(config());

    const vault::VaultUnlockResult unlock = client.unlock_vault(kVaultId, "");
    ASSERT_TRUE(unlock.ok);
    EXPECT_EQ(unlock.material.vault_id, kVaultId);
    EXPECT_EQ(unlock.material.key_version, 2);
    EXPECT_EQ(unlock.material.wrap_type, "passphrase");
    EXPECT_TRUE(unlock.material.has_vault_context);
    const vault::VaultScopeUnlockResult scope = client.unlock_scope(kVaultId, "f1", "");
    ASSERT_TRUE(scope.ok);
    EXPECT_EQ(scope.wrapped_scope_key_b64, "c2NvcGU=");
    EXPECT_EQ(scope.scope_key_version, 1);

    const vault::VaultWorkspaceListResult list = client.list_workspaces();
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.workspaces.size(), 3);
    EXPECT_EQ(list.workspaces[0].vault_id, kVaultId);
    EXPECT_EQ(list.workspaces[0].authorization_generation, "7");
    EXPECT_TRUE(list.workspaces[1].is_shared_scope);
    EXPECT_FALSE(list.workspaces[1].can_write);
    EXPECT_EQ(list.workspaces[1].workspace_id, "shared-1");
    EXPECT_EQ(list.workspaces[2].vault_id, "tv");
    const vault::VaultWorkspaceListResult team = client.list_team_workspaces("team 1/x");
    ASSERT_EQ(team.workspaces.size(), 1);
    EXPECT_EQ(team.workspaces[0].team_id, "team 1/x");

    const vault::VaultBrowseResult root = client.browser(kVaultId, "", "", "");
    ASSERT_TRUE(root.ok);
    ASSERT_EQ(root.listing.entries.size(), 2);
    EXPECT_EQ(root.listing.entries[0].object_id, "f1");
    EXPECT_EQ(root.listing.entries[0].type_label, "Folder");
    EXPECT_EQ(root.listing.entries[1].plain_byte_size, 2048);
    EXPECT_TRUE(root.listing.entries[1].has_encrypted_metadata);
    EXPECT_EQ(root.listing.folder_tree.size(), 2);
    const vault::VaultBrowseResult missing = client.browser(kVaultId, "nope", "", "");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.http_status, 404);
    EXPECT_EQ(missing.error_message, "Folder not found.");

    const vault::VaultActivityResult first = client.activity(kVaultId, {2, 0, ""});
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items[0].id, "e3");
    EXPECT_EQ(first.items[1].id, "e2");
    EXPECT_TRUE(first.has_more);
    EXPECT_EQ(first.page_size, 2);
    const vault::VaultActivityResult second =
        client.activity(kVaultId, {2, first.next_before_event_at, first.next_before_guid});
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].id, "e1");
    EXPECT_FALSE(second.has_more);

    vault::VaultSearchQuery both;
    both.tokens_b64 = {"dG9rMQ==", "dG9rMg=="};
    const vault::VaultPrivateSearchResult and_search = client.private_search(kVaultId, both);
    ASSERT_TRUE(and_search.ok);
    ASSERT_EQ(and_search.listing.entries.size(), 1);
    EXPECT_EQ(and_search.listing.entries[0].object_id, "a");
    EXPECT_EQ(and_search.result_count, 1);
    EXPECT_TRUE(and_search.private_search);
    vault::VaultSearchQuery one;
    one.tokens_b64 = {"dG9rMQ=="};
    EXPECT_EQ(client.private_search(kVaultId, one).result_count, 2);

    const vault::VaultSyncSnapshotResult snapshot = client.sync_snapshot(kVaultId, "");
    ASSERT_TRUE(snapshot.ok) << snapshot.error_message.toStdString();
    EXPECT_EQ(snapshot.root.object_id, "root");
    EXPECT_EQ(snapshot.items.size(), 3);
    ASSERT_EQ(snapshot.tombstones.size(), 1);
    EXPECT_EQ(snapshot.authorization_generation, "7");
    const vault::VaultSyncSnapshotResult scoped = client.sync_snapshot(kVaultId, "f1");
    ASSERT_TRUE(scoped.ok) << scoped.error_message.toStdString();
    EXPECT_EQ(scoped.items.size(), 1);

    const vault::VaultShareLinksResult links = client.list_share_links(kVaultId);
    ASSERT_TRUE(links.ok);
    ASSERT_EQ(links.items.size(), 2);
    EXPECT_EQ(links.items[0].id, "l/1");
    EXPECT_TRUE(links.items[0].can_revoke);
    EXPECT_FALSE(links.items[1].can_revoke);
    const vault::VaultMutationResult revoke = client.revoke_share_link(kVaultId, " l/1 ");
    ASSERT_TRUE(revoke.ok);
    EXPECT_EQ(revoke.object_id, "l/1");
    EXPECT_EQ(revoke.status, "revoked");
    EXPECT_TRUE(client.list_share_links(kVaultId).items[0].is_revoked);

    const vault::VaultOverviewResult overview = client.overview(kVaultId);
    ASSERT_TRUE(overview.ok);
    EXPECT_EQ(overview.overview.folder_count, 1);
    EXPECT_EQ(overview.overview.file_count, 2);
    EXPECT_EQ(overview.overview.object_count, 3);
    EXPECT_EQ(overview.overview.summary_cards.size(), 1);
    EXPECT_EQ(overview.overview.storage_offering_label, "Standard");

    const vault::VaultIntakeListResult intakes = client.list_vault_intakes(kVaultId);
    ASSERT_TRUE(intakes.ok);
    EXPECT_TRUE(intakes.vault_intake_settings.require_sender_note);
    EXPECT_EQ(intakes.vault_intake_settings.expire_after_days, 7);
    ASSERT_EQ(intakes.items.size(), 1);
    EXPECT_EQ(intakes.items[0].name, "Drop box");
}

TEST_F(VaultClientTest, ChangesReachTheServiceState) {
    vault::VaultClient client(config());
    vault::VaultSettingsChange change;
    change.display_name = " Renamed ";
    change.keep_revision_count = 4;
    change.include_vault_intake_settings = true;
    change.vault_intake_settings.require_access_code = true;
    change.access_code = " 1234 ";
    const vault::VaultSettingsResult saved = client.update_settings(kVaultId, change);
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.settings.display_name, "Renamed");
    EXPECT_EQ(saved.settings.keep_revision_count, 4);
    EXPECT_TRUE(saved.settings.vault_intake_settings.access_code_configured);
    EXPECT_EQ(json_of(last_request().body).value("vault_intake_settings").toObject().value("access_code"), "1234");
    EXPECT_EQ(client.settings(kVaultId).settings.display_name, "Renamed");

    const vault::VaultBrandingResult branding = client.update_branding(kVaultId, {true, "Acme"});
    ASSERT_TRUE(branding.ok);
    EXPECT_TRUE(branding.branding.branding_enabled);
    const vault::VaultBrandingResult logo = client.upload_branding_logo(kVaultId, QByteArray(300, 'p'), "");
    ASSERT_TRUE(logo.ok);
    EXPECT_TRUE(logo.branding.has_logo);
    EXPECT_EQ(logo.branding.logo_size_bytes, 300);
    EXPECT_EQ(logo.branding.logo_content_type, "application/octet-stream");

    service_.with_state([](ServiceState& state) { state.vault.find(kVaultId)->pending_delete = true; });
    EXPECT_TRUE(client.settings(kVaultId).settings.is_pending_delete);
    const vault::VaultMutationResult restored = client.restore_vault(kVaultId);
    ASSERT_TRUE(restored.ok);
    EXPECT_TRUE(restored.restored);
    EXPECT_EQ(restored.vault_id, kVaultId);
    EXPECT_FALSE(client.settings(kVaultId).settings.is_pending_delete);
}

TEST_F(VaultClientTest, MalformedSyncSnapshotsAreRefusedWhole) {
    vault::VaultClient client(config());
    const QString path = "/api/v1/vaults/" + kVaultId + "/sync-snapshot";
    const auto item = [](const QString& id, const QString& parent, const QString& kind) {
        return QJsonObject{{"object_id", id},          {"parent_object_id", parent}, {"object_kind", kind},
                           {"plain_byte_size", 0},     {"object_version", 1},        {"metadata_generation", 1},
                           {"metadata_schema_version", 1}, {"is_current_version", true}, {"is_pending_delete", false},
                           {"deleting_at_epoch", 0},   {"encrypted_metadata", envelope()}};
    };
    const auto good = [&] {
        QJsonObject root = item("root", "", "folder");
        return QJsonObject{{"vault_id", kVaultId},
                           {"root_object_id", "root"},
                           {"scope_object_id", "root"},
                           {"read_only", false},
                           {"snapshot_at", 10},
                           {"snapshot_protocol_version", 2},
                           {"snapshot_complete", true},
                           {"snapshot_id", "s1"},
                           {"tombstone_protocol_version", 1},
                           {"sync_mutation_protocol_version", 2},
                           {"authorization_generation", "3"},
                           {"root", root},
                           {"items", QJsonArray{item("f1", "root", "folder"), item("a", "f1", "file")}},
                           {"item_count", 2},
                           {"tombstones", QJsonArray{QJsonObject{{"id", "t1"}, {"type", "FILE"}, {"deleted_at_epoch", 10}}}},
                           {"tombstone_count", 1}};
    };
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        QString scope;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"good", [](QJsonObject&) {}, "", true},
        {"cycle",
         [&](QJsonObject& s) {
             s["items"] = QJsonArray{item("x", "y", "folder"), item("y", "x", "folder")};
         },
         "", false},
        {"parent is a file",
         [&](QJsonObject& s) { s["items"] = QJsonArray{item("a", "root", "file"), item("b", "a", "file")}; }, "", false},
        {"parent missing", [&](QJsonObject& s) { s["items"] = QJsonArray{item("a", "nowhere", "file")}; s["item_count"] = 1; },
         "", false},
        {"duplicate id",
         [&](QJsonObject& s) { s["items"] = QJsonArray{item("a", "root", "file"), item("a", "root", "file")}; }, "", false},
        {"item named like the root", [&](QJsonObject& s) { s["items"] = QJsonArray{item("root", "root", "folder"),
                                                                                   item("a", "root", "file")}; },
         "", false},
        {"tombstone after snapshot_at",
         [](QJsonObject& s) {
             s["tombstones"] = QJsonArray{QJsonObject{{"object_id", "t1"}, {"object_kind", "file"}, {"deleted_at_epoch", 11}}};
         },
         "", false},
        {"tombstone of a live item",
         [](QJsonObject& s) {
             s["tombstones"] = QJsonArray{QJsonObject{{"object_id", "a"}, {"object_kind", "file"}, {"deleted_at_epoch", 1}}};
         },
         "", false},
        {"count off by one", [](QJsonObject& s) { s["item_count"] = 1; }, "", false},
        {"tombstone count as text", [](QJsonObject& s) { s["tombstone_count"] = "1"; }, "", false},
        {"protocol as text", [](QJsonObject& s) { s["snapshot_protocol_version"] = "2"; }, "", false},
        {"protocol 1", [](QJsonObject& s) { s["snapshot_protocol_version"] = 1; }, "", false},
        {"mutation protocol 3", [](QJsonObject& s) { s["sync_mutation_protocol_version"] = 3; }, "", false},
        {"incomplete", [](QJsonObject& s) { s["snapshot_complete"] = false; }, "", false},
        {"snapshot_at 0", [](QJsonObject& s) { s["snapshot_at"] = 0; }, "", false},
        {"vault id with a trailing space", [](QJsonObject& s) { s["vault_id"] = kVaultId + " "; }, "", false},
        {"root other than the scope", [](QJsonObject& s) { s["scope_object_id"] = "f1"; }, "f1", false},
        {"root without parent key",
         [](QJsonObject& s) {
             QJsonObject root = s["root"].toObject();
             root.remove("parent_object_id");
             s["root"] = root;
         },
         "", false},
        {"folder not current",
         [&](QJsonObject& s) {
             QJsonObject folder = item("f1", "root", "folder");
             folder["is_current_version"] = false;
             s["items"] = QJsonArray{folder, item("a", "f1", "file")};
         },
         "", false},
        {"pending without time",
         [&](QJsonObject& s) {
             QJsonObject file = item("a", "f1", "file");
             file["is_pending_delete"] = true;
             s["items"] = QJsonArray{item("f1", "root", "folder"), file};
         },
         "", false},
        {"envelope generation differs",
         [&](QJsonObject& s) {
             QJsonObject file = item("a", "f1", "file");
             file["encrypted_metadata"] = envelope(2);
             s["items"] = QJsonArray{item("f1", "root", "folder"), file};
         },
         "", false},
        {"empty snapshot",
         [](QJsonObject& s) {
             s["items"] = QJsonArray{};
             s["item_count"] = 0;
             s["tombstones"] = QJsonArray{};
             s["tombstone_count"] = 0;
         },
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject snapshot = good();
        c.change(snapshot);
        service_.set_fault(path, Fault{0, false, zorvan::test_support::json_reply(200, snapshot)});
        const vault::VaultSyncSnapshotResult result = client.sync_snapshot(kVaultId, c.scope);
        EXPECT_EQ(result.ok, c.accepted) << result.error_message.toStdString();
        EXPECT_EQ(result.http_status, 200);
        if (!c.accepted) {
            EXPECT_EQ(result.error_message, "Could not load Vault sync snapshot.");
            EXPECT_TRUE(result.error_code.isEmpty());
            EXPECT_TRUE(result.vault_id.isEmpty());
            EXPECT_TRUE(result.root.object_id.isEmpty());
            EXPECT_TRUE(result.items.isEmpty());
            EXPECT_TRUE(result.tombstones.isEmpty());
            EXPECT_EQ(result.snapshot_at, 0);
        }
    }
}

TEST_F(VaultClientTest, SenderNoteEnvelopeAndIdentityChecks) {
    vault::VaultClient client(config());
    const QString path = "/api/v1/vaults/" + kVaultId + "/objects/a/intake-sender-note";
    const QJsonObject good_envelope{{"ciphertext_b64", QString::fromLatin1(QByteArray(16, 'c').toBase64())},
                                    {"nonce_b64", QString::fromLatin1(QByteArray(12, 'n').toBase64())},
                                    {"key_version", 1},
                                    {"schema_version", 1},
                                    {"aead_algorithm", 1},
                                    {"wrapped_key_b64", QString::fromLatin1(QByteArray(1160, 'w').toBase64())},
                                    {"wrap_algorithm", 3.0},
                                    {"recipient_key_version", 2}};
    const QString invalid = "Vault Intake sender note response is invalid.";
    const QString mismatch = "Vault Intake sender note response does not match the request.";
    struct Case {
        const char* name;
        std::function<void(QJsonObject& reply)> change;
        QString message; // empty: ok
        bool has_envelope;
    };
    const auto with_envelope = [&](const char* key, const QJsonValue& value) {
        return [=](QJsonObject& reply) {
            QJsonObject envelope_object = reply["encrypted_sender_note"].toObject();
            if (value.isUndefined()) {
                envelope_object.remove(key);
            } else {
                envelope_object[key] = value;
            }
            reply["encrypted_sender_note"] = envelope_object;
        };
    };
    const std::vector<Case> cases = {
        {"good", [](QJsonObject&) {}, "", true},
        {"null note", [](QJsonObject& r) { r["encrypted_sender_note"] = QJsonValue::Null; }, "", false},
        {"no note", [](QJsonObject& r) { r.remove("encrypted_sender_note"); }, "", false},
        {"note as text", [](QJsonObject& r) { r["encrypted_sender_note"] = "x"; }, invalid, false},
        {"ninth key", with_envelope("extra_version", 1), invalid, false},
        {"missing key", with_envelope("schema_version", QJsonValue::Undefined), invalid, false},
        {"ciphertext without padding",
         with_envelope("ciphertext_b64", QString::fromLatin1(QByteArray(17, 'c').toBase64()).chopped(1)), invalid, false},
        {"ciphertext too long",
         with_envelope("ciphertext_b64", QString::fromLatin1(QByteArray(8193, 'c').toBase64())), invalid, false},
        {"nonce of 11", with_envelope("nonce_b64", QString::fromLatin1(QByteArray(11, 'n').toBase64())), invalid, false},
        {"nonce of 13", with_envelope("nonce_b64", QString::fromLatin1(QByteArray(13, 'n').toBase64())), invalid, false},
        {"recipient 2.5", with_envelope("recipient_key_version", 2.5), invalid, false},
        {"recipient 0", with_envelope("recipient_key_version", 0), invalid, false},
        {"recipient as text", with_envelope("recipient_key_version", "2"), invalid, false},
        {"wrap algorithm 2", with_envelope("wrap_algorithm", 2), invalid, false},
        {"other object", [](QJsonObject& r) { r["object_id"] = "A"; }, mismatch, false},
        {"other vault", [](QJsonObject& r) { r["vault_id"] = "tv"; }, mismatch, false},
        {"blanks around the ids", [](QJsonObject& r) { r["object_id"] = " a "; }, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply{{"vault_id", kVaultId}, {"object_id", "a"}, {"encrypted_sender_note", good_envelope}};
        c.change(reply);
        service_.set_fault(path, Fault{0, false, zorvan::test_support::json_reply(200, reply)});
        const vault::VaultIntakeSenderNoteResult result = client.load_intake_sender_note(kVaultId, "a");
        EXPECT_EQ(result.ok, c.message.isEmpty());
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(result.encrypted_sender_note.has_value(), c.has_envelope);
        if (c.has_envelope) {
            EXPECT_EQ(vault::sender_note_envelope_json(*result.encrypted_sender_note), good_envelope);
        }
    }
}

TEST(VaultJsonReadersTest, ReadersFollowTheirRules) {
    const QJsonObject object = QJsonDocument::fromJson(R"({"big":3000000000,"big_text":"3000000000","digits":" 42 ",
        "number":42,"seven":"7","fraction":2.5})").object();
    EXPECT_EQ(vault::json_int_or(object, "big", -1), -1);
    EXPECT_EQ(vault::json_int_or(object, "big_text", -1), -1);
    EXPECT_EQ(vault::json_int_or(object, "digits", -1), 42);
    EXPECT_EQ(vault::json_int_or(object, "fraction", -1), -1);
    EXPECT_EQ(vault::json_int64_or(object, "digits", -1), 42);
    EXPECT_EQ(vault::json_int64_or(object, "big", -1), 3000000000);
    EXPECT_EQ(vault::json_string_or(object, "number", "fallback"), "fallback");
    EXPECT_EQ(vault::json_string_or(object, "digits", "fallback"), "42");
    std::int64_t out = 0;
    EXPECT_FALSE(vault::json_integral_in_range(object.value("seven"), 0, 10, &out));
    EXPECT_TRUE(vault::json_integral_in_range(object.value("number"), 0, 42, &out));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(vault::json_object_from_reply("[1,2]").isEmpty());
    EXPECT_TRUE(vault::json_object_from_reply("not json").isEmpty());

    struct Base64Case {
        const char* name;
        QJsonValue value;
        int min;
        int max;
        bool canonical;
    };
    const std::vector<Base64Case> base64 = {
        {"one byte", "QQ==", 1, 1, true},   {"missing padding", "QQ", 1, 1, false},
        {"surplus bits", "QR==", 1, 1, false}, {"number", 5, 1, 1, false},
        {"too short", "QQ==", 2, 4, false}, {"url alphabet", "-_8=", 1, 4, false},
        {"white space", "QQ== ", 1, 1, false},
    };
    for (const Base64Case& c : base64) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault::is_canonical_base64(c.value, c.min, c.max), c.canonical);
    }
    EXPECT_EQ(vault::block_index_from_part_name(" part-7 "), 7);
    EXPECT_EQ(vault::block_index_from_part_name("Part-7"), -1);
    EXPECT_EQ(vault::block_index_from_part_name("part-"), -1);
    EXPECT_EQ(vault::block_index_from_part_name("part-99999999999"), -1);
    EXPECT_TRUE(vault::is_vault_object_kind_name(" Folder "));
    EXPECT_FALSE(vault::is_vault_object_kind_name("folders"));
}

TEST(VaultReplyReadersTest, BodiesAndLenientReaders) {
    vault::VaultIntakeSettings settings;
    settings.instructions = "  Send here  ";
    settings.auto_expire = false;
    settings.expire_after_days = 9;
    settings.notify_targets = {" a@x.example ", "  "};
    settings.max_upload_size_bytes = 0;
    EXPECT_EQ(vault::vault_intake_settings_body(settings, "1234"),
              QJsonDocument::fromJson(R"({"instructions":"Send here","require_sender_note":false,
                "require_access_code":false,"require_human_verification":true,"auto_expire":false,
                "expire_after_days":0,"notify_on_upload":false,"notify_targets":["a@x.example"],
                "allow_directory_uploads":false,"max_upload_size_bytes":null})").object());
    settings.require_access_code = true;
    settings.max_upload_size_bytes = 4096;
    const QJsonObject with_code = vault::vault_intake_settings_body(settings, " 12 ");
    EXPECT_EQ(with_code.value("access_code"), "12");
    EXPECT_EQ(with_code.value("max_upload_size_bytes"), 4096);
    EXPECT_FALSE(vault::vault_intake_settings_body(settings, "  ").contains("access_code"));

    const vault::VaultIntakeSettings read = vault::parse_vault_intake_settings(QJsonDocument::fromJson(
        R"({"require_human_verification":null,"expire_after_days":"12","notify_targets":[" ",3,"b"],
            "max_upload_size_bytes":"abc"})").object());
    EXPECT_TRUE(read.require_human_verification);
    EXPECT_EQ(read.expire_after_days, 12);
    EXPECT_EQ(read.notify_targets, (QList<QString>{"b"}));
    EXPECT_EQ(read.max_upload_size_bytes, std::optional<std::int64_t>(0));

    vault::VaultSettingsChange change;
    change.keep_revision_count = 2;
    EXPECT_EQ(vault::vault_settings_change_body(change).keys(),
              (QStringList{"display_name", "keep_revision_count", "versioning_enabled"}));

    vault::VaultSearchQuery query;
    query.operator_name = "  ";
    query.cursor = " next ";
    query.index_version = 0;
    query.tokens_b64 = {"t", "t"};
    const QJsonObject search = vault::vault_search_request_json(query);
    EXPECT_EQ(search.value("operator"), "and");
    EXPECT_EQ(search.value("cursor"), "next");
    EXPECT_EQ(search.value("index_version"), 1);
    EXPECT_EQ(search.value("tokens_b64").toArray().size(), 2);

    const vault::VaultSettings parsed = vault::parse_vault_settings(
        QJsonDocument::fromJson(R"({"keep_revision_count":0})").object());
    EXPECT_FALSE(parsed.versioning_enabled);
    EXPECT_EQ(parsed.soft_delete_grace_days, 30);
    EXPECT_TRUE(parsed.recovery_material_required);
    const vault::VaultOverview overview = vault::parse_vault_overview(
        QJsonDocument::fromJson(R"({"folder_count":2,"file_count":3,"summary_cards":["x",1,{"label":"L"}]})").object());
    EXPECT_EQ(overview.object_count, 5);
    EXPECT_EQ(overview.summary_cards.size(), 1);

    const vault::VaultEntry entry = vault::vault_entry_from_api_json(QJsonDocument::fromJson(
        R"({"object_id":"x","type":"Folder","updated_at":" 17 ","is_pending_delete":false,"deleting_at":"soon",
            "encrypted_metadata":{"ciphertext_b64":"c","metadata_key_source":2,"metadata_generation":1.5}})").object());
    EXPECT_EQ(entry.object_id, "");
    EXPECT_EQ(entry.type_label, "File");
    EXPECT_EQ(entry.updated_at_epoch, 17);
    EXPECT_TRUE(entry.is_pending_delete);
    EXPECT_TRUE(entry.is_vault_intake_upload);
    EXPECT_EQ(entry.encrypted_metadata.metadata_generation, 1);

    const vault::VaultUnlockMaterial material = vault::parse_vault_unlock_material(QJsonDocument::fromJson(
        R"({"vault_id":5,"scope":"  ","key_version":"2","wrap_version":2.5,"wrapped_root_dir_key_b64":"k",
            "has_vault_context":false})").object());
    EXPECT_EQ(material.vault_id, "");
    EXPECT_EQ(material.scope, "private");
    EXPECT_EQ(material.key_version, 2);
    EXPECT_EQ(material.wrap_version, 1);
    EXPECT_FALSE(material.has_vault_context);

    const vault::VaultShareLink link = vault::vault_share_link_from_api_json(QJsonDocument::fromJson(
        R"({"id":" ","share_link_id":"B","created_at_epoch":"1700","target_parent_chain":[{"object_id":"P","id":"Q"},"x"]})")
                                                                               .object());
    EXPECT_EQ(link.id, "B");
    EXPECT_EQ(link.created_at_epoch, 1700);
    EXPECT_TRUE(link.can_revoke);
    ASSERT_EQ(link.target_parent_chain.size(), 1);
    EXPECT_EQ(link.target_parent_chain[0].object_id, "P");
    EXPECT_EQ(vault::share_link_item_to_json({" o ", "f", "p"}),
              QJsonDocument::fromJson(R"({"object_id":" o ","fek_wrapped_for_share_b64":"f",
                  "public_metadata_wrapped_b64":"p"})").object());

    struct WorkspaceCase {
        const char* name;
        const char* json;
        QString generation;
    };
    const std::vector<WorkspaceCase> generations = {
        {"number", R"({"id":"v","authorization_generation":7})", ""},
        {"zero", R"({"id":"v","authorization_generation":"0"})", ""},
        {"leading zero", R"({"id":"v","authorization_generation":"07"})", ""},
        {"sign", R"({"id":"v","authorization_generation":"+7"})", ""},
        {"blank", R"({"id":"v","authorization_generation":" 7"})", ""},
        {"2^63", R"({"id":"v","authorization_generation":"9223372036854775808"})", ""},
        {"largest", R"({"id":"v","authorization_generation":"9223372036854775807"})", "9223372036854775807"},
    };
    for (const WorkspaceCase& c : generations) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault::vault_workspace_from_list_json(QJsonDocument::fromJson(c.json).object()).authorization_generation,
                  c.generation);
    }
    const vault::VaultWorkspace shared = vault::vault_workspace_from_list_json(
        QJsonDocument::fromJson(R"({"id":" v ","workspace_type":"shared_folder","display_name":"  ",
            "verification_export":{"version":2,"available":true},"encrypted_metadata":{}})").object());
    EXPECT_EQ(shared.vault_id, "v");
    EXPECT_EQ(shared.workspace_id, "v");
    EXPECT_TRUE(shared.is_shared_scope);
    EXPECT_FALSE(shared.can_write);
    EXPECT_EQ(shared.name, "Shared folder");
    EXPECT_EQ(shared.kind_label, "Vault");
    EXPECT_EQ(shared.verification_export.version, 2);
    EXPECT_FALSE(shared.verification_export.available);
    EXPECT_FALSE(shared.has_encrypted_metadata);
}

} // namespace

namespace {

TEST_F(VaultClientTest, WorkspaceListDropsRowsWithoutIdentityOrCanonicalGeneration) {
    service_.set_fault("/api/v1/vault/list", Fault{0, false, raw_json(200, R"([
        {"id":"a","authorization_generation":"1"},
        {"id":"b","authorization_generation":7},
        {"id":"c","authorization_generation":"0"},
        {"id":"d","authorization_generation":"9223372036854775808"},
        {"id":"  ","authorization_generation":"5"},
        "text",
        {"id":"e","workspace_id":" w-e ","authorization_generation":"9223372036854775807"}
    ])")});
    vault::VaultClient client(config());
    const vault::VaultWorkspaceListResult result = client.list_workspaces();
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.workspaces.size(), 2);
    EXPECT_EQ(result.workspaces[0].vault_id, "a");
    EXPECT_EQ(result.workspaces[1].workspace_id, "w-e");
    service_.set_fault("/api/v1/vault/list", Fault{0, false, raw_json(200, "[]")});
    const vault::VaultWorkspaceListResult empty = client.list_workspaces();
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.workspaces.isEmpty());
}

TEST_F(VaultClientTest, SessionCookieGoesOnlyToAddressesThatMayCarryIt) {
    vault::VaultClient client(config());
    struct Case {
        const char* name;
        QString url;
        bool cookie;
    };
    const std::vector<Case> cases = {
        {"https anywhere", "https://vault.zorvanta.example/api/v1/vault/list", true},
        {"http to loopback", "http://127.0.0.1:8080/api/v1/vault/list", true},
        {"http elsewhere", "http://vault.zorvanta.example/api/v1/vault/list", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkRequest request{QUrl(c.url)};
        client.apply_common_headers(request);
        EXPECT_EQ(request.hasRawHeader("Cookie"), c.cookie);
    }
}

TEST_F(VaultClientTest, StateSeededFromJsonAnswersTheClient) {
    const QJsonObject seed = QJsonDocument::fromJson(R"({
        "sessions":["seeded"],
        "vaults":[{"vault_id":"s1","name":"Seeded","root_object_id":"r","authorization_generation":4,
                   "objects":[{"object_id":"r","kind":"folder","encrypted_metadata":{"ciphertext_b64":"Yw==",
                                  "nonce_b64":"bg==","metadata_key_version":1,"metadata_generation":1,
                                  "metadata_schema_version":1,"metadata_aead_alg":2}},
                              {"object_id":"f","parent_object_id":"r","plain_byte_size":5,
                               "encrypted_metadata":{"ciphertext_b64":"Yw==","nonce_b64":"bg==",
                                  "metadata_key_version":1,"metadata_generation":1,"metadata_schema_version":1,
                                  "metadata_aead_alg":1}}]}]
    })").object();
    service_.with_state([&](ServiceState& state) { state.vault = zorvan::test_support::vault_state_from_json(seed); });
    vault::VaultClientConfig cfg = config();
    cfg.session_cookie = "seeded";
    vault::VaultClient client(cfg);
    const vault::VaultWorkspaceListResult list = client.list_workspaces();
    ASSERT_EQ(list.workspaces.size(), 1);
    EXPECT_EQ(list.workspaces[0].authorization_generation, "4");
    const vault::VaultBrowseResult listing = client.browser("s1", "", "", "");
    ASSERT_TRUE(listing.ok);
    ASSERT_EQ(listing.listing.entries.size(), 1);
    EXPECT_EQ(listing.listing.entries[0].plain_byte_size, 5);
    const vault::VaultSyncSnapshotResult snapshot = client.sync_snapshot("s1", "");
    EXPECT_TRUE(snapshot.ok) << snapshot.error_message.toStdString();
    EXPECT_EQ(snapshot.items.size(), 1);
}

} // namespace
