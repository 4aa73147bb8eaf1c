#include "native_client/secure_store.h"

#include <gtest/gtest.h>

#include <vector>

using zorvan::native::InMemoryNativeSecureStore;
using zorvan::native::is_valid_secure_store_key;

TEST(SecureStoreKey, AcceptsOnlyTheKeyPattern) {
    struct Case {
        const char* name;
        QString key;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"128 allowed characters", QString(128, QLatin1Char('a')), true},
        {"129 characters", QString(129, QLatin1Char('a')), false},
        {"empty", QString(), false},
        {"starts with a dot", ".session", false},
        {"starts with an underscore", "_session", false},
        {"starts with a colon", ":session", false},
        {"starts with a hyphen", "-session", false},
        {"contains a space", "mobile session", false},
        {"contains a slash", "mobile/session", false},
        {"contains a non-ASCII letter", QString::fromUtf8("mobile.s\xc3\xa9ssion"), false},
        {"session key with a UUID", "mobile.session.eu.0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"tracked reference", "zv_vault_upload_bundle_key:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"single digit", "7", true},
        {"one final line feed passes the end anchor", "zv_sid\n", true},
        {"two final line feeds", "zv_sid\n\n", false},
        {"line feed inside", "zv\nsid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_secure_store_key(c.key), c.valid);
    }
}

TEST(InMemoryNativeSecureStore, WritesReadsAndRemovesUnderValidKeys) {
    InMemoryNativeSecureStore store;
    EXPECT_FALSE(store.is_persistent());
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store.write("zv_sid", "first", &error));
    EXPECT_TRUE(error.isEmpty());
    ASSERT_TRUE(store.write("zv_sid", "second", &error));
    EXPECT_EQ(store.read("zv_sid", &error).value_or(QString()), "second");

    EXPECT_TRUE(store.write("zv_sid\n", "with line feed", &error));
    EXPECT_EQ(store.read("zv_sid", &error).value_or(QString()), "second");

    ASSERT_TRUE(store.remove("zv_sid", &error));
    error = QStringLiteral("stale");
    EXPECT_FALSE(store.read("zv_sid", &error).has_value());
    EXPECT_TRUE(error.isEmpty());
    error = QStringLiteral("stale");
    EXPECT_TRUE(store.remove("never-written", &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(InMemoryNativeSecureStore, RefusesInvalidKeysWithOneText) {
    InMemoryNativeSecureStore store;
    QString error;
    EXPECT_FALSE(store.write(".bad", "value", &error));
    EXPECT_EQ(error, "Invalid secure-store key");
    error.clear();
    EXPECT_FALSE(store.read("bad key", &error).has_value());
    EXPECT_EQ(error, "Invalid secure-store key");
    error.clear();
    EXPECT_FALSE(store.remove("", &error));
    EXPECT_EQ(error, "Invalid secure-store key");
    EXPECT_FALSE(store.write("bad/key", "value", nullptr));
}
