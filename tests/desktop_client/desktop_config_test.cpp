#include "desktop_client/config/desktop_config.h"
#include "service/qt_test_printers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace zorvan::desktop;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Sets variables for one test and puts the old values back afterwards.
class EnvironmentGuard {
public:
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const QString& value) {
        remember(name);
        qputenv(name.c_str(), value.toUtf8());
    }
    void unset(const std::string& name) {
        remember(name);
        qunsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name) == 0) {
            saved_[name] =
                qEnvironmentVariableIsSet(name.c_str()) ? std::optional(qgetenv(name.c_str())) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<QByteArray>> saved_;
};

// Every test gets its own per-user folders and a clean set of configuration variables,
// with the names both programs set before they load.
class DesktopConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        env_.set("HOME", root_.filePath("home"));
        env_.set("XDG_CONFIG_HOME", root_.filePath("config"));
        env_.set("XDG_DATA_HOME", root_.filePath("data"));
        for (const char* name : {"ZORVANTA_DESKTOP_CONFIG", "ZORVANTA_DESKTOP_LOG_DIR", "ZORVANTA_DESKTOP_LOG_DEBUG",
                                 "ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS"}) {
            env_.unset(name);
        }
        old_org_ = QCoreApplication::organizationName();
        old_app_ = QCoreApplication::applicationName();
        QCoreApplication::setOrganizationName("Zorvanta");
        QCoreApplication::setApplicationName("Zorvanta");
    }
    void TearDown() override {
        QCoreApplication::setOrganizationName(old_org_);
        QCoreApplication::setApplicationName(old_app_);
    }

    QString write_file(const QString& name, const QByteArray& content) {
        const QString path = root_.filePath(name);
        zorvan::test_support::write_file(path, content);
        return path;
    }
    QString data_base() const { return root_.filePath("data/Zorvanta/Zorvanta"); }
    QString default_config_location() const { return root_.filePath("config/Zorvanta/Zorvanta/zorvanta-desktop.json"); }

    QTemporaryDir root_;
    EnvironmentGuard env_;
    QString old_org_;
    QString old_app_;
};

// Independent of our digest code: Qt's own SHA-256.
QString expected_profile_id(const QString& path) {
    return "config-" +
           QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

void expect_production_endpoint(const DesktopConfig& config) {
    EXPECT_EQ(config.bootstrap_app_base_url, QUrl("https://zorvanta.example"));
    EXPECT_EQ(config.bootstrap_api_base_url, QUrl("https://zorvanta.example"));
    EXPECT_FALSE(config.allow_local_http);
    EXPECT_EQ(config.network_timeout_ms, 30000);
    EXPECT_EQ(config.websocket_timeout_ms, 30000);
    EXPECT_EQ(config.secure_store_timeout_ms, 3500);
    EXPECT_FALSE(config.log_debug);
    EXPECT_EQ(config.transfer_queue.max_active_vault, 2);
    EXPECT_TRUE(config.verticals.isEmpty());
}

struct FileCase {
    std::string name;
    QByteArray json;
    std::function<void(const DesktopConfig&)> check;
    bool loaded = true;
};

} // namespace

TEST_F(DesktopConfigTest, ReadsEveryKeyWithItsTypeAndBounds) {
    const std::vector<FileCase> cases = {
        {"empty object keeps every default", "{}",
         [&](const DesktopConfig& c) {
             expect_production_endpoint(c);
             EXPECT_EQ(c.error, "");
             EXPECT_EQ(c.transfer_queue.max_active_relay, 2);
             EXPECT_EQ(c.transfer_queue.vault_retry_attempts, 5);
             EXPECT_EQ(c.transfer_queue.relay_resume_retry_attempts, 5);
             EXPECT_EQ(c.transfer_queue.vault_upload_api_min_interval_ms, 10);
             EXPECT_EQ(c.transfer_queue.vault_max_block_workers, default_vault_block_workers());
             EXPECT_EQ(c.transfer_queue.vault_max_blocks_per_transfer, 4);
             EXPECT_EQ(c.transfer_queue.vault_parallel_min_file_size_bytes, 64 * kMiB);
             EXPECT_EQ(c.transfer_queue.vault_parallel_buffer_budget_bytes, 256 * kMiB);
         }},
        {"unknown keys ignored", R"({"colour": "blue", "allow_local_http": true})",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.allow_local_http); }},
        {"allow_local_http of another type reads as false", R"({"allow_local_http": "true"})",
         [](const DesktopConfig& c) { EXPECT_FALSE(c.allow_local_http); }},
        {"network timeout zero taken as it stands", R"({"network_timeout_ms": 0, "websocket_timeout_ms": -5})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.network_timeout_ms, 0);
             EXPECT_EQ(c.websocket_timeout_ms, -5);
         }},
        {"timeouts that are fractions, texts or too big are ignored",
         R"({"network_timeout_ms": 1.5, "websocket_timeout_ms": "100"})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.network_timeout_ms, 30000);
             EXPECT_EQ(c.websocket_timeout_ms, 30000);
         }},
        {"timeout beyond 32 bits ignored", R"({"network_timeout_ms": 3000000000})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.network_timeout_ms, 30000); }},
        {"secure store timeout below range", R"({"secure_store_timeout_ms": 100})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 3500); }},
        {"secure store timeout above range", R"({"secure_store_timeout_ms": 200000})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 3500); }},
        {"secure store timeout lower bound", R"({"secure_store_timeout_ms": 500})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 500); }},
        {"secure store timeout upper bound", R"({"secure_store_timeout_ms": 120000})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 120000); }},
        {"log_dir trimmed", R"({"log_dir": "  /var/tmp/zv logs  "})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.log_dir, "/var/tmp/zv logs"); }},
        {"blank log_dir keeps the default", R"({"log_dir": "   "})",
         [&](const DesktopConfig& c) { EXPECT_EQ(c.log_dir, data_base() + "/logs"); }},
        {"log_dir of another type keeps the default", R"({"log_dir": 7})",
         [&](const DesktopConfig& c) { EXPECT_EQ(c.log_dir, data_base() + "/logs"); }},
        {"log_debug true", R"({"log_debug": true})", [](const DesktopConfig& c) { EXPECT_TRUE(c.log_debug); }},
        {"log_debug as text ignored", R"({"log_debug": "true"})",
         [](const DesktopConfig& c) { EXPECT_FALSE(c.log_debug); }},
        {"app base only: api base follows it", R"({"bootstrap_app_base_url": "  https://eu.zorvanta.example/app  "})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.bootstrap_app_base_url, QUrl("https://eu.zorvanta.example/app"));
             EXPECT_EQ(c.bootstrap_api_base_url, QUrl("https://eu.zorvanta.example/app"));
         }},
        {"both bases",
         R"({"bootstrap_app_base_url": "https://web.example", "bootstrap_api_base_url": "https://api.example"})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.bootstrap_app_base_url, QUrl("https://web.example"));
             EXPECT_EQ(c.bootstrap_api_base_url, QUrl("https://api.example"));
         }},
        {"blank api base takes the app base",
         R"({"bootstrap_app_base_url": "https://web.example", "bootstrap_api_base_url": "  "})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.bootstrap_api_base_url, QUrl("https://web.example")); }},
        {"non-string app base unchanged", R"({"bootstrap_app_base_url": 5})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.bootstrap_app_base_url, QUrl("https://zorvanta.example")); }},
        {"http to 127.0.0.1 with a port needs no flag", R"({"bootstrap_app_base_url": "http://127.0.0.1:8080"})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.bootstrap_app_base_url, QUrl("http://127.0.0.1:8080"));
             EXPECT_EQ(c.error, "");
         }},
        {"http to another host with the flag",
         R"({"allow_local_http": true, "bootstrap_app_base_url": "http://dev.example:8080"})",
         [](const DesktopConfig& c) { EXPECT_EQ(c.bootstrap_api_base_url, QUrl("http://dev.example:8080")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopConfig config = load_desktop_config_file(write_file("case.json", c.json));
        EXPECT_EQ(config.loaded, c.loaded) << config.error.toStdString();
        EXPECT_TRUE(config.valid);
        c.check(config);
    }
}

TEST_F(DesktopConfigTest, DisallowedBootstrapUrlResetsTheWholeEndpointPart) {
    struct Case {
        std::string name;
        QByteArray json;
    };
    const std::vector<Case> cases = {
        {"http to another host without the flag",
         R"({"bootstrap_app_base_url": "http://dev.example", "network_timeout_ms": 5,
             "transfer_queue": {"max_active_vault": 9}, "verticals": [{"code": "eu", "app_base_url": "https://eu.example"}]})"},
        {"ftp to loopback even with the flag",
         R"({"allow_local_http": true, "bootstrap_app_base_url": "ftp://127.0.0.1/", "log_debug": true})"},
        {"allowed app base but disallowed api base",
         R"({"bootstrap_app_base_url": "https://ok.example", "bootstrap_api_base_url": "http://api.example",
             "secure_store_timeout_ms": 9000})"},
        {"url without scheme", R"({"bootstrap_app_base_url": "zorvanta.example"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write_file("case.json", c.json);
        const DesktopConfig config = load_desktop_config(path);
        EXPECT_FALSE(config.loaded);
        EXPECT_TRUE(config.valid);
        EXPECT_EQ(config.error, "Desktop config contains a disallowed bootstrap URL");
        expect_production_endpoint(config);
        EXPECT_EQ(config.log_dir, data_base() + "/profiles/" + expected_profile_id(path) + "/logs");
    }
}

TEST_F(DesktopConfigTest, TransferQueueMembersAreClampedOrRanged) {
    struct Case {
        std::string name;
        QByteArray member; // one "key": value pair
        std::function<std::int64_t(const DesktopTransferQueueConfig&)> field;
        std::int64_t expected;
    };
    auto vault = [](const DesktopTransferQueueConfig& q) { return q.max_active_vault; };
    auto relay = [](const DesktopTransferQueueConfig& q) { return q.max_active_relay; };
    auto retries = [](const DesktopTransferQueueConfig& q) { return q.vault_retry_attempts; };
    auto resume = [](const DesktopTransferQueueConfig& q) { return q.relay_resume_retry_attempts; };
    auto interval = [](const DesktopTransferQueueConfig& q) { return q.vault_upload_api_min_interval_ms; };
    auto workers = [](const DesktopTransferQueueConfig& q) { return q.vault_max_block_workers; };
    auto blocks = [](const DesktopTransferQueueConfig& q) { return q.vault_max_blocks_per_transfer; };
    auto min_size = [](const DesktopTransferQueueConfig& q) { return q.vault_parallel_min_file_size_bytes; };
    auto budget = [](const DesktopTransferQueueConfig& q) { return q.vault_parallel_buffer_budget_bytes; };
    const std::vector<Case> cases = {
        {"vault 0 keeps default", R"("max_active_vault": 0)", vault, 2},
        {"vault 40 clamps to 16", R"("max_active_vault": 40)", vault, 16},
        {"vault as text keeps default", R"("max_active_vault": "4")", vault, 2},
        {"vault fraction keeps default", R"("max_active_vault": 3.5)", vault, 2},
        {"vault 1", R"("max_active_vault": 1)", vault, 1},
        {"vault 16", R"("max_active_vault": 16)", vault, 16},
        {"relay 200 clamps to 128", R"("max_active_relay": 200)", relay, 128},
        {"relay negative keeps default", R"("max_active_relay": -3)", relay, 2},
        {"retries 128", R"("vault_retry_attempts": 128)", retries, 128},
        {"retries 129 clamps", R"("vault_retry_attempts": 129)", retries, 128},
        {"resume retries bool keeps default", R"("relay_resume_retry_attempts": true)", resume, 5},
        {"resume retries 7", R"("relay_resume_retry_attempts": 7)", resume, 7},
        {"interval 0 allowed", R"("vault_upload_api_min_interval_ms": 0)", interval, 0},
        {"interval 60000 allowed", R"("vault_upload_api_min_interval_ms": 60000)", interval, 60000},
        {"interval above range keeps default", R"("vault_upload_api_min_interval_ms": 60001)", interval, 10},
        {"interval negative keeps default", R"("vault_upload_api_min_interval_ms": -1)", interval, 10},
        {"workers up to 128 from the file", R"("vault_max_block_workers": 100)", workers, 100},
        {"workers clamp to 128", R"("vault_max_block_workers": 500)", workers, 128},
        {"blocks clamp to 128", R"("vault_max_blocks_per_transfer": 1000)", blocks, 128},
        {"min size from decimal text", R"("vault_parallel_min_file_size_bytes": "1048576")", min_size, kMiB},
        {"min size from trimmed text", R"("vault_parallel_min_file_size_bytes": " 42 ")", min_size, 42},
        {"min size from number", R"("vault_parallel_min_file_size_bytes": 0)", min_size, 0},
        {"min size negative keeps default", R"("vault_parallel_min_file_size_bytes": -1)", min_size, 64 * kMiB},
        {"min size 2 TiB keeps default", R"("vault_parallel_min_file_size_bytes": 2199023255552)", min_size, 64 * kMiB},
        {"min size 1 TiB allowed", R"("vault_parallel_min_file_size_bytes": "1099511627776")", min_size,
         1099511627776LL},
        {"min size bad text keeps default", R"("vault_parallel_min_file_size_bytes": "12abc")", min_size, 64 * kMiB},
        {"min size beyond 64 bits keeps default", R"("vault_parallel_min_file_size_bytes": 1e300)", min_size,
         64 * kMiB},
        {"min size bool converts as Qt does", R"("vault_parallel_min_file_size_bytes": true)", min_size, 1},
        {"budget 1 MiB keeps default", R"("vault_parallel_buffer_budget_bytes": 1048576)", budget, 256 * kMiB},
        {"budget 16 MiB allowed", R"("vault_parallel_buffer_budget_bytes": 16777216)", budget, 16 * kMiB},
        {"budget 16 GiB as text allowed", R"("vault_parallel_buffer_budget_bytes": "17179869184")", budget,
         17179869184LL},
        {"budget above 16 GiB keeps default", R"("vault_parallel_buffer_budget_bytes": 17179869185)", budget,
         256 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopConfig config =
            load_desktop_config_file(write_file("queue.json", "{\"transfer_queue\": {" + c.member + "}}"));
        ASSERT_TRUE(config.loaded) << config.error.toStdString();
        EXPECT_EQ(c.field(config.transfer_queue), c.expected);
    }
    const DesktopConfig not_object =
        load_desktop_config_file(write_file("queue.json", R"({"transfer_queue": [{"max_active_vault": 9}]})"));
    EXPECT_EQ(not_object.transfer_queue.max_active_vault, 2);
}

TEST_F(DesktopConfigTest, VerticalsInArrayAndObjectForm) {
    const std::vector<FileCase> cases = {
        {"array form with normalised codes",
         R"({"verticals": [{"code": " eu ", "display_name": " Europe ", "app_base_url": "https://eu.example",
             "api_base_url": "https://api.eu.example", "relay_ws_url": "wss://relay.eu.example/ws",
             "relay_http_route": "https://relay.eu.example"}, 5, {"display_name": "no code"}]})",
         [](const DesktopConfig& c) {
             ASSERT_EQ(c.verticals.size(), 1);
             const DesktopVerticalConfig v = c.verticals.value("EU");
             EXPECT_EQ(v.code, "EU");
             EXPECT_EQ(v.display_name, " Europe ");
             EXPECT_EQ(v.app_base_url, QUrl("https://eu.example"));
             EXPECT_EQ(v.api_base_url, QUrl("https://api.eu.example"));
             EXPECT_EQ(v.relay_ws_url, QUrl("wss://relay.eu.example/ws"));
             EXPECT_EQ(v.relay_http_route, QUrl("https://relay.eu.example"));
         }},
        {"object form takes the member name as code",
         R"({"verticals": {" relay ": {"app_base_url": "https://relay.example"},
                            "x": {"code": "us", "api_base_url": "https://api.us.example"}}})",
         [](const DesktopConfig& c) {
             ASSERT_EQ(c.verticals.size(), 2);
             EXPECT_EQ(c.verticals.value("RELAY").code, "RELAY");
             EXPECT_EQ(c.verticals.value("RELAY").api_base_url, QUrl("https://relay.example"));
             // Only the API base given: the app base takes it.
             EXPECT_EQ(c.verticals.value("US").app_base_url, QUrl("https://api.us.example"));
             EXPECT_FALSE(c.verticals.contains("X"));
         }},
        {"later entry with the same code replaces the earlier",
         R"({"verticals": [{"code": "eu", "display_name": "first"}, {"code": "EU", "display_name": "second"}]})",
         [](const DesktopConfig& c) {
             ASSERT_EQ(c.verticals.size(), 1);
             EXPECT_EQ(c.verticals.value("EU").display_name, "second");
         }},
        {"plain ws to another host dropped, rest of the file used",
         R"({"network_timeout_ms": 1234, "verticals": [
             {"code": "bad", "app_base_url": "https://bad.example", "relay_ws_url": "ws://relay.bad.example"},
             {"code": "local", "relay_ws_url": "ws://localhost:9000"},
             {"code": "good", "app_base_url": "https://good.example"}]})",
         [](const DesktopConfig& c) {
             EXPECT_EQ(c.network_timeout_ms, 1234);
             EXPECT_FALSE(c.verticals.contains("BAD"));
             EXPECT_TRUE(c.verticals.contains("LOCAL"));
             EXPECT_TRUE(c.verticals.contains("GOOD"));
             EXPECT_EQ(c.error, "");
         }},
        {"plain ws to another host kept with the flag",
         R"({"allow_local_http": true, "verticals": [{"code": "bad", "relay_ws_url": "ws://relay.bad.example"}]})",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.verticals.contains("BAD")); }},
        {"ftp vertical dropped even with the flag",
         R"({"allow_local_http": true, "verticals": [{"code": "f", "relay_http_route": "ftp://files.example"}]})",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.verticals.isEmpty()); }},
        {"verticals of another type ignored", R"({"verticals": "eu"})",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.verticals.isEmpty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopConfig config = load_desktop_config_file(write_file("verticals.json", c.json));
        EXPECT_TRUE(config.loaded) << config.error.toStdString();
        c.check(config);
    }
}

TEST_F(DesktopConfigTest, UnreadableFilesKeepDefaultsAndReportWhy) {
    struct Case {
        std::string name;
        std::function<QString()> make_path;
        QString error; // empty: any non-empty text
    };
    const std::vector<Case> cases = {
        {"empty file", [&] { return write_file("empty.json", ""); }, ""},
        {"syntax error", [&] { return write_file("broken.json", "{\"log_debug\": true,"); }, ""},
        {"top level array", [&] { return write_file("array.json", "[{\"log_debug\": true}]"); }, ""},
        {"top level string", [&] { return write_file("string.json", "\"x\""); }, ""},
        {"a folder",
         [&] {
             QDir().mkpath(root_.filePath("folder.json"));
             return root_.filePath("folder.json");
         },
         ""},
        {"missing file", [&] { return root_.filePath("missing.json"); }, "Desktop config file was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make_path();
        const DesktopConfig config = load_desktop_config(path);
        EXPECT_FALSE(config.loaded);
        EXPECT_TRUE(config.valid);
        if (c.error.isEmpty()) {
            EXPECT_FALSE(config.error.isEmpty());
        } else {
            EXPECT_EQ(config.error, c.error);
        }
        expect_production_endpoint(config);
        EXPECT_EQ(config.profile_id,
                  expected_profile_id(QFileInfo(path).exists() ? QFileInfo(path).canonicalFilePath()
                                                               : QFileInfo(path).absoluteFilePath()));
        EXPECT_EQ(config.log_dir, data_base() + "/profiles/" + config.profile_id + "/logs");
    }
}

TEST_F(DesktopConfigTest, EnvironmentOverridesWinOverTheFile) {
    struct Case {
        std::string name;
        std::map<std::string, QString> environment;
        QByteArray json;
        std::function<void(const DesktopConfig&)> check;
    };
    const QByteArray file = R"({"log_debug": true, "secure_store_timeout_ms": 4000, "log_dir": "/from/file"})";
    const std::vector<Case> cases = {
        {"debug TRUE with blanks",
         {{"ZORVANTA_DESKTOP_LOG_DEBUG", "  TRUE "}},
         "{}",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.log_debug); }},
        {"debug yes and on",
         {{"ZORVANTA_DESKTOP_LOG_DEBUG", "On"}},
         "{}",
         [](const DesktopConfig& c) { EXPECT_TRUE(c.log_debug); }},
        {"debug off beats the file",
         {{"ZORVANTA_DESKTOP_LOG_DEBUG", "off"}},
         file,
         [](const DesktopConfig& c) { EXPECT_FALSE(c.log_debug); }},
        {"debug 0 beats the file",
         {{"ZORVANTA_DESKTOP_LOG_DEBUG", "0"}},
         file,
         [](const DesktopConfig& c) { EXPECT_FALSE(c.log_debug); }},
        {"debug maybe changes nothing",
         {{"ZORVANTA_DESKTOP_LOG_DEBUG", "maybe"}},
         file,
         [](const DesktopConfig& c) { EXPECT_TRUE(c.log_debug); }},
        {"timeout 300 changes nothing",
         {{"ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS", "300"}},
         file,
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 4000); }},
        {"timeout 1000 applies",
         {{"ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS", "1000"}},
         file,
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 1000); }},
        {"timeout not a number",
         {{"ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS", "soon"}},
         file,
         [](const DesktopConfig& c) { EXPECT_EQ(c.secure_store_timeout_ms, 4000); }},
        {"log dir trimmed beats the file",
         {{"ZORVANTA_DESKTOP_LOG_DIR", "  /from/env "}},
         file,
         [](const DesktopConfig& c) { EXPECT_EQ(c.log_dir, "/from/env"); }},
        {"blank log dir changes nothing",
         {{"ZORVANTA_DESKTOP_LOG_DIR", "   "}},
         file,
         [](const DesktopConfig& c) { EXPECT_EQ(c.log_dir, "/from/file"); }},
        {"overrides also after a disallowed url",
         {{"ZORVANTA_DESKTOP_LOG_DIR", "/from/env"}, {"ZORVANTA_DESKTOP_LOG_DEBUG", "yes"}},
         R"({"bootstrap_app_base_url": "http://far.example"})",
         [](const DesktopConfig& c) {
             EXPECT_FALSE(c.loaded);
             EXPECT_EQ(c.log_dir, "/from/env");
             EXPECT_TRUE(c.log_debug);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentGuard env;
        for (const auto& [name, value] : c.environment) {
            env.set(name, value);
        }
        c.check(load_desktop_config_file(write_file("env.json", c.json)));
    }
    EnvironmentGuard env;
    env.set("ZORVANTA_DESKTOP_LOG_DEBUG", "true");
    env.set("ZORVANTA_DESKTOP_SECURE_STORE_TIMEOUT_MS", "2000");
    env.set("ZORVANTA_DESKTOP_LOG_DIR", "/env/logs");
    const DesktopConfig missing = load_desktop_config(root_.filePath("missing.json"));
    EXPECT_TRUE(missing.log_debug);
    EXPECT_EQ(missing.secure_store_timeout_ms, 2000);
    EXPECT_EQ(missing.log_dir, "/env/logs");
}

TEST_F(DesktopConfigTest, ChoosesTheFileFromOptionEnvironmentOrDefaultLocation) {
    const QString option_file = write_file("option.json", R"({"network_timeout_ms": 1})");
    const QString env_file = write_file("env.json", R"({"network_timeout_ms": 2})");
    struct Case {
        std::string name;
        QString option;
        std::optional<QString> environment;
        bool default_file;
        QString path;
        DesktopConfigSource source;
        std::int32_t timeout;
    };
    const std::vector<Case> cases = {
        {"option wins over environment", "  " + option_file + " ", env_file, false, option_file,
         DesktopConfigSource::explicit_, 1},
        {"blank option counts as absent", "   ", "  " + env_file, false, env_file, DesktopConfigSource::environment, 2},
        {"blank environment counts as unset", "", QString("  "), true, default_config_location(),
         DesktopConfigSource::default_, 3},
        {"default location", "", std::nullopt, true, default_config_location(), DesktopConfigSource::default_, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentGuard env;
        if (c.environment) {
            env.set("ZORVANTA_DESKTOP_CONFIG", *c.environment);
        }
        QFile::remove(default_config_location());
        if (c.default_file) {
            write_file("config/Zorvanta/Zorvanta/zorvanta-desktop.json", R"({"network_timeout_ms": 3})");
        }
        const DesktopConfig config = load_desktop_config(c.option);
        EXPECT_TRUE(config.loaded) << config.error.toStdString();
        EXPECT_EQ(config.config_path, c.path);
        EXPECT_EQ(config.config_source, c.source);
        EXPECT_EQ(config.override_requested, c.source != DesktopConfigSource::default_);
        EXPECT_EQ(config.network_timeout_ms, c.timeout);
        if (c.source == DesktopConfigSource::default_) {
            EXPECT_EQ(config.profile_id, "");
            EXPECT_EQ(config.log_dir, data_base() + "/logs");
        } else {
            EXPECT_EQ(config.profile_id, expected_profile_id(c.path));
            EXPECT_EQ(config.log_dir, data_base() + "/profiles/" + config.profile_id + "/logs");
        }
    }

    QFile::remove(default_config_location());
    const DesktopConfig nothing = load_desktop_config();
    EXPECT_EQ(desktop_config_source_name(nothing.config_source), "default");
    EXPECT_EQ(nothing.profile_id, "");
    EXPECT_FALSE(nothing.loaded);
    EXPECT_EQ(nothing.error, "");
    EXPECT_TRUE(nothing.valid);
    EXPECT_TRUE(nothing.log_dir.endsWith("/logs"));
    EXPECT_EQ(nothing.log_dir, data_base() + "/logs");
}

TEST_F(DesktopConfigTest, ProfileIdFollowsTheFileNotItsSpelling) {
    const QString file = write_file("profiles/cfg.json", "{}");
    const QString link = root_.filePath("link.json");
    ASSERT_TRUE(QFile::link(file, link));
    const QString canonical = QFileInfo(file).canonicalFilePath();
    const QString expected = expected_profile_id(canonical);
    ASSERT_EQ(expected.size(), 23);

    const QString old_dir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root_.path()));
    struct Case {
        std::string name;
        QString path;
    };
    const std::vector<Case> cases = {
        {"absolute", file},       {"relative", "profiles/cfg.json"},   {"dotted", "./profiles/../profiles/cfg.json"},
        {"through a link", link}, {"with blanks", "  " + file + "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config_profile_name(c.path), expected);
    }
    EXPECT_EQ(config_profile_name("   "), "");
    // A path that does not exist is named by its absolute form.
    EXPECT_EQ(config_profile_name("nowhere/x.json"), expected_profile_id(root_.filePath("nowhere/x.json")));
    QDir::setCurrent(old_dir);
}

TEST_F(DesktopConfigTest, LocationsAndNames) {
    EXPECT_EQ(default_desktop_config_path(), default_config_location());
    EXPECT_EQ(default_log_dir(""), data_base() + "/logs");
    EXPECT_EQ(default_log_dir("  config-0123456789abcdef "), data_base() + "/profiles/config-0123456789abcdef/logs");

    struct Case {
        int value;
        QString name;
    };
    for (const Case& c :
         std::vector<Case>{{0, "default"}, {1, "environment"}, {2, "explicit"}, {3, "unknown"}, {-1, "unknown"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(desktop_config_source_name(static_cast<DesktopConfigSource>(c.value)), c.name);
    }
}

TEST(DesktopConfigUrlRule, AllowsSecureSchemesAndPlainOnesOnlyToLoopbackWithoutTheFlag) {
    struct Case {
        QString url;
        bool without_flag;
        bool with_flag;
    };
    const std::vector<Case> cases = {
        {"https://zorvanta.example", true, true},
        {"HTTPS://Zorvanta.Example/path", true, true},
        {"wss://relay.example/ws", true, true},
        {"http://127.0.0.1:8080", true, true},
        {"http://localhost", true, true},
        {"HTTP://LOCALHOST:1/", true, true},
        {"ws://[::1]:9000/x", true, true},
        {"http://127.0.0.2", false, true},
        {"http://dev.example", false, true},
        {"ws://relay.example", false, true},
        {"ftp://127.0.0.1/", false, false},
        {"file:///etc/passwd", false, false},
        {"zorvanta.example", false, false},
        {"", false, false},
        {"http://a b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const QUrl url(c.url, QUrl::TolerantMode);
        EXPECT_EQ(is_allowed_bootstrap_url(url, false), c.without_flag);
        EXPECT_EQ(is_allowed_bootstrap_url(url, true), c.with_flag);
    }
}

TEST_F(DesktopConfigTest, FailedProfileHashGivesAnInvalidRecordWithoutOverrides) {
    // A process whose OpenSSL offers no SHA-256 cannot name the profile.
    const QString openssl_conf = write_file("no-digests.cnf",
                                            "openssl_conf = openssl_init\n"
                                            "[openssl_init]\nproviders = provider_sect\n"
                                            "[provider_sect]\nnull = null_sect\n"
                                            "[null_sect]\nactivate = 1\n");
    const QString config_file = write_file("cfg.json", R"({"log_debug": true})");
    struct Case {
        std::string name;
        QString option;
        QString environment;
        QString source;
    };
    const std::vector<Case> cases = {
        {"explicit", config_file, "", "explicit"},
        {"environment", "", config_file, "environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("OPENSSL_CONF", openssl_conf);
        environment.insert("ZORVANTA_DESKTOP_LOG_DEBUG", "1");
        environment.insert("ZORVANTA_DESKTOP_LOG_DIR", "/env/logs");
        if (!c.environment.isEmpty()) {
            environment.insert("ZORVANTA_DESKTOP_CONFIG", c.environment);
        }
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(ZV_CONFIG_PROBE, c.option.isEmpty() ? QStringList{} : QStringList{c.option});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        const QJsonObject out = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
        EXPECT_FALSE(out.value("valid").toBool(true));
        EXPECT_EQ(out.value("error").toString(), "Could not hash the desktop config profile.");
        EXPECT_EQ(out.value("profile_id").toString(), "");
        EXPECT_EQ(out.value("config_path").toString(), config_file);
        EXPECT_EQ(out.value("config_source").toString(), c.source);
        EXPECT_TRUE(out.value("override_requested").toBool());
        EXPECT_FALSE(out.value("loaded").toBool(true));
        // Production defaults, and no environment overrides.
        EXPECT_FALSE(out.value("log_debug").toBool(true));
        EXPECT_EQ(out.value("log_dir").toString(), data_base() + "/logs");
        EXPECT_EQ(out.value("bootstrap_app_base_url").toString(), "https://zorvanta.example");
    }

    // The same probe without the OpenSSL restriction names the profile.
    QProcess probe;
    probe.start(ZV_CONFIG_PROBE, {config_file});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QJsonObject out = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    EXPECT_TRUE(out.value("valid").toBool());
    EXPECT_EQ(out.value("profile_id").toString(), expected_profile_id(config_file));
}
