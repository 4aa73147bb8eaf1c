#pragma once

// Values computed once by the independent Python peer (tests/support/ipc_peer)
// and committed as data/wire_vectors.json.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace zorvan::desktop::ipc::test {

inline QJsonObject wire_vectors() {
    QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/wire_vectors.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

inline QByteArray b64url(const QJsonValue& value) {
    return QByteArray::fromBase64(value.toString().toLatin1(), QByteArray::Base64UrlEncoding);
}

inline QByteArray hex(const QJsonValue& value) {
    return QByteArray::fromHex(value.toString().toLatin1());
}

inline QString peer_script() {
    return QStringLiteral(ZV_SOURCE_DIR "/tests/support/ipc_peer/zv_ipc_peer.py");
}

}  // namespace zorvan::desktop::ipc::test
