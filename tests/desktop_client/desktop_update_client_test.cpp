#include "desktop_client/updates/desktop_update_client.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_config.h"
#include "service/child_log_capture.h"
#include "service/qt_test_printers.h"
#include "service/test_service.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace zorvan::desktop;
using zorvan::test_support::CannedReply;
using zorvan::test_support::Fault;
using zorvan::test_support::json_reply;
using zorvan::test_support::PublishedPackage;
using zorvan::test_support::TestService;

namespace {

const QString kLatestPath = "/api/v1/components/releases/latest";
const QString kTicketPath = "/api/v1/components/releases/download-ticket";

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray package_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    return bytes;
}

DesktopBuildMetadata macos_build() {
    return make_desktop_build_metadata("2.3.4", 404, "macos", "arm64", "pkg", "beta", "self_hosted", "");
}

DesktopBuildMetadata manual_build() {
    return make_desktop_build_metadata("2.3.4", 404, "linux", "x86_64", "tar", "stable", "manual", "");
}

class UpdateClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(staging.isValid());
    }

    DesktopUpdateClientConfig config() const {
        DesktopUpdateClientConfig config;
        // An API base under a sub-path: requests still go to the origin's root.
        config.site_base_url = service.url("/api/sub/path/");
        config.request_timeout_ms = 5000;
        config.download_timeout_ms = 10000;
        config.staging_directory = staging.filePath("updates");
        return config;
    }

    void publish(const QString& asset_id, const QString& filename, const QByteArray& content,
                 std::optional<QString> sha = std::nullopt, std::optional<qint64> size = std::nullopt,
                 std::optional<QString> url = std::nullopt) {
        service.publish_package(PublishedPackage{asset_id, filename, content, sha, size, url});
    }

    QStringList staged_files() const {
        return QDir(staging.filePath("updates")).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }

    TestService service;
    QTemporaryDir staging;
    const DesktopBuildMetadata windows = windows_desktop_build_metadata();
    const DesktopBuildMetadata linux_deb = linux_desktop_build_metadata();
};

TEST_F(UpdateClientTest, CheckSendsTheExactQueryToTheOriginRoot) {
    struct Case {
        const char* name;
        DesktopBuildMetadata build;
        QList<QPair<QString, QString>> query;
    };
    const std::vector<Case> cases = {
        {"windows",
         windows_desktop_build_metadata(),
         {{"component_code", "ZV_DESKTOP_WIN"}, {"distribution_channel", "stable"}, {"current_version_code", "404"}}},
        {"linux deb",
         linux_desktop_build_metadata(),
         {{"component_code", "ZV_DESKTOP_DEB"}, {"distribution_channel", "stable"}, {"current_version_code", "404"}}},
        {"macos pkg",
         macos_build(),
         {{"component_code", "ZV_DESKTOP_MAC"},
          {"distribution_channel", "beta"},
          {"current_version_code", "404"},
          {"package_kind", "pkg"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_latest_release(update_component_code(c.build), {{"update_available", false}});
        DesktopUpdateClient client(config());
        const DesktopUpdateCheckResult result = client.check_latest_release(c.build, {});
        EXPECT_TRUE(result.ok) << result.message.toStdString();
        const auto requests = service.requests();
        ASSERT_FALSE(requests.isEmpty());
        const auto& request = requests.last();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, kLatestPath);
        EXPECT_EQ(request.query.queryItems(), c.query);
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

TEST_F(UpdateClientTest, CheckReadsTheReleaseMembers) {
    service.set_latest_release(
        "ZV_DESKTOP_WIN",
        QJsonDocument::fromJson(R"({"update_available":true,"mandatory":false,"current_version_code":"404",
            "latest_version":" 2.4.0 ","latest_version_code":"405","minimum_supported_version_code":400.7,
            "release_notes_url":" https://zorvanta.example/notes ","component_code":"ZV_DESKTOP_WIN",
            "distribution_channel":"stable","assets":[7,"x",{"asset_id":" a-1 ","asset_role":" Primary ",
            "filename":"Zorvanta.msi","byte_size":"1234","sha256":" ABCDEF ","metadata":{"k":1}},
            {"asset_id":"a-2","metadata":[1]}]})")
            .object());
    DesktopUpdateClient client(config());
    const DesktopUpdateCheckResult result = client.check_latest_release(windows, {});
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.http_status, 200);
    EXPECT_TRUE(result.update_available);
    EXPECT_EQ(result.latest_version, "2.4.0");
    EXPECT_EQ(result.latest_version_code, 405);
    EXPECT_EQ(result.minimum_supported_version_code, 400);
    EXPECT_EQ(result.release_notes_url, "https://zorvanta.example/notes");
    ASSERT_EQ(result.assets.size(), 2);
    EXPECT_EQ(result.assets[0].asset_id, "a-1");
    EXPECT_EQ(result.assets[0].asset_role, "primary");
    EXPECT_EQ(result.assets[0].byte_size, 1234);
    EXPECT_EQ(result.assets[0].sha256, "abcdef");
    EXPECT_EQ(result.assets[0].metadata.value("k").toInt(), 1);
    EXPECT_TRUE(result.assets[1].metadata.isEmpty());
    EXPECT_EQ(select_primary_update_asset(result)->asset_id, "a-1");
    EXPECT_FALSE(result.response.isEmpty());
}

TEST_F(UpdateClientTest, VersionCodesAreReadAsIntegersOrDefaults) {
    struct Case {
        const char* name;
        QJsonValue value;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {{"string", "405", 405}, {"fraction", 405.9, 405}, {"boolean", true, 0},
                                     {"garbage", "4x5", 0},  {"negative", -3.7, -3},   {"object", QJsonObject(), 0}};
    DesktopUpdateClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_latest_release("ZV_DESKTOP_WIN", {{"latest_version_code", c.value}});
        const DesktopUpdateCheckResult result = client.check_latest_release(windows, {});
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.latest_version_code, c.expected);
        EXPECT_EQ(result.current_version_code, 404);
    }
}

TEST_F(UpdateClientTest, AMandatoryUpdateMustBeNewerThanTheBuild) {
    struct Case {
        const char* name;
        bool update_available;
        std::int64_t latest;
        bool ok;
    };
    const std::vector<Case> cases = {{"same version", true, 404, false},
                                     {"older version", true, 300, false},
                                     {"newer version", true, 405, true},
                                     {"no update offered", false, 404, true}};
    DesktopUpdateClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_latest_release("ZV_DESKTOP_WIN", {{"update_available", c.update_available},
                                                      {"mandatory", true},
                                                      {"latest_version_code", QJsonValue(qint64(c.latest))}});
        const DesktopUpdateCheckResult result = client.check_latest_release(windows, {});
        EXPECT_EQ(result.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error, DesktopUpdateErrorCode::invalid_response);
            EXPECT_EQ(result.message, "The update service returned an invalid mandatory update.");
        }
    }
}

struct ReplyCase {
    const char* name;
    CannedReply reply;
    DesktopUpdateErrorCode error;
    QString message;
};

std::vector<ReplyCase> failure_cases(const QString& fallback, const QString& empty_200_message) {
    return {
        {"404 with the server's sentence", json_reply(404, {{"message", " No such build. "}}),
         DesktopUpdateErrorCode::not_found, "No such build."},
        {"404 empty", CannedReply{404, {}, {}, {}}, DesktopUpdateErrorCode::not_found,
         "No published update was found for this build."},
        {"429 empty", CannedReply{429, {}, {}, {{"Retry-After", "30"}}}, DesktopUpdateErrorCode::rate_limited,
         "Too many update requests. Try again later."},
        {"429 with error member", json_reply(429, {{"error", "slow_down"}}), DesktopUpdateErrorCode::rate_limited,
         "slow_down"},
        {"503 with message", json_reply(503, {{"message", "Maintenance until noon."}}),
         DesktopUpdateErrorCode::server_error, "Maintenance until noon."},
        {"503 empty", CannedReply{503, {}, {}, {}}, DesktopUpdateErrorCode::server_error,
         "The update service is temporarily unavailable."},
        {"502 html", *zorvan::test_support::failure_reply("bad_gateway_html"), DesktopUpdateErrorCode::server_error,
         "The update service is temporarily unavailable."},
        {"418 empty", CannedReply{418, {}, {}, {}}, DesktopUpdateErrorCode::invalid_request, fallback},
        {"401 json", *zorvan::test_support::failure_reply("unauthorized"), DesktopUpdateErrorCode::invalid_request,
         "Your session cookie is missing."},
        {"200 array", CannedReply{200, "application/json", "[1,2]", {}}, DesktopUpdateErrorCode::invalid_response,
         empty_200_message},
        {"200 empty", CannedReply{200, {}, {}, {}}, DesktopUpdateErrorCode::invalid_response, empty_200_message},
        {"200 not json", CannedReply{200, "text/plain", "hello", {}}, DesktopUpdateErrorCode::invalid_response,
         empty_200_message},
    };
}

TEST_F(UpdateClientTest, CheckFailuresMapToTheirCodes) {
    DesktopUpdateClient client(config());
    for (const ReplyCase& c :
         failure_cases("Could not check for updates.", "The update service returned an invalid response.")) {
        SCOPED_TRACE(c.name);
        service.set_fault(kLatestPath, Fault{0, false, c.reply});
        const DesktopUpdateCheckResult result = client.check_latest_release(windows, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.http_status, c.reply.status);
        EXPECT_EQ(update_error_code_name(result.error), update_error_code_name(c.error));
        EXPECT_EQ(result.message, c.message);
    }
}

TEST_F(UpdateClientTest, TicketFailuresMapToTheirCodes) {
    DesktopUpdateClient client(config());
    for (const ReplyCase& c : failure_cases("Could not prepare the update download.",
                                            "The update service returned an invalid download ticket.")) {
        SCOPED_TRACE(c.name);
        service.set_fault(kTicketPath, Fault{0, false, c.reply});
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        EXPECT_FALSE(ticket.ok);
        EXPECT_EQ(update_error_code_name(ticket.error), update_error_code_name(c.error));
        EXPECT_EQ(ticket.message, c.message);
    }
}

TEST_F(UpdateClientTest, NoReplyIsANetworkError) {
    struct Case {
        const char* name;
        QUrl site;
        int timeout_ms;
    };
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 free_port = closed.serverPort();
    closed.close();
    service.set_fault(kLatestPath, Fault{3000, false, std::nullopt});
    const std::vector<Case> cases = {
        {"connection refused", QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(free_port)), 5000},
        {"request deadline", service.base_url(), 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopUpdateClientConfig settings = config();
        settings.site_base_url = c.site;
        settings.request_timeout_ms = c.timeout_ms;
        DesktopUpdateClient client(settings);
        const DesktopUpdateCheckResult result = client.check_latest_release(windows, {});
        EXPECT_EQ(result.error, DesktopUpdateErrorCode::network_error);
        EXPECT_EQ(result.http_status, 0);
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_NE(result.message, "Update work was cancelled.");
    }
}

TEST_F(UpdateClientTest, BuildsAndSettingsThatCannotCheck) {
    DesktopUpdateClientConfig no_site = config();
    no_site.site_base_url = QUrl();
    struct Case {
        const char* name;
        DesktopUpdateClientConfig settings;
        DesktopBuildMetadata build;
        DesktopUpdateErrorCode error;
        QString message;
    };
    const std::vector<Case> cases = {
        {"manual build", config(), manual_build(), DesktopUpdateErrorCode::unsupported,
         "This build does not use Zorvanta update checks."},
        {"no site", no_site, windows, DesktopUpdateErrorCode::invalid_request,
         "This build cannot determine its update endpoint."},
        {"self-hosted without a component code", config(),
         make_desktop_build_metadata("1", 1, "haiku", "x86_64", "hpkg", "stable", "self_hosted", ""),
         DesktopUpdateErrorCode::unsupported, "This build does not use Zorvanta update checks."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopUpdateClient client(c.settings);
        const DesktopUpdateCheckResult result = client.check_latest_release(c.build, {});
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(UpdateClientTest, CancellationBeforeAndWhileWaiting) {
    DesktopUpdateClient client(config());
    const DesktopUpdateCheckResult before = client.check_latest_release(windows, [] { return false; });
    EXPECT_EQ(before.error, DesktopUpdateErrorCode::network_error);
    EXPECT_EQ(before.message, "Update work was cancelled.");
    const DesktopUpdateDownloadTicket ticket_before =
        client.request_download_ticket(windows, "a", [] { return false; });
    EXPECT_EQ(ticket_before.message, "Update work was cancelled.");
    EXPECT_TRUE(service.requests().isEmpty());

    service.set_fault(kLatestPath, Fault{5000, false, std::nullopt});
    QElapsedTimer clock;
    clock.start();
    const DesktopUpdateCheckResult during = client.check_latest_release(windows, [&] { return clock.elapsed() < 100; });
    EXPECT_EQ(during.message, "Update work was cancelled.");
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(UpdateClientTest, TicketRequestCarriesExactlyTheFiveMembers) {
    const QByteArray content = package_bytes(1000);
    publish("a-1", "Zorvanta-2.4.0.msi", content, sha256_hex(content).toUpper());
    DesktopUpdateClient client(config());
    const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
    ASSERT_TRUE(ticket.ok) << ticket.message.toStdString();
    EXPECT_EQ(ticket.asset_id, "a-1");
    EXPECT_EQ(ticket.sha256, sha256_hex(content));
    EXPECT_EQ(ticket.byte_size, 1000);
    EXPECT_EQ(ticket.filename, "Zorvanta-2.4.0.msi");
    EXPECT_EQ(ticket.expires_in_seconds, 300);
    EXPECT_TRUE(ticket.expires_at.isValid());

    const auto requests = service.requests_to(kTicketPath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].header("Content-Type").startsWith("application/json"));
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
    EXPECT_EQ(body.keys(),
              QStringList({"asset_id", "component_code", "current_version_code", "desktop", "distribution_channel"}));
    EXPECT_EQ(body.value("asset_id").toString(), "a-1");
    EXPECT_EQ(body.value("component_code").toString(), "ZV_DESKTOP_WIN");
    EXPECT_EQ(body.value("distribution_channel").toString(), "stable");
    EXPECT_TRUE(body.value("current_version_code").isDouble());
    EXPECT_EQ(body.value("current_version_code").toInteger(), 404);
    EXPECT_EQ(body.value("desktop").toObject(), windows.to_json());
    EXPECT_FALSE(body.contains("package_kind"));
}

TEST_F(UpdateClientTest, IncompleteTicketsAreRefused) {
    const QByteArray content = package_bytes(10);
    struct Case {
        const char* name;
        std::optional<QString> sha;
        std::optional<QString> url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"63 digits", sha256_hex(content).left(63), std::nullopt, false},
        {"a letter g", "g" + sha256_hex(content).mid(1), std::nullopt, false},
        {"no download address", std::nullopt, QString(), false},
        {"upper-case digest", sha256_hex(content).toUpper(), std::nullopt, true},
    };
    DesktopUpdateClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("a-1", "x.msi", content, c.sha, std::nullopt, c.url);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        EXPECT_EQ(ticket.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(ticket.error, DesktopUpdateErrorCode::invalid_response);
            EXPECT_EQ(ticket.message, "The update service returned an incomplete download ticket.");
        }
    }
}

TEST_F(UpdateClientTest, TicketsAreOnlyForSelfHostedBuilds) {
    DesktopUpdateClient client(config());
    struct Case {
        const char* name;
        DesktopBuildMetadata build;
        QString asset;
        DesktopUpdateErrorCode error;
        QString message;
    };
    const std::vector<Case> cases = {
        {"package-manager build", linux_deb, "a-1", DesktopUpdateErrorCode::unsupported,
         "This build is updated by the system package manager."},
        {"manual build", manual_build(), "a-1", DesktopUpdateErrorCode::unsupported,
         "This build does not use Zorvanta self-updates."},
        {"blank asset", windows, "   ", DesktopUpdateErrorCode::invalid_request, "Missing update asset."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(c.build, c.asset, {});
        EXPECT_EQ(ticket.error, c.error);
        EXPECT_EQ(ticket.message, c.message);
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(UpdateClientTest, APackageIsStagedThroughAPartialFile) {
    const QByteArray content = package_bytes(700 * 1024);
    publish("a-1", "../../Zorvanta-2.4.0.msi", content);
    DesktopUpdateClient client(config());
    const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
    ASSERT_TRUE(ticket.ok) << ticket.message.toStdString();
    // An earlier partial file and an earlier package of the same name are replaced.
    ASSERT_TRUE(QDir().mkpath(staging.filePath("updates")));
    for (const char* leftover : {"updates/Zorvanta-2.4.0.msi.part", "updates/Zorvanta-2.4.0.msi"}) {
        QFile old(staging.filePath(leftover));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    QList<QPair<qint64, qint64>> progress;
    bool bytes_went_to_the_partial_file = false;
    const QString partial = staging.filePath("updates/Zorvanta-2.4.0.msi.part");
    const DesktopUpdateDownloadResult result = client.download_and_stage(
        ticket,
        [&](std::int64_t got, std::int64_t total) {
            progress.append({got, total});
            bytes_went_to_the_partial_file = bytes_went_to_the_partial_file || QFileInfo(partial).size() > 3;
        },
        {});
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.file_name, "Zorvanta-2.4.0.msi");
    EXPECT_EQ(result.path, staging.filePath("updates/Zorvanta-2.4.0.msi"));
    EXPECT_EQ(result.sha256, sha256_hex(content));
    EXPECT_EQ(result.bytes, content.size());
    QFile staged(result.path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), content);
    EXPECT_EQ(staged_files(), QStringList({"Zorvanta-2.4.0.msi"}));
    EXPECT_TRUE(bytes_went_to_the_partial_file);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), qMakePair(qint64(content.size()), qint64(content.size())));
}

TEST_F(UpdateClientTest, ASizeOrChecksumMismatchLeavesNoFile) {
    const QByteArray content = package_bytes(5000);
    struct Case {
        const char* name;
        std::optional<QString> sha;
        std::optional<qint64> size;
        DesktopUpdateErrorCode error;
        QString message;
    };
    const std::vector<Case> cases = {
        {"size too large", std::nullopt, 5001, DesktopUpdateErrorCode::size_mismatch,
         "The update download size did not match the release metadata."},
        {"size too small", std::nullopt, 10, DesktopUpdateErrorCode::size_mismatch,
         "The update download size did not match the release metadata."},
        {"digest of other bytes", sha256_hex("other"), std::nullopt, DesktopUpdateErrorCode::checksum_mismatch,
         "The update download failed verification."},
        {"size 0 skips the size test", std::nullopt, 0, DesktopUpdateErrorCode::none, QString()},
    };
    DesktopUpdateClient client(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(staging.filePath("updates")).removeRecursively();
        publish("a-1", "pkg.msi", content, c.sha, c.size);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        ASSERT_TRUE(ticket.ok);
        const DesktopUpdateDownloadResult result = client.download_and_stage(ticket, {}, {});
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(staged_files(), c.error == DesktopUpdateErrorCode::none ? QStringList({"pkg.msi"}) : QStringList());
    }
}

TEST_F(UpdateClientTest, CancellingADownloadIsNoticedWithinThePollInterval) {
    const QByteArray content = package_bytes(2000);
    publish("a-1", "pkg.msi", content);
    DesktopUpdateClient client(config());
    const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
    ASSERT_TRUE(ticket.ok);
    service.set_fault(ticket.download_url.path(), Fault{5000, false, std::nullopt});

    QElapsedTimer clock;
    clock.start();
    qint64 stopped_at = -1;
    const DesktopUpdateDownloadResult result = client.download_and_stage(ticket, {}, [&] {
        if (clock.elapsed() < 200) {
            return true;
        }
        if (stopped_at < 0) {
            stopped_at = clock.elapsed();
        }
        return false;
    });
    const qint64 returned_at = clock.elapsed();
    EXPECT_EQ(result.error, DesktopUpdateErrorCode::network_error);
    EXPECT_EQ(result.message, "Update work was cancelled.");
    ASSERT_GE(stopped_at, 0);
    EXPECT_LT(returned_at - 200, 25 + 100); // the 25 ms poll, with room for a loaded machine
    EXPECT_TRUE(staged_files().isEmpty());
}

TEST_F(UpdateClientTest, DownloadFailuresRemoveThePartialFile) {
    const QByteArray content = package_bytes(100000);
    publish("a-1", "pkg.msi", content);
    DesktopUpdateClient client(config());
    struct Case {
        const char* name;
        Fault fault;
        DesktopUpdateErrorCode error;
    };
    const std::vector<Case> cases = {
        {"cut short", Fault{0, true, std::nullopt}, DesktopUpdateErrorCode::network_error},
        {"404", Fault{0, false, CannedReply{404, {}, {}, {}}}, DesktopUpdateErrorCode::network_error},
        {"500", Fault{0, false, CannedReply{500, "text/plain", "boom", {}}}, DesktopUpdateErrorCode::server_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        ASSERT_TRUE(ticket.ok);
        service.set_fault(ticket.download_url.path(), c.fault);
        const DesktopUpdateDownloadResult result = client.download_and_stage(ticket, {}, {});
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(result.message.isEmpty());
        EXPECT_TRUE(staged_files().isEmpty());
    }

    DesktopUpdateClientConfig short_deadline = config();
    short_deadline.download_timeout_ms = 150;
    DesktopUpdateClient hurried(short_deadline);
    const DesktopUpdateDownloadTicket ticket = hurried.request_download_ticket(windows, "a-1", {});
    service.set_fault(ticket.download_url.path(), Fault{3000, false, std::nullopt});
    const DesktopUpdateDownloadResult late = hurried.download_and_stage(ticket, {}, {});
    EXPECT_EQ(late.error, DesktopUpdateErrorCode::network_error);
    EXPECT_NE(late.message, "Update work was cancelled.");
    EXPECT_TRUE(staged_files().isEmpty());
}

TEST_F(UpdateClientTest, ADownloadAddressFromTheServiceMustPassTheAddressRule) {
    const QByteArray content = package_bytes(100);
    struct Case {
        const char* name;
        QString url;
        bool allow_local_http;
    };
    const std::vector<Case> cases = {
        {"plain http elsewhere", "http://downloads.zorvanta.example/pkg.msi", false},
        {"another scheme", "ftp://downloads.zorvanta.example/pkg.msi", true},
        {"a local file", "file:///etc/passwd", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("a-1", "pkg.msi", content, std::nullopt, std::nullopt, c.url);
        DesktopUpdateClientConfig settings = config();
        settings.allow_local_http = c.allow_local_http;
        DesktopUpdateClient client(settings);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        ASSERT_TRUE(ticket.ok);
        const DesktopUpdateDownloadResult result = client.download_and_stage(ticket, {}, {});
        EXPECT_EQ(result.error, DesktopUpdateErrorCode::invalid_request);
        EXPECT_EQ(result.message, "The update download address is not allowed.");
        EXPECT_TRUE(staged_files().isEmpty());
    }
}

TEST_F(UpdateClientTest, StagingFileErrors) {
    const QByteArray content = package_bytes(100);
    publish("a-1", "pkg.msi", content);
    struct Case {
        const char* name;
        std::function<void(const QString& folder)> prepare;
        QString message;
    };
    const std::vector<Case> cases = {
        {"staging folder is a file",
         [](const QString& folder) {
             QFile blocker(folder);
             blocker.open(QIODevice::WriteOnly);
         },
         "Could not create the update staging directory."},
        {"partial path is a folder", [](const QString& folder) { QDir().mkpath(folder + "/pkg.msi.part/inner"); },
         "Could not create the staged update file."},
        {"final path is a folder that cannot go",
         [](const QString& folder) { QDir().mkpath(folder + "/pkg.msi/inner"); },
         "Could not finalize the staged update file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir own;
        DesktopUpdateClientConfig settings = config();
        settings.staging_directory = own.filePath("updates");
        c.prepare(settings.staging_directory);
        DesktopUpdateClient client(settings);
        const DesktopUpdateDownloadTicket ticket = client.request_download_ticket(windows, "a-1", {});
        ASSERT_TRUE(ticket.ok);
        const DesktopUpdateDownloadResult result = client.download_and_stage(ticket, {}, {});
        EXPECT_EQ(result.error, DesktopUpdateErrorCode::file_error);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(QFileInfo(settings.staging_directory + "/pkg.msi.part").isFile());
    }

    DesktopUpdateClient client(config());
    DesktopUpdateDownloadTicket missing;
    EXPECT_EQ(client.download_and_stage(missing, {}, {}).message, "Missing update download ticket.");
}

// Runs only as the child of LogsEachRequestWithoutPathOrQuery.
TEST_F(UpdateClientTest, ChildChecksForTheLog) {
    if (!zorvan::test_support::start_child_logger()) {
        GTEST_SKIP() << "runs as a child of another test";
    }
    service.set_latest_release("ZV_DESKTOP_WIN", {{"update_available", false}});
    publish("secret-asset", "pkg.msi", package_bytes(10));
    DesktopUpdateClient client(config());
    client.check_latest_release(windows, {});
    client.request_download_ticket(windows, "secret-asset", {});
}

TEST(UpdateClientLogTest, LogsEachRequestWithoutPathOrQuery) {
    const QString log = zorvan::test_support::capture_child_log("UpdateClientTest.ChildChecksForTheLog");
    const QRegularExpression latest(
        R"(desktop_update http op=latest endpoint=http://127\.0\.0\.1:\d+ status=200 network_error=0 elapsed_ms=\d+)");
    const QRegularExpression ticket(
        R"(desktop_update http op=download_ticket endpoint=http://127\.0\.0\.1:\d+ status=200 network_error=0 elapsed_ms=\d+)");
    EXPECT_TRUE(log.contains(latest)) << log.toStdString();
    EXPECT_TRUE(log.contains(ticket));
    for (const char* hidden : {"/api/", "component_code", "secret-asset", "/downloads/"}) {
        EXPECT_FALSE(log.contains(hidden)) << hidden;
    }
}

TEST(UpdateClientRulesTest, SafeFileNamesKeepOnlyTheLastComponent) {
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"plain", "Zorvanta-2.4.0.msi", "Zorvanta-2.4.0.msi"},
        {"climbs two folders", "../../Zorvanta.msi", "Zorvanta.msi"},
        {"absolute", "/etc/cron.d/job", "job"},
        {"blanks around", "  a.deb  ", "a.deb"},
        {"empty", "", "Zorvanta-update"},
        {"blank", "   ", "Zorvanta-update"},
        {"ends in a slash", "dir/", "Zorvanta-update"},
        {"dot", ".", "Zorvanta-update"},
        {"dot dot", "..", "Zorvanta-update"},
        {"dot dot at the end", "a/..", "Zorvanta-update"},
        {"backslash is an ordinary character here", "a\\b.msi", "a\\b.msi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_update_file_name(c.input), c.expected);
    }
}

TEST(UpdateClientRulesTest, DefaultConfigurationComesFromTheBootstrapEndpoints) {
    const DesktopUpdateClientConfig none = default_desktop_update_client_config(std::nullopt);
    EXPECT_EQ(none.site_base_url, QUrl("https://zorvanta.example"));
    EXPECT_EQ(none.request_timeout_ms, 30000);
    EXPECT_EQ(none.download_timeout_ms, 1800000);
    EXPECT_TRUE(none.staging_directory.isEmpty());
    EXPECT_FALSE(none.allow_local_http);

    DesktopConfig config;
    config.network_timeout_ms = 7000;
    config.allow_local_http = true;
    EXPECT_EQ(default_desktop_update_client_config(config).site_base_url, QUrl("https://zorvanta.example"));
    config.bootstrap_app_base_url = QUrl("https://app.example");
    EXPECT_EQ(default_desktop_update_client_config(config).site_base_url, QUrl("https://app.example"));
    config.bootstrap_api_base_url = QUrl("https://api.example/v2");
    const DesktopUpdateClientConfig both = default_desktop_update_client_config(config);
    EXPECT_EQ(both.site_base_url, QUrl("https://api.example/v2"));
    EXPECT_EQ(both.request_timeout_ms, 7000);
    EXPECT_EQ(both.download_timeout_ms, 1800000);
    EXPECT_TRUE(both.allow_local_http);
}

TEST(UpdateClientRulesTest, StagingFolderIsPerUserAndPrivate) {
    QTemporaryDir data;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const QString folder = default_update_staging_directory();
    EXPECT_TRUE(folder.startsWith(data.path()));
    EXPECT_TRUE(folder.endsWith("/updates"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    EXPECT_EQ(default_update_staging_directory(), folder);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    if (saved.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", saved);
    }
}

TEST(UpdateClientRulesTest, BuildSupportAndComponentCodes) {
    struct Case {
        const char* platform;
        const char* kind;
        const char* mode;
        QString component;
        bool self_hosted;
        bool package_manager;
    };
    const std::vector<Case> cases = {
        {"windows", "msi", "self_hosted", "ZV_DESKTOP_WIN", true, false},
        {" Windows ", " MSI ", "self_hosted", "ZV_DESKTOP_WIN", true, false},
        {"macos", "pkg", "self_hosted", "ZV_DESKTOP_MAC", true, false},
        {"linux", "deb", "package_manager", "ZV_DESKTOP_DEB", false, true},
        {"linux", "rpm", "package_manager", "ZV_DESKTOP_RHEL", false, true},
        {"linux", "tar", "package_manager", "ZV_DESKTOP_TAR", false, false},
        {"linux", "deb", "self_hosted", "ZV_DESKTOP_DEB", true, false},
        {"windows", "deb", "self_hosted", "", false, false},
        {"linux", "msi", "manual", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + "/" + c.kind + "/" + c.mode);
        const DesktopBuildMetadata build =
            make_desktop_build_metadata("1", 1, c.platform, "x86_64", c.kind, "stable", c.mode, "");
        EXPECT_EQ(update_component_code(build), c.component);
        EXPECT_EQ(supports_self_hosted_updates(build), c.self_hosted);
        EXPECT_EQ(supports_package_manager_updates(build), c.package_manager);
        EXPECT_EQ(supports_update_checks(build), c.self_hosted || c.package_manager);
    }
}

TEST(UpdateClientRulesTest, PrimaryAssetAndErrorNames) {
    auto asset = [](const char* id, const char* role) {
        DesktopUpdateAsset a;
        a.asset_id = id;
        a.asset_role = role;
        return a;
    };
    DesktopUpdateCheckResult result;
    result.assets = {asset("one", "installer")};
    EXPECT_EQ(select_primary_update_asset(result)->asset_id, "one");
    result.assets = {asset("one", "installer"), asset("two", "debug")};
    EXPECT_FALSE(select_primary_update_asset(result).has_value());
    result.assets = {asset("one", "installer"), asset("two", "primary"), asset("three", "primary")};
    EXPECT_EQ(select_primary_update_asset(result)->asset_id, "two");
    result.assets.clear();
    EXPECT_FALSE(select_primary_update_asset(result).has_value());

    const QStringList names = {"none",          "unsupported",       "invalid_request",
                               "network_error", "server_error",      "rate_limited",
                               "not_found",     "invalid_response",  "no_installable_asset",
                               "file_error",    "checksum_mismatch", "size_mismatch",
                               "handoff_failed"};
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(update_error_code_name(static_cast<DesktopUpdateErrorCode>(i)), names[i]);
    }
    EXPECT_EQ(update_error_code_name(static_cast<DesktopUpdateErrorCode>(99)), "unknown");
}

} // namespace
