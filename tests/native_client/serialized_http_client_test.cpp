#include "native_client/serialized_http_client.h"
#include "service/qt_test_printers.h"
#include "service/test_certificates.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

using zorvan::native::make_serialized_http_client;
using zorvan::native::NativeHttpResponse;
using zorvan::native::NativeHttpVerb;
using zorvan::native::SerializedHttpClient;
using zorvan::test_support::TestService;

namespace {

constexpr int kGenerousTimeoutMs = 10000;

class SerializedHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    QNetworkRequest request(const QString& path_and_query) const {
        return QNetworkRequest(service.url(path_and_query));
    }

    static QJsonObject json(const NativeHttpResponse& response) {
        return QJsonDocument::fromJson(response.body).object();
    }

    TestService service;
};

// Counts the requests a manager is asked to send and the replies that finished. A reply is
// counted on the lane thread before the lane hands its response to the caller.
class CountingManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;
    std::atomic<int> created{0};
    std::atomic<int> finished{0};

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* body) override {
        created += 1;
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, body);
        connect(reply, &QNetworkReply::finished, reply, [this] { finished += 1; });
        return reply;
    }
};

TEST_F(SerializedHttpClientTest, SizeLimitAcceptsUpToTheLimitAndRejectsOneByteMore) {
    struct Case {
        const char* name;
        qint64 body_bytes;
        qint64 max_bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no limit takes a large body", 1 << 20, -1, true},
        {"limit 0 takes an empty body", 0, 0, true},
        {"limit 0 refuses a single byte", 1, 0, false},
        {"body exactly at the limit", 1000, 1000, true},
        {"body one byte past the limit", 1001, 1000, false},
        {"large body one byte past the limit", 300001, 300000, false},
    };
    auto lane = make_serialized_http_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeHttpResponse response =
            lane->get(request(QStringLiteral("/test/bytes?n=%1").arg(c.body_bytes)), kGenerousTimeoutMs, c.max_bytes);
        EXPECT_EQ(response.status, 200);
        if (c.accepted) {
            EXPECT_EQ(response.network_error, 0) << response.error.toStdString();
            EXPECT_EQ(response.body.size(), c.body_bytes);
        } else {
            EXPECT_EQ(response.network_error, QNetworkReply::UnknownContentError);
            EXPECT_EQ(response.error, QStringLiteral("Network response exceeded the allowed size"));
            EXPECT_LE(response.body.size(), c.max_bytes);
        }
    }
}

TEST_F(SerializedHttpClientTest, TimeLimitAbortsASlowReply) {
    struct Case {
        const char* name;
        int timeout_ms;
    };
    const std::vector<Case> cases = {{"short limit", 150}, {"zero acts as one millisecond", 0}, {"negative", -5}};
    auto lane = make_serialized_http_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        const NativeHttpResponse response = lane->get(request("/test/echo?delay_ms=3000"), c.timeout_ms, -1);
        EXPECT_LT(clock.elapsed(), 2500);
        EXPECT_EQ(response.network_error, QNetworkReply::OperationCanceledError);
        EXPECT_EQ(response.error, QStringLiteral("Network request timed out"));
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.body.isEmpty());
    }
}

TEST_F(SerializedHttpClientTest, WaitingForTheLaneDoesNotCountAgainstTheTimeLimit) {
    // Wide margins on both sides, so that a loaded machine neither makes the second request
    // miss its own limit nor shortens its wait behind the first.
    constexpr int kFirstDelayMs = 2500;
    constexpr int kSecondLimitMs = 1200;
    auto lane = make_serialized_http_client();
    NativeHttpResponse first;
    std::thread slow([&] {
        first = lane->get(request(QStringLiteral("/test/echo?delay_ms=%1&tag=first").arg(kFirstDelayMs)),
                          kGenerousTimeoutMs, -1);
    });
    ASSERT_TRUE(service.wait_for_requests("/test/echo", 1, kGenerousTimeoutMs));

    // Queued behind the first for longer than its own limit, then needs ~100 ms of that limit.
    QElapsedTimer clock;
    clock.start();
    const NativeHttpResponse second = lane->get(request("/test/echo?delay_ms=100&tag=second"), kSecondLimitMs, -1);
    const qint64 waited_ms = clock.elapsed();
    slow.join();

    EXPECT_EQ(second.network_error, 0) << second.error.toStdString();
    EXPECT_EQ(json(second).value("tag").toString(), "second");
    EXPECT_GT(waited_ms, kSecondLimitMs);
    EXPECT_LT(second.elapsed_ms, kSecondLimitMs);
    EXPECT_EQ(json(first).value("tag").toString(), "first");
}

TEST_F(SerializedHttpClientTest, TwoCallersAreServedOneAfterTheOtherOnTheNativeHttpThread) {
    // Declared first: the lane hands the manager back before the manager goes.
    auto manager = std::make_unique<CountingManager>();
    auto lane = make_serialized_http_client(manager.get());
    ASSERT_EQ(manager->thread()->objectName(), QStringLiteral("NativeHttp"));

    NativeHttpResponse a;
    NativeHttpResponse b;
    std::thread caller_a([&] { a = lane->get(request("/test/echo?delay_ms=200&tag=a"), kGenerousTimeoutMs, -1); });
    std::thread caller_b([&] { b = lane->get(request("/test/echo?delay_ms=200&tag=b"), kGenerousTimeoutMs, -1); });
    caller_a.join();
    caller_b.join();

    EXPECT_EQ(json(a).value("tag").toString(), "a");
    EXPECT_EQ(json(b).value("tag").toString(), "b");
    EXPECT_EQ(service.max_in_flight(), 1);
    EXPECT_EQ(manager->created, 2);
}

TEST_F(SerializedHttpClientTest, ACallFromTheLaneThreadIsRefusedAtOnce) {
    auto manager = std::make_unique<QNetworkAccessManager>();
    auto lane = make_serialized_http_client(manager.get());
    NativeHttpResponse response;
    QMetaObject::invokeMethod(
        manager.get(), [&] { response = lane->get(request("/test/echo"), kGenerousTimeoutMs, -1); },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(response.network_error, QNetworkReply::UnknownNetworkError);
    EXPECT_EQ(response.error, QStringLiteral("Native network lane is unavailable"));
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.elapsed_ms, 0);
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(SerializedHttpClientTest, GetAndDeleteNeverSendABody) {
    struct Case {
        const char* name;
        NativeHttpVerb verb;
        const char* method;
        qint64 body_size;
    };
    const std::vector<Case> cases = {
        {"GET", NativeHttpVerb::Get, "GET", 0},
        {"DELETE", NativeHttpVerb::Delete, "DELETE", 0},
        {"POST", NativeHttpVerb::Post, "POST", 7},
        {"unknown verb goes out as POST", static_cast<NativeHttpVerb>(7), "POST", 7},
    };
    auto lane = make_serialized_http_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkRequest req = request("/test/echo");
        req.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
        const NativeHttpResponse response = lane->execute(c.verb, req, "payload", kGenerousTimeoutMs, -1);
        ASSERT_EQ(response.status, 200) << response.error.toStdString();
        EXPECT_EQ(json(response).value("method").toString(), c.method);
        EXPECT_EQ(json(response).value("body_size").toInteger(), c.body_size);
    }
}

TEST_F(SerializedHttpClientTest, AManagerLivingOnAnotherThreadIsIgnored) {
    QThread other;
    other.start();
    auto* foreign = new CountingManager;
    foreign->moveToThread(&other);
    {
        auto lane = make_serialized_http_client(foreign);
        const NativeHttpResponse response = lane->get(request("/test/echo"), kGenerousTimeoutMs, -1);
        EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(foreign->created, 0);
    EXPECT_EQ(foreign->thread(), &other);
    QMetaObject::invokeMethod(
        foreign, [foreign] { delete foreign; }, Qt::BlockingQueuedConnection);
    other.quit();
    other.wait();
}

TEST_F(SerializedHttpClientTest, AnAdoptedManagerGoesBackToItsOwnerAndParent) {
    QObject parent;
    auto* manager = new CountingManager(&parent);
    {
        auto lane = make_serialized_http_client(manager);
        EXPECT_EQ(manager->parent(), nullptr);
        EXPECT_EQ(lane->get(request("/test/echo"), kGenerousTimeoutMs, -1).status, 200);
    }
    EXPECT_EQ(manager->created, 1);
    EXPECT_EQ(manager->parent(), &parent);
    EXPECT_EQ(manager->thread(), QThread::currentThread());
}

TEST_F(SerializedHttpClientTest, DestructionWaitsForTheRequestInFlight) {
    auto manager = std::make_unique<CountingManager>();
    auto lane = make_serialized_http_client(manager.get());
    NativeHttpResponse response;
    std::thread caller(
        [&] { response = lane->get(request("/test/echo?delay_ms=400&tag=inflight"), kGenerousTimeoutMs, -1); });
    ASSERT_TRUE(service.wait_for_requests("/test/echo", 1, kGenerousTimeoutMs));
    lane.reset();
    // The caller itself may resume only after the lane lock is free, so it is not what tells.
    EXPECT_EQ(manager->finished, 1) << "the lane ended before its request finished";
    caller.join();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(json(response).value("tag").toString(), "inflight");
}

TEST_F(SerializedHttpClientTest, ErrorStatusesAndCutRepliesComeBackAsReceived) {
    auto lane = make_serialized_http_client();
    const NativeHttpResponse denied = lane->get(request("/test/failure/unauthorized"), kGenerousTimeoutMs, -1);
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(json(denied).value("error").toString(), "unauthorized");
    bool has_content_type = false;
    for (const auto& [name, value] : denied.raw_headers) {
        has_content_type =
            has_content_type || (name.compare("content-type", Qt::CaseInsensitive) == 0 && value == "application/json");
    }
    EXPECT_TRUE(has_content_type);
    EXPECT_EQ(denied.url, service.url("/test/failure/unauthorized"));

    service.set_fault("/test/bytes", {0, true, std::nullopt});
    const NativeHttpResponse cut = lane->get(request("/test/bytes?n=5000"), kGenerousTimeoutMs, -1);
    EXPECT_EQ(cut.status, 200);
    EXPECT_NE(cut.network_error, 0);
    EXPECT_FALSE(cut.error.isEmpty());
    EXPECT_LT(cut.body.size(), 5000);
}

TEST(SerializedHttpClientTlsTest, HttpsTrustsTheRequestsOwnAuthorityOnly) {
    QTemporaryDir folder;
    const auto certificates = zorvan::test_support::TestCertificates::create(folder.path());
    ASSERT_TRUE(certificates.has_value());
    TestService service;
    zorvan::test_support::TestServiceOptions options;
    options.tls = certificates->server_configuration();
    ASSERT_TRUE(service.start(options));
    ASSERT_EQ(service.base_url().scheme(), "https");

    auto lane = make_serialized_http_client();
    QNetworkRequest trusted(service.url("/test/echo?tag=tls"));
    trusted.setSslConfiguration(certificates->client_configuration());
    const NativeHttpResponse ok = lane->get(trusted, kGenerousTimeoutMs, -1);
    EXPECT_EQ(ok.status, 200) << ok.error.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(ok.body).object().value("tag").toString(), "tls");

    // A fresh lane, so no connection of the trusted request is reused.
    auto other_lane = make_serialized_http_client();
    const NativeHttpResponse refused =
        other_lane->get(QNetworkRequest(service.url("/test/echo")), kGenerousTimeoutMs, -1);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.network_error, QNetworkReply::SslHandshakeFailedError);
}

TEST(NativeClientHttpConfigTest, EveryConfigRunsItsOwnLane) {
    zorvan::native::NativeClientConfig base;
    base.base_url = QUrl("https://api.zorvanta.example");
    base.session_cookie = "cookie";
    base.timeout_ms = 15000;
    zorvan::native::NativeClientHttpConfig first(base);
    zorvan::native::NativeClientHttpConfig second(base);
    ASSERT_NE(first.lane, nullptr);
    ASSERT_NE(second.lane, nullptr);
    EXPECT_NE(first.lane.get(), second.lane.get());
    EXPECT_EQ(first.base_url, base.base_url);
    EXPECT_EQ(first.session_cookie, "cookie");
    EXPECT_EQ(first.timeout_ms, 15000);
}

} // namespace
