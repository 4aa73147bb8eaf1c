#include "desktop_client/credentials/secure_store.h"
#include "core/logging.h"
#include "secure_store_contract.h"
#include "service/child_log_capture.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <thread>

using zorvan::desktop::FileCredentialSecureStore;
using zorvan::desktop::InMemorySecureStore;
using zorvan::desktop::make_secure_store;
using zorvan::desktop::secure_store_directory;
using zorvan::desktop::secure_store_service_name;
using zorvan::desktop::SecureStore;

namespace {

// Points the per-user data folder at a temporary folder for the length of one test.
class SecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("XDG_DATA_HOME");
        ASSERT_TRUE(data_home_.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home_.path()));
    }
    void TearDown() override {
        if (saved_.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved_);
        }
    }

    static QString entry_path(const QString& target) {
        return secure_store_directory() + "/" +
               QString::fromLatin1(QCryptographicHash::hash(target.toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    static int mode_of(const QString& path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        return static_cast<int>(info.st_mode & 0777);
    }

    QTemporaryDir data_home_;
    QByteArray saved_;
};

TEST(SecureStoreNamesTest, ServiceNameFollowsTheProfile) {
    struct Case {
        const char* profile;
        const char* service;
    };
    const std::vector<Case> cases = {
        {"", "ZorvantaDesktop"},
        {"   ", "ZorvantaDesktop"},
        {"work", "ZorvantaDesktop.work"},
        {"  config-ab12  ", "ZorvantaDesktop.config.ab12"},
        {"Config-ab12", "ZorvantaDesktop.Config-ab12"},
        {"config-", "ZorvantaDesktop.config."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        EXPECT_EQ(secure_store_service_name(c.profile), c.service);
    }
}

TEST(SecureStoreNamesTest, TimeOutIsNormalisedOnce) {
    struct Case {
        std::int32_t given;
        std::int32_t kept;
    };
    const std::vector<Case> cases = {{499, 3500}, {0, 3500},        {-1, 3500},  {120001, 3500},
                                     {500, 500},  {120000, 120000}, {1500, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(FileCredentialSecureStore("svc", c.given).timeout_ms(), c.kept);
    }
}

TEST(SecureStoreNamesTest, TargetNamesAreBuiltInOnePass) {
    EXPECT_EQ(zorvan::desktop::secure_store_target_name(" Work ", "zv_sid:EU"), "Zorvanta/Work/zv_sid:EU");
    EXPECT_EQ(zorvan::desktop::secure_store_target_name("  ", "k"), "Zorvanta/ZorvantaDesktop/k");
    EXPECT_EQ(zorvan::desktop::secure_store_target_name("a%2b", "%1"), "Zorvanta/a%2b/%1");
}

TEST_F(SecureStoreTest, ValuesRoundTripThroughOwnerOnlyFiles) {
    auto store = make_secure_store(secure_store_service_name("work"), 3500);
    ASSERT_TRUE(store->is_persistent());
    ASSERT_TRUE(store->supports_key_listing());
    for (const auto& c : zorvan::desktop::test::secure_store_round_trip_cases()) {
        SCOPED_TRACE(c.name);
        QString error = "stale";
        ASSERT_TRUE(store->write(c.key, c.value, &error));
        EXPECT_TRUE(error.isEmpty());
        error = "stale";
        const std::optional<QString> read = store->read(c.key, &error);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.value);
        EXPECT_TRUE(error.isEmpty());
        const QString path = entry_path("Zorvanta/ZorvantaDesktop.work/" + c.key);
        EXPECT_TRUE(QFileInfo(path).isFile());
        EXPECT_EQ(mode_of(path), 0600);
    }
    EXPECT_EQ(mode_of(secure_store_directory()), 0700);
}

TEST_F(SecureStoreTest, MissingEntriesAreNotFailures) {
    auto store = make_secure_store("svc", 3500);
    QString error = "stale";
    EXPECT_FALSE(store->read("absent", &error).has_value());
    EXPECT_TRUE(error.isEmpty());
    error = "stale";
    EXPECT_TRUE(store->remove("absent", &error));
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(store->write("present", "v", nullptr));
    EXPECT_TRUE(store->remove("present", nullptr));
    EXPECT_FALSE(store->read("present", nullptr).has_value());
    error = "stale";
    EXPECT_TRUE(store->remove("present", &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(SecureStoreTest, FailuresCarryATextAndAreNotMistakenForMissingEntries) {
    auto store = make_secure_store("svc", 3500);
    // An entry that is a folder cannot be read or removed.
    ASSERT_TRUE(QDir().mkpath(entry_path("Zorvanta/svc/broken")));
    QString error;
    EXPECT_FALSE(store->read("broken", &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store->remove("broken", &error));
    EXPECT_FALSE(error.isEmpty());

    // A damaged entry file is a failure too.
    QFile damaged(entry_path("Zorvanta/svc/damaged"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("not an entry");
    damaged.close();
    error.clear();
    EXPECT_FALSE(store->read("damaged", &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(SecureStoreTest, AnUnusableFolderMakesEveryOperationFail) {
    // The credentials folder is a regular file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(secure_store_directory()).absolutePath()));
    QFile blocker(secure_store_directory());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto store = make_secure_store("svc", 3500);
    QString error;
    EXPECT_FALSE(store->write("k", "v", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store->read("k", &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store->remove("k", &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(store->list_keys("", &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(SecureStoreTest, AFolderOpenToOthersIsClosedBeforeUse) {
    ASSERT_TRUE(QDir().mkpath(secure_store_directory()));
    ASSERT_EQ(::chmod(QFile::encodeName(secure_store_directory()).constData(), 0755), 0);
    auto store = make_secure_store("svc", 3500);
    ASSERT_TRUE(store->write("k", "v", nullptr));
    EXPECT_EQ(mode_of(secure_store_directory()), 0700);
}

TEST_F(SecureStoreTest, BlankServiceNamesShareTheDefaultService) {
    auto empty = make_secure_store("", 3500);
    auto blank = make_secure_store("   ", 3500);
    auto named = make_secure_store("ZorvantaDesktop", 3500);
    ASSERT_TRUE(empty->write("k", "from empty", nullptr));
    EXPECT_EQ(blank->read("k", nullptr).value_or("absent"), "from empty");
    EXPECT_EQ(named->read("k", nullptr).value_or("absent"), "from empty");
    EXPECT_TRUE(QFileInfo(entry_path("Zorvanta/ZorvantaDesktop/k")).isFile());
}

TEST_F(SecureStoreTest, ListingMatchesTheServiceWithoutCaseAndThePrefixWithCase) {
    auto store = make_secure_store("Work", 3500);
    auto other_case = make_secure_store("work", 3500);
    auto other_service = make_secure_store("Home", 3500);
    for (const char* key : {"zv_vault_upload_a", "zv_vault_upload_b", "ZV_VAULT_UPLOAD_c", "zv_sid:EU"}) {
        ASSERT_TRUE(store->write(key, "v", nullptr));
    }
    ASSERT_TRUE(other_case->write("zv_vault_upload_d", "v", nullptr));
    ASSERT_TRUE(other_case->write("zv_vault_upload_a", "duplicate", nullptr));
    ASSERT_TRUE(other_service->write("zv_vault_upload_e", "v", nullptr));
    // Leftovers of an interrupted write and strangers in the folder are never listed.
    QFile temporary(secure_store_directory() + "/.tmp-123abc");
    ASSERT_TRUE(temporary.open(QIODevice::WriteOnly));
    temporary.write(R"({"target":"Zorvanta/Work/zv_vault_upload_tmp","value":"v"})");
    temporary.close();

    QString error = "stale";
    std::optional<QStringList> keys = store->list_keys("zv_vault_upload_", &error);
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(error.isEmpty());
    QStringList sorted = *keys;
    sorted.sort();
    EXPECT_EQ(sorted, QStringList({"zv_vault_upload_a", "zv_vault_upload_b", "zv_vault_upload_d"}));

    keys = store->list_keys("", &error);
    ASSERT_TRUE(keys.has_value());
    sorted = *keys;
    sorted.sort();
    EXPECT_EQ(sorted, QStringList({"ZV_VAULT_UPLOAD_c", "zv_sid:EU", "zv_vault_upload_a", "zv_vault_upload_b",
                                   "zv_vault_upload_d"}));
}

TEST_F(SecureStoreTest, ListingRefusesWildcardsAndFindsNothingWithoutEntries) {
    auto store = make_secure_store("svc", 3500);
    for (const char* prefix : {"zv_*", "zv_?", "*"}) {
        SCOPED_TRACE(prefix);
        QString error;
        EXPECT_FALSE(store->list_keys(prefix, &error).has_value());
        EXPECT_EQ(error, "Secure-store key prefix is invalid.");
    }
    QString error = "stale";
    const std::optional<QStringList> none = store->list_keys("", &error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(make_secure_store("elsewhere", 3500)->write("k", "v", nullptr));
    const std::optional<QStringList> still_none = store->list_keys("", &error);
    ASSERT_TRUE(still_none.has_value());
    EXPECT_TRUE(still_none->isEmpty());
}

TEST_F(SecureStoreTest, TwoWritersOfOneUserNeverLeaveATornEntry) {
    constexpr int kRounds = 100;
    auto writer = [](QString value) {
        auto store = make_secure_store("shared", 3500);
        for (int i = 0; i < kRounds; ++i) {
            store->write("ipc_auth_key.v1", value, nullptr);
        }
    };
    const QString first(512, QLatin1Char('a'));
    const QString second(4096, QLatin1Char('b'));
    ASSERT_TRUE(make_secure_store("shared", 3500)->write("ipc_auth_key.v1", first, nullptr));
    std::thread a(writer, first);
    std::thread b(writer, second);
    auto reader = make_secure_store("shared", 3500);
    for (int i = 0; i < kRounds; ++i) {
        QString error;
        const std::optional<QString> value = reader->read("ipc_auth_key.v1", &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(*value == first || *value == second);
    }
    a.join();
    b.join();
    const QStringList leftovers = QDir(secure_store_directory()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(leftovers.size(), 1) << leftovers.join(' ').toStdString();
}

TEST(InMemorySecureStoreTest, KeepsEntriesWithoutRules) {
    InMemorySecureStore store;
    EXPECT_FALSE(store.is_persistent());
    EXPECT_FALSE(store.supports_key_listing());
    QString error = "stale";
    EXPECT_TRUE(store.write("a b*", "v", &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store.read("a b*", nullptr).value_or("absent"), "v");
    EXPECT_FALSE(store.read("missing", &error).has_value());
    EXPECT_TRUE(store.remove("missing", &error));
    store.write("pre_1", "x", nullptr);
    store.write("Pre_2", "y", nullptr);
    EXPECT_EQ(store.list_keys("pre_", nullptr).value_or(QStringList()), QStringList({"pre_1"}));
}

TEST(SecureStoreBaseTest, ListingIsRefusedWhereItIsNotSupported) {
    struct PlainStore : SecureStore {
        bool write(const QString&, const QString&, QString*) override { return true; }
        std::optional<QString> read(const QString&, QString*) override { return std::nullopt; }
        bool remove(const QString&, QString*) override { return true; }
    } plain;
    QString error;
    EXPECT_FALSE(plain.list_keys("", &error).has_value());
    EXPECT_EQ(error, "Secure-store key listing is not supported.");
}

} // namespace

namespace {

// Runs only as the child of LogLinesNameTheBackendAndNeverAValueOrTarget.
TEST_F(SecureStoreTest, ChildWritesTheLogLines) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    auto store = make_secure_store("svc-log", 3500);
    store->write("zv_sid:EU", "secret-cookie-value", nullptr);
    store->read("zv_sid:EU", nullptr);
    store->read("absent-key-name", nullptr);
    store->remove("zv_sid:EU", nullptr);
    ASSERT_TRUE(QDir().mkpath(entry_path("Zorvanta/svc-log/folder-key-name")));
    store->read("folder-key-name", nullptr);
}

TEST(SecureStoreLogTest, LogLinesNameTheBackendAndNeverAValueOrTarget) {
    const QString log = zorvan::test_support::capture_child_log("SecureStoreTest.ChildWritesTheLogLines");
    const QString fp = zorvan::log_fingerprint("zv_sid:EU", 12);
    EXPECT_TRUE(log.contains("secure_store backend=file op=write service=svc-log key_fp=" + fp + " ok elapsed_ms="))
        << log.toStdString();
    EXPECT_TRUE(log.contains("secure_store backend=file op=read service=svc-log key_fp=" + fp + " ok elapsed_ms="));
    EXPECT_TRUE(log.contains("secure_store backend=file op=remove service=svc-log key_fp=" + fp + " ok"));
    EXPECT_TRUE(log.contains("op=read service=svc-log key_fp=" + zorvan::log_fingerprint("absent-key-name", 12) +
                             " entry_not_found elapsed_ms="));
    EXPECT_TRUE(log.contains(QString("op=read service=svc-log key_fp=%1 errno=%2 elapsed_ms=")
                                 .arg(zorvan::log_fingerprint("folder-key-name", 12))
                                 .arg(EISDIR)));
    for (const char* secret : {"secret-cookie-value", "zv_sid:EU", "absent-key-name", "folder-key-name", "Zorvanta/"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

} // namespace
