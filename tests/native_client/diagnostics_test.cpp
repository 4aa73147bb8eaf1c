#include "native_client/diagnostics.h"
#include "service/qt_test_printers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <string>
#include <vector>

using namespace zorvan::native;

namespace {

std::string dump(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

TEST(Diagnostics, SensitiveNamesAreFoundAsSubstringsOfTheLowerCasedName) {
    struct Case {
        QString name;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"password", true},        {"Password", true},       {"new_PASSWORD_hash", true},
        {"session_cookie", true},  {"access_token", true},   {"client_secret", true},
        {"api_key", true},         {"monkey", true},         {"keyboard", true},
        {"challenge_url", true},   {"local_path", true},     {"source_uri", true},
        {"token_fingerprint", true}, {"challenge", false},   {"url", false},
        {"path", false},           {"local", false},         {"source", false},
        {"status", false},         {"", false},              {"challenge-url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(is_sensitive_diagnostic_key(c.name), c.sensitive);
    }
}

TEST(Diagnostics, FingerprintIsSixteenHexDigitsOfSha256) {
    struct Case {
        QString text;
        QString expected;
    };
    // Prefixes of SHA-256 digests computed with Python's hashlib.
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea"},
        {"42", "73475cb40a568e8d"},
        {"true", "b5bea41b6c623f7c"},
        {" abc", "d92b1cb3a32147b8"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(diagnostic_fingerprint(c.text), c.expected);
    }
}

TEST(Diagnostics, SanitizedFieldsHideSecretsAndDropNestedValues) {
    const QString long_text(600, QLatin1Char('x'));
    const QString exact_text(512, QLatin1Char('y'));
    QJsonObject input{
        {"Password", "hunter2"},
        {"refresh_token", 42},
        {"api_key", true},
        {"cookie_jar", QJsonValue::Null},
        {"secret_list", QJsonArray{1, 2}},
        {"secret_object", QJsonObject{{"a", 1}}},
        {"monkey", "banana"},
        {"token_fingerprint", "abc"},
        {"long", long_text},
        {"exact", exact_text},
        {"nested", QJsonObject{{"password", "x"}}},
        {"list", QJsonArray{"a"}},
        {"ok", false},
        {"status", 503},
        {"ratio", 1.5},
        {"nothing", QJsonValue::Null},
    };
    const QJsonObject before = input;
    const QJsonObject out = sanitize_diagnostic_fields(input);
    EXPECT_EQ(input, before);

    const QJsonObject expected{
        // Fingerprints from Python's hashlib over the text forms.
        {"Password_fingerprint", "f52fbd32b2b3b86f"},  // "hunter2"
        {"refresh_token_fingerprint", "73475cb40a568e8d"},  // "42"
        {"api_key_fingerprint", "b5bea41b6c623f7c"},  // "true"
        {"cookie_jar_fingerprint", ""},
        {"secret_list_fingerprint", ""},
        {"secret_object_fingerprint", ""},
        {"monkey_fingerprint", "b493d48364afe44d"},  // "banana"
        {"token_fingerprint_fingerprint", "ba7816bf8f01cfea"},  // "abc"
        {"long", long_text.left(512)},
        {"exact", exact_text},
        {"ok", false},
        {"status", 503},
        {"ratio", 1.5},
        {"nothing", QJsonValue::Null},
    };
    EXPECT_EQ(out, expected) << dump(out);
}

TEST(Diagnostics, EndpointTextKeepsSchemeHostPortAndPath) {
    struct Case {
        std::string name;
        QUrl url;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"credentials, query and fragment removed",
         QUrl("https://user:pa55@api.example.com:8443/api/v1/session?token=abc#frag"),
         "https://api.example.com:8443/api/v1/session"},
        {"no port", QUrl("https://api.example.com/a/b"), "https://api.example.com/a/b"},
        {"encoded path shown decoded", QUrl("https://api.example.com/a%20b"), "https://api.example.com/a b"},
        {"empty", QUrl(), ""},
        {"invalid", QUrl("http://a b.com/x"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagnostic_endpoint_text(c.url), c.expected);
    }
}
