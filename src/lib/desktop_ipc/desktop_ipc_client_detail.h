#pragma once

// Helpers shared by the asynchronous client's source files (not part of its interface).

#include "desktop_ipc/desktop_ipc_types.h"

#include <QString>
#include <QUuid>

namespace zorvan::desktop::ipc::client_detail {

inline QString new_request_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

inline RpcResponse failed_response(const QString& id, const QString& message) {
    RpcResponse response;
    response.id = id;
    response.parse_error = message;
    return response;
}

} // namespace zorvan::desktop::ipc::client_detail
