// Cost of one message on the local IPC channel: proof, seal and open.
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <benchmark/benchmark.h>

namespace {

using namespace zorvan::desktop::ipc;

const QByteArray kSecret(32, '\x21');

QJsonObject message_of(std::int64_t bytes) {
    return make_event("agent.snapshotChanged", 1, QJsonObject{{"blob", QString(int(bytes), u'x')}});
}

void BM_SignAndAuthenticateEvent(benchmark::State& state) {
    const QJsonObject event = message_of(state.range(0));
    for (auto _ : state) {
        IpcAuthReplayCache cache;
        benchmark::DoNotOptimize(
            authenticate_ipc_event(sign_ipc_event(event, kSecret), kSecret, cache, kIpcAuthWindowMs).ok);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignAndAuthenticateEvent)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);

void BM_SealAndOpen(benchmark::State& state) {
    IpcCryptoClientHandshake handshake;
    QJsonObject hello;
    QJsonObject reply;
    IpcCryptoSession client;
    IpcCryptoSession server;
    const QString endpoint = QStringLiteral("cloud.zorvanta.desktop.agent.bench");
    begin_client_handshake(endpoint, kSecret, &handshake, &hello);
    accept_client_hello(hello, endpoint, kSecret, &server, &reply);
    handshake.complete_client_handshake(reply, endpoint, kSecret, &client);
    const QJsonObject message = message_of(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.decrypt_frame(client.encrypt_json(message)));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealAndOpen)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);

void BM_Handshake(benchmark::State& state) {
    const QString endpoint = QStringLiteral("cloud.zorvanta.desktop.agent.bench");
    for (auto _ : state) {
        IpcCryptoClientHandshake handshake;
        QJsonObject hello;
        QJsonObject reply;
        IpcCryptoSession client;
        IpcCryptoSession server;
        begin_client_handshake(endpoint, kSecret, &handshake, &hello);
        accept_client_hello(hello, endpoint, kSecret, &server, &reply);
        benchmark::DoNotOptimize(handshake.complete_client_handshake(reply, endpoint, kSecret, &client));
    }
}
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
