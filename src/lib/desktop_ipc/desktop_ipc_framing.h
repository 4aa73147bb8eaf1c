#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zorvan::desktop::ipc {

inline constexpr std::uint32_t kMaxPlainFramePayloadBytes = 16u * 1024u * 1024u;
// A sealed frame adds a 16-byte header and a 16-byte tag to its plaintext.
inline constexpr std::uint32_t kMaxSealedFramePayloadBytes = kMaxPlainFramePayloadBytes + 32u;

enum class IpcFrameStatus : int { frame = 0, incomplete = 1, error = 2 };

struct IpcFrameRead {
    IpcFrameStatus status = IpcFrameStatus::incomplete;
    QByteArray payload;
    QString error;
};

struct IpcJsonFrameRead {
    IpcFrameStatus status = IpcFrameStatus::incomplete;
    QJsonObject object;
    QString error;
};

// Compact JSON as both ends serialise it: keys in ascending order, no white space.
QByteArray compact_json(const QJsonObject& object);

QByteArray encode_frame(const QByteArray& payload);
QByteArray encode_json_frame(const QJsonObject& object);
IpcFrameRead take_frame(QByteArray& buffer, std::uint32_t max_payload_bytes);
IpcJsonFrameRead take_json_frame(QByteArray& buffer);

}  // namespace zorvan::desktop::ipc
