#pragma once

// Shared by the cloud tests: the independent vectors and a valid checkpoint of either side.

#include "native_relay/cloud_checkpoint.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvan::native::cloud_test {

inline QJsonObject vectors() {
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/cloud_protocol_vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

inline QByteArray hex(const QJsonValue& value) { return QByteArray::fromHex(value.toString().toLatin1()); }

// The file contents the vector script seals: byte i is (i * 131 + seed) mod 256.
inline QByteArray pattern_bytes(qint64 size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return out;
}

inline constexpr char kTransferId[] = "8f0c6a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d";
inline constexpr char kFileId[] = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";

inline CloudCheckpoint send_checkpoint() {
    CloudCheckpoint c;
    c.transfer_id = QString::fromLatin1(kTransferId);
    c.file_id = QString::fromLatin1(kFileId);
    c.owner_identity = QStringLiteral("owner-1");
    c.source_identity = QStringLiteral("2049:0000000000000000000000000000a1b2");
    c.secret_ref = QStringLiteral("cloud-checkpoint:send-1");
    c.generation = 7;
    c.attempt = 1;
    c.frames_per_segment = 4;
    c.file_ordinal = 0;
    c.logical_size = 5 * 1048576 + 3;  // two segments of four frames
    c.api_origin = QUrl(QStringLiteral("https://api.example.test"));
    c.edge_origin = QUrl(QStringLiteral("https://edge.example.test:8443/"));
    return c;
}

inline CloudCheckpoint receive_checkpoint(const QString& folder = QStringLiteral("/tmp/in")) {
    CloudCheckpoint c = send_checkpoint();
    c.direction = desktop::relay::RelayTransferDirection::receive;
    c.secret_ref = QStringLiteral("cloud-checkpoint:receive-1");
    c.source_identity.clear();
    c.partial_path = folder + QLatin1Char('/') + QString::fromLatin1(kFileId) + QStringLiteral(".part");
    c.output_path = QStringLiteral("/tmp/out/report.pdf");
    return c;
}

}  // namespace zorvan::native::cloud_test
