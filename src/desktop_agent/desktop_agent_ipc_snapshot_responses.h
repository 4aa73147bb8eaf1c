#pragma once

// Replies that carry an operation's outcome with the snapshot published for it and, at the top level,
// copies of the snapshot sections of the method's domain.

#include <QJsonObject>
#include <QString>

namespace zorvan::desktop::agent_detail {

// `updates` beside the whole snapshot; `result.ok` is the outcome, the response itself always succeeds.
QJsonObject snapshot_response_updates(const QString& request_id, bool ok, const QJsonObject& snapshot);

} // namespace zorvan::desktop::agent_detail
