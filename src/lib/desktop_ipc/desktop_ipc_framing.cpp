#include "desktop_ipc/desktop_ipc_framing.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace zorvan::desktop::ipc {
namespace {

constexpr qsizetype kFrameHeaderBytes = 4;

std::uint32_t read_be32(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

}  // namespace

QByteArray compact_json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray encode_frame(const QByteArray& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    QByteArray frame;
    frame.reserve(payload.size() + kFrameHeaderBytes);
    frame.append(char((size >> 24) & 0xff));
    frame.append(char((size >> 16) & 0xff));
    frame.append(char((size >> 8) & 0xff));
    frame.append(char(size & 0xff));
    frame.append(payload);
    return frame;
}

QByteArray encode_json_frame(const QJsonObject& object) {
    return encode_frame(compact_json(object));
}

IpcFrameRead take_frame(QByteArray& buffer, std::uint32_t max_payload_bytes) {
    IpcFrameRead read;
    if (buffer.size() < kFrameHeaderBytes) {
        return read;
    }
    const std::uint32_t length = read_be32(buffer);
    if (length > max_payload_bytes) {
        // The stream cannot be resynchronised after a bad length, so nothing of it is kept.
        buffer.clear();
        read.status = IpcFrameStatus::error;
        read.error = QStringLiteral("IPC frame payload is too large");
        return read;
    }
    if (static_cast<quint64>(buffer.size()) < quint64(length) + kFrameHeaderBytes) {
        return read;
    }
    read.status = IpcFrameStatus::frame;
    read.payload = buffer.mid(kFrameHeaderBytes, qsizetype(length));
    buffer.remove(0, qsizetype(length) + kFrameHeaderBytes);
    return read;
}

IpcJsonFrameRead take_json_frame(QByteArray& buffer) {
    IpcJsonFrameRead read;
    IpcFrameRead frame = take_frame(buffer, kMaxPlainFramePayloadBytes);
    read.status = frame.status;
    if (frame.status != IpcFrameStatus::frame) {
        read.error = frame.error;
        return read;
    }
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(frame.payload, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        read.status = IpcFrameStatus::error;
        read.error = QStringLiteral("IPC frame payload is not a JSON object");
        return read;
    }
    read.object = document.object();
    return read;
}

}  // namespace zorvan::desktop::ipc
