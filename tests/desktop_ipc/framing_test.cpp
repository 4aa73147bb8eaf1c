#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "wire_vectors.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorvan::desktop::ipc {
namespace {

QByteArray be32(quint32 n) {
    return QByteArray::fromHex(QByteArray::number(n, 16).rightJustified(8, '0'));
}

TEST(EndpointName, SanitisesScopeKeysLikeTheIndependentPeer) {
    const QJsonArray cases = test::wire_vectors().value("endpoints").toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value("scope").toString().toStdString());
        EXPECT_EQ(sanitize_endpoint_component(c.value("scope").toString()), c.value("component").toString());
        EXPECT_EQ(endpoint_name_for_scope(c.value("scope").toString()), c.value("name").toString());
    }
}

TEST(EndpointName, ShortensOnlyPastEightyCharactersAndHashesTheTrimmedInput) {
    EXPECT_EQ(sanitize_endpoint_component(QString(80, u'a')), QString(80, u'a'));
    const QString long_one = sanitize_endpoint_component(QString(81, u'a'));
    ASSERT_EQ(long_one.size(), 80);
    EXPECT_EQ(long_one.left(64), QString(63, u'a') + u'-');
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(long_one.mid(64)).hasMatch());
    // Same sanitised text, different replaced characters: different names.
    const QString a = sanitize_endpoint_component(QString(70, u'b') + u'!' + QString(20, u'c'));
    const QString b = sanitize_endpoint_component(QString(70, u'b') + u'?' + QString(20, u'c'));
    EXPECT_EQ(a.left(63), b.left(63));
    EXPECT_NE(a, b);
    // Surrounding blanks do not change the digest.
    EXPECT_EQ(sanitize_endpoint_component(QStringLiteral("  ") + QString(81, u'a') + QStringLiteral("\t")), long_one);
}

TEST(EndpointName, SecretLengthRule) {
    EXPECT_FALSE(is_valid_ipc_secret(QByteArray(31, 'x')));
    EXPECT_FALSE(is_valid_ipc_secret(QByteArray(33, 'x')));
    EXPECT_FALSE(is_valid_ipc_secret(QByteArray()));
    EXPECT_TRUE(is_valid_ipc_secret(QByteArray(32, '\0')));
}

TEST(EndpointSocketPath, UsesAPrivateRuntimeFolderAndHashesNamesThatDoNotFit) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString short_name = endpoint_name_for_scope(QStringLiteral("alice"));
    const QString path = local_socket_path_for_endpoint(short_name);
    EXPECT_EQ(path, runtime.path() + QStringLiteral("/zorvanta/") + short_name);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(runtime.path() + "/zorvanta").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const QString long_name = QStringLiteral("zv-peer-win-") + QString(64, u'f') + QString(40, u'x');
    const QString hashed = local_socket_path_for_endpoint(long_name);
    EXPECT_EQ(hashed.section(u'/', -1),
              QStringLiteral("h-") + QString::fromLatin1(QCryptographicHash::hash(long_name.toUtf8(),
                                                                                   QCryptographicHash::Sha256)
                                                             .toHex()
                                                             .left(32)));
    EXPECT_LE(QFile::encodeName(hashed).size(), 107);
    // A name can never walk out of the folder.
    EXPECT_TRUE(local_socket_path_for_endpoint(QStringLiteral("zv-ingress-win-../../etc/x"))
                    .startsWith(runtime.path() + QStringLiteral("/zorvanta/h-")));
    EXPECT_TRUE(local_socket_path_for_endpoint(QString()).isEmpty());
    qunsetenv("XDG_RUNTIME_DIR");
}

TEST(FrameCodec, EncodesBigEndianLengthsLikeTheIndependentPeer) {
    for (const QJsonValue& value : test::wire_vectors().value("frames").toArray()) {
        const QJsonObject c = value.toObject();
        EXPECT_EQ(encode_json_frame(c.value("object").toObject()).toHex(), c.value("payload_hex").toString().toLatin1());
    }
    EXPECT_EQ(encode_frame(QByteArray(0x0102, 'a')).left(4), QByteArray::fromHex("00000102"));
}

TEST(FrameCodec, TakeFrameCases) {
    struct Case {
        const char* name;
        QByteArray buffer;
        quint32 limit;
        IpcFrameStatus status;
        QByteArray payload;
        QByteArray left;
        const char* error;
    };
    const QByteArray header_16m = be32(16777216);
    const QByteArray header_over = be32(16777217);
    const std::vector<Case> cases = {
        {"three bytes stay", QByteArray::fromHex("000000"), kMaxPlainFramePayloadBytes, IpcFrameStatus::incomplete,
         {}, QByteArray::fromHex("000000"), ""},
        {"16 MiB announced waits", header_16m, kMaxPlainFramePayloadBytes, IpcFrameStatus::incomplete, {}, header_16m,
         ""},
        {"one byte over fails at once and empties", header_over + "xyz" + encode_frame("{}"),
         kMaxPlainFramePayloadBytes, IpcFrameStatus::error, {}, {}, "IPC frame payload is too large"},
        {"sealed limit allows 32 more", be32(16777248), kMaxSealedFramePayloadBytes, IpcFrameStatus::incomplete, {},
         be32(16777248), ""},
        {"sealed limit refuses 33 more", be32(16777249), kMaxSealedFramePayloadBytes, IpcFrameStatus::error, {}, {},
         "IPC frame payload is too large"},
        {"empty payload is a frame", be32(0) + "rest", kMaxPlainFramePayloadBytes, IpcFrameStatus::frame, {}, "rest",
         ""},
        {"split payload waits", be32(5) + "abc", kMaxPlainFramePayloadBytes, IpcFrameStatus::incomplete, {},
         be32(5) + "abc", ""},
        {"whole frame is taken", be32(3) + "abcde", kMaxPlainFramePayloadBytes, IpcFrameStatus::frame, "abc", "de",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = c.buffer;
        const IpcFrameRead read = take_frame(buffer, c.limit);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.payload, c.payload);
        EXPECT_EQ(read.error, QString::fromLatin1(c.error));
        EXPECT_EQ(buffer, c.left);
    }
}

TEST(FrameCodec, TakeJsonFrameCases) {
    struct Case {
        const char* name;
        QByteArray payload;
        IpcFrameStatus status;
        QJsonObject object;
    };
    const std::vector<Case> cases = {
        {"empty payload", "", IpcFrameStatus::error, {}},
        {"empty object", "{}", IpcFrameStatus::frame, {}},
        {"array", "[]", IpcFrameStatus::error, {}},
        {"invalid json", "{\"a\":", IpcFrameStatus::error, {}},
        {"object", "{\"b\":1,\"a\":\"x\"}", IpcFrameStatus::frame, QJsonObject{{"a", "x"}, {"b", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = encode_frame(c.payload) + "tail";
        const IpcJsonFrameRead read = take_json_frame(buffer);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.object, c.object);
        EXPECT_EQ(read.error, c.status == IpcFrameStatus::error ? QStringLiteral("IPC frame payload is not a JSON object")
                                                                : QString());
        EXPECT_EQ(buffer, QByteArray("tail"));
    }
}

TEST(FrameCodec, TakesSeveralFramesFromOneBufferInOrder) {
    const QByteArray third = encode_json_frame(QJsonObject{{"n", 3}});
    QByteArray buffer = encode_json_frame(QJsonObject{{"n", 1}}) + encode_json_frame(QJsonObject{{"n", 2}}) +
                        third.left(third.size() / 2);
    EXPECT_EQ(take_json_frame(buffer).object.value("n").toInt(), 1);
    EXPECT_EQ(take_json_frame(buffer).object.value("n").toInt(), 2);
    EXPECT_EQ(take_json_frame(buffer).status, IpcFrameStatus::incomplete);
    EXPECT_EQ(buffer, third.left(third.size() / 2));
    buffer += third.mid(third.size() / 2);
    EXPECT_EQ(take_json_frame(buffer).object.value("n").toInt(), 3);
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(FrameCodec, CompactJsonSortsKeysAndKeepsIntegers) {
    EXPECT_EQ(compact_json(QJsonObject{{"b", 1}, {"a", QJsonObject{{"d", 1767225600123LL}, {"c", 1.5}}}}),
              QByteArray(R"({"a":{"c":1.5,"d":1767225600123},"b":1})"));
}

}  // namespace
}  // namespace zorvan::desktop::ipc
