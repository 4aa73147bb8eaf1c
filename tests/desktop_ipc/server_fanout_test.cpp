// Event fan-out: who receives events, in which order, and what an overflow or an oversized event does.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_access.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

QJsonObject text_payload(int length, QChar fill) {
    return QJsonObject{{QStringLiteral("text"), QString(length, fill)}};
}

std::vector<QString> captured_recoveries;
void capture_recovery(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && message.contains(QStringLiteral("event_preflight_recovery"))) {
        captured_recoveries.push_back(message);
    }
}

class ServerFanout : public ::testing::Test {
protected:
    void listen(bool dedicated) {
        server.set_dedicated_mode(dedicated);
        server.set_auth_secret(secret);
        ASSERT_TRUE(server.listen(endpoint, nullptr));
    }

    // A peer that sent an authenticated request, so it receives events.
    std::unique_ptr<RawPeer> subscriber(bool pump) {
        auto peer = std::make_unique<RawPeer>(endpoint, secret);
        peer->set_pump_events(pump);
        EXPECT_TRUE(peer->connect_to_agent());
        EXPECT_TRUE(peer->handshake());
        EXPECT_TRUE(peer->read_response(peer->send_request(QStringLiteral("any.method"))).has_value());
        return peer;
    }

    std::vector<QString> read_names(RawPeer& peer, int count) {
        std::vector<QString> names;
        while (static_cast<int>(names.size()) < count) {
            const auto event = peer.read_message(kServerWaitMs);
            if (!event) {
                break;
            }
            names.push_back(event->value(QStringLiteral("event")).toString());
        }
        return names;
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    QByteArray secret = test_secret();
    LocalRpcServer server;
};

TEST_F(ServerFanout, EventsReachAuthenticatedPeersInPublicationOrderInBothModes) {
    for (const bool dedicated : {false, true}) {
        SCOPED_TRACE(dedicated);
        listen(dedicated);
        auto first = subscriber(!dedicated);
        auto second = subscriber(!dedicated);
        RawPeer unauthenticated(endpoint, secret);
        unauthenticated.set_pump_events(!dedicated);
        ASSERT_TRUE(unauthenticated.connect_to_agent());
        ASSERT_TRUE(unauthenticated.handshake());

        const std::vector<QString> names = {QStringLiteral("agent.transferQueueChanged"),
                                            QStringLiteral("agent.relayTransfersChanged"),
                                            QStringLiteral("agent.vaultTransfersChanged")};
        qint64 sequence = 7;
        for (const QString& name : names) {
            server.publish_event(name, sequence++, {});
        }
        for (RawPeer* peer : {first.get(), second.get()}) {
            std::vector<qint64> sequences;
            std::vector<QString> received;
            for (size_t i = 0; i < names.size(); ++i) {
                const auto event = peer->read_message(3000);
                ASSERT_TRUE(event.has_value());
                received.push_back(event->value(QStringLiteral("event")).toString());
                sequences.push_back(event->value(QStringLiteral("sequence")).toInteger());
            }
            EXPECT_EQ(received, names);
            EXPECT_EQ(sequences, (std::vector<qint64>{7, 8, 9})) << "the publisher's numbers pass through";
        }
        EXPECT_FALSE(unauthenticated.read_message(200).has_value());
        EXPECT_TRUE(unauthenticated.is_connected());
        server.close();
    }
}

TEST_F(ServerFanout, ABusyMailboxMergesSnapshotsAndOverflowsAtFive) {
    listen(true);
    auto peer = subscriber(false);
    // A large first event keeps the preflight busy while the next ones are published.
    const QJsonObject slow = text_payload(8000000, QLatin1Char('a'));

    server.publish_event(QStringLiteral("agent.transferQueueChanged"), 1, slow);
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 2, {});
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 3, {});
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 4, {});
    server.publish_event(QStringLiteral("agent.relayTransfersChanged"), 5, {});
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 6, {});
    std::vector<qint64> sequences;
    for (int i = 0; i < 4; ++i) {
        const auto event = peer->read_message(5000);
        ASSERT_TRUE(event.has_value()) << i;
        sequences.push_back(event->value(QStringLiteral("sequence")).toInteger());
    }
    EXPECT_EQ(sequences, (std::vector<qint64>{1, 4, 5, 6})) << "queued snapshots collapse into the last";

    // Five events other than snapshots while the first is still busy: the fifth overflows the mailbox.
    captured_recoveries.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture_recovery);
    server.publish_event(QStringLiteral("agent.transferQueueChanged"), 10, slow);
    for (int sequence = 11; sequence <= 14; ++sequence) {
        server.publish_event(QStringLiteral("agent.vaultTransfersChanged"), sequence, {});
    }
    EXPECT_TRUE(peer->wait_disconnected(kServerWaitMs)) << "the peer must not go on past a lost event";
    qInstallMessageHandler(previous);
    ASSERT_EQ(captured_recoveries.size(), 1u);
    EXPECT_EQ(captured_recoveries[0],
              QStringLiteral(
                  "desktop_ipc event_preflight_recovery reason=mailbox_overflow count=1 retained_items=4 limit=4"));

    // After the overflow handler ran, events flow again.
    auto fresh = subscriber(false);
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 20, {});
    const auto event = fresh->read_message(5000);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->value(QStringLiteral("sequence")).toInteger(), 20);
}

TEST_F(ServerFanout, AnEventOverTheSizeBoundClosesAuthenticatedPeers) {
    struct Case {
        const char* name;
        QChar fill;
        bool delivered;
    };
    // 3,000,000 x U+00E9 is about 6 MB in UTF-8 but the bound counts 6 bytes per non-ASCII character.
    const std::vector<Case> cases = {
        {"ASCII letters", QLatin1Char('a'), true},
        {"non-ASCII characters", QChar(0x00E9), false},
    };
    listen(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = subscriber(false);
        RawPeer unauthenticated(endpoint, secret);
        ASSERT_TRUE(unauthenticated.connect_to_agent());
        ASSERT_TRUE(unauthenticated.handshake());
        server.publish_event(QStringLiteral("agent.snapshotChanged"), 1, text_payload(3000000, c.fill));
        if (c.delivered) {
            const auto event = peer->read_message(10000);
            ASSERT_TRUE(event.has_value());
            EXPECT_EQ(
                event->value(QStringLiteral("payload")).toObject().value(QStringLiteral("text")).toString().size(),
                3000000);
        } else {
            EXPECT_TRUE(peer->wait_disconnected(kServerWaitMs));
            EXPECT_TRUE(unauthenticated.is_connected()) << "only peers that receive events are closed";
        }
    }
}

TEST_F(ServerFanout, AFanOutServesEightPeersPerTurnOfTheServerThread) {
    server.set_dedicated_mode(true);
    ASSERT_TRUE(server.listen(endpoint, nullptr)); // no secret: every peer receives events
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<RawPeer>(endpoint, QByteArray()));
        ASSERT_TRUE(peers.back()->connect_to_agent());
    }
    ASSERT_TRUE(wait_until([&]() { return server.connected_client_count() == 20; }, kServerWaitMs));
    const std::vector<bool> first_step =
        LocalRpcServerTestAccess::first_fanout_step(server, make_event(QStringLiteral("agent.snapshotChanged"), 3, {}));
    EXPECT_EQ(std::count(first_step.begin(), first_step.end(), true), 8);
    for (auto& peer : peers) {
        const auto event = peer->read_message(3000);
        ASSERT_TRUE(event.has_value()) << "the later steps serve the rest";
        EXPECT_EQ(event->value(QStringLiteral("sequence")).toInteger(), 3);
    }
}

TEST_F(ServerFanout, PublishingWhileNotListeningDropsTheEvent) {
    server.set_dedicated_mode(true);
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 1, {}); // nothing to deliver to; must not crash
    listen(true);
    server.close();
    server.publish_event(QStringLiteral("agent.snapshotChanged"), 2, {});
}

// What the runtime publishes in its busiest case: per flush one event of each delta kind and a snapshot,
// flush after flush, to two fast readers and one that pauses after every event. The mailbox admits 4 events,
// which is exactly one flush: a flush that comes before the previous one has been fanned out overflows it, and
// then every authenticated peer is closed rather than left with a gap. How fast is too fast depends on how
// promptly the server's threads get the processor, so the test records what happens at each pace and checks
// that no reader silently misses an event; only widely spaced flushes must close nobody.
TEST(ServerFanoutBusiest, ReadersEitherGetEveryEventOrAreClosed) {
    test_support::ScopedRuntimeFolder runtime_dir;
    const QByteArray secret = test_secret();

    struct Round {
        const char* name;
        int interval_ms;
        int rounds;
        bool must_keep_everyone;
    };
    const std::vector<Round> rounds = {
        {"flush every 250 ms", 250, 8, true},    {"flush every 50 ms", 50, 40, false},
        {"flush every 20 ms", 20, 50, false},    {"flush every 5 ms", 5, 100, false},
        {"flushes back to back", 0, 100, false},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        // An agent per round: a burst whose overflow closed the readers goes on publishing, and would
        // close the next round's readers while they still say hello.
        const QString endpoint = unique_endpoint();
        AgentProcess agent(endpoint, secret);
        ASSERT_TRUE(agent.start());
        std::vector<std::unique_ptr<RawPeer>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(std::make_unique<RawPeer>(endpoint, secret));
            ASSERT_TRUE(readers.back()->connect_to_agent());
            ASSERT_TRUE(readers.back()->handshake());
            ASSERT_TRUE(readers.back()->read_response(readers.back()->send_request(QStringLiteral("agent.hello"))));
        }
        // One event first, so that the pools exist before the flushes start.
        const QString warm_up = readers[0]->send_request(
            QStringLiteral("test.publish"),
            QJsonObject{{QStringLiteral("events"),
                         QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("agent.snapshotChanged")}}}}});
        for (auto& reader : readers) {
            int seen = 0;
            while (seen == 0) {
                const auto message = reader->read_message(15000);
                ASSERT_TRUE(message.has_value());
                seen = message->value(QStringLiteral("event")).toString() == QStringLiteral("agent.snapshotChanged");
            }
        }
        Q_UNUSED(warm_up);
        readers[0]->send_request(QStringLiteral("test.burst"),
                                 QJsonObject{{QStringLiteral("rounds"), round.rounds},
                                             {QStringLiteral("interval_ms"), round.interval_ms},
                                             {QStringLiteral("payload_bytes"), 2048}});
        std::vector<int> events(readers.size(), 0);
        std::vector<bool> done(readers.size(), false);
        std::vector<bool> closed(readers.size(), false);
        QElapsedTimer elapsed;
        elapsed.start();
        bool all_finished = false;
        while (!all_finished && elapsed.elapsed() < 60000) {
            all_finished = true;
            for (size_t r = 0; r < readers.size(); ++r) {
                if (done[r] || closed[r]) {
                    continue;
                }
                all_finished = false;
                const auto message = readers[r]->read_message(20);
                if (!message) {
                    closed[r] = !readers[r]->is_connected();
                    continue;
                }
                if (r == 2) {
                    QThread::msleep(2);
                }
                const QString name = message->value(QStringLiteral("event")).toString();
                if (name == QStringLiteral("test.burstDone")) {
                    done[r] = true;
                } else if (name.startsWith(QStringLiteral("agent.")) && !is_request_completed_event(*message)) {
                    ++events[r];
                }
            }
        }
        for (size_t r = 0; r < readers.size(); ++r) {
            SCOPED_TRACE(r);
            std::printf("[ busiest  ] %s reader=%zu%s closed=%d events=%d of %d\n", round.name, r,
                        r == 2 ? " (slow)" : "", closed[r] ? 1 : 0, events[r], round.rounds * 4);
            EXPECT_TRUE(done[r] || closed[r]);
            if (done[r]) {
                EXPECT_EQ(events[r], round.rounds * 4) << "a reader that stays connected misses nothing";
            }
            if (round.must_keep_everyone) {
                EXPECT_FALSE(closed[r]);
            }
        }
        // Closing is all or nothing among the readers: they are closed together by the overflow recovery.
        EXPECT_TRUE(std::all_of(closed.begin(), closed.end(), [](bool c) { return c; }) ||
                    std::none_of(closed.begin(), closed.end(), [](bool c) { return c; }));
    }
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
