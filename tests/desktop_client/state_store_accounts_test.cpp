#include "state_store_test_support.h"

#include <functional>

namespace zorvan::desktop::test {
namespace {

using StateStoreAccountsTest = StateStoreTest;

TEST(StateStoreAccountIdentifiers, HashIsTheDigestOfThePrefixedNormalisedIdentifier) {
    // Expected digests computed once with Python's hashlib.
    struct Case {
        const char* name;
        QString identifier;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"blanks and capitals", QStringLiteral("  Alice@Example.COM \t"),
         QStringLiteral("768a3b8a4698353f2eeccef457c8cdac851e8089ea7e3fb5ee2b031181f23157")},
        {"already normal", QStringLiteral("alice@example.com"),
         QStringLiteral("768a3b8a4698353f2eeccef457c8cdac851e8089ea7e3fb5ee2b031181f23157")},
        {"non-ASCII letters are lower-cased and hashed as UTF-8", QStringLiteral("\u00C9lodie@Example.com"),
         QStringLiteral("5c9e289a1bfcd936dc54392aaa76be42717a9a587507d01e3c29521ff3af05aa")},
        {"empty", QString(), QString()},
        {"blank", QStringLiteral("   "), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(account_identifier_hash(c.identifier), c.expected);
    }
    EXPECT_EQ(normalize_account_identifier(QStringLiteral(" Bob@X.Org ")), QStringLiteral("bob@x.org"));
}

TEST_F(StateStoreAccountsTest, AccountHomesAreNormalisedAndUpdatedPerAccount) {
    auto store = open_store();
    QString error;
    const QString hash = account_identifier_hash(QStringLiteral("alice@example.com"));
    ASSERT_TRUE(store->save_account_home_cache(
        {hash, QStringLiteral("guid-1"), QStringLiteral("  eu "), QStringLiteral("eu.app.example"), QStringLiteral("Europe"), 0},
        &error)) << error.toStdString();
    ASSERT_TRUE(store->save_account_home_cache(
        {QStringLiteral("other-hash"), QStringLiteral("guid-1"), QStringLiteral("EU"), QString(), QString(), 77}));

    auto home = store->account_home_cache_for_identifier(QStringLiteral(" ALICE@example.com "), &error);
    ASSERT_TRUE(home) << error.toStdString();
    EXPECT_EQ(home->home_vertical, QStringLiteral("EU"));
    EXPECT_EQ(home->home_app_host, QStringLiteral("eu.app.example"));
    EXPECT_GT(home->updated_at, 1);
    EXPECT_EQ(store->account_home_cache(QStringLiteral("other-hash"))->updated_at, 77);

    // Every cached home of the account moves together; the identifier hash is not used.
    ASSERT_TRUE(store->update_account_home_cache(
        {QStringLiteral("ignored"), QStringLiteral("guid-1"), QStringLiteral("us"), QStringLiteral("us.app.example"),
         QStringLiteral("United States"), 100}));
    for (const QString& key : {hash, QStringLiteral("other-hash")}) {
        auto moved = store->account_home_cache(key);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->home_vertical, QStringLiteral("US"));
        EXPECT_EQ(moved->home_vertical_display_name, QStringLiteral("United States"));
        EXPECT_EQ(moved->updated_at, 100);
    }
    EXPECT_TRUE(store->update_account_home_cache({QString(), QStringLiteral("nobody"), QStringLiteral("US"), {}, {}, 0}, &error));
    EXPECT_TRUE(error.isEmpty());

    struct Refusal {
        const char* name;
        std::function<bool(QString*)> call;
        QString message;
    };
    const std::vector<Refusal> refusals = {
        {"home without hash",
         [&](QString* e) { return store->save_account_home_cache({QString(), QStringLiteral("g"), QStringLiteral("EU"), {}, {}, 0}, e); },
         QStringLiteral("Identifier hash and home vertical are required")},
        {"home without vertical",
         [&](QString* e) { return store->save_account_home_cache({QStringLiteral("h"), QStringLiteral("g"), QString(), {}, {}, 0}, e); },
         QStringLiteral("Identifier hash and home vertical are required")},
        {"update without account",
         [&](QString* e) { return store->update_account_home_cache({QStringLiteral("h"), QString(), QStringLiteral("EU"), {}, {}, 0}, e); },
         QStringLiteral("Global account GUID and home vertical are required")},
        {"endpoint without code",
         [&](QString* e) { return store->save_vertical_endpoint({QStringLiteral("   "), {}, {}, {}, {}, {}}, e); },
         QStringLiteral("Vertical code is required")},
        {"team workspace without id",
         [&](QString* e) {
             DesktopWorkspaceContextRecord team;
             team.global_account_guid = QStringLiteral("g");
             team.kind = DesktopWorkspaceContextKind::team;
             return store->save_workspace_context(team, e);
         },
         QStringLiteral("Global account GUID and workspace ID are required")},
        {"active workspace without account",
         [&](QString* e) { return store->set_active_workspace(QStringLiteral("  "), QStringLiteral("w"), e); },
         QStringLiteral("Global account GUID and workspace ID are required")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        QString refusal_error;
        EXPECT_FALSE(r.call(&refusal_error));
        EXPECT_EQ(refusal_error, r.message);
    }
}

TEST_F(StateStoreAccountsTest, BlankIdentifierLooksNothingUpAndLeavesTheErrorAlone) {
    SqliteDesktopStateStore closed(db_path());
    QString error = QStringLiteral("untouched");
    EXPECT_FALSE(closed.account_home_cache_for_identifier(QStringLiteral("  "), &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
}

TEST_F(StateStoreAccountsTest, ActiveSessionRoundTripsAndClears) {
    auto store = open_store();
    DesktopActiveSessionRecord session;
    session.home_vertical = QStringLiteral(" eu");
    session.current_vertical = QStringLiteral("us ");
    session.app_base_url = QUrl(QStringLiteral("https://us.app.example/"));
    session.secure_store_key = QStringLiteral("zv_session:1");
    session.global_account_guid = QStringLiteral("guid-1");
    session.auth_stale = true;
    session.remembered = false;
    session.session_expires_at = 1900000000;
    session.last_validated_at = 1800000000;
    QString error;
    ASSERT_TRUE(store->save_active_session(session, &error)) << error.toStdString();
    auto read = store->active_session(&error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->home_vertical, QStringLiteral("EU"));
    EXPECT_EQ(read->current_vertical, QStringLiteral("US"));
    EXPECT_EQ(read->app_base_url, session.app_base_url);
    EXPECT_TRUE(read->api_base_url.isEmpty());
    EXPECT_EQ(read->secure_store_key, session.secure_store_key);
    EXPECT_TRUE(read->auth_stale);
    EXPECT_FALSE(read->remembered);
    EXPECT_EQ(read->session_expires_at, 1900000000);
    EXPECT_EQ(read->last_validated_at, 1800000000);
    EXPECT_GT(read->updated_at, 1);

    RawDb raw(db_path());
    EXPECT_EQ(raw.rows(QStringLiteral("select session_id, api_base_url from active_session")),
              QStringList{QStringLiteral("active|<null>")});

    session.global_account_guid = QStringLiteral("guid-2");
    ASSERT_TRUE(store->save_active_session(session));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from active_session")).toInt(), 1);
    ASSERT_TRUE(store->clear_active_session(&error));
    error = QStringLiteral("stale");
    EXPECT_FALSE(store->active_session(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store->clear_active_session(&error));
}

TEST_F(StateStoreAccountsTest, OlderSessionTableWithAddedColumnsStillRoundTrips) {
    load_fixture(QStringLiteral("state_store_old_added_columns.sql"));
    auto store = open_store();
    auto old = store->active_session();
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->remembered) << "the older row's value stays";
    EXPECT_FALSE(old->auth_stale);
    old->auth_stale = true;
    old->last_validated_at = 5;
    ASSERT_TRUE(store->save_active_session(*old));
    auto again = store->active_session();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->auth_stale);
    EXPECT_EQ(again->last_validated_at, 5);
    EXPECT_EQ(again->app_base_url, QUrl(QStringLiteral("https://app.example/")));
}

TEST_F(StateStoreAccountsTest, VerticalEndpointsAreFoundByTheirNormalCode) {
    auto store = open_store();
    ASSERT_TRUE(store->save_vertical_endpoint({QStringLiteral("EU"), QStringLiteral("Europe"),
                                               QUrl(QStringLiteral("https://eu.app.example")),
                                               QUrl(QStringLiteral("https://eu.api.example")),
                                               QUrl(QStringLiteral("wss://eu.relay.example/ws")), QUrl()}));
    auto endpoint = store->vertical_endpoint(QStringLiteral("  eu "));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->vertical_code, QStringLiteral("EU"));
    EXPECT_EQ(endpoint->relay_ws_url, QUrl(QStringLiteral("wss://eu.relay.example/ws")));
    EXPECT_TRUE(endpoint->relay_http_route.isEmpty());
    QString error = QStringLiteral("stale");
    EXPECT_FALSE(store->vertical_endpoint(QStringLiteral("us"), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreAccountsTest, WorkspaceContextsAndTheActiveWorkspace) {
    auto store = open_store();
    const QString guid = QStringLiteral("guid-1");
    DesktopWorkspaceContextRecord personal;
    personal.global_account_guid = QStringLiteral(" guid-1 ");
    personal.display_name = QStringLiteral("Mine");
    personal.home_vertical = QStringLiteral("eu");
    ASSERT_TRUE(store->save_workspace_context(personal));

    DesktopWorkspaceContextRecord team;
    team.global_account_guid = guid;
    team.kind = DesktopWorkspaceContextKind::team;
    team.workspace_id = QStringLiteral(" team-b ");
    team.display_name = QStringLiteral("Alpha");
    team.current_vertical = QStringLiteral(" us");
    team.open_url = QUrl(QStringLiteral("https://us.app.example/teams/b"));
    team.remote_access = true;
    team.access_ready = false;
    team.updated_at = 42;
    ASSERT_TRUE(store->save_workspace_context(team));

    // Private rows come before team rows.
    const auto contexts = store->workspace_contexts(QStringLiteral(" guid-1"));
    ASSERT_EQ(contexts.size(), 2);
    EXPECT_EQ(contexts[0].workspace_id, QStringLiteral("private_workspace"));
    EXPECT_EQ(contexts[0].kind, DesktopWorkspaceContextKind::private_);
    EXPECT_EQ(contexts[0].home_vertical, QStringLiteral("EU"));
    EXPECT_TRUE(contexts[0].open_url.isEmpty());
    EXPECT_EQ(contexts[1].workspace_id, QStringLiteral("team-b"));
    EXPECT_EQ(contexts[1].current_vertical, QStringLiteral("US"));
    EXPECT_EQ(contexts[1].open_url, team.open_url);
    EXPECT_TRUE(contexts[1].remote_access);
    EXPECT_FALSE(contexts[1].access_ready);
    EXPECT_EQ(contexts[1].updated_at, 42);

    // Without an active row the private workspace is the active one.
    auto active = store->active_workspace(guid);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->workspace_id, QStringLiteral("private_workspace"));
    ASSERT_TRUE(store->set_active_workspace(QStringLiteral(" guid-1 "), QStringLiteral(" team-b ")));
    EXPECT_EQ(store->active_workspace(guid)->workspace_id, QStringLiteral("team-b"));
    ASSERT_TRUE(store->set_active_workspace(guid, QStringLiteral("   ")));
    EXPECT_EQ(store->active_workspace(guid)->workspace_id, QStringLiteral("private_workspace"));
    ASSERT_TRUE(store->set_active_workspace(guid, QStringLiteral("gone")));
    QString error = QStringLiteral("stale");
    EXPECT_FALSE(store->active_workspace(guid, &error)) << "no fall-back past a missing context";
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(store->clear_active_workspace(QStringLiteral(" guid-1")));
    EXPECT_TRUE(store->clear_active_workspace(guid));
    EXPECT_FALSE(store->active_workspace(QStringLiteral("other-account")));
    EXPECT_TRUE(store->workspace_context(guid, QString()).has_value());
    EXPECT_FALSE(store->workspace_context(QString(), QString()).has_value());
}

TEST_F(StateStoreAccountsTest, StoredKindTextReadsAsTeamOnlyForTeam) {
    auto store = open_store();
    struct Case {
        const char* name;
        const char* kind;
        DesktopWorkspaceContextKind expected;
    };
    const std::vector<Case> cases = {
        {"team", "team", DesktopWorkspaceContextKind::team},
        {"capitals with blanks", " TEAM ", DesktopWorkspaceContextKind::team},
        {"private", "private", DesktopWorkspaceContextKind::private_},
        {"anything else", "teams", DesktopWorkspaceContextKind::private_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->exec_statement(
            QStringLiteral("insert or replace into workspace_contexts(global_account_guid, workspace_id, kind, updated_at) "
                           "values ('g', 'w', '%1', 1)")
                .arg(QLatin1String(c.kind))));
        auto context = store->workspace_context(QStringLiteral("g"), QStringLiteral("w"));
        ASSERT_TRUE(context);
        EXPECT_EQ(context->kind, c.expected);
    }
}

} // namespace
} // namespace zorvan::desktop::test
