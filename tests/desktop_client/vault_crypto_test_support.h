#pragma once

// Reads the committed vectors of data/vault_crypto_vectors.json, which make_vault_crypto_vectors.py
// computed with independent implementations (python3-cryptography, python3-nacl, python3-argon2,
// hashlib and the @noble/post-quantum ML-KEM vectors).

#include "desktop_client/vault/vault_crypto_bytes.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace zorvan::desktop::vault::test {

inline const QJsonObject& vectors() {
    static const QJsonObject loaded = [] {
        QFile file(QStringLiteral(ZV_TEST_DATA_DIR "/vault_crypto_vectors.json"));
        if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return loaded;
}

inline QByteArray unhex(const QJsonValue& value) { return QByteArray::fromHex(value.toString().toLatin1()); }

inline Bytes unhex_bytes(const QJsonValue& value) { return to_bytes(unhex(value)); }

inline Bytes32 unhex32(const QJsonValue& value) {
    const QByteArray bytes = unhex(value);
    EXPECT_EQ(bytes.size(), 32);
    Bytes32 out{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::min<qsizetype>(32, bytes.size()),
                out.begin());
    return out;
}

inline QByteArray qbytes(const Bytes32& key) { return to_qbytes(key); }

} // namespace zorvan::desktop::vault::test
