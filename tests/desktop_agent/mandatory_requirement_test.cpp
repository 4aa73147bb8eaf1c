#include "desktop_agent/updates/mandatory_requirement.h"

#include "agent_test_log.h"
#include "desktop_client/state/desktop_state_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::lines_containing;
using agent_test::take_log_lines;

class MandatoryRequirementStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent_test::test_log_path();
        ASSERT_TRUE(dir_.isValid());
        store_ = std::make_unique<SqliteDesktopStateStore>(dir_.filePath("state.sqlite"));
        QString error;
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();
        take_log_lines();
    }

    MandatoryRequirementStoreAccess access(const QString& channel = "stable") {
        return {&open_, store_.get(), mandatory_requirement_setting_key("ZV_DESKTOP_WIN", channel)};
    }

    static AgentMandatoryUpdateRequirement sample() {
        AgentMandatoryUpdateRequirement requirement;
        requirement.required_version_code = 9007199254740993LL;
        requirement.latest_version = "4.2.0";
        requirement.release_notes_url = "https://zorvanta.example/notes/4.2.0";
        requirement.component_code = "ZV_DESKTOP_WIN";
        requirement.distribution_channel = "stable";
        requirement.observed_at_ms = 1765000000123LL;
        return requirement;
    }

    QTemporaryDir dir_;
    bool open_ = true;
    std::unique_ptr<SqliteDesktopStateStore> store_;
};

TEST(MandatoryRequirementFormat, KeyKeepsItsDotsForEmptyParts) {
    EXPECT_EQ(mandatory_requirement_setting_key("ZV_DESKTOP_WIN", "stable"),
              "updates.mandatory_requirement.v1.ZV_DESKTOP_WIN.stable");
    EXPECT_EQ(mandatory_requirement_setting_key("", ""), "updates.mandatory_requirement.v1..");
    EXPECT_EQ(mandatory_requirement_setting_key("ZV_DESKTOP_DEB", ""),
              "updates.mandatory_requirement.v1.ZV_DESKTOP_DEB.");
}

TEST(MandatoryRequirementFormat, WritesCompactSortedMembersWithStringIntegers) {
    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = 9007199254740993LL;
    requirement.latest_version = "4.2.0";
    requirement.release_notes_url = "https://n";
    requirement.component_code = "ZV_DESKTOP_WIN";
    requirement.distribution_channel = "beta";
    requirement.observed_at_ms = 0;
    EXPECT_EQ(mandatory_requirement_json(requirement),
              R"({"component_code":"ZV_DESKTOP_WIN","distribution_channel":"beta","latest_version":"4.2.0",)"
              R"("observed_at_ms":"0","release_notes_url":"https://n","required_version_code":"9007199254740993",)"
              R"("schema_version":1})");
}

TEST(MandatoryRequirementFormat, ReadsOnlyValidTexts) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        std::int64_t required;
        std::int64_t observed;
    };
    const std::vector<Case> cases = {
        {"plain", R"({"schema_version":1,"required_version_code":"42","observed_at_ms":"7"})", true, 42, 7},
        {"schema as 1.0", R"({"schema_version":1.0,"required_version_code":"42","observed_at_ms":"7"})", true, 42, 7},
        {"observed zero", R"({"schema_version":1,"required_version_code":"1","observed_at_ms":"0"})", true, 1, 0},
        {"largest value", R"({"schema_version":1,"required_version_code":"9223372036854775807","observed_at_ms":"1"})",
         true, 9223372036854775807LL, 1},
        {"required as number", R"({"schema_version":1,"required_version_code":42,"observed_at_ms":"7"})", false, 0, 0},
        {"schema 2", R"({"schema_version":2,"required_version_code":"42","observed_at_ms":"7"})", false, 0, 0},
        {"schema as string", R"({"schema_version":"1","required_version_code":"42","observed_at_ms":"7"})", false, 0,
         0},
        {"schema 1.5", R"({"schema_version":1.5,"required_version_code":"42","observed_at_ms":"7"})", false, 0, 0},
        {"schema missing", R"({"required_version_code":"42","observed_at_ms":"7"})", false, 0, 0},
        {"required zero", R"({"schema_version":1,"required_version_code":"0","observed_at_ms":"7"})", false, 0, 0},
        {"required negative", R"({"schema_version":1,"required_version_code":"-3","observed_at_ms":"7"})", false, 0, 0},
        {"required overflows",
         R"({"schema_version":1,"required_version_code":"9223372036854775808","observed_at_ms":"7"})", false, 0, 0},
        {"required not digits", R"({"schema_version":1,"required_version_code":"4x","observed_at_ms":"7"})", false, 0,
         0},
        {"observed negative", R"({"schema_version":1,"required_version_code":"42","observed_at_ms":"-1"})", false, 0,
         0},
        {"observed missing", R"({"schema_version":1,"required_version_code":"42"})", false, 0, 0},
        {"array", R"([1])", false, 0, 0},
        {"not json", "mandatory", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_mandatory_requirement(QString::fromUtf8(c.text));
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->required_version_code, c.required);
            EXPECT_EQ(parsed->observed_at_ms, c.observed);
        }
    }
}

TEST(MandatoryRequirementFormat, MissingOrNonStringLabelsReadAsEmpty) {
    const auto parsed = parse_mandatory_requirement(
        R"({"schema_version":1,"required_version_code":"5","observed_at_ms":"1","component_code":7,"distribution_channel":"beta"})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->latest_version.isEmpty());
    EXPECT_TRUE(parsed->release_notes_url.isEmpty());
    EXPECT_TRUE(parsed->component_code.isEmpty());
    EXPECT_EQ(parsed->distribution_channel, "beta");
}

TEST_F(MandatoryRequirementStoreTest, SavedRecordLoadsBackExactly) {
    const auto callbacks = make_mandatory_requirement_callbacks(access());
    ASSERT_TRUE(callbacks.save(sample()));
    const auto loaded = callbacks.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, sample());
    EXPECT_EQ(loaded->required_version_code, 9007199254740993LL);
    EXPECT_EQ(*store_->setting("updates.mandatory_requirement.v1.ZV_DESKTOP_WIN.stable"),
              mandatory_requirement_json(sample()));

    EXPECT_TRUE(callbacks.clear());
    EXPECT_FALSE(callbacks.load().has_value());
    EXPECT_FALSE(store_->setting(access().key).has_value());
    EXPECT_TRUE(callbacks.clear()) << "clearing nothing still leaves nothing stored";
    EXPECT_TRUE(lines_containing(take_log_lines(), "desktop_agent updates").isEmpty());
}

TEST_F(MandatoryRequirementStoreTest, ChannelsOnOneDatabaseDoNotSeeEachOther) {
    ASSERT_TRUE(save_mandatory_requirement(access("stable"), sample()));
    EXPECT_FALSE(load_mandatory_requirement(access("beta")).has_value());
    EXPECT_TRUE(clear_mandatory_requirement(access("beta")));
    EXPECT_TRUE(load_mandatory_requirement(access("stable")).has_value());
}

TEST_F(MandatoryRequirementStoreTest, InvalidStoredTextLoadsAsAbsentAndStays) {
    const QString invalid = R"({"schema_version":1,"required_version_code":42,"observed_at_ms":"1"})";
    ASSERT_TRUE(store_->set_setting(access().key, invalid));
    EXPECT_FALSE(load_mandatory_requirement(access()).has_value());
    const QStringList lines = take_log_lines();
    ASSERT_EQ(lines_containing(lines, "desktop_agent updates mandatory_requirement_invalid").size(), 1);
    EXPECT_TRUE(lines_containing(lines, "mandatory_requirement_invalid")[0].contains("ERROR"));
    EXPECT_EQ(*store_->setting(access().key), invalid);
}

TEST_F(MandatoryRequirementStoreTest, WithoutDatabaseNothingIsTouchedOrLogged) {
    open_ = false;
    ASSERT_TRUE(store_->set_setting(access().key, mandatory_requirement_json(sample())));
    EXPECT_FALSE(load_mandatory_requirement(access()).has_value());
    EXPECT_FALSE(save_mandatory_requirement(access(), sample()));
    EXPECT_TRUE(clear_mandatory_requirement(access()));
    EXPECT_TRUE(store_->setting(access().key).has_value());
    EXPECT_TRUE(lines_containing(take_log_lines(), "desktop_agent updates").isEmpty());
}

TEST_F(MandatoryRequirementStoreTest, StoreFailuresAreLoggedAndReported) {
    ASSERT_TRUE(store_->exec_statement("DROP TABLE settings"));
    EXPECT_FALSE(load_mandatory_requirement(access()).has_value());
    EXPECT_FALSE(save_mandatory_requirement(access(), sample()));
    EXPECT_FALSE(clear_mandatory_requirement(access()));
    const QStringList lines = take_log_lines();
    EXPECT_EQ(lines_containing(lines, "desktop_agent updates mandatory_requirement_load_failed error=").size(), 1);
    EXPECT_EQ(lines_containing(lines, "desktop_agent updates mandatory_requirement_save_store_failed error=").size(),
              1);
    EXPECT_EQ(lines_containing(lines, "desktop_agent updates mandatory_requirement_clear_store_failed error=").size(),
              1);
}

} // namespace
} // namespace zorvan::desktop::agent_detail
