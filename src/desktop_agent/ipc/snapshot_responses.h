#pragma once

// Replies of the feature services that answer with the agent snapshot: the operation's outcome,
// the snapshot's sequence, the whole snapshot and copies of the sections of the method's domain.
// The response's own `ok` is always true; the outcome travels as `result.ok`. Pure functions.

#include <QJsonObject>
#include <QString>

namespace zorvan::desktop::agent_detail {

// `auth` and `session`.
QJsonObject snapshot_response_auth(const QString& request_id, bool ok, const QJsonObject& snapshot);
// The auth reply with `ok` true and `confirmed` beside it.
QJsonObject snapshot_response_confirmed(const QString& request_id, bool confirmed, const QJsonObject& snapshot);
// `relay` and `transfer_queue`.
QJsonObject snapshot_response_relay(const QString& request_id, bool ok, const QJsonObject& snapshot);
// `teams` and `session`.
QJsonObject snapshot_response_teams(const QString& request_id, bool ok, const QJsonObject& snapshot);
// `updates` only.
QJsonObject snapshot_response_updates(const QString& request_id, bool ok, const QJsonObject& snapshot);
// `vault` and `transfer_queue`, with `move_destination_browser` when ok, else `move_destination_error`.
QJsonObject snapshot_response_vault_move_destination(const QString& request_id, bool ok, const QJsonObject& snapshot,
                                                     const QJsonObject& move_destination_browser, const QString& error);
// `vault` and `transfer_queue`.
QJsonObject snapshot_response_vault(const QString& request_id, bool ok, const QJsonObject& snapshot);

} // namespace zorvan::desktop::agent_detail
