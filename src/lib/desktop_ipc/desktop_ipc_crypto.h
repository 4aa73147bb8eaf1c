#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace zorvan::desktop::ipc {

inline constexpr char kIpcCryptoSuite[] = "x25519-blake2b-xchacha20poly1305-ietf-v1";
inline constexpr char kIpcCryptoClientHelloType[] = "ipc_crypto.client_hello";
inline constexpr char kIpcCryptoServerHelloType[] = "ipc_crypto.server_hello";
inline constexpr char kIpcCryptoProtocolLabel[] = "zorvanta-desktop-ipc-crypto-v1";
inline constexpr int kIpcCryptoVersion = 1;
inline constexpr int kIpcCryptoKeyBytes = 32;
inline constexpr int kIpcCryptoHelloNonceBytes = 24;
inline constexpr int kIpcCryptoMacBytes = 32;
inline constexpr int kIpcCryptoNoncePrefixBytes = 16;
inline constexpr int kIpcSealedHeaderBytes = 16;
inline constexpr int kIpcSealedTagBytes = 16;

// The four values that key one session, in derivation order.
struct IpcSessionKeys {
    QByteArray client_to_server_key;
    QByteArray server_to_client_key;
    QByteArray client_to_server_nonce_prefix;
    QByteArray server_to_client_nonce_prefix;
    void wipe();
};

enum class IpcCryptoRole { client, server };

class IpcCryptoSession {
public:
    IpcCryptoSession() = default;
    ~IpcCryptoSession();
    IpcCryptoSession(IpcCryptoSession&& other) noexcept;
    IpcCryptoSession& operator=(IpcCryptoSession&& other) noexcept;
    IpcCryptoSession(const IpcCryptoSession&) = delete;
    IpcCryptoSession& operator=(const IpcCryptoSession&) = delete;

    QByteArray encrypt_json(const QJsonObject& object, QString* error = nullptr);
    bool decrypt_frame(const QByteArray& frame, QJsonObject* object = nullptr, QString* error = nullptr);
    IpcCryptoSession clone() const;
    bool is_active() const { return active_; }
    void reset();
    // Takes the derived values over (the caller's copies are emptied).
    void install_keys(IpcCryptoRole role, IpcSessionKeys&& keys);

    std::uint64_t send_sequence() const { return send_sequence_; }
    std::uint64_t receive_sequence() const { return receive_sequence_; }

private:
    QByteArray send_key_;
    QByteArray receive_key_;
    QByteArray send_nonce_prefix_;
    QByteArray receive_nonce_prefix_;
    std::uint64_t send_sequence_ = 0;
    std::uint64_t receive_sequence_ = 0;
    std::uint8_t send_direction_ = 0;
    std::uint8_t receive_direction_ = 0;
    bool active_ = false;
};

struct IpcCryptoClientHandshake {
    QByteArray client_public_key;
    QByteArray client_secret_key;
    QByteArray client_nonce;
    QByteArray client_hello_mac;

    bool is_valid() const;
    void wipe();
    bool complete_client_handshake(const QJsonObject& server_hello, const QString& endpoint_context,
                                   const QByteArray& secret, IpcCryptoSession* session, QString* error = nullptr);
};

bool begin_client_handshake(const QString& endpoint_context, const QByteArray& secret,
                            IpcCryptoClientHandshake* state, QJsonObject* hello, QString* error = nullptr);
bool accept_client_hello(const QJsonObject& client_hello, const QString& endpoint_context, const QByteArray& secret,
                         IpcCryptoSession* session, QJsonObject* server_hello, QString* error = nullptr);
bool validate_crypto_hello(const QJsonObject& hello, const QString& expected_type, const QString& endpoint_context,
                           QString* error = nullptr);
QByteArray crypto_handshake_field(const QJsonObject& hello, const QString& key, int expected_size,
                                  QString* error = nullptr);
bool is_crypto_client_hello(const QJsonObject& object);
bool is_crypto_server_hello(const QJsonObject& object);
bool is_crypto_handshake_message(const QJsonObject& object);

// The byte string that the hello MACs and the key derivation hash; empty
// server values stand for the client hello's transcript.
QByteArray ipc_crypto_transcript(const QByteArray& purpose, const QString& endpoint_context,
                                 const QByteArray& client_public_key, const QByteArray& server_public_key,
                                 const QByteArray& client_nonce, const QByteArray& server_nonce,
                                 const QByteArray& client_hello_mac = {}, const QByteArray& server_hello_mac = {});
// Keyed BLAKE2b; empty on failure.
QByteArray ipc_crypto_keyed_hash(const QByteArray& secret, const QByteArray& message, int output_bytes);
bool derive_ipc_session_keys(const QByteArray& secret, const QByteArray& session_transcript,
                             const QByteArray& client_to_server_exchange_key,
                             const QByteArray& server_to_client_exchange_key, IpcSessionKeys* keys,
                             QString* error = nullptr);

bool ensure_sodium_initialized();
// Zeroes the bytes with the crypto library and empties the buffer.
void wipe_bytes(QByteArray& bytes);

}  // namespace zorvan::desktop::ipc
