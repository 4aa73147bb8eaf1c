#include "core/logging.h"
#include "../support/service/qt_test_printers.h"
#include "core/source_file_registry.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

// These tests run in a process whose logger is never configured; every scenario with a
// configured logger runs in a child process (logger_test.cpp).

namespace {

int g_formatted = 0;

struct Counted {};

} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Counted&, FormatContext& ctx) const -> decltype(ctx.out()) {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

std::string with_backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

} // namespace

TEST(SourceFileKey, IsFnv1aWithSlashHashedAsBackslash) {
    struct Case {
        std::string name;
        const char* path;
        std::uint32_t expected;
    };
    // FNV-1a 32 reference values (Fowler/Noll/Vo test suite) and the separator rule.
    const std::vector<Case> cases = {
        {"empty path gives the basis", "", 0x811C9DC5u},
        {"one letter", "a", 0xE40C292Cu},
        {"reference foobar", "foobar", 0xBF9CF968u},
        {"drive letter alone", "C", 0xC60BF9F2u},
        {"slash hashed as backslash", "C:/src/a.cpp", zorvan::source_file_key("C:\\src\\a.cpp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorvan::source_file_key(c.path), c.expected);
    }
    EXPECT_NE(zorvan::source_file_key("C:\\Src\\a.cpp"), zorvan::source_file_key("C:\\src\\a.cpp"));
    EXPECT_EQ(zorvan::source_file_key(":\\src\\lib\\core\\logger.cpp", 0xC60BF9F2u),
              zorvan::source_file_key("C:\\src\\lib\\core\\logger.cpp"));
    static_assert(zorvan::source_file_key("a") == 0xE40C292Cu, "usable at compile time");
}

TEST(SourceFileRegistry, RowsAreSortedUniqueAndHashTheirPaths) {
    const auto rows = zorvan::source_file_registry_rows();
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(rows[i].key, zorvan::source_file_key(rows[i].path));
        EXPECT_EQ(std::string(rows[i].path).find('/'), std::string::npos);
        if (i > 0) {
            EXPECT_LT(rows[i - 1].key, rows[i].key);
        }
    }
    const auto& map = zorvan::source_file_registry();
    ASSERT_EQ(map.size(), rows.size());
    for (const auto& row : rows) {
        const auto found = map.find(row.key);
        ASSERT_NE(found, map.end());
        EXPECT_EQ(found->second, row.path);
    }
}

TEST(SourceFileRegistry, ListsEveryImplementationFileOfTheTreeAndTheLoggingHeaders) {
    std::set<std::string> expected;
    for (const char* root : {"src", "tests", "bench", "tools"}) {
        QDirIterator it(QStringLiteral(ZV_SOURCE_DIR "/%1").arg(QLatin1String(root)), {"*.cpp"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QLatin1String("/node_modules/"))) {
                expected.insert(with_backslashes(path.toStdString()));
            }
        }
    }
    expected.insert(with_backslashes(ZV_SOURCE_DIR "/src/lib/core/logger.h"));
    expected.insert(with_backslashes(ZV_SOURCE_DIR "/src/lib/core/logging.h"));

    std::set<std::string> listed;
    for (const auto& row : zorvan::source_file_registry_rows()) {
        listed.insert(row.path);
    }
    EXPECT_EQ(listed, expected);

    // The key a log statement here carries is the key of this file's row: the compiler's
    // name of the file and the registry's path agree.
    const auto& map = zorvan::source_file_registry();
    const auto own = map.find(ZV_LOG_FILE_KEY);
    ASSERT_NE(own, map.end());
    EXPECT_EQ(own->second, with_backslashes(__FILE__));
    // A header outside the registry's headers has no row.
    EXPECT_EQ(map.count(zorvan::source_file_key(ZV_SOURCE_DIR "/src/lib/core/source_file_key.h")), 0u);
}

TEST(Logging, CallsWithoutAConfiguredLoggerAreDroppedSilently) {
    EXPECT_THROW(zorvan::Logger::instance(), std::runtime_error);
    try {
        zorvan::Logger::instance();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Logger not configured");
    }
    EXPECT_FALSE(zorvan::log_debug_enabled());

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    zorvan::log(zorvan::LogLevel::Error, 1, 2, "plain");
    ZV_LOG_ERROR("error {}", 1);
    ZV_LOG_WARNING("warning {}", QStringLiteral("text"));
    ZV_LOG_INFO("Starting Application");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    g_formatted = 0;
    ZV_LOG_DEBUG("never {}", Counted{});
    EXPECT_EQ(g_formatted, 0);
    ZV_LOG_INFO("always {}", Counted{});
    EXPECT_EQ(g_formatted, 1);
}

TEST(Logging, QtTextsFormatAsUtf8) {
    EXPECT_EQ(fmt::format("{} {}", QStringLiteral("Zürich €"), QStringView(u"ß")), "Z\xC3\xBCrich \xE2\x82\xAC \xC3\x9F");
}

TEST(Logging, LogTextKeepsOnlySchemeHostAndPort) {
    struct Case {
        std::string name;
        QString url;
        QString text;
        QString text_with_path;
    };
    const std::vector<Case> cases = {
        {"user info, query and fragment dropped, host lowered",
         "https://User:Pass@Example.COM:8443/Dir/Sub%20Dir?token=1#frag", "https://example.com:8443",
         "https://example.com:8443/Dir/Sub Dir"},
        {"no port", "https://example.com/a", "https://example.com", "https://example.com/a"},
        {"port zero left out", "https://example.com:0/x", "https://example.com", "https://example.com/x"},
        {"scheme lowered", "HTTPS://EXAMPLE.com/", "https://example.com", "https://example.com/"},
        {"ip literal with default port kept", "http://[::1]:80/a", "http://[::1]:80", "http://[::1]:80/a"},
        {"empty", "", "<invalid>", "<invalid>"},
        {"invalid host", "http://a b.com", "<invalid>", "<invalid>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url(c.url);
        EXPECT_EQ(zorvan::log_text(url), c.text);
        EXPECT_EQ(zorvan::log_text_with_path(url), c.text_with_path);
    }
}

TEST(Logging, LogFingerprintTrimsAndClampsLength) {
    struct Case {
        std::string name;
        QString value;
        int length;
        QString expected;
    };
    const QString abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const QString empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::vector<Case> cases = {
        {"abc at 12", "abc", 12, "ba7816bf8f01"},
        {"blanks around", "  abc\t\n", 12, "ba7816bf8f01"},
        {"unicode white space around", QString(QChar(0x2003)) + "abc" + QChar(0x00A0), 12, "ba7816bf8f01"},
        {"empty", "", 12, "e3b0c44298fc"},
        {"blanks only", "   ", 12, "e3b0c44298fc"},
        {"length zero gives four", "abc", 0, "ba78"},
        {"negative length gives four", "abc", -5, "ba78"},
        {"length three gives four", "abc", 3, "ba78"},
        {"length 64", "abc", 64, abc},
        {"length 100 gives all", "abc", 100, abc},
        {"empty at full length", "", 64, empty},
        // SHA-256 of the UTF-8 bytes of "é" (c3 a9), from Python's hashlib.
        {"utf-8 encoded", QString::fromUtf8("\xC3\xA9"), 16, "4a99557e4033c353"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorvan::log_fingerprint(c.value, c.length), c.expected);
    }
}

TEST(Logging, ShortLogIdIsEightFreshHexDigits) {
    const QRegularExpression hex8("^[0-9a-f]{8}$");
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = zorvan::short_log_id();
        EXPECT_TRUE(hex8.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50);
}
