#pragma once

// Text and JSON rules that the state store shares with the rows it keeps and with the endpoint
// resolver: normalised codes and identifiers, resume keys, lenient JSON reads of stored columns,
// and the scrubbing of secrets (share-link keys, secure-store references) out of stored text.
// Pure functions; any thread.

#include "desktop_client/relay/relay_types.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <optional>

namespace zorvan::desktop {

QString normalize_vertical_code(const QString& text);
QJsonObject parse_json_object(const QString& text);
std::int64_t json_int64(const QJsonValue& value, std::int64_t fallback);

// The thirteen secure-store reference prefixes that the store may queue for deletion, in order.
const QStringList& transfer_secret_ref_prefixes();
bool is_transfer_secret_ref(const QString& text);

// Share-link key removal (the `k` item of a share link's fragment).
bool contains_share_link_key(const QString& text);
QString url_without_fragment_key(const QUrl& url);
std::optional<QString> share_url_without_key(const QString& text);
bool strip_share_link_key(QJsonValue& value);
std::optional<QString> scrub_relay_payload(const QString& payload);

// Account identifiers and relay resume keys.
QString normalize_account_identifier(const QString& identifier);
QString account_identifier_hash(const QString& identifier);
QString relay_resume_key(relay::RelayTransferDirection direction, const QString& transfer_id);
QString normalize_relay_workspace_id(const QString& workspace_id);
relay::RelayTransferDirection relay_direction_from_text(const QString& text);

} // namespace zorvan::desktop
