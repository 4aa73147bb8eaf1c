#include "crypto_hash/crypto_hash.h"
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "wire_vectors.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace zorvan::desktop::ipc {
namespace {

// A wall clock the test moves by hand.
class ManualClock {
public:
    explicit ManualClock(qint64 start_ms) : now_(std::make_shared<qint64>(start_ms)) {
        auto now = now_;
        set_ipc_wall_clock([now] { return *now; });
    }
    ~ManualClock() { set_ipc_wall_clock({}); }
    void set(qint64 ms) { *now_ = ms; }
    void advance(qint64 ms) { *now_ += ms; }
    qint64 now() const { return *now_; }

private:
    std::shared_ptr<qint64> now_;
};

IpcCanonicalTextBuilder builder_for(const QString& kind) {
    if (kind == "request") return &canonical_request_text;
    if (kind == "response") return &canonical_response_text;
    return &canonical_event_text;
}

const QByteArray kSecret = QByteArray(32, '\x5a');

QJsonObject signed_request(const QJsonObject& params = {{"k", 1}}) {
    return sign_ipc_request(
        QJsonObject{{"protocol", 1}, {"id", "r-1"}, {"method", "vault.unlock"}, {"params", params}}, kSecret);
}

QJsonObject with_auth(QJsonObject message, const char* key, const QJsonValue& value) {
    QJsonObject auth = message.value("auth").toObject();
    if (value.isUndefined()) {
        auth.remove(key);
    } else {
        auth.insert(key, value);
    }
    message.insert("auth", auth);
    return message;
}

TEST(AuthProof, CanonicalTextsAndSignaturesMatchTheIndependentPeer) {
    const QJsonObject vectors = test::wire_vectors();
    const QByteArray secret = test::b64url(vectors.value("secret"));
    const qint64 timestamp = vectors.value("timestamp_ms").toVariant().toLongLong();
    const QString nonce = vectors.value("nonce").toString();
    ManualClock clock(timestamp + 1000);
    const QJsonArray proofs = vectors.value("proofs").toArray();
    ASSERT_EQ(proofs.size(), 4);
    for (const QJsonValue& value : proofs) {
        const QJsonObject c = value.toObject();
        const QString kind = c.value("kind").toString();
        SCOPED_TRACE(c.value("canonical").toString().toStdString());
        const QJsonObject message = c.value("message").toObject();
        const QByteArray text = builder_for(kind)(message, timestamp, nonce);
        EXPECT_EQ(text, c.value("canonical").toString().toUtf8());
        EXPECT_EQ(encode_base64url(zorvan::crypto::hmac_sha256(secret, text)), c.value("signature").toString().toLatin1());
        // What the peer signed passes our check, with its own cache.
        const QJsonObject signed_message = QJsonDocument::fromJson(c.value("signed_compact").toString().toUtf8()).object();
        IpcAuthReplayCache cache;
        EXPECT_TRUE(authenticate_ipc_message(signed_message, secret, cache, builder_for(kind), kIpcAuthWindowMs).ok);
    }
}

TEST(AuthProof, AttachesSchemeTimestampNonceAndSignature) {
    ManualClock clock(1767225600000);
    const QJsonObject message = signed_request();
    const QJsonObject auth = message.value("auth").toObject();
    EXPECT_EQ(auth.keys(), (QStringList{"nonce", "scheme", "signature", "timestamp_ms"}));
    EXPECT_EQ(auth.value("scheme").toString(), "hmac-sha256-v1");
    EXPECT_EQ(auth.value("timestamp_ms").toVariant().toLongLong(), 1767225600000);
    EXPECT_EQ(auth.value("nonce").toString().size(), 22);
    EXPECT_EQ(auth.value("signature").toString().size(), 43);
    EXPECT_NE(signed_request().value("auth").toObject().value("nonce"), auth.value("nonce"));
    // A short secret leaves the message as it was, `auth` included.
    const QJsonObject with_old_auth{{"id", "x"}, {"auth", 5}};
    EXPECT_EQ(sign_ipc_request(with_old_auth, QByteArray(31, 'k')), with_old_auth);
}

TEST(AuthProof, VerifyCases) {
    ManualClock clock(1767225600000);
    const QJsonObject good = signed_request();
    const QString nonce = good.value("auth").toObject().value("nonce").toString();
    const QString signature = good.value("auth").toObject().value("signature").toString();
    QJsonObject changed_params = good;
    changed_params.insert("params", QJsonObject{{"k", 2}});
    QJsonObject changed_id = good;
    changed_id.insert("id", "r-2");
    QJsonObject no_auth = good;
    no_auth.remove("auth");
    // The last character of a 16-byte nonce carries 4 unused bits.
    QString loose_nonce = nonce;
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    loose_nonce[21] = QChar(alphabet.at((alphabet.indexOf(nonce.at(21).toLatin1()) + 1) % 64));

    struct Case {
        const char* name;
        QJsonObject message;
        QByteArray secret;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"good", good, kSecret, "", ""},
        {"31-byte secret", good, QByteArray(31, 'x'), "ipc_auth_unavailable", "IPC authentication is not configured."},
        {"no auth", no_auth, kSecret, "ipc_auth_required", "IPC authentication is required."},
        {"auth not an object", QJsonObject{{"protocol", 1}, {"id", "r-1"}, {"auth", "x"}}, kSecret, "ipc_auth_required", "IPC authentication is required."},
        {"wrong scheme", with_auth(good, "scheme", "HMAC-SHA256-V1"), kSecret, "ipc_auth_invalid",
         "Unsupported IPC authentication scheme."},
        {"timestamp missing", with_auth(good, "timestamp_ms", QJsonValue::Undefined), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"timestamp 0", with_auth(good, "timestamp_ms", 0), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"timestamp negative", with_auth(good, "timestamp_ms", -5), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"nonce blank", with_auth(good, "nonce", "   "), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"signature empty", with_auth(good, "signature", ""), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"nonce padded", with_auth(good, "nonce", nonce + "=="), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"nonce 21", with_auth(good, "nonce", nonce.left(21)), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"nonce 23", with_auth(good, "nonce", nonce + "A"), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"nonce with non-canonical last character", with_auth(good, "nonce", loose_nonce), kSecret,
         "ipc_auth_invalid", "IPC authentication fields are invalid."},
        {"nonce in standard base64", with_auth(good, "nonce", QString(22, u'+')), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"signature padded", with_auth(good, "signature", signature + "="), kSecret, "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"spaces around nonce and signature", with_auth(with_auth(good, "nonce", " " + nonce + " "), "signature",
                                                         "\t" + signature + " "),
         kSecret, "", ""},
        {"other secret", good, QByteArray(32, 'o'), "ipc_auth_failed", "IPC authentication failed."},
        {"params changed", changed_params, kSecret, "ipc_auth_failed", "IPC authentication failed."},
        {"id changed", changed_id, kSecret, "ipc_auth_failed", "IPC authentication failed."},
        {"timestamp changed", with_auth(good, "timestamp_ms", qint64(1767225600001)), kSecret, "ipc_auth_failed",
         "IPC authentication failed."},
        {"timestamp as decimal string", with_auth(good, "timestamp_ms", "1767225600000"), kSecret, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IpcAuthProof proof = verify_ipc_request_proof(c.message, c.secret, kIpcAuthWindowMs);
        EXPECT_EQ(proof.ok, QString::fromLatin1(c.code).isEmpty());
        EXPECT_EQ(proof.error_code, QString::fromLatin1(c.code));
        EXPECT_EQ(proof.error_message, QString::fromLatin1(c.text));
        if (proof.ok) {
            EXPECT_EQ(proof.nonce, nonce);
            EXPECT_EQ(proof.timestamp_ms, 1767225600000);
        }
    }
}

TEST(AuthProof, KeyOrderAndTopLevelAcceptedAreNotCovered) {
    ManualClock clock(1767225600000);
    QJsonObject response = sign_ipc_response(
        QJsonObject{{"protocol", 1}, {"id", "r"}, {"ok", true}, {"result", QJsonObject{{"accepted", true}}},
                    {"accepted", true}},
        kSecret);
    response.insert("accepted", false);
    IpcAuthReplayCache cache;
    EXPECT_TRUE(authenticate_ipc_response(response, kSecret, cache, kIpcAuthWindowMs).ok);

    // The receiver rebuilds line 7 from the decoded object, whatever order the bytes had.
    const QJsonObject signed_message = signed_request(QJsonObject{{"a", 1}, {"b", 2}});
    QByteArray text = compact_json(signed_message);
    text.replace(R"("params":{"a":1,"b":2})", R"("params":{"b":2,"a":1})");
    EXPECT_TRUE(verify_ipc_request_proof(QJsonDocument::fromJson(text).object(), kSecret, kIpcAuthWindowMs).ok);

    // Changing `result.accepted` (covered) breaks it.
    response.insert("result", QJsonObject{{"accepted", false}});
    cache.clear();
    EXPECT_EQ(authenticate_ipc_response(response, kSecret, cache, kIpcAuthWindowMs).error_code, "ipc_auth_failed");
}

TEST(AuthProof, TimeWindowEdges) {
    ManualClock clock(1767225600000);
    const QJsonObject message = signed_request();
    struct Case {
        const char* name;
        qint64 receiver_offset_ms;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"300000 behind", 300000, true},
        {"300000 ahead", -300000, true},
        {"300001 behind", 300001, false},
        {"300001 ahead", -300001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(1767225600000 + c.receiver_offset_ms);
        IpcAuthReplayCache cache;
        const IpcAuthStatus status = authenticate_ipc_request(message, kSecret, cache, kIpcAuthWindowMs);
        EXPECT_EQ(status.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(status.error_code, "ipc_auth_stale");
            EXPECT_EQ(status.error_message, "IPC authentication timestamp is stale.");
        }
    }
}

TEST(AuthProof, ReplayIsRefusedUntilTheNonceExpires) {
    ManualClock clock(1767225600000);
    const QJsonObject message = signed_request();
    IpcAuthReplayCache cache;
    EXPECT_TRUE(authenticate_ipc_request(message, kSecret, cache, kIpcAuthWindowMs).ok);
    const IpcAuthStatus replay = authenticate_ipc_request(message, kSecret, cache, kIpcAuthWindowMs);
    EXPECT_EQ(replay.error_code, "ipc_auth_replay");
    EXPECT_EQ(replay.error_message, "IPC authentication nonce was already used.");
    // Still remembered at the last moment it could pass the time check...
    clock.advance(kIpcAuthWindowMs);
    EXPECT_EQ(authenticate_ipc_request(message, kSecret, cache, kIpcAuthWindowMs).error_code, "ipc_auth_replay");
    // ...and once stale it is refused as stale.
    clock.advance(1);
    EXPECT_EQ(authenticate_ipc_request(message, kSecret, cache, kIpcAuthWindowMs).error_code, "ipc_auth_stale");
}

TEST(AuthProof, FullCacheRefusesUntilNoncesExpire) {
    ManualClock clock(1767225600000);
    IpcAuthReplayCache cache;
    for (std::size_t i = 0; i < kIpcReplayCacheCapacity; ++i) {
        ASSERT_TRUE(authenticate_ipc_request(signed_request(), kSecret, cache, kIpcAuthWindowMs).ok) << i;
    }
    const IpcAuthStatus full = authenticate_ipc_request(signed_request(), kSecret, cache, kIpcAuthWindowMs);
    EXPECT_EQ(full.error_code, "ipc_auth_replay_cache_full");
    EXPECT_EQ(full.error_message, "IPC authentication replay cache is full.");
    clock.advance(kIpcAuthWindowMs + 1);
    EXPECT_TRUE(authenticate_ipc_request(signed_request(), kSecret, cache, kIpcAuthWindowMs).ok);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(AuthProof, AdmitChecksTheProofItIsGiven) {
    ManualClock clock(1767225600000);
    IpcAuthReplayCache cache;
    IpcAuthProof failed;
    failed.error_code = "ipc_auth_failed";
    failed.error_message = "IPC authentication failed.";
    EXPECT_EQ(admit_ipc_auth_nonce(failed, cache, kIpcAuthWindowMs).error_code, "ipc_auth_failed");
    IpcAuthProof forged{true, {}, {}, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAB"), 1767225600000};
    EXPECT_EQ(admit_ipc_auth_nonce(forged, cache, kIpcAuthWindowMs).error_message,
              "IPC authentication proof is invalid.");
    // A proof checked earlier but admitted late is stale by the fresh clock.
    const IpcAuthProof proof = verify_ipc_request_proof(signed_request(), kSecret, kIpcAuthWindowMs);
    ASSERT_TRUE(proof.ok);
    clock.advance(kIpcAuthWindowMs + 1);
    EXPECT_EQ(admit_ipc_auth_nonce(proof, cache, kIpcAuthWindowMs).error_code, "ipc_auth_stale");
}

TEST(AuthProof, ReplayCacheInsertAndPrune) {
    IpcAuthReplayCache cache(2);
    EXPECT_FALSE(cache.insert("", 10));
    EXPECT_TRUE(cache.insert("a", 10));
    EXPECT_FALSE(cache.insert("a", 20));
    EXPECT_TRUE(cache.insert("b", 30));
    EXPECT_FALSE(cache.insert("c", 40));
    cache.prune(10);  // expiry 10 is not before 10
    EXPECT_TRUE(cache.contains("a"));
    cache.prune(11);
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("b"));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(AuthProof, SecretTextForm) {
    const QByteArray secret = QByteArray::fromHex("fbff00112233445566778899aabbccddeeff00112233445566778899aabbccdd");
    const QString text = encode_ipc_secret(secret);
    EXPECT_EQ(text, "-_8AESIzRFVmd4iZqrvM3e7_ABEiM0RVZneImaq7zN0");
    struct Case {
        const char* name;
        QString text;
        QByteArray bytes;
    };
    const std::vector<Case> cases = {
        {"canonical", text, secret},
        {"surrounding blanks", "  " + text + "\n", secret},
        {"padding ignored", text + "=", secret},
        {"foreign characters skipped", text.left(10) + "*" + text.mid(10), secret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_ipc_secret(c.text), c.bytes);
    }
    EXPECT_FALSE(is_valid_ipc_secret(decode_ipc_secret(text.left(40))));
    EXPECT_EQ(generate_ipc_secret().size(), 32);
    EXPECT_NE(generate_ipc_secret(), generate_ipc_secret());
}

}  // namespace
}  // namespace zorvan::desktop::ipc
