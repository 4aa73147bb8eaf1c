#include "native_client/endpoint_routing.h"

#include "crypto_hash/crypto_hash.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <vector>

using namespace zorvan::native;

namespace {

const QUrl kBootstrap("https://app.zorvanta.example");

} // namespace

TEST(EndpointRouting, BootstrapEndpointBeforeAnySignIn) {
    struct Case {
        const char* name;
        QUrl bootstrap;
        const char* ws_scheme;
    };
    const std::vector<Case> cases = {
        {"https gives wss", QUrl("https://app.zorvanta.example/base"), "wss"},
        {"http gives ws", QUrl("http://127.0.0.1:8080"), "ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeEndpointRouting routing(c.bootstrap);
        for (const NativeVerticalEndpoint& endpoint :
             {routing.current_endpoint(), routing.endpoint_for_identifier("Someone@Example.com")}) {
            EXPECT_TRUE(endpoint.code.isEmpty());
            EXPECT_EQ(endpoint.app_base_url, c.bootstrap);
            EXPECT_EQ(endpoint.api_base_url, c.bootstrap);
            EXPECT_EQ(endpoint.relay_http_url, c.bootstrap);
            EXPECT_EQ(endpoint.relay_ws_url.scheme(), c.ws_scheme);
            EXPECT_EQ(endpoint.relay_ws_url.host(), c.bootstrap.host());
            EXPECT_FALSE(endpoint.resolved);
        }
        EXPECT_FALSE(routing.session_routing().has_value());
    }
}

TEST(EndpointRouting, IdentifierHashIsCaseBlindButKeepsBlanks) {
    const QString expected =
        QString::fromLatin1(zorvan::crypto::sha256(QByteArray("user@example.com")).toHex());
    EXPECT_EQ(identifier_hash("User@Example.COM"), expected);
    EXPECT_EQ(identifier_hash("user@example.com"), expected);
    EXPECT_NE(identifier_hash(" user@example.com"), expected);
    EXPECT_EQ(expected.size(), 64);
    EXPECT_TRUE(identifier_hash(QString()).isEmpty());
}

TEST(EndpointRouting, SessionStoreKeyForVertical) {
    struct Case {
        const char* name;
        QString vertical;
        QString key;
    };
    const std::vector<Case> cases = {
        {"upper case, blank and punctuation", "EU West!_2-b", "mobile.session.euwest_2-b"},
        {"plain code", "us", "mobile.session.us"},
        {"empty code", "", "mobile.session.bootstrap"},
        {"only removed characters", " !?.", "mobile.session.bootstrap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_store_key_for_vertical(c.vertical), c.key);
    }
}

TEST(EndpointRouting, RemembersAnAccountHomeForTheIdentifier) {
    NativeEndpointRouting routing(kBootstrap);
    routing.remember_account("Ann@Example.com",
                             QJsonObject{{"home_vertical", "EU"},
                                         {"home_app_host", "eu.zorvanta.example/app?x=1#frag"},
                                         {"global_account_guid", "guid-1"}});
    const NativeVerticalEndpoint endpoint = routing.endpoint_for_identifier("ann@example.COM");
    EXPECT_EQ(endpoint.code, "eu");
    EXPECT_EQ(endpoint.app_base_url, QUrl("https://eu.zorvanta.example/app"));
    EXPECT_EQ(endpoint.api_base_url, QUrl("https://eu.zorvanta.example/app"));
    EXPECT_EQ(endpoint.relay_ws_url, QUrl("wss://eu.zorvanta.example/app"));
    EXPECT_TRUE(endpoint.resolved);
}

TEST(EndpointRouting, ReplyHostsMustPassTheAddressRule) {
    struct Case {
        const char* name;
        QString host;
        bool resolved;
    };
    const std::vector<Case> cases = {
        {"bare host becomes https", "eu.zorvanta.example", true},
        {"https host", "https://eu.zorvanta.example", true},
        {"plain http to another host", "http://eu.zorvanta.example", false},
        {"plain http to loopback", "http://127.0.0.1:9000", true},
        {"another scheme", "ftp://eu.zorvanta.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeEndpointRouting routing(kBootstrap);
        routing.remember_account("ann", QJsonObject{{"home_vertical", "eu"}, {"home_app_host", c.host}});
        const NativeVerticalEndpoint endpoint = routing.endpoint_for_identifier("ann");
        EXPECT_EQ(endpoint.resolved, c.resolved);
        if (!c.resolved) {
            EXPECT_EQ(endpoint.app_base_url, kBootstrap);
            EXPECT_TRUE(endpoint.code.isEmpty());
        }
        NativeWorkspaceContext team;
        team.kind = 1;
        team.home_vertical = "eu";
        team.home_app_host = c.host;
        EXPECT_EQ(routing.endpoint_for_workspace(team).resolved, c.resolved);
    }
}

TEST(EndpointRouting, ReplyWithoutHomeVerticalIsNotCached) {
    NativeEndpointRouting routing(kBootstrap);
    routing.remember_account("ann", QJsonObject{{"home_vertical", "  "}, {"home_app_host", "eu.zorvanta.example"}});
    EXPECT_FALSE(routing.endpoint_for_identifier("ann").resolved);
    routing.remember_account("", QJsonObject{{"home_vertical", "eu"}, {"home_app_host", "eu.zorvanta.example"}});
    EXPECT_FALSE(routing.endpoint_for_identifier("").resolved);
}

TEST(EndpointRouting, SessionRecordDrivesTheCurrentEndpoint) {
    NativeEndpointRouting routing(kBootstrap);
    NativeVerticalEndpoint endpoint = make_vertical_endpoint("US", QUrl("https://us.zorvanta.example"), true);
    routing.remember_session(QJsonObject{{"global_account_guid", " g-1 "}, {"home_vertical", "EU"}}, endpoint, "",
                             true, 900);
    std::optional<NativeSessionRouting> session = routing.session_routing();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->current_vertical, "us");
    EXPECT_EQ(session->home_vertical, "eu");
    EXPECT_EQ(session->global_account_guid, "g-1");
    EXPECT_EQ(session->secure_store_key, "mobile.session.eu");
    EXPECT_TRUE(session->remembered);
    EXPECT_EQ(session->session_expires_at, 900);

    endpoint.api_base_url = QUrl();
    QString error;
    EXPECT_FALSE(routing.persist_session_routing(QJsonObject{{"current_vertical", "ap"}}, endpoint, "key.1", false, 0,
                                                 &error));
    EXPECT_EQ(error, "Routing store is unavailable");
    const NativeVerticalEndpoint current = routing.current_endpoint();
    EXPECT_EQ(current.code, "ap");
    EXPECT_TRUE(current.resolved);
    EXPECT_EQ(current.api_base_url, QUrl("https://us.zorvanta.example"));
    EXPECT_EQ(routing.session_routing()->secure_store_key, "key.1");

    EXPECT_TRUE(routing.forget_session_routing(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(routing.session_routing().has_value());
    EXPECT_FALSE(routing.current_endpoint().resolved);
}

TEST(EndpointRouting, WorkspaceContextFromJson) {
    struct Case {
        const char* name;
        QJsonObject workspace;
        int kind;
        QString id;
        QString display_name;
        bool access_ready;
    };
    const std::vector<Case> cases = {
        {"team by team_id", {{"team_id", " t-1 "}, {"name", "Team"}}, 1, "t-1", "Team", true},
        {"private flag", {{"workspace_id", "w"}, {"private_workspace", true}, {"display_name", "Mine"}}, 0, "w", "Mine", true},
        {"private by id", {{"id", "private_workspace"}, {"access_ready", false}}, 0, "private_workspace", "", false},
        {"access_ready not a boolean", {{"id", "x"}, {"access_ready", "no"}}, 1, "x", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeWorkspaceContext context = workspace_context_from_json("acct", c.workspace);
        EXPECT_EQ(context.kind, c.kind);
        EXPECT_EQ(context.workspace_id, c.id);
        EXPECT_EQ(context.display_name, c.display_name);
        EXPECT_EQ(context.access_ready, c.access_ready);
    }
}

TEST(EndpointRouting, PrivateWorkspaceUsesTheCurrentEndpoint) {
    NativeEndpointRouting routing(kBootstrap);
    NativeWorkspaceContext workspace;
    workspace.kind = 0;
    workspace.home_app_host = "eu.zorvanta.example";
    EXPECT_EQ(routing.endpoint_for_workspace(workspace).app_base_url, kBootstrap);
}
