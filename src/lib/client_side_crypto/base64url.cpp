#include "client_side_crypto/base64url.h"

namespace zorvan::native {

QByteArray decode_base64url(const QByteArray& text) {
    QByteArray standard = text;
    standard.replace('-', '+');
    standard.replace('_', '/');
    while (standard.size() % 4 != 0) standard.append('=');
    auto decoded = QByteArray::fromBase64Encoding(standard);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return {};
    return decoded.decoded;
}

}  // namespace zorvan::native
