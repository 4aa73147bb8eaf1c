#include "desktop_ipc/desktop_ipc_endpoint.h"

#include "crypto_hash/crypto_hash.h"

namespace zorvan::desktop::ipc {
namespace {

constexpr int kShortenedPrefixLength = 63;
constexpr int kShortenedDigestHexLength = 16;
constexpr int kSha256HexLength = 64;

bool is_component_character(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '.' || u == '_';
}

}  // namespace

QString sanitize_endpoint_component(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("default");
    }
    QString sanitized;
    sanitized.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        const QChar mapped = is_component_character(c) ? c : QChar(u'-');
        // Collapsing while building gives the same text as repeated "--" -> "-" passes.
        if (mapped == u'-' && !sanitized.isEmpty() && sanitized.back() == u'-') {
            continue;
        }
        sanitized.append(mapped);
    }
    while (sanitized.startsWith(u'-')) {
        sanitized.remove(0, 1);
    }
    while (sanitized.endsWith(u'-')) {
        sanitized.chop(1);
    }
    if (sanitized.isEmpty()) {
        return QStringLiteral("default");
    }
    if (sanitized.size() <= kMaxEndpointComponentLength) {
        return sanitized;
    }
    // The digest covers the trimmed input, so inputs that differ only in
    // replaced characters still get different names.
    const QByteArray hex = zorvan::crypto::sha256(trimmed.toUtf8()).toHex();
    if (hex.size() != kSha256HexLength) {
        return {};
    }
    return sanitized.left(kShortenedPrefixLength) + u'-' +
           QString::fromLatin1(hex.left(kShortenedDigestHexLength));
}

QString endpoint_name_for_scope(const QString& scope_key) {
    const QString component = sanitize_endpoint_component(scope_key);
    if (component.isEmpty()) {
        return {};
    }
    return QString::fromLatin1(kEndpointPrefix) + component;
}

bool is_valid_ipc_secret(const QByteArray& secret) {
    return secret.size() == kIpcSecretBytes;
}

}  // namespace zorvan::desktop::ipc
