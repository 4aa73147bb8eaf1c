#include "desktop_client/routing/desktop_endpoint_resolver.h"
#include "desktop_client/state/desktop_state_store.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

using namespace zorvan::desktop;

namespace {

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

DesktopEndpointConfig endpoint_config() {
    DesktopEndpointConfig config;
    config.bootstrap_app_base_url = QUrl("https://app.zorvanta.example");
    config.bootstrap_api_base_url = QUrl("https://api.zorvanta.example");
    config.network_timeout_ms = 12345;
    config.websocket_timeout_ms = 23456;
    DesktopVerticalConfig eu;
    eu.code = "EU";
    eu.display_name = "Europe";
    eu.app_base_url = QUrl("https://eu.zorvanta.example");
    eu.api_base_url = QUrl("https://api.eu.zorvanta.example");
    eu.relay_ws_url = QUrl("wss://relay.eu.zorvanta.example");
    eu.relay_http_route = QUrl("https://relay.eu.zorvanta.example/route");
    config.verticals.insert("EU", eu);
    return config;
}

class EndpointResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        store = std::make_unique<SqliteDesktopStateStore>(folder.filePath("zorvanta-desktop.sqlite"));
        QString error;
        ASSERT_TRUE(store->open(&error)) << error.toStdString();
    }

    DesktopEndpointResolver resolver(DesktopEndpointConfig config = endpoint_config()) {
        return DesktopEndpointResolver(std::move(config), store.get());
    }

    void store_session(const QString& home, const QString& guid, const QString& key = {}) {
        DesktopActiveSessionRecord session;
        session.home_vertical = home;
        session.current_vertical = home;
        session.app_base_url = QUrl("https://stored-app.zorvanta.example");
        session.api_base_url = QUrl("https://stored-api.zorvanta.example");
        session.secure_store_key = key;
        session.global_account_guid = guid;
        ASSERT_TRUE(store->save_active_session(session));
    }

    void store_vertical(const QString& code, const QUrl& url) {
        DesktopVerticalEndpointRecord row;
        row.vertical_code = code;
        row.app_base_url = url;
        row.api_base_url = url;
        ASSERT_TRUE(store->save_vertical_endpoint(row));
    }

    QTemporaryDir folder;
    std::unique_ptr<SqliteDesktopStateStore> store;
};

TEST(EndpointRoutingRulesTest, NormalisesHostsCodesAndCookieKeys) {
    struct HostCase {
        const char* text;
        QUrl expected;
    };
    const std::vector<HostCase> hosts = {
        {"eu.zorvanta.example", QUrl("https://eu.zorvanta.example")},
        {"  eu.zorvanta.example  ", QUrl("https://eu.zorvanta.example")},
        {"http://127.0.0.1:8080/app/", QUrl("http://127.0.0.1:8080/app/")},
        {"https://eu.zorvanta.example/", QUrl("https://eu.zorvanta.example/")},
        {"   ", QUrl()},
        {"", QUrl()},
    };
    for (const HostCase& c : hosts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_app_host_url(c.text), c.expected);
    }
    EXPECT_EQ(normalize_vertical_code("  eu "), "EU");
    EXPECT_EQ(session_cookie_key(" eu "), "zv_sid:EU");
    EXPECT_EQ(session_cookie_key("  "), "zv_sid");
    EXPECT_EQ(json_string_or(json(R"({"a":"  x  ","b":7})"), "a", "f"), "x");
    EXPECT_EQ(json_string_or(json(R"({"b":7})"), "b", " f "), " f ");
    EXPECT_EQ(account_routing_object(json(R"({"account_routing":{},"home_vertical":"EU"})")).value("home_vertical"),
              "EU");
    EXPECT_EQ(account_routing_object(json(R"({"account_routing":{"home_vertical":"US"}})")).value("home_vertical"),
              "US");
}

TEST(EndpointResolverWithoutStoreTest, ReadsNothingAndWritesNothing) {
    DesktopEndpointConfig config = endpoint_config();
    config.bootstrap_api_base_url = QUrl();
    DesktopEndpointResolver resolver(config, nullptr);
    EXPECT_FALSE(resolver.active_session().has_value());
    const DesktopEndpoints active = resolver.active_endpoints();
    EXPECT_TRUE(active.vertical_code.isEmpty());
    EXPECT_EQ(active.app_base_url, config.bootstrap_app_base_url);
    EXPECT_EQ(active.api_base_url, config.bootstrap_app_base_url);
    EXPECT_FALSE(active.from_config || active.from_state);
    EXPECT_FALSE(resolver.repair_active_session(json(R"({"home_vertical":"EU","global_account_guid":"g-1"})"), {}, {},
                                                {}, true, 0, 0));
    resolver.remember_account("user@example.com", json(R"({"home_vertical":"EU","global_account_guid":"g-1"})"));
    EXPECT_FALSE(resolver.account_home_for_identifier("user@example.com").has_value());
    DesktopActiveSessionRecord session;
    session.home_vertical = "EU";
    resolver.set_active_session_override(session);
    EXPECT_EQ(resolver.active_session()->home_vertical, "EU");
    EXPECT_TRUE(resolver.active_endpoints().from_config);
}

TEST_F(EndpointResolverTest, ConfiguredVerticalBeatsStoredAndUnknownCodesGetBootstrap) {
    store_vertical("EU", QUrl("https://stored-eu.zorvanta.example"));
    store_vertical("AP", QUrl("https://ap.zorvanta.example"));
    auto routing = resolver();
    struct Case {
        const char* code;
        QString vertical;
        QUrl api;
        bool from_config;
        bool from_state;
    };
    const std::vector<Case> cases = {
        {"EU", "EU", QUrl("https://api.eu.zorvanta.example"), true, false},
        {"  eu ", "EU", QUrl("https://api.eu.zorvanta.example"), true, false},
        {"ap", "AP", QUrl("https://ap.zorvanta.example"), false, true},
        {"ZZ", "", QUrl("https://api.zorvanta.example"), false, false},
        {"   ", "", QUrl("https://api.zorvanta.example"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const DesktopEndpoints endpoints = routing.endpoints_for_vertical(c.code);
        EXPECT_EQ(endpoints.vertical_code, c.vertical);
        EXPECT_EQ(endpoints.api_base_url, c.api);
        EXPECT_EQ(endpoints.from_config, c.from_config);
        EXPECT_EQ(endpoints.from_state, c.from_state);
    }
    const DesktopEndpoints eu = routing.endpoints_for_vertical("eu");
    EXPECT_EQ(eu.relay_ws_url, QUrl("wss://relay.eu.zorvanta.example"));
    EXPECT_EQ(eu.relay_http_route, QUrl("https://relay.eu.zorvanta.example/route"));
    EXPECT_TRUE(routing.endpoints_for_vertical("ap").relay_ws_url.isEmpty());
}

TEST_F(EndpointResolverTest, SessionOverrideHidesTheStoredSession) {
    store_session("EU", "g-1", "zv_sid:EU");
    auto routing = resolver();
    ASSERT_EQ(routing.active_session_cookie_key(), "zv_sid:EU");

    routing.set_active_session_override(std::nullopt);
    EXPECT_FALSE(routing.active_session().has_value());
    EXPECT_EQ(routing.active_endpoints().api_base_url, QUrl("https://api.zorvanta.example"));
    EXPECT_EQ(routing.active_session_cookie_key(), "zv_sid");

    DesktopActiveSessionRecord other;
    other.home_vertical = "us";
    routing.set_active_session_override(other);
    EXPECT_EQ(routing.active_session_cookie_key(), "zv_sid:US");

    routing.clear_session_override();
    EXPECT_EQ(routing.active_session()->global_account_guid, "g-1");

    routing.set_active_session_override(other);
    routing.clear_active_session();
    EXPECT_FALSE(routing.active_session().has_value()); // override still on, now empty
    routing.clear_session_override();
    EXPECT_FALSE(routing.active_session().has_value()); // and the stored row is gone
}

TEST_F(EndpointResolverTest, ActiveEndpointsFollowTheHomeVertical) {
    DesktopActiveSessionRecord session;
    session.home_vertical = "EU";
    session.current_vertical = "US";
    session.app_base_url = QUrl("https://stored-app.zorvanta.example");
    session.api_base_url = QUrl("https://stored-api.zorvanta.example");
    session.global_account_guid = "g-1";
    ASSERT_TRUE(store->save_active_session(session));
    auto routing = resolver();
    const DesktopEndpoints home = routing.active_endpoints();
    EXPECT_EQ(home.vertical_code, "EU");
    EXPECT_TRUE(home.from_config);

    for (const char* unknown_home : {"", "ZZ"}) {
        SCOPED_TRACE(unknown_home);
        session.home_vertical = unknown_home;
        ASSERT_TRUE(store->save_active_session(session));
        const DesktopEndpoints fallback = routing.active_endpoints();
        EXPECT_EQ(fallback.api_base_url, QUrl("https://stored-api.zorvanta.example"));
        EXPECT_EQ(fallback.app_base_url, QUrl("https://stored-app.zorvanta.example"));
        EXPECT_TRUE(fallback.from_state);
        EXPECT_FALSE(fallback.from_config);
    }
}

TEST_F(EndpointResolverTest, RememberedAccountsStoreNormalisedVerticalsAndRouteTheirIdentifier) {
    auto routing = resolver();
    routing.remember_account("  User@Example.com ",
                             json(R"({"account_routing":{"home_vertical":" us ","global_account_guid":" g-1 ",
                                      "home_app_host":"us.zorvanta.example","home_vertical_display_name":"USA"}})"));
    const auto row = store->vertical_endpoint("US");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->vertical_code, "US");
    EXPECT_EQ(row->display_name, "USA");
    EXPECT_EQ(row->api_base_url, QUrl("https://us.zorvanta.example"));
    const auto home = routing.account_home_for_identifier("user@example.com");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->home_vertical, "US");
    EXPECT_EQ(home->global_account_guid, "g-1");
    const DesktopEndpoints login = routing.endpoints_for_login_identifier("USER@example.com");
    EXPECT_EQ(login.vertical_code, "US");
    EXPECT_EQ(login.api_base_url, QUrl("https://us.zorvanta.example"));
    EXPECT_TRUE(login.from_state);
    EXPECT_EQ(routing.endpoints_for_login_identifier("someone@else.example").api_base_url,
              QUrl("https://api.zorvanta.example"));
}

TEST_F(EndpointResolverTest, RoutingMembersAreReadFromTheResponseWhenThereIsNoRoutingObject) {
    auto routing = resolver();
    routing.remember_account("a@example.com", json(R"({"home_vertical":"AP","home_app_host":"ap.zorvanta.example"})"));
    EXPECT_TRUE(store->vertical_endpoint("AP").has_value());
    routing.remember_account("b@example.com", json(R"({"home_vertical":"  ","home_app_host":"x.zorvanta.example"})"));
    EXPECT_FALSE(routing.account_home_for_identifier("b@example.com").has_value());
}

TEST_F(EndpointResolverTest, LearnedHostsMustPassTheAddressRule) {
    struct Case {
        const char* name;
        const char* host;
        bool allow_local_http;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"plain http elsewhere is refused", "http://evil.zorvanta.example", false, false},
        {"plain http elsewhere with the local flag", "http://evil.zorvanta.example", true, true},
        {"plain http on loopback", "http://127.0.0.1:9000", false, true},
        {"other schemes are refused", "ftp://files.zorvanta.example", true, false},
        {"a bare host becomes https", "ok.zorvanta.example", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir isolated;
        SqliteDesktopStateStore own(isolated.filePath("state.sqlite"));
        ASSERT_TRUE(own.open());
        DesktopEndpointConfig config = endpoint_config();
        config.allow_local_http = c.allow_local_http;
        DesktopEndpointResolver routing(config, &own);
        const QJsonObject response{
            {"home_vertical", "NA"}, {"global_account_guid", "g-9"}, {"home_app_host", QString::fromLatin1(c.host)}};
        routing.remember_account("user@example.com", response);
        EXPECT_EQ(own.vertical_endpoint("NA").has_value(), c.stored);
        const DesktopEndpoints login = routing.endpoints_for_login_identifier("user@example.com");
        if (c.stored) {
            EXPECT_EQ(login.api_base_url, normalize_app_host_url(c.host));
        } else {
            EXPECT_EQ(login.api_base_url, QUrl("https://api.zorvanta.example"));
            EXPECT_FALSE(login.from_state);
        }
        // normalize_app_host_url itself keeps its own behaviour.
        EXPECT_FALSE(normalize_app_host_url(c.host).isEmpty());
    }
}

TEST_F(EndpointResolverTest, AStoredRowWithADisallowedAddressIsNotUsed) {
    store_vertical("XX", QUrl("http://evil.zorvanta.example"));
    auto routing = resolver();
    const DesktopEndpoints endpoints = routing.endpoints_for_vertical("XX");
    EXPECT_FALSE(endpoints.from_state);
    EXPECT_EQ(endpoints.api_base_url, QUrl("https://api.zorvanta.example"));
}

TEST_F(EndpointResolverTest, AHomeMoveMarksTheSessionStaleAndMovesTheCookieKey) {
    store_session("EU", "g-1", "zv_sid:EU");
    auto routing = resolver();
    routing.remember_account({}, json(R"({"account_routing":{"home_vertical":"us","global_account_guid":"g-1",
                                          "home_app_host":"us.zorvanta.example"},"current_vertical":" ap "})"));
    const auto moved = store->active_session();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->home_vertical, "US");
    EXPECT_EQ(moved->current_vertical, "AP");
    EXPECT_EQ(moved->secure_store_key, "zv_sid:US");
    EXPECT_TRUE(moved->auth_stale);
    EXPECT_EQ(moved->api_base_url, QUrl("https://us.zorvanta.example"));
}

TEST_F(EndpointResolverTest, RoutingOfAnotherAccountOrTheSameHomeLeavesTheSessionAlone) {
    struct Case {
        const char* name;
        const char* response;
        const char* home;
        bool stale;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"other account", R"({"home_vertical":"US","global_account_guid":"g-2"})", "EU", false, "zv_sid:EU"},
        {"same home", R"({"home_vertical":"eu","global_account_guid":"g-1"})", "EU", false, "zv_sid:EU"},
        {"no account id", R"({"home_vertical":"US"})", "EU", false, "zv_sid:EU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_session("EU", "g-1", "zv_sid:EU");
        auto routing = resolver();
        routing.remember_account({}, json(c.response));
        const auto session = store->active_session();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->home_vertical, c.home);
        EXPECT_EQ(session->auth_stale, c.stale);
        EXPECT_EQ(session->secure_store_key, c.key);
    }
}

TEST_F(EndpointResolverTest, RepairRefusesWithoutHomeVerticalOrAccountId) {
    auto routing = resolver();
    for (const char* response : {R"({"global_account_guid":"g-1"})", R"({"home_vertical":"EU"})",
                                 R"({"home_vertical":"  ","global_account_guid":"g-1"})",
                                 R"({"home_vertical":"EU","global_account_guid":"  "})"}) {
        SCOPED_TRACE(response);
        EXPECT_FALSE(routing.repair_active_session(json(response), QUrl("https://a.example"), QUrl("https://b.example"),
                                                   "key", true, 10, 10));
        EXPECT_FALSE(store->active_session().has_value());
        EXPECT_FALSE(store->vertical_endpoint("EU").has_value());
    }
}

TEST_F(EndpointResolverTest, RepairWritesTheSessionFromTheAnswer) {
    auto routing = resolver();
    const std::int64_t before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(routing.repair_active_session(json(R"({"account_routing":{"home_vertical":"zz",
        "global_account_guid":"g-1"}})"),
                                              QUrl("https://app.zz.example"), QUrl("https://api.zz.example"), "  ",
                                              std::nullopt, 0, 0));
    auto session = store->active_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->home_vertical, "ZZ");
    EXPECT_EQ(session->current_vertical, "ZZ");
    EXPECT_EQ(session->app_base_url, QUrl("https://app.zz.example"));
    EXPECT_EQ(session->api_base_url, QUrl("https://api.zz.example"));
    EXPECT_EQ(session->secure_store_key, "zv_sid:ZZ");
    EXPECT_TRUE(session->remembered);
    EXPECT_GE(session->last_validated_at, before);
    EXPECT_FALSE(session->auth_stale);

    ASSERT_TRUE(routing.repair_active_session(json(R"({"home_vertical":"EU","global_account_guid":"g-1",
        "current_dc":"us"})"),
                                              QUrl("https://ignored.example"), QUrl("https://ignored.example"),
                                              "custom-key", false, 5000, 4000));
    session = store->active_session();
    EXPECT_EQ(session->home_vertical, "EU");
    EXPECT_EQ(session->current_vertical, "US");
    EXPECT_EQ(session->api_base_url, QUrl("https://api.eu.zorvanta.example"));
    EXPECT_EQ(session->secure_store_key, "custom-key");
    EXPECT_FALSE(session->remembered);
    EXPECT_EQ(session->session_expires_at, 5000);
    EXPECT_EQ(session->last_validated_at, 4000);

    ASSERT_TRUE(routing.repair_active_session(json(R"({"home_vertical":"EU","global_account_guid":"g-1"})"), {}, {},
                                              "k", std::nullopt, 0, 0));
    EXPECT_FALSE(store->active_session()->remembered); // kept
    EXPECT_EQ(store->active_session()->session_expires_at, 5000);
}

TEST_F(EndpointResolverTest, LoginSessionsTakeTheRememberedHome) {
    auto routing = resolver();
    routing.save_login_session("new@example.com", QUrl("https://app.given.example"), QUrl(), "zv_sid", false, 77, 0);
    auto session = store->active_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->home_vertical.isEmpty());
    EXPECT_EQ(session->api_base_url, QUrl("https://app.given.example"));
    EXPECT_FALSE(session->remembered);
    EXPECT_EQ(session->session_expires_at, 77);
    EXPECT_GT(session->last_validated_at, 0);

    routing.remember_account("known@example.com", json(R"({"home_vertical":"EU","global_account_guid":"g-7"})"));
    routing.save_login_session("known@example.com", QUrl("https://app.given.example"), QUrl(), "zv_sid:EU", true, 0,
                               1234);
    session = store->active_session();
    EXPECT_EQ(session->home_vertical, "EU");
    EXPECT_EQ(session->current_vertical, "EU");
    EXPECT_EQ(session->global_account_guid, "g-7");
    EXPECT_EQ(session->api_base_url, QUrl("https://api.eu.zorvanta.example"));
    EXPECT_EQ(session->last_validated_at, 1234);
}

TEST_F(EndpointResolverTest, WorkspaceContextsAndTheirEndpoints) {
    auto routing = resolver();
    routing.remember_workspace_context("g-1", json(R"({"team_id":"t-1","team_name":"Ops","home_vertical":"ap",
        "home_app_host":"ap.zorvanta.example","current_dc":"eu","access_ready":false})"));
    const auto team = store->workspace_context("g-1", "t-1");
    ASSERT_TRUE(team.has_value());
    EXPECT_EQ(team->kind, DesktopWorkspaceContextKind::team);
    EXPECT_EQ(team->display_name, "Ops");
    EXPECT_EQ(team->home_vertical, "AP");
    EXPECT_EQ(team->current_vertical, "EU");
    EXPECT_TRUE(team->remote_access);
    EXPECT_FALSE(team->access_ready);
    EXPECT_TRUE(store->vertical_endpoint("AP").has_value());
    EXPECT_EQ(routing.endpoints_for_workspace(*team).api_base_url, QUrl("https://ap.zorvanta.example"));

    routing.remember_workspace_context("g-1", json(R"({"remote_personal_workspace":true,"id":"x"})"));
    const auto personal = store->workspace_context("g-1", "private_workspace");
    ASSERT_TRUE(personal.has_value());
    EXPECT_EQ(personal->kind, DesktopWorkspaceContextKind::private_);
    EXPECT_EQ(personal->display_name, "Private workspace");

    DesktopWorkspaceContextRecord bare;
    bare.kind = DesktopWorkspaceContextKind::team;
    EXPECT_EQ(routing.endpoints_for_workspace(bare).api_base_url, QUrl("https://api.zorvanta.example"));
    store_session("EU", "g-1");
    bare.kind = DesktopWorkspaceContextKind::private_;
    EXPECT_EQ(routing.endpoints_for_workspace(bare).api_base_url, QUrl("https://api.eu.zorvanta.example"));
    bare.open_url = QUrl("https://open.zorvanta.example");
    EXPECT_EQ(routing.endpoints_for_workspace(bare).api_base_url, QUrl("https://open.zorvanta.example"));
    EXPECT_TRUE(routing.endpoints_for_workspace(bare).from_state);
}

TEST_F(EndpointResolverTest, RelayClientConfigsCarryTheConfiguredTimeOuts) {
    auto routing = resolver();
    const relay::RelayClientConfig by_vertical = routing.relay_client_config_for_vertical("eu", "cookie-1");
    EXPECT_EQ(by_vertical.base_url, QUrl("https://api.eu.zorvanta.example"));
    EXPECT_EQ(by_vertical.session_cookie, "cookie-1");
    EXPECT_EQ(by_vertical.network_timeout_ms, 12345);
    EXPECT_EQ(by_vertical.websocket_timeout_ms, 23456);

    DesktopWorkspaceContextRecord team;
    team.kind = DesktopWorkspaceContextKind::team;
    team.home_app_host = "team.zorvanta.example";
    const relay::RelayClientConfig by_workspace = routing.relay_client_config_for_workspace(team, "cookie-2");
    EXPECT_EQ(by_workspace.base_url, QUrl("https://team.zorvanta.example"));
    EXPECT_EQ(by_workspace.session_cookie, "cookie-2");
    EXPECT_EQ(by_workspace.network_timeout_ms, 12345);
    EXPECT_EQ(by_workspace.websocket_timeout_ms, 23456);

    EXPECT_EQ(relay::RelayClientConfig().network_timeout_ms, 30000);
    EXPECT_EQ(relay::RelayClientConfig().websocket_timeout_ms, 30000);

    // The switch that lets the session cookie travel over plain http beyond loopback.
    EXPECT_FALSE(relay::RelayClientConfig().allow_local_http);
    EXPECT_FALSE(by_vertical.allow_local_http);
    DesktopEndpointConfig open_config = endpoint_config();
    open_config.allow_local_http = true;
    EXPECT_TRUE(resolver(open_config).relay_client_config_for_vertical("eu", "c").allow_local_http);
}

} // namespace
