#include "desktop_client/relay/relay_single_link.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/relay_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

#include <sodium.h>

#include <mutex>

namespace zorvan::desktop::relay {

namespace {

constexpr int kLocatorBytes = 16;
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

const QStringList& descriptor_members() {
    static const QStringList members = {"version",        "transfer_id",    "direct_url_token",
                                        "encryption",     "content_key",    "resume_profile",
                                        "encryption_attempt_id"};
    return members;
}

} // namespace

bool RelaySingleDescriptor::is_valid() const {
    if (version != 1 || !is_relay_transfer_uuid(transfer_id) || direct_url_token.isEmpty() ||
        direct_url_token != direct_url_token.trimmed()) {
        return false;
    }
    if (encryption == QLatin1String("none")) {
        return content_key.isEmpty() && resume_profile.isEmpty() && encryption_attempt_id.isEmpty();
    }
    if (encryption != QLatin1String("v2") || content_key.size() != kKeyBytes) return false;
    if (resume_profile.isEmpty() && encryption_attempt_id.isEmpty()) return true;
    return resume_profile == QLatin1String("fixed-v1") && !encryption_attempt_id.isEmpty();
}

bool relay_single_crypto_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

QString new_relay_single_locator() {
    if (!relay_single_crypto_ready()) return {};
    QByteArray bytes(kLocatorBytes, '\0');
    randombytes_buf(bytes.data(), static_cast<size_t>(bytes.size()));
    return encode_base64url(bytes);
}

QByteArray new_relay_single_link_key() {
    if (!relay_single_crypto_ready()) return {};
    QByteArray bytes(kKeyBytes, '\0');
    randombytes_buf(bytes.data(), static_cast<size_t>(bytes.size()));
    return bytes;
}

QByteArray decode_base64url_strict(const QString& text) {
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!alphabet.match(text).hasMatch()) return {};
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return {};
    // Refuses a spare last character and non-zero spare bits: only the one canonical spelling passes.
    if (encode_base64url(decoded.decoded) != text) return {};
    return decoded.decoded;
}

bool is_relay_single_locator(const QString& text) {
    return decode_base64url_strict(text).size() == kLocatorBytes;
}

bool is_relay_transfer_uuid(const QString& text) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

QByteArray relay_single_hmac_sha256(const QByteArray& key, const QByteArray& message) {
    if (key.size() != kKeyBytes) return {};
    return crypto::hmac_sha256(key, message);
}

QByteArray relay_single_descriptor_key(const QByteArray& link_key) {
    if (link_key.size() != kKeyBytes) return {};
    // HKDF-SHA-256 with a zero salt: extract, then one expand block.
    const QByteArray prk = relay_single_hmac_sha256(QByteArray(kKeyBytes, '\0'), link_key);
    if (prk.isEmpty()) return {};
    const QByteArray key = relay_single_hmac_sha256(prk, QByteArray(kRelaySingleLinkKeyLabel) + '\x01');
    return key.size() == kKeyBytes ? key : QByteArray();
}

QByteArray relay_single_descriptor_aad(const QString& locator, const QString& transfer_id) {
    return QByteArray(kRelaySingleDescriptorLabel) + '\0' + locator.toUtf8() + '\0' + transfer_id.toUtf8();
}

QString relay_single_locator_hash(const QString& locator) {
    if (!is_relay_single_locator(locator)) return {};
    return QString::fromLatin1(crypto::sha256(locator.toUtf8()).toHex());
}

QUrl build_relay_single_link(const QUrl& base_url, const QString& locator, const QByteArray& link_key) {
    const QString scheme = base_url.scheme().toLower();
    if (!base_url.isValid() || base_url.host(QUrl::FullyDecoded).isEmpty() || !base_url.userInfo().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || !is_relay_single_locator(locator) ||
        link_key.size() != kKeyBytes) {
        return {};
    }
    QUrl link = base_url;
    link.setQuery(QString());
    QString path = link.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    link.setPath(path + QStringLiteral("/dl"), QUrl::DecodedMode);
    link.setFragment(QStringLiteral("single=v1&j=%1&k=%2").arg(locator, encode_base64url(link_key)));
    return link;
}

RelaySingleLink parse_relay_single_link(const QString& link) {
    RelaySingleLink result;
    const auto fail = [&](const char* message) {
        result.error = QString::fromUtf8(message);
        return result;
    };
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.hasQuery() ||
        url.fragment().isEmpty()) {
        return fail("Single-file link is invalid.");
    }
    const QList<QPair<QString, QString>> items = QUrlQuery(url.fragment()).queryItems();
    int single = 0;
    int j = 0;
    int k = 0;
    QString version;
    QString locator;
    QString key_text;
    for (const auto& [name, value] : items) {
        if (name == QLatin1String("single")) {
            single += 1;
            version = value;
        } else if (name == QLatin1String("j")) {
            j += 1;
            locator = value;
        } else if (name == QLatin1String("k")) {
            k += 1;
            key_text = value;
        }
    }
    if (items.size() != 3 || single != 1 || j != 1 || k != 1 || version != QLatin1String("v1")) {
        return fail("Single-file link uses an unsupported version.");
    }
    const QByteArray key = decode_base64url_strict(key_text);
    if (!is_relay_single_locator(locator) || key.size() != kKeyBytes) {
        return fail("Single-file link has invalid access material.");
    }
    QUrl base = url;
    QString path = base.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1String("/dl"))) path.chop(3);
    base.setPath(path, QUrl::DecodedMode);
    base.setQuery(QString());
    base.setFragment(QString());
    result.ok = true;
    result.base = base;
    result.locator = locator;
    result.link_key = key;
    return result;
}

std::optional<QString> encrypt_relay_single_descriptor(const RelaySingleDescriptor& descriptor,
                                                       const QString& locator, const QByteArray& link_key) {
    if (!relay_single_crypto_ready() || !is_relay_single_locator(locator) || !descriptor.is_valid()) {
        return std::nullopt;
    }
    const QByteArray key = relay_single_descriptor_key(link_key);
    if (key.size() != kKeyBytes) return std::nullopt;
    const QJsonObject object{{"version", 1},
                             {"transfer_id", descriptor.transfer_id},
                             {"direct_url_token", descriptor.direct_url_token},
                             {"encryption", descriptor.encryption},
                             {"content_key", descriptor.content_key.isEmpty()
                                                 ? QString(QStringLiteral(""))
                                                 : encode_base64url(descriptor.content_key)},
                             {"resume_profile", descriptor.resume_profile},
                             {"encryption_attempt_id", descriptor.encryption_attempt_id}};
    const QByteArray plaintext = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (plaintext.size() > kRelaySingleDescriptorMaxPlaintextBytes) return std::nullopt;
    const QByteArray aad = relay_single_descriptor_aad(locator, descriptor.transfer_id);
    QByteArray blob(kNonceBytes + plaintext.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out, kNonceBytes);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + kNonceBytes, &sealed_length, reinterpret_cast<const unsigned char*>(plaintext.constData()),
        static_cast<unsigned long long>(plaintext.size()), reinterpret_cast<const unsigned char*>(aad.constData()),
        static_cast<unsigned long long>(aad.size()), nullptr, out,
        reinterpret_cast<const unsigned char*>(key.constData()));
    if (sealed_length != static_cast<unsigned long long>(plaintext.size() + kTagBytes)) return std::nullopt;
    return encode_base64url(blob);
}

std::optional<RelaySingleDescriptor> decrypt_relay_single_descriptor(const QString& encrypted_descriptor,
                                                                     const QString& locator,
                                                                     const QByteArray& link_key,
                                                                     const QString& expected_transfer_id) {
    if (!relay_single_crypto_ready() || !is_relay_single_locator(locator) ||
        !is_relay_transfer_uuid(expected_transfer_id)) {
        return std::nullopt;
    }
    const QByteArray blob = decode_base64url_strict(encrypted_descriptor);
    const QByteArray key = relay_single_descriptor_key(link_key);
    if (key.size() != kKeyBytes || blob.size() < kRelaySingleDescriptorMinBlobBytes ||
        blob.size() > kRelaySingleDescriptorMaxBlobBytes) {
        return std::nullopt;
    }
    const QByteArray aad = relay_single_descriptor_aad(locator, expected_transfer_id);
    const auto* in = reinterpret_cast<const unsigned char*>(blob.constData());
    QByteArray plaintext(blob.size() - kNonceBytes - kTagBytes, '\0');
    unsigned long long opened_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &opened_length, nullptr, in + kNonceBytes,
            static_cast<unsigned long long>(blob.size() - kNonceBytes),
            reinterpret_cast<const unsigned char*>(aad.constData()), static_cast<unsigned long long>(aad.size()), in,
            reinterpret_cast<const unsigned char*>(key.constData())) != 0 ||
        opened_length != static_cast<unsigned long long>(blob.size() - kNonceBytes - kTagBytes)) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    if (object.size() != descriptor_members().size()) return std::nullopt;
    for (const QString& member : descriptor_members()) {
        const QJsonValue value = object.value(member);
        const bool typed = member == QLatin1String("version") ? value.isDouble() : value.isString();
        if (!typed) return std::nullopt;
    }
    if (object.value("version").toDouble() != 1.0) return std::nullopt;
    RelaySingleDescriptor descriptor;
    descriptor.version = object.value("version").toInt();
    descriptor.transfer_id = object.value("transfer_id").toString();
    descriptor.direct_url_token = object.value("direct_url_token").toString();
    descriptor.encryption = object.value("encryption").toString();
    descriptor.resume_profile = object.value("resume_profile").toString();
    descriptor.encryption_attempt_id = object.value("encryption_attempt_id").toString();
    const QString content_key = object.value("content_key").toString();
    if (descriptor.encryption == QLatin1String("none")) {
        if (!content_key.isEmpty()) return std::nullopt;
    } else {
        descriptor.content_key = decode_base64url_strict(content_key);
    }
    if (descriptor.transfer_id != expected_transfer_id || !descriptor.is_valid()) return std::nullopt;
    return descriptor;
}

} // namespace zorvan::desktop::relay
