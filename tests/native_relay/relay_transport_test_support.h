#pragma once

// The stand-ins a live relay send talks to (REST over https, the relay over ws or wss, a CA made for
// the run) and a receiving peer that checks what arrives.

#include "native_relay/relay_transport.h"

#include "native_relay/local_relay_source.h"

#include "client_side_crypto/relay_frame.h"
#include "desktop_client/relay/relay_protocol.h"
#include "native_relay/relay_transport_helpers.h"
#include "service/relay_endpoints.h"
#include "service/relay_socket_server.h"
#include "service/test_certificates.h"
#include "service/test_service.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>
#include <optional>
#include <random>

namespace zorvan::desktop::relay::test {


using test_support::RelaySocketServer;
using test_support::TestService;
using test_support::wait_until;

inline constexpr int kTransferWaitMs = 60000;

inline QByteArray pattern_bytes(std::int64_t size, unsigned seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 generator(seed);
    char* data = bytes.data();
    for (std::int64_t i = 0; i < size; ++i) data[i] = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The identity a selection records for the file, as the send's source reads it.
inline QString recorded_identity(const QString& path) {
    native::LocalRelaySource source(path, QString(), QString(), false);
    EXPECT_TRUE(source.open(nullptr));
    return source.identity().identity_json;
}

// The other side of the transfer: opens the share link at the relay, takes every binary message
// and, for an encrypted link, opens the frames with the link's key one by one.
class ReceiverPeer {
public:
    explicit ReceiverPeer(const QUrl& share_url) : ReceiverPeer(parse_relay_download_link(share_url.toString())) {}
    explicit ReceiverPeer(RelayDownloadLink link) : link_(std::move(link)) {
        QObject::connect(&socket_, &QWebSocket::connected, [this] {
            socket_.sendTextMessage(QString::fromUtf8(
                QJsonDocument(relay_download_init_message(link_.channel_token, false, {})).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&socket_, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
            wire_bytes_ += bytes.size();
            if (link_.encrypted) {
                pending_.append(bytes);
                open_whole_frames();
            } else {
                hash_.addData(bytes);
                plain_bytes_ += bytes.size();
            }
        });
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const RelayServerMessageResult parsed = parse_relay_server_message(text);
            if (parsed.ok && parsed.message.kind == RelayServerMessageKind::eof) eof_ = true;
        });
    }

    bool link_ok() const { return link_.ok; }
    bool encrypted() const { return link_.encrypted; }
    void open() { socket_.open(link_.endpoint); }
    bool eof() const { return eof_; }
    bool frame_error() const { return frame_error_; }
    bool final_seen() const { return final_seen_; }
    std::int64_t plain_bytes() const { return plain_bytes_; }
    std::int64_t frames() const { return frames_; }
    QByteArray sha256() { return hash_.result(); }

private:
    void open_whole_frames() {
        while (pending_.size() >= int(native::kRelayFrameHeaderBytes)) {
            native::RelayFrameHeader header;
            if (!native::parse_relay_frame_header(reinterpret_cast<const std::uint8_t*>(pending_.constData()),
                                                  std::size_t(pending_.size()), header)) {
                frame_error_ = true;
                return;
            }
            const int whole = int(native::kRelayFrameOverheadBytes + header.payload_length);
            if (pending_.size() < whole) return;
            native::RelayFramePlaintext plain;
            const auto key = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(link_.content_key.constData()), 32);
            if (header.sequence != frames_ || final_seen_ ||
                !native::open_relay_frame(
                    key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pending_.constData()),
                                                       std::size_t(whole)),
                    plain)) {
                frame_error_ = true;
                return;
            }
            hash_.addData(QByteArrayView(reinterpret_cast<const char*>(plain.payload.data()),
                                         qsizetype(plain.payload.size())));
            plain_bytes_ += std::int64_t(plain.payload.size());
            final_seen_ = plain.final_flag;
            ++frames_;
            pending_.remove(0, whole);
        }
    }

    RelayDownloadLink link_;
    QWebSocket socket_;
    QByteArray pending_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    std::int64_t wire_bytes_ = 0;
    std::int64_t plain_bytes_ = 0;
    std::uint32_t frames_ = 0;
    bool eof_ = false;
    bool frame_error_ = false;
    bool final_seen_ = false;
};

struct SendCase {
    const char* name;
    std::int64_t size;
    bool encrypted;
};

// The REST stand-in over https and the relay stand-in over ws or wss, both with a CA made for this
// run that the process trusts; verification stays on.
class RelayTransportTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<QTemporaryDir>();
        certificates = test_support::TestCertificates::create(folder->path());
        if (certificates) {
            previous = QSslConfiguration::defaultConfiguration();
            QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
            trusting.setCaCertificates(certificates->client_configuration().caCertificates());
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
    }
    static void TearDownTestSuite() {
        if (certificates) QSslConfiguration::setDefaultConfiguration(previous);
        certificates.reset();
        folder.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(certificates.has_value()) << "openssl could not make the test authority";
        test_support::TestServiceOptions options;
        options.tls = certificates->server_configuration();
        ASSERT_TRUE(service.start(options));
        ASSERT_TRUE(relay.listen(secure() ? std::optional(certificates->server_configuration()) : std::nullopt));
        service.relay().set_ws_host(relay.upload_url().toString());
        service.relay().set_single_link_lookup(QString());
    }

    bool secure() const { return GetParam(); }

    RelayClientConfig config() {
        RelayClientConfig c;
        c.base_url = service.base_url();
        c.session_cookie = QStringLiteral("session-1");
        c.network_timeout_ms = 20000;
        c.websocket_timeout_ms = 20000;
        c.resume_reservation_hook = [](const QString&) { return true; };
        c.transfer_resources = governor;
        c.resume_persister = [this](const QString&, const RelayResumeMetadata& metadata) {
            saved.push_back(metadata);
            return true;
        };
        return c;
    }

    StartRelaySendRequest request_for(std::int64_t size, bool encrypted) {
        const QString path = files.filePath(QStringLiteral("file-%1.bin").arg(size));
        content = pattern_bytes(size, unsigned(size));
        EXPECT_TRUE(test_support::write_file(path, content));
        StartRelaySendRequest request;
        RelayFileSnapshot file;
        file.local_path = path;
        file.display_name = QStringLiteral("file.bin");
        file.size = size;
        file.source_identity_json = recorded_identity(path);
        request.files = {file};
        request.history_file_name = QStringLiteral("file.bin");
        request.workspace_id = QStringLiteral("private");
        request.client_encrypted = encrypted;
        return request;
    }

    std::shared_ptr<RelayTransfer> new_transfer(const StartRelaySendRequest& request) {
        RelayRetryPolicy policy;
        policy.max_attempts = 3;
        policy.base_delay_ms = 1;
        policy.max_delay_ms = 5;
        auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("transfer-1"), request, policy);
        transfer->mark_preparing();
        return transfer;
    }

    static RelayTransferState state(const std::shared_ptr<RelayTransfer>& transfer) {
        return transfer->snapshot().state;
    }

    // One whole send against the stand-ins, checked at the receiver.
    void run_send_case(const SendCase& c) {
        const int channels_before = int(relay.channels().size());
        const StartRelaySendRequest request = request_for(c.size, c.encrypted);
        const auto transfer = new_transfer(request);
        QWebSocketRelayTransport transport(config());
        transport.start_send(transfer, request);
        ASSERT_TRUE(wait_until([&] { return state(transfer) == RelayTransferState::waiting_for_receiver; },
                               kTransferWaitMs))
            << relay_transfer_state_name(state(transfer)).toStdString() << " "
            << transfer->snapshot().safe_error_message.toStdString();
        const QUrl share_url = transfer->snapshot().share_url;
        EXPECT_EQ(share_url.scheme(), "https");
        ReceiverPeer receiver(share_url);
        ASSERT_TRUE(receiver.link_ok());
        EXPECT_EQ(receiver.encrypted(), c.encrypted);
        // Nothing goes out before the receiver is there.
        ASSERT_EQ(int(relay.channels().size()), channels_before + 1);
        const auto channel = relay.channel_for_transfer(transfer->snapshot().server_transfer_id);
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->wire_bytes_received, 0);
        receiver.open();
        ASSERT_TRUE(wait_until([&] { return receiver.eof() && state(transfer) == RelayTransferState::completed; },
                               kTransferWaitMs))
            << relay_transfer_state_name(state(transfer)).toStdString() << " "
            << transfer->snapshot().safe_error_message.toStdString();
        EXPECT_FALSE(receiver.frame_error());
        EXPECT_EQ(receiver.plain_bytes(), c.size);
        EXPECT_EQ(receiver.sha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        if (c.encrypted) {
            EXPECT_TRUE(receiver.final_seen());
            EXPECT_EQ(receiver.frames(), fixed_v1_frame_count(c.size));
            EXPECT_EQ(channel->wire_bytes_received, c.size + 28 * fixed_v1_frame_count(c.size));
        } else {
            EXPECT_EQ(channel->wire_bytes_received, c.size);
        }
        // Every wire offset arrived once.
        for (const auto& [offset, count] : channel->binary_offsets) EXPECT_EQ(count, 1) << offset;
        EXPECT_TRUE(wait_until([&] { return transport.is_transfer_idle(transfer->id()); }, 5000));
    }

    static inline std::unique_ptr<QTemporaryDir> folder;
    static inline std::optional<test_support::TestCertificates> certificates;
    static inline QSslConfiguration previous;

    // The transfer governor the sends use; none: the transport sends inline.
    std::shared_ptr<native::TransferResources> governor;
    TestService service;
    RelaySocketServer relay;
    QTemporaryDir files;
    QByteArray content;
    std::vector<RelayResumeMetadata> saved;
};


} // namespace zorvan::desktop::relay::test
