#include "desktop_agent/desktop_agent_ipc_snapshot_responses.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <QStringList>

namespace zorvan::desktop::agent_detail {
namespace {

QJsonObject snapshot_response(const QString& request_id, bool ok, const QJsonObject& snapshot,
                              const QStringList& sections)
{
    QJsonObject result{{QStringLiteral("ok"), ok},
                       {QStringLiteral("sequence"), snapshot.value(QStringLiteral("sequence"))},
                       {QStringLiteral("snapshot"), snapshot}};
    for (const QString& section : sections) {
        // A missing or malformed section is still present, as an empty object.
        result.insert(section, snapshot.value(section).toObject());
    }
    return ipc::make_success_response(request_id, result);
}

} // namespace

QJsonObject snapshot_response_updates(const QString& request_id, bool ok, const QJsonObject& snapshot)
{
    return snapshot_response(request_id, ok, snapshot, {QStringLiteral("updates")});
}

} // namespace zorvan::desktop::agent_detail
