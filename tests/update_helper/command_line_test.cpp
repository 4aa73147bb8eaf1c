// The helper's command line, as real runs of the program: which words choose a mode, what finish
// mode opens and starts, and the exit codes.

#include "update_helper_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::update_helper_test {
namespace {

// A copy of the helper in its own folder (with or without a desktop beside it) and a recording
// xdg-open first on PATH.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(place_program(ZV_UPDATE_HELPER_PROGRAM, helper()));
        QDir().mkpath(dir_.filePath("records"));
        ASSERT_TRUE(write_file(dir_.filePath("tools/xdg-open"),
                               QString("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(opened_record()).toUtf8()));
        QFile::setPermissions(dir_.filePath("tools/xdg-open"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void TearDown() override
    {
        for (const DesktopRecord& record : desktop_records(records())) {
            if (process_alive(record.pid)) {
                ::kill(static_cast<pid_t>(record.pid), SIGKILL);
            }
        }
    }

    QString helper() const { return dir_.filePath("bin/zorvanta-update-helper"); }
    QString records() const { return dir_.filePath("records"); }
    QString opened_record() const { return dir_.filePath("opened"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = home_.environment();
        environment.insert("PATH", dir_.filePath("tools") + ":" + environment.value("PATH"));
        environment.insert("ZV_FAKE_DESKTOP_RECORD_DIR", records());
        return environment;
    }

    HelperRun run(const QStringList& arguments)
    {
        return run_helper(helper(), arguments, environment(), dir_.path());
    }

    AgentHome home_;
    QTemporaryDir dir_;
};

TEST_F(CommandLineTest, AnyOtherCommandLineEndsWithOneAndNoWord)
{
    const std::vector<std::pair<const char*, QStringList>> cases = {
        {"no arguments", {}},
        {"install with a further argument", {"--install", "--x"}},
        {"install in capitals", {"--INSTALL"}},
        {"prepare-manual with a further argument", {"--prepare-manual", "--launch"}},
        {"finish word not first", {"--launch", "--finish"}},
        {"release notes alone", {"--release-notes"}},
        {"finish in other letter case", {"--Finish", "--launch"}},
    };
    for (const auto& [name, arguments] : cases) {
        SCOPED_TRACE(name);
        const HelperRun result = run(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_error, "");
    }
    EXPECT_FALSE(QFile::exists(opened_record()));
    EXPECT_TRUE(desktop_records(records()).isEmpty());
}

TEST_F(CommandLineTest, FinishAloneOpensAndStartsNothing)
{
    const HelperRun result = run({"--finish", "--other"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_FALSE(QFile::exists(opened_record()));
    EXPECT_TRUE(desktop_records(records()).isEmpty());
}

TEST_F(CommandLineTest, FinishOpensTheReleaseNotesAndStartsTheDesktopBesideTheHelper)
{
    ASSERT_TRUE(place_program(ZV_FAKE_DESKTOP_405, dir_.filePath("bin/zorvanta_desktop")));
    const HelperRun result = run({"--finish", "--launch", "--release-notes"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "");
    ASSERT_TRUE(wait_until([&] { return read_text(opened_record()).endsWith('\n'); }));
    EXPECT_EQ(read_text(opened_record()), "https://zorvanta.example/releases/desktop\n");
    ASSERT_TRUE(wait_until([&] { return desktop_records(records()).size() == 1; }));
    const DesktopRecord desktop = desktop_records(records()).first();
    EXPECT_EQ(desktop.directory, QFileInfo(dir_.filePath("bin")).canonicalFilePath());
    EXPECT_TRUE(desktop.arguments.isEmpty());
    // Started detached: it outlives the helper.
    EXPECT_TRUE(process_alive(desktop.pid));
}

TEST_F(CommandLineTest, FinishWithoutADesktopAsksToOpenItFromTheStartMenu)
{
    const HelperRun result = run({"--finish", "--launch"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "Zorvanta setup: Setup completed. Open Zorvanta from the Start menu.\n");
    EXPECT_FALSE(QFile::exists(opened_record()));
}

TEST_F(CommandLineTest, FinishWithoutABrowserSaysSoAndStillEndsWithZero)
{
    QProcessEnvironment environment = this->environment();
    environment.insert("PATH", dir_.filePath("no-tools"));
    const HelperRun result = run_helper(helper(), {"--finish", "--release-notes"}, environment, dir_.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error,
              "Zorvanta setup: Could not open the Zorvanta release notes in your default browser.\n");
}

TEST_F(CommandLineTest, PrepareManualWithoutInstallationsEndsWithZeroAndNoWord)
{
    const HelperRun result = run({"--prepare-manual"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "");
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
