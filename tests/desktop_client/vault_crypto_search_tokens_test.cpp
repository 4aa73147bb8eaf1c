#include "vault_crypto_test_support.h"

#include "desktop_client/vault/vault_search_tokens.h"

#include <vector>

namespace zorvan::desktop::vault::test {
namespace {

Bytes32 directory_key() { return unhex32(vectors()["directory_key"]); }
QString scope() { return vectors()["search_scope"].toString(); }

QStringList terms_of(const QJsonArray& pairs) {
    QStringList out;
    for (const QJsonValue& pair : pairs) {
        out.append(pair.toArray()[0].toString() + QChar(u'\0') + pair.toArray()[1].toString());
    }
    return out;
}

QStringList strings_of(const QJsonArray& array) {
    QStringList out;
    for (const QJsonValue& value : array) out.append(value.toString());
    return out;
}

TEST(VaultSearchTokens, NameTermsAndIndexTokensMatchTheIndependentComputation) {
    const QJsonArray indexes = vectors()["search_indexes"].toArray();
    ASSERT_EQ(indexes.size(), 4);
    for (const QJsonValue& value : indexes) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        EXPECT_EQ(vault_name_search_terms(c["name"].toString(), c["extension"].toString()), terms_of(c["terms"].toArray()));
        const QJsonObject index = make_search_index(directory_key(), scope(), c["name"].toString(), c["extension"].toString());
        EXPECT_EQ(index["index_version"].toInt(), 1);
        EXPECT_EQ(index["normalization_version"].toInt(), 1);
        EXPECT_EQ(index["scope_object_id"].toString(), scope());
        EXPECT_EQ(strings_of(index["tokens_b64"].toArray()), strings_of(c["tokens_b64"].toArray()));
    }
    // The example of the format: spelled out here as well, not only in the generator.
    const QChar nul(u'\0');
    EXPECT_EQ(vault_name_search_terms(QStringLiteral("My_File (2).TXT"), QString()),
              (QStringList{"full" + QString(nul) + "my file 2 txt", "tok" + QString(nul) + "my",
                           "tok" + QString(nul) + "file", "prefix" + QString(nul) + "fil",
                           "prefix" + QString(nul) + "file", "tok" + QString(nul) + "2", "tok" + QString(nul) + "txt",
                           "prefix" + QString(nul) + "txt", "ext" + QString(nul) + "txt"}));
}

TEST(VaultSearchTokens, QueryTermsAndTokensMatchTheIndependentComputation) {
    for (const QJsonValue& value : vectors()["search_queries"].toArray()) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["query"].toString().toStdString());
        EXPECT_EQ(vault_query_search_terms(c["query"].toString()), terms_of(c["terms"].toArray()));
        const VaultSearchQuery query = make_search_query(directory_key(), QStringLiteral(" ") + scope() + QStringLiteral(" "),
                                                         c["query"].toString());
        EXPECT_EQ(query.tokens_b64, strings_of(c["tokens_b64"].toArray()));
        EXPECT_EQ(query.scope_object_ids, QStringList{scope()});
        EXPECT_EQ(query.operator_name, QStringLiteral("and"));
        EXPECT_EQ(query.page_size, 100);
        EXPECT_EQ(query.index_version, 1);
        EXPECT_EQ(query.normalization_version, 1);
        EXPECT_TRUE(query.cursor.isEmpty());
    }
    EXPECT_TRUE(make_search_query(directory_key(), QStringLiteral("  "), QStringLiteral("x")).scope_object_ids.isEmpty());
}

TEST(VaultSearchTokens, TermEdgeCases) {
    const QChar nul(u'\0');
    const auto term = [nul](const char* kind, const QString& value) { return QString::fromLatin1(kind) + nul + value; };
    struct Case {
        const char* name;
        QStringList got;
        QStringList want;
    };
    QStringList long_word = {term("full", "abcdefghijklmn"), term("tok", "abcdefghijklmn")};
    for (int i = 3; i <= 12; ++i) long_word.append(term("prefix", QStringLiteral("abcdefghijklmn").left(i)));
    const std::vector<Case> cases = {
        {"word longer than 12", vault_name_search_terms(QStringLiteral("abcdefghijklmn"), QString()), long_word},
        {"two-character word", vault_name_search_terms(QStringLiteral("ab"), QString()), {term("full", "ab"), term("tok", "ab")}},
        {"repeated word once", vault_name_search_terms(QStringLiteral("a b a"), QString()),
         {term("full", "a b a"), term("tok", "a"), term("tok", "b")}},
        {"three dots", vault_name_search_terms(QStringLiteral("..."), QString()), {term("raw", "...")}},
        {"query notes.md", vault_query_search_terms(QStringLiteral("notes.md")),
         {term("tok", "notes"), term("tok", "md"), term("ext", "md")}},
        {"query my notes.md", vault_query_search_terms(QStringLiteral("my notes.md")),
         {term("tok", "my"), term("tok", "notes"), term("tok", "md")}},
        {"query report", vault_query_search_terms(QStringLiteral("report")), {term("prefix", "report")}},
        {"query report and a blank", vault_query_search_terms(QStringLiteral("report ")), {term("tok", "report")}},
        {"query re", vault_query_search_terms(QStringLiteral("re")), {term("tok", "re")}},
        {"long query word cut to 12", vault_query_search_terms(QStringLiteral("abcdefghijklmn")),
         {term("prefix", "abcdefghijkl")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(normalize_vault_search_text(QStringLiteral(" A__b--(c) ")), QStringLiteral(" a b c "));
}

TEST(VaultSearchTokens, NameLookupTokensMatchAndSeparateFoldersVaultsAndKinds) {
    const QString vault = vectors()["vault_id"].toString();
    const QJsonArray cases = vectors()["name_tokens"].toArray();
    ASSERT_EQ(cases.size(), 4);
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c["name"].toString().toStdString());
        EXPECT_EQ(make_name_lookup_token(directory_key(), vault, c["parent"].toString(), c["kind"].toString(),
                                         c["name"].toString()),
                  c["token_b64"].toString());
    }
    const QString report_final = cases[0].toObject()["token_b64"].toString();
    EXPECT_EQ(report_final, cases[1].toObject()["token_b64"].toString());
    EXPECT_NE(report_final, cases[2].toObject()["token_b64"].toString());
    EXPECT_NE(report_final, cases[3].toObject()["token_b64"].toString());
    EXPECT_NE(report_final, make_name_lookup_token(directory_key(), QStringLiteral("other-vault"),
                                                   cases[0].toObject()["parent"].toString(), QStringLiteral("file"),
                                                   QStringLiteral("Report-Final")));
    EXPECT_EQ(report_final.size(), 44);
}

} // namespace
} // namespace zorvan::desktop::vault::test
