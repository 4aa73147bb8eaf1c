#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "wire_vectors.h"

#include <QJsonArray>

#include <gtest/gtest.h>
#include <sodium.h>

namespace zorvan::desktop::ipc {
namespace {

const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.default");
const QByteArray kSecret(32, '\x11');

struct Pair {
    IpcCryptoSession client;
    IpcCryptoSession server;
};

Pair handshake() {
    Pair pair;
    IpcCryptoClientHandshake state;
    QJsonObject hello;
    QJsonObject reply;
    QString error;
    EXPECT_TRUE(begin_client_handshake(kEndpoint, kSecret, &state, &hello, &error)) << error.toStdString();
    EXPECT_TRUE(accept_client_hello(hello, kEndpoint, kSecret, &pair.server, &reply, &error)) << error.toStdString();
    EXPECT_TRUE(state.complete_client_handshake(reply, kEndpoint, kSecret, &pair.client, &error))
        << error.toStdString();
    return pair;
}

// The session keys of the fixed vector, derived by our code from the exchange
// keys that libsodium computes for the fixed key pairs.
TEST(CryptoSession, TranscriptsMacsAndKeysMatchTheIndependentPeer) {
    const QJsonObject v = test::wire_vectors();
    const QJsonObject c = v.value("crypto").toObject();
    const QByteArray secret = test::b64url(v.value("secret"));
    const QString endpoint = v.value("endpoint").toString();
    const QByteArray cpk = test::b64url(c.value("client_public_key"));
    const QByteArray spk = test::b64url(c.value("server_public_key"));
    const QByteArray csk = test::b64url(c.value("client_secret_key"));
    const QByteArray cn = test::b64url(c.value("client_nonce"));
    const QByteArray sn = test::b64url(c.value("server_nonce"));

    const QByteArray client_transcript = ipc_crypto_transcript("client_hello_mac", endpoint, cpk, {}, cn, {});
    EXPECT_EQ(client_transcript.toHex(), c.value("client_hello_transcript").toString().toLatin1());
    const QByteArray cmac = ipc_crypto_keyed_hash(secret, client_transcript, 32);
    EXPECT_EQ(cmac, test::b64url(c.value("client_hello_mac")));
    const QByteArray smac =
        ipc_crypto_keyed_hash(secret, ipc_crypto_transcript("server_hello_mac", endpoint, cpk, spk, cn, sn), 32);
    EXPECT_EQ(smac, test::b64url(c.value("server_hello_mac")));
    const QByteArray session_transcript =
        ipc_crypto_transcript("session_transcript", endpoint, cpk, spk, cn, sn, cmac, smac);
    EXPECT_EQ(session_transcript.toHex(), c.value("session_transcript").toString().toLatin1());

    QByteArray rx(32, '\0');
    QByteArray tx(32, '\0');
    ASSERT_TRUE(ensure_sodium_initialized());
    ASSERT_EQ(crypto_kx_client_session_keys(reinterpret_cast<unsigned char*>(rx.data()),
                                            reinterpret_cast<unsigned char*>(tx.data()),
                                            reinterpret_cast<const unsigned char*>(cpk.constData()),
                                            reinterpret_cast<const unsigned char*>(csk.constData()),
                                            reinterpret_cast<const unsigned char*>(spk.constData())),
              0);
    EXPECT_EQ(tx, test::b64url(c.value("exchange_client_to_server")));
    IpcSessionKeys keys;
    ASSERT_TRUE(derive_ipc_session_keys(secret, session_transcript, tx, rx, &keys));
    EXPECT_EQ(keys.client_to_server_key, test::b64url(c.value("client_to_server_key")));
    EXPECT_EQ(keys.server_to_client_key, test::b64url(c.value("server_to_client_key")));
    EXPECT_EQ(keys.client_to_server_nonce_prefix, test::b64url(c.value("client_to_server_nonce_prefix")));
    EXPECT_EQ(keys.server_to_client_nonce_prefix, test::b64url(c.value("server_to_client_nonce_prefix")));

    // Our client seals byte for byte what the peer sealed, and opens the peer's server frames.
    IpcSessionKeys server_keys = keys;
    IpcCryptoSession client;
    client.install_keys(IpcCryptoRole::client, std::move(keys));
    ASSERT_TRUE(client.is_active());
    const QJsonArray client_frames = c.value("client_frames").toArray();
    EXPECT_EQ(client.encrypt_json({}).toHex(), client_frames.at(0).toString().toLatin1());
    const QJsonObject request = v.value("proofs").toArray().at(0).toObject().value("message").toObject();
    EXPECT_EQ(client.encrypt_json(request).toHex(), client_frames.at(1).toString().toLatin1());
    QJsonObject event;
    QString error;
    EXPECT_TRUE(client.decrypt_frame(test::hex(c.value("server_frames").toArray().at(0)), &event, &error))
        << error.toStdString();
    EXPECT_EQ(event.value("event").toString(), "agent.snapshotChanged");

    // The peer's server hello for the fixed client hello is what our server would check as valid.
    IpcCryptoClientHandshake state{cpk, csk, cn, cmac};
    IpcCryptoSession from_hello;
    EXPECT_TRUE(state.complete_client_handshake(c.value("server_hello").toObject(), endpoint, secret, &from_hello,
                                                &error))
        << error.toStdString();
    IpcCryptoSession server;
    QJsonObject reply;
    EXPECT_TRUE(accept_client_hello(c.value("client_hello").toObject(), endpoint, secret, &server, &reply, &error))
        << error.toStdString();
}

TEST(CryptoSession, SealsAndOpensInBothDirectionsWithSequences) {
    Pair pair = handshake();
    ASSERT_TRUE(pair.client.is_active());
    ASSERT_TRUE(pair.server.is_active());
    const QByteArray first = pair.client.encrypt_json({});
    EXPECT_EQ(first.size(), 34);
    EXPECT_EQ(first.mid(8, 8), QByteArray(8, '\0'));
    EXPECT_EQ(first.at(6), 1);
    QJsonObject opened;
    QString error;
    EXPECT_TRUE(pair.server.decrypt_frame(first, &opened, &error));
    EXPECT_FALSE(pair.server.decrypt_frame(first, &opened, &error));
    EXPECT_EQ(error, "IPC encrypted frame sequence is invalid.");
    const QByteArray second = pair.client.encrypt_json({{"n", 2}});
    EXPECT_TRUE(pair.server.decrypt_frame(second, &opened, &error));
    EXPECT_EQ(opened.value("n").toInt(), 2);
    const QByteArray reply = pair.server.encrypt_json({{"r", 1}});
    EXPECT_EQ(reply.at(6), 2);
    EXPECT_TRUE(pair.client.decrypt_frame(reply, &opened, &error));
    EXPECT_EQ(pair.client.send_sequence(), 2u);
    EXPECT_EQ(pair.client.receive_sequence(), 1u);
}

TEST(CryptoSession, DecryptFailureCases) {
    Pair pair = handshake();
    const QByteArray frame = pair.client.encrypt_json({{"a", 1}});
    auto flip = [&](int index) {
        QByteArray copy = frame;
        copy[index] = char(copy.at(index) ^ 0x01);
        return copy;
    };
    IpcCryptoSession own_client = pair.client.clone();
    struct Case {
        const char* name;
        QByteArray frame;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"31 bytes", QByteArray(31, 'x'), "IPC encrypted frame is too small."},
        {"magic", flip(0), "IPC encrypted frame header is invalid."},
        {"version", flip(4), "IPC encrypted frame header is invalid."},
        {"suite", flip(5), "IPC encrypted frame header is invalid."},
        {"reserved", flip(7), "IPC encrypted frame header is invalid."},
        {"direction", flip(6), "IPC encrypted frame direction is invalid."},
        {"sequence", flip(15), "IPC encrypted frame sequence is invalid."},
        {"ciphertext", flip(16), "IPC encrypted frame authentication failed."},
        {"tag", flip(frame.size() - 1), "IPC encrypted frame authentication failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        QJsonObject object{{"stale", true}};
        EXPECT_FALSE(pair.server.decrypt_frame(c.frame, &object, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_TRUE(object.isEmpty());
        EXPECT_EQ(pair.server.receive_sequence(), 0u);
    }
    QString error;
    EXPECT_FALSE(own_client.decrypt_frame(frame, nullptr, &error));
    EXPECT_EQ(error, "IPC encrypted frame direction is invalid.");
    // After all failures the expected frame still opens.
    EXPECT_TRUE(pair.server.decrypt_frame(frame, nullptr, &error));
}

TEST(CryptoSession, EmptyPlaintextFailsAsNotAnObject) {
    const QJsonObject v = test::wire_vectors();
    const QJsonObject c = v.value("crypto").toObject();
    IpcSessionKeys keys{test::b64url(c.value("client_to_server_key")), test::b64url(c.value("server_to_client_key")),
                        test::b64url(c.value("client_to_server_nonce_prefix")),
                        test::b64url(c.value("server_to_client_nonce_prefix"))};
    const QByteArray key = keys.client_to_server_key;
    const QByteArray prefix = keys.client_to_server_nonce_prefix;
    IpcCryptoSession server;
    server.install_keys(IpcCryptoRole::server, std::move(keys));
    QByteArray header = QByteArray("ZVIC\x01\x01\x01\x00", 8) + QByteArray(8, '\0');
    QByteArray nonce = prefix + QByteArray(8, '\0');
    QByteArray sealed(16, '\0');
    unsigned long long written = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  reinterpret_cast<unsigned char*>(sealed.data()), &written, nullptr, 0,
                  reinterpret_cast<const unsigned char*>(header.constData()), 16, nullptr,
                  reinterpret_cast<const unsigned char*>(nonce.constData()),
                  reinterpret_cast<const unsigned char*>(key.constData())),
              0);
    QString error;
    EXPECT_FALSE(server.decrypt_frame(header + sealed, nullptr, &error));
    EXPECT_EQ(error, "IPC encrypted frame payload is not a JSON object.");
}

TEST(CryptoSession, InactiveAndMovedSessions) {
    IpcCryptoSession idle;
    QString error;
    EXPECT_TRUE(idle.encrypt_json({}, &error).isEmpty());
    EXPECT_EQ(error, "IPC encrypted session is not active.");
    Pair pair = handshake();
    IpcCryptoSession moved = std::move(pair.client);
    EXPECT_TRUE(moved.is_active());
    EXPECT_FALSE(pair.client.is_active());
    IpcCryptoSession copy = moved.clone();
    EXPECT_TRUE(pair.server.decrypt_frame(copy.encrypt_json({}), nullptr, &error));
    EXPECT_TRUE(pair.server.decrypt_frame(moved.encrypt_json({}), nullptr, &error) == false);  // same sequence 0
    moved.reset();
    EXPECT_FALSE(moved.is_active());
    QJsonObject big{{"x", QString(16 * 1024 * 1024, u'a')}};
    Pair other = handshake();
    EXPECT_TRUE(other.client.encrypt_json(big, &error).isEmpty());
    EXPECT_EQ(error, "IPC JSON payload is too large.");
}

TEST(CryptoSession, HandshakeFailureCases) {
    IpcCryptoClientHandshake state;
    QJsonObject hello;
    QString error;
    ASSERT_TRUE(begin_client_handshake(kEndpoint, kSecret, &state, &hello, &error));
    auto changed = [](QJsonObject object, const char* key, const QJsonValue& value) {
        if (value.isUndefined()) {
            object.remove(key);
        } else {
            object.insert(key, value);
        }
        return object;
    };
    struct Case {
        const char* name;
        QJsonObject hello;
        QString endpoint;
        const char* error;
        bool ok;
    };
    const QString key = hello.value("client_public_key").toString();
    const std::vector<Case> cases = {
        {"valid", hello, kEndpoint, "", true},
        {"type", changed(hello, "type", "ipc_crypto.server_hello"), kEndpoint, "IPC crypto handshake type is invalid.",
         false},
        {"version string", changed(hello, "version", "1"), kEndpoint, "IPC crypto protocol version is unsupported.",
         false},
        {"version 2", changed(hello, "version", 2), kEndpoint, "IPC crypto protocol version is unsupported.", false},
        {"suite", changed(hello, "suite", "x25519"), kEndpoint, "IPC crypto suite is unsupported.", false},
        {"endpoint case", hello, kEndpoint.toUpper(), "IPC crypto endpoint context mismatch.", false},
        {"padded key with spaces", changed(hello, "client_public_key", " " + key + "= "), kEndpoint, "", true},
        {"nonce and mac missing", changed(changed(hello, "client_nonce", QJsonValue::Undefined), "mac", QJsonValue::Undefined),
         kEndpoint, "IPC crypto handshake field is missing: mac", false},
        {"short key", changed(hello, "client_public_key", key.left(40)), kEndpoint,
         "IPC crypto handshake field has invalid size: client_public_key", false},
        {"other key", changed(hello, "client_public_key", QString::fromLatin1(encode_base64url(QByteArray(32, 'k')))),
         kEndpoint, "IPC crypto client handshake authentication failed.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpcCryptoSession server;
        QJsonObject reply{{"old", 1}};
        error.clear();
        EXPECT_EQ(accept_client_hello(c.hello, c.endpoint, kSecret, &server, &reply, &error), c.ok);
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_EQ(server.is_active(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(reply.isEmpty());
        }
    }
    IpcCryptoClientHandshake unused;
    EXPECT_FALSE(begin_client_handshake("   ", kSecret, &unused, &hello, &error));
    EXPECT_EQ(error, "IPC crypto endpoint context is empty.");
    EXPECT_FALSE(begin_client_handshake(kEndpoint, QByteArray(31, 'x'), &unused, &hello, &error));
    EXPECT_EQ(error, "IPC crypto secret is unavailable.");
    EXPECT_FALSE(begin_client_handshake(kEndpoint, kSecret, nullptr, &hello, &error));
    EXPECT_EQ(error, "IPC crypto handshake state is unavailable.");
}

TEST(CryptoSession, ServerHelloChecksOnTheClient) {
    IpcCryptoClientHandshake state;
    QJsonObject hello;
    QJsonObject reply;
    QString error;
    ASSERT_TRUE(begin_client_handshake(kEndpoint, kSecret, &state, &hello, &error));
    IpcCryptoSession server;
    ASSERT_TRUE(accept_client_hello(hello, kEndpoint, kSecret, &server, &reply, &error));

    // Another client's hello answered by the same server: authenticates but echoes another nonce.
    IpcCryptoClientHandshake other_state;
    QJsonObject other_hello;
    QJsonObject other_reply;
    ASSERT_TRUE(begin_client_handshake(kEndpoint, kSecret, &other_state, &other_hello, &error));
    IpcCryptoSession other_server;
    ASSERT_TRUE(accept_client_hello(other_hello, kEndpoint, kSecret, &other_server, &other_reply, &error));
    QJsonObject foreign_nonce = reply;
    foreign_nonce.insert("client_nonce", other_reply.value("client_nonce"));
    QJsonObject bad_mac = reply;
    bad_mac.insert("server_nonce", other_reply.value("server_nonce"));

    struct Case {
        const char* name;
        QJsonObject reply;
        QByteArray secret;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"echoes another client nonce", foreign_nonce, kSecret,
         "IPC crypto server handshake did not match the client transcript."},
        {"mac does not cover the values", bad_mac, kSecret, "IPC crypto server handshake authentication failed."},
        {"short secret", reply, QByteArray(31, 'x'), "IPC crypto secret is unavailable."},
        {"client hello as answer", hello, kSecret, "IPC crypto handshake type is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpcCryptoSession client;
        EXPECT_FALSE(state.complete_client_handshake(c.reply, kEndpoint, c.secret, &client, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_FALSE(client.is_active());
    }
    IpcCryptoClientHandshake empty;
    IpcCryptoSession client;
    EXPECT_FALSE(empty.complete_client_handshake(reply, kEndpoint, kSecret, &client, &error));
    EXPECT_EQ(error, "IPC crypto client handshake state is invalid.");
    EXPECT_TRUE(state.complete_client_handshake(reply, kEndpoint, kSecret, &client, &error));
    state.wipe();
    EXPECT_FALSE(state.is_valid());
}

}  // namespace
}  // namespace zorvan::desktop::ipc
