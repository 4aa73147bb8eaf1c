#include "desktop_agent/ipc/snapshot_responses.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <initializer_list>

namespace zorvan::desktop::agent_detail {

namespace {

QJsonObject snapshot_result(bool ok, const QJsonObject& snapshot, std::initializer_list<const char*> sections) {
    QJsonObject result{{"ok", ok}, {"sequence", snapshot.value("sequence")}, {"snapshot", snapshot}};
    for (const char* section : sections) {
        // A missing or malformed section still gives the reader an object to look into.
        result.insert(QLatin1String(section), snapshot.value(QLatin1String(section)).toObject());
    }
    return result;
}

QJsonObject snapshot_response(const QString& request_id, bool ok, const QJsonObject& snapshot,
                              std::initializer_list<const char*> sections) {
    return ipc::make_success_response(request_id, snapshot_result(ok, snapshot, sections));
}

} // namespace

QJsonObject snapshot_response_auth(const QString& request_id, bool ok, const QJsonObject& snapshot) {
    return snapshot_response(request_id, ok, snapshot, {"auth", "session"});
}

QJsonObject snapshot_response_confirmed(const QString& request_id, bool confirmed, const QJsonObject& snapshot) {
    QJsonObject result = snapshot_result(true, snapshot, {"auth", "session"});
    result.insert("confirmed", confirmed);
    return ipc::make_success_response(request_id, result);
}

QJsonObject snapshot_response_relay(const QString& request_id, bool ok, const QJsonObject& snapshot) {
    return snapshot_response(request_id, ok, snapshot, {"relay", "transfer_queue"});
}

QJsonObject snapshot_response_teams(const QString& request_id, bool ok, const QJsonObject& snapshot) {
    return snapshot_response(request_id, ok, snapshot, {"teams", "session"});
}

QJsonObject snapshot_response_updates(const QString& request_id, bool ok, const QJsonObject& snapshot) {
    return snapshot_response(request_id, ok, snapshot, {"updates"});
}

QJsonObject snapshot_response_vault_move_destination(const QString& request_id, bool ok, const QJsonObject& snapshot,
                                                     const QJsonObject& move_destination_browser,
                                                     const QString& error) {
    QJsonObject result = snapshot_result(ok, snapshot, {"vault", "transfer_queue"});
    if (ok) {
        result.insert("move_destination_browser", move_destination_browser);
    } else {
        result.insert("move_destination_error", error);
    }
    return ipc::make_success_response(request_id, result);
}

QJsonObject snapshot_response_vault(const QString& request_id, bool ok, const QJsonObject& snapshot) {
    return snapshot_response(request_id, ok, snapshot, {"vault", "transfer_queue"});
}

} // namespace zorvan::desktop::agent_detail
