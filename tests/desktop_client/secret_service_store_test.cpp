// The keyring backend on its own: what an item looks like to other keyring clients, a keyring that
// stops answering or goes away, the move of file entries into it and its log lines.

// GLib's headers use the names that Qt defines as keywords: include them before any Qt header.
#include <libsecret/secret.h>

#include "core/logging.h"
#include "desktop_client/credentials/secret_service_store.h"
#include "desktop_client/credentials/secure_store.h"
#include "support/keyring/private_keyring.h"
#include "service/child_log_capture.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <iostream>

namespace zorvan::desktop::test {
namespace {

using zorvan::test_support::PrivateKeyring;
using zorvan::test_support::SharedKeyring;

class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_data_home_ = qgetenv("XDG_DATA_HOME");
        ASSERT_TRUE(data_home_.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home_.path()));
        QString why;
        keyring_ = SharedKeyring::get(&why);
        if (keyring_ == nullptr) {
            GTEST_SKIP() << "no desktop keyring here: " << why.toStdString();
        }
    }
    void TearDown() override {
        if (keyring_ != nullptr) {
            keyring_->resume();
            if (!secret_service_reachable(1000)) {
                EXPECT_EQ(keyring_->start_keyring(), "");
            }
        }
        if (saved_data_home_.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved_data_home_);
        }
    }

    QString unique(const QString& service) const { return service + QLatin1Char('-') + tag_; }

    static QString entry_path(const QString& target) {
        return secure_store_directory() + "/" +
               QString::fromLatin1(QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    QTemporaryDir data_home_;
    QByteArray saved_data_home_;
    PrivateKeyring* keyring_ = nullptr;
    QString tag_ = QUuid::createUuid().toString(QUuid::Id128).left(12);
};

// Attributes and secret of our item as any other keyring client sees them: matched without our
// schema's name, by the attributes alone.
std::optional<QByteArray> lookup_by_attributes(const QString& service, const QString& key, QString* schema_name) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray service_bytes = service.toUtf8();
    const QByteArray key_bytes = key.toUtf8();
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_bytes.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key_bytes.constData()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, nullptr);
    g_hash_table_unref(attributes);
    std::optional<QByteArray> secret;
    if (items != nullptr) {
        SecretItem* item = SECRET_ITEM(items->data);
        GHashTable* found = secret_item_get_attributes(item);
        *schema_name = QString::fromUtf8(static_cast<const char*>(g_hash_table_lookup(found, "xdg:schema")));
        g_hash_table_unref(found);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            secret = QByteArray(bytes, static_cast<qsizetype>(length));
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    return secret;
}

TEST_F(SecretServiceStoreTest, AnItemCarriesTheServiceAndKeyAndTheValuesUtf8Bytes) {
    const QString service = unique(" ZorvantaDesktop.config.ab12 ");
    SecretServiceSecureStore store(service, 3500);
    const QString value = QString::fromUtf8("пароль ✓");
    ASSERT_TRUE(store.write("zv_sid:EU", value, nullptr));
    QString schema;
    const std::optional<QByteArray> secret = lookup_by_attributes(service.trimmed(), "zv_sid:EU", &schema);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(*secret, value.toUtf8());
    EXPECT_EQ(schema, "cloud.zorvanta.desktop.Credential");
    EXPECT_TRUE(store.remove("zv_sid:EU", nullptr));
    EXPECT_FALSE(lookup_by_attributes(service.trimmed(), "zv_sid:EU", &schema).has_value());
}

TEST_F(SecretServiceStoreTest, AKeyringThatStopsAnsweringFailsWithinTheTimeOut) {
    SecretServiceSecureStore store(unique("paused"), 500);
    ASSERT_TRUE(store.write("k", "v", nullptr));
    keyring_->pause();
    struct Case {
        const char* name;
        std::function<bool(QString*)> call;
    };
    const std::vector<Case> cases = {
        {"write", [&](QString* error) { return store.write("k", "w", error); }},
        {"read", [&](QString* error) { return store.read("k", error).has_value(); }},
        {"remove", [&](QString* error) { return store.remove("k", error); }},
        {"list", [&](QString* error) { return store.list_keys("", error).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        QString error;
        EXPECT_FALSE(c.call(&error));
        EXPECT_EQ(error, "The desktop keyring did not answer within 500 ms.");
        EXPECT_GE(clock.elapsed(), 450);
        EXPECT_LT(clock.elapsed(), 2500);
    }
    keyring_->resume();
}

TEST_F(SecretServiceStoreTest, AKeyringThatGoesAwayIsAFailureNotAMissingEntry) {
    SecretServiceSecureStore store(unique("vanishing"), 3500);
    ASSERT_TRUE(store.write("kept", "still here", nullptr));
    keyring_->stop_keyring();
    EXPECT_FALSE(secret_service_reachable(1000));

    QString error;
    EXPECT_FALSE(store.read("kept", &error).has_value());
    EXPECT_FALSE(error.isEmpty()) << "a lost keyring must not read as a missing entry";
    error.clear();
    EXPECT_FALSE(store.read("never-written", &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store.remove("kept", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store.write("new", "v", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store.list_keys("", &error).has_value());
    EXPECT_FALSE(error.isEmpty());

    // The keyring comes back: the same store object reaches it again and the entry is there.
    ASSERT_EQ(keyring_->start_keyring(), "");
    error = "stale";
    EXPECT_EQ(store.read("kept", &error).value_or("absent"), "still here") << error.toStdString();
    EXPECT_TRUE(store.remove("kept", nullptr));
}

// Locks the default collection the way a screen lock or the user does.
bool lock_default_collection() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service == nullptr) {
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    gint locked = 0;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked == 1;
}

TEST_F(SecretServiceStoreTest, ALockedKeyringIsAFailureNotAMissingEntry) {
    SecretServiceSecureStore store(unique("locked"), 1500);
    ASSERT_TRUE(store.write("kept", "still here", nullptr));
    ASSERT_TRUE(lock_default_collection());

    // Nobody is there to answer an unlock prompt here, so the keyring stays locked.
    QString error;
    EXPECT_FALSE(store.read("kept", &error).has_value());
    EXPECT_EQ(error, "The desktop keyring is locked.");
    error.clear();
    EXPECT_FALSE(store.remove("kept", &error));
    EXPECT_EQ(error, "The desktop keyring is locked.");
    error.clear();
    EXPECT_FALSE(store.write("new", "v", &error));
    EXPECT_FALSE(error.isEmpty());
    // A key that was never written is still simply missing.
    error = "stale";
    EXPECT_FALSE(store.read("never-written", &error).has_value());
    EXPECT_TRUE(error.isEmpty());

    // Unlocked again (the daemon restarts with the password): the entry was never lost. The first
    // call may still go to the daemon that went away: that is a failure, never a missing entry.
    keyring_->stop_keyring();
    ASSERT_EQ(keyring_->start_keyring(), "");
    error.clear();
    const std::optional<QString> first = store.read("kept", &error);
    EXPECT_TRUE(first.has_value() ? *first == "still here" : !error.isEmpty()) << error.toStdString();
    EXPECT_EQ(store.read("kept", &error).value_or("absent"), "still here") << error.toStdString();
    EXPECT_TRUE(store.remove("kept", nullptr));
}

TEST_F(SecretServiceStoreTest, FileEntriesMoveIntoTheKeyringAndLeaveNoFileBehind) {
    struct Entry {
        QString service;
        QString key;
        QString value;
    };
    const std::vector<Entry> entries = {
        {unique("ZorvantaDesktop"), "ipc_auth_key.v1", "c2VjcmV0"},
        {unique("ZorvantaDesktop.work"), "zv_sid:EU", QString::fromUtf8("cookie ✓")},
        {unique("ZorvantaDesktop.work"), "zv_vault_passphrase", ""},
    };
    for (const Entry& e : entries) {
        ASSERT_TRUE(FileCredentialSecureStore(e.service, 3500).write(e.key, e.value, nullptr));
    }
    // A damaged entry cannot be moved and is left alone.
    QFile damaged(secure_store_directory() + "/" + QString(64, QLatin1Char('a')));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("not an entry");
    damaged.close();

    const CredentialMoveResult result = move_file_credentials_to_secret_service(3500);
    EXPECT_EQ(result.moved, 3);
    EXPECT_EQ(result.failed, 0);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.key.toStdString());
        QString error = "stale";
        const std::optional<QString> read = SecretServiceSecureStore(e.service, 3500).read(e.key, &error);
        ASSERT_TRUE(read.has_value()) << error.toStdString();
        EXPECT_EQ(*read, e.value);
        EXPECT_FALSE(QFile::exists(entry_path(secure_store_target_name(e.service, e.key))));
        SecretServiceSecureStore(e.service, 3500).remove(e.key, nullptr);
    }
    EXPECT_EQ(QDir(secure_store_directory()).entryList(QDir::Files | QDir::Hidden),
              QStringList({QString(64, QLatin1Char('a'))}));
}

TEST_F(SecretServiceStoreTest, AFailedMoveKeepsTheFileForTheNextStart) {
    const QString service = unique("ZorvantaDesktop.retry");
    ASSERT_TRUE(FileCredentialSecureStore(service, 3500).write("zv_sid:EU", "cookie", nullptr));
    const QString path = entry_path(secure_store_target_name(service, "zv_sid:EU"));
    ASSERT_TRUE(QFile::exists(path));

    keyring_->stop_keyring();
    CredentialMoveResult result = move_file_credentials_to_secret_service(500);
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.failed, 1);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(FileCredentialSecureStore(service, 3500).read("zv_sid:EU", nullptr).value_or("absent"), "cookie");

    ASSERT_EQ(keyring_->start_keyring(), "");
    result = move_file_credentials_to_secret_service(3500);
    EXPECT_EQ(result.moved, 1);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(SecretServiceSecureStore(service, 3500).read("zv_sid:EU", nullptr).value_or("absent"), "cookie");
    SecretServiceSecureStore(service, 3500).remove("zv_sid:EU", nullptr);
}

TEST_F(SecretServiceStoreTest, WithoutASessionBusTheKeyringIsNotReachable) {
    const QByteArray saved_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir runtime;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_FALSE(secret_service_reachable(500));
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved_address);
    qputenv("XDG_RUNTIME_DIR", saved_runtime);
    EXPECT_TRUE(secret_service_reachable(500));
}

TEST_F(SecretServiceStoreTest, ReadsAndWritesStayWellUnderFiftyMillisecondsAtTheMedian) {
    constexpr int kRounds = 40;
    constexpr double kMedianLimitMs = 50.0;
    SecretServiceSecureStore store(unique("latency"), 3500);
    std::vector<double> writes;
    std::vector<double> reads;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(store.write("k", QString::number(i), nullptr));
        writes.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        ASSERT_EQ(store.read("k", nullptr).value_or("absent"), QString::number(i));
        reads.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    store.remove("k", nullptr);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::cout << "keyring median write_ms=" << median(writes) << " read_ms=" << median(reads) << "\n";
    RecordProperty("median_write_ms", std::to_string(median(writes)));
    RecordProperty("median_read_ms", std::to_string(median(reads)));
    EXPECT_LT(median(writes), kMedianLimitMs);
    EXPECT_LT(median(reads), kMedianLimitMs);
}

// Runs only as the child of LogLinesNameTheKeyringAndNeverAValueOrTarget.
TEST_F(SecretServiceStoreTest, ChildWritesTheLogLines) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    SecretServiceSecureStore store("svc-log", 3500);
    store.write("zv_sid:EU", "secret-cookie-value", nullptr);
    store.read("zv_sid:EU", nullptr);
    store.read("absent-key-name", nullptr);
    store.remove("zv_sid:EU", nullptr);
    keyring_->stop_keyring();
    store.read("lost-key-name", nullptr);
}

TEST(SecretServiceStoreLogTest, LogLinesNameTheKeyringAndNeverAValueOrTarget) {
    QString why;
    if (SharedKeyring::get(&why) == nullptr) {
        GTEST_SKIP() << "no desktop keyring here: " << why.toStdString();
    }
    const QString log = zorvan::test_support::capture_child_log("SecretServiceStoreTest.ChildWritesTheLogLines");
    const QString fp = zorvan::log_fingerprint("zv_sid:EU", 12);
    for (const char* op : {"write", "read", "remove"}) {
        EXPECT_TRUE(log.contains(QString("secure_store backend=secret_service op=%1 service=svc-log key_fp=%2 ok elapsed_ms=")
                                     .arg(op, fp)))
            << op << "\n" << log.toStdString();
    }
    EXPECT_TRUE(log.contains("secure_store backend=secret_service op=read service=svc-log key_fp=" +
                             zorvan::log_fingerprint("absent-key-name", 12) + " entry_not_found elapsed_ms="));
    EXPECT_TRUE(log.contains("secure_store backend=secret_service op=read service=svc-log key_fp=" +
                             zorvan::log_fingerprint("lost-key-name", 12) + " error_code="));
    for (const char* secret : {"secret-cookie-value", "zv_sid:EU", "absent-key-name", "lost-key-name", "Zorvanta/"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

} // namespace
} // namespace zorvan::desktop::test

