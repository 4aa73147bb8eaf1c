#include "desktop_app/desktop_app_startup.h"
#include "desktop_app/desktop_windows_job_launch.h"

#include <QTranslator>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace zorvan::desktop {
namespace {

TEST(DesktopTranslator, CandidatesFollowTheLocaleAndLoadInOrder) {
    struct Case {
        std::string locale;
        QStringList candidates;
        int loaded;
    };
    const std::vector<Case> cases = {
        // Qt's loader retries "en_US" as "en", so the first candidate already finds the catalogue.
        {"en_US",
         {":/i18n/zorvanta_desktop_en_US.qm", ":/i18n/zorvanta_desktop_en.qm", ":/i18n/zorvanta_desktop_en.qm"},
         0},
        {"de_DE",
         {":/i18n/zorvanta_desktop_de_DE.qm", ":/i18n/zorvanta_desktop_de.qm", ":/i18n/zorvanta_desktop_en.qm"},
         2},
        {"C", {":/i18n/zorvanta_desktop_C.qm", ":/i18n/zorvanta_desktop_C.qm", ":/i18n/zorvanta_desktop_en.qm"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const QString locale = QString::fromStdString(c.locale);
        EXPECT_EQ(translator_candidates(locale), c.candidates);
        QTranslator translator;
        EXPECT_EQ(load_translation(translator, locale), c.loaded);
        EXPECT_FALSE(translator.isEmpty());
    }
}

TEST(DesktopColorScheme, OnlyExactLightAndDarkChooseAScheme) {
    const std::vector<std::pair<QString, int>> cases = {
        {"light", 1}, {"dark", 2}, {"Dark", 0}, {"", 0}, {"system", 0}, {" dark", 0},
    };
    for (const auto& [theme, scheme] : cases) {
        SCOPED_TRACE(theme.toStdString());
        EXPECT_EQ(color_scheme_for_theme(theme), scheme);
    }
}

TEST(DesktopLogText, WebOverrideLinesNeverShowThePortOrPath) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"https://Web.Example:8443/path?q=1#f", "https://web.example"},
        {"http://user:secret@127.0.0.1:9/x", "http://127.0.0.1"},
        {"not a url", "<invalid>"},
        {"", "<invalid>"},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_EQ(log_text_without_port(QUrl(url, QUrl::TolerantMode)), text);
    }
}

TEST(DesktopCommandLine, ArgumentScansAndExecutableName) {
    char program[] = "/opt/zorvanta/zorvanta_desktop.bin";
    char unknown[] = "--frobnicate";
    char help[] = "-h";
    char* argv[] = {program, unknown, nullptr, help, nullptr};
    EXPECT_TRUE(argv_contains(4, argv, "-h"));
    EXPECT_FALSE(argv_contains(4, argv, "-H"));
    EXPECT_FALSE(argv_contains(4, argv, "/opt/zorvanta/zorvanta_desktop.bin"));  // argv[0] is not an argument
    EXPECT_EQ(executable_name(4, argv), "zorvanta_desktop.bin");
    EXPECT_EQ(arguments_from_argv(4, argv),
              (QStringList{"/opt/zorvanta/zorvanta_desktop.bin", "--frobnicate", "-h"}));

    char empty[] = "";
    char* no_name[] = {empty, nullptr};
    EXPECT_EQ(executable_name(1, no_name), "zorvanta_desktop");
    EXPECT_EQ(executable_name(0, no_name), "zorvanta_desktop");
}

TEST(DesktopWindowsJobLaunch, MarkerIsReadOnceAndOutcomeNeverRelaunches) {
    struct Case {
        std::string name;
        const char* marker;  // null: unset
        const char* outcome;
        std::string origin;
        bool marker_left;
    };
    const std::vector<Case> cases = {
        {"absent", nullptr, "outside_jobs", "unknown", false},
        {"silent breakaway", "4096", "replacement_outside_jobs", "4096", false},
        {"not a number", "abc", "replacement_outside_jobs", "unknown", false},
        {"too large", "4294967296", "replacement_outside_jobs", "unknown", false},
        {"set but empty", "", "outside_jobs", "unknown", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.marker != nullptr) {
            ::setenv(kWindowsJobLaunchMarker, c.marker, 1);
        } else {
            ::unsetenv(kWindowsJobLaunchMarker);
        }
        const WindowsJobLaunchResult result = relaunch_outside_windows_job();
        EXPECT_STREQ(result.outcome, c.outcome);
        EXPECT_FALSE(result.relaunched);
        EXPECT_EQ(tri_state_text(result.in_job), "false");
        EXPECT_EQ(optional_number_text(result.job_flags), "unknown");
        EXPECT_EQ(optional_number_text(result.origin_job_flags), c.origin);
        EXPECT_EQ(result.win32_error, 0u);
        EXPECT_EQ(tri_state_text(result.elevated), ::geteuid() == 0 ? "true" : "false");
        EXPECT_EQ(std::getenv(kWindowsJobLaunchMarker) != nullptr, c.marker_left);
    }
    ::unsetenv(kWindowsJobLaunchMarker);
}

TEST(DesktopWindowsJobLaunch, RenderingOfOptionalValues) {
    EXPECT_EQ(optional_number_text(std::nullopt), "unknown");
    EXPECT_EQ(optional_number_text(4294967295u), "4294967295");
    EXPECT_EQ(tri_state_text(std::nullopt), "unknown");
    EXPECT_EQ(tri_state_text(true), "true");
    EXPECT_EQ(parse_job_flags("6144"), 6144u);
    EXPECT_EQ(parse_job_flags("-1"), std::nullopt);
    EXPECT_EQ(parse_job_flags(" 1"), std::nullopt);
}

} // namespace
} // namespace zorvan::desktop
