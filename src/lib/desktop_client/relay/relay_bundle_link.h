#pragma once

// Link and key material of a relay bundle: everything secret grows from one random 32-byte bundle
// key; the service finds the bundle by a random 16-byte locator; the link's fragment carries both.
// Free functions without state that never throw: a refusal is an empty value.

#include "desktop_client/relay/relay_bundle.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace zorvan::desktop::relay {

inline constexpr int kRelayBundleKeyBytes = 32;
inline constexpr int kRelayBundleLocatorBytes = 16;
inline constexpr int kRelayBundleHighestLinkVersion = 2;

struct RelayBundleLink {
    bool valid = false;
    std::int32_t version = 1;
    QUrl base_url;
    QString locator;
    QByteArray key;
    QString error;
};

// Starts libsodium once per process and keeps the answer.
bool relay_crypto_ready();

QString base64url_encode(const QByteArray& bytes);
// Empty unless the text is the one canonical unpadded spelling of its bytes.
QByteArray base64url_decode_canonical(const QString& text);
bool is_valid_relay_bundle_locator(const QString& text);

// 32 random bytes; also the bundle state key and the per-file uploader grants.
QByteArray generate_relay_bundle_key();
QString generate_relay_bundle_locator();

// HKDF-SHA-256 with no salt and one 32-byte output block; empty unless the key has 32 bytes.
QByteArray derive_relay_bundle_subkey(const QByteArray& key, const QByteArray& info);
QByteArray derive_relay_bundle_subkey(const QByteArray& key, const char* label);
QByteArray derive_relay_bundle_manifest_key(const QByteArray& bundle_key);
QByteArray derive_relay_bundle_cancel_capability(const QByteArray& bundle_key);
QByteArray derive_relay_bundle_finalize_capability(const QByteArray& bundle_key);
QByteArray derive_relay_bundle_receiver_capability(const QByteArray& bundle_key);
QByteArray derive_relay_bundle_child_content_key(const QByteArray& bundle_key, const QString& child_id,
                                                 const QString& attempt_id);
QByteArray derive_relay_bundle_child_receiver_capability(const QByteArray& bundle_key, const QString& child_id);

RelayBundleLink parse_relay_bundle_link(const QString& text, int highest_version);
QUrl build_relay_bundle_link(const QUrl& base, const QString& locator, const QByteArray& key, int version);
// A cheap shape test that tells a pasted bundle link from other links; it proves nothing.
bool looks_like_relay_bundle_link(const QString& text);

// Sealed relay records: a 24-byte random nonce, then XChaCha20-Poly1305 ciphertext and tag.
inline constexpr int kRelaySealedOverheadBytes = 40;
QByteArray relay_bundle_seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& associated_data);
// The same with a given 24-byte nonce, for known-answer checks; never reuse a nonce under one key.
QByteArray relay_bundle_seal_with_nonce(const QByteArray& plaintext, const QByteArray& key,
                                        const QByteArray& associated_data, const QByteArray& nonce);
// Empty optional-like result: `ok` false when authentication fails.
QByteArray relay_bundle_open(const QByteArray& sealed, const QByteArray& key, const QByteArray& associated_data,
                             bool* ok);

} // namespace zorvan::desktop::relay
