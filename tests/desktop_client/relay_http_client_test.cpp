#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"
#include "service/fetch_reply.h"
#include "service/relay_endpoints.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace zorvan::desktop::relay {
namespace {

using test_support::CannedReply;
using test_support::Fault;
using test_support::RecordedRequest;
using test_support::TestService;
using test_support::failure_reply;
using test_support::json_reply;

const QString kCookie = "session-1";
const QString kTransferId = "3f2c1d4e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

QString locator() {
    return encode_base64url(QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
}

QString descriptor_of(int bytes) {
    return encode_base64url(QByteArray(bytes, '\x5a'));
}

// The stand-in over https with a CA made for this run; the process trusts that CA (as the
// programs do with SSL_CERT_FILE) and nothing is switched off.
class RelayHttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<QTemporaryDir>();
        certificates = test_support::TestCertificates::create(folder->path());
        if (certificates) {
            previous = QSslConfiguration::defaultConfiguration();
            QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
            trusting.setCaCertificates(certificates->client_configuration().caCertificates());
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
    }
    static void TearDownTestSuite() {
        if (certificates) QSslConfiguration::setDefaultConfiguration(previous);
        certificates.reset();
        folder.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(certificates.has_value()) << "openssl could not make the test authority";
        test_support::TestServiceOptions options;
        options.tls = certificates->server_configuration();
        ASSERT_TRUE(service.start(options));
        ASSERT_EQ(service.base_url().scheme(), "https");
    }

    RelayClientConfig config() const {
        RelayClientConfig c;
        c.base_url = service.base_url();
        c.session_cookie = kCookie;
        c.network_timeout_ms = 10000;
        return c;
    }

    void fail_with(const QString& path, const CannedReply& reply) {
        Fault fault;
        fault.replace = reply;
        service.set_fault(path, fault);
    }

    RecordedRequest last_to(const QString& path) const {
        const QList<RecordedRequest> requests = service.requests_to(path);
        return requests.isEmpty() ? RecordedRequest{} : requests.last();
    }

    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::optional<test_support::TestCertificates> certificates;
    static inline QSslConfiguration previous;
    TestService service;
};

TEST_F(RelayHttpClientTest, TransferSessionsWithRecordedBodiesAndHeaders) {
    RelayHttpClient client(config());
    const RelayTransferSessionResult created = client.create_transfer_session({12, "a.bin", "team-1"});
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    EXPECT_EQ(created.http_status, 200);
    EXPECT_TRUE(is_relay_transfer_uuid(created.transfer_id));
    EXPECT_TRUE(created.relay_session_token.startsWith("rst-"));
    EXPECT_GT(created.relay_token_expires_at, 0);
    EXPECT_EQ(created.relay_vertical, "test");
    EXPECT_EQ(created.relay_admission_mode, "direct");
    EXPECT_EQ(created.single_link_lookup, "v1");
    const RecordedRequest create = last_to("/api/v1/create-transfer-session");
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.body, R"({"file_name":"a.bin","file_size":12,"team_id":"team-1"})");
    EXPECT_EQ(create.header("Accept"), "application/json");
    EXPECT_EQ(create.header("Content-Type"), "application/json");
    EXPECT_EQ(create.header("Cookie"), "zv_sid=session-1");

    service.relay().set_single_link_lookup(QString());
    const RelayTransferSessionResult bare = client.create_transfer_session({0, "", ""});
    EXPECT_TRUE(bare.ok);
    EXPECT_TRUE(bare.single_link_lookup.isEmpty());
    EXPECT_EQ(last_to("/api/v1/create-transfer-session").body, R"({"file_size":0})");

    const RelayTransferSessionRefreshResult refreshed = client.refresh_transfer_session({created.transfer_id, 0});
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(last_to("/api/v1/refresh-transfer-session").body,
              QByteArray(R"({"transfer_id":")") + created.transfer_id.toUtf8() + R"("})");
    EXPECT_NE(refreshed.relay_session_token, created.relay_session_token);
    EXPECT_EQ(refreshed.transfer_url, QUrl("wss://relay.test.invalid/ws/" + created.transfer_id));
    client.refresh_transfer_session({created.transfer_id, 77});
    EXPECT_EQ(last_to("/api/v1/refresh-transfer-session").body,
              QByteArray(R"({"file_size":77,"transfer_id":")") + created.transfer_id.toUtf8() + R"("})");

    const RelayHttpStatus cancelled = client.cancel_transfer_session(created.transfer_id);
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(service.relay().sessions().value(created.transfer_id).cancelled);
    const RelayTransferSessionRefreshResult after = client.refresh_transfer_session({created.transfer_id, 0});
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.http_status, 409);
    EXPECT_EQ(after.error, "relay_transfer_not_resumable");
    EXPECT_EQ(after.error_category, RelayErrorCategory::invalid_transition);

    const RelayHttpStatus unknown = client.cancel_transfer_session("nope");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.http_status, 404);
    EXPECT_EQ(unknown.error, "relay_transfer_not_found");
    EXPECT_EQ(unknown.error_category, RelayErrorCategory::invalid_transition);
}

TEST_F(RelayHttpClientTest, FailureCategoryPrecedence) {
    const QString path = "/api/v1/create-transfer-session";
    struct Case {
        const char* name;
        std::optional<CannedReply> reply;
        int status;
        RelayErrorCategory category;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"challenge page header", failure_reply("challenge_header"), 403, RelayErrorCategory::cloudflare_challenge,
         "forbidden"},
        {"challenge page body", failure_reply("challenge_page"), 403, RelayErrorCategory::cloudflare_challenge, ""},
        {"quota code on a 429", json_reply(429, {{"error", "free_relay_bytes_limit_exceeded"}}), 429,
         RelayErrorCategory::quota_exceeded, "free_relay_bytes_limit_exceeded"},
        {"429", failure_reply("rate_limited"), 429, RelayErrorCategory::rate_limited, ""},
        {"429 with a non-quota code", json_reply(429, {{"error", "max_file_size_exceeded"}}), 429,
         RelayErrorCategory::rate_limited, "max_file_size_exceeded"},
        {"401", failure_reply("unauthorized"), 401, RelayErrorCategory::auth_expired, "unauthorized"},
        {"401 with an unknown code", json_reply(401, {{"error", "who_are_you"}}), 401,
         RelayErrorCategory::auth_expired, "who_are_you"},
        {"503 without a code", CannedReply{503, "text/plain", "down", {}}, 503, RelayErrorCategory::server_error, ""},
        {"503 with a maintenance code", failure_reply("service_unavailable_json"), 503,
         RelayErrorCategory::server_error, "maintenance"},
        {"404 relay_transfer_not_found", json_reply(404, {{"error", "relay_transfer_not_found"}}), 404,
         RelayErrorCategory::invalid_transition, "relay_transfer_not_found"},
        {"404 with an unknown code", json_reply(404, {{"error", "no_such_thing"}}), 404, RelayErrorCategory::unknown,
         "no_such_thing"},
        {"400 with a file size code", json_reply(400, {{"error", "max_file_size_exceeded"}}), 400,
         RelayErrorCategory::file_too_large, "max_file_size_exceeded"},
        {"400 without a code", CannedReply{400, "text/plain", "bad", {}}, 400, RelayErrorCategory::invalid_transition,
         ""},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.reply.has_value());
        fail_with(path, *c.reply);
        const RelayTransferSessionResult result = client.create_transfer_session({1, "", ""});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.error_category, c.category);
        EXPECT_EQ(result.error, QString::fromUtf8(c.error));
    }
    service.clear_faults();

    // A 2xx that fails validation names no code.
    fail_with("/api/v1/refresh-transfer-session", json_reply(200, {{"transfer_id", "x"}}));
    const RelayTransferSessionRefreshResult refresh = client.refresh_transfer_session({"x", 0});
    EXPECT_FALSE(refresh.ok);
    EXPECT_EQ(refresh.http_status, 200);
    EXPECT_EQ(refresh.error_category, RelayErrorCategory::invalid_transition);
    EXPECT_TRUE(refresh.error.isEmpty());
    fail_with("/api/v1/create-transfer-session", CannedReply{201, "application/json", "", {}});
    const RelayTransferSessionResult empty_created = client.create_transfer_session({1, "", ""});
    EXPECT_TRUE(empty_created.ok);
    EXPECT_TRUE(empty_created.transfer_id.isEmpty());

    // No reply at all: status 0, network error.
    RelayClientConfig closed = config();
    closed.base_url = QUrl("https://127.0.0.1:1");
    RelayHttpClient unreachable(closed);
    const RelayConnectionMeta none = unreachable.fetch_connection_meta();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.http_status, 0);
    EXPECT_EQ(none.error_category, RelayErrorCategory::network_error);
}

TEST_F(RelayHttpClientTest, StalledReplyIsAbortedAtTheTimeOut) {
    Fault slow;
    slow.delay_ms = 4000;
    service.set_fault("/api/v1/get-conx-meta", slow);
    RelayClientConfig quick = config();
    quick.network_timeout_ms = 200;
    RelayHttpClient client(quick);
    QElapsedTimer clock;
    clock.start();
    const RelayConnectionMeta meta = client.fetch_connection_meta();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.http_status, 0);
    EXPECT_EQ(meta.error_category, RelayErrorCategory::network_error);
}

TEST_F(RelayHttpClientTest, ConnectionMetaAndRouteForms) {
    struct Case {
        const char* name;
        QString route;
        QString expected;
    };
    const QUrl base = service.base_url();
    const std::vector<Case> cases = {
        {"host, port and path", "relay-lb.example:9443/route", "https://relay-lb.example:9443/route"},
        {"absolute path", "/relay/http", base.toString() + "/relay/http"},
        {"absolute URL", "http://lb.example:8080/x", "http://lb.example:8080/x"},
        {"empty", "", ""},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.relay().set_lb_http_route(c.route);
        const RelayConnectionMeta meta = client.fetch_connection_meta();
        EXPECT_TRUE(meta.ok);
        EXPECT_EQ(meta.ws_url, QUrl("wss://relay.test.invalid/ws"));
        EXPECT_EQ(meta.http_route_url.toString(), c.expected);
    }
    const RecordedRequest request = last_to("/api/v1/get-conx-meta");
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(request.header("Cookie"), "zv_sid=session-1");
    service.relay().set_ws_host(QString());
    const RelayConnectionMeta missing = client.fetch_connection_meta();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error_category, RelayErrorCategory::invalid_transition);
    EXPECT_EQ(relay_route_url("lb:1/x", QUrl("http://base.example")).toString(), "http://lb:1/x");
}

TEST_F(RelayHttpClientTest, CookieRotation) {
    int rotations = 0;
    QString rotated_to;
    RelayClientConfig c = config();
    c.on_session_cookie_rotated = [&](const QString& value) {
        rotations += 1;
        rotated_to = value;
    };
    RelayHttpClient client(c);
    service.relay().set_rotated_cookie(kCookie);
    ASSERT_TRUE(client.fetch_connection_meta().ok);
    EXPECT_EQ(rotations, 0); // the same value is no rotation
    service.relay().set_rotated_cookie(QString("session-2"));
    ASSERT_TRUE(client.fetch_connection_meta().ok);
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(rotated_to, "session-2");
    EXPECT_EQ(client.config().session_cookie, "session-2");
    service.relay().set_session_cookie("session-2");
    ASSERT_TRUE(client.fetch_connection_meta().ok);
    EXPECT_EQ(last_to("/api/v1/get-conx-meta").header("Cookie"), "zv_sid=session-2");
    EXPECT_EQ(rotations, 1);

    // Anonymous lookups send no cookie and ignore a rotation.
    service.relay().set_rotated_cookie(QString("session-3"));
    client.fetch_single_link(locator());
    const RecordedRequest lookup = last_to("/api/v1/relay-single-links/" + relay_single_locator_hash(locator()));
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_FALSE(lookup.has_header("Cookie"));
    EXPECT_EQ(lookup.header("Accept"), "application/json");
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(client.config().session_cookie, "session-2");

    RelayClientConfig anonymous = config();
    anonymous.session_cookie.clear();
    RelayHttpClient no_cookie(anonymous);
    no_cookie.fetch_connection_meta();
    EXPECT_FALSE(last_to("/api/v1/get-conx-meta").has_header("Cookie"));
}

TEST_F(RelayHttpClientTest, AnonymousLookupsFollowNoRedirect) {
    const QString path = "/api/v1/relay-single-links/" + relay_single_locator_hash(locator());
    fail_with(path, CannedReply{302, "text/plain", "", {{"Location", service.url("/test/echo").toString().toUtf8()}}});
    RelayHttpClient client(config());
    const RelaySingleLinkRecord record = client.fetch_single_link(locator());
    EXPECT_FALSE(record.ok);
    EXPECT_EQ(record.http_status, 302);
    EXPECT_TRUE(service.requests_to("/test/echo").isEmpty());
}

TEST_F(RelayHttpClientTest, CookieBearingRequestsFollowNoRedirectToAnotherOrigin) {
    TestService other;
    test_support::TestServiceOptions options;
    options.tls = certificates->server_configuration();
    ASSERT_TRUE(other.start(options));
    fail_with("/api/v1/get-conx-meta",
              CannedReply{302, "text/plain", "", {{"Location", other.url("/api/v1/get-conx-meta").toString().toUtf8()}}});
    RelayHttpClient client(config());
    const RelayConnectionMeta meta = client.fetch_connection_meta();
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.http_status, 302);
    EXPECT_TRUE(other.requests().isEmpty()); // the cookie never reached the other address

    // The same origin is still followed.
    fail_with("/api/v1/get-conx-meta",
              CannedReply{302, "text/plain", "", {{"Location", service.url("/test/echo").toString().toUtf8()}}});
    client.fetch_connection_meta();
    ASSERT_EQ(service.requests_to("/test/echo").size(), 1);
    EXPECT_EQ(service.requests_to("/test/echo").first().header("Cookie"), "zv_sid=session-1");
}

TEST_F(RelayHttpClientTest, SingleLinkPublishAndLookup) {
    RelayHttpClient client(config());
    const QString hash = relay_single_locator_hash(locator());
    const RelaySingleLinkRecord unknown = client.fetch_single_link(locator());
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.http_status, 404);
    EXPECT_EQ(unknown.error, "relay_single_link_not_found");
    EXPECT_EQ(unknown.error_category, RelayErrorCategory::unknown);

    const RelaySingleLinkPutResult first = client.put_single_link({locator(), kTransferId, descriptor_of(41), 0});
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_EQ(first.revision, 1);
    EXPECT_GT(first.expires_at, 0);
    const RecordedRequest put = last_to("/api/v1/relay-single-links/" + hash);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Cookie"), "zv_sid=session-1");
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.body, QByteArray(R"({"encrypted_descriptor":")") + descriptor_of(41).toUtf8() +
                            R"(","expected_revision":0,"transfer_id":")" + kTransferId.toUtf8() + R"("})");

    const RelaySingleLinkPutResult second = client.put_single_link({locator(), kTransferId, descriptor_of(16424), 1});
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.revision, 2);
    const RelaySingleLinkPutResult stale = client.put_single_link({locator(), kTransferId, descriptor_of(41), 1});
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.http_status, 409);
    EXPECT_EQ(stale.error, "relay_single_link_revision_conflict");

    const RelaySingleLinkRecord record = client.fetch_single_link(locator());
    ASSERT_TRUE(record.ok) << record.error.toStdString();
    EXPECT_EQ(record.transfer_id, kTransferId);
    EXPECT_EQ(record.revision, 2);
    EXPECT_EQ(record.encrypted_descriptor, descriptor_of(16424));
}

TEST_F(RelayHttpClientTest, SingleLinkReplyRules) {
    const QString path = "/api/v1/relay-single-links/" + relay_single_locator_hash(locator());
    const auto record_reply = [](qint64 revision, const QString& descriptor, const QString& id) {
        return json_reply(200, {{"transfer_id", id},
                                {"encrypted_descriptor", descriptor},
                                {"revision", revision},
                                {"expires_at", 1900000000}});
    };
    struct Case {
        const char* name;
        CannedReply reply;
        bool ok;
        RelayErrorCategory category;
    };
    const std::vector<Case> cases = {
        {"revision 3", record_reply(3, descriptor_of(41), kTransferId), true, RelayErrorCategory::none},
        {"revision 0", record_reply(0, descriptor_of(41), kTransferId), false, RelayErrorCategory::invalid_transition},
        {"descriptor of 40 bytes", record_reply(3, descriptor_of(40), kTransferId), false,
         RelayErrorCategory::invalid_transition},
        {"descriptor of 16425 bytes", record_reply(3, descriptor_of(16425), kTransferId), false,
         RelayErrorCategory::invalid_transition},
        {"upper-case transfer id", record_reply(3, descriptor_of(41), kTransferId.toUpper()), false,
         RelayErrorCategory::invalid_transition},
        {"408", json_reply(408, {}), false, RelayErrorCategory::network_error},
        {"404 relay_transfer_not_found", json_reply(404, {{"error", "relay_transfer_not_found"}}), false,
         RelayErrorCategory::invalid_transition},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fail_with(path, c.reply);
        const RelaySingleLinkRecord record = client.fetch_single_link(locator());
        EXPECT_EQ(record.ok, c.ok);
        EXPECT_EQ(record.error_category, c.category);
        if (c.reply.status == 408) {
            EXPECT_TRUE(record.error.isEmpty());
        }
    }

    fail_with(path, json_reply(200, {{"transfer_id", "00000000-0000-4000-8000-000000000000"},
                                     {"revision", 2},
                                     {"expires_at", 1900000000}}));
    const RelaySingleLinkPutResult other = client.put_single_link({locator(), kTransferId, descriptor_of(41), 1});
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.http_status, 200);
    EXPECT_EQ(other.error_category, RelayErrorCategory::invalid_transition);
    fail_with(path, json_reply(408, {{"error", "timeout"}}));
    EXPECT_EQ(client.put_single_link({locator(), kTransferId, descriptor_of(41), 1}).error_category,
              RelayErrorCategory::network_error); // the code names it, not the status
}

TEST_F(RelayHttpClientTest, SingleLinkLocalRefusalsSendNothing) {
    const QString good = locator();
    struct Case {
        const char* name;
        RelaySingleLinkPutRequest request;
        bool lookup_too; // the locator alone is already wrong
    };
    const std::vector<Case> cases = {
        {"locator of 21 characters", {good.left(21), kTransferId, descriptor_of(41), 0}, true},
        {"locator of 23 characters", {good + "A", kTransferId, descriptor_of(41), 0}, true},
        {"padded locator", {good + "==", kTransferId, descriptor_of(41), 0}, true},
        {"expected revision -1", {good, kTransferId, descriptor_of(41), -1}, false},
        {"upper-case transfer id", {good, kTransferId.toUpper(), descriptor_of(41), 0}, false},
        {"descriptor of 40 bytes", {good, kTransferId, descriptor_of(40), 0}, false},
        {"descriptor of 16425 bytes", {good, kTransferId, descriptor_of(16425), 0}, false},
        {"padded descriptor", {good, kTransferId, descriptor_of(41) + "=", 0}, false},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelaySingleLinkPutResult put = client.put_single_link(c.request);
        EXPECT_FALSE(put.ok);
        EXPECT_EQ(put.http_status, 0);
        EXPECT_EQ(put.error, "invalid_relay_single_link");
        EXPECT_EQ(put.error_category, RelayErrorCategory::invalid_transition);
        if (c.lookup_too) {
            const RelaySingleLinkRecord record = client.fetch_single_link(c.request.locator);
            EXPECT_EQ(record.error, "invalid_relay_single_link");
            EXPECT_EQ(record.error_category, RelayErrorCategory::invalid_transition);
        }
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

// A request to a plain-http host beyond loopback, carried to the stand-in through a proxy so that
// it really goes out: the cookie travels only when the configuration allows plain http.
TEST(RelayHttpClientCookieScope, SessionCookieStaysOffPlainHttpBeyondLoopback) {
    TestService service;
    ASSERT_TRUE(service.start());
    service.relay().set_rotated_cookie(QString("stolen-rotation"));
    struct Case {
        const char* name;
        bool allow_local_http;
        bool cookie_sent;
    };
    const std::vector<Case> cases = {{"flag off", false, false}, {"flag on", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", service.base_url().port()));
        RelayClientConfig config;
        config.base_url = QUrl("http://relay.example.test");
        config.session_cookie = kCookie;
        config.allow_local_http = c.allow_local_http;
        int rotations = 0;
        config.on_session_cookie_rotated = [&](const QString&) { rotations += 1; };
        RelayHttpClient client(config, &manager);
        client.fetch_connection_meta();
        const QList<RecordedRequest> requests = service.requests_to("/api/v1/get-conx-meta");
        ASSERT_FALSE(requests.isEmpty());
        EXPECT_EQ(requests.last().has_header("Cookie"), c.cookie_sent);
        EXPECT_EQ(rotations, c.cookie_sent ? 1 : 0);
        EXPECT_EQ(client.config().session_cookie, c.cookie_sent ? "stolen-rotation" : kCookie);
    }
    // Loopback http carries it without the flag.
    RelayClientConfig loopback;
    loopback.base_url = service.base_url();
    loopback.session_cookie = kCookie;
    RelayHttpClient local(loopback);
    local.fetch_connection_meta();
    EXPECT_EQ(service.requests_to("/api/v1/get-conx-meta").last().header("Cookie"), "zv_sid=session-1");
}

TEST(RelayRetryAfter, HeaderAndBodyValues) {
    const QDateTime now = QDateTime::fromString("Tue, 15 Nov 1994 08:12:31 +0000", Qt::RFC2822Date);
    ASSERT_TRUE(now.isValid());
    struct Case {
        const char* name;
        QJsonObject body;
        QByteArray header;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"seconds", {}, "120", 120000},
        {"zero", {}, "0", 0},
        {"blank padded", {}, "  5 ", 5000},
        {"plus sign", {}, "+7", 7000},
        {"negative ignored", {{"retry_after_ms", 300}}, "-5", 300},
        {"capped seconds", {}, "99999999", 2147483000},
        {"date a minute ahead", {}, "Tue, 15 Nov 1994 08:13:31 GMT", 60000},
        {"past date", {}, "Tue, 15 Nov 1994 08:11:31 GMT", 0},
        {"past date, larger body", {{"retry_after_ms", 2500}}, "Tue, 15 Nov 1994 08:11:31 GMT", 2500},
        {"body only", {{"retry_after_ms", 1234}}, "", 1234},
        {"body larger than header", {{"retry_after_ms", 9000}}, "3", 9000},
        {"fractional body ignored", {{"retry_after_ms", 1.5}}, "", 0},
        {"body beyond 2^53 ignored", {{"retry_after_ms", 9007199254740992.0}}, "", 0},
        {"large safe body clamped", {{"retry_after_ms", 9007199254740991.0}}, "", 2147483647},
        {"garbage header", {}, "soon", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_after_ms_from_values(c.body, c.header, now), c.expected);
    }
}

TEST(RelayRetryAfter, ReadFromARealReply) {
    TestService service;
    ASSERT_TRUE(service.start());
    QNetworkAccessManager manager;
    const test_support::FetchedReply fetched =
        test_support::fetch(manager, service.url("/test/failure/rate_limited_retry_after"));
    const QJsonObject body = QJsonDocument::fromJson(fetched.body).object();
    EXPECT_EQ(retry_after_ms_from_reply(fetched.reply.get(), body), 30000);
    EXPECT_EQ(retry_after_ms_from_reply(nullptr, QJsonObject{{"retry_after_ms", 5}}), 5);
}

TEST(RelayHttpValueReaders, AcceptAndRefuse) {
    EXPECT_EQ(json_safe_integer(QJsonValue(5.0)), std::optional<std::int64_t>(5));
    EXPECT_FALSE(json_safe_integer(QJsonValue(-1)));
    EXPECT_FALSE(json_safe_integer(QJsonValue("5")));
    EXPECT_FALSE(json_positive_integer(QJsonValue(0)));
    EXPECT_EQ(max_concurrent_streams_from_json(QJsonValue(256)), std::optional<std::int32_t>(256));
    EXPECT_FALSE(max_concurrent_streams_from_json(QJsonValue(257)));
    EXPECT_FALSE(max_concurrent_streams_from_json(QJsonValue(0)));
    EXPECT_EQ(canonical_decimal_int64(QJsonValue("120")), std::optional<std::int64_t>(120));
    for (const char* refused : {"0120", "+5", " 5", "-5", "5x", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(canonical_decimal_int64(QJsonValue(QString::fromLatin1(refused))));
    }
    EXPECT_TRUE(is_trimmed_nonempty_string(QJsonValue("a")));
    EXPECT_FALSE(is_trimmed_nonempty_string(QJsonValue(" a")));
    EXPECT_FALSE(is_trimmed_nonempty_string(QJsonValue("")));
    EXPECT_EQ(relay_socket_url_from_json(QJsonValue("https://relay.example/ws"))->toString(), "wss://relay.example/ws");
    EXPECT_EQ(relay_socket_url_from_json(QJsonValue("http://relay.example"))->scheme(), "ws");
    for (const char* refused : {"ftp://relay.example", "wss://relay.example/?q=1", "wss://u@relay.example",
                                "wss://relay.example/#f", "relay.example", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(relay_socket_url_from_json(QJsonValue(QString::fromLatin1(refused))));
    }
}

} // namespace
} // namespace zorvan::desktop::relay
