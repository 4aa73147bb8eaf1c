#include "desktop_client/vault/vault_search_tokens.h"

#include "client_side_crypto/crypto_primitives.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

namespace zorvan::desktop::vault {
namespace {

namespace csc = zorvan::client_side_crypto;

constexpr qsizetype kMaxPrefixChars = 12;
constexpr qsizetype kMinPrefixChars = 3;
constexpr qsizetype kRawTermChars = 64;
const QChar kTermSeparator(u'\0');

const QRegularExpression& separator_run() {
    static const QRegularExpression pattern(QStringLiteral("[\\s._\\-()[\\]{}\\\\/]+"));
    return pattern;
}

const QRegularExpression& trailing_separator() {
    static const QRegularExpression pattern(QStringLiteral("[\\s._\\-()[\\]{}\\\\/]+$"));
    return pattern;
}

const QRegularExpression& blank_run() {
    static const QRegularExpression pattern(QStringLiteral("\\s+"));
    return pattern;
}

// The list with a set of its keys beside it, so that a term is added once.
struct TermList {
    VaultSearchTerms terms;
    QSet<QString> seen;

    void add(const QString& kind, const QString& value) {
        const QString trimmed = value.trimmed();
        if (trimmed.isEmpty()) return;
        const QString key = kind + kTermSeparator + trimmed;
        if (seen.contains(key)) return;
        seen.insert(key);
        terms.append(key);
    }
};

QStringList words_of(const QString& normalised) { return normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

QString without_blanks(QString text) {
    text.remove(QLatin1Char(' '));
    return text;
}

Bytes join_nul_separated_utf8(const QStringList& parts) {
    Bytes out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back(0x00);
        const QByteArray bytes = parts[i].toUtf8();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

QString hmac_token(const Bytes32& key, const QStringList& parts) {
    return encode_b64(csc::hmac_sha256(key, join_nul_separated_utf8(parts)));
}

QStringList term_tokens(const Bytes32& search_key, const QString& scope_object_id, const VaultSearchTerms& terms) {
    QStringList tokens;
    for (const QString& term : terms) {
        const qsizetype split = term.indexOf(kTermSeparator);
        if (split <= 0) continue;
        tokens.append(hmac_token(search_key, {QStringLiteral("zorvan-vault-search-token-v1"), QStringLiteral("1"),
                                              QStringLiteral("1"), scope_object_id, term.left(split),
                                              term.mid(split + 1)}));
    }
    return tokens;
}

} // namespace

QString normalize_vault_search_text(const QString& text) {
    QString out = text.normalized(QString::NormalizationForm_KC);
    out.replace(separator_run(), QStringLiteral(" "));
    out.replace(blank_run(), QStringLiteral(" "));
    return out.toLower();
}

VaultSearchTerms vault_name_search_terms(const QString& name, const QString& extension) {
    TermList list;
    const QString normalised = normalize_vault_search_text(name);
    list.add(QStringLiteral("full"), normalised);
    for (const QString& word : words_of(normalised)) {
        list.add(QStringLiteral("tok"), word);
        if (word.size() > 2) {
            for (qsizetype i = kMinPrefixChars; i <= std::min(word.size(), kMaxPrefixChars); ++i) {
                list.add(QStringLiteral("prefix"), word.left(i));
            }
        }
    }
    QString ext = extension.trimmed().toLower();
    if (ext.isEmpty()) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > 0 && dot < name.size() - 1) ext = name.mid(dot + 1).toLower();
    }
    list.add(QStringLiteral("ext"), without_blanks(normalize_vault_search_text(ext)));
    if (list.terms.isEmpty()) list.add(QStringLiteral("raw"), name.left(kRawTermChars));
    return list.terms;
}

VaultSearchTerms vault_query_search_terms(const QString& query) {
    TermList list;
    const QString q = query.trimmed();
    if (q.isEmpty()) return list.terms;
    const QStringList words = words_of(normalize_vault_search_text(q));
    if (words.isEmpty()) {
        list.add(QStringLiteral("raw"), q.left(kRawTermChars));
        return list.terms;
    }
    const bool last_complete = trailing_separator().match(query).hasMatch();
    for (qsizetype i = 0; i + 1 < words.size(); ++i) list.add(QStringLiteral("tok"), words[i]);
    const QString& last = words.last();
    if (last_complete || last.size() < kMinPrefixChars) {
        list.add(QStringLiteral("tok"), last);
    } else {
        list.add(QStringLiteral("prefix"), last.left(std::min(last.size(), kMaxPrefixChars)));
    }
    const qsizetype dot = q.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < q.size() - 1 && !q.contains(QLatin1Char(' '))) {
        list.add(QStringLiteral("ext"), without_blanks(normalize_vault_search_text(q.mid(dot + 1))));
    }
    return list.terms;
}

QString make_name_lookup_token(const Bytes32& directory_key, const QString& vault_id, const QString& parent_object_id,
                               const QString& object_kind, const QString& name) {
    Bytes32 key = csc::vault_name_lookup_key(directory_key);
    WipeOnExit<Bytes32> wipe_key(key);
    return hmac_token(key, {QStringLiteral("zorvan-vault-name-token-v1"), vault_id, parent_object_id, object_kind,
                            normalize_vault_search_text(name)});
}

QJsonObject make_search_index(const Bytes32& directory_key, const QString& scope_object_id, const QString& name,
                              const QString& extension) {
    Bytes32 key = csc::vault_search_key(directory_key);
    WipeOnExit<Bytes32> wipe_key(key);
    return QJsonObject{
        {"index_version", 1},
        {"normalization_version", 1},
        {"scope_object_id", scope_object_id},
        {"tokens_b64",
         QJsonArray::fromStringList(term_tokens(key, scope_object_id, vault_name_search_terms(name, extension)))},
    };
}

VaultSearchQuery make_search_query(const Bytes32& directory_key, const QString& scope_object_id, const QString& query) {
    Bytes32 key = csc::vault_search_key(directory_key);
    WipeOnExit<Bytes32> wipe_key(key);
    VaultSearchQuery out;
    out.operator_name = QStringLiteral("and");
    out.page_size = 100;
    const QString scope = scope_object_id.trimmed();
    if (!scope.isEmpty()) out.scope_object_ids.append(scope);
    out.tokens_b64 = term_tokens(key, scope, vault_query_search_terms(query));
    return out;
}

} // namespace zorvan::desktop::vault
