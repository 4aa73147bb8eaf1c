#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace zorvan::desktop::ipc {

inline constexpr int kIpcProtocolVersion = 1;
inline constexpr qsizetype kMaxRequestFieldLength = 256;
inline constexpr char kRequestCompletedEvent[] = "agent.requestCompleted";

struct RpcResponse {
    bool valid = false;
    bool ok = false;
    bool accepted = false;
    QString id;
    QJsonObject result;
    QString error_code;
    QString error_message;
    bool retryable = false;
    QString parse_error;
};

struct RpcEvent {
    bool valid = false;
    QString event;
    qint64 sequence = 0;
    QJsonObject payload;
    QString parse_error;
};

QJsonObject make_request(const QString& id, const QString& method, const QJsonObject& params);
QJsonObject make_success_response(const QString& id, const QJsonObject& result);
QJsonObject make_accepted_response(const QString& id);
QJsonObject make_error_response(const QString& id, const QString& code, const QString& message, bool retryable);
QJsonObject make_event(const QString& name, qint64 sequence, const QJsonObject& payload);
QJsonObject make_request_completed_event(const QJsonObject& response, qint64 sequence);

bool validate_request(const QJsonObject& request, QString* error = nullptr);
QString request_id(const QJsonObject& request);
QString request_method(const QJsonObject& request);
QJsonObject request_params(const QJsonObject& request);
bool is_event_message(const QJsonObject& message);
bool is_request_completed_event(const QJsonObject& message);
RpcResponse parse_response(const QJsonObject& message);
RpcEvent parse_event(const QJsonObject& message);
RpcResponse parse_request_completed_event(const QJsonObject& message);

// Field readers shared with the proof's canonical texts: no value is refused.
int read_protocol(const QJsonValue& value);
QString read_text(const QJsonValue& value);
bool read_bool(const QJsonValue& value);
// General conversion: a JSON number, or a string holding a decimal integer; 0 otherwise.
qint64 read_int64_lenient(const QJsonValue& value);

}  // namespace zorvan::desktop::ipc

Q_DECLARE_METATYPE(zorvan::desktop::ipc::RpcResponse)
Q_DECLARE_METATYPE(zorvan::desktop::ipc::RpcEvent)
