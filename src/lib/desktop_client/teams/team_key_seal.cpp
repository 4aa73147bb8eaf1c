#include "desktop_client/teams/team_key_seal.h"

#include "client_side_crypto/ml_kem_768.h"

#include <QByteArray>

namespace zorvan::desktop::teams {

QString seal_team_key_for_member(const QString& access_public_key_b64, const client_side_crypto::Bytes32& team_key) {
    // A text with a character outside the alphabet decodes to nothing, which the size check refuses.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(access_public_key_b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray key_bytes = decoded ? decoded.decoded : QByteArray();
    const client_side_crypto::Bytes public_key(key_bytes.begin(), key_bytes.end());
    const client_side_crypto::Bytes sealed = client_side_crypto::ml_kem_768_encapsulate(public_key, team_key);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(sealed.data()), static_cast<qsizetype>(sealed.size())).toBase64());
}

} // namespace zorvan::desktop::teams
