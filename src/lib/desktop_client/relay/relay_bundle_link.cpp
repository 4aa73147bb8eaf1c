#include "desktop_client/relay/relay_bundle_link.h"

#include "crypto_hash/crypto_hash.h"
#include "desktop_client/relay/relay_bundle.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_single_link.h"

#include <QUrlQuery>

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace zorvan::desktop::relay {

namespace {

constexpr const char* kManifestKeyLabel = "zorvanta-relay-bundle-manifest-v1";
constexpr const char* kCancelCapabilityLabel = "zorvanta-relay-bundle-cancel-capability-v1";
constexpr const char* kFinalizeCapabilityLabel = "zorvanta-relay-bundle-finalize-capability-v1";
constexpr const char* kReceiverCapabilityLabel = "zorvanta-relay-bundle-receiver-capability-v1";
constexpr const char* kChildContentKeyLabel = "okvgroex-tzgvi-nxjqbf-pisux-wrbaltg-p2";
constexpr const char* kChildReceiverCapabilityLabel = "tlckizis-zccbs-xmoygq-kmjxw-mlbrozcs-vdsmhhowll-m3";

const QString kLinkInvalid = QStringLiteral("Bundle link is invalid.");
const QString kLinkUnsupportedVersion = QStringLiteral("Bundle link uses an unsupported version.");
const QString kLinkInvalidMaterial = QStringLiteral("Bundle link has invalid access material.");

constexpr int kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes + kTagBytes == kRelaySealedOverheadBytes);

QByteArray random_bytes(int count) {
    if (!relay_crypto_ready()) return {};
    QByteArray bytes(count, '\0');
    randombytes_buf(bytes.data(), static_cast<size_t>(count));
    return bytes;
}

bool is_web_scheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

RelayBundleLink refused(const QString& error) {
    RelayBundleLink link;
    link.error = error;
    return link;
}

} // namespace

bool relay_crypto_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

QString base64url_encode(const QByteArray& bytes) { return encode_base64url(bytes); }

QByteArray base64url_decode_canonical(const QString& text) { return decode_base64url_strict(text); }

bool is_valid_relay_bundle_locator(const QString& text) {
    return base64url_decode_canonical(text).size() == kRelayBundleLocatorBytes;
}

QByteArray generate_relay_bundle_key() { return random_bytes(kRelayBundleKeyBytes); }

QString generate_relay_bundle_locator() {
    const QByteArray bytes = random_bytes(kRelayBundleLocatorBytes);
    return bytes.isEmpty() ? QString() : base64url_encode(bytes);
}

QByteArray derive_relay_bundle_subkey(const QByteArray& key, const QByteArray& info) {
    if (key.size() != kRelayBundleKeyBytes) return {};
    const QByteArray prk = crypto::hmac_sha256(QByteArray(kRelayBundleKeyBytes, '\0'), key);
    if (prk.size() != kRelayBundleKeyBytes) return {};
    return crypto::hmac_sha256(prk, info + '\x01');
}

QByteArray derive_relay_bundle_subkey(const QByteArray& key, const char* label) {
    return derive_relay_bundle_subkey(key, QByteArray(label));
}

QByteArray derive_relay_bundle_manifest_key(const QByteArray& bundle_key) {
    return derive_relay_bundle_subkey(bundle_key, kManifestKeyLabel);
}

QByteArray derive_relay_bundle_cancel_capability(const QByteArray& bundle_key) {
    return derive_relay_bundle_subkey(bundle_key, kCancelCapabilityLabel);
}

QByteArray derive_relay_bundle_finalize_capability(const QByteArray& bundle_key) {
    return derive_relay_bundle_subkey(bundle_key, kFinalizeCapabilityLabel);
}

QByteArray derive_relay_bundle_receiver_capability(const QByteArray& bundle_key) {
    return derive_relay_bundle_subkey(bundle_key, kReceiverCapabilityLabel);
}

QByteArray derive_relay_bundle_child_content_key(const QByteArray& bundle_key, const QString& child_id,
                                                 const QString& attempt_id) {
    if (!is_relay_bundle_uuid(child_id) || attempt_id.trimmed().isEmpty()) return {};
    QByteArray info(kChildContentKeyLabel);
    info += '\0';
    info += child_id.toUtf8();
    info += '\0';
    info += attempt_id.toUtf8();
    return derive_relay_bundle_subkey(bundle_key, info);
}

QByteArray derive_relay_bundle_child_receiver_capability(const QByteArray& bundle_key, const QString& child_id) {
    if (!is_relay_bundle_uuid(child_id)) return {};
    QByteArray info(kChildReceiverCapabilityLabel);
    info += '\0';
    info += child_id.toUtf8();
    return derive_relay_bundle_subkey(bundle_key, info);
}

RelayBundleLink parse_relay_bundle_link(const QString& text, int highest_version) {
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.isEmpty() || url.fragment().isEmpty() || !is_web_scheme(url) ||
        url.host(QUrl::FullyDecoded).isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty() ||
        url.hasQuery()) {
        return refused(kLinkInvalid);
    }
    const QUrlQuery fragment(url.fragment(QUrl::FullyEncoded));
    const auto items = fragment.queryItems(QUrl::FullyEncoded);
    const auto count = [&items](const char* name) {
        int n = 0;
        for (const auto& item : items) n += item.first == QLatin1String(name) ? 1 : 0;
        return n;
    };
    if (items.size() != 3 || count("bundle") != 1 || count("j") != 1 || count("k") != 1) {
        return refused(kLinkUnsupportedVersion);
    }
    const QString version_text = fragment.queryItemValue(QStringLiteral("bundle"), QUrl::FullyEncoded);
    int version = 0;
    if (version_text == QLatin1String("v1")) {
        version = 1;
    } else if (version_text == QLatin1String("v2") && highest_version >= 2) {
        version = 2;
    } else {
        return refused(kLinkUnsupportedVersion);
    }
    const QString locator = fragment.queryItemValue(QStringLiteral("j"), QUrl::FullyEncoded);
    const QByteArray key = base64url_decode_canonical(fragment.queryItemValue(QStringLiteral("k"), QUrl::FullyEncoded));
    if (!is_valid_relay_bundle_locator(locator) || key.size() != kRelayBundleKeyBytes) {
        return refused(kLinkInvalidMaterial);
    }
    RelayBundleLink link;
    link.valid = true;
    link.version = version;
    link.locator = locator;
    link.key = key;
    QUrl base = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString path = base.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1String("/dl"))) {
        path.chop(3);
        base.setPath(path, QUrl::DecodedMode);
    }
    link.base_url = base;
    return link;
}

QUrl build_relay_bundle_link(const QUrl& base, const QString& locator, const QByteArray& key, int version) {
    if (base.isEmpty() || !base.isValid() || base.host().isEmpty() || !is_web_scheme(base) ||
        !base.userName().isEmpty() || !base.password().isEmpty() || !is_valid_relay_bundle_locator(locator) ||
        key.size() != kRelayBundleKeyBytes || (version != 1 && version != 2)) {
        return {};
    }
    QUrl link = base.adjusted(QUrl::RemoveQuery);
    QString path = link.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    link.setPath(path + QStringLiteral("/dl"), QUrl::DecodedMode);
    link.setFragment(QStringLiteral("bundle=v%1&j=%2&k=%3").arg(version).arg(locator, base64url_encode(key)),
                     QUrl::StrictMode);
    return link;
}

bool looks_like_relay_bundle_link(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (url.fragment().isEmpty()) return false;
    const QUrlQuery fragment(url.fragment(QUrl::FullyEncoded));
    return fragment.hasQueryItem(QStringLiteral("bundle")) || fragment.hasQueryItem(QStringLiteral("j"));
}

QByteArray relay_bundle_seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& associated_data) {
    const QByteArray nonce = random_bytes(kNonceBytes);
    if (nonce.isEmpty()) return {};
    return relay_bundle_seal_with_nonce(plaintext, key, associated_data, nonce);
}

QByteArray relay_bundle_seal_with_nonce(const QByteArray& plaintext, const QByteArray& key,
                                        const QByteArray& associated_data, const QByteArray& nonce) {
    if (!relay_crypto_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce.size() != kNonceBytes) {
        return {};
    }
    QByteArray out(plaintext.size() + kRelaySealedOverheadBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(bytes, nonce.constData(), kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.constData()),
            static_cast<unsigned long long>(plaintext.size()),
            reinterpret_cast<const unsigned char*>(associated_data.constData()),
            static_cast<unsigned long long>(associated_data.size()), nullptr, bytes,
            reinterpret_cast<const unsigned char*>(key.constData())) != 0 ||
        written != static_cast<unsigned long long>(plaintext.size() + kTagBytes)) {
        out.fill('\0');
        return {};
    }
    return out;
}

QByteArray relay_bundle_open(const QByteArray& sealed, const QByteArray& key, const QByteArray& associated_data,
                             bool* ok) {
    *ok = false;
    if (!relay_crypto_ready() || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        sealed.size() < kRelaySealedOverheadBytes) {
        return {};
    }
    QByteArray plain(sealed.size() - kRelaySealedOverheadBytes, '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.constData());
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr, bytes + kNonceBytes,
            static_cast<unsigned long long>(sealed.size() - kNonceBytes),
            reinterpret_cast<const unsigned char*>(associated_data.constData()),
            static_cast<unsigned long long>(associated_data.size()), bytes,
            reinterpret_cast<const unsigned char*>(key.constData())) != 0 ||
        written != static_cast<unsigned long long>(plain.size())) {
        return {};
    }
    *ok = true;
    return plain;
}

} // namespace zorvan::desktop::relay
