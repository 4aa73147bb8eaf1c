#include "desktop_client/relay/relay_bundle_link.h"
#include "desktop_client/relay/relay_http_client.h"
#include "service/relay_bundle_endpoints.h"
#include "service/test_service.h"

#include "crypto_hash/crypto_hash.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

using test_support::CannedReply;
using test_support::Fault;
using test_support::RelayBundleCreateFault;
using test_support::RelayBundleRefreshFault;
using test_support::RelayStandInBundle;
using test_support::TestService;

const QString kCookie = QStringLiteral("session-1");

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
QByteArray sha(const QByteArray& bytes) { return crypto::sha256(bytes); }

// A bundle as the sender prepares it, with the capabilities kept for later calls.
struct PreparedBundle {
    RelayBundleCreateRequest request;
    QString locator;
    QByteArray finalize_capability;
    QByteArray cancel_capability;
};

PreparedBundle prepared_bundle(int children) {
    PreparedBundle bundle;
    const QByteArray key = generate_relay_bundle_key();
    bundle.locator = generate_relay_bundle_locator();
    bundle.finalize_capability = derive_relay_bundle_finalize_capability(key);
    bundle.cancel_capability = derive_relay_bundle_cancel_capability(key);
    RelayBundleCreateRequest& r = bundle.request;
    r.bundle_id = uuid();
    r.workspace_id = "ws-1";
    r.locator_hash = sha(bundle.locator.toUtf8());
    r.manifest_ciphertext = QByteArray(60, '\x42');
    r.finalize_capability_hash = sha(bundle.finalize_capability);
    r.cancel_capability_hash = sha(bundle.cancel_capability);
    for (int i = 0; i < children; ++i) {
        const QString child = uuid();
        r.children.append({i, child, 10 + i, sha(child.toUtf8()), sha(derive_relay_bundle_child_receiver_capability(key, child))});
        r.total_size += 10 + i;
    }
    return bundle;
}

class RelayBundleRestTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    RelayClientConfig config() const {
        RelayClientConfig c;
        c.base_url = service.base_url();
        c.session_cookie = kCookie;
        c.network_timeout_ms = 10000;
        return c;
    }

    // Creates the bundle at the stand-in and checks that it was accepted.
    PreparedBundle created(int children) {
        PreparedBundle bundle = prepared_bundle(children);
        RelayHttpClient client(config());
        const RelayBundleSession session = client.create_bundle(bundle.request);
        EXPECT_TRUE(session.ok) << session.error.toStdString();
        return bundle;
    }

    QString lookup_path(const QString& locator) const {
        return "/api/v1/relay-bundles/" + QString::fromLatin1(sha(locator.toUtf8()).toHex());
    }

    TestService service;
};

TEST_F(RelayBundleRestTest, CreateSendsHashesAndDecimalSizesAndReadsTheSession) {
    const PreparedBundle bundle = prepared_bundle(2);
    RelayHttpClient client(config());
    const RelayBundleSession session = client.create_bundle(bundle.request);
    ASSERT_TRUE(session.ok) << session.error.toStdString();
    EXPECT_EQ(session.http_status, 200);
    EXPECT_EQ(session.bundle_id, bundle.request.bundle_id);
    EXPECT_EQ(session.status, "pending");
    EXPECT_EQ(session.max_concurrent_relay_streams, 4);
    EXPECT_EQ(session.transfer_url.scheme(), "wss");
    ASSERT_EQ(session.children.size(), 2);
    EXPECT_EQ(session.children[1].file_size, 11);
    EXPECT_FALSE(session.children[1].relay_session_token.isEmpty());

    const auto requests = service.requests_to("/api/v1/relay-bundles");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Cookie"), "zv_sid=" + kCookie.toUtf8());
    const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
    EXPECT_EQ(body.value("total_size").toString(), "21");
    EXPECT_EQ(body.value("parent_transfer_id").toString(), bundle.request.bundle_id);
    EXPECT_EQ(body.value("locator_hash").toString(), QString::fromLatin1(bundle.request.locator_hash.toHex()));
    EXPECT_EQ(body.value("manifest_ciphertext").toString(), base64url_encode(bundle.request.manifest_ciphertext));
    const QJsonObject child = body.value("children").toArray().at(1).toObject();
    EXPECT_EQ(child.value("file_size").toString(), "11");
    EXPECT_EQ(child.value("ordinal").toInt(), 1);
    EXPECT_EQ(child.value("uploader_grant_hash").toString().size(), 64);
    const auto stored = service.relay_bundles().bundle(bundle.request.bundle_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->children.size(), 2);
}

TEST_F(RelayBundleRestTest, HashesOfTheWrongSizeSendNothing) {
    struct Case {
        const char* name;
        std::function<void(RelayBundleCreateRequest&)> change;
    };
    const std::vector<Case> cases = {
        {"31-byte locator hash", [](auto& r) { r.locator_hash.chop(1); }},
        {"33-byte finalize hash", [](auto& r) { r.finalize_capability_hash.append('x'); }},
        {"empty cancel hash", [](auto& r) { r.cancel_capability_hash.clear(); }},
        {"31-byte uploader grant hash", [](auto& r) { r.children[0].uploader_grant_hash.chop(1); }},
        {"31-byte receiver capability hash", [](auto& r) { r.children[0].receiver_capability_hash.chop(1); }},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparedBundle bundle = prepared_bundle(1);
        c.change(bundle.request);
        const RelayBundleSession session = client.create_bundle(bundle.request);
        EXPECT_FALSE(session.ok);
        EXPECT_EQ(session.http_status, 0);
        EXPECT_EQ(session.error, "relay_hash_failed");
        EXPECT_EQ(session.error_category, RelayErrorCategory::invalid_transition);
    }
    EXPECT_TRUE(service.requests_to("/api/v1/relay-bundles").isEmpty());
}

TEST_F(RelayBundleRestTest, ContradictingCreateRepliesAreRefused) {
    struct Case {
        const char* name;
        RelayBundleCreateFault fault;
        int streams; // the result's value: an unacceptable limit leaves it at 1
    };
    const std::vector<Case> cases = {
        {"children out of order", RelayBundleCreateFault::children_reversed, 4},
        {"size as a JSON number", RelayBundleCreateFault::size_as_number, 4},
        {"size with a leading zero", RelayBundleCreateFault::size_leading_zero, 4},
        {"0 streams", RelayBundleCreateFault::zero_streams, 1},
        {"257 streams", RelayBundleCreateFault::too_many_streams, 1},
        {"no stream limit", RelayBundleCreateFault::streams_missing, 1},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.relay_bundles().set_create_fault(c.fault);
        const RelayBundleSession session = client.create_bundle(prepared_bundle(2).request);
        EXPECT_FALSE(session.ok);
        EXPECT_EQ(session.http_status, 200);
        EXPECT_EQ(session.error_category, RelayErrorCategory::invalid_transition);
        EXPECT_TRUE(session.error.isEmpty());
        EXPECT_EQ(session.max_concurrent_relay_streams, c.streams);
    }
}

TEST_F(RelayBundleRestTest, LookupIsAnonymousAndReadsTheBundle) {
    const PreparedBundle bundle = created(3);
    service.relay_bundles().set_lookup_cookie(QString("rotated"));
    int rotations = 0;
    RelayClientConfig c = config();
    c.on_session_cookie_rotated = [&rotations](const QString&) { ++rotations; };
    RelayHttpClient client(c);
    const RelayBundleInfo info = client.fetch_bundle(bundle.locator);
    ASSERT_TRUE(info.ok) << info.error.toStdString();
    EXPECT_EQ(info.bundle_id, bundle.request.bundle_id);
    EXPECT_EQ(info.manifest_ciphertext, bundle.request.manifest_ciphertext);
    EXPECT_EQ(info.max_concurrent_relay_streams, 4);
    ASSERT_EQ(info.children.size(), 3);
    EXPECT_EQ(info.children[2].file_size, 12);
    EXPECT_FALSE(info.retryable);
    const auto request = service.requests_to(lookup_path(bundle.locator)).value(0);
    EXPECT_FALSE(request.has_header("Cookie"));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(rotations, 0);
    EXPECT_EQ(client.config().session_cookie, kCookie);

    // A redirect is not followed.
    Fault redirect;
    redirect.replace = CannedReply{302, "text/plain", "", {{"Location", service.url("/test/echo").toString().toUtf8()}}};
    service.set_fault(lookup_path(bundle.locator), redirect);
    const RelayBundleInfo redirected = client.fetch_bundle(bundle.locator);
    EXPECT_FALSE(redirected.ok);
    EXPECT_EQ(redirected.http_status, 302);
    EXPECT_TRUE(service.requests_to("/test/echo").isEmpty());
}

TEST_F(RelayBundleRestTest, LookupLocatorRefusalsSendNothing) {
    RelayHttpClient client(config());
    const QString good = generate_relay_bundle_locator();
    for (const QString& locator : {good + "==", base64url_encode(QByteArray(15, 'a')), QString()}) {
        SCOPED_TRACE(locator.toStdString());
        const RelayBundleInfo info = client.fetch_bundle(locator);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(info.error, "invalid_relay_bundle_link");
        EXPECT_EQ(info.error_category, RelayErrorCategory::invalid_transition);
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(RelayBundleRestTest, LookupFailuresAndRetryableOnes) {
    const PreparedBundle bundle = created(1);
    struct Case {
        const char* name;
        int status;
        QByteArray retry_after;
        bool retryable;
        int retry_after_ms;
    };
    const std::vector<Case> cases = {
        {"503", 503, {}, true, 0},     {"500", 500, {}, true, 0},
        {"408", 408, {}, true, 0},     {"429 with Retry-After 30", 429, "30", true, 30000},
        {"404", 404, {}, false, 0},    {"403", 403, {}, false, 0},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.relay_bundles().set_failure(c.status, c.retry_after);
        const RelayBundleInfo info = client.fetch_bundle(bundle.locator);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(info.http_status, c.status);
        EXPECT_EQ(info.retryable, c.retryable);
        EXPECT_EQ(info.retry_after_ms, c.retry_after_ms);
        EXPECT_FALSE(info.timed_out);
    }
    service.relay_bundles().set_failure(0);
    EXPECT_TRUE(client.fetch_bundle(bundle.locator).ok);
}

TEST_F(RelayBundleRestTest, LookupThatTimesOutIsRetryable) {
    const PreparedBundle bundle = created(1);
    Fault slow;
    slow.delay_ms = 4000;
    service.set_fault(lookup_path(bundle.locator), slow);
    RelayClientConfig quick = config();
    quick.network_timeout_ms = 200;
    RelayHttpClient client(quick);
    const RelayBundleInfo info = client.fetch_bundle(bundle.locator);
    EXPECT_FALSE(info.ok);
    EXPECT_TRUE(info.timed_out);
    EXPECT_TRUE(info.retryable);
    EXPECT_EQ(info.http_status, 0);
}

TEST_F(RelayBundleRestTest, LookupOrdinalsMustRise) {
    const PreparedBundle bundle = created(3);
    RelayHttpClient client(config());
    service.relay_bundles().set_lookup_ordinals(QList<int>{0, 2, 1});
    const RelayBundleInfo falling = client.fetch_bundle(bundle.locator);
    EXPECT_FALSE(falling.ok);
    EXPECT_EQ(falling.error_category, RelayErrorCategory::invalid_transition);
    service.relay_bundles().set_lookup_ordinals(QList<int>{0, 2, 5});
    const RelayBundleInfo gaps = client.fetch_bundle(bundle.locator);
    ASSERT_TRUE(gaps.ok);
    EXPECT_EQ(gaps.children[2].ordinal, 5);
}

TEST_F(RelayBundleRestTest, RefreshInPendingAndTerminalForms) {
    const PreparedBundle bundle = created(2);
    const QString id = bundle.request.bundle_id;
    RelayHttpClient client(config());
    service.relay_bundles().set_child_status(id, bundle.request.children[0].child_transfer_id, "delivered");
    const RelayBundleSession pending = client.refresh_bundle({id});
    ASSERT_TRUE(pending.ok) << pending.error.toStdString();
    ASSERT_EQ(pending.children.size(), 2);
    EXPECT_EQ(pending.children[0].status, "delivered");
    EXPECT_TRUE(pending.children[0].relay_session_token.isEmpty());
    EXPECT_EQ(pending.children[1].status, "pending");
    EXPECT_FALSE(pending.children[1].relay_session_token.isEmpty());
    EXPECT_EQ(service.requests_to("/api/v1/relay-bundles/" + id + "/refresh").value(0).body, "{}");

    service.relay_bundles().set_refresh_fault(RelayBundleRefreshFault::delivered_with_token);
    EXPECT_FALSE(client.refresh_bundle({id}).ok);
    service.relay_bundles().set_refresh_fault(RelayBundleRefreshFault::none);

    service.relay_bundles().set_bundle_status(id, "finalizing");
    const RelayBundleSession finalizing = client.refresh_bundle({id});
    ASSERT_TRUE(finalizing.ok) << finalizing.error.toStdString();
    EXPECT_TRUE(finalizing.children.isEmpty());
    EXPECT_EQ(finalizing.status, "finalizing");

    service.relay_bundles().set_bundle_status(id, "completed");
    service.relay_bundles().set_refresh_fault(RelayBundleRefreshFault::terminal_with_url);
    const RelayBundleSession completed = client.refresh_bundle({id});
    EXPECT_FALSE(completed.ok);
    EXPECT_EQ(completed.error_category, RelayErrorCategory::invalid_transition);
    // Another bundle's id in the reply is refused.
    EXPECT_FALSE(client.refresh_bundle({uuid()}).ok);
}

TEST_F(RelayBundleRestTest, FinalizeBeforeEveryChildIsDeliveredListsTheChildren) {
    const PreparedBundle bundle = created(2);
    const QString id = bundle.request.bundle_id;
    RelayHttpClient client(config());
    service.relay_bundles().set_child_status(id, bundle.request.children[0].child_transfer_id, "delivered");
    const RelayBundleControlResult refused = client.finalize_bundle({id, bundle.finalize_capability});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 409);
    EXPECT_EQ(refused.error, "relay_bundle_incomplete");
    ASSERT_TRUE(refused.has_children);
    ASSERT_EQ(refused.children.size(), 2);
    EXPECT_EQ(refused.children[0].status, "delivered");
    EXPECT_EQ(refused.children[1].status, "pending");

    const RelayBundleControlResult wrong = client.finalize_bundle({id, bundle.cancel_capability});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.http_status, 403);
    EXPECT_FALSE(wrong.has_children);

    service.relay_bundles().set_child_status(id, bundle.request.children[1].child_transfer_id, "delivered");
    const RelayBundleControlResult finalized = client.finalize_bundle({id, bundle.finalize_capability});
    EXPECT_TRUE(finalized.ok);
    EXPECT_EQ(service.relay_bundles().bundle(id)->status, "completed");
    EXPECT_EQ(QJsonDocument::fromJson(service.requests_to("/api/v1/relay-bundles/" + id + "/finalize").value(0).body)
                  .object()
                  .value("finalize_capability")
                  .toString(),
              base64url_encode(bundle.finalize_capability));
}

TEST_F(RelayBundleRestTest, FinalizeChildListLimitsAndStrictness) {
    const QByteArray capability = QByteArray(32, '\x07');
    const auto seed = [&](int children, const QString& status) {
        RelayStandInBundle bundle;
        bundle.bundle_id = uuid();
        bundle.finalize_capability_hash = QString::fromLatin1(sha(capability).toHex());
        for (int i = 0; i < children; ++i) bundle.children.append({i, uuid(), 1, i == 0 ? status : "pending"});
        service.relay_bundles().add_bundle(bundle);
        return bundle.bundle_id;
    };
    struct Case {
        const char* name;
        int children;
        QString first_status;
        bool has_children;
    };
    const std::vector<Case> cases = {
        {"10000 children", 10000, "pending", true},
        {"10001 children", 10001, "pending", false},
        {"capitalised status", 2, "Delivered", false},
        {"failed child", 2, "failed", true},
    };
    RelayHttpClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayBundleControlResult result = client.finalize_bundle({seed(c.children, c.first_status), capability});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, 409);
        EXPECT_EQ(result.has_children, c.has_children);
        EXPECT_EQ(result.children.size(), c.has_children ? c.children : 0);
    }
}

TEST_F(RelayBundleRestTest, CancelAndIdsWithASlashArePercentEncoded) {
    const PreparedBundle bundle = created(1);
    RelayHttpClient client(config());
    EXPECT_FALSE(client.cancel_bundle({bundle.request.bundle_id, bundle.finalize_capability}).ok);
    const RelayBundleControlResult cancelled = client.cancel_bundle({bundle.request.bundle_id, bundle.cancel_capability});
    EXPECT_TRUE(cancelled.ok);
    EXPECT_FALSE(cancelled.has_children);
    EXPECT_EQ(service.relay_bundles().bundle(bundle.request.bundle_id)->status, "cancelled");

    const QString odd_id = QStringLiteral("a/b c");
    RelayStandInBundle odd;
    odd.bundle_id = odd_id;
    odd.cancel_capability_hash = QString::fromLatin1(sha(bundle.cancel_capability).toHex());
    service.relay_bundles().add_bundle(odd);
    client.refresh_bundle({odd_id});
    client.finalize_bundle({odd_id, bundle.finalize_capability});
    EXPECT_TRUE(client.cancel_bundle({odd_id, bundle.cancel_capability}).ok);
    QStringList paths;
    for (const auto& request : service.requests()) {
        if (request.encoded_path.contains("a%2F")) paths << request.encoded_path;
    }
    EXPECT_EQ(paths, QStringList({"/api/v1/relay-bundles/a%2Fb%20c/refresh", "/api/v1/relay-bundles/a%2Fb%20c/finalize",
                                  "/api/v1/relay-bundles/a%2Fb%20c/cancel"}));
}

} // namespace
} // namespace zorvan::desktop::relay
