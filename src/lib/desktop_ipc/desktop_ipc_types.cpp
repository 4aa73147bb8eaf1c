#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace zorvan::desktop::ipc {
namespace {

const QString kProtocolKey = QStringLiteral("protocol");

// Shared checks of `id` and `method`: a string, at most 256 code units before
// trimming, not blank.
bool check_request_text(const QJsonValue& value, const QString& missing, const QString& too_long, QString* error) {
    if (!value.isString()) {
        if (error) *error = missing;
        return false;
    }
    const QString text = value.toString();
    if (text.size() > kMaxRequestFieldLength) {
        if (error) *error = too_long;
        return false;
    }
    if (text.trimmed().isEmpty()) {
        if (error) *error = missing;
        return false;
    }
    return true;
}

}  // namespace

int read_protocol(const QJsonValue& value) {
    if (!value.isDouble()) {
        return 0;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(number);
}

QString read_text(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

bool read_bool(const QJsonValue& value) {
    return value.isBool() && value.toBool();
}

qint64 read_int64_lenient(const QJsonValue& value) {
    if (value.isDouble()) {
        return value.toVariant().toLongLong();
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}

QJsonObject make_request(const QString& id, const QString& method, const QJsonObject& params) {
    return QJsonObject{{kProtocolKey, kIpcProtocolVersion}, {"id", id}, {"method", method}, {"params", params}};
}

QJsonObject make_success_response(const QString& id, const QJsonObject& result) {
    return QJsonObject{{kProtocolKey, kIpcProtocolVersion}, {"id", id}, {"ok", true}, {"result", result}};
}

QJsonObject make_accepted_response(const QString& id) {
    QJsonObject response = make_success_response(id, QJsonObject{{"accepted", true}});
    response.insert("accepted", true);
    return response;
}

QJsonObject make_error_response(const QString& id, const QString& code, const QString& message, bool retryable) {
    return QJsonObject{{kProtocolKey, kIpcProtocolVersion},
                       {"id", id},
                       {"ok", false},
                       {"error", QJsonObject{{"code", code}, {"message", message}, {"retryable", retryable}}}};
}

QJsonObject make_event(const QString& name, qint64 sequence, const QJsonObject& payload) {
    return QJsonObject{
        {kProtocolKey, kIpcProtocolVersion}, {"event", name}, {"sequence", sequence}, {"payload", payload}};
}

QJsonObject make_request_completed_event(const QJsonObject& response, qint64 sequence) {
    return make_event(QString::fromLatin1(kRequestCompletedEvent), sequence, QJsonObject{{"response", response}});
}

bool validate_request(const QJsonObject& request, QString* error) {
    if (read_protocol(request.value(kProtocolKey)) != kIpcProtocolVersion) {
        if (error) *error = QStringLiteral("Unsupported IPC protocol version");
        return false;
    }
    if (!check_request_text(request.value("id"), QStringLiteral("IPC request id is missing"),
                            QStringLiteral("IPC request id is too long"), error)) {
        return false;
    }
    if (!check_request_text(request.value("method"), QStringLiteral("IPC request method is missing"),
                            QStringLiteral("IPC request method is too long"), error)) {
        return false;
    }
    if (request.contains("params") && !request.value("params").isObject()) {
        if (error) *error = QStringLiteral("IPC request params must be an object");
        return false;
    }
    return true;
}

QString request_id(const QJsonObject& request) {
    return read_text(request.value("id"));
}

QString request_method(const QJsonObject& request) {
    return read_text(request.value("method"));
}

QJsonObject request_params(const QJsonObject& request) {
    return request.value("params").toObject();
}

bool is_event_message(const QJsonObject& message) {
    return message.value("event").isString();
}

bool is_request_completed_event(const QJsonObject& message) {
    const QJsonValue event = message.value("event");
    return event.isString() && event.toString() == QLatin1String(kRequestCompletedEvent);
}

RpcResponse parse_response(const QJsonObject& message) {
    RpcResponse response;
    response.id = read_text(message.value("id"));
    if (read_protocol(message.value(kProtocolKey)) != kIpcProtocolVersion) {
        response.parse_error = QStringLiteral("Unsupported IPC protocol version in response");
        return response;
    }
    if (!message.value("id").isString() || response.id.trimmed().isEmpty()) {
        response.parse_error = QStringLiteral("IPC response id is missing");
        return response;
    }
    if (!message.value("ok").isBool()) {
        response.parse_error = QStringLiteral("IPC response ok flag is missing");
        return response;
    }
    response.valid = true;
    response.ok = message.value("ok").toBool();
    if (response.ok) {
        response.accepted = read_bool(message.value("accepted"));
        response.result = message.value("result").toObject();
        return response;
    }
    const QJsonObject error = message.value("error").toObject();
    const QJsonValue code = error.value("code");
    const QJsonValue text = error.value("message");
    response.error_code = code.isString() ? code.toString() : QStringLiteral("unknown_error");
    response.error_message = text.isString() ? text.toString() : QStringLiteral("Request failed");
    response.retryable = read_bool(error.value("retryable"));
    return response;
}

RpcEvent parse_event(const QJsonObject& message) {
    RpcEvent event;
    event.event = read_text(message.value("event"));
    if (read_protocol(message.value(kProtocolKey)) != kIpcProtocolVersion) {
        event.parse_error = QStringLiteral("Unsupported IPC protocol version in event");
        return event;
    }
    if (!message.value("event").isString() || event.event.trimmed().isEmpty()) {
        event.parse_error = QStringLiteral("IPC event name is missing");
        return event;
    }
    const QJsonValue sequence = message.value("sequence");
    if (!sequence.isDouble()) {
        event.parse_error = QStringLiteral("IPC event sequence is missing");
        return event;
    }
    event.sequence = sequence.toVariant().toLongLong();
    if (event.sequence <= 0) {
        event.parse_error = QStringLiteral("IPC event sequence must be positive");
        return event;
    }
    if (message.contains("payload")) {
        const QJsonValue payload = message.value("payload");
        if (!payload.isObject()) {
            event.parse_error = QStringLiteral("IPC event payload must be an object");
            return event;
        }
        event.payload = payload.toObject();
    }
    event.valid = true;
    return event;
}

RpcResponse parse_request_completed_event(const QJsonObject& message) {
    const RpcEvent event = parse_event(message);
    RpcResponse response;
    if (!event.valid) {
        response.parse_error = event.parse_error;
        return response;
    }
    if (event.event != QLatin1String(kRequestCompletedEvent)) {
        response.parse_error = QStringLiteral("IPC event is not a request completion");
        return response;
    }
    const QJsonValue inner = event.payload.value("response");
    if (!inner.isObject()) {
        response.parse_error = QStringLiteral("IPC request completion response is missing");
        return response;
    }
    return parse_response(inner.toObject());
}

}  // namespace zorvan::desktop::ipc
