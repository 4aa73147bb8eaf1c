// Signed, sealed round trips through the test agent (a LocalRpcServer in dedicated mode in its own process),
// each beside a bare QLocalSocket byte echo in another process without any protocol.
//   small round trips: latency percentiles over a few thousand calls on one connection
//   4 MiB payloads: throughput; a round trip that carries the payload both ways counts it twice, and the
//   one-way runs (payload up with a small answer, small request with the payload down) count it once

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <vector>

#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"

namespace {

using namespace zorvan::desktop::ipc;

constexpr int kSmallRoundTrips = 3000;
constexpr int kLargeRoundTrips = 20;
constexpr int kLargePayloadBytes = 4 * 1024 * 1024;
constexpr int kCallTimeoutMs = 20000;

const QByteArray kSecret(32, 'b');

class ChildProgram {
public:
    ChildProgram(const QString& endpoint, const QStringList& extra) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZV_TEST_AGENT_SECRET_HEX"), QString::fromLatin1(kSecret.toHex()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The test agent is built beside the benchmarks (build the whole tree first).
        const QString program =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/support/test_agent/zorvanta-test-agent");
        process.start(program, QStringList{QStringLiteral("--endpoint"), endpoint} + extra);
        while (process.waitForReadyRead(10000)) {
            if (process.readAll().contains("ready")) {
                ready = true;
                break;
            }
        }
    }
    ~ChildProgram() {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    bool ready = false;

private:
    QProcess process;
};

struct Environment {
    QTemporaryDir runtime_dir;
    QString endpoint;
    std::unique_ptr<ChildProgram> program;

    explicit Environment(const QStringList& extra) {
        qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toUtf8());
        endpoint = QStringLiteral("cloud.zorvanta.desktop.agent.bench-") +
                   QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        program = std::make_unique<ChildProgram>(endpoint, extra);
    }
};

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

void sealed_round_trips(benchmark::State& state, const QString& method, const QJsonObject& params, bool latency) {
    Environment environment({});
    if (!environment.program->ready) {
        state.SkipWithError("test agent did not start");
        return;
    }
    LocalRpcBlockingClient client;
    client.set_auth_secret(kSecret);
    QString error;
    if (!client.connect_blocking(environment.endpoint, 3000, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    // The first call enrols and runs the handshake; it is not measured.
    if (!client.call_blocking(QStringLiteral("agent.hello"), {}, kCallTimeoutMs).valid) {
        state.SkipWithError("warm-up call failed");
        return;
    }
    std::vector<double> micros;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        const RpcResponse response = client.call_blocking(method, params, kCallTimeoutMs);
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
        if (!response.valid || !response.ok) {
            state.SkipWithError(qPrintable(QStringLiteral("call failed: ") + response.parse_error + response.error_code));
            return;
        }
    }
    if (latency) {
        report_latencies(state, micros);
    }
}

void bare_round_trips(benchmark::State& state, int bytes, bool latency) {
    Environment environment({QStringLiteral("--bare-echo")});
    if (!environment.program->ready) {
        state.SkipWithError("echo program did not start");
        return;
    }
    QLocalSocket socket;
    socket.connectToServer(local_socket_path_for_endpoint(environment.endpoint));
    if (!socket.waitForConnected(3000)) {
        state.SkipWithError("echo connect failed");
        return;
    }
    const QByteArray payload(bytes, 'e');
    std::vector<double> micros;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        socket.write(payload);
        qint64 received = 0;
        while (received < bytes) {
            if (socket.bytesAvailable() <= 0 && !socket.waitForReadyRead(kCallTimeoutMs)) {
                state.SkipWithError("echo stalled");
                return;
            }
            received += socket.readAll().size();
        }
        micros.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
    }
    if (latency) {
        report_latencies(state, micros);
    }
}

// A small request as the application sends them: a method, an id and a few parameters.
const QJsonObject kSmallParams{{QStringLiteral("workspace_id"), QStringLiteral("ws-3c6f2a")},
                               {QStringLiteral("limit"), 50}};

void BM_SealedSmall_ControlAnswered(benchmark::State& state) {
    sealed_round_trips(state, QStringLiteral("agent.hello"), kSmallParams, true);
}
void BM_SealedSmall_AcceptedThenCompleted(benchmark::State& state) {
    sealed_round_trips(state, QStringLiteral("test.echo"), kSmallParams, true);
}
void BM_BareEcho_Small(benchmark::State& state) {
    // About the size of the sealed request frame above.
    bare_round_trips(state, 360, true);
}
void BM_Sealed_4MiB(benchmark::State& state) {
    const QJsonObject params{{QStringLiteral("data"), QString(kLargePayloadBytes, QLatin1Char('d'))}};
    sealed_round_trips(state, QStringLiteral("test.echo"), params, false);
    state.SetBytesProcessed(state.iterations() * kLargePayloadBytes * 2LL);
}
void BM_Sealed_4MiB_Up(benchmark::State& state) {
    const QJsonObject params{{QStringLiteral("data"), QString(kLargePayloadBytes, QLatin1Char('d'))}};
    sealed_round_trips(state, QStringLiteral("test.sink"), params, false);
    state.SetBytesProcessed(state.iterations() * kLargePayloadBytes);
}
void BM_Sealed_4MiB_Down(benchmark::State& state) {
    sealed_round_trips(state, QStringLiteral("test.large"), QJsonObject{{QStringLiteral("bytes"), kLargePayloadBytes}},
                       false);
    state.SetBytesProcessed(state.iterations() * kLargePayloadBytes);
}
void BM_BareEcho_4MiB(benchmark::State& state) {
    bare_round_trips(state, kLargePayloadBytes, false);
    state.SetBytesProcessed(state.iterations() * kLargePayloadBytes * 2LL);
}

BENCHMARK(BM_SealedSmall_ControlAnswered)->Iterations(kSmallRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SealedSmall_AcceptedThenCompleted)->Iterations(kSmallRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareEcho_Small)->Iterations(kSmallRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sealed_4MiB)->Iterations(kLargeRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sealed_4MiB_Up)->Iterations(kLargeRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sealed_4MiB_Down)->Iterations(kLargeRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareEcho_4MiB)->Iterations(kLargeRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
