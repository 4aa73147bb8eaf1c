#include "desktop_client/relay/relay_file_names.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvan::desktop::relay {
namespace {

const QString kPairEmoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one surrogate pair, four UTF-8 bytes

TEST(RelayFileNames, ValidationTable) {
    const QString decomposed = QStringLiteral("e") + QChar(0x0301) + QStringLiteral(".txt");
    const QString composed = QString(QChar(0x00E9)) + QStringLiteral(".txt");
    struct Case {
        const char* name;
        QString input;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"plain", "report.pdf", QString("report.pdf")},
        {"decomposed comes back composed", decomposed, composed},
        {"empty", "", std::nullopt},
        {"leading space", " a", std::nullopt},
        {"leading no-break space", QChar(0x00A0) + QString("a"), std::nullopt},
        {"trailing no-break space", QString("a") + QChar(0x00A0), std::nullopt},
        {"dot", ".", std::nullopt},
        {"dot dot", "..", std::nullopt},
        {"trailing dot", "name.", std::nullopt},
        {"hidden name", ".profile", QString(".profile")},
        {"colon", "a:b", std::nullopt},
        {"backslash", "a\\b", std::nullopt},
        {"slash", "a/b", std::nullopt},
        {"question mark", "a?", std::nullopt},
        {"control", QString("a") + QChar(0x1f), std::nullopt},
        {"delete", QString("a") + QChar(0x7f), std::nullopt},
        {"255 bytes", QString(255, 'a'), QString(255, 'a')},
        {"256 bytes", QString(256, 'a'), std::nullopt},
        {"85 three-byte characters", QString(85, QChar(0x20AC)), QString(85, QChar(0x20AC))},
        {"86 three-byte characters", QString(86, QChar(0x20AC)), std::nullopt},
        {"device name", "nul", std::nullopt},
        {"device name with extension", "COM1.log", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_relay_file_name(c.input), c.expected);
    }
}

TEST(RelayFileNames, DeviceNameTable) {
    struct Case {
        QString name;
        bool reserved;
    };
    const std::vector<Case> cases = {
        {"nul", true},  {"Nul.txt", true},  {"aux .tar.gz", true}, {QString("com") + QChar(0x00B9) + ".log", true},
        {"CONOUT$", true}, {"conin$", true}, {QString("LPT") + QChar(0x00B3), true}, {"nul_", false},
        {"COM0", false}, {"LPT10", false}, {".nul", false}, {"CONSOLE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(is_reserved_windows_device_name(c.name), c.reserved);
    }
}

TEST(RelayFileNames, SanitiserTable) {
    struct Case {
        const char* name;
        QString input;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"forbidden characters", "a:b*c", "a_b_c"},
        {"device name", "CON.txt", "_CON.txt"},
        {"three dots", "...", "file"},
        {"only spaces", "   ", "file"},
        {"trailing dot", "name.", "name"},
        {"trailing space and dot", "name . ", "name"},
        {"control character", QString("a") + QChar(0x01) + "b", "a_b"},
        {"long name cut", QString(300, 'a'), QString(255, 'a')},
        {"pair never split", QString(254, 'a') + kPairEmoji, QString(254, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_relay_file_name(c.input), c.expected);
    }
}

TEST(RelayFileNames, EntryNameCheck) {
    struct Case {
        const char* name;
        QString input;
        bool acceptable;
    };
    const std::vector<Case> cases = {
        {"backslash", "a\\b", true},
        {"device name", "CON", true},
        {"trailing dot", "a.", true},
        {"colon", "a:b", true},
        {"pair", "a" + kPairEmoji, true},
        {"slash", "a/b", false},
        {"nul", QString("a") + QChar(0), false},
        {"empty", "", false},
        {"dot dot", "..", false},
        {"lone low surrogate", QString("a") + QChar(0xDC00), false},
        {"lone high surrogate", QString("a") + QChar(0xD800), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_acceptable_relay_entry_name(c.input), c.acceptable);
    }
}

TEST(RelayFileNames, TruncationAndCollisionNames) {
    EXPECT_EQ(truncate_to_utf8_bytes("abc", 0), "");
    EXPECT_EQ(truncate_to_utf8_bytes("abc", -1), "");
    EXPECT_EQ(truncate_to_utf8_bytes("ab" + kPairEmoji, 5), "ab");
    EXPECT_EQ(truncate_to_utf8_bytes("ab" + kPairEmoji, 6), "ab" + kPairEmoji);
    struct Case {
        const char* name;
        QString input;
        int number;
        QString expected;
    };
    const QString stem255(255, 's');
    const QString ext260(260, 'e');
    const std::vector<Case> cases = {
        {"extension", "report.pdf", 2, "report (2).pdf"},
        {"last dot", "archive.tar.gz", 3, "archive.tar (3).gz"},
        {"no extension", "README", 2, "README (2)"},
        {"leading dot", ".profile", 2, " (2).profile"},
        {"255-byte stem keeps the marker", stem255, 2, QString(251, 's') + " (2)"},
        {"260-byte extension", "a." + ext260, 2, "a (2)." + QString(249, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString result = relay_collision_file_name(c.input, c.number);
        EXPECT_EQ(result, c.expected);
        EXPECT_LE(result.toUtf8().size(), 255);
    }
}

} // namespace
} // namespace zorvan::desktop::relay
