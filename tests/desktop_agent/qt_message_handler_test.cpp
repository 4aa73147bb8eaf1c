#include "desktop_agent/runtime/bootstrap.h"

#include "agent_test_log.h"

#include <gtest/gtest.h>

namespace zorvan::desktop::agent_detail {
namespace {

using agent_test::lines_containing;
using agent_test::take_log_lines;

TEST(AgentQtMessageHandlerTest, EachMessageTypeBecomesOneLineAtItsLevel) {
    agent_test::test_log_path(); // the test logger runs at DEBUG
    take_log_lines();
    struct Case {
        const char* name;
        QtMsgType type;
        const char* category;
        QString level;
        QString line;
    };
    const std::vector<Case> cases = {
        {"debug", QtDebugMsg, "qt.network", "[DEBUG]", "qt category=qt.network message=m\u00e9ssage"},
        {"info", QtInfoMsg, "qt.network", "[INFO]", "qt category=qt.network message=m\u00e9ssage"},
        {"warning", QtWarningMsg, nullptr, "[WARNING]", "qt category=default message=m\u00e9ssage"},
        {"critical", QtCriticalMsg, "qt.sql", "[ERROR]", "qt category=qt.sql message=m\u00e9ssage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMessageLogContext context(nullptr, 0, nullptr, c.category);
        agent_qt_message_handler(c.type, context, QString::fromUtf8("m\u00e9ssage"));
        const QStringList lines = lines_containing(take_log_lines(), " : qt category=");
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(c.level)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(c.line)) << lines[0].toStdString();
    }
}

TEST(AgentQtMessageHandlerDeathTest, AFatalMessageEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QMessageLogContext context(nullptr, 0, nullptr, "qt.core");
            agent_qt_message_handler(QtFatalMsg, context, "broken");
        },
        "");
}

} // namespace
} // namespace zorvan::desktop::agent_detail
