#pragma once

// The stand-in relay: a WebSocket server on 127.0.0.1 (ws, or wss with the test CA) that pairs an
// uploading sender with a downloading receiver. Upload sockets open on upload_url() and send an
// "init" or "resume" message; download sockets open at "/" and name their channel by token. The
// relay forwards the sender's binary messages to the receiver, grants the sender credit in wire
// bytes as the receiver takes them, and ends the channel by byte count (plain) or at the frame
// that carries the final flag (encrypted). It computes no tags: resume state is echoed as the
// sender reported it. Lives on the thread that creates it; tests read it from that thread.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace zorvan::test_support {

struct RelaySocketChannel {
    QString token;
    QString transfer_id;
    std::int64_t file_size = 0;
    QString file_name;
    bool encrypted = false;
    std::int64_t wire_bytes_received = 0; // contiguous stream position of the sender
    std::int64_t wire_bytes_forwarded = 0;
    bool receiver_started = false;
    bool finished = false;
    QJsonObject last_resume_state; // as the sender reported it
    QList<QJsonObject> upload_messages; // every text message the sender sent
    // How many times each wire offset arrived (offset of a binary message's first byte -> count).
    std::map<std::int64_t, int> binary_offsets;
    QByteArray frame_scan; // encrypted: bytes not yet parsed into whole frames
    std::int64_t messages_forwarded = 0; // binary messages passed to the receiver (one frame each when encrypted)
    QWebSocket* upload = nullptr;
    QWebSocket* download = nullptr;
};

struct RelaySocketSwitches {
    std::int64_t initial_credit_bytes = 4 * 1048576;
    std::optional<std::int64_t> drop_upload_after_bytes; // abort the sender once when a message would pass this
    bool stall = false;                                   // forward nothing, grant nothing
    bool auto_grant = true;                               // give back credit for every forwarded message
    bool malformed_created = false;                       // answer "init" with text that is not JSON
    std::optional<int> close_upload_code;                 // close the sender on "init" with code and reason
    QString close_upload_reason;
    int close_upload_times = -1;                          // how many inits to close that way; -1 every one
    std::optional<std::int64_t> corrupt_frame;            // flip one byte of that frame on its way to the receiver
    bool forge_checkpoint_tag = false;                    // answer "resume" with a checkpoint tag no key made
};

class RelaySocketServer : public QObject {
    Q_OBJECT

public:
    explicit RelaySocketServer(QObject* parent = nullptr);
    ~RelaySocketServer() override;

    bool listen(const std::optional<QSslConfiguration>& tls = std::nullopt);
    QUrl upload_url() const; // the address to hand out as "ws_host"
    QUrl base_url() const;

    RelaySocketSwitches& switches() { return switches_; }
    const QHash<QString, std::shared_ptr<RelaySocketChannel>>& channels() const { return channels_; }
    std::shared_ptr<RelaySocketChannel> channel_for_transfer(const QString& transfer_id) const;
    // Sends a control message to the sender of that transfer; false when it has no socket.
    bool send_to_upload(const QString& transfer_id, const QJsonObject& message);
    int upload_connections() const { return upload_connections_; }
    int pongs() const { return pongs_; }
    int metadata_requests() const { return metadata_requests_; }
    QList<QJsonObject> first_upload_messages() const { return first_upload_messages_; }
    // Wall-clock arrival of each of those messages, in milliseconds.
    QList<qint64> first_upload_message_times_ms() const { return first_upload_message_times_ms_; }

private:
    void accept_connection();
    void handle_text(QWebSocket* socket, const QString& text);
    void handle_binary(QWebSocket* socket, const QByteArray& bytes);
    void handle_upload_init(QWebSocket* socket, const QJsonObject& message);
    void handle_download_init(QWebSocket* socket, const QJsonObject& message);
    void start_if_paired(const std::shared_ptr<RelaySocketChannel>& channel);
    void finish_if_complete(const std::shared_ptr<RelaySocketChannel>& channel);
    bool final_frame_seen(RelaySocketChannel& channel, const QByteArray& bytes);
    std::shared_ptr<RelaySocketChannel> channel_of(QWebSocket* socket) const;

    std::unique_ptr<QWebSocketServer> server_;
    bool secure_ = false;
    RelaySocketSwitches switches_;
    QHash<QString, std::shared_ptr<RelaySocketChannel>> channels_; // by token
    QHash<QWebSocket*, QString> socket_tokens_;
    QList<QJsonObject> first_upload_messages_;
    QList<qint64> first_upload_message_times_ms_;
    int upload_connections_ = 0;
    int pongs_ = 0;
    int metadata_requests_ = 0;
};

} // namespace zorvan::test_support
