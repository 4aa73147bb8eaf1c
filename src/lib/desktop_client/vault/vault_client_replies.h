#pragma once

// The two reply forms of the Vault client, shared by the files that hold its operations: the
// read path's reply (classified from the reply itself) and the write path's (from status and body).

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QNetworkReply>

#include <memory>

namespace zorvan::desktop::vault {

inline bool is_success(std::int32_t status) {
    return status >= 200 && status <= 299;
}

struct DeleteReplyLater {
    void operator()(QNetworkReply* reply) const {
        if (reply != nullptr) reply->deleteLater();
    }
};

struct VaultClient::ReadReply {
    std::unique_ptr<QNetworkReply, DeleteReplyLater> reply;
    VaultReplyWait wait;
    std::int32_t status = 0;
    std::int32_t network_error = 0;

    // Network failure, HTTP failure or an empty object: fills the head and returns false.
    bool succeeded(VaultRequestOutcome& result, const QString& fallback, std::int32_t timeout_ms, QJsonObject* object) {
        result = VaultRequestOutcome{};
        result.http_status = status;
        if (network_error != 0 && status == 0) {
            result.error_message = network_failure_message(reply.get(), wait.timed_out, timeout_ms);
            return false;
        }
        *object = json_object_from_reply(wait.body);
        if (!is_success(status) || object->isEmpty()) {
            fill_vault_failure_from_reply(result, reply.get(), wait, fallback);
            return false;
        }
        result.ok = true;
        return true;
    }
};

struct VaultClient::ExecuteReply {
    QByteArray body;
    std::int32_t status = 0;
    std::int32_t network_error = 0;
    QString message;

    // Network failure, HTTP failure or (when required) an empty object: fills the head.
    bool succeeded(VaultRequestOutcome& result, const QString& fallback, bool object_required, QJsonObject* object) const {
        result = VaultRequestOutcome{};
        result.http_status = status;
        if (network_error != 0 && status == 0) {
            result.error_message = message;
            return false;
        }
        *object = json_object_from_reply(body);
        if (!is_success(status) || (object_required && object->isEmpty())) {
            fill_vault_failure_from_status(result, status, body, message, fallback);
            return false;
        }
        result.ok = true;
        return true;
    }
};

} // namespace zorvan::desktop::vault
