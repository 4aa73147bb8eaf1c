#include "desktop_client/relay/relay_protocol.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace zorvan::desktop::relay {
namespace {

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

RelayFileSnapshot file() {
    return RelayFileSnapshot{"C:\\in\\report.pdf", "", 1234, 0, "", ""};
}

TEST(RelayControlMessages, GoldenCompactJsonOfEveryBuilder) {
    RelayUploadInitOptions plain;
    plain.client_kind = RelayPeerKind::desktop;
    RelayUploadInitOptions encrypted_no_profile = plain;
    encrypted_no_profile.client_encryption = true;
    RelayUploadInitOptions encrypted = encrypted_no_profile;
    encrypted.encryption_profile = "fixed-v1";
    encrypted.encryption_attempt_id = "att-1";
    encrypted.encrypted_next_frame_index = 7;
    encrypted.staking_point = 4096;
    encrypted.checkpoint_tag = "ctag";
    encrypted.durable_restart_resume = true;
    RelayUploadInitOptions child = plain;
    child.bundle_id = "bundle-1";
    child.bundle_child_id = "child-1";
    child.bundle_uploader_grant = QByteArray::fromHex("fbff00");
    child.client_kind = RelayPeerKind::mobile;

    RelayDownloadInitOptions single;
    single.client_kind = RelayPeerKind::browser;
    single.encryption_profile = "ignored for single transfers";
    single.staking_point = 99;
    RelayDownloadInitOptions bundle_child;
    bundle_child.bundle_id = "bundle-1";
    bundle_child.bundle_child_id = "child-2";
    bundle_child.bundle_receiver_capability = QByteArray::fromHex("fbef");
    bundle_child.encrypted_next_frame_index = 3;
    bundle_child.staking_point = 10;
    bundle_child.durable_restart_resume = true;

    struct Case {
        const char* name;
        QJsonObject built;
        const char* golden;
    };
    const std::vector<Case> cases = {
        {"upload init, plain", relay_upload_init_message(file(), "tok", "tid", plain),
         R"({"action":"init","client_kind":"desktop","durable_restart_resume":false,"file_name":"report.pdf","file_size":1234,"relay_session_token":"tok","role":"upload","transfer_id":"tid"})"},
        {"upload init, no token and no id", relay_upload_init_message(file(), "", "", plain),
         R"({"action":"init","client_kind":"desktop","durable_restart_resume":false,"file_name":"report.pdf","file_size":1234,"role":"upload"})"},
        {"upload init, encrypted without profile", relay_upload_init_message(file(), "", "", encrypted_no_profile),
         R"({"action":"init","client_kind":"desktop","durable_restart_resume":false,"encryption_size_offset":28,"file_name":"report.pdf","file_size":1234,"role":"upload","using_client_encryption":true})"},
        {"upload resume, encrypted with profile", relay_upload_resume_message(file(), "tok", "tid", encrypted),
         R"({"action":"resume","checkpoint_tag":"ctag","client_kind":"desktop","durable_restart_resume":true,"encrypted_next_frame_index":7,"encryption_attempt_id":"att-1","encryption_profile":"fixed-v1","encryption_size_offset":28,"file_name":"report.pdf","file_size":1234,"relay_session_token":"tok","role":"upload","staking_point":4096,"transfer_id":"tid","using_client_encryption":true})"},
        {"upload init, bundle child", relay_upload_init_message(file(), "tok", "ignored-id", child),
         R"({"action":"init","bundle_child_id":"child-1","bundle_id":"bundle-1","bundle_uploader_grant":"-_8A","client_kind":"mobile","durable_restart_resume":false,"file_size":1234,"relay_session_token":"tok","role":"upload","transfer_id":"child-1"})"},
        {"download init, single", relay_download_init_message("chan", false, single),
         R"({"action":"init","client_kind":"browser","durable_restart_resume":false,"role":"download","token":"chan"})"},
        {"download init, metadata only", relay_download_init_message("chan", true, single),
         R"({"action":"init","client_kind":"browser","durable_restart_resume":false,"file_meta_only":true,"role":"download","token":"chan"})"},
        {"download init, bundle child", relay_download_init_message("chan", false, bundle_child),
         R"({"action":"init","bundle_child_id":"child-2","bundle_id":"bundle-1","bundle_receiver_capability":"--8","checkpoint_tag":"","client_kind":"desktop","durable_restart_resume":true,"encrypted_next_frame_index":3,"encryption_attempt_id":"","encryption_profile":"","role":"download","staking_point":10,"token":"chan","transfer_id":"child-2"})"},
        {"download ready, single", relay_download_ready_message("chan", single),
         R"({"action":"init","client_kind":"browser","download_ready":true,"durable_restart_resume":false,"role":"download","token":"chan"})"},
        {"download ready, bundle child", relay_download_ready_message("chan", bundle_child),
         R"({"action":"init","bundle_child_id":"child-2","bundle_id":"bundle-1","bundle_receiver_capability":"--8","checkpoint_tag":"","client_kind":"desktop","download_ready":true,"durable_restart_resume":true,"encrypted_next_frame_index":3,"encryption_attempt_id":"","encryption_profile":"","role":"download","staking_point":10,"token":"chan","transfer_id":"child-2"})"},
        {"download resume, plain", relay_download_resume_message("tid", 100, 2, "", "x", 9, "y", single),
         R"({"action":"resume","client_kind":"browser","durable_restart_resume":false,"encrypted_staked_chunk_index":2,"role":"download","staking_point":100,"transfer_id":"tid"})"},
        {"download resume, encrypted bundle child",
         relay_download_resume_message("tid", 100, 2, "fixed-v1", "att", 9, "ct", bundle_child),
         R"({"action":"resume","bundle_child_id":"child-2","bundle_id":"bundle-1","bundle_receiver_capability":"--8","checkpoint_tag":"ct","client_kind":"desktop","durable_restart_resume":true,"encrypted_next_frame_index":9,"encrypted_staked_chunk_index":2,"encryption_attempt_id":"att","encryption_profile":"fixed-v1","role":"download","staking_point":100,"transfer_id":"tid"})"},
        {"set resume meta, plain", relay_set_resume_meta_message(5, 6, "", "a", 7, "c"),
         R"({"zvws_set_resume_meta":{"encrypted_staked_chunk_index":6,"staking_point":5}})"},
        {"set resume meta, encrypted", relay_set_resume_meta_message(5, 6, "fixed-v1", "a", 7, "c"),
         R"({"zvws_set_resume_meta":{"checkpoint_tag":"c","encrypted_next_frame_index":7,"encrypted_staked_chunk_index":6,"encryption_attempt_id":"a","encryption_profile":"fixed-v1","staking_point":5}})"},
        {"end of data", relay_download_eof_message(), R"({"action":"dl_EOF","role":"download"})"},
        {"pong", relay_pong_message(), R"({"zvws_opt_code":"__zv_pong__"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(c.built), QString::fromUtf8(c.golden));
    }
    EXPECT_EQ(relay_download_init_message("chan", false, single).size(), 5);
    EXPECT_EQ(relay_download_init_message("chan", true, single).size(), 6);
    RelayFileSnapshot named{"/x/y.bin", "Shown Name.bin", 1, 0, "", ""};
    EXPECT_EQ(relay_upload_init_message(named, "", "", plain).value("file_name"), "Shown Name.bin");
}

TEST(RelayServerMessages, DownloadSocketParsing) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        RelayServerMessageKind kind;
        std::function<void(const RelayServerMessage&)> check;
    };
    using K = RelayServerMessageKind;
    const std::vector<Case> cases = {
        {"ping before status", R"({"zvws_opt_code":"__zv_ping__","status":"ready","file_size":5})", true, K::ping,
         [](const RelayServerMessage& m) { EXPECT_EQ(m.file_size, 0); }},
        {"ok is file info", R"({"status":"ok","file_name":"a.txt","file_size":12.0})", true, K::file_info,
         [](const RelayServerMessage& m) {
             EXPECT_EQ(m.file_name, "a.txt");
             EXPECT_EQ(m.file_size, 12);
         }},
        {"fractional size", R"({"status":"ok","file_size":12.5})", true, K::file_info,
         [](const RelayServerMessage& m) { EXPECT_EQ(m.file_size, 0); }},
        {"size as text", R"({"status":"ok","file_size":"12"})", true, K::file_info,
         [](const RelayServerMessage& m) { EXPECT_EQ(m.file_size, 0); }},
        {"ready", R"({"status":"ready","file_name":"b","file_size":7,"transfer_id":"t","transfer_url":"wss://r/x","peer_client_kind":"browser","peer_durable_restart_resume":true})",
         true, K::ready,
         [](const RelayServerMessage& m) {
             EXPECT_EQ(m.transfer_id, "t");
             EXPECT_EQ(m.transfer_url, QUrl("wss://r/x"));
             EXPECT_EQ(m.peer_client_kind, "browser");
             EXPECT_TRUE(m.peer_durable_restart_resume);
         }},
        {"capitalised status is other", R"({"status":"Ready"})", true, K::other,
         [](const RelayServerMessage& m) { EXPECT_EQ(m.status, "Ready"); }},
        {"eof", R"({"status":"EOF","file_size":3})", true, K::eof,
         [](const RelayServerMessage& m) { EXPECT_EQ(m.file_size, 0); }},
        {"resume meta with fallback keys", R"({"status":"resume_meta","client_encryption_profile":"fixed-v1","encrypted_checkpoint_tag":"ct","staked_offset":40,"encrypted_staked_chunk_index":2,"encrypted_next_frame_index":3,"encryption_attempt_id":"a"})",
         true, K::resume_meta,
         [](const RelayServerMessage& m) {
             EXPECT_EQ(m.encryption_profile, "fixed-v1");
             EXPECT_EQ(m.checkpoint_tag, "ct");
             EXPECT_EQ(m.staked_offset, 40);
             EXPECT_EQ(m.encrypted_next_frame_index, 3);
         }},
        {"present empty profile does not fall back", R"({"status":"resume_meta","encryption_profile":"","client_encryption_profile":"fixed-v1"})",
         true, K::resume_meta, [](const RelayServerMessage& m) { EXPECT_TRUE(m.encryption_profile.isEmpty()); }},
        {"empty object", "{}", true, K::other, [](const RelayServerMessage& m) { EXPECT_TRUE(m.status.isEmpty()); }},
        {"array", "[1]", false, K::other, [](const RelayServerMessage&) {}},
        {"not json", "{oops", false, K::other, [](const RelayServerMessage&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayServerMessageResult result = parse_relay_server_message(QString::fromUtf8(c.text));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message.kind, c.kind);
        if (!c.ok) {
            EXPECT_FALSE(result.error.isEmpty());
        }
        c.check(result.message);
    }
}

TEST(RelayServerMessages, UploadSocketParsing) {
    using K = RelayUploadServerMessageKind;
    struct Case {
        const char* name;
        const char* text;
        K kind;
        std::function<void(const RelayUploadServerMessage&)> check;
    };
    const std::vector<Case> cases = {
        {"ping before status", R"({"status":"ok","zvws_opt_code":"__zv_ping__"})", K::ping,
         [](const RelayUploadServerMessage& m) { EXPECT_TRUE(m.direct_url.isEmpty()); }},
        {"ok is created", R"({"status":"ok","direct_url":"d","transfer_url":"wss://r/t","fc_grant":65536,"expires_at":99,"relay_session_token":"s","relay_token_expires_at":100,"relay_vertical":"eu","peer_client_kind":"desktop"})",
         K::created,
         [](const RelayUploadServerMessage& m) {
             EXPECT_EQ(m.direct_url, "d");
             EXPECT_EQ(m.fc_grant, 65536);
             EXPECT_EQ(m.expires_at, 99);
             EXPECT_EQ(m.relay_session_token, "s");
             EXPECT_EQ(m.relay_vertical, "eu");
             EXPECT_EQ(m.peer_client_kind, "desktop");
         }},
        {"start", R"({"status":"start","dl_is_resume_capable":true,"peer_durable_restart_resume":true})", K::start,
         [](const RelayUploadServerMessage& m) {
             EXPECT_TRUE(m.dl_is_resume_capable);
             EXPECT_TRUE(m.peer_durable_restart_resume);
         }},
        {"flow grant", R"({"status":"fc_grant","bytes":1048576})", K::flow_grant,
         [](const RelayUploadServerMessage& m) { EXPECT_EQ(m.bytes, 1048576); }},
        {"pending close", R"({"status":"pending_close","bytes":5})", K::pending_close,
         [](const RelayUploadServerMessage& m) { EXPECT_EQ(m.bytes, 0); }},
        {"close", R"({"status":"close"})", K::close, [](const RelayUploadServerMessage&) {}},
        {"resume meta with fallback keys", R"({"status":"resume_meta","encrypted_profile_tag":"pt","encrypted_checkpoint_tag":"ct","client_encryption_profile":"fixed-v1","staked_offset":8,"transfer_id":"t"})",
         K::resume_meta,
         [](const RelayUploadServerMessage& m) {
             EXPECT_EQ(m.profile_tag, "pt");
             EXPECT_EQ(m.checkpoint_tag, "ct");
             EXPECT_EQ(m.encryption_profile, "fixed-v1");
             EXPECT_EQ(m.staked_offset, 8);
         }},
        {"unknown", R"({"status":"ready"})", K::other,
         [](const RelayUploadServerMessage& m) { EXPECT_EQ(m.status, "ready"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayUploadServerMessageResult result = parse_relay_upload_server_message(QString::fromUtf8(c.text));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.message.kind, c.kind);
        c.check(result.message);
    }
    EXPECT_FALSE(parse_relay_upload_server_message("[]").ok);
}

TEST(RelayServerMessages, ConnectToCloseReasons) {
    struct Case {
        const char* reason;
        const char* expected; // nullptr: none
    };
    const std::vector<Case> cases = {
        {R"({"connect_to":"wss://edge-2.relay.example:8443/ws"})", "wss://edge-2.relay.example:8443/ws"},
        {R"({"connect_to":"ftp://other.example/x"})", "ftp://other.example/x"},
        {R"({"connect_to":""})", nullptr},
        {R"({"connect_to":5})", nullptr},
        {R"({"other":"wss://x"})", nullptr},
        {"", nullptr},
        {"going away", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto url = parse_relay_connect_to(QString::fromUtf8(c.reason));
        if (c.expected == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->toString(), c.expected);
        }
    }
}

QString pointer_for(const char* channel_url) {
    return encode_base64url(QByteArray(channel_url));
}

TEST(RelayDownloadLinks, ParserSentences) {
    const QString pointer = pointer_for("https://relay.example:8443/ch/abc?token=tok-1");
    const QString key = encode_base64url(QByteArray(32, '\x07'));
    struct Case {
        const char* name;
        QString link;
        const char* error; // nullptr: ok
    };
    const std::vector<Case> cases = {
        {"full link", "https://base.example/dl#dp=" + pointer, nullptr},
        {"fragment alone", "#dp=" + pointer, nullptr},
        {"bare pointer", "  " + pointer + " ", nullptr},
        {"pointer right after #", "#" + pointer, "Download link is missing its Relay token."},
        {"pointer after # of a full link", "https://base.example/dl#" + pointer,
         "Download link is missing its Relay token."},
        {"enc and k without dp", "https://b/dl#enc=v2&k=" + key, "Download link is missing its Relay token."},
        {"empty", "", "Download link is missing its Relay token."},
        {"channel without scheme", "#dp=" + pointer_for("relay.example/ch?token=x"),
         "Download link token is not a Relay endpoint."},
        {"no channel token", "#dp=" + pointer_for("wss://relay.example/ch?other=1"),
         "Download link token is missing its channel token."},
        {"blank channel token", "#dp=" + pointer_for("wss://relay.example/ch?token=%20"),
         "Download link token is missing its channel token."},
        {"no host", "#dp=" + pointer_for("wss:///ch?token=x"), "Download link has an invalid Relay endpoint."},
        {"iv present", "#dp=" + pointer + "&iv=abc", "Relay download link uses an unsupported encryption version."},
        {"iv on an encrypted link", "#dp=" + pointer + "&enc=v2&k=" + key + "&iv=1",
         "Relay download link uses an unsupported encryption version."},
        {"other enc", "#dp=" + pointer + "&enc=v1&k=" + key,
         "Relay encrypted download links require enc=v2 and a 32-byte key."},
        {"k without enc", "#dp=" + pointer + "&k=" + key,
         "Relay encrypted download links require enc=v2 and a 32-byte key."},
        {"enc with empty k", "#dp=" + pointer + "&enc=v2&k=",
         "Relay encrypted download links require enc=v2 and a 32-byte key."},
        {"31-byte key", "#dp=" + pointer + "&enc=v2&k=" + encode_base64url(QByteArray(31, 'a')),
         "Download link has invalid encryption material."},
        {"33-byte key", "#dp=" + pointer + "&enc=v2&k=" + encode_base64url(QByteArray(33, 'a')),
         "Download link has invalid encryption material."},
        {"rp without a", "#dp=" + pointer + "&enc=v2&k=" + key + "&rp=fixed1",
         "Relay encrypted download link has an invalid resume profile."},
        {"a without rp", "#dp=" + pointer + "&enc=v2&k=" + key + "&a=att",
         "Relay encrypted download link has an invalid resume profile."},
        {"rp spelled as the profile", "#dp=" + pointer + "&enc=v2&k=" + key + "&rp=fixed-v1&a=att",
         "Relay encrypted download link has an invalid resume profile."},
        {"rp and a ignored on a plain link", "#dp=" + pointer + "&rp=bogus", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayDownloadLink parsed = parse_relay_download_link(c.link);
        EXPECT_EQ(parsed.ok, c.error == nullptr) << parsed.error.toStdString();
        EXPECT_EQ(parsed.error, c.error == nullptr ? QString() : QString::fromUtf8(c.error));
    }
    const RelayDownloadLink bare = parse_relay_download_link(pointer);
    const RelayDownloadLink full = parse_relay_download_link("https://other.example/x#dp=" + pointer);
    EXPECT_EQ(bare.endpoint, QUrl("wss://relay.example:8443"));
    EXPECT_EQ(bare.channel_token, "tok-1");
    EXPECT_EQ(full.endpoint, bare.endpoint);
    EXPECT_EQ(parse_relay_download_link("#dp=" + pointer_for("http://relay.example/x?token=t")).endpoint,
              QUrl("ws://relay.example"));
    EXPECT_FALSE(relay_link_has_fragment_item(pointer, "dp"));
    EXPECT_EQ(relay_link_fragment_value(pointer, "dp"), pointer);
    EXPECT_TRUE(relay_link_fragment_value(pointer, "k").isEmpty());
}

TEST(RelayDownloadLinks, BuildersAndTheirRoundTrip) {
    const QString pointer = pointer_for("wss://relay.example/ch?token=t");
    const QByteArray key(32, '\x2a');
    EXPECT_EQ(build_relay_download_link(QUrl("https://base.example/"), pointer).toString(),
              "https://base.example/dl#dp=" + pointer);
    EXPECT_EQ(build_relay_download_link(QUrl("https://base.example/share"), pointer).toString(),
              "https://base.example/share/dl#dp=" + pointer);
    EXPECT_TRUE(build_relay_download_link(QUrl(), pointer).isEmpty());
    EXPECT_TRUE(build_relay_download_link(QUrl("https://b"), QString()).isEmpty());
    EXPECT_TRUE(build_relay_encrypted_download_link(QUrl("https://b"), pointer, QByteArray(31, 'a'), "").isEmpty());
    const QUrl encrypted = build_relay_encrypted_download_link(QUrl("https://b.example"), pointer, key, "att-9");
    EXPECT_EQ(encrypted.toString(), "https://b.example/dl#dp=" + pointer + "&enc=v2&k=" + encode_base64url(key) +
                                        "&rp=fixed1&a=att-9");
    const RelayDownloadLink parsed = parse_relay_download_link(encrypted.toString());
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_TRUE(parsed.encrypted);
    EXPECT_EQ(parsed.content_key, key);
    EXPECT_EQ(parsed.content_key_text.size(), 43);
    EXPECT_EQ(parsed.resume_profile, "fixed-v1");
    EXPECT_EQ(parsed.encryption_attempt_id, "att-9");
    const QUrl no_attempt = build_relay_encrypted_download_link(QUrl("https://b.example"), pointer, key, "");
    EXPECT_FALSE(no_attempt.toString().contains("rp="));
    EXPECT_TRUE(parse_relay_download_link(no_attempt.toString()).resume_profile.isEmpty());
}

TEST(RelayDownloadLinks, ResumeLinksFromStoredState) {
    const QString key = encode_base64url(QByteArray(32, '\x01'));
    const QString with_token =
        build_relay_resume_download_link(QUrl("wss://relay.example/ch?token=kept"), " " + key + " ", " att ");
    EXPECT_TRUE(with_token.startsWith("https://relay-resume.invalid/dl#dp="));
    EXPECT_TRUE(with_token.endsWith("&enc=v2&k=" + key + "&rp=fixed1&a=att"));
    const RelayDownloadLink parsed = parse_relay_download_link(with_token);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.channel_token, "kept");
    EXPECT_EQ(parsed.encryption_attempt_id, "att");
    const RelayDownloadLink added = parse_relay_download_link(
        build_relay_resume_download_link(QUrl("wss://relay.example/ch"), QString(), QString()));
    ASSERT_TRUE(added.ok);
    EXPECT_EQ(added.channel_token, "resume");
    EXPECT_FALSE(added.encrypted);
    EXPECT_TRUE(build_relay_resume_download_link(QUrl("wss://r/ch"), encode_base64url(QByteArray(31, 'a')), "")
                    .isEmpty());
    EXPECT_TRUE(build_relay_resume_download_link(QUrl(), key, "").isEmpty());
}

} // namespace
} // namespace zorvan::desktop::relay
