#include "desktop_client/relay/relay_protocol.h"

#include "client_side_crypto/base64url.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrlQuery>

#include <cmath>

namespace zorvan::desktop::relay {

namespace {

// Added to the size of an encrypted upload by the client's framing.
constexpr std::int64_t kEncryptionSizeOffsetBytes = 28;

QString peer_kind_text(RelayPeerKind kind) {
    const QString name = relay_peer_kind_name(kind);
    return name.isNull() ? QStringLiteral("") : name;
}

QJsonObject upload_message(const RelayFileSnapshot& file, const QString& token, const QString& transfer_id,
                           const RelayUploadInitOptions& options, const char* action) {
    QJsonObject o;
    o.insert("action", QString::fromLatin1(action));
    o.insert("role", "upload");
    o.insert("file_name",
             relay_local_file_display_name(file.display_name.isEmpty() ? file.local_path : file.display_name));
    o.insert("file_size", static_cast<qint64>(file.size));
    o.insert("durable_restart_resume", options.durable_restart_resume);
    o.insert("client_kind", peer_kind_text(options.client_kind));
    if (options.client_encryption) {
        o.insert("using_client_encryption", true);
        o.insert("encryption_size_offset", static_cast<qint64>(kEncryptionSizeOffsetBytes));
        if (!options.encryption_profile.isEmpty()) {
            o.insert("encryption_profile", options.encryption_profile);
            o.insert("encryption_attempt_id", options.encryption_attempt_id);
            o.insert("encrypted_next_frame_index", static_cast<qint64>(options.encrypted_next_frame_index));
            o.insert("staking_point", static_cast<qint64>(options.staking_point));
            o.insert("checkpoint_tag", options.checkpoint_tag);
        }
    }
    if (!token.isEmpty()) o.insert("relay_session_token", token);
    if (!transfer_id.isEmpty()) o.insert("transfer_id", transfer_id);
    if (!options.bundle_id.isEmpty()) {
        // A bundle child is named by its child id, never by a file name.
        o.remove("file_name");
        o.insert("bundle_id", options.bundle_id);
        o.insert("bundle_child_id", options.bundle_child_id);
        o.insert("transfer_id", options.bundle_child_id);
        o.insert("bundle_uploader_grant", encode_base64url(options.bundle_uploader_grant));
    }
    return o;
}

void add_download_bundle_members(QJsonObject& o, const RelayDownloadInitOptions& options) {
    if (options.bundle_id.isEmpty()) return;
    o.insert("bundle_id", options.bundle_id);
    o.insert("bundle_child_id", options.bundle_child_id);
    o.insert("transfer_id", options.bundle_child_id);
    o.insert("bundle_receiver_capability", encode_base64url(options.bundle_receiver_capability));
    o.insert("encryption_profile", options.encryption_profile);
    o.insert("encryption_attempt_id", options.encryption_attempt_id);
    o.insert("encrypted_next_frame_index", static_cast<qint64>(options.encrypted_next_frame_index));
    o.insert("staking_point", static_cast<qint64>(options.staking_point));
    o.insert("checkpoint_tag", options.checkpoint_tag);
}

QString string_member(const QJsonObject& o, const char* key) {
    const QJsonValue value = o.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The string member, or the fallback member when the first is absent or not a string.
QString string_member_or(const QJsonObject& o, const char* key, const char* fallback) {
    const QJsonValue value = o.value(QLatin1String(key));
    return value.isString() ? value.toString() : string_member(o, fallback);
}

std::int64_t integer_member(const QJsonObject& o, const char* key) {
    return relay_json_integer(o.value(QLatin1String(key))).value_or(0);
}

bool flag_member(const QJsonObject& o, const char* key) {
    const QJsonValue value = o.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QUrl url_member(const QJsonObject& o, const char* key) {
    return QUrl(string_member(o, key), QUrl::TolerantMode);
}

struct ParsedObject {
    bool ok = false;
    QJsonObject object;
    QString error;
};

ParsedObject parse_object(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) return {false, {}, error.errorString()};
    if (!document.isObject()) return {false, {}, QStringLiteral("JSON document is not an object")};
    return {true, document.object(), {}};
}

bool is_ping(const QJsonObject& o) {
    return string_member(o, "zvws_opt_code") == QLatin1String("__zv_ping__");
}

} // namespace

QString encode_base64url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject relay_upload_init_message(const RelayFileSnapshot& file, const QString& relay_session_token,
                                      const QString& transfer_id, const RelayUploadInitOptions& options) {
    return upload_message(file, relay_session_token, transfer_id, options, "init");
}

QJsonObject relay_upload_resume_message(const RelayFileSnapshot& file, const QString& relay_session_token,
                                        const QString& transfer_id, const RelayUploadInitOptions& options) {
    return upload_message(file, relay_session_token, transfer_id, options, "resume");
}

QJsonObject relay_download_init_message(const QString& channel_token, bool file_meta_only,
                                        const RelayDownloadInitOptions& options) {
    QJsonObject o{{"action", "init"},
                  {"role", "download"},
                  {"token", channel_token},
                  {"client_kind", peer_kind_text(options.client_kind)},
                  {"durable_restart_resume", options.durable_restart_resume}};
    if (file_meta_only) o.insert("file_meta_only", true);
    add_download_bundle_members(o, options);
    return o;
}

QJsonObject relay_download_ready_message(const QString& channel_token, const RelayDownloadInitOptions& options) {
    QJsonObject o{{"action", "init"},
                  {"role", "download"},
                  {"download_ready", true},
                  {"token", channel_token},
                  {"client_kind", peer_kind_text(options.client_kind)},
                  {"durable_restart_resume", options.durable_restart_resume}};
    add_download_bundle_members(o, options);
    return o;
}

QJsonObject relay_download_resume_message(const QString& transfer_id, std::int64_t staking_point,
                                          std::int64_t encrypted_staked_chunk_index,
                                          const QString& encryption_profile, const QString& encryption_attempt_id,
                                          std::int64_t encrypted_next_frame_index, const QString& checkpoint_tag,
                                          const RelayDownloadInitOptions& options) {
    QJsonObject o{{"action", "resume"},
                  {"role", "download"},
                  {"transfer_id", transfer_id},
                  {"staking_point", static_cast<qint64>(staking_point)},
                  {"encrypted_staked_chunk_index", static_cast<qint64>(encrypted_staked_chunk_index)},
                  {"client_kind", peer_kind_text(options.client_kind)},
                  {"durable_restart_resume", options.durable_restart_resume}};
    if (!encryption_profile.isEmpty()) {
        o.insert("encryption_profile", encryption_profile);
        o.insert("encryption_attempt_id", encryption_attempt_id);
        o.insert("encrypted_next_frame_index", static_cast<qint64>(encrypted_next_frame_index));
        o.insert("checkpoint_tag", checkpoint_tag);
    }
    if (!options.bundle_id.isEmpty()) {
        // The transfer id argument stands: no second transfer_id for a bundle child here.
        o.insert("bundle_id", options.bundle_id);
        o.insert("bundle_child_id", options.bundle_child_id);
        o.insert("bundle_receiver_capability", encode_base64url(options.bundle_receiver_capability));
    }
    return o;
}

QJsonObject relay_set_resume_meta_message(std::int64_t staking_point, std::int64_t encrypted_staked_chunk_index,
                                          const QString& encryption_profile, const QString& encryption_attempt_id,
                                          std::int64_t encrypted_next_frame_index, const QString& checkpoint_tag) {
    QJsonObject inner{{"staking_point", static_cast<qint64>(staking_point)},
                      {"encrypted_staked_chunk_index", static_cast<qint64>(encrypted_staked_chunk_index)}};
    if (!encryption_profile.isEmpty()) {
        inner.insert("encryption_profile", encryption_profile);
        inner.insert("encryption_attempt_id", encryption_attempt_id);
        inner.insert("encrypted_next_frame_index", static_cast<qint64>(encrypted_next_frame_index));
        inner.insert("checkpoint_tag", checkpoint_tag);
    }
    return QJsonObject{{"zvws_set_resume_meta", inner}};
}

QJsonObject relay_download_eof_message() {
    return QJsonObject{{"action", "dl_EOF"}, {"role", "download"}};
}

QJsonObject relay_pong_message() {
    return QJsonObject{{"zvws_opt_code", "__zv_pong__"}};
}

RelayServerMessageResult parse_relay_server_message(const QString& text) {
    const ParsedObject parsed = parse_object(text);
    if (!parsed.ok) return {false, {}, parsed.error};
    const QJsonObject& o = parsed.object;
    RelayServerMessage m;
    if (is_ping(o)) {
        m.kind = RelayServerMessageKind::ping;
        return {true, m, {}};
    }
    const QString status = string_member(o, "status");
    if (status == QLatin1String("ok")) {
        m.kind = RelayServerMessageKind::file_info;
        m.file_name = string_member(o, "file_name");
        m.file_size = integer_member(o, "file_size");
    } else if (status == QLatin1String("ready")) {
        m.kind = RelayServerMessageKind::ready;
        m.file_name = string_member(o, "file_name");
        m.file_size = integer_member(o, "file_size");
        m.transfer_id = string_member(o, "transfer_id");
        m.transfer_url = url_member(o, "transfer_url");
        m.peer_client_kind = string_member(o, "peer_client_kind");
        m.peer_durable_restart_resume = flag_member(o, "peer_durable_restart_resume");
    } else if (status == QLatin1String("EOF")) {
        m.kind = RelayServerMessageKind::eof;
    } else if (status == QLatin1String("resume_meta")) {
        m.kind = RelayServerMessageKind::resume_meta;
        m.transfer_id = string_member(o, "transfer_id");
        m.transfer_url = url_member(o, "transfer_url");
        m.staked_offset = integer_member(o, "staked_offset");
        m.encrypted_staked_chunk_index = integer_member(o, "encrypted_staked_chunk_index");
        m.encryption_profile = string_member_or(o, "encryption_profile", "client_encryption_profile");
        m.encryption_attempt_id = string_member(o, "encryption_attempt_id");
        m.encrypted_next_frame_index = integer_member(o, "encrypted_next_frame_index");
        m.checkpoint_tag = string_member_or(o, "checkpoint_tag", "encrypted_checkpoint_tag");
        m.peer_client_kind = string_member(o, "peer_client_kind");
        m.peer_durable_restart_resume = flag_member(o, "peer_durable_restart_resume");
    } else {
        m.kind = RelayServerMessageKind::other;
        m.status = status;
    }
    return {true, m, {}};
}

RelayUploadServerMessageResult parse_relay_upload_server_message(const QString& text) {
    const ParsedObject parsed = parse_object(text);
    if (!parsed.ok) return {false, {}, parsed.error};
    const QJsonObject& o = parsed.object;
    using K = RelayUploadServerMessageKind;
    RelayUploadServerMessage m;
    if (is_ping(o)) {
        m.kind = K::ping;
        return {true, m, {}};
    }
    const auto read_session = [&] {
        m.relay_session_token = string_member(o, "relay_session_token");
        m.relay_token_expires_at = integer_member(o, "relay_token_expires_at");
        m.relay_vertical = string_member(o, "relay_vertical");
    };
    const auto read_peer = [&] {
        m.peer_client_kind = string_member(o, "peer_client_kind");
        m.peer_durable_restart_resume = flag_member(o, "peer_durable_restart_resume");
    };
    const QString status = string_member(o, "status");
    if (status == QLatin1String("ok")) {
        m.kind = K::created;
        m.direct_url = string_member(o, "direct_url");
        m.transfer_url = url_member(o, "transfer_url");
        m.fc_grant = integer_member(o, "fc_grant");
        m.expires_at = integer_member(o, "expires_at");
        read_session();
        read_peer();
    } else if (status == QLatin1String("start")) {
        m.kind = K::start;
        m.dl_is_resume_capable = flag_member(o, "dl_is_resume_capable");
        read_peer();
    } else if (status == QLatin1String("fc_grant")) {
        m.kind = K::flow_grant;
        m.bytes = integer_member(o, "bytes");
    } else if (status == QLatin1String("pending_close")) {
        m.kind = K::pending_close;
    } else if (status == QLatin1String("close")) {
        m.kind = K::close;
    } else if (status == QLatin1String("resume_meta")) {
        m.kind = K::resume_meta;
        m.direct_url = string_member(o, "direct_url");
        m.fc_grant = integer_member(o, "fc_grant");
        m.transfer_id = string_member(o, "transfer_id");
        m.transfer_url = url_member(o, "transfer_url");
        m.staked_offset = integer_member(o, "staked_offset");
        m.encrypted_staked_chunk_index = integer_member(o, "encrypted_staked_chunk_index");
        m.encryption_profile = string_member_or(o, "encryption_profile", "client_encryption_profile");
        m.encryption_attempt_id = string_member(o, "encryption_attempt_id");
        m.encrypted_next_frame_index = integer_member(o, "encrypted_next_frame_index");
        m.checkpoint_tag = string_member_or(o, "checkpoint_tag", "encrypted_checkpoint_tag");
        m.profile_tag = string_member_or(o, "profile_tag", "encrypted_profile_tag");
        read_session();
        read_peer();
    } else {
        m.kind = K::other;
        m.status = status;
    }
    return {true, m, {}};
}

std::optional<QUrl> parse_relay_connect_to(const QString& close_reason) {
    const ParsedObject parsed = parse_object(close_reason);
    if (!parsed.ok) return std::nullopt;
    const QJsonValue value = parsed.object.value(QLatin1String("connect_to"));
    if (!value.isString()) return std::nullopt;
    const QUrl url(value.toString(), QUrl::TolerantMode);
    if (!url.isValid() || url.isEmpty()) return std::nullopt;
    return url;
}

QString relay_link_base_text(const QUrl& url) {
    QString text = url.toString();
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

QUrl relay_download_endpoint(const QUrl& url) {
    QUrl endpoint;
    endpoint.setScheme(url.scheme());
    endpoint.setHost(url.host(QUrl::FullyDecoded));
    if (url.port() > 0) endpoint.setPort(url.port());
    return endpoint;
}

QUrl build_relay_download_link(const QUrl& base_url, const QString& channel_pointer) {
    if (base_url.isEmpty() || channel_pointer.isEmpty()) return {};
    return QUrl(QStringLiteral("%1/dl#dp=%2").arg(relay_link_base_text(base_url), channel_pointer),
                QUrl::TolerantMode);
}

QUrl build_relay_encrypted_download_link(const QUrl& base_url, const QString& channel_pointer,
                                         const QByteArray& content_key, const QString& encryption_attempt_id) {
    if (base_url.isEmpty() || channel_pointer.isEmpty() || content_key.size() != 32) return {};
    QString text = QStringLiteral("%1/dl#dp=%2&enc=v2&k=%3")
                       .arg(relay_link_base_text(base_url), channel_pointer, encode_base64url(content_key));
    if (!encryption_attempt_id.isEmpty()) text += QStringLiteral("&rp=fixed1&a=") + encryption_attempt_id;
    return QUrl(text, QUrl::TolerantMode);
}

QString build_relay_resume_download_link(const QUrl& channel_url, const QString& content_key_text,
                                         const QString& encryption_attempt_id) {
    if (channel_url.isEmpty()) return {};
    QUrl channel = channel_url;
    QUrlQuery query(channel);
    if (!query.hasQueryItem(QStringLiteral("token"))) {
        query.addQueryItem(QStringLiteral("token"), QStringLiteral("resume"));
    }
    channel.setQuery(query);
    const QString pointer = encode_base64url(channel.toString(QUrl::FullyEncoded).toUtf8());
    QString text = QStringLiteral("https://") + QLatin1String(kRelayResumeLinkHost) + QStringLiteral("/dl#dp=") + pointer;
    const QString key = content_key_text.trimmed();
    if (!key.isEmpty()) {
        if (native::decode_base64url(key.toUtf8()).size() != 32) return {};
        text += QStringLiteral("&enc=v2&k=") + key;
        const QString attempt = encryption_attempt_id.trimmed();
        if (!attempt.isEmpty()) text += QStringLiteral("&rp=fixed1&a=") + attempt;
    }
    return text;
}

namespace {

// The fragment as a query, or, for a bare pointer (no "=" and no "&"), that pointer.
struct LinkFragment {
    bool bare_pointer = false;
    QString pointer;
    QUrlQuery items;
};

LinkFragment link_fragment(const QString& link) {
    const QString trimmed = link.trimmed();
    const QUrl url(trimmed, QUrl::TolerantMode);
    LinkFragment fragment;
    if (url.isValid() && !url.fragment().isEmpty()) {
        fragment.items = QUrlQuery(url.fragment());
        return fragment;
    }
    QString text = trimmed;
    if (text.startsWith(QLatin1Char('#'))) text.remove(0, 1);
    if (!text.contains(QLatin1Char('=')) && !text.contains(QLatin1Char('&'))) {
        fragment.bare_pointer = true;
        fragment.pointer = text;
        return fragment;
    }
    fragment.items = QUrlQuery(text);
    return fragment;
}

} // namespace

QString relay_link_fragment_value(const QString& link, const QString& name) {
    const LinkFragment fragment = link_fragment(link);
    if (fragment.bare_pointer) return name == QLatin1String("dp") ? fragment.pointer : QString();
    return fragment.items.queryItemValue(name);
}

bool relay_link_has_fragment_item(const QString& link, const QString& name) {
    const LinkFragment fragment = link_fragment(link);
    return !fragment.bare_pointer && fragment.items.hasQueryItem(name);
}

RelayDownloadLink parse_relay_download_link(const QString& link) {
    RelayDownloadLink result;
    const auto fail = [&](const char* message) {
        result.ok = false;
        result.error = QString::fromUtf8(message);
        return result;
    };
    const QString pointer = relay_link_fragment_value(link, QStringLiteral("dp")).trimmed();
    if (pointer.isEmpty()) return fail("Download link is missing its Relay token.");
    QString channel_text = QString::fromUtf8(native::decode_base64url(pointer.toUtf8())).trimmed();
    if (channel_text.isEmpty()) channel_text = pointer; // a link may carry the channel URL in plain form
    QUrl channel(channel_text, QUrl::TolerantMode);
    if (!channel.isValid() || channel.scheme().isEmpty()) return fail("Download link token is not a Relay endpoint.");
    const QString scheme = channel.scheme().toLower();
    if (scheme == QLatin1String("http")) channel.setScheme(QStringLiteral("ws"));
    if (scheme == QLatin1String("https")) channel.setScheme(QStringLiteral("wss"));
    result.channel_token = QUrlQuery(channel).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).trimmed();
    if (result.channel_token.isEmpty()) return fail("Download link token is missing its channel token.");
    result.endpoint = relay_download_endpoint(channel);
    if (!result.endpoint.isValid() || result.endpoint.host().isEmpty()) {
        return fail("Download link has an invalid Relay endpoint.");
    }
    const QString enc = relay_link_fragment_value(link, QStringLiteral("enc"));
    const QString key = relay_link_fragment_value(link, QStringLiteral("k"));
    const QString rp = relay_link_fragment_value(link, QStringLiteral("rp"));
    const QString attempt = relay_link_fragment_value(link, QStringLiteral("a"));
    const bool has_enc = relay_link_has_fragment_item(link, QStringLiteral("enc"));
    const bool has_key = relay_link_has_fragment_item(link, QStringLiteral("k"));
    if (relay_link_has_fragment_item(link, QStringLiteral("iv"))) {
        return fail("Relay download link uses an unsupported encryption version.");
    }
    if (!has_enc && !has_key) {
        result.ok = true;
        return result;
    }
    if (enc != QLatin1String("v2") || key.isEmpty()) {
        return fail("Relay encrypted download links require enc=v2 and a 32-byte key.");
    }
    const QByteArray content_key = native::decode_base64url(key.toUtf8());
    if (content_key.size() != 32) return fail("Download link has invalid encryption material.");
    result.encrypted = true;
    result.content_key = content_key;
    result.content_key_text = key;
    if (!rp.isEmpty() || !attempt.isEmpty()) {
        if (rp != QLatin1String("fixed1") || attempt.isEmpty()) {
            return fail("Relay encrypted download link has an invalid resume profile.");
        }
        result.resume_profile = QStringLiteral("fixed-v1");
        result.encryption_attempt_id = attempt;
    }
    result.ok = true;
    return result;
}

} // namespace zorvan::desktop::relay
