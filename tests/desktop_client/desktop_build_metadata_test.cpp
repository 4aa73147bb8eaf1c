#include "desktop_client/config/desktop_build_metadata.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <string>
#include <vector>

using namespace zorvan::desktop;

namespace {

struct Expected {
    QString version;
    std::int64_t version_code;
    QString platform, arch, package_kind, channel, update_mode, store_id;
    bool self_hosted, package_manager, store;
};

void expect_record(const DesktopBuildMetadata& m, const Expected& e) {
    EXPECT_EQ(m.version, e.version);
    EXPECT_EQ(m.version_code, e.version_code);
    EXPECT_EQ(m.platform, e.platform);
    EXPECT_EQ(m.arch, e.arch);
    EXPECT_EQ(m.package_kind, e.package_kind);
    EXPECT_EQ(m.distribution_channel, e.channel);
    EXPECT_EQ(m.update_mode, e.update_mode);
    EXPECT_EQ(m.store_id, e.store_id);
    EXPECT_EQ(m.self_hosted_updates, e.self_hosted);
    EXPECT_EQ(m.package_manager_updates, e.package_manager);
    EXPECT_EQ(m.store_managed, e.store);
}

} // namespace

TEST(DesktopBuildMetadata, NormalisesTextsAndDerivesUpdateFlags) {
    struct Case {
        std::string name;
        QString version;
        std::int64_t code;
        QString platform, arch, package_kind, channel, update_mode, store_id;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"blanks fall back",
         " \t ",
         0,
         "  ",
         "",
         "",
         "\n",
         "",
         "",
         {"0.0.0", 0, "unknown", "unknown", "local", "local", "manual", "", false, false, false}},
        {"trimmed, case kept for version and store id",
         "  2.3.4-RC1 ",
         1,
         " Windows ",
         "X86_64",
         " MSI ",
         "Stable",
         " Self_Hosted ",
         "  Store-ID_9 ",
         {"2.3.4-RC1", 1, "windows", "x86_64", "msi", "stable", "self_hosted", "Store-ID_9", true, false, false}},
        {"negative code becomes zero",
         "1",
         -5,
         "linux",
         "arm64",
         "deb",
         "beta",
         "manual",
         "",
         {"1", 0, "linux", "arm64", "deb", "beta", "manual", "", false, false, false}},
        {"package manager in capitals",
         "1",
         7,
         "linux",
         "x86_64",
         "deb",
         "stable",
         "PACKAGE_MANAGER",
         "",
         {"1", 7, "linux", "x86_64", "deb", "stable", "package_manager", "", false, true, false}},
        {"store managed",
         "1",
         7,
         "windows",
         "arm64",
         "msix",
         "stable",
         "store_managed",
         "9NBLGGH",
         {"1", 7, "windows", "arm64", "msix", "stable", "store_managed", "9NBLGGH", false, false, true}},
        {"unknown mode sets no flag",
         "1",
         7,
         "macos",
         "arm64",
         "pkg",
         "stable",
         "whenever",
         "",
         {"1", 7, "macos", "arm64", "pkg", "stable", "whenever", "", false, false, false}},
        {"full Unicode lower-casing",
         "1",
         7,
         QString::fromUtf8("\xC3\x84RCH"),
         "x",
         "x",
         "x",
         "x",
         "",
         {"1", 7, QString::fromUtf8("\xC3\xA4rch"), "x", "x", "x", "x", "", false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_record(make_desktop_build_metadata(c.version, c.code, c.platform, c.arch, c.package_kind, c.channel,
                                                  c.update_mode, c.store_id),
                      c.expected);
    }
    expect_record(DesktopBuildMetadata{}, {"", 0, "", "", "", "", "", "", false, false, false});
}

TEST(DesktopBuildMetadata, RecordsOfThisReleaseForWindowsAndLinux) {
    expect_record(windows_desktop_build_metadata(),
                  {"2.3.4", 404, "windows", "x86_64", "msi", "stable", "self_hosted", "", true, false, false});
    expect_record(linux_desktop_build_metadata(),
                  {"2.3.4", 404, "linux", "x86_64", "deb", "stable", "package_manager", "", false, true, false});
    // The running build here is the Linux one, built once.
    const DesktopBuildMetadata& running = current_desktop_build_metadata();
    EXPECT_EQ(&running, &current_desktop_build_metadata());
    EXPECT_EQ(running.to_json(), linux_desktop_build_metadata().to_json());
}

TEST(DesktopBuildMetadata, JsonHasElevenTypedMembers) {
    struct Case {
        std::string name;
        DesktopBuildMetadata metadata;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"windows", windows_desktop_build_metadata(),
         R"({"arch":"x86_64","distribution_channel":"stable","package_kind":"msi","package_manager_updates":false,)"
         R"("platform":"windows","self_hosted_updates":true,"store_id":"","store_managed":false,)"
         R"("update_mode":"self_hosted","version":"2.3.4","version_code":404})"},
        {"linux", linux_desktop_build_metadata(),
         R"({"arch":"x86_64","distribution_channel":"stable","package_kind":"deb","package_manager_updates":true,)"
         R"("platform":"linux","self_hosted_updates":false,"store_id":"","store_managed":false,)"
         R"("update_mode":"package_manager","version":"2.3.4","version_code":404})"},
        {"default record", DesktopBuildMetadata{},
         R"({"arch":"","distribution_channel":"","package_kind":"","package_manager_updates":false,)"
         R"("platform":"","self_hosted_updates":false,"store_id":"","store_managed":false,)"
         R"("update_mode":"","version":"","version_code":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject json = c.metadata.to_json();
        EXPECT_EQ(json.size(), 11);
        EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(), c.json);
    }
}
