#include "native_client/diagnostics.h"

#include "crypto_hash/crypto_hash.h"

#include <QJsonValue>

#include <array>

namespace zorvan::native {

namespace {

constexpr std::array<QLatin1StringView, 8> kSensitiveFragments = {
    QLatin1StringView("password"), QLatin1StringView("cookie"),        QLatin1StringView("token"),
    QLatin1StringView("secret"),   QLatin1StringView("key"),           QLatin1StringView("challenge_url"),
    QLatin1StringView("local_path"), QLatin1StringView("source_uri"),
};
constexpr QLatin1StringView kFingerprintSuffix("_fingerprint");
constexpr qsizetype kFingerprintLength = 16;
constexpr qsizetype kMaxStringUnits = 512;

QString text_form(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return value.toVariant().toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

} // namespace

QString diagnostic_endpoint_text(const QUrl& url) {
    if (!url.isValid()) {
        return QString();
    }
    QUrl out;
    out.setScheme(url.scheme());
    out.setHost(url.host(QUrl::FullyDecoded), QUrl::DecodedMode);
    out.setPort(url.port());
    out.setPath(url.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    return out.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

bool is_sensitive_diagnostic_key(const QString& name) {
    const QString lower = name.toLower();
    for (const QLatin1StringView fragment : kSensitiveFragments) {
        if (lower.contains(fragment)) {
            return true;
        }
    }
    return false;
}

QString diagnostic_fingerprint(const QString& text) {
    if (text.isEmpty()) {
        return QString();
    }
    const QByteArray digest = crypto::sha256(text.toUtf8());
    if (digest.isEmpty()) {
        return QString();
    }
    return QString::fromLatin1(digest.toHex()).left(kFingerprintLength);
}

QJsonObject sanitize_diagnostic_fields(const QJsonObject& fields) {
    QJsonObject result;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString name = it.key();
        const QJsonValue value = it.value();
        if (is_sensitive_diagnostic_key(name)) {
            result.insert(name + kFingerprintSuffix, diagnostic_fingerprint(text_form(value)));
        } else if (value.isString()) {
            result.insert(name, value.toString().left(kMaxStringUnits));
        } else if (value.isBool() || value.isDouble() || value.isNull()) {
            result.insert(name, value);
        }
    }
    return result;
}

} // namespace zorvan::native
