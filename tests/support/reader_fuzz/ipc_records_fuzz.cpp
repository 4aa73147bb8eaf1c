// IPC frames and message records, and the authentication proof, as the server and client read them.

#include "reader_fuzz.h"

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

using namespace zorvan::desktop::ipc;

namespace {

const QByteArray kSecret(32, 's');
constexpr qint64 kWindowMs = 30000;
constexpr qint64 kFixedNowMs = 1'790'000'000'000;

void read_message(const QJsonObject& message)
{
    QString error;
    if (validate_request(message, &error)) {
        ZV_FUZZ_CHECK(!request_method(message).isEmpty());
        request_id(message);
        request_params(message);
    }
    if (is_event_message(message)) {
        parse_event(message);
    }
    if (is_request_completed_event(message)) {
        parse_request_completed_event(message);
    }
    parse_response(message);

    IpcAuthReplayCache cache(8);
    authenticate_ipc_request(message, kSecret, cache, kWindowMs);
    authenticate_ipc_response(message, kSecret, cache, kWindowMs);
    authenticate_ipc_event(message, kSecret, cache, kWindowMs);
    // Whatever the message holds, its own proof verifies once and its nonce is then a replay.
    const QJsonObject signed_request = sign_ipc_request(message, kSecret);
    ZV_FUZZ_CHECK(authenticate_ipc_request(signed_request, kSecret, cache, kWindowMs).ok);
    ZV_FUZZ_CHECK(!authenticate_ipc_request(signed_request, kSecret, cache, kWindowMs).ok);
    const QJsonObject signed_event = sign_ipc_event(message, kSecret);
    ZV_FUZZ_CHECK(verify_ipc_auth_proof(signed_event, kSecret, canonical_event_text, kWindowMs).ok);

    if (is_crypto_handshake_message(message)) {
        validate_crypto_hello(message, QStringLiteral("client_hello"), QStringLiteral("fuzz"), &error);
        IpcCryptoSession session;
        QJsonObject server_hello;
        accept_client_hello(message, QStringLiteral("fuzz"), kSecret, &session, &server_hello, &error);
    }
}

} // namespace

ZV_FUZZ_TARGET(ipc_records)
{
    static const bool clock_fixed = [] {
        set_ipc_wall_clock([] { return kFixedNowMs; });
        return true;
    }();
    (void)clock_fixed;

    const QByteArray input = zorvan::fuzz::bytes_of(data, size);
    // As a stream of frames: every frame taken shortens the buffer, and a frame re-encodes to its own bytes.
    QByteArray buffer = input;
    for (int frames = 0; frames < 16; ++frames) {
        const qsizetype before = buffer.size();
        const IpcJsonFrameRead read = take_json_frame(buffer);
        if (read.status != IpcFrameStatus::frame) {
            ZV_FUZZ_CHECK(read.status != IpcFrameStatus::incomplete || buffer.size() == before);
            break;
        }
        ZV_FUZZ_CHECK(buffer.size() < before);
        read_message(read.object);
        QByteArray again = encode_json_frame(read.object);
        const IpcJsonFrameRead reread = take_json_frame(again);
        ZV_FUZZ_CHECK(reread.status == IpcFrameStatus::frame && reread.object == read.object);
    }
    // As a bare message.
    read_message(zorvan::fuzz::json_object_of(input));
    decode_ipc_secret(QString::fromUtf8(input));
    decode_base64url_lenient(input);
    return 0;
}
