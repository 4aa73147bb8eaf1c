#include "state_store_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace zorvan::desktop::test {
namespace {

// The key item is gone and everything else of the link survives.
void expect_same_link_without_key(const QString& scrubbed, const QString& original) {
    const QUrl before(original);
    const QUrl after(scrubbed);
    EXPECT_EQ(after.adjusted(QUrl::RemoveFragment), before.adjusted(QUrl::RemoveFragment));
    QUrlQuery expected(before.fragment());
    expected.removeAllQueryItems(QStringLiteral("k"));
    EXPECT_EQ(QUrlQuery(after.fragment()).queryItems(), expected.queryItems());
    EXPECT_FALSE(contains_share_link_key(scrubbed));
}

TEST(StateStoreShareLinkScrub, ShareUrlLosesOnlyItsKey) {
    struct Case {
        const char* name;
        QString stored;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"fragment is only the key", QStringLiteral("https://relay.example/s/1#k=abc"),
         QStringLiteral("https://relay.example/s/1")},
        {"another item before the key", QStringLiteral("https://relay.example/s/2#v=1&k=abc"),
         QStringLiteral("https://relay.example/s/2#v=1")},
        {"key between two items", QStringLiteral("https://relay.example/s/3#a=1&k=abc&b=2"),
         QStringLiteral("https://relay.example/s/3#a=1&b=2")},
        {"marker only in the query part", QStringLiteral("https://relay.example/s/4?x=1&k=abc"), std::nullopt},
        {"marker but no key item in the fragment", QStringLiteral("https://relay.example/s/5#a#k=1"), std::nullopt},
        {"no fragment", QStringLiteral("https://relay.example/s/6"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> result = share_url_without_key(c.stored);
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(QUrl(*result), QUrl(*c.expected));
            expect_same_link_without_key(*result, c.stored);
        }
    }
}

TEST(StateStoreShareLinkScrub, UrlWithoutFragmentKeyKeepsLinksWithoutKeys) {
    EXPECT_TRUE(url_without_fragment_key(QUrl()).isNull());
    EXPECT_EQ(url_without_fragment_key(QUrl(QStringLiteral("https://relay.example/s/1"))),
              QStringLiteral("https://relay.example/s/1"));
    EXPECT_EQ(url_without_fragment_key(QUrl(QStringLiteral("https://relay.example/s/1#v=1"))),
              QStringLiteral("https://relay.example/s/1#v=1"));
    const QString encoded = url_without_fragment_key(QUrl(QStringLiteral("https://relay.example/s#n=a%26b&k=x")));
    EXPECT_EQ(
        QUrlQuery(QUrl(encoded).fragment(QUrl::FullyEncoded)).queryItemValue(QStringLiteral("n"), QUrl::FullyDecoded),
        QStringLiteral("a&b"));
    EXPECT_FALSE(encoded.contains(QLatin1String("k=x")));
}

TEST(StateStoreShareLinkScrub, RelayPayloadsAreScrubbedOrDropped) {
    struct Case {
        const char* name;
        QString payload;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"member holding a keyed link is re-serialised compactly",
         QStringLiteral("{\"name\": \"x\", \"share_url\": \"https://relay.example/s/1#k=abc\"}"),
         QStringLiteral("{\"name\":\"x\",\"share_url\":\"https://relay.example/s/1\"}")},
        {"nested array inside an object", QStringLiteral("{\"links\":[\"https://relay.example/s/2#v=1&k=abc\",7]}"),
         QStringLiteral("{\"links\":[\"https://relay.example/s/2#v=1\",7]}")},
        {"top-level array", QStringLiteral("[\"https://relay.example/s/3#k=abc\"]"),
         QStringLiteral("[\"https://relay.example/s/3\"]")},
        {"marker in text that is not a valid URL becomes empty",
         QStringLiteral("{\"note\":\"http://exa mple.example/#k=abc\"}"), QStringLiteral("{\"note\":\"\"}")},
        {"marker in a member name drops the payload", QStringLiteral("{\"#k=abc\":1}"), std::nullopt},
        {"marker left in the query of a link drops the payload",
         QStringLiteral("{\"u\":\"https://relay.example/s?a=1&k=abc#k=def\"}"), std::nullopt},
        {"marker only in the query of a link empties the text",
         QStringLiteral("{\"u\":\"https://relay.example/s?a=1&k=abc\"}"), QStringLiteral("{\"u\":\"\"}")},
        {"non-JSON text with a marker is dropped", QStringLiteral("not json &k=abc"), std::nullopt},
        {"non-JSON text without a marker is kept", QStringLiteral("not json at all"),
         QStringLiteral("not json at all")},
        {"a JSON scalar with a marker is dropped", QStringLiteral("\"#k=abc\""), std::nullopt},
        {"payload without keys is kept byte for byte",
         QStringLiteral("{ \"b\" : 1,  \"a\": \"https://r.example/#v=1\" }"),
         QStringLiteral("{ \"b\" : 1,  \"a\": \"https://r.example/#v=1\" }")},
        {"blank payload is kept", QStringLiteral("   "), QStringLiteral("   ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scrub_relay_payload(c.payload), c.expected);
    }
}

TEST(StateStoreShareLinkScrub, StripReportsWhetherAnythingChanged) {
    QJsonValue untouched = QJsonObject{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("text")}};
    const QJsonValue copy = untouched;
    EXPECT_FALSE(strip_share_link_key(untouched));
    EXPECT_EQ(untouched, copy);

    QJsonValue keyed = QJsonArray{QJsonObject{{QStringLiteral("link"), QStringLiteral("https://r.example/#k=1")}}};
    EXPECT_TRUE(strip_share_link_key(keyed));
    EXPECT_EQ(keyed.toArray().at(0).toObject().value(QStringLiteral("link")).toString(),
              QStringLiteral("https://r.example/"));
}

using StateStoreMigrationTest = StateStoreTest;

TEST_F(StateStoreMigrationTest, VersionTwoScrubsStoredRelayRecords) {
    load_fixture(QStringLiteral("state_store_old_share_links.sql"));
    auto store = open_store();
    RawDb raw(db_path());

    EXPECT_EQ(raw.rows(QStringLiteral("select queue_id, payload_json from transfer_queue order by created_at")),
              (QStringList{
                  QStringLiteral("r-link|{\"name\":\"x\",\"share_url\":\"https://relay.example/s/abc\"}"),
                  QStringLiteral("r-upper|{\"links\":[\"https://relay.example/s/def#v=2\"]}"),
                  QStringLiteral("r-text|<null>"),
                  QStringLiteral("r-clean|{ \"name\" : \"kept\",  \"n\": 1 }"),
                  QStringLiteral("r-null|<null>"),
                  QStringLiteral("v-link|{\"share_url\": \"https://relay.example/s/abc#k=VAULTKEPT\"}"),
              }));
    EXPECT_EQ(raw.rows(QStringLiteral("select resume_key, share_url from relay_resume_transfers order by resume_key")),
              (QStringList{
                  QStringLiteral("send:a|https://relay.example/b/1"),
                  QStringLiteral("send:b|https://relay.example/b/2#v=1"),
                  QStringLiteral("send:c|<null>"),
                  QStringLiteral("send:d|https://relay.example/b/4#v=1"),
                  QStringLiteral("send:e|<null>"),
              }));
    EXPECT_EQ(raw.rows(QStringLiteral("select version from schema_migrations order by version")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // The original recording time of version 1 stays.
    EXPECT_EQ(raw.scalar(QStringLiteral("select applied_at from schema_migrations where version = 1")).toLongLong(),
              1600000000);
    // Nothing of the replaced secrets is left in the file or its log.
    store.reset();
    for (const QString& file : {db_path(), db_path() + QStringLiteral("-wal")}) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4", "SECRET5", "SECRET6"}) {
            EXPECT_FALSE(bytes.contains(secret)) << secret << " in " << file.toStdString();
        }
    }
}

TEST_F(StateStoreMigrationTest, VersionTwoTurnsSecureDeleteOnOnlyForTheConnectionThatRunsIt) {
    auto first = open_store();
    QSqlQuery first_pragma(first->connection());
    ASSERT_TRUE(first_pragma.exec(QStringLiteral("pragma secure_delete")) && first_pragma.next());
    EXPECT_EQ(first_pragma.value(0).toInt(), 1);

    // A later connection keeps the library's own default (which a distribution may set either way).
    RawDb plain(dir.filePath(QStringLiteral("other.sqlite")));
    const int library_default = plain.scalar(QStringLiteral("pragma secure_delete")).toInt();
    auto second = open_store();
    QSqlQuery second_pragma(second->connection());
    ASSERT_TRUE(second_pragma.exec(QStringLiteral("pragma secure_delete")) && second_pragma.next());
    EXPECT_EQ(second_pragma.value(0).toInt(), library_default);
}

TEST_F(StateStoreMigrationTest, OpenThatCannotTruncateTheWalFailsAndALaterOpenCompletesVersionTwo) {
    load_fixture(QStringLiteral("state_store_old_share_links.sql"));
    {
        RawDb reader(db_path());
        reader.exec(QStringLiteral("pragma journal_mode = wal"));
        reader.exec(QStringLiteral("create table reader_marker (x integer)"));
        // A read transaction that sees the log: the truncating checkpoint cannot finish under it.
        ASSERT_TRUE(reader.db().transaction());
        QSqlQuery hold(reader.db());
        ASSERT_TRUE(hold.exec(QStringLiteral("select count(*) from reader_marker")) && hold.next());

        SqliteDesktopStateStore store(db_path(), kTestBusyTimeoutMs);
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error, QStringLiteral("Could not truncate the desktop state WAL"));
        EXPECT_FALSE(store.is_open());
        hold.finish();
        reader.db().rollback();
    }
    {
        RawDb raw(db_path());
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from schema_migrations where version = 2")).toInt(), 0);
        // Nothing was rewritten before the failure.
        EXPECT_EQ(
            raw.scalar(QStringLiteral("select share_url from relay_resume_transfers where resume_key = 'send:a'")),
            QStringLiteral("https://relay.example/b/1#k=SECRET4"));
    }
    auto store = open_store();
    RawDb raw(db_path());
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from schema_migrations where version = 2")).toInt(), 1);
    EXPECT_EQ(raw.scalar(QStringLiteral("select share_url from relay_resume_transfers where resume_key = 'send:a'")),
              QStringLiteral("https://relay.example/b/1"));
}

} // namespace
} // namespace zorvan::desktop::test
