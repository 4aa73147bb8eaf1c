#include "desktop_ipc/desktop_ipc_crypto.h"

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace zorvan::desktop::ipc {
namespace {

constexpr char kMagic[] = "ZVIC";
constexpr std::uint8_t kFrameVersion = 1;
constexpr std::uint8_t kFrameSuite = 1;
constexpr std::uint8_t kClientToServer = 1;
constexpr std::uint8_t kServerToClient = 2;
constexpr int kXChaChaNonceBytes = 24;

void set_error(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
}

void append_be32(QByteArray& out, std::uint32_t value) {
    out.append(char((value >> 24) & 0xff));
    out.append(char((value >> 16) & 0xff));
    out.append(char((value >> 8) & 0xff));
    out.append(char(value & 0xff));
}

void append_be64(QByteArray& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.append(char((value >> shift) & 0xff));
    }
}

std::uint64_t read_be64(const char* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

void append_lp(QByteArray& out, const QByteArray& item) {
    append_be32(out, static_cast<std::uint32_t>(item.size()));
    out.append(item);
}

bool constant_time_equal(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() &&
           sodium_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

QByteArray sealed_header(std::uint8_t direction, std::uint64_t sequence) {
    QByteArray header;
    header.reserve(kIpcSealedHeaderBytes);
    header.append(kMagic, 4);
    header.append(char(kFrameVersion));
    header.append(char(kFrameSuite));
    header.append(char(direction));
    header.append(char(0));
    append_be64(header, sequence);
    return header;
}

QByteArray frame_nonce(const QByteArray& prefix, std::uint64_t sequence) {
    QByteArray nonce;
    nonce.reserve(kXChaChaNonceBytes);
    nonce.append(prefix);
    append_be64(nonce, sequence);
    return nonce;
}

QByteArray hello_mac(const QByteArray& secret, const QByteArray& transcript, QString* error) {
    QByteArray mac = ipc_crypto_keyed_hash(secret, transcript, kIpcCryptoMacBytes);
    if (mac.isEmpty()) {
        set_error(error, QStringLiteral("IPC crypto hash failed."));
    }
    return mac;
}

QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(encode_base64url(bytes));
}

// Reads every member first; the message of the last failing one wins.
struct FieldReader {
    const QJsonObject& hello;
    QString failure;
    QByteArray read(const char* key, int size) {
        QString error;
        QByteArray value = crypto_handshake_field(hello, QString::fromLatin1(key), size, &error);
        if (value.isEmpty()) {
            failure = error;
        }
        return value;
    }
};

}  // namespace

namespace {

bool check_secret_and_library(const QByteArray& secret, QString* error) {
    if (!is_valid_ipc_secret(secret)) {
        set_error(error, QStringLiteral("IPC crypto secret is unavailable."));
        return false;
    }
    if (!ensure_sodium_initialized()) {
        set_error(error, QStringLiteral("sodium_init failed"));
        return false;
    }
    return true;
}

// Derives the session values, wipes both exchange keys, and installs them.
bool derive_and_install(const QByteArray& secret, const QByteArray& session_transcript, QByteArray& client_to_server,
                        QByteArray& server_to_client, IpcCryptoRole role, IpcCryptoSession* session,
                        const char* inactive_message, QString* error) {
    IpcSessionKeys keys;
    const bool derived =
        derive_ipc_session_keys(secret, session_transcript, client_to_server, server_to_client, &keys, error);
    wipe_bytes(client_to_server);
    wipe_bytes(server_to_client);
    if (!derived) {
        return false;
    }
    session->install_keys(role, std::move(keys));
    if (!session->is_active()) {
        set_error(error, QString::fromLatin1(inactive_message));
        return false;
    }
    return true;
}

}  // namespace

void wipe_bytes(QByteArray& bytes) {
    if (!bytes.isEmpty()) {
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

bool ensure_sodium_initialized() {
    static std::once_flag once;
    static bool initialized = false;
    std::call_once(once, [] { initialized = sodium_init() >= 0; });
    return initialized;
}

void IpcSessionKeys::wipe() {
    wipe_bytes(client_to_server_key);
    wipe_bytes(server_to_client_key);
    wipe_bytes(client_to_server_nonce_prefix);
    wipe_bytes(server_to_client_nonce_prefix);
}

QByteArray ipc_crypto_keyed_hash(const QByteArray& secret, const QByteArray& message, int output_bytes) {
    if (!ensure_sodium_initialized()) {
        return {};
    }
    QByteArray out(output_bytes, Qt::Uninitialized);
    if (crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::size_t>(output_bytes),
                           reinterpret_cast<const unsigned char*>(message.constData()),
                           static_cast<unsigned long long>(message.size()),
                           reinterpret_cast<const unsigned char*>(secret.constData()),
                           static_cast<std::size_t>(secret.size())) != 0) {
        return {};
    }
    return out;
}

QByteArray ipc_crypto_transcript(const QByteArray& purpose, const QString& endpoint_context,
                                 const QByteArray& client_public_key, const QByteArray& server_public_key,
                                 const QByteArray& client_nonce, const QByteArray& server_nonce,
                                 const QByteArray& client_hello_mac, const QByteArray& server_hello_mac) {
    QByteArray transcript;
    append_lp(transcript, QByteArray(kIpcCryptoProtocolLabel));
    append_lp(transcript, purpose);
    append_be32(transcript, kIpcCryptoVersion);
    append_lp(transcript, QByteArray(kIpcCryptoSuite));
    append_lp(transcript, endpoint_context.toUtf8());
    append_lp(transcript, client_public_key);
    append_lp(transcript, server_public_key);
    append_lp(transcript, client_nonce);
    append_lp(transcript, server_nonce);
    if (purpose == "session_transcript") {
        append_lp(transcript, client_hello_mac);
        append_lp(transcript, server_hello_mac);
    }
    return transcript;
}

bool derive_ipc_session_keys(const QByteArray& secret, const QByteArray& session_transcript,
                             const QByteArray& client_to_server_exchange_key,
                             const QByteArray& server_to_client_exchange_key, IpcSessionKeys* keys, QString* error) {
    struct Derivation {
        const char* label;
        const QByteArray& exchange_key;
        int output_bytes;
        QByteArray IpcSessionKeys::*target;
    };
    const Derivation derivations[] = {
        {"client_to_server_key", client_to_server_exchange_key, kIpcCryptoKeyBytes,
         &IpcSessionKeys::client_to_server_key},
        {"server_to_client_key", server_to_client_exchange_key, kIpcCryptoKeyBytes,
         &IpcSessionKeys::server_to_client_key},
        {"client_to_server_nonce_prefix", client_to_server_exchange_key, kIpcCryptoNoncePrefixBytes,
         &IpcSessionKeys::client_to_server_nonce_prefix},
        {"server_to_client_nonce_prefix", server_to_client_exchange_key, kIpcCryptoNoncePrefixBytes,
         &IpcSessionKeys::server_to_client_nonce_prefix},
    };
    for (const Derivation& d : derivations) {
        QByteArray input;
        append_lp(input, QByteArray(kIpcCryptoProtocolLabel));
        append_lp(input, QByteArray(d.label));
        append_lp(input, session_transcript);
        append_lp(input, d.exchange_key);
        QByteArray value = ipc_crypto_keyed_hash(secret, input, d.output_bytes);
        wipe_bytes(input);
        if (value.isEmpty()) {
            keys->wipe();
            set_error(error, QStringLiteral("IPC crypto hash failed."));
            return false;
        }
        keys->*(d.target) = value;
    }
    return true;
}

IpcCryptoSession::~IpcCryptoSession() {
    reset();
}

IpcCryptoSession::IpcCryptoSession(IpcCryptoSession&& other) noexcept {
    *this = std::move(other);
}

IpcCryptoSession& IpcCryptoSession::operator=(IpcCryptoSession&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    reset();
    send_key_ = std::move(other.send_key_);
    receive_key_ = std::move(other.receive_key_);
    send_nonce_prefix_ = std::move(other.send_nonce_prefix_);
    receive_nonce_prefix_ = std::move(other.receive_nonce_prefix_);
    send_sequence_ = other.send_sequence_;
    receive_sequence_ = other.receive_sequence_;
    send_direction_ = other.send_direction_;
    receive_direction_ = other.receive_direction_;
    active_ = other.active_;
    other.send_key_.clear();
    other.receive_key_.clear();
    other.send_nonce_prefix_.clear();
    other.receive_nonce_prefix_.clear();
    other.send_sequence_ = 0;
    other.receive_sequence_ = 0;
    other.send_direction_ = 0;
    other.receive_direction_ = 0;
    other.active_ = false;
    return *this;
}

IpcCryptoSession IpcCryptoSession::clone() const {
    IpcCryptoSession copy;
    // Deep copies, so wiping one session never touches the other's bytes.
    copy.send_key_ = QByteArray(send_key_.constData(), send_key_.size());
    copy.receive_key_ = QByteArray(receive_key_.constData(), receive_key_.size());
    copy.send_nonce_prefix_ = QByteArray(send_nonce_prefix_.constData(), send_nonce_prefix_.size());
    copy.receive_nonce_prefix_ = QByteArray(receive_nonce_prefix_.constData(), receive_nonce_prefix_.size());
    copy.send_sequence_ = send_sequence_;
    copy.receive_sequence_ = receive_sequence_;
    copy.send_direction_ = send_direction_;
    copy.receive_direction_ = receive_direction_;
    copy.active_ = active_;
    return copy;
}

void IpcCryptoSession::reset() {
    wipe_bytes(send_key_);
    wipe_bytes(receive_key_);
    wipe_bytes(send_nonce_prefix_);
    wipe_bytes(receive_nonce_prefix_);
    send_sequence_ = 0;
    receive_sequence_ = 0;
    send_direction_ = 0;
    receive_direction_ = 0;
    active_ = false;
}

void IpcCryptoSession::install_keys(IpcCryptoRole role, IpcSessionKeys&& keys) {
    reset();
    const bool client = role == IpcCryptoRole::client;
    send_key_ = std::exchange(client ? keys.client_to_server_key : keys.server_to_client_key, {});
    receive_key_ = std::exchange(client ? keys.server_to_client_key : keys.client_to_server_key, {});
    send_nonce_prefix_ =
        std::exchange(client ? keys.client_to_server_nonce_prefix : keys.server_to_client_nonce_prefix, {});
    receive_nonce_prefix_ =
        std::exchange(client ? keys.server_to_client_nonce_prefix : keys.client_to_server_nonce_prefix, {});
    send_direction_ = client ? kClientToServer : kServerToClient;
    receive_direction_ = client ? kServerToClient : kClientToServer;
    active_ = send_key_.size() == kIpcCryptoKeyBytes && receive_key_.size() == kIpcCryptoKeyBytes &&
              send_nonce_prefix_.size() == kIpcCryptoNoncePrefixBytes &&
              receive_nonce_prefix_.size() == kIpcCryptoNoncePrefixBytes;
}

QByteArray IpcCryptoSession::encrypt_json(const QJsonObject& object, QString* error) {
    if (!active_) {
        set_error(error, QStringLiteral("IPC encrypted session is not active."));
        return {};
    }
    if (!ensure_sodium_initialized()) {
        set_error(error, QStringLiteral("sodium_init failed"));
        return {};
    }
    const QByteArray plaintext = compact_json(object);
    if (static_cast<quint64>(plaintext.size()) > kMaxPlainFramePayloadBytes) {
        set_error(error, QStringLiteral("IPC JSON payload is too large."));
        return {};
    }
    const QByteArray header = sealed_header(send_direction_, send_sequence_);
    const QByteArray nonce = frame_nonce(send_nonce_prefix_, send_sequence_);
    QByteArray frame(kIpcSealedHeaderBytes + plaintext.size() + kIpcSealedTagBytes, Qt::Uninitialized);
    std::memcpy(frame.data(), header.constData(), kIpcSealedHeaderBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(frame.data()) + kIpcSealedHeaderBytes, &written,
            reinterpret_cast<const unsigned char*>(plaintext.constData()),
            static_cast<unsigned long long>(plaintext.size()), reinterpret_cast<const unsigned char*>(header.constData()),
            kIpcSealedHeaderBytes, nullptr, reinterpret_cast<const unsigned char*>(nonce.constData()),
            reinterpret_cast<const unsigned char*>(send_key_.constData())) != 0) {
        set_error(error, QStringLiteral("IPC encrypted frame encryption failed."));
        return {};
    }
    ++send_sequence_;
    return frame;
}

bool IpcCryptoSession::decrypt_frame(const QByteArray& frame, QJsonObject* object, QString* error) {
    if (object) {
        *object = QJsonObject();
    }
    if (!active_) {
        set_error(error, QStringLiteral("IPC encrypted session is not active."));
        return false;
    }
    if (!ensure_sodium_initialized()) {
        set_error(error, QStringLiteral("sodium_init failed"));
        return false;
    }
    if (frame.size() < kIpcSealedHeaderBytes + kIpcSealedTagBytes) {
        set_error(error, QStringLiteral("IPC encrypted frame is too small."));
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.constData());
    if (std::memcmp(bytes, kMagic, 4) != 0 || bytes[4] != kFrameVersion || bytes[5] != kFrameSuite || bytes[7] != 0) {
        set_error(error, QStringLiteral("IPC encrypted frame header is invalid."));
        return false;
    }
    if (bytes[6] != receive_direction_) {
        set_error(error, QStringLiteral("IPC encrypted frame direction is invalid."));
        return false;
    }
    const std::uint64_t sequence = read_be64(frame.constData() + 8);
    if (sequence != receive_sequence_) {
        set_error(error, QStringLiteral("IPC encrypted frame sequence is invalid."));
        return false;
    }
    const QByteArray nonce = frame_nonce(receive_nonce_prefix_, sequence);
    const qsizetype ciphertext_bytes = frame.size() - kIpcSealedHeaderBytes;
    QByteArray plaintext(ciphertext_bytes - kIpcSealedTagBytes, Qt::Uninitialized);
    unsigned long long plain_bytes = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &plain_bytes, nullptr, bytes + kIpcSealedHeaderBytes,
            static_cast<unsigned long long>(ciphertext_bytes), bytes, kIpcSealedHeaderBytes,
            reinterpret_cast<const unsigned char*>(nonce.constData()),
            reinterpret_cast<const unsigned char*>(receive_key_.constData())) != 0) {
        set_error(error, QStringLiteral("IPC encrypted frame authentication failed."));
        return false;
    }
    if (plain_bytes > kMaxPlainFramePayloadBytes) {
        set_error(error, QStringLiteral("IPC encrypted frame JSON payload is too large."));
        return false;
    }
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        set_error(error, QStringLiteral("IPC encrypted frame payload is not a JSON object."));
        return false;
    }
    ++receive_sequence_;
    if (object) {
        *object = document.object();
    }
    return true;
}

bool IpcCryptoClientHandshake::is_valid() const {
    return client_public_key.size() == kIpcCryptoKeyBytes && client_secret_key.size() == kIpcCryptoKeyBytes &&
           client_nonce.size() == kIpcCryptoHelloNonceBytes && client_hello_mac.size() == kIpcCryptoMacBytes;
}

void IpcCryptoClientHandshake::wipe() {
    wipe_bytes(client_public_key);
    wipe_bytes(client_secret_key);
    wipe_bytes(client_nonce);
    wipe_bytes(client_hello_mac);
}

bool is_crypto_client_hello(const QJsonObject& object) {
    return object.value("type").toString() == QLatin1String(kIpcCryptoClientHelloType);
}

bool is_crypto_server_hello(const QJsonObject& object) {
    return object.value("type").toString() == QLatin1String(kIpcCryptoServerHelloType);
}

bool is_crypto_handshake_message(const QJsonObject& object) {
    return is_crypto_client_hello(object) || is_crypto_server_hello(object);
}

bool validate_crypto_hello(const QJsonObject& hello, const QString& expected_type, const QString& endpoint_context,
                           QString* error) {
    if (hello.value("type").toString() != expected_type) {
        set_error(error, QStringLiteral("IPC crypto handshake type is invalid."));
        return false;
    }
    if (hello.value("version").toInt(0) != kIpcCryptoVersion) {
        set_error(error, QStringLiteral("IPC crypto protocol version is unsupported."));
        return false;
    }
    if (hello.value("suite").toString() != QLatin1String(kIpcCryptoSuite)) {
        set_error(error, QStringLiteral("IPC crypto suite is unsupported."));
        return false;
    }
    if (hello.value("endpoint").toString() != endpoint_context) {
        set_error(error, QStringLiteral("IPC crypto endpoint context mismatch."));
        return false;
    }
    return true;
}

QByteArray crypto_handshake_field(const QJsonObject& hello, const QString& key, int expected_size, QString* error) {
    const QString text = hello.value(key).toString().trimmed();
    if (text.isEmpty()) {
        set_error(error, QStringLiteral("IPC crypto handshake field is missing: %1").arg(key));
        return {};
    }
    QByteArray value = decode_base64url_lenient(text.toLatin1());
    if (value.size() != expected_size) {
        wipe_bytes(value);
        set_error(error, QStringLiteral("IPC crypto handshake field has invalid size: %1").arg(key));
        return {};
    }
    return value;
}

bool begin_client_handshake(const QString& endpoint_context, const QByteArray& secret,
                            IpcCryptoClientHandshake* state, QJsonObject* hello, QString* error) {
    if (!state || !hello) {
        set_error(error, QStringLiteral("IPC crypto handshake state is unavailable."));
        return false;
    }
    state->wipe();
    *hello = QJsonObject();
    if (!is_valid_ipc_secret(secret)) {
        set_error(error, QStringLiteral("IPC crypto secret is unavailable."));
        return false;
    }
    if (endpoint_context.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("IPC crypto endpoint context is empty."));
        return false;
    }
    if (!ensure_sodium_initialized()) {
        set_error(error, QStringLiteral("sodium_init failed"));
        return false;
    }
    state->client_public_key = QByteArray(crypto_kx_PUBLICKEYBYTES, Qt::Uninitialized);
    state->client_secret_key = QByteArray(crypto_kx_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_kx_keypair(reinterpret_cast<unsigned char*>(state->client_public_key.data()),
                      reinterpret_cast<unsigned char*>(state->client_secret_key.data()));
    state->client_nonce = QByteArray(kIpcCryptoHelloNonceBytes, Qt::Uninitialized);
    randombytes_buf(state->client_nonce.data(), kIpcCryptoHelloNonceBytes);
    state->client_hello_mac = hello_mac(secret,
                                        ipc_crypto_transcript("client_hello_mac", endpoint_context,
                                                              state->client_public_key, {}, state->client_nonce, {}),
                                        error);
    if (!state->is_valid()) {
        state->wipe();
        set_error(error, QStringLiteral("IPC crypto client handshake initialization failed."));
        return false;
    }
    *hello = QJsonObject{{"type", QString::fromLatin1(kIpcCryptoClientHelloType)},
                         {"version", kIpcCryptoVersion},
                         {"suite", QString::fromLatin1(kIpcCryptoSuite)},
                         {"endpoint", endpoint_context},
                         {"client_public_key", b64(state->client_public_key)},
                         {"client_nonce", b64(state->client_nonce)},
                         {"mac", b64(state->client_hello_mac)}};
    return true;
}

bool accept_client_hello(const QJsonObject& client_hello, const QString& endpoint_context, const QByteArray& secret,
                         IpcCryptoSession* session, QJsonObject* server_hello, QString* error) {
    if (!session || !server_hello) {
        set_error(error, QStringLiteral("IPC crypto server session is unavailable."));
        return false;
    }
    session->reset();
    *server_hello = QJsonObject();
    if (!check_secret_and_library(secret, error)) {
        return false;
    }
    if (!validate_crypto_hello(client_hello, QString::fromLatin1(kIpcCryptoClientHelloType), endpoint_context, error)) {
        return false;
    }
    FieldReader reader{client_hello, {}};
    const QByteArray client_public_key = reader.read("client_public_key", kIpcCryptoKeyBytes);
    const QByteArray client_nonce = reader.read("client_nonce", kIpcCryptoHelloNonceBytes);
    const QByteArray mac = reader.read("mac", kIpcCryptoMacBytes);
    if (!reader.failure.isEmpty()) {
        set_error(error, reader.failure);
        return false;
    }
    const QByteArray expected_client_mac = ipc_crypto_keyed_hash(
        secret, ipc_crypto_transcript("client_hello_mac", endpoint_context, client_public_key, {}, client_nonce, {}),
        kIpcCryptoMacBytes);
    if (expected_client_mac.isEmpty() || !constant_time_equal(expected_client_mac, mac)) {
        set_error(error, QStringLiteral("IPC crypto client handshake authentication failed."));
        return false;
    }
    QByteArray server_public_key(crypto_kx_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray server_secret_key(crypto_kx_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_kx_keypair(reinterpret_cast<unsigned char*>(server_public_key.data()),
                      reinterpret_cast<unsigned char*>(server_secret_key.data()));
    QByteArray server_nonce(kIpcCryptoHelloNonceBytes, Qt::Uninitialized);
    randombytes_buf(server_nonce.data(), kIpcCryptoHelloNonceBytes);
    const QByteArray server_mac =
        hello_mac(secret,
                  ipc_crypto_transcript("server_hello_mac", endpoint_context, client_public_key, server_public_key,
                                        client_nonce, server_nonce),
                  error);
    if (server_mac.isEmpty()) {
        wipe_bytes(server_secret_key);
        return false;
    }
    // crypto_kx names keys from the caller's side: the server receives on client-to-server.
    QByteArray client_to_server(crypto_kx_SESSIONKEYBYTES, Qt::Uninitialized);
    QByteArray server_to_client(crypto_kx_SESSIONKEYBYTES, Qt::Uninitialized);
    const int exchanged = crypto_kx_server_session_keys(
        reinterpret_cast<unsigned char*>(client_to_server.data()),
        reinterpret_cast<unsigned char*>(server_to_client.data()),
        reinterpret_cast<const unsigned char*>(server_public_key.constData()),
        reinterpret_cast<const unsigned char*>(server_secret_key.constData()),
        reinterpret_cast<const unsigned char*>(client_public_key.constData()));
    wipe_bytes(server_secret_key);
    if (exchanged != 0) {
        wipe_bytes(client_to_server);
        wipe_bytes(server_to_client);
        set_error(error, QStringLiteral("IPC crypto key agreement failed."));
        return false;
    }
    if (!derive_and_install(secret,
                            ipc_crypto_transcript("session_transcript", endpoint_context, client_public_key,
                                                  server_public_key, client_nonce, server_nonce, mac, server_mac),
                            client_to_server, server_to_client, IpcCryptoRole::server, session,
                            "IPC crypto server session initialization failed.", error)) {
        return false;
    }
    *server_hello = QJsonObject{{"type", QString::fromLatin1(kIpcCryptoServerHelloType)},
                                {"version", kIpcCryptoVersion},
                                {"suite", QString::fromLatin1(kIpcCryptoSuite)},
                                {"endpoint", endpoint_context},
                                {"client_public_key", b64(client_public_key)},
                                {"server_public_key", b64(server_public_key)},
                                {"client_nonce", b64(client_nonce)},
                                {"server_nonce", b64(server_nonce)},
                                {"mac", b64(server_mac)}};
    return true;
}

bool IpcCryptoClientHandshake::complete_client_handshake(const QJsonObject& server_hello,
                                                         const QString& endpoint_context, const QByteArray& secret,
                                                         IpcCryptoSession* session, QString* error) {
    if (!session) {
        set_error(error, QStringLiteral("IPC crypto client session is unavailable."));
        return false;
    }
    session->reset();
    if (!is_valid_ipc_secret(secret)) {
        set_error(error, QStringLiteral("IPC crypto secret is unavailable."));
        return false;
    }
    if (!is_valid()) {
        set_error(error, QStringLiteral("IPC crypto client handshake state is invalid."));
        return false;
    }
    if (!check_secret_and_library(secret, error)) {
        return false;
    }
    if (!validate_crypto_hello(server_hello, QString::fromLatin1(kIpcCryptoServerHelloType), endpoint_context, error)) {
        return false;
    }
    FieldReader reader{server_hello, {}};
    const QByteArray echoed_public_key = reader.read("client_public_key", kIpcCryptoKeyBytes);
    const QByteArray server_public_key = reader.read("server_public_key", kIpcCryptoKeyBytes);
    const QByteArray echoed_nonce = reader.read("client_nonce", kIpcCryptoHelloNonceBytes);
    const QByteArray server_nonce = reader.read("server_nonce", kIpcCryptoHelloNonceBytes);
    const QByteArray mac = reader.read("mac", kIpcCryptoMacBytes);
    if (!reader.failure.isEmpty()) {
        set_error(error, reader.failure);
        return false;
    }
    if (!constant_time_equal(echoed_public_key, client_public_key) ||
        !constant_time_equal(echoed_nonce, client_nonce)) {
        set_error(error, QStringLiteral("IPC crypto server handshake did not match the client transcript."));
        return false;
    }
    const QByteArray expected_mac = ipc_crypto_keyed_hash(
        secret,
        ipc_crypto_transcript("server_hello_mac", endpoint_context, client_public_key, server_public_key,
                              client_nonce, server_nonce),
        kIpcCryptoMacBytes);
    if (expected_mac.isEmpty() || !constant_time_equal(expected_mac, mac)) {
        set_error(error, QStringLiteral("IPC crypto server handshake authentication failed."));
        return false;
    }
    QByteArray server_to_client(crypto_kx_SESSIONKEYBYTES, Qt::Uninitialized);
    QByteArray client_to_server(crypto_kx_SESSIONKEYBYTES, Qt::Uninitialized);
    if (crypto_kx_client_session_keys(reinterpret_cast<unsigned char*>(server_to_client.data()),
                                      reinterpret_cast<unsigned char*>(client_to_server.data()),
                                      reinterpret_cast<const unsigned char*>(client_public_key.constData()),
                                      reinterpret_cast<const unsigned char*>(client_secret_key.constData()),
                                      reinterpret_cast<const unsigned char*>(server_public_key.constData())) != 0) {
        wipe_bytes(client_to_server);
        wipe_bytes(server_to_client);
        set_error(error, QStringLiteral("IPC crypto key agreement failed."));
        return false;
    }
    return derive_and_install(secret,
                              ipc_crypto_transcript("session_transcript", endpoint_context, client_public_key,
                                                    server_public_key, client_nonce, server_nonce, client_hello_mac,
                                                    mac),
                              client_to_server, server_to_client, IpcCryptoRole::client, session,
                              "IPC crypto client session initialization failed.", error);
}

}  // namespace zorvan::desktop::ipc
