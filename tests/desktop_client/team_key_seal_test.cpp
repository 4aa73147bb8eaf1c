#include "desktop_client/teams/team_key_seal.h"
#include "client_side_crypto/ml_kem_768.h"
#include "client_side_crypto/ml_kem_768_fips203.h"
#include "../client_side_crypto/independent_xchacha.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace crypto = zorvan::client_side_crypto;
namespace teams = zorvan::desktop::teams;

namespace {

// Key pairs made by an independent ML-KEM-768 implementation (the crypto tests' fixture).
QJsonArray independent_key_pairs() {
    QFile file(QStringLiteral(ZV_SOURCE_DIR "/tests/client_side_crypto/data/ml_kem_768_vectors.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("cases").toArray();
}

crypto::Bytes bytes_of(const QByteArray& data) {
    return crypto::Bytes(data.begin(), data.end());
}

crypto::Bytes unhex(const QJsonValue& value) {
    return bytes_of(QByteArray::fromHex(value.toString().toLatin1()));
}

QString base64_of(const crypto::Bytes& bytes) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

crypto::Bytes32 team_key() {
    crypto::Bytes32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

TEST(TeamKeySeal, TheBlobOpensWithTheMembersPrivateKeyToTheSameTeamKey) {
    const QJsonArray pairs = independent_key_pairs();
    ASSERT_FALSE(pairs.isEmpty());
    for (const QJsonValue& value : pairs) {
        const QJsonObject pair = value.toObject();
        SCOPED_TRACE(pair["name"].toString().toStdString());
        const QString sealed_b64 = teams::seal_team_key_for_member(base64_of(unhex(pair["encapsulation_key"])), team_key());
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(sealed_b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded.decoded.toBase64(), sealed_b64.toLatin1()); // standard alphabet with padding
        const crypto::Bytes sealed = bytes_of(decoded.decoded);
        ASSERT_EQ(sealed.size(), 1160u);

        // Ciphertext (1088), nonce (24), the key encrypted with XChaCha20-Poly1305 and its tag.
        const crypto::Bytes ciphertext(sealed.begin(), sealed.begin() + 1088);
        const crypto::Bytes wrapped(sealed.begin() + 1088, sealed.end());
        const auto shared = crypto::fips203::ml_kem_768_decaps_internal(unhex(pair["decapsulation_key"]), ciphertext);
        const auto opened = crypto::test::independent_xchacha_open(shared, wrapped);
        ASSERT_TRUE(opened.has_value());
        const crypto::Bytes32 expected = team_key();
        EXPECT_EQ(*opened, crypto::Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(crypto::ml_kem_768_decapsulate(unhex(pair["seed"]), sealed), team_key());
    }
}

TEST(TeamKeySeal, KeysOfTheWrongSizeOrTextOutsideBase64AreRefused) {
    const crypto::Bytes key = unhex(independent_key_pairs().at(0).toObject()["encapsulation_key"]);
    ASSERT_EQ(key.size(), 1184u);
    struct Case {
        const char* name;
        QString text;
    };
    const std::vector<Case> cases = {
        {"1183 bytes", base64_of(crypto::Bytes(key.begin(), key.end() - 1))},
        {"1185 bytes", base64_of([&] { crypto::Bytes longer = key; longer.push_back(0); return longer; }())},
        {"a character outside the alphabet", base64_of(key).replace(10, 1, "*")},
        {"URL-safe alphabet", base64_of(key).replace('+', '-').replace('/', '_')},
        {"empty", QString()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        try {
            teams::seal_team_key_for_member(test.text, team_key());
            ADD_FAILURE() << "sealed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ML-KEM-768 public key has unexpected size");
        }
    }
}

} // namespace
