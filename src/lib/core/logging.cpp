#include "core/logging.h"

#include "crypto_hash/crypto_hash.h"

#include <QUuid>

#include <algorithm>

namespace zorvan {

namespace {

constexpr int kFingerprintMinLength = 4;
constexpr int kFingerprintMaxLength = 64;
constexpr int kShortLogIdLength = 8;

const QString kInvalidUrlText = QStringLiteral("<invalid>");

// Scheme, lower-case host and a positive port; nothing else of the URL.
QUrl origin_of(const QUrl& url) {
    QUrl out;
    out.setScheme(url.scheme().toLower());
    out.setHost(url.host(QUrl::FullyDecoded).toLower(), QUrl::DecodedMode);
    if (url.port() > 0) {
        out.setPort(url.port());
    }
    return out;
}

} // namespace

void log(LogLevel level, std::uint32_t file_key, std::int32_t line, std::string_view message) noexcept {
    try {
        Logger::instance().log(level, file_key, line, message);
    } catch (const std::exception&) {
        // Logging never fails its caller; the line is lost.
    }
}

bool log_debug_enabled() noexcept {
    try {
        return Logger::instance().is_debug_enabled();
    } catch (const std::exception&) {
        return false;
    }
}

QString log_text(const QUrl& url) {
    if (!url.isValid() || url.isEmpty()) {
        return kInvalidUrlText;
    }
    return origin_of(url).toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery
                                   | QUrl::RemoveFragment);
}

QString log_text_with_path(const QUrl& url) {
    if (!url.isValid() || url.isEmpty()) {
        return kInvalidUrlText;
    }
    QUrl out = origin_of(url);
    out.setPath(url.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    return out.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString log_fingerprint(const QString& value, int length) {
    const QByteArray digest = crypto::sha256(value.trimmed().toUtf8());
    if (digest.isEmpty()) {
        return {};
    }
    const QString hex = QString::fromLatin1(digest.toHex());
    return hex.left(std::clamp(length, kFingerprintMinLength, kFingerprintMaxLength));
}

QString short_log_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(kShortLogIdLength);
}

} // namespace zorvan
