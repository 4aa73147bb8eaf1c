#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace zorvan::desktop::ipc {
namespace {

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

TEST(MessageRecords, ValidateRequestCases) {
    const QString id256(256, u'i');
    const QString id257(257, u' ');
    struct Case {
        const char* name;
        QJsonObject request;
        bool valid;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"minimal", json(R"({"protocol":1,"id":"a","method":"agent.hello"})"), true, ""},
        {"protocol 1.0", json(R"({"protocol":1.0,"id":"a","method":"m"})"), true, ""},
        {"protocol string", json(R"({"protocol":"1","id":"a","method":"m"})"), false,
         "Unsupported IPC protocol version"},
        {"protocol 2", json(R"({"protocol":2,"id":"a","method":"m"})"), false, "Unsupported IPC protocol version"},
        {"protocol 1.5", json(R"({"protocol":1.5,"id":"a","method":"m"})"), false, "Unsupported IPC protocol version"},
        {"id 256", QJsonObject{{"protocol", 1}, {"id", id256}, {"method", "m"}}, true, ""},
        {"id 257 spaces", QJsonObject{{"protocol", 1}, {"id", id257}, {"method", "m"}}, false,
         "IPC request id is too long"},
        {"id blank", json(R"({"protocol":1,"id":"   ","method":"m"})"), false, "IPC request id is missing"},
        {"id number", json(R"({"protocol":1,"id":5,"method":"m"})"), false, "IPC request id is missing"},
        {"method missing", json(R"({"protocol":1,"id":"a"})"), false, "IPC request method is missing"},
        {"method too long", QJsonObject{{"protocol", 1}, {"id", "a"}, {"method", QString(257, u'm')}}, false,
         "IPC request method is too long"},
        {"method blank", json(R"({"protocol":1,"id":"a","method":" "})"), false, "IPC request method is missing"},
        {"params null", json(R"({"protocol":1,"id":"a","method":"m","params":null})"), false,
         "IPC request params must be an object"},
        {"params array", json(R"({"protocol":1,"id":"a","method":"m","params":[]})"), false,
         "IPC request params must be an object"},
        {"auth is ignored", json(R"({"protocol":1,"id":"a","method":"m","auth":7})"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(validate_request(c.request, &error), c.valid);
        EXPECT_EQ(error, QString::fromLatin1(c.error));
    }
    EXPECT_EQ(request_params(json(R"({"protocol":1,"id":"a","method":"m"})")), QJsonObject());
}

TEST(MessageRecords, BuildersWriteTheDocumentedLayouts) {
    EXPECT_EQ(compact_json(make_accepted_response("r1")),
              QByteArray(R"({"accepted":true,"id":"r1","ok":true,"protocol":1,"result":{"accepted":true}})"));
    EXPECT_EQ(compact_json(make_request("r1", "agent.hello", {})),
              QByteArray(R"({"id":"r1","method":"agent.hello","params":{},"protocol":1})"));
    EXPECT_EQ(compact_json(make_error_response("r2", "ipc_backpressure", "Busy.", true)),
              QByteArray(R"({"error":{"code":"ipc_backpressure","message":"Busy.","retryable":true},"id":"r2","ok":false,"protocol":1})"));
    EXPECT_EQ(compact_json(make_request_completed_event(make_success_response("r3", {{"x", 1}}), 9)),
              QByteArray(R"({"event":"agent.requestCompleted","payload":{"response":{"id":"r3","ok":true,"protocol":1,"result":{"x":1}}},"protocol":1,"sequence":9})"));
}

TEST(MessageRecords, ParseResponseCases) {
    struct Case {
        const char* name;
        const char* message;
        bool valid;
        bool ok;
        bool accepted;
        const char* id;
        const char* code;
        const char* text;
        bool retryable;
        const char* parse_error;
    };
    const std::vector<Case> cases = {
        {"success", R"({"protocol":1,"id":"a","ok":true,"result":{"x":1}})", true, true, false, "a", "", "", false,
         ""},
        {"accepted", R"({"protocol":1,"id":"a","ok":true,"result":{"accepted":true},"accepted":true})", true, true,
         true, "a", "", "", false, ""},
        {"accepted only inside result", R"({"protocol":1,"id":"a","ok":true,"result":{"accepted":true}})", true, true,
         false, "a", "", "", false, ""},
        {"failure without error", R"({"protocol":1,"id":"a","ok":false})", true, false, false, "a", "unknown_error",
         "Request failed", false, ""},
        {"failure with empty texts", R"({"protocol":1,"id":"a","ok":false,"error":{"code":"","message":"","retryable":true}})",
         true, false, false, "a", "", "", true, ""},
        {"bad protocol keeps id", R"({"protocol":3,"id":"a","ok":true})", false, false, false, "a", "", "", false,
         "Unsupported IPC protocol version in response"},
        {"blank id", R"({"protocol":1,"id":"  ","ok":true})", false, false, false, "  ", "", "", false,
         "IPC response id is missing"},
        {"ok as string", R"({"protocol":1,"id":"a","ok":"true"})", false, false, false, "a", "", "", false,
         "IPC response ok flag is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RpcResponse r = parse_response(json(c.message));
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.id, QString::fromLatin1(c.id));
        EXPECT_EQ(r.error_code, QString::fromLatin1(c.code));
        EXPECT_EQ(r.error_message, QString::fromLatin1(c.text));
        EXPECT_EQ(r.retryable, c.retryable);
        EXPECT_EQ(r.parse_error, QString::fromLatin1(c.parse_error));
    }
}

TEST(MessageRecords, ParseEventCases) {
    struct Case {
        const char* name;
        const char* message;
        bool valid;
        qint64 sequence;
        const char* parse_error;
    };
    const std::vector<Case> cases = {
        {"valid", R"({"protocol":1,"event":"agent.snapshotChanged","sequence":5,"payload":{"a":1}})", true, 5, ""},
        {"no payload", R"({"protocol":1,"event":"e","sequence":9007199254740991})", true, 9007199254740991LL, ""},
        {"sequence 0", R"({"protocol":1,"event":"e","sequence":0})", false, 0, "IPC event sequence must be positive"},
        {"sequence -1", R"({"protocol":1,"event":"e","sequence":-1})", false, -1,
         "IPC event sequence must be positive"},
        {"sequence string", R"({"protocol":1,"event":"e","sequence":"5"})", false, 0, "IPC event sequence is missing"},
        {"blank name", R"({"protocol":1,"event":" ","sequence":1})", false, 0, "IPC event name is missing"},
        {"protocol missing", R"({"event":"e","sequence":1})", false, 0, "Unsupported IPC protocol version in event"},
        {"payload array", R"({"protocol":1,"event":"e","sequence":1,"payload":[]})", false, 1,
         "IPC event payload must be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RpcEvent e = parse_event(json(c.message));
        EXPECT_EQ(e.valid, c.valid);
        if (c.valid || c.sequence != 0) {
            EXPECT_EQ(e.sequence, c.sequence);
        }
        EXPECT_EQ(e.parse_error, QString::fromLatin1(c.parse_error));
    }
}

TEST(MessageRecords, ParseRequestCompletedEventCases) {
    struct Case {
        const char* name;
        const char* message;
        bool valid;
        const char* parse_error;
    };
    const std::vector<Case> cases = {
        {"inner response", R"({"protocol":1,"event":"agent.requestCompleted","sequence":1,"payload":{"response":{"protocol":1,"id":"r","ok":true,"result":{}}}})",
         true, ""},
        {"no response", R"({"protocol":1,"event":"agent.requestCompleted","sequence":1,"payload":{}})", false,
         "IPC request completion response is missing"},
        {"other event", R"({"protocol":1,"event":"agent.snapshotChanged","sequence":1})", false,
         "IPC event is not a request completion"},
        {"case differs", R"({"protocol":1,"event":"agent.RequestCompleted","sequence":1,"payload":{"response":{}}})",
         false, "IPC event is not a request completion"},
        {"bad event", R"({"protocol":1,"event":"agent.requestCompleted","sequence":0})", false,
         "IPC event sequence must be positive"},
        {"bad inner", R"({"protocol":1,"event":"agent.requestCompleted","sequence":1,"payload":{"response":{"protocol":1,"ok":true}}})",
         false, "IPC response id is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RpcResponse r = parse_request_completed_event(json(c.message));
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.parse_error, QString::fromLatin1(c.parse_error));
    }
    EXPECT_TRUE(is_request_completed_event(json(R"({"event":"agent.requestCompleted"})")));
    EXPECT_FALSE(is_request_completed_event(json(R"({"event":"agent.requestcompleted"})")));
    EXPECT_FALSE(is_event_message(json(R"({"event":5})")));
}

}  // namespace
}  // namespace zorvan::desktop::ipc
