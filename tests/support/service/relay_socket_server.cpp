#include "service/relay_socket_server.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

namespace zorvan::test_support {
namespace {

constexpr int kFrameHeaderBytes = 12;
constexpr int kFrameTagBytes = 16;
constexpr char kUploadPath[] = "/upload";

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString base64url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::uint32_t read_u32_be(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

} // namespace

RelaySocketServer::RelaySocketServer(QObject* parent) : QObject(parent) {}

RelaySocketServer::~RelaySocketServer() {
    // The sockets' handlers use the tables, so they go before the members do.
    for (QWebSocket* socket : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        delete socket;
    }
    if (server_) server_->close();
}

bool RelaySocketServer::listen(const std::optional<QSslConfiguration>& tls) {
    secure_ = tls.has_value();
    server_ = std::make_unique<QWebSocketServer>(QStringLiteral("relay-stand-in"),
                                                 secure_ ? QWebSocketServer::SecureMode
                                                         : QWebSocketServer::NonSecureMode);
    if (tls) server_->setSslConfiguration(*tls);
    connect(server_.get(), &QWebSocketServer::newConnection, this, &RelaySocketServer::accept_connection);
    return server_->listen(QHostAddress::LocalHost, 0);
}

QUrl RelaySocketServer::base_url() const {
    QUrl url;
    url.setScheme(secure_ ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(server_ ? server_->serverPort() : 0);
    url.setPath(QStringLiteral("/"));
    return url;
}

QUrl RelaySocketServer::upload_url() const {
    QUrl url = base_url();
    url.setPath(QLatin1String(kUploadPath));
    return url;
}

std::shared_ptr<RelaySocketChannel> RelaySocketServer::channel_for_transfer(const QString& transfer_id) const {
    for (const auto& channel : channels_) {
        if (channel->transfer_id == transfer_id) return channel;
    }
    return nullptr;
}

bool RelaySocketServer::send_to_upload(const QString& transfer_id, const QJsonObject& message) {
    const auto channel = channel_for_transfer(transfer_id);
    if (!channel || !channel->upload) return false;
    channel->upload->sendTextMessage(compact(message));
    return true;
}

std::shared_ptr<RelaySocketChannel> RelaySocketServer::channel_of(QWebSocket* socket) const {
    const auto found = socket_tokens_.constFind(socket);
    return found == socket_tokens_.constEnd() ? nullptr : channels_.value(*found);
}

void RelaySocketServer::accept_connection() {
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { handle_text(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray& bytes) { handle_binary(socket, bytes); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            if (const auto channel = channel_of(socket)) {
                if (channel->upload == socket) channel->upload = nullptr;
                if (channel->download == socket) channel->download = nullptr;
            }
            socket_tokens_.remove(socket);
            socket->deleteLater();
        });
    }
}

void RelaySocketServer::handle_text(QWebSocket* socket, const QString& text) {
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.value("zvws_opt_code").toString() == QLatin1String("__zv_pong__")) {
        ++pongs_;
        return;
    }
    const QString role = message.value("role").toString();
    if (role == QLatin1String("upload")) {
        handle_upload_init(socket, message);
    } else if (role == QLatin1String("download")) {
        handle_download_init(socket, message);
    } else if (const auto channel = channel_of(socket)) {
        if (message.contains("zvws_set_resume_meta")) {
            channel->last_resume_state = message.value("zvws_set_resume_meta").toObject();
        }
        channel->upload_messages.append(message);
    }
}

void RelaySocketServer::handle_upload_init(QWebSocket* socket, const QJsonObject& message) {
    ++upload_connections_;
    first_upload_messages_.append(message);
    first_upload_message_times_ms_.append(QDateTime::currentMSecsSinceEpoch());
    if (switches_.close_upload_code && switches_.close_upload_times != 0) {
        if (switches_.close_upload_times > 0) --switches_.close_upload_times;
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(*switches_.close_upload_code),
                      switches_.close_upload_reason);
        return;
    }
    if (switches_.malformed_created) {
        socket->sendTextMessage(QStringLiteral("{not json"));
        return;
    }
    const QString transfer_id = message.value("transfer_id").toString();
    std::shared_ptr<RelaySocketChannel> channel = channel_for_transfer(transfer_id);
    const bool resuming = message.value("action").toString() == QLatin1String("resume") && channel;
    if (!channel) {
        channel = std::make_shared<RelaySocketChannel>();
        channel->token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        channel->transfer_id = transfer_id;
        channel->file_size = message.value("file_size").toInteger();
        channel->file_name = message.value("file_name").toString();
        channel->encrypted = message.value("using_client_encryption").toBool();
        channels_.insert(channel->token, channel);
    }
    channel->upload_messages.append(message);
    channel->upload = socket;
    socket_tokens_.insert(socket, channel->token);

    QUrl pointer = base_url();
    pointer.setQuery(QStringLiteral("token=") + channel->token);
    const QString direct_url = base64url(pointer.toString().toUtf8());
    QUrl transfer_url = upload_url();
    transfer_url.setPath(transfer_url.path() + "/" + transfer_id);
    if (resuming) {
        QJsonObject reply{{"status", "resume_meta"},
                          {"direct_url", direct_url},
                          {"fc_grant", qint64(switches_.initial_credit_bytes)},
                          {"transfer_id", transfer_id},
                          {"transfer_url", transfer_url.toString()},
                          {"staked_offset", qint64(channel->wire_bytes_received)}};
        for (auto it = channel->last_resume_state.begin(); it != channel->last_resume_state.end(); ++it) {
            reply.insert(it.key(), it.value());
        }
        if (switches_.forge_checkpoint_tag) reply.insert("checkpoint_tag", base64url(QByteArray(32, '\x11')));
        socket->sendTextMessage(compact(reply));
        return;
    }
    socket->sendTextMessage(compact(QJsonObject{{"status", "ok"},
                                                {"direct_url", direct_url},
                                                {"transfer_url", transfer_url.toString()},
                                                {"fc_grant", qint64(switches_.initial_credit_bytes)},
                                                {"expires_at", 4102444800LL}}));
    start_if_paired(channel);
}

void RelaySocketServer::handle_download_init(QWebSocket* socket, const QJsonObject& message) {
    const std::shared_ptr<RelaySocketChannel> channel = channels_.value(message.value("token").toString());
    if (!channel) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown token"));
        return;
    }
    // A metadata request only learns what the channel carries; it never pairs.
    if (message.value("file_meta_only").toBool()) {
        ++metadata_requests_;
        QUrl transfer_url = upload_url();
        transfer_url.setPath(transfer_url.path() + "/" + channel->transfer_id);
        socket->sendTextMessage(compact(QJsonObject{{"status", "ready"},
                                                    {"file_name", channel->file_name},
                                                    {"file_size", qint64(channel->file_size)},
                                                    {"transfer_id", channel->transfer_id},
                                                    {"transfer_url", transfer_url.toString()}}));
        return;
    }
    channel->download = socket;
    socket_tokens_.insert(socket, channel->token);
    socket->sendTextMessage(compact(QJsonObject{{"status", "ready"},
                                                {"file_size", qint64(channel->file_size)},
                                                {"transfer_id", channel->transfer_id}}));
    start_if_paired(channel);
}

void RelaySocketServer::start_if_paired(const std::shared_ptr<RelaySocketChannel>& channel) {
    if (channel->receiver_started || !channel->upload || !channel->download) return;
    channel->receiver_started = true;
    channel->upload->sendTextMessage(compact(QJsonObject{{"status", "start"}, {"peer_client_kind", "desktop"}}));
    if (!channel->encrypted && channel->file_size == 0) finish_if_complete(channel);
}

bool RelaySocketServer::final_frame_seen(RelaySocketChannel& channel, const QByteArray& bytes) {
    channel.frame_scan.append(bytes);
    bool final_seen = false;
    while (channel.frame_scan.size() >= kFrameHeaderBytes) {
        const std::int64_t length = read_u32_be(channel.frame_scan.constData() + 8);
        const std::int64_t whole = kFrameHeaderBytes + length + kFrameTagBytes;
        if (channel.frame_scan.size() < whole) break;
        final_seen = final_seen || channel.frame_scan.at(3) != 0;
        channel.frame_scan.remove(0, whole);
    }
    return final_seen;
}

void RelaySocketServer::handle_binary(QWebSocket* socket, const QByteArray& bytes) {
    const auto channel = channel_of(socket);
    if (!channel || channel->upload != socket || channel->finished) return;
    // A dropped message never counts as received: the sender must send it again after resuming.
    if (switches_.drop_upload_after_bytes &&
        channel->wire_bytes_received + bytes.size() > *switches_.drop_upload_after_bytes) {
        switches_.drop_upload_after_bytes.reset();
        socket->abort();
        return;
    }
    ++channel->binary_offsets[channel->wire_bytes_received];
    channel->wire_bytes_received += bytes.size();
    const bool final_frame = channel->encrypted && final_frame_seen(*channel, bytes);
    if (switches_.stall) return;
    if (channel->download) {
        QByteArray forwarded = bytes;
        // The byte after the header: ciphertext, or the tag of an empty frame.
        if (switches_.corrupt_frame && *switches_.corrupt_frame == channel->messages_forwarded && !forwarded.isEmpty()) {
            const qsizetype at = std::min<qsizetype>(kFrameHeaderBytes, forwarded.size() - 1);
            forwarded[at] = char(forwarded.at(at) ^ 0x01);
        }
        channel->download->sendBinaryMessage(forwarded);
        channel->wire_bytes_forwarded += bytes.size();
        ++channel->messages_forwarded;
    }
    if (switches_.auto_grant) {
        socket->sendTextMessage(compact(QJsonObject{{"status", "fc_grant"}, {"bytes", qint64(bytes.size())}}));
    }
    if (final_frame || (!channel->encrypted && channel->wire_bytes_received >= channel->file_size)) {
        finish_if_complete(channel);
    }
}

void RelaySocketServer::finish_if_complete(const std::shared_ptr<RelaySocketChannel>& channel) {
    channel->finished = true;
    if (channel->download) channel->download->sendTextMessage(compact(QJsonObject{{"status", "EOF"}}));
    if (channel->upload) channel->upload->sendTextMessage(compact(QJsonObject{{"status", "close"}}));
}

} // namespace zorvan::test_support
