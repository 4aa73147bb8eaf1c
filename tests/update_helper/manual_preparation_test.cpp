// The --prepare-manual mode with a stand-in product list and question, against a real installation:
// agents of the default and a named profile, their crash handlers and a desktop.

#include "desktop_app/windows_update_helper/manual_preparation.h"
#include "update_helper_test_support.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::update_helper_test {
namespace {

using namespace update_helper;
using agent_test::ScopedAgentEnvironment;

constexpr int kEndWaitMs = 15000;

struct Product {
    QString code;
    std::uint32_t location_result = 0;
    QString location;
    int state = kProductInstalled;
};

// Windows Installer's answers for a fixed list; an index past the list ends it unless `failure` is set.
ProductList product_list(const QList<Product>& products, std::uint32_t failure = kProductListEnd)
{
    ProductList list;
    list.enumerate_related_products = [products, failure](std::uint32_t index, QString* code) {
        if (index >= static_cast<std::uint32_t>(products.size())) {
            return failure;
        }
        *code = products.at(static_cast<qsizetype>(index)).code;
        return 0u;
    };
    list.read_install_location = [products](const QString& code, QString* location) {
        for (const Product& product : products) {
            if (product.code == code) {
                *location = product.location;
                return product.location_result;
            }
        }
        return 1605u;
    };
    list.query_product_state = [products](const QString& code) {
        for (const Product& product : products) {
            if (product.code == code) {
                return product.state;
            }
        }
        return -1;
    };
    return list;
}

class CountingScans : public ProcessInformation {
public:
    int snapshots = 0;
    std::optional<std::vector<std::uint32_t>> snapshot() override
    {
        ++snapshots;
        return ProcessInformation::snapshot();
    }
};

class ManualPreparationTest : public ::testing::Test {
protected:
    void SetUp() override { environment_ = std::make_unique<ScopedAgentEnvironment>(installation_.home); }

    struct Run {
        int exit_code = -1;
        QString message;
        QStringList questions;
        int snapshots = 0;
    };

    Run run(const ProductList& products, bool answer, const QString& app_data = QString())
    {
        Run result;
        CountingScans scans;
        ManualPreparationContext context;
        context.products = products;
        context.ask_to_close = [&](const QString& question) {
            result.questions << question;
            return answer;
        };
        context.app_data_location = app_data.isEmpty() ? app_data_location() : app_data;
        context.processes = &scans;
        context.exit_wait_ms = kEndWaitMs;
        testing::internal::CaptureStderr();
        result.exit_code = run_prepare_manual(context);
        result.message = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
        result.snapshots = scans.snapshots;
        return result;
    }

    QString app_data_location() const { return installation_.home.path("data/Zorvanta/Zorvanta"); }
    QString root() const { return installation_.root(); }

    TestInstallation installation_;
    std::unique_ptr<ScopedAgentEnvironment> environment_;
};

const QString kQuestion = "Setup needs to close Zorvanta and its Agent. Close Zorvanta and continue?";

TEST_F(ManualPreparationTest, NothingToCloseEndsWithZeroWithoutAQuestion)
{
    struct Case {
        const char* name;
        ProductList products;
        int exit_code;
        QString message;
    };
    const std::vector<Case> cases = {
        {"no related product", product_list({}), 0, ""},
        {"the system's own list", system_product_list(), 0, ""},
        {"installed, not running", product_list({{"{A}", 0, root()}}), 0, ""},
        {"listed but not installed, location unreadable", product_list({{"{A}", 1605, "", 2}}), 0, ""},
        {"installed, location empty", product_list({{"{A}", 0, "", kProductInstalled}}), 1,
         "Zorvanta setup: Setup could not locate the existing Zorvanta installation. Close Zorvanta before retrying "
         "setup.\n"},
        {"list fails", product_list({{"{A}", 0, root()}}, 1610), 1,
         "Zorvanta setup: Could not check for an existing Zorvanta installation.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run result = run(c.products, true);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.questions.isEmpty());
    }
}

TEST_F(ManualPreparationTest, CancelClosesNothingAndOkClosesTheAgentsOfEveryProfile)
{
    QProcess* default_agent = installation_.start_agent("");
    QProcess* named_agent = installation_.start_agent("work");
    QProcess* desktop = installation_.start_desktop(installation_.environment());
    ASSERT_TRUE(QFileInfo(app_data_location() + "/profiles/work").isDir());
    // Two registered products at one location, one written with a trailing separator.
    const ProductList products = product_list({{"{A}", 0, root()}, {"{B}", 0, root() + "/"}});

    const Run cancelled = run(products, false);
    EXPECT_EQ(cancelled.exit_code, kUserCancelledExitCode);
    EXPECT_EQ(cancelled.message, "");
    EXPECT_EQ(cancelled.questions, QStringList{kQuestion});
    EXPECT_EQ(cancelled.snapshots, 1);
    EXPECT_EQ(default_agent->state(), QProcess::Running);
    EXPECT_EQ(named_agent->state(), QProcess::Running);
    EXPECT_EQ(desktop->state(), QProcess::Running);

    // Without the named profile's folder its agent cannot be verified.
    QTemporaryDir bare_app_data;
    const Run unverified = run(products, true, bare_app_data.path());
    EXPECT_EQ(unverified.exit_code, 1);
    EXPECT_EQ(unverified.message,
              QString("Zorvanta setup: Could not contact Zorvanta Agent (PID %1). Close it and retry setup.\n")
                  .arg(named_agent->processId()));
    EXPECT_EQ(default_agent->state(), QProcess::Running);
    EXPECT_EQ(named_agent->state(), QProcess::Running);

    const Run accepted = run(products, true);
    EXPECT_EQ(accepted.exit_code, 0);
    EXPECT_EQ(accepted.message, "");
    EXPECT_EQ(accepted.questions, QStringList{kQuestion});
    EXPECT_TRUE(default_agent->waitForFinished(kEndWaitMs));
    EXPECT_TRUE(named_agent->waitForFinished(kEndWaitMs));
    EXPECT_EQ(default_agent->exitCode(), 0);
    EXPECT_EQ(named_agent->exitCode(), 0);
    EXPECT_TRUE(desktop->waitForFinished(kEndWaitMs));
    EXPECT_TRUE(processes_running(installation_.crash_handler()).isEmpty());
}

TEST(CandidateProfilesTest, DefaultFirstThenVisibleProfileFolders)
{
    QTemporaryDir dir;
    EXPECT_EQ(candidate_profiles(dir.path()), QStringList{""});
    for (const char* name : {"work", "config-abc", ".hidden"}) {
        QDir().mkpath(dir.filePath(QString("profiles/") + name));
    }
    write_file(dir.filePath("profiles/file"), "not a profile");
    QStringList found = candidate_profiles(dir.path());
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(found.takeFirst(), "");
    found.sort();
    EXPECT_EQ(found, QStringList({"config-abc", "work"}));
}

} // namespace
} // namespace zorvan::desktop::update_helper_test
