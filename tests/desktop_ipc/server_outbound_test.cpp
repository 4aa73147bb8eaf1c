// Outbound queues: size bounds, per-peer limits, snapshot merging, callbacks and close logging.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "server_test_access.h"
#include "server_test_support.h"

namespace zorvan::desktop::ipc::server_test {
namespace {

using Access = LocalRpcServerTestAccess;

QJsonValue nested_arrays(int depth) {
    QJsonValue value = QJsonArray();
    for (int i = 1; i < depth; ++i) {
        value = QJsonArray{value};
    }
    return value;
}

QJsonObject with_string(int length, QChar fill) {
    return QJsonObject{{QStringLiteral("s"), QString(length, fill)}};
}

TEST(ServerJsonBounds, ExactAndCoarseBoundsAgreeWithTheirRules) {
    struct Case {
        const char* name;
        QJsonValue value;
        bool small;
        bool fits;
    };
    QJsonObject many_values;
    for (int i = 0; i < 1100; ++i) {
        many_values.insert(QString::number(i), i);
    }
    const std::vector<Case> cases = {
        {"small object", QJsonObject{{QStringLiteral("a"), 1}}, true, true},
        // {"s":"<65002 chars>"} is 65,008 bytes at most; the coarse bound (6 per character) would refuse it.
        {"65,000 ASCII characters fit the small budget exactly", with_string(65000, QLatin1Char('a')), true, true},
        {"65,100 ASCII characters do not", with_string(65100, QLatin1Char('a')), true, false},
        {"a quote costs two", with_string(32600, QLatin1Char('"')), true, false},
        {"3,000,000 ASCII letters fit the large budget", with_string(3000000, QLatin1Char('a')), false, true},
        {"3,000,000 x U+00E9 count six bytes each", with_string(3000000, QChar(0x00E9)), false, false},
        {"64 levels of nesting", nested_arrays(65), false, true},
        {"65 levels of nesting", nested_arrays(66), false, false},
        {"a thousand small members", many_values, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_fits_budget(c.value, c.small), c.fits);
    }
}

TEST(ServerJsonBounds, ScalarsCostTheirLongestTextInBothBounds) {
    struct Case {
        const char* name;
        QJsonValue value;
        qint64 cost;
    };
    const std::vector<Case> cases = {
        {"null", QJsonValue(QJsonValue::Null), 4},
        {"undefined", QJsonValue(QJsonValue::Undefined), 4},
        {"false", QJsonValue(false), 5},
        {"number", QJsonValue(1.5), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const qint64 budget : {c.cost, c.cost - 1}) {
            const bool fits = budget == c.cost;
            qint64 exact = budget;
            EXPECT_EQ(json_size_within(c.value, exact, 0), fits);
            qint64 coarse = budget;
            qint32 values = 1;
            EXPECT_EQ(coarse_json_size_within(c.value, coarse, values, 0), fits);
            if (fits) {
                EXPECT_EQ(exact, 0);
                EXPECT_EQ(coarse, 0);
            }
        }
    }
}

TEST(ServerJsonBounds, ReservationsUseTheCoarseBound) {
    struct Case {
        const char* name;
        QJsonObject message;
        bool accepted;
        qint64 reservation;
    };
    QJsonObject many_values;
    for (int i = 0; i < 1100; ++i) {
        many_values.insert(QString::number(i), i);
    }
    const std::vector<Case> cases = {
        {"accepted reply", make_accepted_response(QStringLiteral("r1")), true, 65536},
        {"small reply", make_success_response(QStringLiteral("r1"), {}), false, 65536},
        {"string near the small budget", with_string(10830, QLatin1Char('a')), false, 65536},
        {"string past the coarse small budget", with_string(10900, QLatin1Char('a')), false, 16777252},
        {"more than 1,024 values", many_values, false, 16777252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outbound_reservation_bytes(c.message, c.accepted), c.reservation);
    }
}

TEST(ServerJsonBounds, OnlyTheCanonicalAcceptedReplyShapePasses) {
    struct Case {
        const char* name;
        QJsonObject message;
        bool canonical;
    };
    QJsonObject sixth_member = make_accepted_response(QStringLiteral("r1"));
    sixth_member.insert(QStringLiteral("extra"), 1);
    QJsonObject not_accepted = make_accepted_response(QStringLiteral("r1"));
    not_accepted.insert(QStringLiteral("accepted"), false);
    QJsonObject wide_result = make_accepted_response(QStringLiteral("r1"));
    wide_result.insert(QStringLiteral("result"),
                       QJsonObject{{QStringLiteral("accepted"), true}, {QStringLiteral("x"), 1}});
    const std::vector<Case> cases = {
        {"made by make_accepted_response", make_accepted_response(QStringLiteral("r1")), true},
        {"id of 10,752 characters", make_accepted_response(QString(10752, QLatin1Char('i'))), true},
        {"id of 10,753 characters", make_accepted_response(QString(10753, QLatin1Char('i'))), false},
        {"sixth member", sixth_member, false},
        {"accepted false", not_accepted, false},
        {"result with a second member", wide_result, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_canonical_accepted_reply(c.message), c.canonical);
    }
}

// A queued-mode server without a secret and plain peers connected to it.
class ServerOutboundQueue : public ::testing::Test {
protected:
    void SetUp() override {
        Access::enable_dedicated_io(server);
        ASSERT_TRUE(server.listen(endpoint, nullptr));
    }

    QLocalSocket* connect_peer() {
        peers.push_back(std::make_unique<RawPeer>(endpoint, QByteArray()));
        peers.back()->set_pump_events(true);
        EXPECT_TRUE(peers.back()->connect_to_agent());
        QLocalSocket* fresh = nullptr;
        EXPECT_TRUE(wait_until(
            [&]() {
                for (QLocalSocket* socket : Access::peers(server)) {
                    if (!known.contains(socket)) {
                        fresh = socket;
                        return true;
                    }
                }
                return false;
            },
            kServerWaitMs));
        known.insert(fresh);
        return fresh;
    }

    bool closed(QLocalSocket* socket) {
        const auto state = Access::outbound_state(server, socket);
        if (!state) {
            return true;
        }
        std::lock_guard lock(state->mutex);
        return state->closed;
    }

    test_support::ScopedRuntimeFolder runtime_dir;
    QString endpoint = unique_endpoint();
    LocalRpcServer server;
    std::vector<std::unique_ptr<RawPeer>> peers;
    QSet<QLocalSocket*> known;
};

QJsonObject low_priority_event(int sequence) {
    return make_event(QStringLiteral("agent.transferQueueChanged"), sequence, {});
}

std::vector<QString>* captured_warnings = nullptr;

void capture_warning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && captured_warnings != nullptr && message.contains(QStringLiteral("peer_close"))) {
        captured_warnings->push_back(message);
    }
}

TEST_F(ServerOutboundQueue, PerPeerLimitsCloseOnlyThePeerThatOverflowed) {
    struct Case {
        const char* name;
        std::function<QJsonObject(int)> message;
        int accepted_count;
    };
    const std::vector<Case> cases = {
        {"items of any kind", [](int i) { return make_success_response(QString::number(i), {}); }, 32},
        {"low-priority events", [](int i) { return low_priority_event(i + 1); }, 16},
        {"accepted replies", [](int i) { return make_accepted_response(QString::number(i)); }, 16},
        {"replies above the small bound",
         [](int i) { return make_success_response(QString::number(i), with_string(20000, QLatin1Char('x'))); }, 16},
    };
    QLocalSocket* bystander = connect_peer();
    std::vector<QString> lines;
    captured_warnings = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(capture_warning);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket* socket = connect_peer();
        for (int i = 0; i < c.accepted_count; ++i) {
            ASSERT_TRUE(Access::queue_outbound(server, socket, c.message(i))) << i;
        }
        EXPECT_FALSE(closed(socket));
        EXPECT_FALSE(Access::queue_outbound(server, socket, c.message(c.accepted_count)));
        EXPECT_TRUE(closed(socket));
        EXPECT_FALSE(closed(bystander));
    }
    qInstallMessageHandler(previous);
    captured_warnings = nullptr;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("desktop_ipc peer_close reason=outbound_queue_overflow count=1 ")));
}

TEST_F(ServerOutboundQueue, CompletionEventsAndRepliesDoNotCountAsLowPriority) {
    QLocalSocket* socket = connect_peer();
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(Access::queue_outbound(server, socket, low_priority_event(i + 1)));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(Access::queue_outbound(
            server, socket, make_request_completed_event(make_success_response(QString::number(i), {}), i + 1)));
        ASSERT_TRUE(Access::queue_outbound(server, socket, make_success_response(QString::number(i), {})));
    }
    EXPECT_FALSE(closed(socket));
}

TEST_F(ServerOutboundQueue, AWaitingSnapshotIsReplacedByTheNextOne) {
    QLocalSocket* socket = connect_peer();
    // The first item goes straight into encoding; the rest wait in the lane.
    ASSERT_TRUE(Access::queue_outbound(server, socket, low_priority_event(1)));
    int old_callbacks = 0;
    int new_callbacks = 0;
    const auto snapshot = [](int sequence) {
        return make_event(QStringLiteral("agent.snapshotChanged"), sequence,
                          QJsonObject{{QStringLiteral("n"), sequence}});
    };
    ASSERT_TRUE(Access::queue_outbound(server, socket, snapshot(2), {}, [&](bool) { ++old_callbacks; }));
    const auto state = Access::outbound_state(server, socket);
    const int queued = state->queued_items;
    ASSERT_TRUE(Access::queue_outbound(server, socket, snapshot(3), {}, [&](bool) { ++new_callbacks; }));
    EXPECT_EQ(state->queued_items, queued);
    EXPECT_EQ(state->regular_lane.back().message.value(QStringLiteral("sequence")).toInt(), 3);

    ASSERT_TRUE(Access::queue_outbound(server, socket, low_priority_event(4)));
    ASSERT_TRUE(Access::queue_outbound(server, socket, snapshot(5)));
    EXPECT_EQ(state->queued_items, queued + 2) << "only a snapshot directly behind a snapshot merges";

    // The peer reads: the merged item is written once, under its own callback.
    std::vector<qint64> sequences;
    while (sequences.size() < 4) {
        const auto message = peers.back()->read_message(2000);
        ASSERT_TRUE(message.has_value());
        sequences.push_back(message->value(QStringLiteral("sequence")).toInteger());
    }
    EXPECT_EQ(sequences, (std::vector<qint64>{1, 3, 4, 5}));
    EXPECT_TRUE(wait_until([&]() { return old_callbacks == 1; }, kServerWaitMs));
    EXPECT_EQ(new_callbacks, 0);
}

TEST_F(ServerOutboundQueue, ClosingAPeerFailsItsCallbacksOnceHandOffsFirst) {
    QLocalSocket* socket = connect_peer();
    std::vector<std::string> calls;
    // In flight first, then an accepted reply and a final reply waiting behind it.
    ASSERT_TRUE(Access::queue_outbound(server, socket, make_success_response(QStringLiteral("a"), {}), {},
                                       [&](bool ok) { calls.push_back(ok ? "inflight:true" : "inflight:false"); }));
    ASSERT_TRUE(Access::queue_outbound(server, socket, make_accepted_response(QStringLiteral("b")),
                                       [&](bool ok) { calls.push_back(ok ? "handoff:true" : "handoff:false"); }, {}));
    ASSERT_TRUE(Access::queue_outbound(server, socket, make_success_response(QStringLiteral("c"), {}), {},
                                       [&](bool ok) { calls.push_back(ok ? "final:true" : "final:false"); }));
    Access::close_peer(server, socket, "test_close");
    EXPECT_EQ(calls, (std::vector<std::string>{"handoff:false", "final:false", "inflight:false"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.size(), 3u) << "nothing is reported twice";
}

TEST_F(ServerOutboundQueue, WriteObjectReportsFailureOnceForAMissingSocket) {
    int calls = 0;
    EXPECT_FALSE(server.write_object(nullptr, make_success_response(QStringLiteral("x"), {}), [&](bool ok) {
        EXPECT_FALSE(ok);
        ++calls;
    }));
    EXPECT_EQ(calls, 1);
}

TEST_F(ServerOutboundQueue, AnAcceptedReplyWaitsForTheBacklogAtMostHalfASecond) {
    struct Case {
        const char* name;
        bool reader_drains;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"the reader catches up in time", true, false},
        {"the reader stays stuck", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket* socket = connect_peer();
        RawPeer& reader = *peers.back();
        reader.raw_socket().setReadBufferSize(65536); // so that unread bytes back up into the server
        // A large reply the peer does not read keeps the socket's backlog above 196,608 bytes.
        ASSERT_TRUE(Access::queue_outbound(
            server, socket, make_success_response(QStringLiteral("big"), with_string(2000000, QLatin1Char('b')))));
        ASSERT_TRUE(wait_until([&]() { return socket->bytesToWrite() > 196608; }, kServerWaitMs));
        bool handed_over = false;
        ASSERT_TRUE(Access::queue_outbound(server, socket, make_accepted_response(QStringLiteral("ack")),
                                           [&](bool ok) { handed_over = ok; }));
        QElapsedTimer waited;
        waited.start();
        test_support::spin_for(200);
        EXPECT_FALSE(handed_over) << "the acknowledgement waits behind the backlog";
        if (c.reader_drains) {
            ASSERT_TRUE(reader.read_message(3000).has_value()); // the big reply
            const auto acknowledgement = reader.read_message(3000);
            ASSERT_TRUE(acknowledgement.has_value());
            EXPECT_EQ(acknowledgement->value(QStringLiteral("id")).toString(), QStringLiteral("ack"));
            EXPECT_TRUE(handed_over);
        } else {
            ASSERT_TRUE(wait_until([&]() { return closed(socket); }, 3000));
            EXPECT_GE(waited.elapsed(), 450);
            EXPECT_FALSE(handed_over);
        }
        EXPECT_EQ(closed(socket), c.closed);
    }
}

TEST_F(ServerOutboundQueue, CloseLinesAreWrittenAtPowersOfTwoPerReason) {
    std::vector<QString> lines;
    captured_warnings = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(capture_warning);
    for (int i = 0; i < 5; ++i) {
        Access::close_peer(server, connect_peer(), "test_reason");
    }
    Access::close_peer(server, connect_peer(), "other_reason");
    qInstallMessageHandler(previous);
    captured_warnings = nullptr;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("desktop_ipc peer_close reason=test_reason count=1 authenticated=1 ")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("reason=test_reason count=2 ")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("reason=test_reason count=4 ")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral("reason=other_reason count=1 ")));
}

} // namespace
} // namespace zorvan::desktop::ipc::server_test
