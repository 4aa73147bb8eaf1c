#include "service/totp.h"

#include <QMessageAuthenticationCode>

namespace zorvan::test_support {

QString totp_code(const QByteArray& secret, std::int64_t unix_seconds, int digits) {
    const std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / kTotpStepSeconds);
    QByteArray message(8, '\0');
    for (int i = 0; i < 8; ++i) {
        message[7 - i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
    }
    const QByteArray mac = QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha1);
    const int offset = static_cast<unsigned char>(mac[mac.size() - 1]) & 0x0F;
    const std::uint32_t binary = ((static_cast<unsigned char>(mac[offset]) & 0x7F) << 24)
                                 | (static_cast<unsigned char>(mac[offset + 1]) << 16)
                                 | (static_cast<unsigned char>(mac[offset + 2]) << 8)
                                 | static_cast<unsigned char>(mac[offset + 3]);
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) {
        modulus *= 10;
    }
    return QStringLiteral("%1").arg(binary % modulus, digits, 10, QLatin1Char('0'));
}

bool totp_accepts(const QByteArray& secret, const QString& code, std::int64_t unix_seconds) {
    for (int step = -1; step <= 1; ++step) {
        if (totp_code(secret, unix_seconds + step * kTotpStepSeconds) == code) {
            return true;
        }
    }
    return false;
}

QString base32_encode(const QByteArray& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char byte : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(byte);
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(alphabet[(buffer >> (bits - 5)) & 0x1F]));
            bits -= 5;
        }
    }
    if (bits > 0) {
        out.append(QLatin1Char(alphabet[(buffer << (5 - bits)) & 0x1F]));
    }
    return out;
}

} // namespace zorvan::test_support
