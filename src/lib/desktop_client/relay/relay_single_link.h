#pragma once

// Single-file links: a short stable link holding a random locator and link key. The service keeps,
// under the locator's hash, a descriptor sealed with a key derived from the link key, so the sender
// can move to a new relay channel without giving the recipient a new link. Pure apart from drawing
// random bytes; any thread.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace zorvan::desktop::relay {

// HKDF info of the descriptor key and associated-data label of the descriptor. Published links and
// stored descriptors depend on them: never change either.
inline constexpr char kRelaySingleLinkKeyLabel[] = "zorvanta-relay-single-link-key-v1";
inline constexpr char kRelaySingleDescriptorLabel[] = "zorvanta-relay-single-link-descriptor-v1";

inline constexpr int kRelaySingleDescriptorMaxPlaintextBytes = 16384;
inline constexpr int kRelaySingleDescriptorMinBlobBytes = 41;
inline constexpr int kRelaySingleDescriptorMaxBlobBytes = 16424;

struct RelaySingleLink {
    bool ok = false;
    QUrl base;
    QString locator;
    QByteArray link_key;
    QString error;
};

struct RelaySingleDescriptor {
    std::int32_t version = 1;
    QString transfer_id;
    QString direct_url_token;
    QString encryption;
    QByteArray content_key;
    QString resume_profile;
    QString encryption_attempt_id;

    bool is_valid() const;
};

bool relay_single_crypto_ready();
QString new_relay_single_locator();
QByteArray new_relay_single_link_key();
QUrl build_relay_single_link(const QUrl& base_url, const QString& locator, const QByteArray& link_key);
RelaySingleLink parse_relay_single_link(const QString& link);
// Lower-case hex SHA-256 of the locator text; empty for an invalid locator.
QString relay_single_locator_hash(const QString& locator);
std::optional<QString> encrypt_relay_single_descriptor(const RelaySingleDescriptor& descriptor,
                                                       const QString& locator, const QByteArray& link_key);
std::optional<RelaySingleDescriptor> decrypt_relay_single_descriptor(const QString& encrypted_descriptor,
                                                                     const QString& locator,
                                                                     const QByteArray& link_key,
                                                                     const QString& expected_transfer_id);
bool is_relay_single_locator(const QString& text);
bool is_relay_transfer_uuid(const QString& text);
// Empty unless the text is canonical unpadded base64url.
QByteArray decode_base64url_strict(const QString& text);
QByteArray relay_single_descriptor_key(const QByteArray& link_key);
QByteArray relay_single_hmac_sha256(const QByteArray& key, const QByteArray& message);
QByteArray relay_single_descriptor_aad(const QString& locator, const QString& transfer_id);

} // namespace zorvan::desktop::relay
