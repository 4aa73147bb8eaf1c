#pragma once

// Keyed one-way tokens that let the service match names and answer searches without learning them:
// a name lookup token per entry and one search token per normalised search term. Pure functions;
// the compiled patterns are shared read-only. HKDF and HMAC failures propagate.

#include "desktop_client/vault/vault_client_records.h"
#include "desktop_client/vault/vault_crypto_bytes.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace zorvan::desktop::vault {

// A term is kind + U+0000 + value; the list is ordered and holds no duplicate.
using VaultSearchTerms = QStringList;

QString normalize_vault_search_text(const QString& text);
VaultSearchTerms vault_name_search_terms(const QString& name, const QString& extension);
VaultSearchTerms vault_query_search_terms(const QString& query);

QString make_name_lookup_token(const Bytes32& directory_key, const QString& vault_id, const QString& parent_object_id,
                               const QString& object_kind, const QString& name);
QJsonObject make_search_index(const Bytes32& directory_key, const QString& scope_object_id, const QString& name,
                              const QString& extension);
// The request of an "and" search over the query's tokens, one page of 100.
VaultSearchQuery make_search_query(const Bytes32& directory_key, const QString& scope_object_id, const QString& query);

} // namespace zorvan::desktop::vault
