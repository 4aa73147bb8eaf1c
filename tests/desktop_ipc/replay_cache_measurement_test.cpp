// How fast one session may receive authenticated messages before its replay
// cache refuses them, and what the client does then. The figures are printed
// (and recorded as test properties) for the closing note.

#include "desktop_ipc/desktop_ipc_client.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "fake_agent.h"
#include "ipc_test_support.h"

#include <QUuid>

#include <cmath>
#include <cstdio>

namespace zorvan::desktop::ipc {
namespace {

const QByteArray kSecret(32, '\x5c');
const QString kEndpoint = QStringLiteral("cloud.zorvanta.desktop.agent.replay-test");
constexpr qint64 kStartMs = 1767225600000;

// Messages stamped "now", evenly spaced at `rate_per_s`, checked by one cache
// for `duration_ms`. Returns the number admitted before the first refusal for
// a full cache, or -1 when none was refused.
qint64 admitted_before_full(test::ManualWallClock& clock, double rate_per_s, qint64 duration_ms) {
    IpcAuthReplayCache cache;
    clock.set(kStartMs);
    const double spacing_ms = 1000.0 / rate_per_s;
    const QJsonObject event = make_event("agent.vaultTransfersChanged", 1, {});
    for (qint64 n = 0;; ++n) {
        const qint64 at = kStartMs + qint64(std::llround(double(n) * spacing_ms));
        if (at - kStartMs > duration_ms) {
            return -1;
        }
        clock.set(at);
        const IpcAuthStatus status =
            authenticate_ipc_event(sign_ipc_event(event, kSecret), kSecret, cache, kIpcAuthWindowMs);
        if (!status.ok) {
            EXPECT_EQ(status.error_code, "ipc_auth_replay_cache_full");
            return n;
        }
    }
}

TEST(ReplayCacheMeasurement, SustainedRateThatFillsOneSessionsCache) {
    test::ManualWallClock clock(kStartMs);
    // Long enough for the cache to reach its steady state (window + margin).
    constexpr qint64 kDurationMs = kIpcAuthWindowMs + 60000;
    double low = 1.0;
    double high = 100.0;
    ASSERT_EQ(admitted_before_full(clock, low, kDurationMs), -1);
    ASSERT_GE(admitted_before_full(clock, high, kDurationMs), 0);
    while (high - low > 0.005) {
        const double mid = (low + high) / 2;
        (admitted_before_full(clock, mid, kDurationMs) < 0 ? low : high) = mid;
    }
    // A nonce stays for window + 1 ms after its time stamp, so the cache holds
    // rate x 300.001 s of messages: full above 8192 / 300.001 s = 27.31 per second.
    const double expected = double(kIpcReplayCacheCapacity) / ((kIpcAuthWindowMs + 1) / 1000.0);
    EXPECT_NEAR(high, expected, 0.05);
    const qint64 first_refusal = admitted_before_full(clock, 30.0, kDurationMs);
    EXPECT_EQ(first_refusal, qint64(kIpcReplayCacheCapacity)); // at 30/s: after 273 s of traffic
    std::printf(
        "replay cache: full at a sustained %.2f authenticated messages per second per session "
        "(capacity %zu, window %lld ms); at 30/s the first refusal comes after %lld messages (%.1f s)\n",
        high, kIpcReplayCacheCapacity, static_cast<long long>(kIpcAuthWindowMs), static_cast<long long>(first_refusal),
        double(first_refusal) / 30.0);
    ::testing::Test::RecordProperty("replay_cache_full_rate_per_s", QByteArray::number(high, 'f', 2).toStdString());
}

class ReplayCacheClientTest : public test::IsolatedRuntime {};

TEST_F(ReplayCacheClientTest, FullCacheDropsTheConnectionAndBlocksReconnectsUntilNoncesExpire) {
    test::ManualWallClock clock(kStartMs);
    test::FakeAgent agent(kEndpoint, kSecret);
    ASSERT_TRUE(agent.listening());
    LocalRpcAsyncClient client;
    QObject context;
    QStringList errors;
    int ups = 0;
    int events = 0;
    QObject::connect(&client, &LocalRpcAsyncClient::transport_error, &context, [&](const QString& e) { errors << e; });
    QObject::connect(&client, &LocalRpcAsyncClient::connection_changed, &context, [&](bool up) { ups += up; });
    QObject::connect(&client, &LocalRpcAsyncClient::event_received, &context, [&](const RpcEvent&) { ++events; });
    client.set_reconnect_backoff(20, 200);
    client.set_auth_secret(kSecret);
    client.connect_to_endpoint(kEndpoint);
    ASSERT_TRUE(test::wait_until([&] { return client.is_connected(); }));

    // 30 events per second of agent time, pushed in batches of 100.
    constexpr qint64 kSpacingMs = 33;
    int sent = 0;
    while (errors.isEmpty() && sent < 9000) {
        for (int i = 0; i < 100; ++i, ++sent) {
            clock.advance(kSpacingMs);
            agent.send_event("agent.transferQueueChanged");
        }
        test::wait_until([&] { return events + 1 >= sent || !errors.isEmpty(); }, 5000);
    }
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(errors.first(), "IPC authentication replay cache is full.");
    // The agent.hello answer took one place, so 8191 events were admitted; the
    // ones read together with the refused one are dropped with it.
    EXPECT_LE(events, int(kIpcReplayCacheCapacity) - 1);
    EXPECT_GE(events, int(kIpcReplayCacheCapacity) - 1 - 100);
    const qint64 filled_at = clock.now();

    // The cache survives the reconnect: the new agent.hello answer is refused
    // too, and the client keeps retrying on its back-off.
    errors.clear();
    ASSERT_TRUE(test::wait_until([&] { return errors.size() >= 3; }, 8000));
    for (const QString& error : errors) {
        EXPECT_EQ(error, "IPC authentication replay cache is full.");
    }
    EXPECT_FALSE(client.is_connected());
    EXPECT_GE(agent.methods.count("agent.hello"), 4);
    const qsizetype refused_reconnects = agent.methods.count("agent.hello") - 1;

    // Once the oldest nonces are older than the window, the next attempt gets through.
    clock.set(kStartMs + kIpcAuthWindowMs + 10 * 1000);
    ASSERT_TRUE(test::wait_until([&] { return client.is_connected(); }, 8000));
    std::printf(
        "replay cache: client refused every message after %lld ms of 30/s traffic, "
        "failed %lld reconnects with the same error, and recovered once the oldest nonces expired\n",
        static_cast<long long>(filled_at - kStartMs), static_cast<long long>(refused_reconnects));
}

} // namespace
} // namespace zorvan::desktop::ipc
