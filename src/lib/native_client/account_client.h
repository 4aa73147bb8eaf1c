#pragma once

// One account command (an operation name and a JSON object of parameters) as one request to
// the service's account API, and its uniform result. Blocks the caller until the lane answers;
// the config is used by one call at a time and its cookie is updated in place on rotation.

#include "native_client/serialized_http_client.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace zorvan::native {

struct NativeAccountResult {
    bool ok = false;
    int http_status = 0;
    QString error_code;
    QString message;
    QJsonObject body;
};

struct NativeAccountOperation {
    const char* operation;
    const char* path;
    bool read;
    bool form;
};

inline constexpr std::int64_t kAccountReplyLimitBytes = 2 * 1024 * 1024;
inline constexpr int kAccountCommandTimeoutMs = 15000;

// Exact, case-sensitive lookup in the fixed operation table.
std::optional<NativeAccountOperation> find_account_operation(const QString& operation);
// https anywhere; http only to "localhost" or a loopback address; no user info.
bool is_allowed_account_base_url(const QUrl& url);

NativeAccountResult execute_account_command(NativeClientHttpConfig& config, const QString& operation,
                                            const QJsonObject& parameters);
NativeAccountResult send_account_request(NativeClientHttpConfig& config, const QString& operation,
                                         const QJsonObject& parameters, int timeout_ms);

} // namespace zorvan::native
