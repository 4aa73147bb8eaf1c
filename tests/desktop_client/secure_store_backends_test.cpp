// The credential store's contract, run against each backend: the owner-only files and the
// desktop keyring (gnome-keyring on a private session bus, skipped where it cannot start).

#include "desktop_client/credentials/secret_service_store.h"
#include "desktop_client/credentials/secure_store.h"
#include "support/keyring/private_keyring.h"
#include "secure_store_contract.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <memory>

namespace zorvan::desktop::test {
namespace {

enum class Backend { file, secret_service };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::file ? "File" : "SecretService";
}

class SecureStoreContractTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        saved_data_home_ = qgetenv("XDG_DATA_HOME");
        ASSERT_TRUE(data_home_.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(data_home_.path()));
        if (GetParam() == Backend::secret_service) {
            QString why;
            if (zorvan::test_support::SharedKeyring::get(&why) == nullptr) {
                GTEST_SKIP() << "no desktop keyring here: " << why.toStdString();
            }
        }
    }
    void TearDown() override {
        for (const auto& [service, key] : written_) {
            make(service)->remove(key, nullptr);
        }
        if (saved_data_home_.isNull()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", saved_data_home_);
        }
    }

    std::unique_ptr<SecureStore> make(const QString& service, std::int32_t timeout_ms = 3500) const {
        if (GetParam() == Backend::file) {
            return std::make_unique<FileCredentialSecureStore>(service, timeout_ms);
        }
        return std::make_unique<SecretServiceSecureStore>(service, timeout_ms);
    }

    // The keyring outlives one test: each test names services of its own.
    QString unique(const QString& service) const { return service + QLatin1Char('-') + tag_; }

    bool write(SecureStore& store, const QString& service, const QString& key, const QString& value) {
        written_.emplace_back(service, key);
        return store.write(key, value, nullptr);
    }

    QTemporaryDir data_home_;
    QByteArray saved_data_home_;
    QString tag_ = QUuid::createUuid().toString(QUuid::Id128).left(12);
    std::vector<std::pair<QString, QString>> written_;
};

TEST_P(SecureStoreContractTest, ValuesReadBackExactlyAsWritten) {
    const QString service = unique("ZorvantaDesktop.contract");
    auto store = make(service);
    EXPECT_TRUE(store->is_persistent());
    EXPECT_TRUE(store->supports_key_listing());
    for (const auto& c : secure_store_round_trip_cases()) {
        SCOPED_TRACE(c.name);
        written_.emplace_back(service, c.key);
        QString error = "stale";
        ASSERT_TRUE(store->write(c.key, c.value, &error)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        error = "stale";
        const std::optional<QString> read = make(service)->read(c.key, &error);
        ASSERT_TRUE(read.has_value()) << error.toStdString();
        EXPECT_EQ(*read, c.value);
        EXPECT_TRUE(error.isEmpty());
    }
}

TEST_P(SecureStoreContractTest, ALaterWriteReplacesTheEntry) {
    const QString service = unique("replace");
    auto store = make(service);
    ASSERT_TRUE(write(*store, service, "k", "first"));
    ASSERT_TRUE(write(*store, service, "k", "second"));
    EXPECT_EQ(store->read("k", nullptr).value_or("absent"), "second");
    EXPECT_EQ(store->list_keys("", nullptr).value_or(QStringList()), QStringList({"k"}));
}

TEST_P(SecureStoreContractTest, MissingEntriesAreNotFailures) {
    auto store = make(unique("missing"));
    QString error = "stale";
    EXPECT_FALSE(store->read("absent", &error).has_value());
    EXPECT_TRUE(error.isEmpty());
    error = "stale";
    EXPECT_TRUE(store->remove("absent", &error));
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(store->write("present", "v", nullptr));
    error = "stale";
    EXPECT_TRUE(store->remove("present", &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(store->read("present", &error).has_value());
    EXPECT_TRUE(error.isEmpty());
    error = "stale";
    EXPECT_TRUE(store->remove("present", &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_P(SecureStoreContractTest, StoresOfOtherServicesSeeOtherEntries) {
    const QString mine = unique("ZorvantaDesktop.work");
    const QString other = unique("ZorvantaDesktop.home");
    ASSERT_TRUE(write(*make(mine), mine, "ipc_auth_key.v1", "mine"));
    ASSERT_TRUE(write(*make(other), other, "ipc_auth_key.v1", "other"));
    EXPECT_EQ(make(mine)->read("ipc_auth_key.v1", nullptr).value_or("absent"), "mine");
    EXPECT_EQ(make(other)->read("ipc_auth_key.v1", nullptr).value_or("absent"), "other");
    ASSERT_TRUE(make(other)->remove("ipc_auth_key.v1", nullptr));
    EXPECT_EQ(make(mine)->read("ipc_auth_key.v1", nullptr).value_or("absent"), "mine");
}

TEST_P(SecureStoreContractTest, BlankServiceNamesShareTheDefaultService) {
    const QString key = unique("k");
    ASSERT_TRUE(write(*make(""), "", key, "from empty"));
    EXPECT_EQ(make("   ")->read(key, nullptr).value_or("absent"), "from empty");
    EXPECT_EQ(make("ZorvantaDesktop")->read(key, nullptr).value_or("absent"), "from empty");
    EXPECT_EQ(make(" ZorvantaDesktop ")->read(key, nullptr).value_or("absent"), "from empty");
}

TEST_P(SecureStoreContractTest, ListingMatchesTheServiceWithoutCaseAndThePrefixWithCase) {
    const QString service = unique("Work");
    const QString other_case = unique("work");
    const QString other_service = unique("Home");
    auto store = make(service);
    for (const char* key : {"zv_vault_upload_a", "zv_vault_upload_b", "ZV_VAULT_UPLOAD_c", "zv_sid:EU"}) {
        ASSERT_TRUE(write(*store, service, key, "v"));
    }
    ASSERT_TRUE(write(*make(other_case), other_case, "zv_vault_upload_d", "v"));
    ASSERT_TRUE(write(*make(other_case), other_case, "zv_vault_upload_a", "duplicate"));
    ASSERT_TRUE(write(*make(other_service), other_service, "zv_vault_upload_e", "v"));

    struct Case {
        const char* prefix;
        QStringList keys;
    };
    const std::vector<Case> cases = {
        {"zv_vault_upload_", {"zv_vault_upload_a", "zv_vault_upload_b", "zv_vault_upload_d"}},
        {"", {"ZV_VAULT_UPLOAD_c", "zv_sid:EU", "zv_vault_upload_a", "zv_vault_upload_b", "zv_vault_upload_d"}},
        {"zv_sid:", {"zv_sid:EU"}},
        {"nothing_", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        QString error = "stale";
        const std::optional<QStringList> keys = store->list_keys(c.prefix, &error);
        ASSERT_TRUE(keys.has_value()) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        QStringList sorted = *keys;
        sorted.sort();
        EXPECT_EQ(sorted, c.keys);
    }
}

TEST_P(SecureStoreContractTest, ListingRefusesWildcardsAndFindsNothingWithoutEntries) {
    auto store = make(unique("empty"));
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
}

INSTANTIATE_TEST_SUITE_P(Backends, SecureStoreContractTest, ::testing::Values(Backend::file, Backend::secret_service),
                         backend_name);

TEST(SecureStoreTimeOutTest, BothBackendsNormaliseTheTimeOutOnce) {
    struct Case {
        std::int32_t given;
        std::int32_t kept;
    };
    const std::vector<Case> cases = {{499, 3500}, {0, 3500},       {-1, 3500},    {120001, 3500},
                                     {500, 500},  {120000, 120000}, {1500, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(SecretServiceSecureStore("svc", c.given).timeout_ms(), c.kept);
        EXPECT_EQ(FileCredentialSecureStore("svc", c.given).timeout_ms(), c.kept);
    }
}

} // namespace
} // namespace zorvan::desktop::test
