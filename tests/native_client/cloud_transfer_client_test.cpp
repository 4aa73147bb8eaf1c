// The Cloud transfer management client against the stand-in: what it sends, what it refuses to send,
// and how it reads the answers.

#include "native_client/cloud_transfer_client.h"

#include "service/cloud_transfer_state.h"
#include "service/session_service_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zorvan::native {
namespace {

using test_support::CannedReply;
using test_support::Fault;
using test_support::RecordedRequest;

const QString kCollection = QStringLiteral("/api/v1/cloud-transfers");

class CloudTransferClientTest : public test_support::SessionServiceFixture {
protected:
    void SetUp() override
    {
        SessionServiceFixture::SetUp();
        cookie = signed_in_cookie(QStringLiteral("ann"));
        test_support::CloudTransferServiceState& state = service.cloud_transfers();
        std::lock_guard lock(state.mutex);
        first = state.add_transfer("ann", "private_workspace",
                                   {{"friendly_name", "Report"}, {"created_at", 100}, {"expires_at", 900},
                                    {"logical_bytes", 12}, {"cleanup_state", "active"}});
        second = state.add_transfer("ann", "private_workspace",
                                    {{"friendly_name", "Album"}, {"created_at", 200}, {"expires_at", 500},
                                     {"logical_bytes", 40}, {"cleanup_state", "active"}});
    }

    CloudTransferClientConfig config(const QString& session_cookie) const
    {
        CloudTransferClientConfig c;
        c.base_url = service.base_url();
        c.session_cookie = session_cookie;
        c.session_cookie_rotated = [this](const QString& rotated) { rotations->append(rotated); };
        return c;
    }

    RecordedRequest last_request() const { return service.requests().last(); }

    QString cookie;
    QString first;
    QString second;
    std::shared_ptr<QStringList> rotations = std::make_shared<QStringList>();
};

TEST_F(CloudTransferClientTest, QueriesCarryTheMappedWorkspaceAndOnlyTheFilterKeysThatHaveText)
{
    struct Case {
        const char* name;
        QJsonObject filter;
        QString expected_query;
    };
    const std::vector<Case> cases = {
        {"private maps", {{"workspace_id", "private"}}, "workspace_id=private_workspace"},
        {"letter case is kept", {{"workspace_id", "Private"}}, "workspace_id=Private"},
        {"a trailing blank is kept", {{"workspace_id", "private "}}, "workspace_id=private%20"},
        {"empty workspace", {{"workspace_id", ""}}, ""},
        {"workspace not a string", {{"workspace_id", 7}}, ""},
        {"limit, sort, empty cursor, unknown key",
         {{"limit", 50}, {"sort", "expiry"}, {"cursor", ""}, {"colour", "red"}},
         "limit=50&sort=expiry"},
        {"a boolean cleanup state", {{"cleanup_state", true}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudTransferClient client(config(cookie));
        const CloudTransferClientResult result = client.list(c.filter);
        EXPECT_TRUE(result.ok) << result.error_message.toStdString();
        const RecordedRequest request = last_request();
        EXPECT_EQ(request.path, kCollection);
        EXPECT_EQ(request.query.toString(QUrl::FullyEncoded), c.expected_query);
    }
}

TEST_F(CloudTransferClientTest, TransferIdsAreCheckedBeforeAnythingIsSent)
{
    const QString upper = first.toUpper();
    CloudTransferClient client(config(cookie));
    const CloudTransferClientResult found = client.get(upper, "private");
    EXPECT_TRUE(found.ok) << found.error_message.toStdString();
    EXPECT_EQ(last_request().encoded_path, kCollection + "/" + upper);
    EXPECT_EQ(last_request().query.queryItemValue("workspace_id"), "private_workspace");
    EXPECT_EQ(found.payload.value("transfer").toObject().value("friendly_name"), "Report");

    const qsizetype sent = service.requests().size();
    for (const QString& refused : {"{" + first + "}", " " + first, QString("00000000-0000-0000-0000-000000000000"),
                                   QString("abc"), QString()}) {
        SCOPED_TRACE(refused.toStdString());
        const CloudTransferClientResult result = client.revoke(refused, "private");
        EXPECT_EQ(result.error_code, "invalid_request");
        EXPECT_EQ(result.error_message, "Choose a valid Cloud transfer.");
        EXPECT_EQ(result.http_status, 0);
    }
    EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(CloudTransferClientTest, SessionAndEndpointRulesComeBeforeTheRequest)
{
    // Options need no session and carry no cookie without one.
    CloudTransferClient anonymous(config(QString()));
    const CloudTransferClientResult options = anonymous.options("private");
    EXPECT_TRUE(options.ok);
    EXPECT_FALSE(last_request().has_header("Cookie"));
    const qsizetype sent = service.requests().size();
    const CloudTransferClientResult get = anonymous.get(first, "private");
    EXPECT_TRUE(get.authentication_required);
    EXPECT_EQ(get.error_code, "authentication_required");
    EXPECT_EQ(get.error_message, "Sign in to manage Cloud transfers.");
    EXPECT_EQ(service.requests().size(), sent);

    // Plain http goes only to a loopback name, and only when allowed.
    test_support::TestService plain;
    ASSERT_TRUE(plain.start());
    struct Case {
        QString host;
        bool allow;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"localhost", false, false}, {"localhost", true, true}, {"127.0.0.1", true, true},
        {"127.0.0.1", false, false}, {"[::1]", false, false},   {"example.com", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.host + (c.allow ? " allowed" : " not allowed")).toStdString());
        CloudTransferClientConfig http;
        http.base_url = QUrl(QString("http://%1:%2/prefix/path").arg(c.host).arg(plain.base_url().port()));
        http.allow_local_http = c.allow;
        const qsizetype before = plain.requests().size();
        CloudTransferClient client(std::move(http));
        const CloudTransferClientResult result = client.options("t1");
        EXPECT_EQ(plain.requests().size() - before, c.sent ? 1 : 0);
        if (c.sent) {
            EXPECT_TRUE(result.ok);
            // A path on the base is dropped.
            EXPECT_EQ(plain.requests().last().path, kCollection + "/options");
        } else {
            EXPECT_EQ(result.error_code, "endpoint_unavailable");
            EXPECT_EQ(result.error_message, "Cloud transfer service is unavailable.");
        }
    }
}

TEST_F(CloudTransferClientTest, WritesSendTheirBodiesAndAnswersAreJudgedByStatusAndBody)
{
    CloudTransferClient client(config(cookie));
    const CloudTransferClientResult renamed = client.rename(first, "private", "Quarterly report");
    EXPECT_TRUE(renamed.ok);
    EXPECT_EQ(last_request().header("Content-Type"), "application/json");
    EXPECT_EQ(last_request().body, R"({"friendly_name":"Quarterly report"})");
    EXPECT_EQ(last_request().header("Cookie"), "zv_sid=" + cookie.toUtf8());

    const CloudTransferClientResult extended = client.extend_expiry(first, "private", 1700000000);
    EXPECT_TRUE(extended.ok);
    EXPECT_EQ(last_request().body, R"({"expires_at":1700000000})");

    // An empty 204 is a success with an empty payload; 200 without an object is a failure.
    const CloudTransferClientResult revoked = client.revoke(second, "private");
    EXPECT_TRUE(revoked.ok);
    EXPECT_EQ(revoked.http_status, 204);
    EXPECT_TRUE(revoked.payload.isEmpty());

    struct Case {
        const char* name;
        CannedReply reply;
        QString code;
        bool authentication_required;
    };
    const std::vector<Case> cases = {
        {"200 empty", CannedReply{200, "application/json", "", {}}, "cloud_transfer_request_failed", false},
        {"200 array", CannedReply{200, "application/json", "[1,2]", {}}, "cloud_transfer_request_failed", false},
        {"401", *test_support::failure_reply("unauthorized"), "", true},
        {"500", *test_support::failure_reply("server_error_text"), "", false},
    };
    const QString path = kCollection + "/" + first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_fault(path, Fault{.replace = c.reply});
        const CloudTransferClientResult result = client.get(first, "private");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, c.reply.status);
        EXPECT_EQ(result.authentication_required, c.authentication_required);
        EXPECT_FALSE(result.error_code.isEmpty());
        if (!c.code.isEmpty()) {
            EXPECT_EQ(result.error_code, c.code);
        }
        EXPECT_FALSE(result.error_message.isEmpty());
        EXPECT_TRUE(result.payload.isEmpty());
    }
    service.clear_faults();
}

TEST_F(CloudTransferClientTest, ARotatedCookieIsReportedOnceEvenOnAFailedStatus)
{
    CloudTransferClient client(config(cookie));
    // The same value again is no rotation.
    service.set_fault(kCollection, Fault{.replace = CannedReply{200, "application/json", R"({"items":[]})",
                                                               {{"Set-Cookie", "zv_sid=" + cookie.toUtf8()}}}});
    EXPECT_TRUE(client.list({}).ok);
    EXPECT_TRUE(rotations->isEmpty());

    service.set_fault(kCollection, Fault{.replace = CannedReply{503, "application/json", R"({"error":"busy"})",
                                                               {{"Set-Cookie", "zv_sid=fresh; Path=/"}}}});
    EXPECT_FALSE(client.list({}).ok);
    EXPECT_EQ(*rotations, QStringList({"fresh"}));
    // The client sends the new cookie from then on.
    service.clear_faults();
    client.list({});
    EXPECT_EQ(last_request().header("Cookie"), "zv_sid=fresh");
}

} // namespace
} // namespace zorvan::native
